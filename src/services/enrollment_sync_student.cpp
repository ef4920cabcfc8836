// The student's enrolments: install or update each enrolled course, link,
// assign and name it, and drop what is no longer enrolled.
#include "services/enrollment_sync_service.h"

#include "core/errors.h"
#include "core/json_depth.h"
#include "db/app_database.h"
#include "services/course_bundle_install.h"
#include "services/course_install_marks.h"
#include "services/marketplace_api_service.h"
#include "services/prompt_bundle_metadata.h"
#include "services/remote_teacher_identity_service.h"
#include "services/secure_storage_service.h"

#include <QHash>
#include <QSet>

// Handles the enrolments one after another, then cleans up, then reports failures. The list must
// be the student's complete set: an assigned remote course missing from it is removed, and an
// empty list removes them all. The parameters are taken by value because the coroutine still needs
// them after it suspends.
QCoro::Task<void> EnrollmentSyncService::_syncStudentEnrollments(User user, QList<EnrollmentSummary> enrollments,
                                                                 qint64 remoteUserId)
{
    QSet<qint64> enrolled;
    int failures = 0;
    QString firstFailure;
    for (const EnrollmentSummary &enrollment : enrollments) {
        // Ids below 1 name no remote course, here and in the link checks further down.
        if (enrollment.courseId < 1)
            continue;
        // A course whose enrolment fails still counts as enrolled, so a
        // failure never removes the student's data of it below.
        enrolled.insert(enrollment.courseId);
        try {
            co_await _syncStudentEnrollment(user, enrollment, remoteUserId);
        } catch (const std::exception &e) {
            // Only the first message is kept while the count goes on, and the loop continues with
            // the next course.
            if (failures++ == 0)
                firstFailure = QString::fromUtf8(e.what());
        }
    }

    for (const AssignedRemoteCourseInfo &assigned : m_database.getAssignedRemoteCoursesForStudent(user.id))
        if (!enrolled.contains(assigned.remoteCourseId))
            _removeRemoteCourseFromStudent(user.id, assigned.remoteCourseId);
    // Runs after the loop so that the links made there can serve as merge targets.
    _repairStudentStaleDuplicateCourses(user, enrollments);

    // Thrown only now, so one bad course blocks neither the others nor the clean-up. With two of
    // five failing, the message says 2 and quotes the earlier one.
    if (failures > 0)
        throw StateError(QStringLiteral("Enrollment sync failed for %1 course(s). First failure: %2")
                             .arg(failures)
                             .arg(firstFailure));
}

