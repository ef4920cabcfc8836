/*
 * Packs a course folder into a zip bundle, checks, hashes and unpacks bundles, and counts how the
 * lectures of a folder and a bundle differ. Reading goes through an ArchiveStream, which lists the
 * entries first and then hands out their bytes under size limits. Import checks the names by
 * Windows rules and finds the outline (contents.txt, else context.txt) before it makes a folder;
 * the outline then decides which lecture files must exist. Plans and tables point into the
 * stream's entry list, so they must not outlive the stream. A build or extraction that fails
 * part-way removes what it wrote and passes the exception on.
 */
#include "services/course_bundle_service.h"

#include "core/db_path_provider.h"
#include "core/errors.h"
#include "core/json_depth.h"
#include "models/skill_tree.h"
#include "platform/contained_folder.h"
#include "platform/private_dir.h"
#include "services/utf8_file.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

#include <nlohmann/json.hpp>

#include <zip.h>

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace {
bool isEntrySeparator(QChar c) { return c == u'/' || c == u'\\'; }

bool isDriveLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Length of the root of a path by Windows rules: "\" or "/", "\\server\share",
// or a drive letter with ":" and a separator. "C:x" has no root.
qsizetype entryRootLength(const QString &path)
{
    // The length returned here is cut off before the path is split into segments, so ".." can
    // never remove part of the root.
    if (path.isEmpty())
        return 0;
    if (path.at(0) == u'/')
        return 1;
    // For "\\server\share\x" the search finds the separators at 8 and 14 and returns 14, so the
    // root is "\\server\share" without the separator after it. A share path with nothing behind
    // the share name is all root. One leading "\" counts as a root of length 1.
    if (path.at(0) == u'\\') {
        if (path.size() < 2 || path.at(1) != u'\\')
            return 1;
        qsizetype index = path.indexOf(u'\\', 2);
        if (index > 0) {
            index = path.indexOf(u'\\', index + 1);
            if (index > 0)
                return index;
        }
        return path.size();
    }
    // "C:/x" gives 3. "C:x" gives 0, so its "C:" stays in the first segment, and
    // isInvalidEntryPath has to look for the drive letter itself.
    if (path.size() < 3 || !isDriveLetter(path.at(0)) || path.at(1) != u':' || !isEntrySeparator(path.at(2)))
        return 0;
    return 3;
}

// Step 1 of the entry-name rule: "\"-joined, "." and empty segments dropped,
// ".." removing the segment before it (kept at the front of a relative path,
// dropped at a root).
QString windowsNormalize(const QString &path)
{
    // "a/./b/../c" becomes "a\c": "." is dropped and ".." takes "b" away. "../a" stays "..\a",
    // while "/../a" becomes "\a", because nothing lies above a root.
    const qsizetype rootLength = entryRootLength(path);
    QString root = path.left(rootLength);
    root.replace(u'/', u'\\');
    QStringList parts;
    QString segment;
    auto flush = [&] {
        if (segment.isEmpty() || segment == QLatin1String(".")) {
        } else if (segment == QLatin1String("..")) {
            // A ".." already kept at the front cannot be removed by the next one: "../../a" keeps
            // both. Without the second test the pair would cancel out and the path would look as
            // if it stayed inside its folder.
            if (!parts.isEmpty() && parts.last() != QLatin1String(".."))
                parts.removeLast();
            else if (root.isEmpty())
                parts << segment;
        } else {
            parts << segment;
        }
        segment.clear();
    };
    for (qsizetype i = rootLength; i < path.size(); ++i) {
        if (isEntrySeparator(path.at(i)))
            flush();
        else
            segment += path.at(i);
    }
    // The last segment has no separator behind it, so the loop has not stored it yet.
    flush();
    // A share root ("\\server\share") has no separator of its own.
    if (!root.isEmpty() && !parts.isEmpty() && !root.endsWith(u'\\'))
        root += u'\\';
    return root + parts.join(u'\\');
}

// Random decimal digits after the milliseconds keep two names made in one
// millisecond apart; the name still ends in "_" and at least ten digits.
QString uniqueSuffix()
{
    // The sum lies between 100000000 and 199999999, and dropping its leading 1 leaves exactly
    // eight digits with their zeros: 42 becomes 100000042 and then "00000042".
    const QString digits = QString::number(QRandomGenerator::system()->bounded(100000000u) + 100000000u).mid(1);
    return QString::number(QDateTime::currentMSecsSinceEpoch()) + digits;
}

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

void appendJsonString(std::string &out, const std::string &text)
{
    out += '"';
    // The bytes are taken as unsigned: as signed values the bytes of a multi-byte UTF-8 character
    // would be negative, fall below 0x20 and be escaped one by one.
    for (const unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

// Walks with a stack of its own: metadata from another machine may nest
// deeper than the call stack reaches.
void appendCanonical(std::string &out, const nlohmann::ordered_json &value)
{
    using Json = nlohmann::ordered_json;
    // One open object or array. `next` counts the members already started, so it tells both where
    // to go on and whether a comma is due.
    struct Frame {
        std::vector<std::pair<QString, const Json *>> members;  // object: sorted; array: no keys
        std::size_t next = 0;
        bool object = false;
    };
    std::vector<Frame> stack;
    // Writes a scalar, or opens a container and pushes its frame.
    auto enter = [&](const Json &node) {
        if (node.is_object()) {
            Frame frame;
            frame.object = true;
            for (auto it = node.begin(); it != node.end(); ++it)
                frame.members.emplace_back(QString::fromStdString(it.key()), &it.value());
            // UTF-16 code-unit order, as QString compares.
            std::sort(frame.members.begin(), frame.members.end(),
                      [](const auto &a, const auto &b) { return a.first < b.first; });
            out += '{';
            stack.push_back(std::move(frame));
        } else if (node.is_array()) {
            Frame frame;
            for (const Json &item : node)
                frame.members.emplace_back(QString(), &item);
            out += '[';
            stack.push_back(std::move(frame));
        } else if (node.is_string()) {
            appendJsonString(out, node.get_ref<const std::string &>());
        } else {
            // Numbers, booleans and null are left here, and dump() does not recurse for them.
            out += node.dump();
        }
    };
    enter(value);
    while (!stack.empty()) {
        Frame &frame = stack.back();
        // An empty container ends up here at once and gives "{}" or "[]". For {"b":1,"a":[]} the
        // whole walk writes {"a":[],"b":1}.
        if (frame.next == frame.members.size()) {
            out += frame.object ? '}' : ']';
            stack.pop_back();
            continue;
        }
        const auto &[key, item] = frame.members[frame.next];
        // The counter moves on before the child is entered, so the frame is ready for its next
        // member when the child's frame has been popped.
        if (frame.next++ > 0)
            out += ',';
        if (frame.object) {
            appendJsonString(out, key.toStdString());
            out += ':';
        }
        enter(*item);  // may grow the stack: `frame` is not used after this
    }
}

// The message is copied into a QString before zip_error_fini, which may free the buffer that
// zip_error_strerror returned.
QString zipErrorText(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

// Readers let go of an archive with zip_discard: there are no changes to write back, and unlike
// zip_close it cannot fail.
struct ArchiveCloser {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};

[[noreturn]] void refuse(const QString &message) { throw FormatException(message); }

// Absolute by Windows rules, a drive-relative name ("C:x") or a ".." segment.
bool isInvalidEntryPath(const QString &rawName)
{
    // The name is judged after normalizing, so "a/../b" passes as "b" while "../b" still holds its
    // ".." and is refused. _normalizeArchivePath would not do here, because it strips the leading
    // separators that show a name to be absolute.
    const QString normalized = windowsNormalize(rawName);
    if (normalized.startsWith(u'/') || normalized.startsWith(u'\\'))
        return true;
    if (normalized.size() >= 2 && isDriveLetter(normalized.at(0)) && normalized.at(1) == u':')
        return true;
    const QStringList segments = normalized.split(QRegularExpression(QStringLiteral("[/\\\\]")));
    return segments.contains(QStringLiteral(".."));
}

using ArchiveEntry = CourseBundleService::BundleArchiveEntry;

// Content entries: regular files, not skipped, not the metadata; a later
// entry of a name wins.
QHash<QString, const ArchiveEntry *> contentTable(const std::vector<ArchiveEntry> &entries, QStringList *order)
{
    // The table points into `entries`, so that vector must stay alive and unchanged while the
    // table is used.
    QHash<QString, const ArchiveEntry *> table;
    for (const ArchiveEntry &entry : entries) {
        if (entry.kind != ArchiveEntry::Kind::File)
            continue;
        const QString name = CourseBundleService::_normalizeArchivePath(entry.rawName);
        if (CourseBundleService::_isSkippedEntryName(name) || name == CourseBundleService::metadataEntryName())
            continue;
        // Different raw names can normalize to one name, such as "a/b" and "a/./b". `order` then
        // keeps the place of the first, while the table ends up with the last.
        if (!table.contains(name))
            order->append(name);
        table.insert(name, &entry);
    }
    return table;
}

QString underRoot(const QString &root, const QString &name)
{
    // An empty root means the top of the archive. Joining it with "/" would give "/contents.txt",
    // which matches no normalized name.
    return root.isEmpty() ? name : root + u'/' + name;
}

void requireBundleFile(const QString &bundlePath)
{
    if (!QFileInfo(bundlePath).isFile())
        throw StateError(QStringLiteral("Bundle file not found: ") + bundlePath);
}

nlohmann::ordered_json parseJson(const QByteArray &bytes, const QString &source)
{
    // Decoding comes first, with `source` as the name for its errors. A JSON syntax error leaves
    // as FormatException, the same type that refused archives use, so callers need not know the
    // JSON library.
    const QString text = Utf8File::decode(bytes, source);
    try {
        return JsonDepth::parse<nlohmann::ordered_json>(text.toStdString());
    } catch (const nlohmann::json::parse_error &e) {
        throw FormatException(QString::fromUtf8(e.what()));
    }
}
} // namespace

// Only makes up a name and creates nothing. reserveTempBundlePath is the one that claims the file
// as well.
QString CourseBundleService::createTempBundlePath(const QString &name)
{
    return QDir::toNativeSeparators(QDir(QDir::tempPath())
                                        .filePath(QStringLiteral("bundle_") + _sanitizeName(name) + u'_'
                                                  + uniqueSuffix() + QStringLiteral(".zip")));
}

QString CourseBundleService::reserveTempBundlePath(const QString &name)
{
    QString error;
    // Each attempt gets a new random suffix, so a clash is not repeated. Other failures, such as a
    // folder that cannot be written, use up the attempts, and the last error is thrown.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString candidate = createTempBundlePath(name);
        if (PrivateDir::createExclusive(candidate, &error))
            return candidate;
    }
    throw FileSystemException(error);
}

// Gives the form in which entry names are compared, hashed and written: "\a\.\b" becomes "a/b". A
// name that stands for nothing, such as "./", becomes empty, and callers have to pass over it.
QString CourseBundleService::_normalizeArchivePath(const QString &name)
{
    QString normalized = windowsNormalize(name);
    normalized.replace(u'\\', u'/');
    qsizetype slashes = 0;
    while (slashes < normalized.size() && normalized.at(slashes) == u'/')
        ++slashes;
    return normalized.mid(slashes);
}

// macOS archives keep extra file attributes in companion files named "._" plus the file's name, at
// any folder depth, so each segment is looked at.
bool CourseBundleService::_hasAppleDoubleSegment(const QString &name)
{
    const QStringList segments = name.split(u'/');
    return std::any_of(segments.begin(), segments.end(),
                       [](const QString &segment) { return segment.startsWith(QLatin1String("._")); });
}

// Skipped entries count neither as content nor towards the semantic hash, and they are not packed.
// Extraction does not ask this, so they are still written to disk and have to pass the path check.
bool CourseBundleService::_isSkippedEntryName(const QString &normalizedName)
{
    return normalizedName.isEmpty() || normalizedName.startsWith(QLatin1String("__MACOSX/"))
           || _hasAppleDoubleSegment(normalizedName);
}

// Makes a name fit for a file name on any platform: "Algebra 1: Sets" becomes "Algebra_1_Sets",
// with one "_" for each run of other characters. Different names can give the same result, so
// callers add uniqueSuffix().
QString CourseBundleService::_sanitizeName(const QString &text)
{
    const QString trimmed = SkillTreeParser::trim(text);
    if (trimmed.isEmpty())
        return QStringLiteral("course");
    static const QRegularExpression outside(QStringLiteral("[^A-Za-z0-9_-]+"));
    QString out = trimmed;
    out.replace(outside, QStringLiteral("_"));
    return out;
}

// Shares the outline parser's own pattern, so the parser and _parseContentsLineById agree on what
// a line with an id looks like.
const QRegularExpression &CourseBundleService::_idPattern()
{
    return SkillTreeParser::linePattern();
}

// Returns id and full line in file order, and throws at the first line that does not match or
// repeats an id. The full line goes into the fingerprint, so a changed title counts as a changed
// knowledge point.
QList<QPair<QString, QString>> CourseBundleService::_parseContentsLineById(const QString &contentsText,
                                                                            const QString &fileName)
{
    QList<QPair<QString, QString>> lines;
    QSet<QString> seen;
    for (const QString &line : SkillTreeParser::trimmedLines(contentsText)) {
        const QRegularExpressionMatch m = _idPattern().match(line);
        if (!m.hasMatch())
            throw StateError(fileName + QStringLiteral(": invalid line \"") + line + QStringLiteral("\"."));
        const QString id = m.captured(1);
        if (seen.contains(id))
            throw StateError(fileName + QStringLiteral(": duplicate id \"") + id + QStringLiteral("\"."));
        seen.insert(id);
        lines.append({id, line});
    }
    return lines;
}

QString CourseBundleService::_normalizeTextForHash(const QString &text)
{
    QString out = text;
    // The pairs have to go first: if lone "\r" were replaced before them, "\r\n" would turn into
    // two line ends.
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(u'\r', u'\n');
    return out;
}

QString CourseBundleService::_knowledgePointFingerprint(const QString &line, const QString &lecture)
{
    // The zero character marks where the line ends. Without it, "ab" with lecture "c" and "a" with
    // lecture "bc" would give the same hash. Line ends are unified first, so a file saved on
    // another system does not count as changed.
    return sha256Hex((_normalizeTextForHash(line) + QChar(0) + _normalizeTextForHash(lecture)).toUtf8());
}

// Copies the value without its "generated_at" keys, at whatever depth they stand, so metadata
// generated again with the same content keeps the same hash.
nlohmann::ordered_json CourseBundleService::_removeGeneratedFields(const nlohmann::ordered_json &value)
{
    using Json = nlohmann::ordered_json;
    // Copied level by level with a stack of its own, never by recursion: each
    // container gets all its slots before any child is filled, so the slots
    // do not move while pointers to them wait on the stack.
    Json out;
    // The stack hands containers out last in, first out. That does not disturb the result, because
    // each child already has its fixed slot in the copy.
    std::vector<std::pair<const Json *, Json *>> pending{{&value, &out}};
    while (!pending.empty()) {
        const auto [source, target] = pending.back();
        pending.pop_back();
        if (source->is_object()) {
            *target = Json::object();
            // The keys are set with null first. An ordered_json object keeps its members in a
            // vector, so adding a key later could move the earlier ones.
            for (auto it = source->begin(); it != source->end(); ++it)
                if (it.key() != "generated_at")
                    (*target)[it.key()] = nullptr;
            // The second loop skips the same keys in the same order as the first, which is what
            // keeps `slot` in step with `it`. A change to one condition has to be made in both.
            auto slot = target->begin();
            for (auto it = source->begin(); it != source->end(); ++it)
                if (it.key() != "generated_at")
                    pending.emplace_back(&it.value(), &*slot++);
        } else if (source->is_array()) {
            *target = Json::array();
            target->get_ref<Json::array_t &>().resize(source->size());
            for (std::size_t i = 0; i < source->size(); ++i)
                pending.emplace_back(&(*source)[i], &(*target)[i]);
        } else {
            *target = *source;
        }
    }
    return out;
}

// Gives one text for equal content: keys sorted at each level and no white space, whatever order
// the keys had in the file.
QString CourseBundleService::_canonicalJsonEncode(const nlohmann::ordered_json &value)
{
    std::string out;
    appendCanonical(out, value);
    return QString::fromStdString(out);
}

// ---- reading ---------------------------------------------------------------------

namespace {
struct FileCloser {
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};

// One pass over an archive. Names and kinds come from the central directory;
// bytes come through one buffer that is reused for every entry, and each
// limit is counted on the bytes that actually come out: the sizes an archive
// states are never trusted, for limits or for buffers.
class ArchiveStream {
public:
    explicit ArchiveStream(const QString &bundlePath)
    {
        int code = 0;
        m_archive.reset(zip_open(QFile::encodeName(bundlePath).constData(), ZIP_RDONLY, &code));
        if (!m_archive)
            refuse(zipErrorText(code));
        // The real file size later caps the packed bytes counted in m_packed, so packed sizes
        // stated too large cannot loosen the ratio limit.
        m_fileSize = QFileInfo(bundlePath).size();
        const zip_int64_t count = zip_get_num_entries(m_archive.get(), 0);
        if (count > CourseBundleService::kMaxEntries)
            refuse(QStringLiteral("Bundle has more than %1 entries.").arg(CourseBundleService::kMaxEntries));
        // Maps a raw name to its position in m_entries. A position stays right when the vector
        // grows, while a pointer would not.
        QHash<QString, std::size_t> byName;
        for (zip_int64_t i = 0; i < count; ++i) {
            zip_stat_t stat;
            zip_stat_init(&stat);
            if (zip_stat_index(m_archive.get(), zip_uint64_t(i), 0, &stat) != 0)
                refuse(QString::fromUtf8(zip_strerror(m_archive.get())));
            ArchiveEntry entry;
            entry.rawName = QString::fromUtf8(stat.name);
            entry.index = quint64(i);
            // An unstated size counts as 0. The cut at half of INT64_MAX keeps the cast from going
            // negative and leaves room for the later addition to m_packed.
            entry.statedSize = (stat.valid & ZIP_STAT_SIZE) ? qint64(std::min<zip_uint64_t>(stat.size, INT64_MAX / 2)) : 0;
            entry.packedSize =
                (stat.valid & ZIP_STAT_COMP_SIZE) ? qint64(std::min<zip_uint64_t>(stat.comp_size, INT64_MAX / 2)) : 0;
            zip_uint8_t opsys = 0;
            zip_uint32_t attributes = 0;
            zip_file_get_external_attributes(m_archive.get(), zip_uint64_t(i), 0, &opsys, &attributes);
            if (opsys == ZIP_OPSYS_UNIX) {
                // Archives made on Unix keep the file mode in the upper 16 bits: 0100000 is a
                // regular file, 0120000 a symbolic link. A mode with no type counts as a file. A
                // Unix folder becomes Other rather than Folder, which makes no difference to the
                // readers here, since they pass over both.
                const quint32 type = (attributes >> 16) & 0170000;
                entry.kind = type == 0 || type == 0100000 ? ArchiveEntry::Kind::File
                             : type == 0120000           ? ArchiveEntry::Kind::Link
                                                         : ArchiveEntry::Kind::Other;
            } else {
                // Without a Unix mode, a trailing "/" is the one sign of a folder.
                entry.kind = entry.rawName.endsWith(u'/') ? ArchiveEntry::Kind::Folder : ArchiveEntry::Kind::File;
            }
            const auto found = byName.constFind(entry.rawName);
            if (found != byName.constEnd()) {
                m_entries[*found] = std::move(entry);
            } else {
                byName.insert(entry.rawName, m_entries.size());
                m_entries.push_back(std::move(entry));
            }
        }
    }

    // Entries in archive order, a repeated raw name replacing the earlier
    // entry in its place; no bytes.
    const std::vector<ArchiveEntry> &entries() const { return m_entries; }

    // Sum of the sizes the entries state: for progress only.
    qint64 statedTotal() const
    {
        // Each size is cut at the limit for one entry, since an entry that really gives more is
        // refused anyway. One absurd stated size therefore cannot spoil the progress scale.
        qint64 total = 0;
        for (const ArchiveEntry &entry : m_entries)
            total += std::min(entry.statedSize, CourseBundleService::kMaxEntryBytes);
        return total;
    }
    qint64 inflated() const { return m_inflated; }

    // Pulls one entry's bytes chunk by chunk; an empty chunk is the end.
    class Entry {
    public:
        Entry(ArchiveStream &stream, const ArchiveEntry &entry) : m_stream(stream), m_name(entry.rawName)
        {
            // An archive holds no more packed bytes than its file has.
            stream.m_packed = std::min(stream.m_packed + entry.packedSize, stream.m_fileSize);
            // Opened by its index in the archive and not by name, so a repeated name gives the
            // entry that replaced the earlier one.
            m_file.reset(zip_fopen_index(stream.m_archive.get(), entry.index, 0));
            if (!m_file)
                refuse(QString::fromUtf8(zip_strerror(stream.m_archive.get())));
            // The buffer is made for the first entry that is read, so a call that fails on the
            // names alone does not allocate it.
            if (stream.m_buffer.isEmpty())
                stream.m_buffer.resize(kChunkBytes);
        }

        // The view points into the buffer that all readers of this stream share. It holds only
        // until the next call, and two entries must not be read in turns.
        QByteArrayView next()
        {
            const zip_int64_t n = zip_fread(m_file.get(), m_stream.m_buffer.data(), zip_uint64_t(kChunkBytes));
            if (n < 0)
                refuse(QString::fromUtf8(zip_file_strerror(m_file.get())));
            // Both counters move before the limits are tested, and the limits are tested before
            // the caller sees the chunk. So at most one chunk of 256 KiB is inflated past a limit,
            // and it is never passed on.
            m_read += n;
            m_stream.m_inflated += n;
            if (m_read > CourseBundleService::kMaxEntryBytes)
                refuse(QStringLiteral("Bundle entry is larger than 64 MiB: ") + m_name);
            // This sum and the ratio run over all entries read from the stream, not just this one,
            // so many entries that are each within their limit can still be refused together.
            if (m_stream.m_inflated > CourseBundleService::kMaxTotalBytes)
                refuse(QStringLiteral("Bundle holds more than 256 MiB at entry: ") + m_name);
            // The ratio of everything read so far to the archive bytes behind it.
            if (m_stream.m_inflated > CourseBundleService::kMaxRatioEntryBytes
                && m_stream.m_inflated > CourseBundleService::kMaxRatio * std::max<qint64>(m_stream.m_packed, 1))
                refuse(QStringLiteral("Bundle entry is compressed more than 500 to 1: ") + m_name);
            return QByteArrayView(m_stream.m_buffer.constData(), qsizetype(n));
        }

    private:
        ArchiveStream &m_stream;
        QString m_name;
        std::unique_ptr<zip_file_t, FileCloser> m_file;
        qint64 m_read = 0;
    };

    // The whole entry, in a buffer that grows with what is read.
    QByteArray readAll(const ArchiveEntry &entry)
    {
        Entry reader(*this, entry);
        QByteArray bytes;
        for (QByteArrayView chunk = reader.next(); !chunk.isEmpty(); chunk = reader.next())
            bytes.append(chunk);
        return bytes;
    }

private:
    static constexpr qsizetype kChunkBytes = 256 * 1024;
    std::unique_ptr<zip_t, ArchiveCloser> m_archive;
    std::vector<ArchiveEntry> m_entries;
    QByteArray m_buffer;
    qint64 m_fileSize = 0;
    // Packed bytes behind the entries opened so far, and below it the bytes that came out of them.
    // Both only grow while the stream lives, so the limits cover one whole pass.
    qint64 m_packed = 0;
    qint64 m_inflated = 0;
};

// Incremental SHA-256 over OpenSSL: the hash of a whole course runs at the
// speed of the tools it is compared with.
class Sha256 {
public:
    Sha256() : m_context(EVP_MD_CTX_new())
    {
        if (!m_context || EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) != 1)
            throw StateError(QStringLiteral("Failed to compute semantic hash."));
    }
    ~Sha256() { EVP_MD_CTX_free(m_context); }
    // A copy would share the context pointer and free it twice.
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void add(QByteArrayView bytes)
    {
        if (EVP_DigestUpdate(m_context, bytes.data(), std::size_t(bytes.size())) != 1)
            throw StateError(QStringLiteral("Failed to compute semantic hash."));
    }
    // Ends the hash: OpenSSL takes no more data after the final call, so this is called once,
    // after the last add().
    QString hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(m_context, digest, &size) != 1 || size != 32)
            throw StateError(QStringLiteral("Failed to compute semantic hash."));
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(size)).toHex());
    }

