#pragma once

#include "db/prompt_queries.h"
#include "db/query_results.h"
#include "db/salvage_report.h"
#include "db/session_queries.h"
#include "db/sql_types.h"
#include "db/tables.h"
#include "db/migrations.h"
#include "db/watch.h"
#include "core/errors.h"

#include <QObject>
#include <QSet>
#include <QStringList>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace SQLite { class Database; class Exception; class Statement; }
struct sqlite3;
struct sqlite3_stmt;
class StatementCache;

// The application's one SQLite database. The file opens itself at the first
// statement (creating or upgrading the schema); an opening failure is kept and
// raised again by every later statement. All calls run on the thread that
// opened it (the event loop); the few writes too long for it run on a worker
// thread over a second connection (db/worker_write.h).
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
    // The file at path() is no longer the open one (deleted, its folder
    // removed, or another file moved over it): from then on every commit is
    // refused and rolled back, and fileLost() is emitted once. What is open
    // can still be read and saved to a new file (a backup export).
    bool isFileLost() const { return m_fileLost; }
    // The lost file is the one at path() still, but another program wrote it
    // (a backup copied over it in place): the open connection's log is not
    // put into it, and what is open is not worth saving (its pages are the
    // other copy's but for those of the log).
    bool isFileOverwritten() const { return m_fileOverwritten; }
    // SQLite found part of the file damaged (malformed, or no longer a
    // database) in a statement after the opening: fileDamaged() is emitted,
    // queued, each time one fails so.
    bool isFileDamaged() const { return m_fileDamaged; }

    using SalvageReport = DatabaseSalvageReport;
    using SalvageBounds = DatabaseSalvageBounds;
    // Copies every row that can still be read, table by table and row by row
    // past unreadable pages, into a new database file at `path` with this
    // program's schema. Fails when `path` exists.
    SalvageReport salvageTo(const QString &path, const SalvageBounds &bounds = {});
    // The same copy read through `source`, a connection to the file at
    // `sourcePath` on the calling thread (a worker's: db/salvage_in_background.h);
    // it stops at `deadline`.
    static SalvageReport salvageFrom(sqlite3 *source, const QString &sourcePath, const QString &path,
                                     const SalvageBounds &bounds, std::chrono::steady_clock::time_point deadline);

    // Copies what the connection holds, page by page, to a new file at
    // `path`; works on a lost file too. Fails when `path` exists. A damaged
    // file is copied row by row instead (salvageTo), which is reported.
    std::optional<SalvageReport> saveCopyTo(const QString &path);
    // Its page copy alone: false when the file is to be copied row by row
    // instead, with nothing left at `path`.
    bool copyPagesTo(const QString &path);

    // Ends every watched query, then closes the connection. Later statements
    // fail with a state error.
    void close();

    // Puts the write-ahead log into the file and leaves WAL mode, so that the
    // file alone holds everything (before the file is kept aside or copied).
    void leaveWriteAheadLog();

    // Asked now and then while a statement runs, the schema upgrade of the
    // opening included; true ends the statement with an "interrupted" error.
    // Set before the first statement. For work that must end when told
    // (checking a file to restore).
    void setInterruptCheck(std::function<bool()> stop) { m_interruptCheck = std::move(stop); }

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
    // The same with values bound by type: the hot reads of one row by key.
    template <typename Row>
    std::optional<Row> selectSingleRowBound(const QString &where, std::initializer_list<SqlArg> args);
    // Runs a SELECT whose result columns are Row's columns in declaration
    // order (Row::selectColumns(), or TableInfo::selectList with a qualifier
    // in joins) and reads each row by position.
    template <typename Row>
    std::vector<Row> queryRows(const QString &sql, const QVariantList &args = {});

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
    // `printed` names the row in an integrity message; only built when one is.
    qint64 insertColumns(const TableInfo &table, const std::function<QString()> &printed, const ColumnMap &values,
                         InsertMode mode);
    int updateColumns(const TableInfo &table, const std::function<QString()> &printed, const ColumnMap &values,
                      const QString &where, const QVariantList &args);
    int deleteRows(const TableInfo &table, const QString &where, const QVariantList &args);

    // A writing statement of the query layer; `tables` are announced as written.
    int execute(const QString &sql, const QVariantList &args, const QSet<QString> &tables);
    // The same with values bound by type (hot writes with a statement of
    // their own); `table` is announced as written.
    int executeBound(const QString &sql, std::initializer_list<SqlArg> args, const QString &table);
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

    // Row-level notice of writes to one table, for readers that keep a copy
    // of many rows: at each announcement of the table, the row ids written
    // since the last one (inserted, changed or deleted); an empty set when
    // they are not known (after a rollback). Called from the announcing write.
    using RowsWritten = std::function<void(const QSet<qint64> &rowIds)>;
    [[nodiscard]] Subscription watchRowIds(const QString &table, RowsWritten onWrite);

    // ---- a second connection on a worker thread ----------------------------
    // A long write (a multi-megabyte answer) runs on a worker thread over a
    // connection of its own to the same file, so that the event loop goes on.
    struct SharedFile {
        QString path;
        quint64 device = 0;
        quint64 inode = 0;
    };
    // Taken on this connection's thread: the file a second connection may
    // open, none when there is none to share (not open, closed, lost).
    std::optional<SharedFile> fileForWorker() const;
    // A connection to that file, opened on the calling thread at its first
    // statement: it never creates nor upgrades a file, and fails to open
    // when another file than this one lies at the path by then.
    explicit AppDatabase(const SharedFile &file);
    // Writes another connection made to this file, announced as if made here
    // (`rowIds` for the table's row watchers).
    void announceWrittenElsewhere(const QString &table, const QSet<qint64> &rowIds);
    // Another connection's commit left `logFrames` frames in the log; when
    // that is many, a checkpoint is started as after a commit of this one.
    void logWrittenElsewhere(int logFrames);
    // On a second connection: the frames in the log after its last commit.
    int logFrames() const { return m_logFrames; }

    // ---- checkpoints ---------------------------------------------------------
    // In WAL mode the log is put into the file (a checkpoint) once it holds
    // many frames, never by a commit of this connection: copying a
    // multi-megabyte answer and flushing the file would hold the event loop.
    // A thread of its own runs it over a second connection; the file's stamp
    // it takes after is this connection's from then on.
    struct CheckpointDone {
        int logFrames = -1;    // in the log when it ran
        int copiedFrames = -1; // in the file after it
    };
    // Told on the checkpoint's thread after each one (tests).
    void setCheckpointObserver(std::function<void(const CheckpointDone &)> observer)
    {
        m_checkpointObserver = std::move(observer);
    }
    // Waits until no checkpoint runs (one asked for meanwhile is started and
    // waited for too).
    void waitForCheckpoint();

    // Direct connection access for the schema code; opens the file if needed.
    SQLite::Database &connection();

    // Statements compiled on this connection so far. Statements are kept by
    // their SQL text and reused, so this grows only with new statement texts.
    quint64 statementsPrepared() const;

    // Builds the "Sorry, ... cannot be used for that because:" failure.
    static QString integrityMessage(const QString &printed,
                                    const std::vector<std::pair<QString, QString>> &problems);

    // ---- domain operations ------------------------------------------------
    // (each group lives in its own source file: app_database_<group>.cpp)

    // BEGIN users
    // pin_hash of placeholder users: the SHA-256 of the marker texts of
    // security/placeholder_markers.h, computed once.
    static const QString &_remoteTeacherPlaceholderPinHash();
    static const QString &_remoteStudentPlaceholderPinHash();
    static const QString &_remoteUserPlaceholderPinHash();
    // True when the user's pin_hash is exactly one of the three above.
    static bool _isPlaceholderUser(const User &user);

    // Makes sure an administrator exists: when no user has role "admin",
    // the user "admin" is created, or made the administrator with this hash.
    void ensureAdminUser(const QString &pinHash);
    // The same, asking for the hash only when it is needed: the initial
    // password need not be configured once an administrator exists.
    void ensureAdminUser(const std::function<QString()> &makePinHash);
    std::optional<User> getUserById(qint64 id);
    // Plain insert; a taken user name or remote user id fails.
    qint64 createUser(const QString &username, const QString &pinHash, const QString &role,
                      std::optional<qint64> teacherId = std::nullopt,
                      std::optional<qint64> remoteUserId = std::nullopt);
    // Exact comparison: no trimming, case counts.
    std::optional<User> findUserByUsername(const QString &username);
    std::optional<User> findUserByRemoteId(qint64 remoteUserId);
    void updateUsername(qint64 userId, const QString &username);
    void updateUserPin(qint64 userId, const QString &pinHash);
    // Changes only a row whose role is "student".
    void updateStudentTeacherId(qint64 studentId, qint64 teacherId);
    Watch<std::vector<User>> watchStudents(qint64 teacherId);
    // END users

    // BEGIN courses
    std::optional<CourseVersion> getCourseVersionById(qint64 id);
    Watch<std::vector<CourseVersion>> watchCourseVersions(qint64 teacherId);
    std::vector<CourseVersion> getCourseVersionsForTeacher(qint64 teacherId);
    // Stores the texts unchanged; tree state starts "pending" and not valid.
    qint64 createCourseVersion(qint64 teacherId, const QString &subject, const std::optional<QString> &sourcePath,
                               qint64 granularity, const QString &textbookText);
    // Both set updated_at to now, even when the value is unchanged; they
    // return the number of rows changed.
    int updateCourseVersionTeacherId(qint64 courseVersionId, qint64 teacherId);
    int updateCourseVersionSubject(qint64 courseVersionId, const QString &subject);
    // Ordered by order_index.
    std::vector<CourseNode> getCourseNodes(qint64 courseVersionId);
    // The key is compared exactly.
    std::optional<CourseNode> getCourseNodeByKey(qint64 courseVersionId, const QString &kpKey);

    // Insert or ignore: an existing pair keeps its assigned_at.
    void assignStudent(qint64 courseVersionId, qint64 studentId);
    std::vector<StudentCourseAssignment> getAssignmentsForCourse(qint64 courseVersionId);
    Watch<std::vector<CourseVersion>> watchAssignedCourses(qint64 studentId);
    std::vector<CourseVersion> getAssignedCoursesForStudent(qint64 studentId);
    // The teacher's course-and-student pairs, by subject then user name
    // (both without regard to ASCII case).
    Watch<std::vector<CourseStudentTreeInfo>> watchCourseStudentTrees(qint64 teacherId);

    // Insert or replace: drops any link of the same course version or of the
    // same remote course.
    void upsertCourseRemoteLink(qint64 courseVersionId, qint64 remoteCourseId);
    // The same, unless another course version holds the remote course (the
    // same course loaded twice): then nothing changes and it gives false.
    bool linkCourseUnlessHeld(qint64 courseVersionId, qint64 remoteCourseId);
    std::optional<qint64> getCourseVersionIdForRemoteCourse(qint64 remoteCourseId);
    std::optional<qint64> getRemoteCourseId(qint64 courseVersionId);
    // Assigned and linked course versions, by subject without regard to case.
    std::vector<AssignedRemoteCourseInfo> getAssignedRemoteCoursesForStudent(qint64 studentId);
    // END courses

    // BEGIN progress
    // Reserved key of the row holding the skill-tree view state.
    static QString treeViewStateKey() { return QStringLiteral("__view_state__"); }

    std::optional<ProgressEntry> getProgress(qint64 studentId, qint64 courseVersionId, const QString &kpKey);
    // Every row of the student in the course version, view state included.
    Watch<std::vector<ProgressEntry>> watchProgressForCourse(qint64 studentId, qint64 courseVersionId);
    // Sets lit and percent exactly as given (the only way to lower them).
    void setProgressLit(qint64 studentId, qint64 courseVersionId, const QString &kpKey, bool lit, qint64 litPercent);
    // Replaces the view-state row (new id) with this JSON text.
    void upsertTreeViewState(qint64 studentId, qint64 courseVersionId, const QString &viewStateJson);
    // Level "easy", "medium" or "hard" in any case and padding; any other
    // fails with "Unsupported question level: " before writing.
    void upsertProgressDifficulty(qint64 studentId, qint64 courseVersionId, const QString &kpKey,
                                  const QString &level);
    // Stores a mastery summary made on this device (summary merge).
    void upsertProgressSummary(qint64 studentId, qint64 courseVersionId, const QString &kpKey,
                               std::optional<bool> lit, std::optional<qint64> litPercent,
                               const std::optional<QString> &questionLevel,
                               const std::optional<QString> &summaryText);
    // Merges a downloaded row (synchronisation merge).
    void upsertProgressFromSync(qint64 studentId, qint64 courseVersionId, const QString &kpKey, bool lit,
                                qint64 litPercent, const std::optional<QString> &questionLevel,
                                const std::optional<QString> &summaryText,
                                const std::optional<QString> &summaryRawResponse,
                                std::optional<bool> summaryValid, const QDateTime &updatedAt);
    // The student's rows in every course version, view state left out, with
    // updated_at at or after `since` when given.
    std::vector<ProgressEntry> listProgressEntriesForSyncUpload(qint64 studentId,
                                                                const std::optional<QDateTime> &since);
    // The student's rows of one chapter ("1.2" takes 1.2 and 1.2.x, not 1.20);
    // a blank chapter or "ungrouped" takes every row. View state left out.
    std::vector<ProgressEntry> listProgressEntriesForChapterSyncUpload(const QString &chapterKey,
                                                                       qint64 courseVersionId, qint64 studentId);
    // Newest updated_at (UTC) over the student's rows, view state left out.
    std::optional<QDateTime> getLatestProgressUpdatedAtForSync(qint64 studentId);
    // "<remote course id>:<trimmed key>" -> newest local change (UTC), over
    // the student's rows in linked course versions; unreadable rows left out.
    QHash<QString, QDateTime> getProgressUpdatedAtByRemoteCourseAndKp(qint64 studentId);

    // Merge rules, shared with the account merge and the course-data move.
    // "hard" 3, "medium" 2, "easy" 1 (lower-cased, not trimmed), else 0.
    static int _questionLevelRank(const std::optional<QString> &level);
    static std::optional<QString> _mergeQuestionLevel(const std::optional<QString> &stored,
                                                      const std::optional<QString> &incoming);
    // Percent bounded to 0..100, times 10, plus the level rank.
    static int _progressStrengthRank(qint64 percent, const std::optional<QString> &level);
    static bool _shouldTakeIncomingProgressDetails(const ProgressEntry &stored, qint64 incomingBoundedPercent,
                                                   const std::optional<QString> &incomingLevel,
                                                   const QDateTime &incomingUpdatedAt);
    // Values of the progress clash merge of two rows of one knowledge point:
    // the kept row's columns that change (lit, percent, level, summary
    // columns and updated_at).
    static ProgressEntriesCompanion _progressClashMergeValues(const ProgressEntry &kept, const ProgressEntry &dropped);
    // Updates the kept row by id with the clash merge; the caller then
    // deletes the dropped row.
    void _mergeProgressClash(const ProgressEntry &kept, const ProgressEntry &dropped);
    // END progress

    // BEGIN llm_calls
    // Every recorded model call with its teacher's and student's names,
    // newest first; texts stay encrypted.
    std::vector<LlmLogEntry> getLlmLogEntries();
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
    // The order of getMessagesForSession: by time, then as written.
    static bool messageBefore(const ChatMessage &a, const ChatMessage &b);
    // The last `limit` messages written to a session, in the order of
    // getMessagesForSession. Messages are written in time order, so these
    // are its newest, save for rows a sync brought in later.
    std::vector<ChatMessage> getLastWrittenMessagesForSession(qint64 sessionId, int limit);
    qint64 countMessagesForSession(qint64 sessionId);
    Watch<std::vector<ChatMessage>> watchMessagesForSession(qint64 sessionId);
    // The messages of several sessions in few reads, each list in the order
    // of getMessagesForSession; a session without messages has no entry.
    QHash<qint64, std::vector<ChatMessage>> getMessagesForSessions(const std::vector<qint64> &sessionIds);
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
    // Session sync columns (app_database_sync.cpp). None of these but
    // markSessionChanged stamps sync_updated_at: they record synchronisation,
    // not a change.
    // Sessions with sync_updated_at set and sync_uploaded_at absent or other
    // than it (a change since the last upload or download, whatever the
    // clock said when either was written), by id.
    std::vector<ChatSession> getSessionsChangedForSync();
    // A local change: sync_updated_at moves strictly forward, to now or one
    // second past its stored value, whichever is later. A clock set back
    // still leaves the session changed, and a change in the second an
    // upload read the session is not taken as sent with it.
    int markSessionChanged(qint64 sessionId);
    // The first session (lowest id) with exactly this sync id.
    std::optional<ChatSession> getSessionBySyncId(const QString &syncId);
    int updateSessionSyncMeta(qint64 sessionId, const QString &syncId, const QDateTime &syncUpdatedAt);
    int updateSessionSyncUploadedAt(qint64 sessionId, const QDateTime &uploadedAt);
    // END sync

    // BEGIN course_load
    // Statements of course loading (app_database_course_load.cpp).
    // Deletes the version's node rows, then its edge rows.
    void deleteCourseNodesAndEdges(qint64 courseVersionId);
    // Every progress row of the version, view state included, by id.
    std::vector<ProgressEntry> getProgressForCourseVersion(qint64 courseVersionId);
    qint64 countProgressForCourseVersion(qint64 courseVersionId);
    // Deletes the version's progress rows, the view-state rows too unless kept.
    int deleteProgressForCourseVersion(qint64 courseVersionId, bool keepTreeViewState);
    // Every chat session of the version, by id.
    std::vector<ChatSession> getSessionsForCourseVersion(qint64 courseVersionId);
    // Knowledge-point key -> number of the version's sessions on it.
    QHash<QString, qint64> countSessionsByKpKey(qint64 courseVersionId);
    // Deletes the sessions with their messages and model-call records.
    void deleteSessionsWithMessages(const std::vector<qint64> &sessionIds);
    // END course_load

    // BEGIN merging
    // Records a successful backend sign-in: finds the local user by remote id
    // and by name (trimmed, lower-cased), joins the two when they differ, and
    // creates or updates the row. One transaction; returns the stored row.
    User upsertAuthenticatedUser(const QString &username, const QString &pinHash, const QString &role,
                                 std::optional<qint64> remoteUserId);
    // Moves every reference of user `dropId` to `keepId` and deletes `dropId`;
    // nothing happens for equal ids or a missing user. One transaction.
    void mergeUsers(qint64 keepId, qint64 dropId);
    // Joins users that share a remote user id (upgrade to the remote-user index).
    void ensureRemoteUserUniqueness();

    static QString _preferCanonicalRole(const QString &kept, const QString &dropped);
    // The user to keep when a sign-in finds two: the non-placeholder when only
    // one is a placeholder, else the lower id.
    static const User &_preferAuthCanonicalUser(const User &byName, const User &byRemote);
    // Order of the upgrade's merge: non-placeholders first, then by id.
    static bool _preferMigrationCanonicalUser(const User &a, const User &b);

    // Removes a course version and everything that hangs on it.
    void deleteCourseVersion(qint64 courseVersionId);
    // Removes one student's sessions, messages, their model calls, progress
    // and assignment in one course version.
    void deleteStudentCourseData(qint64 courseVersionId, qint64 studentId);
    // Moves a student's assignment, progress and sessions to another course version.
    void migrateStudentCourseData(qint64 sourceCourseVersionId, qint64 studentId, qint64 targetCourseVersionId);
    // END merging

