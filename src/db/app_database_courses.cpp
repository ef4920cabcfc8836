/*
 * Stores course versions and ties them to teachers, students and remote courses. Assignments link
 * a student to a course version, and remote links pair a course version with a remote course id;
 * the joined queries start from the assignments and pull in the other tables. The watch methods
 * wrap such a query in a lambda and name the tables it reads, so that list has to follow the SQL
 * when a join changes. Linking a remote course can go through a check for an existing holder or
 * straight to the replacing write.
 */
#include "db/app_database.h"

namespace {
// The text is built on the first call and then reused, which keeps CourseVersion::table() from
// being called during static initialisation. The inner join returns a course only through an
// assignment row of the bound student.
const QString &assignedCoursesSql()
{
    static const QString sql =
        QStringLiteral("SELECT ") + CourseVersion::table().selectList(QStringLiteral("course_versions")) +
        QStringLiteral(" FROM \"course_versions\" "
                       "INNER JOIN \"student_course_assignments\" "
                       "ON \"student_course_assignments\".\"course_version_id\" = \"course_versions\".\"id\" "
                       "WHERE \"student_course_assignments\".\"student_id\" = ?");
    return sql;
}

// One row per assignment in the teacher's courses, so a course with three students gives three
// rows and a course with none gives no row. The column aliases must match the names that
// CourseStudentTreeInfo::fromRow reads.
const QString kCourseStudentTreesSql = QStringLiteral(
    "SELECT a.course_version_id AS course_version_id, c.subject AS course_subject, "
    "a.student_id AS student_id, u.username AS student_username "
    "FROM student_course_assignments a "
    "INNER JOIN course_versions c ON c.id = a.course_version_id "
    "INNER JOIN users u ON u.id = a.student_id "
    "WHERE c.teacher_id = ? "
    "ORDER BY c.subject COLLATE NOCASE ASC, u.username COLLATE NOCASE ASC");

// The inner join on course_remote_links leaves out assigned courses that have no remote link. The
// subject sets the order but is not carried into AssignedRemoteCourseInfo.
const QString kAssignedRemoteCoursesSql = QStringLiteral(
    "SELECT a.course_version_id AS course_version_id, r.remote_course_id AS remote_course_id, "
    "c.subject AS course_subject "
    "FROM student_course_assignments a "
    "INNER JOIN course_remote_links r ON r.course_version_id = a.course_version_id "
    "INNER JOIN course_versions c ON c.id = a.course_version_id "
    "WHERE a.student_id = ? "
    "ORDER BY c.subject COLLATE NOCASE ASC");
} // namespace

CourseStudentTreeInfo CourseStudentTreeInfo::fromRow(const SqlRow &row)
{
    CourseStudentTreeInfo info;
    info.courseVersionId = row.readInt(QStringLiteral("course_version_id"));
    // A NULL subject becomes an empty string, so callers cannot tell the two apart; the username
    // below is treated the same way.
    info.courseSubject = row.readTextOrNull(QStringLiteral("course_subject")).value_or(QString());
    info.studentId = row.readInt(QStringLiteral("student_id"));
    info.studentUsername = row.readTextOrNull(QStringLiteral("student_username")).value_or(QString());
    return info;
}

AssignedRemoteCourseInfo AssignedRemoteCourseInfo::fromRow(const SqlRow &row)
{
    AssignedRemoteCourseInfo info;
    info.courseVersionId = row.readInt(QStringLiteral("course_version_id"));
    info.remoteCourseId = row.readInt(QStringLiteral("remote_course_id"));
    return info;
}

// ---- course versions and nodes ---------------------------------------------

std::optional<CourseVersion> AppDatabase::getCourseVersionById(qint64 id)
{
    return selectSingleRow<CourseVersion>(kIdIs, {id});
}

Watch<std::vector<CourseVersion>> AppDatabase::watchCourseVersions(qint64 teacherId)
{
    // teacherId is captured by value because the query may run again after this call has returned.
    return watch<std::vector<CourseVersion>>({CourseVersion::table().name},
                                             [this, teacherId] { return getCourseVersionsForTeacher(teacherId); });
}

std::vector<CourseVersion> AppDatabase::getCourseVersionsForTeacher(qint64 teacherId)
{
    return selectRows<CourseVersion>(QStringLiteral("\"teacher_id\" = ?"), {teacherId});
}

qint64 AppDatabase::createCourseVersion(qint64 teacherId, const QString &subject,
                                        const std::optional<QString> &sourcePath, qint64 granularity,
                                        const QString &textbookText)
{
    auto row = CourseVersionsCompanion::insert(teacherId, subject, granularity, textbookText);
    row.sourcePath = sourcePath;
    // A new course starts with tree generation pending and not valid, whatever the caller passes
    // in.
    row.treeGenStatus = QStringLiteral("pending");
    row.treeGenValid = false;
    return insert(row);
}

int AppDatabase::updateCourseVersionTeacherId(qint64 courseVersionId, qint64 teacherId)
{
    CourseVersionsCompanion changes;
    changes.teacherId = teacherId;
    // The change time is set here by hand, so an update that should count as a change has to set
    // it too.
    changes.updatedAt = OptTime(QDateTime::currentDateTime());
    return update(changes, kIdIs, {courseVersionId});
}