private:
    EVP_MD_CTX *m_context;
};

// Trailing dots and blanks go from a name on Windows.
QString windowsTrimmed(const QString &segment)
{
    // "a. ." becomes "a", and "..." becomes empty, which _validateArchivePaths refuses.
    qsizetype end = segment.size();
    while (end > 0 && (segment.at(end - 1) == u'.' || segment.at(end - 1) == u' '))
        --end;
    return segment.left(end);
}

// What the outline check needs, known from the names alone: the content
// table, the root and the outline entry.
struct OutlinePlan {
    QHash<QString, const ArchiveEntry *> table;
    QString root;
    const ArchiveEntry *outline = nullptr;
};

OutlinePlan planOutline(const std::vector<ArchiveEntry> &entries)
{
    OutlinePlan plan;
    QStringList names;
    plan.table = contentTable(entries, &names);
    if (plan.table.isEmpty())
        throw StateError(QStringLiteral("Bundle is empty or contains only metadata files."));
    // `names` is in archive order, so when several folders hold an outline, the first one met
    // becomes the course root.
    const QStringList roots = CourseBundleService::_candidateRoots(names);
    if (roots.isEmpty())
        throw StateError(QStringLiteral("Bundle is missing contents.txt or context.txt."));
    plan.root = roots.first();
    // contents.txt is preferred even when context.txt comes earlier in the archive. The result is
    // not null, because the root was derived from one of these two names in the same table.
    plan.outline = plan.table.value(underRoot(plan.root, QStringLiteral("contents.txt")),
                                    plan.table.value(underRoot(plan.root, QStringLiteral("context.txt"))));
    return plan;
}

