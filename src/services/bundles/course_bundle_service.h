#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class QRegularExpression;

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <vector>

// Knowledge points of a course folder against those of a bundle.
struct CourseKpDiffSummary {
    int addedCount = 0;    // in the folder, not in the bundle
    int removedCount = 0;  // in the bundle, not in the folder
    int changedCount = 0;  // in both, with other fingerprints
};

// Course bundles: zip archives that carry a course folder to the backend and
// back. Stateless; make one where needed. Nothing here touches the database
// or an object of another thread, so the long operations may run on a worker.
class CourseBundleService {
public:
    // Called now and then during a long operation: work done of a total (in
    // bytes, or in thousandths of the whole).
    using Progress = std::function<void(qint64 done, qint64 total)>;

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
    // True for a file name of the form createTempBundlePath makes (and only
    // for those: a user's "bundle_photos.zip" is not one).
    static bool isTempBundleName(const QString &fileName);

    // ---- building -----------------------------------------------------------
    // One file to carry: its source and its entry name.
    struct BundleFolderEntry {
        QString sourcePath;
        QString entryName;
    };
    // Zips the outline(s), every knowledge point's lecture and the prompts
    // folder's .txt files in entry-name order, then `promptMetadata` as the
    // last entry; validates the result. Returns the archive (the caller owns
    // and deletes it); a failed build leaves no archive behind.
    QString createBundleFromFolder(const QString &folderPath, const nlohmann::ordered_json &promptMetadata,
                                   const Progress &progress = {}) const;
    // Deflate level of the entries: zip's own default, which keeps a build
    // about as fast as zip; the bytes after inflating are the same at any level.
    static constexpr int kCompressionLevel = 6;
    // The entries of a course folder, sorted by entry name; fails on a missing
    // or broken outline and on a knowledge point without a lecture.
    static std::vector<BundleFolderEntry> _collectRequiredBundleEntries(const QString &folderPath);
    // True when bundles of the two folders carry the same files with the same
    // bytes (what else lies in the folders does not count); false as well
    // when either folder is no course or a file cannot be read. Reads files
    // in pieces, never a whole one.
    static bool sameBundleContent(const QString &firstFolder, const QString &secondFolder);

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
    // Validation, the metadata read and the extraction in one pass over the
    // archive, each entry inflated once; returns the course root and sets
    // `promptMetadata` (none without a metadata entry). Fails with the first
    // broken rule of the three and then leaves no folder behind.
    QString importBundleFromFile(const QString &bundlePath, const QString &courseName,
                                 std::optional<nlohmann::ordered_json> &promptMetadata,
                                 const Progress &progress = {}) const;
    // Removes the folder an extraction made for `courseFolder` (the course
    // root it returned); false when that is not below "downloaded_courses" or
    // something stays.
    static bool discardExtractedFolder(const QString &courseFolder);
    // An extraction writes below "<its folder><kExtractingSuffix>" and
    // renames it when complete; start-up removes folders left with it.
    static constexpr QLatin1String kExtractingSuffix{".extracting"};
    // "downloaded_courses" in the documents folder, made when missing
    // (owner-only).
    static QString _ensureDownloadRoot();
    // The target itself when it holds an outline, else its only sub-folder
    // that does, else the target.
    static QString _resolveExtractedCourseRoot(const QString &targetPath);
    static bool _hasContentsAtRoot(const QString &folderPath);
    // SHA-256 over entry names and bytes in name order, the metadata by its
    // meaning; independent of entry order, times and compression.
    QString computeBundleSemanticHash(const QString &bundlePath, const Progress &progress = {}) const;

    // Compares fingerprints (outline line and lecture, line ends ignored) per
    // knowledge point.
    CourseKpDiffSummary compareCourseFolderWithBundle(const QString &bundlePath, const QString &folderPath) const;
    // Id -> fingerprint, in the outline parser's node order.
    using CourseKpSnapshot = QList<QPair<QString, QString>>;
    static CourseKpSnapshot _loadFolderSnapshot(const QString &folderPath);
    static CourseKpSnapshot _loadBundleSnapshot(const QString &bundlePath);

