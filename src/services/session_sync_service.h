#pragma once

#include "db/tables.h"
#include "services/session_crypto_service.h"
#include "services/session_sync_api_service.h"

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QHash>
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
    // Gives the session a sync id and sync time when it lacks them.
    ChatSession _ensureSessionSyncMeta(const ChatSession &session);
    // A random version-4 UUID, lower case, without braces.
    static QString _uuid();
    // END runs

    // BEGIN session upload (session_sync_upload.cpp)
    // An item-state write kept until its upload succeeded.
    struct _SyncStateWrite {
        QString domain;
        QString scopeKey;
        QString contentHash;
        QDateTime lastChangedAt;
        QDateTime lastSyncedAt;
    };
    struct _PendingSessionUpload {
        ChatSession session;
        QString syncId;     // trimmed
        QDateTime syncTime; // UTC
        qint64 remoteCourseId = 0;
    };
    struct _PreparedSessionUpload {
        qint64 sessionId = 0;
        QDateTime syncTime;
        _SyncStateWrite state;
    };
    // Remote course id -> checked key bundle, for one run.
    using CourseKeyCache = QHash<qint64, CourseKeyBundle>;

    QCoro::Task<void> _uploadPendingSessions(User user, qint64 remoteUserId);
    QCoro::Task<void> _uploadSessionGroup(User user, std::vector<_PendingSessionUpload> sessions,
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
    void _applyStateWrite(const _SyncStateWrite &write, qint64 remoteUserId);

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
    static QString _hashSessionUploadGroup(const std::vector<_PendingSessionUpload> &sessions);
    // END session upload

    // BEGIN progress upload (progress_upload.cpp)
    static constexpr int kProgressChunkBatchSize = 24;
    static constexpr int kProgressRowSliceSize = 200;
    static constexpr int kProgressIsolationSplits = 24;

    struct _ProgressChunkMember {
        ProgressEntry row;
        QString rowScope;
        QDateTime updatedAt; // UTC
        QString rowHash;
    };
    struct _ProgressChunkGroup {
        QString groupKey;
        qint64 remoteCourseId = 0;
        QString chapterKey;
        qint64 courseVersionId = 0;
        qint64 studentId = 0;
        std::vector<_ProgressChunkMember> members;
        bool changed = false;
    };
    struct _PreparedProgressChunkUpload {
        ProgressChunkUploadEntry entry;
        std::vector<_SyncStateWrite> rowStates;
        _SyncStateWrite chunkState;
    };
    struct _PendingProgressUpload {
        ProgressUploadEntry entry;
        _SyncStateWrite state;
    };
    struct _FailedProgressUpload {
        ProgressUploadEntry entry;
        SessionSyncApiException error;
    };
    struct _ProgressIsolationBudget {
        int remaining = kProgressIsolationSplits;
    };

    QCoro::Task<void> _uploadPendingProgress(User user, qint64 remoteUserId);
    QCoro::Task<void> _uploadPendingProgressChunks(std::vector<ProgressEntry> rows, qint64 remoteUserId);
    QCoro::Task<void> _uploadPendingProgressLegacy(std::vector<ProgressEntry> rows, qint64 remoteUserId);
    QCoro::Task<void> _uploadProgressInChunksWithIsolation(std::vector<_PendingProgressUpload> pending,
                                                           qint64 remoteUserId);
    QCoro::Task<void> _uploadProgressChunkWithIsolation(std::vector<_PendingProgressUpload> batch,
                                                        std::vector<_FailedProgressUpload> &failures,
                                                        qint64 remoteUserId, _ProgressIsolationBudget &budget);
    static bool _shouldIsolateProgressUploadError(const std::exception &error);
    // "Progress sync failed for <n> item(s). First failure: ...", with the
    // first failure's status.
    static SessionSyncApiException _progressFailureSummary(const std::vector<_FailedProgressUpload> &failures);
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