void checkOutline(const OutlinePlan &plan, const QByteArray &outlineBytes)
{
    const auto parsed = SkillTreeParser().parse(Utf8File::decode(outlineBytes, plan.outline->rawName));
    if (!parsed.tooDeepLines.isEmpty())
        throw StateError(QStringLiteral("Bundle contents has ids nested too deeply (more than %1 levels).")
                             .arg(SkillTreeParser::kMaxIdParts));
    if (parsed.nodes.isEmpty())
        throw StateError(QStringLiteral("Bundle contents has no skill nodes."));
    // The missing ids are collected first, so that one message names them all.
    QStringList missing;
    for (const SkillNodePtr &node : parsed.nodes) {
        // A placeholder stands for a parent id that has no line of its own, so no lecture is asked
        // of it. Import accepts such an outline; building and comparing refuse it.
        if (node->isPlaceholder)
            continue;
        // A lecture may lie flat or in a folder of its own: for id "1.2" that is "1.2_lecture.txt"
        // or "1.2/lecture.txt" below the root.
        if (!plan.table.contains(underRoot(plan.root, node->id + QStringLiteral("_lecture.txt")))
            && !plan.table.contains(underRoot(plan.root, node->id + QStringLiteral("/lecture.txt"))))
            missing << node->id;
    }
    if (!missing.isEmpty())
        throw StateError(QStringLiteral("Bundle is missing lecture files for ids: ") + missing.join(QStringLiteral(", ")));
}

