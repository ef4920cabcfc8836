#pragma once

#include "db/tables.h"
#include "services/sync/session_crypto_service.h"
#include "services/sync/session_sync_api_service.h"

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class AppDatabase;
class DatabaseSyncStateRepository;
class RemoteTeacherIdentityService;
class UserKeyService;

// Synchronises a signed-in user's sessions and progress with the backend.
class SessionSyncService {
public:
    SessionSyncService(AppDatabase &database, DatabaseSyncStateRepository &stateRepository,
                       SessionSyncApiService &api, UserKeyService &userKeys, SessionCryptoService &crypto,
                       const RemoteTeacherIdentityService &teacherIdentities);

    bool isRunning() const { return m_running; }

    // Makes sure the user's key pair exists here and on the backend. Fails
    // with a state error when the user has no remote id (absent or below 1).
    QCoro::Task<void> prepareForAutoSync(User user, QString password);

    static qint64 _requireRemoteUserId(const User &user);

    // ---- download of what changed on the server, and its import ----------------
    // Replaces the local copy of the user's synchronised data by the server's:
    // a student's sessions and progress are deleted first, the download
    // bookkeeping is reset, then the download runs whatever its run time says.
    QCoro::Task<void> forcePullFromServer(User user);

    // What the forced pull would delete that the server never had from
    // here: the student's sessions with unsent changes, their messages, and
    // progress rows whose content was never uploaded.
    struct LocalOnlyData {
        qint64 sessions = 0;
        qint64 messages = 0;
        qint64 progressRows = 0;
        bool any() const { return sessions > 0 || messages > 0 || progressRows > 0; }
    };
    LocalOnlyData countLocalOnlyData(const User &user);

    QCoro::Task<void> _resetDownloadSyncState(qint64 remoteUserId);
    // One transaction: the student's sessions, messages, their model calls
    // and the student's progress.
    void _clearLocalStudentSessionAndProgressData(qint64 studentId);

    // The download category's work. Every fetched item is applied even after
    // another failed; the manifest ETag is kept only when all of them applied.
    QCoro::Task<void> _downloadRemoteData(User user, qint64 remoteUserId, X25519KeyPair keyPair);
    static QString _downloadManifestScopeKey(const User &user);
    static QString _progressDownloadScopeKey(qint64 courseId, const QString &kpKey, qint64 studentUserId);
    static QString _progressChunkDownloadScopeKey(const QString &chapterKey, qint64 courseId, qint64 studentUserId);
    static QString _resolveSyncHash(const QString &fallbackText, const QString &envelopeHash);
    static QHash<QString, QDateTime> _scopeProgressUpdatedAtByStudentRemoteId(const QHash<QString, QDateTime> &times,
                                                                               qint64 studentRemoteId);
    // An absent or unreadable item time counts as now.
    static QDateTime _serverTime(const QString &text);
    bool _shouldFetchSessionManifestItem(const SessionSyncManifestItem &item, qint64 remoteUserId);
    bool _shouldFetchProgressChunkManifestItem(const ProgressSyncChunkManifestItem &item, qint64 remoteUserId);
    bool _shouldFetchProgressRowManifestItem(const ProgressSyncManifestItem &item,
                                             const QHash<QString, QDateTime> &localProgressTimes, qint64 remoteUserId);
    QCoro::Task<void> _writeSyncListEtag(std::optional<QString> etag, qint64 remoteUserId, QString scope);

    // Placement of downloaded data in local users and courses.
    qint64 _resolveLocalStudentId(const User &user, qint64 studentRemoteId, const std::optional<QString> &username);
    std::optional<qint64> _resolveLocalTeacherId(const User &user, qint64 teacherRemoteId);
    std::optional<qint64> _findLocalCourseVersionBySubject(const QString &subject, qint64 teacherId);
    std::optional<qint64> _findAssignedCourseVersionBySubject(qint64 studentId, const QString &subject);
    void _ensureCourseTeacher(qint64 courseVersionId, qint64 teacherId);
    void _bindRemoteCourseLinkIfNeeded(qint64 courseVersionId, qint64 remoteCourseId);
    // The local course version of a remote course: linked, else matched by
    // subject, else created; then linked (unless linked elsewhere).
    qint64 _placeCourse(const User &user, qint64 remoteCourseId, const QString &subject,
                        std::optional<qint64> localTeacherId);
    static QString _stripVersionSuffix(const QString &subject);
    static QString _subjectMatchKey(const QString &subject);

    // Import of downloaded sessions.
    struct SyncMessage {
        QString role;
        QString content;
        std::optional<QString> rawContent;
        std::optional<QString> parsedJson;
        std::optional<QString> action;
        QDateTime createdAt;
    };
    QCoro::Task<void> _applyDownloadedSessionItem(User user, SessionSyncItem item, X25519KeyPair keyPair,
                                                  qint64 remoteUserId);
    QCoro::Task<nlohmann::ordered_json> _decryptItem(SessionSyncItem item, qint64 remoteUserId,
                                                     X25519KeyPair keyPair);
    // Writes the payload in one transaction unless the local copy is newer;
    // gives the payload time when it is readable.
    std::optional<QDateTime> _importPayload(const User &user, const nlohmann::json &payload, qint64 teacherRemoteId,
                                            const QString &expectedSyncId);
    static QList<SyncMessage> _parseMessages(const nlohmann::json &value);

    // Import of downloaded progress.
    struct ResolvedProgressPayload {
        qint64 courseId = 0;
        QString courseSubject;
        QString kpKey;
        bool lit = false;
        qint64 litPercent = 0;
        QString questionLevel;
        QString summaryText;
        QString summaryRawResponse;
        std::optional<bool> summaryValid;
        QString updatedAt;
        qint64 teacherUserId = 0;
    };
    // Records a row that after a download equals the server's as uploaded.
    void _noteProgressAsOnServer(qint64 studentId, qint64 courseVersionId, const ResolvedProgressPayload &payload,
                                 const QDateTime &time, qint64 remoteUserId);
    QCoro::Task<void> _applyDownloadedProgressItem(User user, ProgressSyncItem item, X25519KeyPair keyPair,
                                                   QHash<QString, QDateTime> &localProgressTimes, qint64 remoteUserId);
    // The rows of a chunk in one transaction; rows merged before a failing
    // one stay, and the chunk's state is written only when all merged.
    QCoro::Task<void> _applyDownloadedProgressChunk(User user, ProgressSyncChunkItem item, X25519KeyPair keyPair,
                                                    QHash<QString, QDateTime> &localProgressTimes,
                                                    qint64 remoteUserId);
    void _mergeProgressChunkRows(const User &user, const QList<ProgressSyncItem> &rows,
                                 QHash<QString, QDateTime> &localProgressTimes, qint64 remoteUserId);
    QCoro::Task<ResolvedProgressPayload> _resolveProgressPayload(ProgressSyncItem item, X25519KeyPair keyPair,
                                                                  qint64 remoteUserId);
    QCoro::Task<QList<ProgressSyncItem>> _resolveProgressChunkItems(ProgressSyncChunkItem item, X25519KeyPair keyPair,
                                                                    qint64 remoteUserId);
    static QString _hashProgressSyncItem(const ProgressSyncItem &item);
    static qint64 _parsePayloadInt(const nlohmann::json &value, const QString &field);
    static bool _parsePayloadBool(const nlohmann::json &value, const QString &field);
    static std::optional<bool> _parsePayloadNullableBool(const nlohmann::json &value);
    static QString _parsePayloadString(const nlohmann::json &value, const QString &field, bool isRequired = true);

    // Steps of one progress row that need no waiting: the checks before the
    // payload is opened, and the merge after it.
    struct ProgressRowPlan {
        bool apply = false;
        QDateTime serverTime;
        QString scope;
        QString hash;
    };
    // Placement of the rows of one chunk, found for its first row.
    struct RowPlacement {
        bool valid = false;
        qint64 teacherRemoteId = 0;
        qint64 courseId = 0;
        QString subject;
        qint64 studentRemoteId = 0;
        qint64 courseVersionId = 0;
        qint64 studentId = 0;
    };
    ProgressRowPlan _planProgressRow(const ProgressSyncItem &item, const QHash<QString, QDateTime> &localProgressTimes,
                                      qint64 remoteUserId);
    static ResolvedProgressPayload _resolvePlainProgressPayload(const ProgressSyncItem &item);
    void _mergeProgressRow(const User &user, const ProgressSyncItem &item, const ResolvedProgressPayload &payload,
                           const ProgressRowPlan &plan, QHash<QString, QDateTime> &localProgressTimes,
                           qint64 remoteUserId, RowPlacement *placement = nullptr);
    // ---- end of download ----------------------------------------------------------


