#include "services/course_bundle_service.h"

#include "models/skill_tree.h"
#include "platform/contained_folder.h"
#include "platform/private_dir.h"
#include "services/db_path_provider.h"
#include "services/errors.h"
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

#include <algorithm>
#include <memory>

namespace {
bool isEntrySeparator(QChar c) { return c == u'/' || c == u'\\'; }

bool isDriveLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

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

void appendCanonical(std::string &out, const nlohmann::ordered_json &value)
{
    if (value.is_object()) {
        std::vector<std::pair<QString, const nlohmann::ordered_json *>> entries;
        for (auto it = value.begin(); it != value.end(); ++it)
            entries.emplace_back(QString::fromStdString(it.key()), &it.value());
        // UTF-16 code-unit order, as QString compares.
        std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        out += '{';
        bool first = true;
        for (const auto &[key, item] : entries) {
            if (!first)
                out += ',';
            first = false;
            appendJsonString(out, key.toStdString());
            out += ':';
            appendCanonical(out, *item);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto &item : value) {
            if (!first)
                out += ',';
            first = false;
            appendCanonical(out, item);
        }
        out += ']';
    } else if (value.is_string()) {
        appendJsonString(out, value.get_ref<const std::string &>());
    } else {
        out += value.dump();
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

struct FileCloser {
    void operator()(zip_file_t *file) const { zip_fclose(file); }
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

using ArchiveEntry = CourseBundleService::_BundleArchiveEntry;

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
        return nlohmann::ordered_json::parse(text.toStdString());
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
    if (value.is_object()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            if (it.key() != "generated_at")
                out[it.key()] = _removeGeneratedFields(it.value());
        return out;
    }
    if (value.is_array()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto &item : value)
            out.push_back(_removeGeneratedFields(item));
        return out;
    }
    return value;
}

QString CourseBundleService::_canonicalJsonEncode(const nlohmann::ordered_json &value)
{
    std::string out;
    appendCanonical(out, value);
    return QString::fromStdString(out);
}

// ---- reading ---------------------------------------------------------------------

std::vector<CourseBundleService::_BundleArchiveEntry> CourseBundleService::_readArchive(const QString &bundlePath)
{
    int code = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(QFile::encodeName(bundlePath).constData(), ZIP_RDONLY, &code));
    if (!archive)
        refuse(zipErrorText(code));
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count > kMaxEntries)
        refuse(QStringLiteral("Bundle has more than %1 entries.").arg(kMaxEntries));