// The first regular file whose name, by Windows rules and with "/", is the
// metadata entry's (a leading "/" is not removed here).
const ArchiveEntry *metadataEntry(const std::vector<ArchiveEntry> &entries)
{
    // The first match wins here, while contentTable lets the last one win. Validity and kind are
    // known from the names alone, so no bytes are read.
    for (const ArchiveEntry &entry : entries) {
        if (entry.kind != ArchiveEntry::Kind::File)
            continue;
        QString name = windowsNormalize(entry.rawName);
        name.replace(u'\\', u'/');
        if (name == CourseBundleService::metadataEntryName())
            return &entry;
    }
    return nullptr;
}

nlohmann::ordered_json metadataObject(const QByteArray &bytes, const QString &source)
{
    nlohmann::ordered_json value = parseJson(bytes, source);
    // Valid JSON such as a list or a number is refused too, so callers can count on an object.
    if (!value.is_object())
        throw StateError(QStringLiteral("Prompt metadata is invalid."));
    return value;
}

void report(const CourseBundleService::Progress &progress, qint64 done, qint64 total)
{
    // `done` is cut at the total, because the bytes that come out can be more than the sizes the
    // archive states.
    if (progress)
        progress(std::min(done, total), total);
}
} // namespace

std::vector<CourseBundleService::BundleArchiveEntry> CourseBundleService::_readArchive(const QString &bundlePath)
{
    ArchiveStream stream(bundlePath);
    // A copy, so the entries can outlive the stream. The content of all files and links is held in
    // memory at once, up to the stream's total limit.
    std::vector<BundleArchiveEntry> entries = stream.entries();
    for (BundleArchiveEntry &entry : entries)
        if (entry.kind == ArchiveEntry::Kind::File || entry.kind == ArchiveEntry::Kind::Link)
            entry.bytes = stream.readAll(entry);
    return entries;
}

