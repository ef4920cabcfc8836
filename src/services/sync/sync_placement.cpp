// Placement of downloaded sessions and progress in local users and courses.
#include "services/sync/session_sync_service.h"
#include "models/user_roles.h"

#include "core/errors.h"
#include "db/app_database.h"
#include "security/pin_hasher.h"
#include "security/placeholder_markers.h"
#include "services/bundles/remote_teacher_identity_service.h"

#include <QRegularExpression>

namespace {
} // namespace

// Cuts an underscore followed by ten or more digits from the end of the trimmed subject.
// "Algebra_1700000000" becomes "Algebra", while "Algebra_2024" stays whole because four digits are
// too few. A subject made only of such a suffix comes back empty.
QString SessionSyncService::_stripVersionSuffix(const QString &subject)
{
    static const QRegularExpression versionSuffixPattern(QStringLiteral("_(\\d{10,})$"));
    QString trimmed = subject.trimmed();
    const QRegularExpressionMatch match = versionSuffixPattern.match(trimmed);
    if (match.hasMatch())
        trimmed.truncate(match.capturedStart());
    return trimmed;
}

QString SessionSyncService::_subjectMatchKey(const QString &subject)
{
    // Trim, lower-case, one blank per run of white space.
    return _stripVersionSuffix(subject).toLower().simplified();
}

// Tries the signed-in user first, then a local row that already carries the remote id, and creates
// a placeholder student only when both fail, so repeated downloads land on the same row.
qint64 SessionSyncService::_resolveLocalStudentId(const User &user, qint64 studentRemoteId,
                                                  const std::optional<QString> &username)
{
    if (user.remoteUserId && *user.remoteUserId == studentRemoteId)
        return user.id;
    const bool teacher = user.role == kTeacherRole;
    if (const std::optional<User> found = m_database.findUserByRemoteId(studentRemoteId)) {
        // A signed-in teacher takes over a known student who is filed under someone else. For a
        // signed-in student the stored teacher is left alone.
        if (teacher && found->teacherId != user.id)
            m_database.updateStudentTeacherId(found->id, user.id);
        return found->id;
    }
    const QString given = username.value_or(QString()).trimmed();
    // A missing or blank name is derived from the id: remote id 42 gives "student_42".
    const QString base = given.isEmpty() ? QStringLiteral("student_") + QString::number(studentRemoteId) : given;
    // A name taken by another local user would fail the insert at every run.
    const QString name = RemoteTeacherIdentityService::_buildUniquePlaceholderUsername(m_database, base);
    // Computed once, at first use, and shared by the placeholder rows created after it.
    static const QString placeholderHash = PinHasher::hash(QString::fromLatin1(PlaceholderMarkers::kRemoteUser));
    return m_database.createUser(name, placeholderHash, kStudentRole,
                                 teacher ? std::optional<qint64>(user.id) : std::nullopt, studentRemoteId);
}

std::optional<qint64> SessionSyncService::_resolveLocalTeacherId(const User &user, qint64 teacherRemoteId)
{
    // Ids below 1 count as no teacher. The caller then has to cope with an empty result, as
    // _placeCourse does.
    if (teacherRemoteId < 1)
        return std::nullopt;
    // Also taken when the current user has no remote id yet, since nothing then ties them to this
    // teacher.
    if (!user.remoteUserId || *user.remoteUserId != teacherRemoteId)
        return m_teacherIdentities.resolveOrCreateLocalTeacherId(m_database, teacherRemoteId);
    if (user.role == kTeacherRole)
        return user.id;
    // The id is the current user's own, but they are not a teacher; going on would hand courses to
    // a non-teacher account.
    throw StateError(QStringLiteral("Teacher remote id maps to non-teacher current user."));
}

std::optional<qint64> SessionSyncService::_findLocalCourseVersionBySubject(const QString &subject, qint64 teacherId)
{
    // Both sides are reduced to the same key, so "Linear  Algebra_1700000000" finds "linear
    // algebra". The first match in the order the database returns wins.
    const QString wanted = _subjectMatchKey(subject);
    // Without this check, a blank subject would match any course whose own key is empty.
    if (wanted.isEmpty())
        return std::nullopt;
    for (const CourseVersion &course : m_database.getCourseVersionsForTeacher(teacherId))
        if (_subjectMatchKey(course.subject) == wanted)
            return course.id;
    return std::nullopt;
}

std::optional<qint64> SessionSyncService::_findAssignedCourseVersionBySubject(qint64 studentId, const QString &subject)
{
    // Same matching as for a teacher's courses, but over those assigned to the student, so it also
    // works when no local teacher could be resolved.
    const QString wanted = _subjectMatchKey(subject);
    if (wanted.isEmpty())
        return std::nullopt;
    for (const CourseVersion &course : m_database.getAssignedCoursesForStudent(studentId))
        if (_subjectMatchKey(course.subject) == wanted)
            return course.id;
    return std::nullopt;
}

void SessionSyncService::_ensureCourseTeacher(qint64 courseVersionId, qint64 teacherId)
{
    // A course id that no longer exists is passed over silently, and a matching teacher causes no
    // write.
    const std::optional<CourseVersion> course = m_database.getCourseVersionById(courseVersionId);
    if (course && course->teacherId != teacherId)
        m_database.updateCourseVersionTeacherId(courseVersionId, teacherId);
}

void SessionSyncService::_bindRemoteCourseLinkIfNeeded(qint64 courseVersionId, qint64 remoteCourseId)
{
    // A valid link is never redirected: a course linked to 7 stays at 7 when 9 is offered. A
    // missing link, or one below 1, is set to 9.
    const std::optional<qint64> linked = m_database.getRemoteCourseId(courseVersionId);
    if (linked && *linked >= 1 && *linked != remoteCourseId)
        return;
    if (linked && *linked == remoteCourseId)
        return; // already in place; rewriting it would only renew created_at
    m_database.upsertCourseRemoteLink(courseVersionId, remoteCourseId);
}

qint64 SessionSyncService::_placeCourse(const User &user, qint64 remoteCourseId, const QString &subject,
                                        std::optional<qint64> localTeacherId)
{
    // Lookups run from the surest to the loosest: the stored link, the teacher's courses by
    // subject, then the student's assigned courses. The link comes first because it still holds
    // after a subject is renamed.
    std::optional<qint64> courseVersionId = m_database.getCourseVersionIdForRemoteCourse(remoteCourseId);
    if (!courseVersionId && localTeacherId)
        courseVersionId = _findLocalCourseVersionBySubject(subject, *localTeacherId);
    if (!courseVersionId && user.role == kStudentRole)
        courseVersionId = _findAssignedCourseVersionBySubject(user.id, subject);
    if (!courseVersionId) {
        // The name keeps any version suffix; only the matching key drops it. A blank subject is
        // stored as "Course".
        const QString name = subject.trimmed().isEmpty() ? QStringLiteral("Course") : subject.trimmed();
        // With no teacher resolved, the new course is filed under the current user, so it always
        // has an owner.
        courseVersionId =
            m_database.createCourseVersion(localTeacherId.value_or(user.id), name, std::nullopt, 1, QString());
    }
    // A course found by its link or through an assignment may still be filed under another
    // teacher, so ownership is aligned whichever way it was found.
    if (localTeacherId)
        _ensureCourseTeacher(*courseVersionId, *localTeacherId);
    _bindRemoteCourseLinkIfNeeded(*courseVersionId, remoteCourseId);
    return *courseVersionId;
}
