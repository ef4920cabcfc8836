#include "services/course_bundle_service.h"

#include "models/skill_tree.h"
#include "services/errors.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace {
bool isSeparator(QChar c) { return c == u'/' || c == u'\\'; }

bool isAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Length of the root of a path by Windows rules: "\" or "/", "\\server\share",
// or a drive letter with ":" and a separator. "C:x" has no root.
qsizetype windowsRootLength(const QString &path)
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
    if (path.size() < 3 || !isAsciiLetter(path.at(0)) || path.at(1) != u':' || !isSeparator(path.at(2)))
        return 0;
    return 3;
}

// Step 1 of the entry-name rule: "\"-joined, "." and empty segments dropped,
// ".." removing the segment before it (kept at the front of a relative path,
// dropped at a root).
QString windowsNormalize(const QString &path)
{
    const qsizetype rootLength = windowsRootLength(path);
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
        if (isSeparator(path.at(i)))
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
} // namespace

QString CourseBundleService::createTempBundlePath(const QString &name)
{
    const QString digits = QString::number(QRandomGenerator::system()->bounded(100000000u) + 100000000u).mid(1);
    return QDir::toNativeSeparators(QDir(QDir::tempPath())
                                        .filePath(QStringLiteral("bundle_") + _sanitizeName(name) + u'_'
                                                  + QString::number(QDateTime::currentMSecsSinceEpoch()) + digits
                                                  + QStringLiteral(".zip")));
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

QList<QPair<QString, QString>> CourseBundleService::_parseContentsLineById(const QString &contentsText,
                                                                            const QString &fileName)
{
    QList<QPair<QString, QString>> lines;
    QSet<QString> seen;
    for (const QString &line : SkillTreeParser::trimmedLines(contentsText)) {
        const QRegularExpressionMatch m = SkillTreeParser::linePattern().match(line);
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