    // One archive entry as read.
    struct BundleArchiveEntry {
        enum class Kind { File, Folder, Link, Other };
        QString rawName;
        Kind kind = Kind::File;
        QByteArray bytes;  // files and links, when read whole
        quint64 index = 0;     // position in the archive's directory
        qint64 statedSize = 0; // as the archive claims: never a limit or a buffer size
        qint64 packedSize = 0;
    };
    // Limits of what one archive may hold, counted on the bytes that come out
    // of it as it is read; each is a format error. A course of text needs a
    // few MiB; the total leaves room for a hundred times that.
    static constexpr qint64 kMaxEntries = 20000;
    static constexpr qint64 kMaxEntryBytes = 64ll * 1024 * 1024;
    static constexpr qint64 kMaxTotalBytes = 256ll * 1024 * 1024;
    // Once more than this has come out, everything read so far may be at
    // most kMaxRatio times the archive bytes it came from.
    static constexpr qint64 kMaxRatioEntryBytes = 1024ll * 1024;
    static constexpr qint64 kMaxRatio = 500;
    // Limits of the names, checked before anything is written. The deepest
    // name of a course has four or five steps (a top folder, "prompts", a
    // sub-folder or two, the file) and its longest is well under 100 bytes;
    // a course of 1,100 knowledge points with half its lectures in folders
    // of their own makes 550 folders. 255 bytes is also what one step may
    // hold on every file system.
    static constexpr int kMaxNameBytes = 255;
    static constexpr int kMaxNameSegments = 32;
    static constexpr int kMaxRawNameBytes = kMaxNameSegments * (kMaxNameBytes + 1);
    static constexpr int kMaxFolders = 10000;
    // Every entry with its bytes, in archive order, a repeated raw name
    // replacing the earlier entry in its place. The operations below stream
    // instead; this is for small archives and inspection.
    static std::vector<BundleArchiveEntry> _readArchive(const QString &bundlePath);
    // The path check: absolute or climbing names, segments that are nothing
    // but dots and blanks, names past the limits above or that some system
    // cannot hold (_entryNameProblem), files whose names Windows or macOS
    // would take for one (case and Unicode form ignored), and more folders
    // than kMaxFolders. Keeps one flat table of the names seen, never more
    // than the limits allow.
    static void _validateArchivePaths(const std::vector<BundleArchiveEntry> &entries);
    // Folders holding an outline, in the order first found; "" is the top.
    static QStringList _candidateRoots(const QStringList &contentNames);
    // The entry's bytes; anything but a file or a link has none to give.
    static const QByteArray &_entryBytes(const BundleArchiveEntry &entry);

    // ---- entry names ------------------------------------------------------
    // Windows path rules ("/" and "\" separate, "." dropped, ".." climbs),
    // then "/" separators and no leading "/".
    static QString _normalizeArchivePath(const QString &name);
    // Whether a "/"-separated segment begins with "._".
    static bool _hasAppleDoubleSegment(const QString &name);
    // A normalised name that is never carried: empty, under "__MACOSX/" or
    // with an AppleDouble segment.
    static bool _isSkippedEntryName(const QString &normalizedName);
    // Why a normalised name cannot be written on every system ("a name longer
    // than 255 bytes" for one of its steps, "a name nested deeper than 32
    // folders", "a name that not every system can hold"), or empty when it
    // can. A step may not hold "<>:\"|?*" or a control character, end in a
    // dot or a blank, or be a device name of Windows with or without an
    // extension (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$). The
    // form of a short name ("CONTEN~1.TXT") is refused only where it could
    // stand for another entry of its folder (_shortNameClash).
    static QString _entryNameProblem(const QString &normalizedName);
    // Among normalised names, the first (up to its clashing step) with the
    // form of a short name that Windows could give another step of the same
    // folder; empty when none.
    static QString _shortNameClash(const QStringList &normalizedNames);
    // A step as Windows and macOS compare names: composed, case folded, the
    // dotless i taken for i as Windows' upper-case table does.
    static QString _collisionKey(const QString &segment);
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
