// Enrolment synchronisation: the runs with their categories and spacing, the
// forced pull, and the deletion events the backend sends.
#include "services/sync/enrollment_sync_service.h"
#include "models/user_roles.h"

#include "core/errors.h"
#include "db/app_database.h"
#include "services/bundles/course_bundle_install.h"
#include "services/bundles/marketplace_api_service.h"
#include "services/shell/secure_storage_service.h"

namespace {

// Clears the running flag when the call ends, however it ends.
class RunningFlag {
public:
    // The caller must have found the flag false, because the destructor sets it to false rather
    // than to its earlier value. Copying is deleted since a dying copy would clear the flag in the
    // middle of a run.
    explicit RunningFlag(bool &flag) : m_flag(flag) { m_flag = true; }
    ~RunningFlag() { m_flag = false; }
    RunningFlag(const RunningFlag &) = delete;
    RunningFlag &operator=(const RunningFlag &) = delete;

private:
    bool &m_flag;
};

// Both entry points check this before they dereference remoteUserId; an absent id, 0 and negative
// ids all count as none.
bool hasRemoteUserId(const User &user) { return user.remoteUserId && *user.remoteUserId >= 1; }
} // namespace

// Everything passed in is kept by reference and must outlive the service, including any run still
// suspended.
EnrollmentSyncService::EnrollmentSyncService(AppDatabase &database, SecureStorageService &secureStorage,
                                             CourseService &courseService, MarketplaceApiService &marketplace,
                                             PromptRepository &promptRepository,
                                             const RemoteTeacherIdentityService &teacherIdentities,
                                             const RemoteStudentIdentityService &studentIdentities)
    : m_database(database), m_secureStorage(secureStorage), m_courseService(courseService),
      m_marketplace(marketplace), m_promptRepository(promptRepository), m_teacherIdentities(teacherIdentities),
      m_studentIdentities(studentIdentities)
{
}

QDateTime EnrollmentSyncService::_now() const
{
    // Falls back to the system clock when no test clock is set, and converts either one to UTC so
    // that stored and current times compare.
    return (m_clock ? m_clock() : QDateTime::currentDateTimeUtc()).toUTC();
}

QCoro::Task<void> EnrollmentSyncService::syncIfReady(User user, bool foreground)
{
    Q_UNUSED(foreground);
    // Nothing suspends between this check and setting the flag below, so a second call on the same
    // thread cannot slip in between.
    if (m_running || !hasRemoteUserId(user))
        co_return;
    // Taken once before any work, so both categories are stamped with the start of the run and the
    // spacing counts from there, not from the end.
    const QDateTime runAt = _now();
    // Lives in the coroutine's frame, so the flag stays set across every co_await and is also
    // cleared when an error leaves the run.
    const RunningFlag running(m_running);
    const qint64 remoteUserId = *user.remoteUserId;

    // Not subject to the category spacing: it happens on each accepted run of a student, before
    // the server is asked.
    if (user.role == kStudentRole)
        _autoApproveLegacyCoursesWithoutTeacher(user.id);
    // Named functions: a temporary argument inside co_await is destroyed
    // twice by this compiler.
    const std::function<QCoro::Task<void>()> deletions = [this, user, remoteUserId] {
        return _applyDeletionEvents(user, remoteUserId);
    };
    // Deletions come first. If they throw, the second category is not reached and neither run time
    // is written, so the next call tries again.
    co_await _runCategoryIfDue(deletions, kCategoryDeletions, false, runAt, remoteUserId);
    if (user.role == kTeacherRole) {
        const std::function<QCoro::Task<void>()> teacher = [this, user, remoteUserId] {
            return _syncTeacherCourses(user, remoteUserId);
        };
        co_await _runCategoryIfDue(teacher, kCategoryTeacher, false, runAt, remoteUserId);
        co_return;
    }
    // Every role other than teacher ends up here. The lambda captures the user by value and only
    // calls the member coroutine, which takes its own copies of the arguments.
    const std::function<QCoro::Task<void>()> enrollments = [this, user, remoteUserId] {
        return _syncStudentCategory(user, remoteUserId, false);
    };
    co_await _runCategoryIfDue(enrollments, kCategoryStudent, false, runAt, remoteUserId);
}

