#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class QRegularExpression;

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <vector>

// Knowledge points of a course folder against those of a bundle.
struct CourseKpDiffSummary {
    int addedCount = 0;    // in the folder, not in the bundle
    int removedCount = 0;  // in the bundle, not in the folder
    int changedCount = 0;  // in both, with other fingerprints
};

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
    // A createTempBundlePath name created here, empty and exclusively (never
    // through a file or link someone else put in the shared temporary folder);
    // FileSystemException when no name could be taken.
    static QString reserveTempBundlePath(const QString &name);

    // ---- building -----------------------------------------------------------
    // One file to carry: its source and its entry name.
    struct _BundleFolderEntry {
        QString sourcePath;
        QString entryName;
    };
    // Zips the outline(s), every knowledge point's lecture and the prompts
    // folder's .txt files in entry-name order, then `promptMetadata` as the
    // last entry; validates the result. Returns the archive (the caller owns
    // and deletes it); a failed build leaves no archive behind.
    QString createBundleFromFolder(const QString &folderPath, const nlohmann::ordered_json &promptMetadata) const;
    // The entries of a course folder, sorted by entry name; fails on a missing
    // or broken outline and on a knowledge point without a lecture.
    static std::vector<_BundleFolderEntry> _collectRequiredBundleEntries(const QString &folderPath);

    // ---- import -------------------------------------------------------------
    // Fails with the first broken rule: a missing file, an unreadable archive,
    // an absolute or climbing entry name, no content, no outline, an outline
    // without nodes, knowledge points without lecture entries.
    void validateBundleForImport(const QString &bundlePath) const;
    // The metadata object, or none when the bundle carries no metadata entry.
    std::optional<nlohmann::ordered_json> readPromptMetadataFromBundleFile(const QString &bundlePath) const;
    // Unpacks into a new folder under "downloaded_courses" and returns the
    // course root inside it. Links are never made and nothing lands outside
    // the folder; a failed extraction removes the folder again.
    QString extractBundleFromFile(const QString &bundlePath, const QString &courseName) const;
    // "downloaded_courses" in the documents folder, made when missing.
    static QString _ensureDownloadRoot();
    // The target itself when it holds an outline, else its only sub-folder
    // that does, else the target.
    static QString _resolveExtractedCourseRoot(const QString &targetPath);
    static bool _hasContentsAtRoot(const QString &folderPath);
    // SHA-256 over entry names and bytes in name order, the metadata by its
    // meaning; independent of entry order, times and compression.
    QString computeBundleSemanticHash(const QString &bundlePath) const;

    // Compares fingerprints (outline line and lecture, line ends ignored) per
    // knowledge point.
    CourseKpDiffSummary compareCourseFolderWithBundle(const QString &bundlePath, const QString &folderPath) const;
    // Id -> fingerprint, in the outline parser's node order.
    using _CourseKpSnapshot = QList<QPair<QString, QString>>;
    static _CourseKpSnapshot _loadFolderSnapshot(const QString &folderPath);
    static _CourseKpSnapshot _loadBundleSnapshot(const QString &bundlePath);

    // One archive entry as read.
    struct _BundleArchiveEntry {
        enum class Kind { File, Folder, Link, Other };
        QString rawName;
        Kind kind = Kind::File;
        QByteArray bytes;  // files and links only
    };
    // Limits of what one archive may hold; each is a format error.
    static constexpr qint64 kMaxEntries = 20000;
    static constexpr qint64 kMaxEntryBytes = 64ll * 1024 * 1024;
    static constexpr qint64 kMaxTotalBytes = 1024ll * 1024 * 1024;
    static constexpr qint64 kMaxRatioEntryBytes = 1024ll * 1024;
    static constexpr qint64 kMaxRatio = 500;
    // The one archive reader of every operation: entries in archive order, a
    // repeated raw name replacing the earlier entry in its place.
    static std::vector<_BundleArchiveEntry> _readArchive(const QString &bundlePath);
    static void _validateArchivePaths(const std::vector<_BundleArchiveEntry> &entries);
    // Folders holding an outline, in the order first found; "" is the top.
    static QStringList _candidateRoots(const QStringList &contentNames);
    // The entry's bytes; anything but a file or a link has none to give.
    static const QByteArray &_entryBytes(const _BundleArchiveEntry &entry);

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
    static const QRegularExpression &_idPattern();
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
