/*
 * Counts live marks per course version and signals only when a version's first mark appears or its
 * last one goes.
 */
#include "services/bundles/course_bundle_work.h"

CourseBundleWork::Mark::Mark(CourseBundleWork &work, qint64 courseVersionId)
    : m_work(work), m_courseVersionId(courseVersionId)
{
    if (m_work.m_counts[m_courseVersionId]++ == 0)
        emit m_work.changed();
}

CourseBundleWork::Mark::~Mark()
{
    const auto it = m_work.m_counts.find(m_courseVersionId);
    if (it == m_work.m_counts.end() || --*it > 0)
        return;
    // Erased before the signal, so a slot that asks contains() already sees the version as idle.
    m_work.m_counts.erase(it);
    emit m_work.changed();
}