QCoro::Task<void> EnrollmentSyncService::forcePullFromServer(User user)
{
    // A forced pull does not queue behind a running one; it returns without doing anything.
    if (m_running || !hasRemoteUserId(user))
        co_return;
    const QDateTime runAt = _now();
    const RunningFlag running(m_running);
    const qint64 remoteUserId = *user.remoteUserId;

    // Has to finish before the categories run, so that they no longer meet the refused versions
    // and transfer pauses of earlier runs.
    co_await _resetForcePullState(remoteUserId, user.role);
    if (user.role == kStudentRole)
        _autoApproveLegacyCoursesWithoutTeacher(user.id);
    const std::function<QCoro::Task<void>()> deletions = [this, user, remoteUserId] {
        return _applyDeletionEvents(user, remoteUserId);
    };
    // Forced work skips the spacing check but still stores its run time, so an ordinary sync
    // started within the next 60 seconds skips the categories that succeeded here.
    co_await _runCategoryIfDue(deletions, kCategoryDeletions, true, runAt, remoteUserId);
    if (user.role == kTeacherRole) {
        const std::function<QCoro::Task<void>()> teacher = [this, user, remoteUserId] {
            return _syncTeacherCourses(user, remoteUserId);
        };
        co_await _runCategoryIfDue(teacher, kCategoryTeacher, true, runAt, remoteUserId);
        co_return;
    }
    const std::function<QCoro::Task<void>()> enrollments = [this, user, remoteUserId] {
        return _syncStudentCategory(user, remoteUserId, true);
    };
    co_await _runCategoryIfDue(enrollments, kCategoryStudent, true, runAt, remoteUserId);
}

QCoro::Task<void> EnrollmentSyncService::_runCategoryIfDue(std::function<QCoro::Task<void>()> work,
                                                           QString category, bool forced, QDateTime runAt,
                                                           qint64 remoteUserId)
{
    if (!forced) {
        const std::optional<QDateTime> lastRun = co_await m_secureStorage.readSyncRunAt(category, remoteUserId);
        // A stored time ahead of the clock means the clock went back: the
        // category runs, since waiting for the clock to catch up would hold
        // enrolments and a teacher's course changes for as long.
        if (lastRun) {
            const qint64 since = lastRun->msecsTo(runAt);
            // Compared in milliseconds: after a run at 12:00:00, one at 12:00:45 gives 45000 and
            // is skipped, while one at 12:01:00 gives 60000 and goes ahead.
            if (since >= 0 && since < kCategorySpacingSeconds * 1000)
                co_return;
        }
    }
    // An error thrown by the work passes through here and skips the write below, so a failed
    // category is due again at once.
    co_await work();
    co_await m_secureStorage.writeSyncRunAt(category, remoteUserId, runAt);
}

QCoro::Task<void> EnrollmentSyncService::_resetForcePullState(qint64 remoteUserId, QString role)
{
    // A forced pull tries every refused or broken-off bundle version again.
    co_await m_secureStorage.forgetRefusedCourseBundleVersions(remoteUserId);
    // The key's first part is the remote user id, so the pauses of other accounts remain. erase
    // returns the next iterator, which is why the loop header does not advance.
    for (auto it = m_cutTransfers.begin(); it != m_cutTransfers.end();)
        it = it.key().first == remoteUserId ? m_cutTransfers.erase(it) : std::next(it);
    co_await m_secureStorage.clearSyncDomainState(kCategoryDeletions, remoteUserId, false);
    // Uses the same teacher-or-else-student choice as the runs, so the state cleared belongs to
    // the category about to run.
    co_await m_secureStorage.clearSyncDomainState(role == kTeacherRole ? kCategoryTeacher : kCategoryStudent,
                                                  remoteUserId, true);
}

QCoro::Task<void> EnrollmentSyncService::_writeSyncListEtag(QString category, std::optional<QString> etag,
                                                            qint64 remoteUserId, QString scope)
{
    const QString trimmed = etag.value_or(QString()).trimmed();
    // An answer that carries no ETag, such as a "not modified" one, must not wipe out the value
    // already stored.
    if (trimmed.isEmpty())
        co_return;
    co_await m_secureStorage.writeSyncListEtag(category, trimmed, remoteUserId, scope);
}

