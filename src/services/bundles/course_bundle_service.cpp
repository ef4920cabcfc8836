#include "services/bundles/course_bundle_service.h"

#include "core/db_path_provider.h"
#include "core/errors.h"
#include "core/json_depth.h"
#include "models/skill_tree.h"
#include "platform/contained_folder.h"
#include "platform/private_dir.h"
#include "services/tutoring/course_service.h"
#include "core/utf8_file.h"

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
#include <zlib.h>

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <memory>
#include <thread>
#include <mutex>
#include <deque>
#include <condition_variable>

namespace {
bool isEntrySeparator(QChar c) { return c == u'/' || c == u'\\'; }

bool isDriveLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// A device of Windows, whatever follows the first dot ("con.txt" is CON):
// opening it there reaches the device, never a file.
bool isDeviceName(QStringView segment)
{
    QStringView stem = segment.left(segment.indexOf(u'.') < 0 ? segment.size() : segment.indexOf(u'.'));
    while (!stem.isEmpty() && stem.back() == u' ')
        stem.chop(1);
    for (const char *device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (stem.compare(QLatin1String(device), Qt::CaseInsensitive) == 0)
            return true;
    if (stem.size() != 4)
        return false;
    const QStringView prefix = stem.left(3);
    const QChar last = stem.at(3);
    return (prefix.compare(QLatin1String("COM"), Qt::CaseInsensitive) == 0
            || prefix.compare(QLatin1String("LPT"), Qt::CaseInsensitive) == 0)
           && ((last >= u'0' && last <= u'9') || last == QChar(0xB9) || last == QChar(0xB2) || last == QChar(0xB3));
}

// The form of a short name Windows makes for a long one ("CONTEN~1.TXT",
// "AB12F3~2"): under such a name Windows may open another file of the folder.
bool isShortNameForm(QStringView segment)
{
    const qsizetype dot = segment.indexOf(u'.');
    const QStringView base = dot < 0 ? segment : segment.left(dot);
    const QStringView extension = dot < 0 ? QStringView() : segment.mid(dot + 1);
    if (base.size() > 8 || extension.size() > 3 || extension.contains(u'.'))
        return false;
    const qsizetype tilde = base.lastIndexOf(u'~');
    if (tilde < 1 || tilde + 1 == base.size())
        return false;
    for (const QChar c : base.mid(tilde + 1))
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

// One step of a name that Windows, macOS and Linux can all hold as it is.
// The form of a short name is such a name too ("draft~1.txt"); it only
// matters beside a long name whose short name it could be (shortNameClash).
bool isPortableSegment(QStringView segment)
{
    if (segment.isEmpty() || segment.back() == u'.' || segment.back() == u' ')
        return false;
    for (const QChar c : segment)
        if (c.unicode() < 0x20 || QStringView(u"<>:\"|?*").contains(c))
            return false;
    return !isDeviceName(segment);
}

// A step as Windows' short-name maker sees it: upper case, blanks and all
// dots but the last gone, characters an 8.3 name cannot hold made "_". Gives
// the base and the extension's first three characters.
QPair<QString, QString> shortNameParts(QStringView segment)
{
    QString cleaned;
    for (const QChar c : segment) {
        if (c == u' ')
            continue;
        if (c.unicode() >= 0x80 || QStringView(u"+,;=[]").contains(c))
            cleaned += u'_';
        else
            cleaned += c.toUpper();
    }
    const qsizetype dot = cleaned.lastIndexOf(u'.');
    QString base = dot < 0 ? cleaned : cleaned.left(dot);
    base.remove(u'.');
    const QString extension = dot < 0 ? QString() : cleaned.mid(dot + 1).left(3);
    return {base, extension};
}

// Whether Windows gives the step a short name of its own: any step that is
// not itself an 8.3 name.
bool getsShortName(QStringView segment)
{
    const qsizetype dot = segment.indexOf(u'.');
    const QStringView base = dot < 0 ? segment : segment.left(dot);
    const QStringView extension = dot < 0 ? QStringView() : segment.mid(dot + 1);
    if (base.isEmpty() || base.size() > 8 || extension.size() > 3 || extension.contains(u'.'))
        return true;
    for (const QChar c : segment)
        if (c.unicode() >= 0x80 || c == u' ' || QStringView(u"+,;=[]").contains(c))
            return true;
    return false;
}

// The first step among `names` ("/"-separated) that has the form of a short
// name which Windows could give another step of the same folder ("conten~1.txt"
// beside "contents_long.txt"): written there, it could open that other file.
// Gives the name up to that step, or empty when there is none. One pass with
// a table of the long steps' prefixes.
QString shortNameClash(const QStringList &names)
{
    struct Step {
        QString folder; // case folded
        QString segment;
        QString path;
    };
    QSet<QString> seen;
    std::vector<Step> steps;
    for (const QString &name : names) {
        QString folder;
        QString path;
        for (const QString &segment : name.split(u'/')) {
            path = path.isEmpty() ? segment : path + u'/' + segment;
            if (!seen.contains(path)) {
                seen.insert(path);
                steps.push_back({folder, segment, path});
            }
            folder = path.toCaseFolded();
        }
    }
    // Folder, length of the prefix (0: the hashed form), prefix, extension.
    const auto key = [](const QString &folder, int length, const QString &prefix, const QString &extension) {
        return folder + QChar(0x1F) + QString::number(length) + QChar(0x1F) + prefix + QChar(0x1F) + extension;
    };
    QSet<QString> prefixes;
    for (const Step &step : steps) {
        if (!getsShortName(step.segment))
            continue;
        const auto [base, extension] = shortNameParts(step.segment);
        // "~1" to "~999999": the number takes room from the six characters.
        for (int length = 1; length <= 6; ++length)
            prefixes.insert(key(step.folder, length, base.left(length), extension));
        // Past a few of one prefix Windows hashes the rest: two characters,
        // then four hex digits.
        prefixes.insert(key(step.folder, 0, base.left(2), extension));
    }
    const auto isHexDigit = [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
    };
    for (const Step &step : steps) {
        if (!isShortNameForm(step.segment))
            continue;
        const auto [base, extension] = shortNameParts(step.segment);
        const qsizetype tilde = base.lastIndexOf(u'~');
        const QString prefix = base.left(tilde);
        const int length = int(8 - (base.size() - tilde));
        if (prefix.size() <= length && prefixes.contains(key(step.folder, length, prefix, extension)))
            return step.path;
        const bool hashed = prefix.size() == 6 && std::all_of(prefix.begin() + 2, prefix.end(), isHexDigit);
        if (hashed && prefixes.contains(key(step.folder, 0, prefix.left(2), extension)))
            return step.path;
    }
    return QString();
}

// A name shown in a message, cut where it would fill the screen.
QString shownName(const QString &name)
{
    return name.size() <= 120 ? name : name.left(120) + QStringLiteral("...");
}

// Length of the root of a path by Windows rules: "\" or "/", "\\server\share",
// or a drive letter with ":" and a separator. "C:x" has no root.
qsizetype entryRootLength(const QString &path)
{
    if (path.isEmpty())
        return 0;
    if (path.at(0) == u'/')
        return 1;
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
    if (path.size() < 3 || !isDriveLetter(path.at(0)) || path.at(1) != u':' || !isEntrySeparator(path.at(2)))
        return 0;
    return 3;
}

// Step 1 of the entry-name rule: "\"-joined, "." and empty segments dropped,
// ".." removing the segment before it (kept at the front of a relative path,
// dropped at a root).
QString windowsNormalize(const QString &path)
{
    const qsizetype rootLength = entryRootLength(path);
    QString root = path.left(rootLength);
    root.replace(u'/', u'\\');
    QStringList parts;
    QString segment;
    auto flush = [&] {
        if (segment.isEmpty() || segment == QLatin1String(".")) {
        } else if (segment == QLatin1String("..")) {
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
            out += node.dump();
        }
    };
    enter(value);
    while (!stack.empty()) {
        Frame &frame = stack.back();
        if (frame.next == frame.members.size()) {
            out += frame.object ? '}' : ']';
            stack.pop_back();
            continue;
        }
        const auto &[key, item] = frame.members[frame.next];
        if (frame.next++ > 0)
            out += ',';
        if (frame.object) {
            appendJsonString(out, key.toStdString());
            out += ':';
        }
        enter(*item);  // may grow the stack: `frame` is not used after this
    }
}

QString zipErrorText(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

struct ArchiveCloser {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};

[[noreturn]] void refuse(const QString &message) { throw FormatException(message); }

// Absolute by Windows rules, a drive-relative name ("C:x") or a ".." segment.
bool isInvalidEntryPath(const QString &rawName)
{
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
    QHash<QString, const ArchiveEntry *> table;
    for (const ArchiveEntry &entry : entries) {
        if (entry.kind != ArchiveEntry::Kind::File)
            continue;
        const QString name = CourseBundleService::_normalizeArchivePath(entry.rawName);
        if (CourseBundleService::_isSkippedEntryName(name) || name == CourseBundleService::metadataEntryName())
            continue;
        if (!table.contains(name))
            order->append(name);
        table.insert(name, &entry);
    }
    return table;
}

QString underRoot(const QString &root, const QString &name)
{
    return root.isEmpty() ? name : root + u'/' + name;
}

void requireBundleFile(const QString &bundlePath)
{
    if (!QFileInfo(bundlePath).isFile())
        throw StateError(QStringLiteral("Bundle file not found: ") + bundlePath);
}

nlohmann::ordered_json parseJson(const QByteArray &bytes, const QString &source)
{
    const QString text = Utf8File::decode(bytes, source);
    try {
        return JsonDepth::parse<nlohmann::ordered_json>(text.toStdString());
    } catch (const nlohmann::json::parse_error &e) {
        throw FormatException(QString::fromUtf8(e.what()));
    }
}
} // namespace

QString CourseBundleService::createTempBundlePath(const QString &name)
{
    return QDir::toNativeSeparators(QDir(QDir::tempPath())
                                        .filePath(QStringLiteral("bundle_") + _sanitizeName(name) + u'_'
                                                  + uniqueSuffix() + QStringLiteral(".zip")));
}

bool CourseBundleService::isTempBundleName(const QString &fileName)
{
    // The sanitised name, then the milliseconds (13 digits until the year
    // 2286) and the 8 random digits of uniqueSuffix.
    static const QRegularExpression own(QStringLiteral("^bundle_[A-Za-z0-9_-]+_[0-9]{21}\\.zip$"));
    return own.match(fileName).hasMatch();
}

QString CourseBundleService::reserveTempBundlePath(const QString &name)
{
    QString error;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString candidate = createTempBundlePath(name);
        if (PrivateDir::createExclusive(candidate, &error))
            return candidate;
    }
    throw FileSystemException(error);
}

QString CourseBundleService::_normalizeArchivePath(const QString &name)
{
    QString normalized = windowsNormalize(name);
    normalized.replace(u'\\', u'/');
    qsizetype slashes = 0;
    while (slashes < normalized.size() && normalized.at(slashes) == u'/')
        ++slashes;
    return normalized.mid(slashes);
}

bool CourseBundleService::_hasAppleDoubleSegment(const QString &name)
{
    const QStringList segments = name.split(u'/');
    return std::any_of(segments.begin(), segments.end(),
                       [](const QString &segment) { return segment.startsWith(QLatin1String("._")); });
}

bool CourseBundleService::_isSkippedEntryName(const QString &normalizedName)
{
    return normalizedName.isEmpty() || normalizedName.startsWith(QLatin1String("__MACOSX/"))
           || _hasAppleDoubleSegment(normalizedName);
}

QString CourseBundleService::_entryNameProblem(const QString &normalizedName)
{
    const QList<QStringView> segments = QStringView(normalizedName).split(u'/');
    if (segments.size() > kMaxNameSegments)
        return QStringLiteral("a name nested deeper than %1 folders").arg(kMaxNameSegments);
    for (const QStringView segment : segments) {
        if (segment.toUtf8().size() > kMaxNameBytes)
            return QStringLiteral("a name longer than %1 bytes").arg(kMaxNameBytes);
        if (!isPortableSegment(segment))
            return QStringLiteral("a name that not every system can hold");
    }
    return QString();
}

QString CourseBundleService::_shortNameClash(const QStringList &normalizedNames)
{
    return shortNameClash(normalizedNames);
}

QString CourseBundleService::_collisionKey(const QString &segment)
{
    // Windows' upper-case table takes the dotless i for I, and keeps the
    // dotted capital apart from it; Unicode case folding does neither.
    QString key = segment.normalized(QString::NormalizationForm_C);
    key.replace(QChar(0x0131), u'i');
    key.replace(QChar(0x0130), QStringLiteral("i\u0307"));
    return key.toCaseFolded();
}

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

const QRegularExpression &CourseBundleService::_idPattern()
{
    return SkillTreeParser::linePattern();
}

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
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(u'\r', u'\n');
    return out;
}

QString CourseBundleService::_knowledgePointFingerprint(const QString &line, const QString &lecture)
{
    return sha256Hex((_normalizeTextForHash(line) + QChar(0) + _normalizeTextForHash(lecture)).toUtf8());
}

nlohmann::ordered_json CourseBundleService::_removeGeneratedFields(const nlohmann::ordered_json &value)
{
    using Json = nlohmann::ordered_json;
    // Copied level by level with a stack of its own, never by recursion: each
    // container gets all its slots before any child is filled, so the slots
    // do not move while pointers to them wait on the stack.
    Json out;
    std::vector<std::pair<const Json *, Json *>> pending{{&value, &out}};
    while (!pending.empty()) {
        const auto [source, target] = pending.back();
        pending.pop_back();
        if (source->is_object()) {
            *target = Json::object();
            for (auto it = source->begin(); it != source->end(); ++it)
                if (it.key() != "generated_at")
                    (*target)[it.key()] = nullptr;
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
        m_fileSize = QFileInfo(bundlePath).size();
        const zip_int64_t count = zip_get_num_entries(m_archive.get(), 0);
        if (count > CourseBundleService::kMaxEntries)
            refuse(QStringLiteral("Bundle has more than %1 entries.").arg(CourseBundleService::kMaxEntries));
        QHash<QString, std::size_t> byName;
        for (zip_int64_t i = 0; i < count; ++i) {
            zip_stat_t stat;
            zip_stat_init(&stat);
            if (zip_stat_index(m_archive.get(), zip_uint64_t(i), 0, &stat) != 0)
                refuse(QString::fromUtf8(zip_strerror(m_archive.get())));
            // Checked before a name is kept, so the names held stay small:
            // no name of the most steps allowed, each of the most bytes, is longer.
            if (std::strlen(stat.name) > std::size_t(CourseBundleService::kMaxRawNameBytes))
                refuse(QStringLiteral("Bundle contains a name longer than %1 bytes: ")
                           .arg(CourseBundleService::kMaxRawNameBytes)
                       + shownName(QString::fromUtf8(stat.name, 240)));
            ArchiveEntry entry;
            entry.rawName = QString::fromUtf8(stat.name);
            entry.index = quint64(i);
            entry.statedSize = (stat.valid & ZIP_STAT_SIZE) ? qint64(std::min<zip_uint64_t>(stat.size, INT64_MAX / 2)) : 0;
            entry.packedSize =
                (stat.valid & ZIP_STAT_COMP_SIZE) ? qint64(std::min<zip_uint64_t>(stat.comp_size, INT64_MAX / 2)) : 0;
            zip_uint8_t opsys = 0;
            zip_uint32_t attributes = 0;
            zip_file_get_external_attributes(m_archive.get(), zip_uint64_t(i), 0, &opsys, &attributes);
            if (opsys == ZIP_OPSYS_UNIX) {
                const quint32 type = (attributes >> 16) & 0170000;
                entry.kind = type == 0 || type == 0100000 ? ArchiveEntry::Kind::File
                             : type == 0120000           ? ArchiveEntry::Kind::Link
                                                         : ArchiveEntry::Kind::Other;
            } else {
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
            m_file.reset(zip_fopen_index(stream.m_archive.get(), entry.index, 0));
            if (!m_file)
                refuse(QString::fromUtf8(zip_strerror(stream.m_archive.get())));
            if (stream.m_buffer.isEmpty())
                stream.m_buffer.resize(kChunkBytes);
        }

        QByteArrayView next()
        {
            const zip_int64_t n = zip_fread(m_file.get(), m_stream.m_buffer.data(), zip_uint64_t(kChunkBytes));
            if (n < 0)
                refuse(QString::fromUtf8(zip_file_strerror(m_file.get())));
            m_read += n;
            m_stream.m_inflated += n;
            if (m_read > CourseBundleService::kMaxEntryBytes)
                refuse(QStringLiteral("Bundle entry is larger than 64 MiB: ") + m_name);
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
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void add(QByteArrayView bytes)
    {
        if (EVP_DigestUpdate(m_context, bytes.data(), std::size_t(bytes.size())) != 1)
            throw StateError(QStringLiteral("Failed to compute semantic hash."));
    }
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
    const QStringList roots = CourseBundleService::_candidateRoots(names);
    if (roots.isEmpty())
        throw StateError(QStringLiteral("Bundle is missing contents.txt or context.txt."));
    plan.root = roots.first();
    plan.outline = plan.table.value(underRoot(plan.root, QStringLiteral("contents.txt")),
                                    plan.table.value(underRoot(plan.root, QStringLiteral("context.txt"))));
    return plan;
}

// Refuses an outline the parser set lines aside from or stopped reading.
void requireWholeOutline(const SkillTreeParseResult &parsed, const QString &what)
{
    if (parsed.tooLarge)
        throw StateError(what + QStringLiteral(" is too large to read as an outline."));
    if (!parsed.tooDeepLines.isEmpty())
        throw StateError(what + QStringLiteral(" has ids nested too deeply (more than %1 levels).")
                                    .arg(SkillTreeParser::kMaxIdParts));
    if (!parsed.tooLongLines.isEmpty())
        throw StateError(what + QStringLiteral(" has ids longer than %1 characters.").arg(SkillTreeParser::kMaxIdChars));
}

void checkOutline(const OutlinePlan &plan, const QByteArray &outlineBytes)
{
    const auto parsed = SkillTreeParser().parse(Utf8File::decode(outlineBytes, plan.outline->rawName));
    requireWholeOutline(parsed, QStringLiteral("Bundle contents"));
    if (parsed.nodes.isEmpty())
        throw StateError(QStringLiteral("Bundle contents has no skill nodes."));
    QStringList missing;
    for (const SkillNodePtr &node : parsed.nodes) {
        if (node->isPlaceholder)
            continue;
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
    if (!value.is_object())
        throw StateError(QStringLiteral("Prompt metadata is invalid."));
    return value;
}

void report(const CourseBundleService::Progress &progress, qint64 done, qint64 total)
{
    if (progress)
        progress(std::min(done, total), total);
}
} // namespace

std::vector<CourseBundleService::BundleArchiveEntry> CourseBundleService::_readArchive(const QString &bundlePath)
{
    ArchiveStream stream(bundlePath);
    std::vector<BundleArchiveEntry> entries = stream.entries();
    for (BundleArchiveEntry &entry : entries)
        if (entry.kind == ArchiveEntry::Kind::File || entry.kind == ArchiveEntry::Kind::Link)
            entry.bytes = stream.readAll(entry);
    return entries;
}

void CourseBundleService::_validateArchivePaths(const std::vector<BundleArchiveEntry> &entries)
{
    // Every step of the files written so far, in one flat table keyed by the
    // step's folder and its name as Windows and macOS compare it (case
    // folded, composed): each step costs one row, however deep the name.
    std::vector<QString> steps{QString()};
    // Whether each step is a file (the last step of a name) or a folder.
    std::vector<bool> isFile{false};
    QHash<QPair<int, QString>, int> stepByName;
    int folders = 0;
    QStringList fileNames;
    for (const BundleArchiveEntry &entry : entries) {
        if (isInvalidEntryPath(entry.rawName))
            throw FormatException(QStringLiteral("Bundle contains invalid path: ") + entry.rawName);
        const QString name = _normalizeArchivePath(entry.rawName);
        if (name.isEmpty())
            continue;
        const QStringList segments = name.split(u'/');
        for (const QString &segment : segments)
            if (windowsTrimmed(segment).isEmpty())  // "...", ". " and the like name nothing there
                throw FormatException(QStringLiteral("Bundle contains invalid path: ") + entry.rawName);
        const QString problem = _entryNameProblem(name);
        if (!problem.isEmpty())
            throw FormatException(QStringLiteral("Bundle contains ") + problem + QStringLiteral(": ")
                                  + shownName(entry.rawName));
        if (entry.kind != ArchiveEntry::Kind::File)
            continue;
        fileNames << name;
        int at = 0;
        for (qsizetype i = 0; i < segments.size(); ++i) {
            const QString &segment = segments.at(i);
            const QPair<int, QString> key(at, _collisionKey(segment));
            const auto found = stepByName.constFind(key);
            const bool last = i + 1 == segments.size();
            if (found != stepByName.constEnd()) {
                at = *found;
                if (steps[std::size_t(at)] != segment)
                    throw FormatException(QStringLiteral("Bundle contains names that collide on Windows or macOS: ")
                                          + entry.rawName);
                // No system holds a file and a folder of one name.
                if (isFile[std::size_t(at)] != last)
                    throw FormatException(QStringLiteral("Bundle contains a file and a folder of one name: ")
                                          + entry.rawName);
                continue;
            }
            if (i + 1 < segments.size() && ++folders > kMaxFolders)
                throw FormatException(QStringLiteral("Bundle creates more than %1 folders at entry: ").arg(kMaxFolders)
                                      + entry.rawName);
            at = int(steps.size());
            stepByName.insert(key, at);
            steps.push_back(segment);
            isFile.push_back(last);
        }
    }
    const QString clash = shortNameClash(fileNames);
    if (!clash.isEmpty())
        throw FormatException(QStringLiteral("Bundle contains names that collide on Windows or macOS: ") + clash);
}

const QByteArray &CourseBundleService::_entryBytes(const BundleArchiveEntry &entry)
{
    if (entry.kind != ArchiveEntry::Kind::File && entry.kind != ArchiveEntry::Kind::Link)
        throw StateError(QStringLiteral("Unsupported archive entry content type."));
    return entry.bytes;
}

QStringList CourseBundleService::_candidateRoots(const QStringList &contentNames)
{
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
    if (!entry)
        return std::nullopt;
    return metadataObject(stream.readAll(*entry), entry->rawName);
}

namespace {
// The bytes to hash, handed from the thread that inflates them to the one
// that hashes them; a few chunks deep, so memory stays bounded.
class ChunkQueue {
public:
    // False when the hashing side gave up: the inflating side stops.
    bool push(QByteArray chunk)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_chunks.size() < kDepth || m_abandoned; });
        if (m_abandoned)
            return false;
        m_chunks.push_back(std::move(chunk));
        m_changed.notify_all();
        return true;
    }
    // False at the end; rethrows what stopped the inflating side.
    bool pop(QByteArray &chunk)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_chunks.empty() || m_finished; });
        if (m_chunks.empty()) {
            if (m_failure)
                std::rethrow_exception(m_failure);
            return false;
        }
        chunk = std::move(m_chunks.front());
        m_chunks.pop_front();
        m_changed.notify_all();
        return true;
    }
    void finish(std::exception_ptr failure)
    {
        const std::lock_guard lock(m_mutex);
        m_failure = std::move(failure);
        m_finished = true;
        m_changed.notify_all();
    }
    void abandon()
    {
        const std::lock_guard lock(m_mutex);
        m_abandoned = true;
        m_changed.notify_all();
    }

private:
    static constexpr std::size_t kDepth = 8;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QByteArray> m_chunks;
    std::exception_ptr m_failure;
    bool m_finished = false;
    bool m_abandoned = false;
};
} // namespace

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
    // The entries inflate on a thread of their own while this one hashes,
    // as `unzip -p | sha256sum` runs in two processes: on a busy machine
    // the hash then has the share of two.
    ChunkQueue queue;
    std::thread inflating([&] {
        try {
            const QByteArray zero(1, '\0');
            for (const auto &[name, entry] : files) {
                if (!queue.push(name.toUtf8() + zero))
                    return;
                if (name == metadataEntryName()) {
                    if (!queue.push(_canonicalJsonEncode(_removeGeneratedFields(
                                                             parseJson(stream.readAll(*entry), entry->rawName)))
                                        .toUtf8()))
                        return;
                } else {
                    ArchiveStream::Entry reader(stream, *entry);
                    for (QByteArrayView chunk = reader.next(); !chunk.isEmpty(); chunk = reader.next())
                        if (!queue.push(chunk.toByteArray()))
                            return;
                }
                if (!queue.push(zero))
                    return;
                report(progress, stream.inflated(), total);
            }
            queue.finish(nullptr);
        } catch (...) {
            queue.finish(std::current_exception());
        }
    });
    std::exception_ptr failure;
    Sha256 hash;
    try {
        for (QByteArray chunk; queue.pop(chunk);)
            hash.add(chunk);
    } catch (...) {
        failure = std::current_exception();
        queue.abandon();
    }
    inflating.join();
    if (failure)
        std::rethrow_exception(failure);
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
    requireWholeOutline(parsed, fileName);
    if (parsed.nodes.isEmpty())
        throw StateError(fileName + QStringLiteral(": no nodes found."));
    for (const SkillNodePtr &node : parsed.nodes)
        if (node->isPlaceholder)
            throw StateError(fileName + QStringLiteral(": missing parent id \"") + node->id + QStringLiteral("\"."));
    const auto lines = _parseContentsLineById(text, fileName);

    CourseKpSnapshot snapshot;
    for (const SkillNodePtr &node : parsed.nodes) {
        const QString flat = nativeJoin(folder, node->id + QStringLiteral("_lecture.txt"));
        const QString nested = nativeJoin(QDir(folder).filePath(node->id), QStringLiteral("lecture.txt"));
        QString lecturePath;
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
    QString outlineName = underRoot(root, QStringLiteral("contents.txt"));
    if (!table.contains(outlineName))
        outlineName = underRoot(root, QStringLiteral("context.txt"));
    const QString text = Utf8File::decode(stream.readAll(*plan.outline), outlineName);
    const auto parsed = SkillTreeParser().parse(text);
    requireWholeOutline(parsed, QStringLiteral("Bundle contents"));
    if (parsed.nodes.isEmpty())
        throw StateError(QStringLiteral("Bundle contents has no skill nodes."));
    for (const SkillNodePtr &node : parsed.nodes)
        if (node->isPlaceholder)
            throw StateError(QStringLiteral("Bundle contents has missing parent id \"") + node->id
                             + QStringLiteral("\"."));
    const auto lines = _parseContentsLineById(text, outlineName);

    CourseKpSnapshot snapshot;
    for (const SkillNodePtr &node : parsed.nodes) {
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
// Absolute, as course loading stores it: every entry name then comes out
// relative to the course folder however the folder was named.
QString normalizedFolder(const QString &folderPath)
{
    return CourseService::_normalizeFolderPath(folderPath);
}

struct ZipWriter {
    zip_t *archive = nullptr;
    ~ZipWriter()
    {
        if (archive)
            zip_discard(archive);
    }
    [[noreturn]] void fail() const { throw FileSystemException(QString::fromUtf8(zip_strerror(archive))); }
};

// One deflate stream and one read buffer for every entry of a build, reset
// between entries. libzip's own file sources set up a new compressor for
// each entry, its tables fresh from the allocator, which cost more than the
// compressing of a course's small files.
class EntryCompressor {
public:
    EntryCompressor() : m_input(kInputBytes, Qt::Uninitialized)
    {
        // Raw deflate, as a zip entry holds it.
        if (deflateInit2(&m_stream, CourseBundleService::kCompressionLevel, Z_DEFLATED, -MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY)
            != Z_OK)
            throw FileSystemException(QStringLiteral("Cannot set up the compressor."));
    }
    ~EntryCompressor() { deflateEnd(&m_stream); }
    EntryCompressor(const EntryCompressor &) = delete;
    EntryCompressor &operator=(const EntryCompressor &) = delete;

    z_stream &stream() { return m_stream; }
    QByteArray &input() { return m_input; }

private:
    static constexpr qsizetype kInputBytes = 256 * 1024;
    z_stream m_stream{};
    QByteArray m_input;
};

// One course file as a libzip source that hands over its bytes already
// deflated through the shared compressor, with their size, CRC and the
// file's time and mode, so libzip copies them as they are.
class DeflatedFileSource {
public:
    DeflatedFileSource(EntryCompressor &compressor, const QString &path) : m_compressor(compressor), m_file(path)
    {
        zip_error_init(&m_error);
        const QFileInfo info(path);
        m_statedSize = info.size();
        m_mtime = time_t(info.lastModified().toSecsSinceEpoch());
        m_mode = quint32(0100000) | fileMode(info.permissions());
    }
    ~DeflatedFileSource() { zip_error_fini(&m_error); }
    DeflatedFileSource(const DeflatedFileSource &) = delete;
    DeflatedFileSource &operator=(const DeflatedFileSource &) = delete;

    static zip_int64_t callback(void *state, void *data, zip_uint64_t length, zip_source_cmd_t command)
    {
        return static_cast<DeflatedFileSource *>(state)->handle(data, length, command);
    }

private:
    static quint32 fileMode(QFile::Permissions p)
    {
        quint32 mode = 0;
        const std::pair<QFile::Permission, quint32> bits[] = {
            {QFile::ReadOwner, 0400}, {QFile::WriteOwner, 0200}, {QFile::ExeOwner, 0100},
            {QFile::ReadGroup, 040},  {QFile::WriteGroup, 020},  {QFile::ExeGroup, 010},
            {QFile::ReadOther, 04},   {QFile::WriteOther, 02},   {QFile::ExeOther, 01}};
        for (const auto &[permission, bit] : bits)
            if (p.testFlag(permission))
                mode |= bit;
        return mode;
    }

    zip_int64_t failWith(int code)
    {
        zip_error_set(&m_error, code, errno);
        return -1;
    }

    zip_int64_t handle(void *data, zip_uint64_t length, zip_source_cmd_t command)
    {
        z_stream &stream = m_compressor.stream();
        switch (command) {
        case ZIP_SOURCE_OPEN:
            if (!m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
                return failWith(ZIP_ER_OPEN);
            if (deflateReset(&stream) != Z_OK)
                return failWith(ZIP_ER_ZLIB);
            stream.avail_in = 0;
            m_crc = crc32(0, nullptr, 0);
            m_read = 0;
            m_packed = 0;
            m_atEnd = false;
            m_finished = false;
            return 0;
        case ZIP_SOURCE_READ: {
            stream.next_out = static_cast<Bytef *>(data);
            stream.avail_out = uInt(std::min<zip_uint64_t>(length, UINT_MAX));
            const uInt wanted = stream.avail_out;
            while (stream.avail_out > 0 && !m_finished) {
                if (stream.avail_in == 0 && !m_atEnd) {
                    QByteArray &input = m_compressor.input();
                    const qint64 n = m_file.read(input.data(), input.size());
                    if (n < 0)
                        return failWith(ZIP_ER_READ);
                    m_atEnd = n == 0;
                    m_crc = crc32(m_crc, reinterpret_cast<const Bytef *>(input.constData()), uInt(n));
                    m_read += n;
                    stream.next_in = reinterpret_cast<Bytef *>(input.data());
                    stream.avail_in = uInt(n);
                }
                const int result = deflate(&stream, m_atEnd ? Z_FINISH : Z_NO_FLUSH);
                if (result == Z_STREAM_END)
                    m_finished = true;
                else if (result != Z_OK && result != Z_BUF_ERROR)
                    return failWith(ZIP_ER_ZLIB);
            }
            m_packed += wanted - stream.avail_out;
            return zip_int64_t(wanted - stream.avail_out);
        }
        case ZIP_SOURCE_CLOSE:
            m_file.close();
            return 0;
        case ZIP_SOURCE_STAT: {
            zip_stat_t *stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &m_error);
            if (!stat)
                return -1;
            zip_stat_init(stat);
            stat->valid = ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_MTIME | ZIP_STAT_SIZE;
            stat->comp_method = ZIP_CM_DEFLATE;
            stat->encryption_method = ZIP_EM_NONE;
            stat->mtime = m_mtime;
            stat->size = zip_uint64_t(m_finished ? m_read : m_statedSize);
            if (m_finished) {
                stat->valid |= ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
                stat->crc = zip_uint32_t(m_crc);
                stat->comp_size = zip_uint64_t(m_packed);
            }
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
            zip_file_attributes_t *attributes = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, length, &m_error);
            if (!attributes)
                return -1;
            zip_file_attributes_init(attributes);
            attributes->valid = ZIP_FILE_ATTRIBUTES_HOST_SYSTEM | ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES;
            attributes->host_system = ZIP_OPSYS_UNIX;
            attributes->external_file_attributes = zip_uint32_t(m_mode) << 16;
            return sizeof(zip_file_attributes_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&m_error, data, length);
        case ZIP_SOURCE_FREE:
            return 0;  // owned by the build
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS,
                                                  ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
        default:
            zip_error_set(&m_error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    EntryCompressor &m_compressor;
    QFile m_file;
    zip_error_t m_error;
    qint64 m_statedSize = 0;
    time_t m_mtime = 0;
    quint32 m_mode = 0;
    uLong m_crc = 0;
    qint64 m_read = 0;
    qint64 m_packed = 0;
    bool m_atEnd = false;
    bool m_finished = false;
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
    requireWholeOutline(parsed, fileName);
    if (parsed.nodes.isEmpty())
        throw StateError(fileName + QStringLiteral(": no nodes found."));
    for (const SkillNodePtr &node : parsed.nodes)
        if (node->isPlaceholder)
            throw StateError(fileName + QStringLiteral(": missing parent id \"") + node->id + QStringLiteral("\"."));
    _parseContentsLineById(text, fileName);

    std::vector<BundleFolderEntry> entries;
    QSet<QString> names;
    auto add = [&](const QString &source) {
        const QString name = _normalizeArchivePath(dir.relativeFilePath(source));
        if (_isSkippedEntryName(name) || names.contains(name))
            return;
        // A bundle installs on every system or is not made at all.
        const QString problem = _entryNameProblem(name);
        if (!problem.isEmpty())
            throw StateError(QStringLiteral("Course folder contains ") + problem + QStringLiteral(": ") + source);
        names.insert(name);
        entries.push_back({source, name});
    };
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
    std::sort(entries.begin(), entries.end(),
              [](const BundleFolderEntry &a, const BundleFolderEntry &b) { return a.entryName < b.entryName; });
    if (entries.empty())
        throw StateError(QStringLiteral("Course bundle has no required files."));
    // Windows holds such a pair, but a student's copy could overwrite one
    // with the other: the importer refuses it, so it is not made.
    QStringList entryNames;
    for (const BundleFolderEntry &entry : entries)
        entryNames << entry.entryName;
    if (const QString clash = shortNameClash(entryNames); !clash.isEmpty())
        throw StateError(QStringLiteral("Course folder contains names that collide on Windows: ") + clash);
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
    const std::string metadata = promptMetadata.dump();

    const QString bundlePath = reserveTempBundlePath(QFileInfo(folder).fileName());

    try {
        // Every file goes through the one compressor. The sources are read
        // when the archive is closed and freed by it or by its discard, so
        // they outlive the writer.
        EntryCompressor compressor;
        std::vector<std::unique_ptr<DeflatedFileSource>> files;
        ZipWriter writer;
        int code = 0;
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
        files.reserve(entries.size());
        for (const BundleFolderEntry &entry : entries) {
            files.push_back(std::make_unique<DeflatedFileSource>(compressor, entry.sourcePath));
            zip_source_t *source = zip_source_function(writer.archive, &DeflatedFileSource::callback, files.back().get());
            if (!source)
                writer.fail();
            const zip_int64_t index = zip_file_add(writer.archive, entry.entryName.toUtf8().constData(), source,
                                                   ZIP_FL_ENC_UTF_8);
            if (index < 0) {
                zip_source_free(source);
                writer.fail();
            }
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
        if (zip_set_file_compression(writer.archive, zip_uint64_t(index), ZIP_CM_DEFLATE, kCompressionLevel) != 0
            || zip_file_set_external_attributes(writer.archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                                zip_uint32_t(0100644) << 16)
                   != 0
            || zip_file_set_mtime(writer.archive, zip_uint64_t(index), time_t(QDateTime::currentSecsSinceEpoch()), 0)
                   != 0)
            writer.fail();
        if (zip_close(writer.archive) != 0)
            writer.fail();
        writer.archive = nullptr;
        validateBundleForImport(bundlePath);
    } catch (...) {
        QFile::remove(bundlePath);
        throw;
    }
    return bundlePath;
}

// ---- extraction --------------------------------------------------------------------

QString CourseBundleService::_ensureDownloadRoot()
{
    const QString root = QDir(DbPathProvider::documentsFolder()).filePath(QStringLiteral("downloaded_courses"));
    QString error;
    if (!PrivateDir::makePath(root, &error))
        throw FileSystemException(QStringLiteral("Cannot create folder: ") + QDir::toNativeSeparators(root));
    // Students' courses: nobody else's to read.
    PrivateDir::restrictFolder(root);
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
    return count == 1 ? found : targetPath;
}

namespace {
// A new folder of its own under `downloads` for one extraction, under its
// temporary name (see CourseBundleService::kExtractingSuffix); `finalPath` gets
// the name it takes once complete.
QString createExtractionTarget(const QString &downloads, const QString &courseName, QString *finalPath)
{
    QString error;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString candidate = nativeJoin(downloads, CourseBundleService::_sanitizeName(courseName) + u'_'
                                                            + uniqueSuffix());
        if (QFileInfo::exists(candidate))
            continue;
        const QString extracting = candidate + CourseBundleService::kExtractingSuffix;
        if (ContainedFolder::createNew(extracting, &error)) {
            *finalPath = candidate;
            return extracting;
        }
    }
    throw FileSystemException(error);
}

// A complete extraction takes its name in one step: a course folder is
// never seen half-written, and one cut short keeps its temporary name,
// which the next start removes.
void finishExtraction(const QString &extracting, const QString &finalPath)
{
    if (QFileInfo::exists(finalPath))
        throw FileSystemException(QStringLiteral("Cannot create folder: ") + finalPath);
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(extracting.toStdU16String()),
                            std::filesystem::path(finalPath.toStdU16String()), ec);
    if (ec)
        throw FileSystemException(QStringLiteral("Cannot create folder: %1 (%2)")
                                      .arg(finalPath, QString::fromStdString(ec.message())));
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
    QString finalPath;
    const QString target = createExtractionTarget(downloads, courseName, &finalPath);
    try {
        writeEntries(stream, target, {}, {});
        finishExtraction(target, finalPath);
    } catch (...) {
        discardAndRethrow(target);
    }
    return _resolveExtractedCourseRoot(finalPath);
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
    const OutlinePlan plan = planOutline(stream.entries());
    const ArchiveEntry *metadata = metadataEntry(stream.entries());
    QString finalPath;
    const QString target = createExtractionTarget(downloads, courseName, &finalPath);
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
        checkOutline(plan, outlineBytes);
        if (metadata)
            metadataValue = metadataObject(metadataBytes, metadata->rawName);
        finishExtraction(target, finalPath);
    } catch (...) {
        discardAndRethrow(target);
    }
    promptMetadata = std::move(metadataValue);
    return _resolveExtractedCourseRoot(finalPath);
}

namespace {
bool sameFileBytes(const QString &first, const QString &second)
{
    QFile a(first);
    QFile b(second);
    if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) || a.size() != b.size())
        return false;
    constexpr qint64 kPiece = 64 * 1024;
    while (!a.atEnd()) {
        const QByteArray left = a.read(kPiece);
        const QByteArray right = b.read(kPiece);
        if (left.isEmpty() || left != right)
            return false;
    }
    return b.atEnd();
}
} // namespace

bool CourseBundleService::sameBundleContent(const QString &firstFolder, const QString &secondFolder)
{
    std::vector<BundleFolderEntry> first;
    std::vector<BundleFolderEntry> second;
    try {
        first = _collectRequiredBundleEntries(firstFolder);
        second = _collectRequiredBundleEntries(secondFolder);
    } catch (const std::exception &) {
        return false;
    }
    if (first.size() != second.size())
        return false;
    const auto byName = [](const BundleFolderEntry &x, const BundleFolderEntry &y) { return x.entryName < y.entryName; };
    std::sort(first.begin(), first.end(), byName);
    std::sort(second.begin(), second.end(), byName);
    for (size_t i = 0; i < first.size(); ++i)
        if (first[i].entryName != second[i].entryName || !sameFileBytes(first[i].sourcePath, second[i].sourcePath))
            return false;
    return true;
}

bool CourseBundleService::discardExtractedFolder(const QString &courseFolder)
{
    const QString downloads = QDir::cleanPath(QDir::fromNativeSeparators(_ensureDownloadRoot()));
    const QString folder = QDir::cleanPath(QDir::fromNativeSeparators(courseFolder));
    if (!folder.startsWith(downloads + u'/'))
        return false;
    // The extraction's own folder: the first step below "downloaded_courses".
    const QString top = downloads + u'/' + folder.mid(downloads.size() + 1).section(u'/', 0, 0);
    return ContainedFolder::removeTree(QDir::toNativeSeparators(top));
}