    // BEGIN runs (session_sync_runs.cpp)
    static inline const QString kCategoryDownload = QStringLiteral("session_sync_run_download");
    static inline const QString kCategoryProgressUpload = QStringLiteral("session_sync_run_progress_upload");
    static inline const QString kCategorySessionUpload = QStringLiteral("session_sync_run_session_upload");
    // A category runs at most once in this many seconds per user.
    static constexpr qint64 kCategorySpacingSeconds = 60;

    // One synchronisation run, or nothing: while another run is in progress,
    // without a remote user id above 0 or without a key pair stored here.
    // Errors reach the caller; the running flag is cleared either way.
    QCoro::Task<void> syncIfReady(User user);

    // The clock of run times (UTC); tests set their own.
    using Clock = std::function<QDateTime()>;
    void setClock(Clock clock) { m_clock = std::move(clock); }
    QDateTime _now() const;

    QCoro::Task<void> _syncInternal(User user, qint64 remoteUserId, X25519KeyPair keyPair);
    // Runs `action` unless forced is false and the category ran successfully
    // less than 60 seconds ago; stores the start time only after success.
    QCoro::Task<void> _runCategoryIfDue(std::function<QCoro::Task<void>()> action, bool forced, qint64 remoteUserId,
                                        QString category);
    // Changed here since its last upload or download (never uploaded
    // included): its sync time and upload time differ, in either order.
    static bool _hasUnsentChanges(const ChatSession &session);
    // Gives the session a sync id and sync time when it lacks them.
    ChatSession _ensureSessionSyncMeta(const ChatSession &session);
    // A random version-4 UUID, lower case, without braces.
    static QString _uuid();
    // END runs

    // BEGIN session upload (session_sync_upload.cpp)
    // An item-state write kept until its upload succeeded.
    struct SyncStateWrite {
        QString domain;
        QString scopeKey;
        QString contentHash;
        QDateTime lastChangedAt;
        QDateTime lastSyncedAt;
    };
    struct PendingSessionUpload {
        ChatSession session;
        QString syncId;     // trimmed
        QDateTime syncTime; // UTC
        qint64 remoteCourseId = 0;
    };
    struct PreparedSessionUpload {
        qint64 sessionId = 0;
        QDateTime syncTime;
        SyncStateWrite state;
    };
    // Remote course id -> checked key bundle, for one run.
    using CourseKeyCache = QHash<qint64, CourseKeyBundle>;

    QCoro::Task<void> _uploadPendingSessions(User user, qint64 remoteUserId);
    QCoro::Task<void> _uploadSessionGroup(User user, std::vector<PendingSessionUpload> sessions,
                                          CourseKeyCache &courseKeys, qint64 remoteUserId);
    void _markSessionUploaded(qint64 sessionId, const QDateTime &time);
    // The cached bundle, or the backend's after _checkCourseKeys.
    QCoro::Task<CourseKeyBundle> _courseKeysFor(CourseKeyCache &cache, qint64 remoteCourseId, qint64 remoteUserId);
    // The server chooses whom every payload is encrypted to: a bundle for
    // another student, without a teacher or with a key that is not a usable
    // X25519 key fails with "Course keys do not match for course <id>.".
    static void _checkCourseKeys(const CourseKeyBundle &keys, qint64 remoteCourseId, qint64 remoteUserId);
    // Teacher first, then student.
    QList<RecipientPublicKey> _recipientsOf(const CourseKeyBundle &keys) const;
    void _applyStateWrite(const SyncStateWrite &write, qint64 remoteUserId);