void CourseBundleService::_validateArchivePaths(const std::vector<BundleArchiveEntry> &entries)
{
    // Folder steps of the files written so far, by the name Windows would
    // give them (case folded, trailing dots and blanks gone): a tree, so a
    // deep name costs its length, not its length squared.
    struct Step {
        // `name` is the spelling first seen for this step. `children` maps a folded name to a
        // position in `steps`, because pointers would break when that vector grows.
        QString name;
        QHash<QString, int> children;
    };
    // Element 0 is the top of the archive, and each name starts its walk there.
    std::vector<Step> steps(1);
    for (const BundleArchiveEntry &entry : entries) {
        if (isInvalidEntryPath(entry.rawName))
            throw FormatException(QStringLiteral("Bundle contains invalid path: ") + entry.rawName);
        const QString name = _normalizeArchivePath(entry.rawName);
        if (name.isEmpty())
            continue;
        const QStringList segments = name.split(u'/');
        // windowsNormalize treats only "." and ".." specially, so "a/.../b" comes through it
        // unchanged and has to be caught here.
        for (const QString &segment : segments)
            if (windowsTrimmed(segment).isEmpty())  // "...", ". " and the like name nothing there
                throw FormatException(QStringLiteral("Bundle contains invalid path: ") + entry.rawName);
        // Links and folders have had their path checked by now but are never written, so they
        // cannot collide with a file.
        if (entry.kind != ArchiveEntry::Kind::File)
            continue;
        int at = 0;
        for (const QString &segment : segments) {
            // With "Docs/a.txt" first, "docs/b.txt" finds the key "docs" under the spelling "Docs"
            // and is refused, as is "Docs./b.txt". "Docs/b.txt" has the same spelling and passes.
            const QString key = windowsTrimmed(segment).toCaseFolded();
            const auto found = steps[std::size_t(at)].children.constFind(key);
            if (found == steps[std::size_t(at)].children.constEnd()) {
                steps[std::size_t(at)].children.insert(key, int(steps.size()));
                // Set before push_back, while size() is still the position the new step is about
                // to get.
                at = int(steps.size());
                steps.push_back({segment, {}});
            } else {
                at = *found;
                if (steps[std::size_t(at)].name != segment)
                    throw FormatException(QStringLiteral("Bundle contains names that collide on Windows: ")
                                          + entry.rawName);
            }
        }
    }
}

const QByteArray &CourseBundleService::_entryBytes(const BundleArchiveEntry &entry)
{
    if (entry.kind != ArchiveEntry::Kind::File && entry.kind != ArchiveEntry::Kind::Link)
        throw StateError(QStringLiteral("Unsupported archive entry content type."));
    return entry.bytes;
}

QStringList CourseBundleService::_candidateRoots(const QStringList &contentNames)
{
    // "contents.txt" gives the empty root and "x/y/context.txt" gives "x/y". A folder that holds
    // both outline files is listed once, and the order of first appearance is kept.
    QStringList roots;
    for (const QString &name : contentNames) {
        QString root;
        if (name == QLatin1String("contents.txt") || name == QLatin1String("context.txt"))
            root = QString();
        else if (name.endsWith(QLatin1String("/contents.txt")) || name.endsWith(QLatin1String("/context.txt")))
            root = name.left(name.lastIndexOf(u'/'));
        else
            continue;
        if (!roots.contains(root))
            roots << root;
    }
    return roots;
}

void CourseBundleService::validateBundleForImport(const QString &bundlePath) const
{
    requireBundleFile(bundlePath);
    ArchiveStream stream(bundlePath);
    _validateArchivePaths(stream.entries());
    const OutlinePlan plan = planOutline(stream.entries());
    // Only the outline is read; lectures need only be there.
    checkOutline(plan, stream.readAll(*plan.outline));
}

std::optional<nlohmann::ordered_json> CourseBundleService::readPromptMetadataFromBundleFile(const QString &bundlePath) const
{
    requireBundleFile(bundlePath);
    ArchiveStream stream(bundlePath);
    const ArchiveEntry *entry = metadataEntry(stream.entries());
    // A bundle without metadata gives nullopt and is no error; metadata that is there but cannot
    // be read throws.
    if (!entry)
        return std::nullopt;
    return metadataObject(stream.readAll(*entry), entry->rawName);
}

