// Synchronisation runs: the running flag, the categories in their order and
// their spacing, and the sync identity of sessions.
#include "services/sync/session_sync_service.h"

#include "db/app_database.h"
#include "db/db_time.h"
#include "services/sync/sync_state_repository.h"
#include "services/sync/user_key_service.h"

#include <QUuid>

namespace {
// Clears the running flag when the call ends, however it ends.
class SyncRunningFlag {
public:
    explicit SyncRunningFlag(bool &flag) : m_flag(flag) { m_flag = true; }
    ~SyncRunningFlag() { m_flag = false; }
    SyncRunningFlag(const SyncRunningFlag &) = delete;
    SyncRunningFlag &operator=(const SyncRunningFlag &) = delete;

private:
    bool &m_flag;
};
} // namespace

QDateTime SessionSyncService::_now() const
{
    return (m_clock ? m_clock() : dbtime::now()).toUTC();
}

QCoro::Task<void> SessionSyncService::syncIfReady(User user)
{
    // Tested and set before the first wait: a second call arriving while
    // this one loads the key pair must find the flag set.
    if (m_running)
        co_return;
    const SyncRunningFlag running(m_running);
    if (!user.remoteUserId || *user.remoteUserId < 1)
        co_return;
    const qint64 remoteUserId = *user.remoteUserId;
    const std::optional<X25519KeyPair> keyPair = co_await m_userKeys._loadLocalKeyPair(remoteUserId);
    if (!keyPair)
        co_return;
    co_await _syncInternal(std::move(user), remoteUserId, *keyPair);
}

QCoro::Task<void> SessionSyncService::_syncInternal(User user, qint64 remoteUserId, X25519KeyPair keyPair)
{
    // Named functions: a temporary argument inside co_await is destroyed
    // twice by this compiler.
    const std::function<QCoro::Task<void>()> download = [this, user, remoteUserId, keyPair] {
        return _downloadRemoteData(user, remoteUserId, keyPair);
    };
    const std::function<QCoro::Task<void>()> progressUpload = [this, user, remoteUserId] {
        return _uploadPendingProgress(user, remoteUserId);
    };
    const std::function<QCoro::Task<void>()> sessionUpload = [this, user, remoteUserId] {
        return _uploadPendingSessions(user, remoteUserId);
    };
    co_await _runCategoryIfDue(download, false, remoteUserId, kCategoryDownload);
    co_await _runCategoryIfDue(progressUpload, false, remoteUserId, kCategoryProgressUpload);
    co_await _runCategoryIfDue(sessionUpload, false, remoteUserId, kCategorySessionUpload);
}

QCoro::Task<void> SessionSyncService::_runCategoryIfDue(std::function<QCoro::Task<void>()> action, bool forced,
                                                        qint64 remoteUserId, QString category)
{
    const QDateTime startedAt = _now();
    if (!forced) {
        const std::optional<QDateTime> lastRun = co_await m_stateRepository.readRunAt(category, remoteUserId);
        // A stored time ahead of the clock means the clock went back: the
        // category runs, since waiting for the clock to catch up would hold
        // every change made meanwhile.
        if (lastRun) {
            const qint64 since = lastRun->msecsTo(startedAt);
            if (since >= 0 && since < kCategorySpacingSeconds * 1000)
                co_return;
        }
    }
    co_await action();
    co_await m_stateRepository.writeRunAt(category, remoteUserId, startedAt);
}

bool SessionSyncService::_hasUnsentChanges(const ChatSession &session)
{
    return session.syncUpdatedAt && (!session.syncUploadedAt || *session.syncUploadedAt != *session.syncUpdatedAt);
}

ChatSession SessionSyncService::_ensureSessionSyncMeta(const ChatSession &session)
{
    const QString syncId =
        session.syncId && !session.syncId->trimmed().isEmpty() ? *session.syncId : _uuid();
    const QDateTime syncUpdatedAt = session.syncUpdatedAt ? *session.syncUpdatedAt : session.startedAt;
    if (session.syncId && *session.syncId == syncId && session.syncUpdatedAt
        && *session.syncUpdatedAt == syncUpdatedAt)
        return session;
    m_database.updateSessionSyncMeta(session.id, syncId, syncUpdatedAt);
    return m_database.getSession(session.id).value_or(session);
}

QString SessionSyncService::_uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }
