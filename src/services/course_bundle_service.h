#pragma once

#include <QList>
#include <QPair>
#include <QString>

#include <nlohmann/json_fwd.hpp>

// Course bundles: zip archives that carry a course folder to the backend and
// back. Stateless; make one where needed.
class CourseBundleService {
public:
    // Entry name of the prompt metadata inside a bundle.
    static QString metadataEntryName() { return QStringLiteral("_brightlore/prompt_bundle.json"); }

    // "bundle_<sanitised name>_<epoch ms><random digits>.zip" in the temporary
    // folder; creates nothing. The random digits keep two bundles made in the
    // same millisecond apart.
    static QString createTempBundlePath(const QString &name);

    // ---- entry names ------------------------------------------------------
    // Windows path rules ("/" and "\" separate, "." dropped, ".." climbs),
    // then "/" separators and no leading "/".
    static QString _normalizeArchivePath(const QString &name);
    // Whether a "/"-separated segment begins with "._".
    static bool _hasAppleDoubleSegment(const QString &name);
    // A normalised name that is never carried: empty, under "__MACOSX/" or
    // with an AppleDouble segment.
    static bool _isSkippedEntryName(const QString &normalizedName);
    // Trimmed; blank gives "course"; each run of characters other than ASCII
    // letters, digits, "_" and "-" becomes one "_".
    static QString _sanitizeName(const QString &text);

    // ---- outline lines ----------------------------------------------------
    // Id -> trimmed line, in outline order. A line without an id or an id
    // seen before fails with a state error naming `fileName`.
    static QList<QPair<QString, QString>> _parseContentsLineById(const QString &contentsText,
                                                                  const QString &fileName);

    // ---- semantic hash and fingerprints -----------------------------------
    // CR LF and lone CR become LF.
    static QString _normalizeTextForHash(const QString &text);
    // Lower-case hex SHA-256 of norm(line) U+0000 norm(lecture), as UTF-8.
    static QString _knowledgePointFingerprint(const QString &line, const QString &lecture);
    // A copy without any "generated_at" key, at any depth, order kept.
    static nlohmann::ordered_json _removeGeneratedFields(const nlohmann::ordered_json &value);
    // Keys sorted by UTF-16 code units, no blanks, strings as UTF-8 with only
    // the quote, the backslash and control characters escaped.
    static QString _canonicalJsonEncode(const nlohmann::ordered_json &value);
};