// Hashes name, zero byte, content, zero byte for each file in name order. Archive order,
// compression and time stamps therefore do not count. The bytes of ordinary files go in as they
// are, so a change of line ends alters this hash although it leaves the knowledge-point
// fingerprints alone.
QString CourseBundleService::computeBundleSemanticHash(const QString &bundlePath, const Progress &progress) const
{
    requireBundleFile(bundlePath);
    ArchiveStream stream(bundlePath);
    std::vector<std::pair<QString, const ArchiveEntry *>> files;
    for (const ArchiveEntry &entry : stream.entries()) {
        if (entry.kind != ArchiveEntry::Kind::File)
            continue;
        const QString name = _normalizeArchivePath(entry.rawName);
        if (!_isSkippedEntryName(name))
            files.emplace_back(name, &entry);
    }
    // Read in name order, each entry straight into the hash.
    std::stable_sort(files.begin(), files.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    const qint64 total = stream.statedTotal();
    Sha256 hash;
    const char zero = 0;
    for (const auto &[name, entry] : files) {
        hash.add(name.toUtf8());
        hash.add(QByteArrayView(&zero, 1));
        // The metadata is read whole, because it has to be parsed, stripped of "generated_at" and
        // written in canonical form before it can be hashed.
        if (name == metadataEntryName()) {
            hash.add(_canonicalJsonEncode(_removeGeneratedFields(parseJson(stream.readAll(*entry), entry->rawName)))
                         .toUtf8());
        } else {
            ArchiveStream::Entry reader(stream, *entry);
            for (QByteArrayView chunk = reader.next(); !chunk.isEmpty(); chunk = reader.next())
                hash.add(chunk);
        }
        hash.add(QByteArrayView(&zero, 1));
        report(progress, stream.inflated(), total);
    }
    return hash.hex();
}

// ---- knowledge-point comparison ---------------------------------------------------

namespace {
QString lineOf(const QList<QPair<QString, QString>> &lines, const QString &id)
{
    for (const auto &[key, line] : lines)
        if (key == id)
            return line;
    return QString();
}

QString nativeJoin(const QString &folder, const QString &name)
{
    return QDir::toNativeSeparators(QDir(folder).filePath(name));
}
} // namespace

CourseBundleService::CourseKpSnapshot CourseBundleService::_loadFolderSnapshot(const QString &folderPath)
{
    // The cleaned path is the one shown in the error messages below.
    const QString folder = QDir::toNativeSeparators(QDir::cleanPath(QDir::fromNativeSeparators(folderPath)));
    if (!QFileInfo(folder).isDir())
        throw StateError(QStringLiteral("Course folder not found: ") + folder);
    const QString contents = nativeJoin(folder, QStringLiteral("contents.txt"));
    const QString context = nativeJoin(folder, QStringLiteral("context.txt"));
    const bool useContents = QFileInfo(contents).isFile();
    if (!useContents && !QFileInfo(context).isFile())
        throw StateError(QStringLiteral("Missing file: ") + contents + QStringLiteral(" (or ") + context + u')');
    const QString fileName = useContents ? QStringLiteral("contents.txt") : QStringLiteral("context.txt");
    const QString text = Utf8File::read(useContents ? contents : context);
    const auto parsed = SkillTreeParser().parse(text);
    if (parsed.nodes.isEmpty())
        throw StateError(fileName + QStringLiteral(": no nodes found."));
    // A parent id without a line of its own has no text to fingerprint, so the comparison refuses
    // the outline.
    for (const SkillNodePtr &node : parsed.nodes)
        if (node->isPlaceholder)
            throw StateError(fileName + QStringLiteral(": missing parent id \"") + node->id + QStringLiteral("\"."));
    const auto lines = _parseContentsLineById(text, fileName);

    CourseKpSnapshot snapshot;
    for (const SkillNodePtr &node : parsed.nodes) {
        const QString flat = nativeJoin(folder, node->id + QStringLiteral("_lecture.txt"));
        const QString nested = nativeJoin(QDir(folder).filePath(node->id), QStringLiteral("lecture.txt"));
        QString lecturePath;
        // The flat file wins when both layouts exist. _loadBundleSnapshot and
        // _collectRequiredBundleEntries choose the same way; otherwise a folder could differ from
        // the bundle just built from it.
        if (QFileInfo(flat).isFile())
            lecturePath = flat;
        else if (QFileInfo(nested).isFile())
            lecturePath = nested;
        else
            throw StateError(QStringLiteral("Missing file: ") + flat);
        snapshot.append({node->id, _knowledgePointFingerprint(lineOf(lines, node->id), Utf8File::read(lecturePath))});
    }
    return snapshot;
}

CourseBundleService::CourseKpSnapshot CourseBundleService::_loadBundleSnapshot(const QString &bundlePath)
{
    requireBundleFile(bundlePath);
    ArchiveStream stream(bundlePath);
    _validateArchivePaths(stream.entries());
    const OutlinePlan plan = planOutline(stream.entries());
    const QString &root = plan.root;
    const auto &table = plan.table;
    // Repeats planOutline's choice between the two outline names, so that errors name the file
    // whose bytes are read.
    QString outlineName = underRoot(root, QStringLiteral("contents.txt"));
    if (!table.contains(outlineName))
        outlineName = underRoot(root, QStringLiteral("context.txt"));
    const QString text = Utf8File::decode(stream.readAll(*plan.outline), outlineName);
    const auto parsed = SkillTreeParser().parse(text);
    if (parsed.nodes.isEmpty())
        throw StateError(QStringLiteral("Bundle contents has no skill nodes."));
    for (const SkillNodePtr &node : parsed.nodes)
        if (node->isPlaceholder)
            throw StateError(QStringLiteral("Bundle contents has missing parent id \"") + node->id
                             + QStringLiteral("\"."));
    const auto lines = _parseContentsLineById(text, outlineName);

    CourseKpSnapshot snapshot;
    for (const SkillNodePtr &node : parsed.nodes) {
        // The inner lookup is the fallback for the outer one, and null is left when neither layout
        // is in the table.
        const ArchiveEntry *lecture = table.value(underRoot(root, node->id + QStringLiteral("_lecture.txt")),
                                           table.value(underRoot(root, node->id + QStringLiteral("/lecture.txt"))));
        if (!lecture)
            throw StateError(QStringLiteral("Bundle is missing lecture file for id \"") + node->id
                             + QStringLiteral("\"."));
        // One lecture in memory at a time.
        snapshot.append({node->id, _knowledgePointFingerprint(lineOf(lines, node->id),
                                                               Utf8File::decode(stream.readAll(*lecture),
                                                                                lecture->rawName))});
    }
    return snapshot;
}

// Counts from the folder's point of view, with the bundle as the older state. A folder with ids 1,
// 2, 3 against a bundle with 1, 4 and another text for 2 gives one added (3), one changed (2) and
// one removed (4). The order of the ids does not count.
CourseKpDiffSummary CourseBundleService::compareCourseFolderWithBundle(const QString &bundlePath,
                                                                       const QString &folderPath) const
{
    const CourseKpSnapshot folder = _loadFolderSnapshot(folderPath);
    const CourseKpSnapshot bundle = _loadBundleSnapshot(bundlePath);
    QHash<QString, QString> inBundle;
    for (const auto &[id, fingerprint] : bundle)
        inBundle.insert(id, fingerprint);
    QSet<QString> inFolder;
    CourseKpDiffSummary summary;
    for (const auto &[id, fingerprint] : folder) {
        inFolder.insert(id);
        const auto found = inBundle.constFind(id);
        if (found == inBundle.constEnd())
            ++summary.addedCount;
        else if (*found != fingerprint)
            ++summary.changedCount;
    }
    for (const auto &[id, fingerprint] : bundle)
        if (!inFolder.contains(id))
            ++summary.removedCount;
    return summary;
}

// ---- building ----------------------------------------------------------------------

namespace {
QString normalizedFolder(const QString &folderPath)
{
    // cleanPath also drops a trailing separator. With one left, QFileInfo::fileName() would be
    // empty and createBundleFromFolder would lose the folder's name for its bundle.
    return QDir::toNativeSeparators(QDir::cleanPath(QDir::fromNativeSeparators(folderPath)));
}

// Owns the archive while it is being filled. If an exception leaves the block, the destructor
// discards the pending changes instead of writing a half-filled archive.
struct ZipWriter {
    zip_t *archive = nullptr;
    ~ZipWriter()
    {
        if (archive)
            zip_discard(archive);
    }
    [[noreturn]] void fail() const { throw FileSystemException(QString::fromUtf8(zip_strerror(archive))); }
};
} // namespace

std::vector<CourseBundleService::BundleFolderEntry> CourseBundleService::_collectRequiredBundleEntries(
    const QString &folderPath)
{
    const QString folder = normalizedFolder(folderPath);
    const QDir dir(folder);
    const QString contents = nativeJoin(folder, QStringLiteral("contents.txt"));
    const QString context = nativeJoin(folder, QStringLiteral("context.txt"));
    const bool hasContents = QFileInfo(contents).isFile();
    const bool hasContext = QFileInfo(context).isFile();
    if (!hasContents && !hasContext)
        throw StateError(QStringLiteral("Missing file: ") + contents + QStringLiteral(" (or ") + context + u')');
    const QString fileName = hasContents ? QStringLiteral("contents.txt") : QStringLiteral("context.txt");
    const QString text = Utf8File::read(hasContents ? contents : context);
    const auto parsed = SkillTreeParser().parse(text);
    if (parsed.nodes.isEmpty())
        throw StateError(fileName + QStringLiteral(": no nodes found."));
    for (const SkillNodePtr &node : parsed.nodes)
        if (node->isPlaceholder)
            throw StateError(fileName + QStringLiteral(": missing parent id \"") + node->id + QStringLiteral("\"."));
    // Called for its exceptions alone: an invalid line or a repeated id stops the build here,
    // before a bundle exists that the comparison would refuse.
    _parseContentsLineById(text, fileName);

    std::vector<BundleFolderEntry> entries;
    QSet<QString> names;
    // The entry name is the path relative to the course folder, so a built bundle has its outline
    // at the top. A file added twice is kept once.
    auto add = [&](const QString &source) {
        const QString name = _normalizeArchivePath(dir.relativeFilePath(source));
        if (_isSkippedEntryName(name) || names.contains(name))
            return;
        names.insert(name);
        entries.push_back({source, name});
    };
    // Both outline files are packed when both exist, although only contents.txt is parsed and
    // decides on the lectures.
    if (hasContents)
        add(contents);
    if (hasContext)
        add(context);
    for (const SkillNodePtr &node : parsed.nodes) {
        const QString flat = nativeJoin(folder, node->id + QStringLiteral("_lecture.txt"));
        const QString nested = nativeJoin(dir.filePath(node->id), QStringLiteral("lecture.txt"));
        if (QFileInfo(flat).isFile())
            add(flat);
        else if (QFileInfo(nested).isFile())
            add(nested);
        else
            throw StateError(QStringLiteral("Missing file: ") + flat);
    }
    const QString prompts = dir.filePath(QStringLiteral("prompts"));
    if (QFileInfo(prompts).isDir()) {
        QStringList files;
        // Symbolic links are left out, so the bundle does not take in files that a link in this
        // folder points to.
        QDirIterator it(prompts, QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.endsWith(QLatin1String(".txt"), Qt::CaseInsensitive))
                files << QDir::toNativeSeparators(path);
        }
        std::sort(files.begin(), files.end());
        for (const QString &file : files)
            add(file);
    }
    // Sorted by entry name, so the same folder gives the same entry order whatever order the
    // outline and the file system have.
    std::sort(entries.begin(), entries.end(),
              [](const BundleFolderEntry &a, const BundleFolderEntry &b) { return a.entryName < b.entryName; });
    if (entries.empty())
        throw StateError(QStringLiteral("Course bundle has no required files."));
    return entries;
}

