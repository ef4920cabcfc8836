#pragma once

#include "db/tables.h"
#include "models/skill_tree.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class AppDatabase;

// How a reload treats what the students already have.
enum class CourseReloadMode {
    fresh,     // progress and sessions stay as they are
    override,  // progress carried over; knowledge points that go lose progress and sessions
    wipe,      // all progress of the version goes, view state included; sessions stay
};

// A stored knowledge point that a reload would delete.
struct CourseReloadEntry {
    QString kpKey;
    QString title;  // the stored line's text after the id
    QString line;   // the stored line
    qint64 sessionCount = 0;
};

// What a folder would load. A preview that is not ok carries only the message.
struct CourseLoadPreview {
    bool ok = false;
    QString message;
    std::optional<QString> folderPath;
    std::optional<QString> courseName;
    std::optional<QString> contentsText;
    std::optional<SkillTreeParseResult> parseResult;
    std::optional<int> maxDepth;
    std::optional<qint64> existingCourseVersionId;
    bool requiresReloadChoice = false;
    // Sorted by key in plain character order.
    std::vector<CourseReloadEntry> deletedNodes;
    // Stored key -> new key, for every key in both the stored version and the outline.
    QHash<QString, QString> keyMap;
};

struct CourseLoadResult {
    bool ok = false;
    QString message;
    std::optional<CourseVersion> courseVersion;
};

// Turns course folders into course versions: preview reads and checks, apply
// writes in one transaction. Refusals come back as results that are not ok
// with an English message; unreadable files, text that is not UTF-8 and
// database failures throw.
class CourseService {
public:
    explicit CourseService(AppDatabase &database);
    CourseService(const CourseService &) = delete;
    CourseService &operator=(const CourseService &) = delete;

    CourseLoadPreview previewCourseLoad(std::optional<qint64> courseVersionId, const QString &folderPath,
                                        const std::optional<QString> &courseNameOverride = std::nullopt);
    // Pass `fresh` when the preview needs no reload choice; the teacher id is
    // used only for a new course version.
    CourseLoadResult applyCourseLoad(CourseReloadMode mode, const CourseLoadPreview &preview, qint64 teacherId);
    // Preview and apply without asking: `fresh` for a new version, `override`
    // for an existing one.
    CourseLoadResult loadCourseFromFolder(const QString &courseName, std::optional<qint64> courseVersionId,
                                          const QString &folderPath, qint64 teacherId);

    // ---- parts of the load, open to tests ---------------------------------

    // One outline line as the reload comparison sees it.
    struct LineEntry {
        QString key;
        QString signature;
        QString line;
        qint64 order = 0;
    };

    // One student's merged progress on one key during an override.
    struct ProgressMergeState {
        qint64 studentId = 0;
        QString kpKey;
        bool lit = false;
        qint64 litPercent = 0;
        std::optional<QString> questionLevel;
        std::optional<QString> summaryText;
        std::optional<QString> summaryRawResponse;
        std::optional<bool> summaryValid;
        QDateTime updatedAt;

        static ProgressMergeState from(const ProgressEntry &row, const QString &kpKey);
        void merge(const ProgressEntry &row);
    };

    // The outline line pattern, made once.
    static const QRegularExpression &_idPattern();
    static QStringList _validateContents(const QString &folder, const QString &contentsText,
                                         const QString &contentsFileName, const SkillTreeParseResult &parsed);
    static int _maxDepth(const SkillTreeParseResult &parsed);
    static std::vector<LineEntry> _parseLineEntries(const QString &contentsText, const SkillTreeParseResult &parsed);
    static QString _signatureFromLine(const QString &line);
    // Merges the rows in the order read. A row is dropped when its key is the
    // view state or no knowledge point of the new outline; a key that the key
    // map lacks maps to itself.
    static std::vector<ProgressMergeState> _mergeProgressEntries(const QHash<QString, QString> &keyMap,
                                                                  const QSet<QString> &newKeys,
                                                                  const std::vector<ProgressEntry> &rows);
    // Cleaned and made absolute, with the platform's separators.
    static QString _normalizeFolderPath(const QString &path);

private:
    static CourseLoadPreview refusal(const QString &message);

    AppDatabase &m_database;
};