// Brings one enrolled course up to date: settle the local teacher, take the mark, import if
// needed, then link, assign and name the course, apply prompts and record the version. An
// exception at any step leaves the later steps undone.
QCoro::Task<void> EnrollmentSyncService::_syncStudentEnrollment(User user, EnrollmentSummary enrollment,
                                                                qint64 remoteUserId)
{
    const qint64 courseId = enrollment.courseId;
    const qint64 teacherId =
        m_teacherIdentities.resolveOrCreateLocalTeacherId(m_database, enrollment.teacherId, enrollment.teacherName);
    const qint64 latest = enrollment.latestBundleVersionId.value_or(0);
    // Without a bundle there is nothing to install: a course already here gets its teacher
    // corrected, but is neither linked nor assigned.
    if (latest < 1) {
        if (const std::optional<qint64> local = m_database.getCourseVersionIdForRemoteCourse(courseId))
            _ensureCourseTeacher(*local, teacherId);
        co_return;
    }

    // One install of a remote course at a time in this process: the
    // marketplace download takes the same mark.
    const CourseInstallMarks::Mark mark = co_await CourseInstallMarks::acquire(courseId);
    // Read only once the mark is held, because the install waited for may have changed both the
    // recorded version and the local course.
    const std::optional<qint64> installed =
        co_await m_secureStorage.readInstalledCourseBundleVersion(courseId, remoteUserId);
    std::optional<qint64> local = m_database.getCourseVersionIdForRemoteCourse(courseId);
    if (local)
        _ensureCourseTeacher(*local, teacherId);
    std::optional<nlohmann::ordered_json> metadata;
    // A course that another account here keeps as its own (the teacher's, on
    // a shared device) is studied as it is: never loaded over nor re-linked.
    const bool othersCourse = local && CourseBundleInstall::isAnotherAccountsCourse(m_database, *local, user.id);
    // The record belongs to this course and this remote user. With 5 recorded and 7 offered the
    // bundle is fetched; with 7 recorded it is not. A missing record also causes a fetch, even
    // when a local course exists.
    if (!othersCourse && (!local || !installed || latest > *installed)) {
        // A version that could not be installed is not fetched again; the
        // run reports why until the server offers another one.
        if (const std::exception_ptr refused = CourseInstallMarks::refused(courseId, latest))
            std::rethrow_exception(refused);
        std::exception_ptr failure;
        std::optional<ImportedCourse> imported;
        // Only these two exception types count as a refusal. Others, such as
        // MarketplaceApiException, pass straight through unremembered, so the next run tries the
        // same version again.
        try {
            imported = co_await _downloadAndImportCourse(latest, enrollment, local, teacherId);
        } catch (const StateError &) {
            failure = std::current_exception();  // the bundle or the course was refused
        } catch (const FormatException &) {
            failure = std::current_exception();
        }
        if (failure) {
            CourseInstallMarks::rememberRefused(courseId, latest, failure);
            std::rethrow_exception(failure);
        }
        CourseInstallMarks::forgetRefused(courseId);
        // The import decides the id from here on; it need not be the one looked up above.
        local = imported->course.id;
        metadata = std::move(imported->promptMetadata);
    }

    // A value is certain here: without a local course the import branch ran and set it, and
    // another account's course implies one. The teacher is checked again because the import may
    // have produced a different course version.
    _ensureCourseTeacher(*local, teacherId);
    m_database.upsertCourseRemoteLink(*local, courseId);
    m_database.assignStudent(*local, user.id);
    _ensureCourseSubject(*local, enrollment.courseSubject);
    // The teacher's prompts of a newly installed version, by the rules of the
    // marketplace download (newer version only, local edits kept); before the
    // installed version moves on, which those rules compare against.
    if (metadata) {
        if (const std::optional<CourseVersion> course = m_database.getCourseVersionById(*local))
            co_await PromptBundleMetadata::_applyPromptMetadata(latest, *course, *metadata, courseId, m_database,
                                                                m_secureStorage, &m_promptRepository, user);
    }
    // Recorded last, so that a failure in an earlier step keeps the old number and the next run
    // goes through the import again.
    co_await m_secureStorage.writeInstalledCourseBundleVersion(courseId, remoteUserId, latest);
}

// Fetches the bundle, checks its prompt metadata and loads the folder into a course version. The
// StateErrors thrown here are what the caller remembers as a refusal of this bundle version. The
// depth check precedes the load, so metadata that is too deep changes no course.
QCoro::Task<EnrollmentSyncService::ImportedCourse>
EnrollmentSyncService::_downloadAndImportCourse(qint64 bundleVersionId, EnrollmentSummary enrollment,
                                                std::optional<qint64> localCourseVersionId, qint64 teacherId)
{
    const QString name = enrollment.courseSubject;
    CourseBundleInstall::FetchedBundle fetched =
        co_await CourseBundleInstall::fetchBundle(m_marketplace, bundleVersionId, name);
    // The teacher's metadata is walked and copied recursively from here on.
    if (fetched.promptMetadata && JsonDepth::exceeds(*fetched.promptMetadata))
        throw StateError(QStringLiteral("Prompt metadata is nested too deeply (more than %1 levels).")
                             .arg(JsonDepth::kMaxDepth));
    const CourseLoadResult result = CourseBundleInstall::loadFetchedBundle(
        m_courseService, m_database, name, localCourseVersionId, fetched.folder, teacherId);
    // Success without a course version is treated as a failure too, since the result is
    // dereferenced below.
    if (!result.ok || !result.courseVersion)
        throw StateError(result.message);
    co_return ImportedCourse{*result.courseVersion, std::move(fetched.promptMetadata)};
}

// Writes only when the teacher differs, and does nothing when the course does not exist.
void EnrollmentSyncService::_ensureCourseTeacher(qint64 courseVersionId, qint64 teacherId)
{
    const std::optional<CourseVersion> course = m_database.getCourseVersionById(courseVersionId);
    if (course && course->teacherId != teacherId)
        m_database.updateCourseVersionTeacherId(courseVersionId, teacherId);
}