    static bool _isTimestampNewer(const QDateTime &time, const std::optional<QDateTime> &reference);
    static QDateTime _latestTimestamp(const QDateTime &a, const QDateTime &b);
    static QString _hashEnvelope(const QString &text);
    static QString _hashCanonicalJson(const nlohmann::ordered_json &map);
    static QString _extractSecondLevelChapter(const QString &kpKey);
    static const QString _secondLevelChapterPattern;
    // The session payload, format version 1 (19 keys, in this order).
    static nlohmann::ordered_json _buildPayload(const ChatSession &session, const CourseVersion &course,
                                                const std::optional<CourseNode> &node,
                                                const std::vector<ChatMessage> &messages, qint64 remoteCourseId,
                                                const CourseKeyBundle &keys, const QString &studentUsername,
                                                const QDateTime &syncTime);
    static QString _hashSessionUploadGroup(const std::vector<PendingSessionUpload> &sessions);
    // END session upload

    // BEGIN progress upload (progress_upload.cpp)
    static constexpr int kProgressChunkBatchSize = 24;
    static constexpr int kProgressRowSliceSize = 200;
    static constexpr int kProgressIsolationSplits = 24;

    struct ProgressChunkMember {
        ProgressEntry row;
        QString rowScope;
        QDateTime updatedAt; // UTC
        QString rowHash;
    };
    struct ProgressChunkGroup {
        QString groupKey;
        qint64 remoteCourseId = 0;
        QString chapterKey;
        qint64 courseVersionId = 0;
        qint64 studentId = 0;
        std::vector<ProgressChunkMember> members;
        bool changed = false;
    };
    struct PreparedProgressChunkUpload {
        ProgressChunkUploadEntry entry;
        std::vector<SyncStateWrite> rowStates;
        SyncStateWrite chunkState;
    };
    struct PendingProgressUpload {
        ProgressUploadEntry entry;
        SyncStateWrite state;
    };
    struct FailedProgressUpload {
        ProgressUploadEntry entry;
        SessionSyncApiException error;
    };
    struct ProgressIsolationBudget {
        int remaining = kProgressIsolationSplits;
    };

    QCoro::Task<void> _uploadPendingProgress(User user, qint64 remoteUserId);
    // The student's progress rows whose content the server has not had from
    // here: no upload state, or another content hash; rows of courses
    // without a backend link included (they never reach it).
    std::vector<ProgressEntry> _progressRowsNotUploaded(qint64 studentId, qint64 remoteUserId);
    QCoro::Task<void> _uploadPendingProgressChunks(std::vector<ProgressEntry> rows, qint64 remoteUserId);
    QCoro::Task<void> _uploadPendingProgressLegacy(std::vector<ProgressEntry> rows, qint64 remoteUserId);
    QCoro::Task<void> _uploadProgressInChunksWithIsolation(std::vector<PendingProgressUpload> pending,
                                                           qint64 remoteUserId);
    QCoro::Task<void> _uploadProgressChunkWithIsolation(std::vector<PendingProgressUpload> batch,
                                                        std::vector<FailedProgressUpload> &failures,
                                                        qint64 remoteUserId, ProgressIsolationBudget &budget);
    static bool _shouldIsolateProgressUploadError(const std::exception &error);
    // "Progress sync failed for <n> item(s). First failure: ...", with the
    // first failure's status.
    static SessionSyncApiException _progressFailureSummary(const std::vector<FailedProgressUpload> &failures);
    QString _resolveCourseSubject(qint64 courseVersionId);
    // The row payload, format version 1 (13 keys, in this order).
    static nlohmann::ordered_json _buildProgressPayload(const ProgressEntry &row, qint64 remoteCourseId,
                                                        const QString &courseSubject, const CourseKeyBundle &keys);
    // Hash of the row's content without teacher id and subject.
    static QString _hashProgressPayloadCore(const ProgressEntry &row, qint64 remoteCourseId, qint64 remoteUserId);
    // END progress upload

private:
    QCoro::Task<void> _ensureKeyPairWithPassword(QString password, qint64 remoteUserId);

    AppDatabase &m_database;
    DatabaseSyncStateRepository &m_stateRepository;
    SessionSyncApiService &m_api;
    UserKeyService &m_userKeys;
    SessionCryptoService &m_crypto;
    const RemoteTeacherIdentityService &m_teacherIdentities;
    bool m_running = false;
    Clock m_clock;
};
