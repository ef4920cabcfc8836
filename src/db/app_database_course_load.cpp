/*
 * Reads, counts and clears the rows that belong to one course version: nodes, edges, progress
 * entries and chat sessions. Row reads and deletes share one WHERE fragment whose only placeholder
 * is the version id, so that id is bound first. Row lists come back in ascending id order.
 */
#include "db/app_database.h"

namespace {
const QString kVersionIs = QStringLiteral("\"course_version_id\" = ?");
const QString kById = QStringLiteral("ORDER BY \"id\" ASC");
} // namespace

void AppDatabase::deleteCourseNodesAndEdges(qint64 courseVersionId)
{
    deleteWhere<CourseNode>(kVersionIs, {courseVersionId});
    deleteWhere<CourseEdge>(kVersionIs, {courseVersionId});
}

std::vector<ProgressEntry> AppDatabase::getProgressForCourseVersion(qint64 courseVersionId)
{
    return selectRows<ProgressEntry>(kVersionIs, {courseVersionId}, kById);
}

qint64 AppDatabase::countProgressForCourseVersion(qint64 courseVersionId)
{
    const auto row = selectSingle(
        QStringLiteral("SELECT COUNT(\"id\") AS n FROM \"progress_entries\" WHERE \"course_version_id\" = ?"),
        {courseVersionId});
    return row ? row->readInt(QStringLiteral("n")) : 0;
}

int AppDatabase::deleteProgressForCourseVersion(qint64 courseVersionId, bool keepTreeViewState)
{
    if (!keepTreeViewState)
        return deleteWhere<ProgressEntry>(kVersionIs, {courseVersionId});
    // Values bind in text order, the version id and then the key. The row stored under
    // treeViewStateKey() survives while the course's other progress goes.
    return deleteWhere<ProgressEntry>(kVersionIs + QStringLiteral(" AND \"kp_key\" <> ?"),
                                      {courseVersionId, treeViewStateKey()});
}

std::vector<ChatSession> AppDatabase::getSessionsForCourseVersion(qint64 courseVersionId)
{
    return selectRows<ChatSession>(kVersionIs, {courseVersionId}, kById);
}

QHash<QString, qint64> AppDatabase::countSessionsByKpKey(qint64 courseVersionId)
{
    QHash<QString, qint64> counts;
    const auto rows = select(QStringLiteral("SELECT \"kp_key\" AS kp_key, COUNT(\"id\") AS n FROM \"chat_sessions\" "
                                            "WHERE \"course_version_id\" = ? GROUP BY \"kp_key\""),
                             {courseVersionId});
    // Keys without sessions are absent from the hash: sessions under a, a and b give a=2, b=1.
    for (const SqlRow &row : rows)
        counts.insert(row.readText(QStringLiteral("kp_key")), row.readInt(QStringLiteral("n")));
    return counts;
}