QString CourseBundleService::createBundleFromFolder(const QString &folderPath,
                                                    const nlohmann::ordered_json &promptMetadata,
                                                    const Progress &progress) const
{
    const QString folder = normalizedFolder(folderPath);
    if (!QFileInfo(folder).isDir())
        throw StateError(QStringLiteral("Course folder not found: ") + folder);
    const std::vector<BundleFolderEntry> entries = _collectRequiredBundleEntries(folder);
    // Written out before the file is reserved, so a failure here leaves nothing to remove. The
    // string also has to live until zip_close, because the archive keeps just a pointer to its
    // bytes.
    const std::string metadata = promptMetadata.dump();

    const QString bundlePath = reserveTempBundlePath(QFileInfo(folder).fileName());

    try {
        ZipWriter writer;
        int code = 0;
        // The reserved file already exists and is empty. ZIP_TRUNCATE makes libzip start a new
        // archive there instead of reading what the file holds.
        writer.archive = zip_open(QFile::encodeName(bundlePath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (!writer.archive)
            throw FileSystemException(zipErrorText(code));
        // The files are read and compressed while the archive is closed,
        // through libzip's buffers: nothing holds a whole entry.
        if (progress)
            zip_register_progress_callback_with_state(
                writer.archive, 0.01,
                [](zip_t *, double done, void *state) {
                    (*static_cast<const Progress *>(state))(qint64(done * 1000), 1000);
                },
                nullptr, const_cast<Progress *>(&progress));
        for (const BundleFolderEntry &entry : entries) {
            // Start 0 and length 0 mean the whole file. It has to stay in place and readable until
            // zip_close has run.
            zip_source_t *source = zip_source_file(writer.archive, QFile::encodeName(entry.sourcePath).constData(), 0, 0);
            if (!source)
                writer.fail();
            const zip_int64_t index = zip_file_add(writer.archive, entry.entryName.toUtf8().constData(), source,
                                                   ZIP_FL_ENC_UTF_8);
            // zip_file_add takes over the source only when it succeeds; after a failure it still
            // belongs to this code and has to be freed.
            if (index < 0) {
                zip_source_free(source);
                writer.fail();
            }
            if (zip_set_file_compression(writer.archive, zip_uint64_t(index), ZIP_CM_DEFLATE, kCompressionLevel) != 0)
                writer.fail();
        }
        zip_source_t *source = zip_source_buffer(writer.archive, metadata.data(), metadata.size(), 0);
        if (!source)
            writer.fail();
        const zip_int64_t index = zip_file_add(writer.archive, metadataEntryName().toUtf8().constData(), source,
                                               ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            writer.fail();
        }
        // An entry made from a buffer has no file behind it to supply a mode or time, so both are
        // set here. Mode 0100644 marks a regular file, which is the kind metadataEntry looks for.
        if (zip_set_file_compression(writer.archive, zip_uint64_t(index), ZIP_CM_DEFLATE, kCompressionLevel) != 0
            || zip_file_set_external_attributes(writer.archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                                zip_uint32_t(0100644) << 16)
                   != 0
            || zip_file_set_mtime(writer.archive, zip_uint64_t(index), time_t(QDateTime::currentSecsSinceEpoch()), 0)
                   != 0)
            writer.fail();
        // This is where the reading, compressing and writing happen, so an unreadable course file
        // may show up only here. After a failure the archive is still open, and `writer` discards
        // it.
        if (zip_close(writer.archive) != 0)
            writer.fail();
        // A successful zip_close has freed the archive; left set, the pointer would be discarded a
        // second time by the destructor.
        writer.archive = nullptr;
        // The finished file goes through the same check as a bundle from elsewhere, so an archive
        // that import would refuse at that check is not handed out.
        validateBundleForImport(bundlePath);
    } catch (...) {
        // `writer` is destroyed before this handler runs, so the archive is already closed when
        // its file is removed.
        QFile::remove(bundlePath);
        throw;
    }
    return bundlePath;
}

// ---- extraction --------------------------------------------------------------------

QString CourseBundleService::_ensureDownloadRoot()
{
    const QString root = QDir(DbPathProvider::documentsFolder()).filePath(QStringLiteral("downloaded_courses"));
    // mkpath also succeeds when the folder is already there, so this can run before each
    // extraction.
    if (!QDir().mkpath(root))
        throw FileSystemException(QStringLiteral("Cannot create folder: ") + QDir::toNativeSeparators(root));
    return QDir::toNativeSeparators(root);
}

bool CourseBundleService::_hasContentsAtRoot(const QString &folderPath)
{
    const QDir dir(folderPath);
    return QFileInfo(dir.filePath(QStringLiteral("contents.txt"))).isFile()
           || QFileInfo(dir.filePath(QStringLiteral("context.txt"))).isFile();
}

QString CourseBundleService::_resolveExtractedCourseRoot(const QString &targetPath)
{
    if (_hasContentsAtRoot(targetPath))
        return targetPath;
    QString found;
    int count = 0;
    const QDir dir(targetPath);
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QString sub = nativeJoin(targetPath, name);
        if (_hasContentsAtRoot(sub)) {
            found = sub;
            ++count;
        }
    }
    // An archive with all its files below "algebra/" gives that subfolder as the course root. With
    // no such subfolder, or with several, the choice is not clear and the extraction folder itself
    // is returned. Only the first level is searched.
    return count == 1 ? found : targetPath;
}

namespace {
// A new folder of its own under `downloads` for one extraction.
QString createExtractionTarget(const QString &downloads, const QString &courseName)
{
    QString error;
    // As with the temporary archive, each attempt has a new suffix, so two extractions of one
    // course get separate folders.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString candidate = nativeJoin(downloads, CourseBundleService::_sanitizeName(courseName) + u'_'
                                                            + uniqueSuffix());
        if (ContainedFolder::createNew(candidate, &error))
            return candidate;
    }
    throw FileSystemException(error);
}

