/*
 * Keeps one process-wide set of held course ids; acquire() waits on the released signal until its
 * id has left the set.
 */
#include "services/bundles/course_install_marks.h"

#include <QCoroSignal>

#include <QSet>

namespace {
QSet<qint64> &held()
{
    static QSet<qint64> ids;
    return ids;
}
} // namespace

CourseInstallMarks &CourseInstallMarks::instance()
{
    static CourseInstallMarks marks;
    return marks;
}

CourseInstallMarks::Mark &CourseInstallMarks::Mark::operator=(Mark &&other) noexcept
{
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
    // Cleared before the signal, so a repeated release() does nothing and a woken waiter finds the
    // course free.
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
    // Looks again after each wake-up: released fires for every course, and another waiter may have
    // taken this one first.
    while (held().contains(remoteCourseId))
        co_await qCoro(&instance(), &CourseInstallMarks::released);
    held().insert(remoteCourseId);
    co_return Mark(remoteCourseId);
}
