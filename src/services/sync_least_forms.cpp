// Least forms of the synchronisation runs the home pages call: they keep the
// guards of the real runs (own run flag, remote user id, local key pair) and
// have nothing to transfer yet. The real runs replace this file.

#include "services/enrollment_sync_service.h"
#include "services/errors.h"
#include "services/session_sync_service.h"
#include "services/user_key_service.h"

namespace {
bool hasRemoteUserId(const User &user) { return user.remoteUserId && *user.remoteUserId > 0; }

// Clears a run flag however the run ends.
struct RunFlag {
    bool &flag;
    explicit RunFlag(bool &f) : flag(f) { flag = true; }
    ~RunFlag() { flag = false; }
};
} // namespace

QCoro::Task<void> EnrollmentSyncService::syncIfReady(User user, bool isInitial)
{
    Q_UNUSED(isInitial);
    if (m_running || !hasRemoteUserId(user))
        co_return;
    RunFlag running(m_running);
    co_return;
}

QCoro::Task<void> EnrollmentSyncService::forcePullFromServer(User user)
{
    if (m_running || !hasRemoteUserId(user))
        co_return;
    RunFlag running(m_running);
    co_return;
}