    std::vector<_BundleArchiveEntry> entries;
    QHash<QString, size_t> byName;
    qint64 total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), zip_uint64_t(i), 0, &stat) != 0)
            refuse(QString::fromUtf8(zip_strerror(archive.get())));
        _BundleArchiveEntry entry;
        entry.rawName = QString::fromUtf8(stat.name);
        const qint64 size = (stat.valid & ZIP_STAT_SIZE) ? qint64(stat.size) : 0;
        const qint64 packed = (stat.valid & ZIP_STAT_COMP_SIZE) ? qint64(stat.comp_size) : 0;
        if (size > kMaxEntryBytes)
            refuse(QStringLiteral("Bundle entry is larger than 64 MiB: ") + entry.rawName);
        if (size > kMaxRatioEntryBytes && size > kMaxRatio * packed)
            refuse(QStringLiteral("Bundle entry is compressed more than 500 to 1: ") + entry.rawName);
        total += size;
        if (total > kMaxTotalBytes)
            refuse(QStringLiteral("Bundle holds more than 1 GiB at entry: ") + entry.rawName);

        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive.get(), zip_uint64_t(i), 0, &opsys, &attributes);
        if (opsys == ZIP_OPSYS_UNIX) {
            const quint32 type = (attributes >> 16) & 0170000;
            entry.kind = type == 0 || type == 0100000 ? ArchiveEntry::Kind::File
                         : type == 0120000           ? ArchiveEntry::Kind::Link
                                                     : ArchiveEntry::Kind::Other;
        } else {
            entry.kind = entry.rawName.endsWith(u'/') ? ArchiveEntry::Kind::Folder : ArchiveEntry::Kind::File;
        }

        if (entry.kind == ArchiveEntry::Kind::File || entry.kind == ArchiveEntry::Kind::Link) {
            std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive.get(), zip_uint64_t(i), 0));
            if (!file)
                refuse(QString::fromUtf8(zip_strerror(archive.get())));
            // The stored size is not trusted: read at most the limit and one byte.
            QByteArray bytes(qsizetype(std::min<qint64>(size, kMaxEntryBytes)), Qt::Uninitialized);
            qint64 read = 0;
            while (true) {
                if (read == bytes.size()) {
                    if (read > kMaxEntryBytes)
                        refuse(QStringLiteral("Bundle entry is larger than 64 MiB: ") + entry.rawName);
                    bytes.resize(std::min<qint64>(read + 65536, kMaxEntryBytes + 1));
                }
                const zip_int64_t n = zip_fread(file.get(), bytes.data() + read, zip_uint64_t(bytes.size() - read));
                if (n < 0)
                    refuse(QString::fromUtf8(zip_file_strerror(file.get())));
                if (n == 0)
                    break;
                read += n;
            }
            bytes.truncate(qsizetype(read));
            total += read - size;
            if (total > kMaxTotalBytes)
                refuse(QStringLiteral("Bundle holds more than 1 GiB at entry: ") + entry.rawName);
            entry.bytes = std::move(bytes);
        }

        const auto found = byName.constFind(entry.rawName);
        if (found != byName.constEnd()) {
            entries[*found] = std::move(entry);
        } else {
            byName.insert(entry.rawName, entries.size());
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

void CourseBundleService::_validateArchivePaths(const std::vector<_BundleArchiveEntry> &entries)
{
    for (const _BundleArchiveEntry &entry : entries)
        if (isInvalidEntryPath(entry.rawName))
            throw FormatException(QStringLiteral("Bundle contains invalid path: ") + entry.rawName);
}

const QByteArray &CourseBundleService::_entryBytes(const _BundleArchiveEntry &entry)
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
    const auto entries = _readArchive(bundlePath);
    _validateArchivePaths(entries);
    QStringList names;
    const auto table = contentTable(entries, &names);
    if (table.isEmpty())
        throw StateError(QStringLiteral("Bundle is empty or contains only metadata files."));
    const QStringList roots = _candidateRoots(names);
    if (roots.isEmpty())
        throw StateError(QStringLiteral("Bundle is missing contents.txt or context.txt."));
    const QString root = roots.first();
    const QString contents = underRoot(root, QStringLiteral("contents.txt"));
    const ArchiveEntry *outline = table.value(contents, table.value(underRoot(root, QStringLiteral("context.txt"))));
    const auto parsed = SkillTreeParser().parse(Utf8File::decode(_entryBytes(*outline), outline->rawName));
    if (!parsed.tooDeepLines.isEmpty())
        throw StateError(QStringLiteral("Bundle contents has ids nested too deeply (more than %1 levels).")
                             .arg(SkillTreeParser::kMaxIdParts));
    if (parsed.nodes.isEmpty())
        throw StateError(QStringLiteral("Bundle contents has no skill nodes."));
    QStringList missing;
    for (const SkillNodePtr &node : parsed.nodes) {
        if (node->isPlaceholder)
            continue;
        if (!table.contains(underRoot(root, node->id + QStringLiteral("_lecture.txt")))
            && !table.contains(underRoot(root, node->id + QStringLiteral("/lecture.txt"))))
            missing << node->id;
    }
    if (!missing.isEmpty())
        throw StateError(QStringLiteral("Bundle is missing lecture files for ids: ") + missing.join(QStringLiteral(", ")));
}

