#pragma once

#include "db/prompt_queries.h"
#include "db/session_queries.h"
#include "db/sql_types.h"
#include "db/tables.h"
#include "db/watch.h"
#include "services/errors.h"

#include <QObject>
#include <QSet>

#include <exception>
#include <memory>

namespace SQLite { class Database; }

// The application's one SQLite database. The file opens itself at the first
// statement (creating or upgrading the schema); an opening failure is kept and
// raised again by every later statement. All calls run on the caller's thread
// (the event loop): SQLite on a local file is fast enough to need no worker.
class AppDatabase : public QObject {
    Q_OBJECT
public:
    static constexpr int kSchemaVersion = 26;

    // The database "brightlore.db" in the user's documents folder.
    static std::unique_ptr<AppDatabase> open();
    // The same database over another file (tests, restore checks).
    static std::unique_ptr<AppDatabase> openFile(const QString &path);

    explicit AppDatabase(const QString &path, QObject *parent = nullptr);
    ~AppDatabase() override;

    QString path() const { return m_path; }
    bool isClosed() const { return m_closed; }

    // Ends every watched query, then closes the connection. Later statements
    // fail with a state error.
    void close();

    // ---- typed query layer ------------------------------------------------

    // Runs a SELECT and returns its rows.
    std::vector<SqlRow> select(const QString &sql, const QVariantList &args = {});
    // Runs a SELECT expected to give at most one row; more than one fails.
    std::optional<SqlRow> selectSingle(const QString &sql, const QVariantList &args = {});

    // Rows of T's table matching `where` (empty: all), with an optional tail
    // such as "ORDER BY ... LIMIT ...".
    template <typename Row>
    std::vector<Row> selectRows(const QString &where = {}, const QVariantList &args = {}, const QString &tail = {});
    template <typename Row>
    std::optional<Row> selectSingleRow(const QString &where, const QVariantList &args = {});

    // Validates and inserts the present columns; returns the new row id.
    template <typename Companion>
    qint64 insert(const Companion &row, InsertMode mode = InsertMode::Plain);
    // Validates and sets the present columns on rows matching `where`;
    // a partial row with nothing present writes nothing and returns 0.
    template <typename Companion>
    int update(const Companion &row, const QString &where, const QVariantList &args = {});
    // Deletes the rows of T's table matching `where`; returns their number.
    template <typename Row>
    int deleteWhere(const QString &where, const QVariantList &args = {});

    // Untyped forms of the above, by table description.
    qint64 insertColumns(const TableInfo &table, const QString &printed, const ColumnMap &values, InsertMode mode);
    int updateColumns(const TableInfo &table, const QString &printed, const ColumnMap &values,
                      const QString &where, const QVariantList &args);
    int deleteRows(const TableInfo &table, const QString &where, const QVariantList &args);

    // A writing statement of the query layer; `tables` are announced as written.
    int execute(const QString &sql, const QVariantList &args, const QSet<QString> &tables);
    // A raw statement: runs on the connection and announces nothing.
    void customStatement(const QString &sql, const QVariantList &args = {});

    // Runs body in a transaction; one opened inside another nests as a
    // savepoint. An exception undoes this level and passes on; writes are
    // announced when the outermost level ends (commit or rollback).
    template <typename F>
    auto transaction(F &&body) -> decltype(body());

    bool inTransaction() const { return m_txDepth > 0; }

    // Watched query over `tables`.
    template <typename T>
    Watch<T> watch(const QSet<QString> &tables, std::function<T()> query)
    {
        return Watch<T>(this, tables, std::move(query));
    }

    // Used by Watch: registration of watched queries.
    void registerWatch(const std::shared_ptr<WatchCore> &core);

    // Direct connection access for the schema code; opens the file if needed.
    SQLite::Database &connection();

    // Builds the "Sorry, ... cannot be used for that because:" failure.
    static QString integrityMessage(const QString &printed,
                                    const std::vector<std::pair<QString, QString>> &problems);

    // ---- domain operations ------------------------------------------------
    // (each group lives in its own source file: app_database_<group>.cpp)

    // BEGIN users
    // END users

    // BEGIN courses
    // END courses

    // BEGIN progress
    // END progress

    // BEGIN llm_calls
    // END llm_calls

    // BEGIN sessions
    // Sessions (app_database_sessions.cpp). Every change made here stamps the
    // session's sync_updated_at so synchronisation uploads it again.
    std::optional<ChatSession> getSession(qint64 sessionId);
    // A student's sessions on one knowledge point, oldest first.
    std::vector<ChatSession> getSessionsForNode(qint64 courseVersionId, const QString &kpKey, qint64 studentId);
    // Every session of a student with course subject and node title, newest first.
    std::vector<StudentSessionInfo> getSessionsForStudent(qint64 studentId);
    // Sets the trimmed title (blank clears it); returns the rows changed.
    int renameSession(qint64 sessionId, const QString &title);
    // Removes the session with its messages and model-call records, together.
    void deleteSession(qint64 sessionId);
    // Stores the turn control and, when given, the evidence; returns the rows changed.
    int updateSessionContracts(qint64 sessionId, const QString &controlStateJson,
                               const QDateTime &controlStateUpdatedAt,
                               const std::optional<QString> &evidenceStateJson = std::nullopt,
                               const std::optional<QDateTime> &evidenceStateUpdatedAt = std::nullopt);
    // The newest model call of a session under one prompt name.
    std::optional<LlmCall> getLatestLlmCallForSession(qint64 sessionId, const QString &promptName);