QCoro::Task<void> EnrollmentSyncService::_syncStudentCategory(User user, qint64 remoteUserId, bool forced)
{
    std::optional<QString> ifNoneMatch;
    // A forced run leaves the ETag absent, so the server sends the full list instead of "not
    // modified".
    if (!forced)
        ifNoneMatch = co_await m_secureStorage.readSyncListEtag(kCategoryStudent, remoteUserId, kEnrollmentsScope);
    const MarketplaceListResult<EnrollmentSummary> answer = co_await m_marketplace.listEnrollmentsDelta(ifNoneMatch);
    // The items are used only when the list was really sent. Passing on an empty list from a "not
    // modified" answer would look as if the student had left every course.
    if (!answer.notModified)
        co_await _syncStudentEnrollments(user, answer.items, remoteUserId);
    // Kept only once every enrolment went through: with it stored, the next
    // runs get "not modified" and would never retry a failed course.
    co_await _writeSyncListEtag(kCategoryStudent, answer.etag, remoteUserId, kEnrollmentsScope);
}

QCoro::Task<void> EnrollmentSyncService::_applyDeletionEvents(User user, qint64 remoteUserId)
{
    // The cursor is the highest event id handled so far for this remote user; it is absent before
    // the first batch.
    const std::optional<qint64> cursor = co_await m_secureStorage.readEnrollmentDeletionCursor(remoteUserId);
    const QList<EnrollmentDeletionEvent> events = co_await m_marketplace.listEnrollmentDeletionEvents(cursor);
    if (events.isEmpty())
        co_return;
    qint64 highest = cursor.value_or(0);
    for (const EnrollmentDeletionEvent &event : events) {
        // Counts every event, also those that match no branch below, and does not rely on their
        // order: cursor 40 with events 43 and 41 ends at 43.
        highest = std::max(highest, event.eventId);
        // Events carry remote ids and are matched against remoteUserId, whereas the local database
        // calls take user.id. The two must not be mixed up.
        if (user.role == kStudentRole && event.studentId == remoteUserId) {
            _removeRemoteCourseFromStudent(user.id, event.courseId);
        } else if (user.role == kTeacherRole && event.teacherUserId == remoteUserId) {
            // The teacher keeps the course; only that student's data go.
            const std::optional<User> student = m_database.findUserByRemoteId(event.studentId);
            const std::optional<qint64> course = m_database.getCourseVersionIdForRemoteCourse(event.courseId);
            // An event whose student or course is not known on this device is passed over, and the
            // cursor still moves beyond it.
            if (student && course)
                m_database.deleteStudentCourseData(*course, student->id);
        }
    }
    // Written after the whole batch, so an error part way through makes the next run go over the
    // same events again.
    co_await m_secureStorage.writeEnrollmentDeletionCursor(remoteUserId, highest);
}

void EnrollmentSyncService::_removeRemoteCourseFromStudent(qint64 studentId, qint64 remoteCourseId)
{
    const std::optional<qint64> course = m_database.getCourseVersionIdForRemoteCourse(remoteCourseId);
    // No local version is linked to this remote course, so there is nothing to remove; this also
    // covers an event that is handled a second time.
    if (!course)
        return;
    // Must come before the orphan check, which looks at the assignments that remain after this
    // student's data are gone.
    m_database.deleteStudentCourseData(*course, studentId);
    _cleanupCourseIfOrphaned(*course, studentId);
}

void EnrollmentSyncService::_cleanupCourseIfOrphaned(qint64 courseVersionId, qint64 userId)
{
    // A teacher sharing the device keeps their course, its link and what
    // their other students have in it, whoever leaves it.
    if (CourseBundleInstall::isAnotherAccountsCourse(m_database, courseVersionId, userId))
        return;
    // With two students of the course on one device, the version stays when the first leaves and
    // goes once no assignment is left.
    if (m_database.getAssignmentsForCourse(courseVersionId).empty())
        m_database.deleteCourseVersion(courseVersionId);
}