// Writes every regular file of the archive below `target`, in archive order,
// each streamed from the archive to its file; `tap` sees every chunk.
void writeEntries(ArchiveStream &stream, const QString &target,
                  const std::function<void(const ArchiveEntry &, QByteArrayView)> &tap,
                  const CourseBundleService::Progress &progress)
{
    const qint64 total = stream.statedTotal();
    QString error;
    for (const ArchiveEntry &entry : stream.entries()) {
        // Links are never made; folders come with the files inside them.
        if (entry.kind != ArchiveEntry::Kind::File)
            continue;
        const QString name = CourseBundleService::_normalizeArchivePath(entry.rawName);
        if (name.isEmpty())
            continue;
        ArchiveStream::Entry reader(stream, entry);
        // "\" was a separator in the check, so it is one in the write too.
        const bool written = ContainedFolder::writeFileFrom(
            target, name.split(u'/'),
            [&]() {
                // The empty chunk that ends the entry reaches `tap` too. A limit exceeded in
                // next() throws from inside this callback, and the caller then removes the whole
                // target.
                const QByteArrayView chunk = reader.next();
                if (tap)
                    tap(entry, chunk);
                return chunk;
            },
            &error);
        if (!written)
            throw FileSystemException(error);
        report(progress, stream.inflated(), total);
    }
}

// Removes a refused extraction's folder, whatever it holds, and rethrows.
[[noreturn]] void discardAndRethrow(const QString &target)
{
    // Has to be called from a catch block: the bare throw passes on the exception being handled,
    // and without one the program would end.
    ContainedFolder::removeTree(target);
    throw;
}
} // namespace

QString CourseBundleService::extractBundleFromFile(const QString &bundlePath, const QString &courseName) const
{
    requireBundleFile(bundlePath);
    const QString downloads = _ensureDownloadRoot();
    // Names are checked before anything is made: a refused archive writes nothing.
    ArchiveStream stream(bundlePath);
    _validateArchivePaths(stream.entries());
    const QString target = createExtractionTarget(downloads, courseName);
    try {
        // Neither the outline nor the metadata is looked at here; importBundleFromFile is the call
        // that checks them.
        writeEntries(stream, target, {}, {});
    } catch (...) {
        discardAndRethrow(target);
    }
    return _resolveExtractedCourseRoot(target);
}

QString CourseBundleService::importBundleFromFile(const QString &bundlePath, const QString &courseName,
                                                  std::optional<nlohmann::ordered_json> &promptMetadata,
                                                  const Progress &progress) const
{
    requireBundleFile(bundlePath);
    const QString downloads = _ensureDownloadRoot();
    ArchiveStream stream(bundlePath);
    // What the names alone decide fails before anything is written.
    _validateArchivePaths(stream.entries());
    // The plan and `metadata` point at elements of stream.entries(). writeEntries walks that same
    // vector by reference, which is why comparing addresses in the callback below finds the right
    // entry.
    const OutlinePlan plan = planOutline(stream.entries());
    const ArchiveEntry *metadata = metadataEntry(stream.entries());
    const QString target = createExtractionTarget(downloads, courseName);
    std::optional<nlohmann::ordered_json> metadataValue;
    try {
        // One pass: the outline and the metadata are kept as they go by on
        // their way to the disk; every other entry only passes through.
        QByteArray outlineBytes;
        QByteArray metadataBytes;
        writeEntries(
            stream, target,
            [&](const ArchiveEntry &entry, QByteArrayView chunk) {
                if (&entry == plan.outline)
                    outlineBytes.append(chunk);
                if (&entry == metadata)
                    metadataBytes.append(chunk);
            },
            progress);
        // Which lectures are needed is known only once the outline has been read, so this check
        // comes after the writing, and a refusal removes the folder again.
        checkOutline(plan, outlineBytes);
        if (metadata)
            metadataValue = metadataObject(metadataBytes, metadata->rawName);
    } catch (...) {
        discardAndRethrow(target);
    }
    // The caller's value is set only after everything has succeeded. A refused bundle leaves it as
    // it was, and a bundle without metadata sets it to nullopt.
    promptMetadata = std::move(metadataValue);
    return _resolveExtractedCourseRoot(target);
}

bool CourseBundleService::discardExtractedFolder(const QString &courseFolder)
{
    const QString downloads = QDir::cleanPath(QDir::fromNativeSeparators(_ensureDownloadRoot()));
    const QString folder = QDir::cleanPath(QDir::fromNativeSeparators(courseFolder));
    // The added "/" keeps a neighbour such as "downloaded_courses2" from matching, and the
    // download folder itself as well. cleanPath has already resolved "..", so a path that climbs
    // out does not match either.
    if (!folder.startsWith(downloads + u'/'))
        return false;
    // The extraction's own folder: the first step below "downloaded_courses".
    const QString top = downloads + u'/' + folder.mid(downloads.size() + 1).section(u'/', 0, 0);
    // The course root may lie one level below the extraction folder: for "Algebra_123/algebra" the
    // whole "Algebra_123" is removed, so no empty shell stays behind.
    return ContainedFolder::removeTree(QDir::toNativeSeparators(top));
}