int AppDatabase::updateCourseVersionSubject(qint64 courseVersionId, const QString &subject)
{
    CourseVersionsCompanion changes;
    changes.subject = subject;
    changes.updatedAt = OptTime(QDateTime::currentDateTime());
    return update(changes, kIdIs, {courseVersionId});
}

std::vector<CourseNode> AppDatabase::getCourseNodes(qint64 courseVersionId)
{
    // Nodes come back by order_index rather than by id, so the stored position decides the
    // sequence.
    return selectRows<CourseNode>(QStringLiteral("\"course_version_id\" = ?"), {courseVersionId},
                                  QStringLiteral("ORDER BY \"order_index\" ASC"));
}

std::optional<CourseNode> AppDatabase::getCourseNodeByKey(qint64 courseVersionId, const QString &kpKey)
{
    return selectSingleRow<CourseNode>(QStringLiteral("\"course_version_id\" = ? AND \"kp_key\" = ?"),
                                       {courseVersionId, kpKey});
}

// ---- student assignments -----------------------------------------------------

void AppDatabase::assignStudent(qint64 courseVersionId, qint64 studentId)
{
    // With OR IGNORE, a row that would break a uniqueness constraint is skipped instead of raising
    // an error, and the stored assignment stays as it is.
    insert(StudentCourseAssignmentsCompanion::insert(studentId, courseVersionId), InsertMode::OrIgnore);
}

std::vector<StudentCourseAssignment> AppDatabase::getAssignmentsForCourse(qint64 courseVersionId)
{
    return selectRows<StudentCourseAssignment>(QStringLiteral("\"course_version_id\" = ?"), {courseVersionId});
}

Watch<std::vector<CourseVersion>> AppDatabase::watchAssignedCourses(qint64 studentId)
{
    // Both tables are named because a new assignment changes the result without touching
    // course_versions.
    return watch<std::vector<CourseVersion>>(
        {CourseVersion::table().name, StudentCourseAssignment::table().name},
        [this, studentId] { return getAssignedCoursesForStudent(studentId); });
}

std::vector<CourseVersion> AppDatabase::getAssignedCoursesForStudent(qint64 studentId)
{
    return queryRows<CourseVersion>(assignedCoursesSql(), {studentId});
}

Watch<std::vector<CourseStudentTreeInfo>> AppDatabase::watchCourseStudentTrees(qint64 teacherId)
{
    // The users table is listed as well, since a changed username alters both the text and the
    // order of these rows.
    return watch<std::vector<CourseStudentTreeInfo>>(
        {StudentCourseAssignment::table().name, CourseVersion::table().name, User::table().name},
        [this, teacherId] {
            std::vector<CourseStudentTreeInfo> out;
            for (const SqlRow &row : select(kCourseStudentTreesSql, {teacherId}))
                out.push_back(CourseStudentTreeInfo::fromRow(row));
            return out;
        });
}

// ---- remote course links -----------------------------------------------------

void AppDatabase::upsertCourseRemoteLink(qint64 courseVersionId, qint64 remoteCourseId)
{
    // OR REPLACE in SQLite deletes the rows that conflict on a unique key before it inserts, so
    // this write can displace an existing link. Use linkCourseUnlessHeld when another course's
    // hold on the remote id must be respected.
    insert(CourseRemoteLinksCompanion::insert(courseVersionId, remoteCourseId), InsertMode::OrReplace);
}

bool AppDatabase::linkCourseUnlessHeld(qint64 courseVersionId, qint64 remoteCourseId)
{
    // The lookup and the write share one transaction, so the holder that was checked still applies
    // when the link is written. If remote course 7 is held by version 3, linking version 5 to it
    // returns false and writes nothing, while linking version 3 again writes the link and returns
    // true.
    return transaction([&] {
        const std::optional<qint64> holder = getCourseVersionIdForRemoteCourse(remoteCourseId);
        if (holder && *holder != courseVersionId)
            return false;
        upsertCourseRemoteLink(courseVersionId, remoteCourseId);
        return true;
    });
}

std::optional<qint64> AppDatabase::getCourseVersionIdForRemoteCourse(qint64 remoteCourseId)
{
    const auto link = selectSingleRow<CourseRemoteLink>(QStringLiteral("\"remote_course_id\" = ?"), {remoteCourseId});
    // An empty result means that no course version is linked to this remote id, which
    // linkCourseUnlessHeld takes as free to claim.
    if (!link)
        return std::nullopt;
    return link->courseVersionId;
}

std::optional<qint64> AppDatabase::getRemoteCourseId(qint64 courseVersionId)
{
    const auto link = selectSingleRow<CourseRemoteLink>(QStringLiteral("\"course_version_id\" = ?"), {courseVersionId});
    if (!link)
        return std::nullopt;
    return link->remoteCourseId;
}

std::vector<AssignedRemoteCourseInfo> AppDatabase::getAssignedRemoteCoursesForStudent(qint64 studentId)
{
    std::vector<AssignedRemoteCourseInfo> out;
    for (const SqlRow &row : select(kAssignedRemoteCoursesSql, {studentId}))
        out.push_back(AssignedRemoteCourseInfo::fromRow(row));
    return out;
}