signals:
    // The file at path() was found not to be the open one (see isFileLost).
    void fileLost();
    // A write was refused because the file is lost (each time, queued).
    void writeRefusedAfterLoss();
    // A statement found part of the file damaged (each time, queued).
    void fileDamaged();

private:
    // The synchronisation merge in SQL, one write; false when nothing was
    // written because the stored row holds values outside what this system
    // writes, which only the general merge reads by the kind rules.
    bool mergeProgressFromSyncDirectly(qint64 studentId, qint64 courseVersionId, const QString &kpKey, bool lit,
                                       qint64 boundedPercent, const std::optional<QString> &questionLevel,
                                       const std::optional<QString> &summaryText,
                                       const std::optional<QString> &summaryRawResponse,
                                       std::optional<bool> summaryValid, const QDateTime &updatedAt);
    void _mergeTeacherReferences(qint64 keepId, qint64 dropId);
    void _mergeStudentReferences(qint64 keepId, qint64 dropId);

    // Steps a SELECT from the statement cache, handing each row to onRow;
    // fails when the result has fewer than minColumns columns. expectRows,
    // when given, first learns how many rows to expect (none when nothing is
    // known of the statement yet).
    void readRows(const QString &sql, const QVariantList &args, int minColumns,
                  const std::function<void(sqlite3_stmt *)> &onRow,
                  const std::function<void(std::optional<std::size_t>)> &expectRows);
    // readRows with values bound by type, each row handed to onRow(context, st).
    using RowSink = void (*)(void *context, sqlite3_stmt *st);
    void readRowsBound(const QString &sql, std::initializer_list<SqlArg> args, int minColumns, RowSink onRow,
                       void *context);
    void forEachRow(const QString &sql, const QVariantList &args, int minColumns,
                    const std::function<void(sqlite3_stmt *)> &onRow,
                    const std::function<void(std::optional<std::size_t>)> &expectRows = {});
    static QString selectSql(const TableInfo &table, const QString &columns, const QString &where,
                             const QString &tail);
    int write(const QString &sql, const QVariantList &args, const QString &table);
    // selectSql, built once per table, columns, WHERE and tail.
    const QString &cachedSelectSql(const TableInfo &table, const QString &columns, const QString &where,
                                   const QString &tail);
    // The INSERT or UPDATE text for a table, mode, column list and WHERE,
    // built once: a merge of many rows writes the same shape each time.
    const QString &writeSql(const TableInfo &table, int mode, const ColumnMap &values, const QString &where);
    void runControl(const QString &sql);
    void dropStatements();

    void ensureOpen();
    void openNow();
    void openConnection();
    void openSharedFile();
    // Rethrows a failure the user can act on (full disk, another program's
    // lock, ...) as one that says so.
    [[noreturn]] void raiseFailure(const SQLite::Exception &error);
    // Runs a kept writing statement with `args` bound; the rows changed.
    int writeKept(const QString &sql, const QVariantList &args);
    void createSchema();
    void announce(const QSet<QString> &tables);
    static void rowWritten(void *self, int operation, const char *database, const char *table, long long rowId);
    void markWritten(const QSet<QString> &tables);
    void markWritten(const QString &table);
    void beginLevel();
    void commitLevel();
    void rollbackLevel();
    void checkNotClosed() const;
    // The identity (device and inode) of the file opened, kept to compare
    // before every commit; a commit hook of SQLite's.
    void watchFileIdentity();
    static int beforeCommit(void *self);
    bool fileStillAtPath();
    // Once the file is found lost: what the log holds goes into the file the
    // connection has open (when that is still ours alone), and the log and
    // shared-memory files at the path are removed, so that the next start
    // opens the file at the path as it is.
    void settleLostFile();
    // After each commit in WAL mode: the log is put into the file now and
    // then (SQLite's automatic checkpoint, done here so that the file's
    // stamp is taken again after each write of ours to it).
    static int afterWalCommit(void *self, struct sqlite3 *db, const char *name, int pages);
    // On a second connection: notes the log's length after each commit.
    static int noteLogFrames(void *self, struct sqlite3 *db, const char *name, int pages);
    // Starts a checkpoint on its thread, or marks one to follow the running one.
    void requestCheckpoint();
    // Takes in the result of a finished checkpoint, or waits for the running
    // one first when `wait`.
    void collectCheckpoint(bool wait);
    // Size and modification time of the file at path(); the file is written
    // only by our checkpoints in WAL mode, so a change otherwise is another
    // program's.
    void takeFileStamp();
    bool fileStampChanged(const struct stat &now) const;

    QString m_path;
    std::optional<SharedFile> m_sharedFile; // set: a second connection to that file
    bool m_fileKnown = false;
    bool m_fileLost = false;
    bool m_fileOverwritten = false;
    bool m_fileDamaged = false;
    bool m_lossSettled = false;
    bool m_logPutIntoFile = false;
    bool m_inWal = false;
    struct FileStamp {
        bool known = false;
        qint64 size = 0;
        qint64 mtimeSec = 0;
        qint64 mtimeNsec = 0;
        bool operator==(const FileStamp &) const = default;
    };
    FileStamp m_fileStamp;
    // The checkpoint running on its thread.
    struct CheckpointRun;
    std::unique_ptr<CheckpointRun> m_checkpoint;
    bool m_checkpointAgain = false;
    std::function<void(const CheckpointDone &)> m_checkpointObserver;
    int m_logFrames = 0;
    // The log and shared-memory files this connection made at the path.
    struct CompanionFile {
        bool known = false;
        quint64 device = 0;
        quint64 inode = 0;
    };
    CompanionFile m_walFile;
    CompanionFile m_shmFile;
    quint64 m_fileDevice = 0;
    quint64 m_fileInode = 0;
    std::unique_ptr<SQLite::Database> m_db;
    std::unique_ptr<StatementCache> m_statements; // before m_db goes
    std::exception_ptr m_openError;
    std::function<bool()> m_interruptCheck;
    bool m_opening = false;
    bool m_closed = false;
    int m_txDepth = 0;
    bool m_syncMergeUpdatedLast = false;
    QSet<QString> m_pendingTables;
    std::vector<std::weak_ptr<WatchCore>> m_watches;
    struct RowWatcher {
        QString table;
        RowsWritten onWrite;
    };
    std::vector<std::weak_ptr<RowWatcher>> m_rowWatchers;
    // Per table with row watchers: the ids written since its last
    // announcement, and whether a rollback made them unknown.
    struct WrittenRows {
        QByteArray table;
        QSet<qint64> ids;
        bool unknown = false;
    };
    std::vector<WrittenRows> m_writtenRows;
    struct WriteShape {
        const TableInfo *table;
        int mode;
        QStringList columns;
        QString where;
        QString sql;
    };
    std::vector<WriteShape> m_writeShapes;
    struct SelectShape {
        const TableInfo *table;
        QString columns;
        QString where;
        QString tail;
        QString sql;
    };
    std::vector<SelectShape> m_selectShapes;
};

#include "db/app_database_impl.h"