std::optional<nlohmann::ordered_json> CourseBundleService::readPromptMetadataFromBundleFile(const QString &bundlePath) const
{
    requireBundleFile(bundlePath);
    for (const ArchiveEntry &entry : _readArchive(bundlePath)) {
        if (entry.kind != ArchiveEntry::Kind::File)
            continue;
        QString name = windowsNormalize(entry.rawName);
        name.replace(u'\\', u'/');
        if (name != metadataEntryName())
            continue;
        nlohmann::ordered_json value = parseJson(entry.bytes, entry.rawName);
        if (!value.is_object())
            throw StateError(QStringLiteral("Prompt metadata is invalid."));
        return value;
    }
    return std::nullopt;
}

QString CourseBundleService::computeBundleSemanticHash(const QString &bundlePath) const
{
    requireBundleFile(bundlePath);
    std::vector<std::pair<QString, QByteArray>> files;
    for (const ArchiveEntry &entry : _readArchive(bundlePath)) {
        if (entry.kind != ArchiveEntry::Kind::File)
            continue;
        const QString name = _normalizeArchivePath(entry.rawName);
        if (_isSkippedEntryName(name))
            continue;
        if (name == metadataEntryName())
            files.emplace_back(name, _canonicalJsonEncode(_removeGeneratedFields(parseJson(entry.bytes, entry.rawName)))
                                         .toUtf8());
        else
            files.emplace_back(name, entry.bytes);
    }
    std::stable_sort(files.begin(), files.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const char zero = 0;
    for (const auto &[name, bytes] : files) {
        hash.addData(name.toUtf8());
        hash.addData(QByteArrayView(&zero, 1));
        hash.addData(bytes);
        hash.addData(QByteArrayView(&zero, 1));
    }
    return QString::fromLatin1(hash.result().toHex());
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

CourseBundleService::_CourseKpSnapshot CourseBundleService::_loadFolderSnapshot(const QString &folderPath)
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
    if (parsed.nodes.isEmpty())
        throw StateError(fileName + QStringLiteral(": no nodes found."));
    for (const SkillNodePtr &node : parsed.nodes)
        if (node->isPlaceholder)
            throw StateError(fileName + QStringLiteral(": missing parent id \"") + node->id + QStringLiteral("\"."));
    const auto lines = _parseContentsLineById(text, fileName);

    _CourseKpSnapshot snapshot;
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

CourseBundleService::_CourseKpSnapshot CourseBundleService::_loadBundleSnapshot(const QString &bundlePath)
{
    requireBundleFile(bundlePath);
    const auto entries = _readArchive(bundlePath);
    _validateArchivePaths(entries);
    QStringList names;
    const auto table = contentTable(entries, &names);
    if (table.isEmpty())
        throw StateError(QStringLiteral("Bundle is empty or contains only metadata files."));
    const QStringList roots = _candidateRoots(names);
    if (roots.isEmpty())
        throw StateError(QStringLiteral("Bundle is missing contents.txt or context.txt."));
    const QString root = roots.first();
    QString outlineName = underRoot(root, QStringLiteral("contents.txt"));
    if (!table.contains(outlineName))
        outlineName = underRoot(root, QStringLiteral("context.txt"));
    const QString text = Utf8File::decode(table.value(outlineName)->bytes, outlineName);
    const auto parsed = SkillTreeParser().parse(text);
    if (parsed.nodes.isEmpty())
        throw StateError(QStringLiteral("Bundle contents has no skill nodes."));
    for (const SkillNodePtr &node : parsed.nodes)
        if (node->isPlaceholder)
            throw StateError(QStringLiteral("Bundle contents has missing parent id \"") + node->id
                             + QStringLiteral("\"."));
    const auto lines = _parseContentsLineById(text, outlineName);

    _CourseKpSnapshot snapshot;
    for (const SkillNodePtr &node : parsed.nodes) {
        const ArchiveEntry *lecture = table.value(underRoot(root, node->id + QStringLiteral("_lecture.txt")),
                                           table.value(underRoot(root, node->id + QStringLiteral("/lecture.txt"))));
        if (!lecture)
            throw StateError(QStringLiteral("Bundle is missing lecture file for id \"") + node->id
                             + QStringLiteral("\"."));
        snapshot.append({node->id, _knowledgePointFingerprint(lineOf(lines, node->id),
                                                               Utf8File::decode(lecture->bytes, lecture->rawName))});
    }
    return snapshot;
}

CourseKpDiffSummary CourseBundleService::compareCourseFolderWithBundle(const QString &bundlePath,
                                                                       const QString &folderPath) const
{
    const _CourseKpSnapshot folder = _loadFolderSnapshot(folderPath);
    const _CourseKpSnapshot bundle = _loadBundleSnapshot(bundlePath);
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
    return QDir::toNativeSeparators(QDir::cleanPath(QDir::fromNativeSeparators(folderPath)));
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
} // namespace

std::vector<CourseBundleService::_BundleFolderEntry> CourseBundleService::_collectRequiredBundleEntries(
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
    _parseContentsLineById(text, fileName);

    std::vector<_BundleFolderEntry> entries;
    QSet<QString> names;
    auto add = [&](const QString &source) {
        const QString name = _normalizeArchivePath(dir.relativeFilePath(source));
        if (_isSkippedEntryName(name) || names.contains(name))
            return;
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
              [](const _BundleFolderEntry &a, const _BundleFolderEntry &b) { return a.entryName < b.entryName; });
    if (entries.empty())
        throw StateError(QStringLiteral("Course bundle has no required files."));
    return entries;
}

QString CourseBundleService::createBundleFromFolder(const QString &folderPath,
                                                    const nlohmann::ordered_json &promptMetadata) const
{
    const QString folder = normalizedFolder(folderPath);
    if (!QFileInfo(folder).isDir())
        throw StateError(QStringLiteral("Course folder not found: ") + folder);
    const std::vector<_BundleFolderEntry> entries = _collectRequiredBundleEntries(folder);
    const std::string metadata = promptMetadata.dump();

    const QString bundlePath = reserveTempBundlePath(QFileInfo(folder).fileName());

    try {
        ZipWriter writer;
        int code = 0;
        writer.archive = zip_open(QFile::encodeName(bundlePath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (!writer.archive)
            throw FileSystemException(zipErrorText(code));
        for (const _BundleFolderEntry &entry : entries) {
            zip_source_t *source = zip_source_file(writer.archive, QFile::encodeName(entry.sourcePath).constData(), 0, 0);
            if (!source)
                writer.fail();
            const zip_int64_t index = zip_file_add(writer.archive, entry.entryName.toUtf8().constData(), source,
                                                   ZIP_FL_ENC_UTF_8);
            if (index < 0) {
                zip_source_free(source);
                writer.fail();
            }
            if (zip_set_file_compression(writer.archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 0) != 0)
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
        if (zip_set_file_compression(writer.archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 0) != 0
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
    return count == 1 ? found : targetPath;
}

QString CourseBundleService::extractBundleFromFile(const QString &bundlePath, const QString &courseName) const
{
    requireBundleFile(bundlePath);
    const QString downloads = _ensureDownloadRoot();
    // Read and check before anything is made: a refused archive writes nothing.
    const auto entries = _readArchive(bundlePath);
    _validateArchivePaths(entries);

    QString target;
    QString error;
    for (int attempt = 0; attempt < 8 && target.isEmpty(); ++attempt) {
        const QString candidate = nativeJoin(downloads, _sanitizeName(courseName) + u'_' + uniqueSuffix());
        if (ContainedFolder::createNew(candidate, &error))
            target = candidate;
    }
    if (target.isEmpty())
        throw FileSystemException(error);

    try {
        for (const ArchiveEntry &entry : entries) {
            // Links are never made; folders come with the files inside them.
            if (entry.kind != ArchiveEntry::Kind::File)
                continue;
            const QString name = _normalizeArchivePath(entry.rawName);
            if (name.isEmpty())
                continue;
            // "\" was a separator in the check, so it is one in the write too.
            if (!ContainedFolder::writeFile(target, name.split(u'/'), entry.bytes, &error))
                throw FileSystemException(error);
        }
    } catch (...) {
        QDir(target).removeRecursively();
        throw;
    }
    return _resolveExtractedCourseRoot(target);
}
