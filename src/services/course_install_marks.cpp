/*
 * Keeps two process-wide tables keyed by remote course id: the courses being installed now, and
 * the last refused bundle version of a course with its exception. An installer awaits acquire()
 * and keeps the Mark it gets; ending the Mark clears the entry and emits released(), which wakes
 * the waiters. Neither table is locked or saved, so calls must come from one thread and the
 * contents end with the process.
 */
#include "services/course_install_marks.h"

#include <QCoroSignal>

#include <QHash>
#include <QSet>

namespace {
QSet<qint64> &held()
{
    static QSet<qint64> ids;
    return ids;
}
struct Refusal {
    qint64 bundleVersionId = 0;
    std::exception_ptr failure;
};

QHash<qint64, Refusal> &refusals()
{
    static QHash<qint64, Refusal> byCourse;
    return byCourse;
}
} // namespace

CourseInstallMarks &CourseInstallMarks::instance()
{
    static CourseInstallMarks marks;
    return marks;
}

CourseInstallMarks::Mark &CourseInstallMarks::Mark::operator=(Mark &&other) noexcept
{
    // Without this check a self-move would release the mark and then forget its id.
    if (this != &other) {
        release();
        m_id = other.m_id;
        other.m_id = 0;
    }
    return *this;
}

void CourseInstallMarks::Mark::release()
{
    if (m_id == 0)
        return;
    const qint64 id = m_id;
    // The id is cleared first, so a second release() does nothing. It leaves the set before the
    // signal, so a resumed waiter finds the course free.
    m_id = 0;
    held().remove(id);
    emit instance().released(id);
}

bool CourseInstallMarks::isHeld(qint64 remoteCourseId)
{
    return held().contains(remoteCourseId);
}

QCoro::Task<CourseInstallMarks::Mark> CourseInstallMarks::acquire(qint64 remoteCourseId)
{
    if (remoteCourseId == 0)
        co_return Mark();
    // The signal fires for any course, so the test repeats: releasing 7 also wakes a waiter for 9.
    // Of several waiters for 7 one gets in; no suspension lies between the last test and the
    // insert.
    while (held().contains(remoteCourseId))
        co_await qCoro(&instance(), &CourseInstallMarks::released);
    held().insert(remoteCourseId);
    co_return Mark(remoteCourseId);
}

void CourseInstallMarks::rememberRefused(qint64 remoteCourseId, qint64 bundleVersionId, std::exception_ptr failure)
{
    // A course has one entry, so a later refusal replaces the earlier one.
    refusals().insert(remoteCourseId, {bundleVersionId, std::move(failure)});
}

std::exception_ptr CourseInstallMarks::refused(qint64 remoteCourseId, qint64 bundleVersionId)
{
    const auto found = refusals().constFind(remoteCourseId);
    // Only the same version matches: with 12 remembered, asking for 13 gives null and the install
    // may be tried.
    if (found == refusals().constEnd() || found->bundleVersionId != bundleVersionId)
        return nullptr;
    return found->failure;
}

void CourseInstallMarks::forgetRefused(qint64 remoteCourseId)
{
    refusals().remove(remoteCourseId);
}
