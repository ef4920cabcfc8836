#pragma once

#include <QHash>
#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

class AppDatabase;

Q_DECLARE_LOGGING_CATEGORY(lcPrompts)

// Prompt texts per prompt name and scope, and the answer
// schemas of the structured prompts. Built once by the service container;
// its three caches live as long as it does. All calls are synchronous on the
// event loop (database and asset reads are local); failures pass on as
// exceptions.
class PromptRepository {
public:
    // The assets folder beside the program, or BRIGHTLORE_ASSETS_DIR.
    explicit PromptRepository(AppDatabase &database);
    // The same over another assets folder (tests).
    PromptRepository(AppDatabase &database, const QString &assetsDir);
    PromptRepository(const PromptRepository &) = delete;
    PromptRepository &operator=(const PromptRepository &) = delete;

    // The folder holding the delivered "prompts" and "schemas" folders.
    QString assetsDir() const { return m_assetsDir; }

    // The five prompt names: learn_init, learn_cont, review_init,
    // review_cont, summary.
    static const QStringList &promptNames();
    // The built-in prompt of one of the five names, quoted by the Part; none
    // for another name.
    static std::optional<QString> emergencyPrompt(const QString &promptName);
    // The resolved-prompt cache key: "<teacher>::<course key|default>::
    // <student|default>::<prompt name>"; the course key already normalised.
    static QString cacheKey(qint64 teacherId, const std::optional<QString> &normalizedCourseKey,
                            std::optional<qint64> studentId, const QString &promptName);

    // The system prompt (the teacher's override, else the delivered prompt)
    // followed by the course append and, with a student, the student
    // append; the non-empty trimmed parts joined by a blank line. Cached per
    // scope until invalidatePromptCache.
    QString loadPrompt(const QString &promptName, const std::optional<QString> &courseKey,
                       std::optional<qint64> studentId, qint64 teacherId);
    // The teacher's active override as stored, else the delivered prompt.
    QString loadResolvedSystemPrompt(const QString &promptName, qint64 teacherId);
    // "assets/prompts/<name>.prompt.txt", else ".txt", else the emergency
    // prompt of the five names (with a console warning); cached per name.
    // Another name without a file throws StateError "Prompt not found for
    // \"<name>\". Last error: ...".
    QString loadBundledSystemPrompt(const QString &promptName);
    // The trimmed course append (no student) or student append (with a
    // student); empty without a course key or an active template.
    QString loadAppendPrompt(const QString &promptName, const std::optional<QString> &courseKey,
                             std::optional<qint64> studentId, qint64 teacherId);
    // The appends part of a resolved prompt, the overrides taking the place
    // of the stored appends where given; not cached.
    QString buildPromptPreview(const std::optional<QString> &courseKey, const QString &promptName,
                               std::optional<qint64> studentId, qint64 teacherId,
                               const std::optional<QString> &courseAppendOverride = std::nullopt,
                               const std::optional<QString> &studentAppendOverride = std::nullopt);
    // The decoded object of "assets/schemas/<name>.schema.json"; cached. A
    // missing file (AssetNotFoundException), a decoding failure or a root
    // that is not an object (FormatException) throws and caches nothing.
    nlohmann::json loadSchema(const QString &schemaName);
    // Without a name: forget every resolved prompt; with one: those whose
    // cache key ends with "::" + name.
    void invalidatePromptCache(const std::optional<QString> &promptName = std::nullopt);

private:
    QString activeContent(qint64 teacherId, const std::optional<QString> &normalizedCourseKey,
                          std::optional<qint64> studentId, const QString &promptName, bool trimmed);
    static QString combine(const QStringList &parts);

    AppDatabase &m_database;
    QString m_assetsDir;
    QHash<QString, QString> m_promptCache;  // resolved prompts by cache key
    QHash<QString, QString> m_bundledCache; // delivered (or emergency) prompts by name
    QHash<QString, nlohmann::json> m_schemaCache;
};