// A blank subject keeps the present name. The comparison ignores outer spaces, so a stored subject
// that differs only in those is not rewritten.
void EnrollmentSyncService::_ensureCourseSubject(qint64 courseVersionId, const QString &subject)
{
    const QString trimmed = subject.trimmed();
    if (trimmed.isEmpty())
        return;
    const std::optional<CourseVersion> course = m_database.getCourseVersionById(courseVersionId);
    if (course && course->subject.trimmed() != trimmed)
        m_database.updateCourseVersionSubject(courseVersionId, trimmed);
}

// Merges old unlinked copies of a course into the version now linked to the enrolment. A copy is
// recognised by its name alone: "Algebra_1700000000" loses its suffix and matches the enrolment
// "algebra".
void EnrollmentSyncService::_repairStudentStaleDuplicateCourses(const User &user,
                                                                const QList<EnrollmentSummary> &enrollments)
{
    // Maps normalised subject to linked course version; when two enrolments share a subject, the
    // later one wins.
    QHash<QString, qint64> targets;
    for (const EnrollmentSummary &enrollment : enrollments)
        if (const std::optional<qint64> linked = enrollment.courseId < 1
                ? std::nullopt
                : m_database.getCourseVersionIdForRemoteCourse(enrollment.courseId))
            targets.insert(_normalizeCourseName(enrollment.courseSubject), *linked);
    if (targets.isEmpty())
        return;
    for (const CourseVersion &course : m_database.getAssignedCoursesForStudent(user.id)) {
        // A course with its own remote link is never a stale copy, whatever its name.
        if (m_database.getRemoteCourseId(course.id).value_or(0) >= 1)
            continue;
        if (!_hasVersionSuffix(course.subject))
            continue;
        const auto target = targets.constFind(_normalizeCourseName(_stripVersionSuffix(course.subject)));
        // The second test keeps a course from being migrated into itself.
        if (target == targets.constEnd() || *target == course.id)
            continue;
        // The student's data must move before the clean-up, which may find the old course
        // orphaned.
        m_database.migrateStudentCourseData(course.id, user.id, *target);
        _cleanupCourseIfOrphaned(course.id);
    }
}

// Deletes the student's data of assigned courses that have neither a remote link nor an owner with
// the teacher role, then cleans up each such course. A missing owner and one with another role are
// treated alike.
void EnrollmentSyncService::_autoApproveLegacyCoursesWithoutTeacher(qint64 studentId)
{
    for (const CourseVersion &course : m_database.getAssignedCoursesForStudent(studentId)) {
        const std::optional<User> teacher = m_database.getUserById(course.teacherId);
        if (teacher && teacher->role == QLatin1String("teacher"))
            continue;
        if (m_database.getRemoteCourseId(course.id).value_or(0) >= 1)
            continue;
        m_database.deleteStudentCourseData(course.id, studentId);
        _cleanupCourseIfOrphaned(course.id);
    }
}

const QRegularExpression &EnrollmentSyncService::_versionSuffixPattern()
{
    // An underscore and at least ten digits at the very end: "Algebra_1700000000" matches,
    // "Algebra_2024" does not. Built once and shared by the two helpers below, so they agree on
    // what a suffix is.
    static const QRegularExpression pattern(QStringLiteral("_(\\d{10,})$"));
    return pattern;
}

QString EnrollmentSyncService::_stripVersionSuffix(const QString &name)
{
    QString trimmed = name.trimmed();
    const QRegularExpressionMatch match = _versionSuffixPattern().match(trimmed);
    // Cuts from the underscore on; a name without a suffix comes back merely trimmed.
    if (match.hasMatch())
        trimmed.truncate(match.capturedStart());
    return trimmed;
}

bool EnrollmentSyncService::_hasVersionSuffix(const QString &name)
{
    return _versionSuffixPattern().match(name.trimmed()).hasMatch();
}

// Makes names comparable: "  Linear   ALGEBRA " becomes "linear algebra". Both sides of the
// look-up in the duplicate repair must pass through it.
QString EnrollmentSyncService::_normalizeCourseName(const QString &name)
{
    return name.trimmed().toLower().simplified();
}