    // Messages (app_database_messages.cpp). These never touch the session row.
    std::vector<ChatMessage> getMessagesForSession(qint64 sessionId);
    Watch<std::vector<ChatMessage>> watchMessagesForSession(qint64 sessionId);
    int updateChatMessageContent(qint64 messageId, const QString &content);
    // Sets content, parsed_json and raw_content; an absent text stores NULL.
    int updateChatMessageAssistantPayload(qint64 messageId, const QString &content,
                                          const std::optional<QString> &parsedJson = std::nullopt,
                                          const std::optional<QString> &rawContent = std::nullopt);
    // Deletes the message and every later one (by id) of that session.
    int deleteMessagesFrom(qint64 messageId, qint64 sessionId);
    // END sessions

    // BEGIN prompts
    // Prompt templates (app_database_prompts.cpp). Every operation normalises
    // the course key it is handed first.

    // A course folder path as a key: trimmed, blank gives none, otherwise
    // normalised by Windows path rules on every platform (stored keys and
    // course bundles carry keys made by those rules).
    static std::optional<QString> _normalizeCourseKey(const std::optional<QString> &key);
    // Rows of exactly one scope: course key and student id each NULL or equal.
    static ScopeCondition _promptScopeMatch(const std::optional<QString> &normalizedCourseKey,
                                            std::optional<qint64> studentId);
    static ScopeCondition _profileScopeMatch(const std::optional<QString> &normalizedCourseKey,
                                             std::optional<qint64> studentId);

    std::optional<PromptTemplate> getActivePromptTemplate(qint64 teacherId, const std::optional<QString> &courseKey,
                                                          std::optional<qint64> studentId, const QString &promptName);
    Watch<std::vector<PromptTemplate>> watchPromptTemplates(qint64 teacherId, const std::optional<QString> &courseKey,
                                                            std::optional<qint64> studentId,
                                                            const QString &promptName);
    // Adds a version and makes it the only active one of its scope; returns its id.
    qint64 insertPromptTemplate(qint64 teacherId, const std::optional<QString> &courseKey,
                                std::optional<qint64> studentId, const QString &promptName, const QString &content);
    // Deactivates the scope, then activates the given version if it belongs to it.
    void setActivePromptTemplate(qint64 teacherId, const std::optional<QString> &courseKey,
                                 std::optional<qint64> studentId, const QString &promptName, qint64 templateId);
    int clearActivePromptTemplates(qint64 teacherId, const std::optional<QString> &courseKey,
                                   std::optional<qint64> studentId, const QString &promptName);

    // Student prompt profiles.
    std::optional<StudentPromptProfile> getStudentPromptProfile(qint64 teacherId,
                                                                const std::optional<QString> &courseKey,
                                                                std::optional<qint64> studentId);
    // Updates the newest row of the scope, or inserts one; values are trimmed
    // and blank ones stored as NULL.
    void upsertStudentPromptProfile(qint64 teacherId, const std::optional<QString> &courseKey,
                                    std::optional<qint64> studentId, const std::optional<QString> &gradeLevel,
                                    const std::optional<QString> &readingLevel,
                                    const std::optional<QString> &preferredLanguage,
                                    const std::optional<QString> &interests,
                                    const std::optional<QString> &preferredTone,
                                    const std::optional<QString> &preferredPace,
                                    const std::optional<QString> &preferredFormat,
                                    const std::optional<QString> &supportNotes);
    int deleteStudentPromptProfile(qint64 teacherId, const std::optional<QString> &courseKey,
                                   std::optional<qint64> studentId);
    // Merges the teacher-wide, course and student profiles field by field.
    StudentPromptContext resolveStudentPromptContext(qint64 teacherId, const std::optional<QString> &courseKey,
                                                     std::optional<qint64> studentId);
    static std::optional<QString> _normalizePromptField(const std::optional<QString> &value);
    static std::optional<QString> _resolveStudentPromptField(const std::optional<QString> &studentValue,
                                                             const std::optional<QString> &courseValue,
                                                             const std::optional<QString> &teacherValue);

    // END prompts

    // BEGIN settings
    // Saved API configurations (app_database_api_configs.cpp). The key itself
    // lives in the secure store; rows keep only its hash.
    Watch<std::vector<ApiConfig>> watchApiConfigs();
    // Stores the trimmed values (blank speech models as NULL) unless an equal
    // configuration is stored; returns the id of the stored configuration.
    qint64 insertApiConfig(const QString &apiKeyHash, const QString &baseUrl, const QString &model,
                           const QString &ttsModel, const QString &sttModel);
    int deleteApiConfigById(qint64 id);
    // END settings

    // BEGIN sync
    // END sync

    // BEGIN merging
    // END merging

private:
    void ensureOpen();
    void openNow();
    void createSchema();
    void announce(const QSet<QString> &tables);
    void markWritten(const QSet<QString> &tables);
    void beginLevel();
    void commitLevel();
    void rollbackLevel();
    void checkNotClosed() const;

    QString m_path;
    std::unique_ptr<SQLite::Database> m_db;
    std::exception_ptr m_openError;
    bool m_opening = false;
    bool m_closed = false;
    int m_txDepth = 0;
    QSet<QString> m_pendingTables;
    std::vector<std::weak_ptr<WatchCore>> m_watches;
};

// Schema upgrades from a stored version to the current one (migrations.cpp).
void runSchemaUpgrade(AppDatabase &db, int from, int to);

#include "db/app_database_impl.h"
