// The student's enrolments: install or update each enrolled course, link,
// assign and name it, and drop what is no longer enrolled.
#include "services/sync/enrollment_sync_service.h"

#include "core/errors.h"
#include "db/app_database.h"
#include "services/bundles/course_bundle_install.h"
#include "services/bundles/course_bundle_service.h"
#include "services/bundles/course_install_marks.h"
#include "services/bundles/marketplace_api_service.h"
#include "services/bundles/remote_teacher_identity_service.h"
#include "services/shell/secure_storage_service.h"

#include <QHash>
#include <QSet>

namespace {
// Rethrows the stored exception just to read its text. The pointer must hold an exception, since
// rethrowing a null one is undefined. Something thrown that is not a std::exception carries no
// message to read, so it gets a fixed sentence.
QString failureText(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown failure.");
    }
}
} // namespace

// Handles the enrolments one by one, so a course that fails does not stop the next, then removes
// and repairs, and reports the failures last. The user and the list are taken by value because the
// coroutine still needs them after it has been suspended.
QCoro::Task<void> EnrollmentSyncService::_syncStudentEnrollments(User user, QList<EnrollmentSummary> enrollments,
                                                                 qint64 remoteUserId)
{
    QSet<qint64> enrolled;
    int failures = 0;
    QString firstFailure;
    for (const EnrollmentSummary &enrollment : enrollments) {
        if (enrollment.courseId < 1)
            continue;
        // A course whose enrolment fails still counts as enrolled, so a
        // failure never removes the student's data of it below.
        enrolled.insert(enrollment.courseId);
        try {
            co_await _syncStudentEnrollment(user, enrollment, remoteUserId);
        } catch (const std::exception &e) {
            // The count is tested before it goes up, so just the first text is kept. With three
            // failing courses the final error reads "3 course(s)" followed by the message of the
            // first.
            if (failures++ == 0)
                firstFailure = QString::fromUtf8(e.what());
        }
    }

    // With courses 4 and 7 assigned and 7 still enrolled, course 4 is removed. An empty enrolment
    // list therefore removes every assigned remote course of this student.
    for (const AssignedRemoteCourseInfo &assigned : m_database.getAssignedRemoteCoursesForStudent(user.id))
        if (!enrolled.contains(assigned.remoteCourseId))
            _removeRemoteCourseFromStudent(user.id, assigned.remoteCourseId);
    // Has to follow the loop above: it finds its targets through the links which that loop writes.
    _repairStudentStaleDuplicateCourses(user, enrollments);

    // Thrown at the very end, so a failed course does not hold up the removal and the repair.
    if (failures > 0)
        throw StateError(QStringLiteral("Enrollment sync failed for %1 course(s). First failure: %2")
                             .arg(failures)
                             .arg(firstFailure));
}

// Brings one course up to date under its install mark: find the teacher, see what is installed,
// download if needed, then link, assign and name. The installed version is written as the last
// step, so a failure on the way leaves the old record and the next run tries again.
QCoro::Task<void> EnrollmentSyncService::_syncStudentEnrollment(User user, EnrollmentSummary enrollment,
                                                                qint64 remoteUserId)
{
    const qint64 courseId = enrollment.courseId;
    const qint64 teacherId =
        m_teacherIdentities.resolveOrCreateLocalTeacherId(m_database, enrollment.teacherId, enrollment.teacherName);
    const qint64 latest = enrollment.latestBundleVersionId.value_or(0);
    // No bundle on the server yet, a missing id counting as 0: there is nothing to install or
    // assign. A local version already linked still gets its teacher set, unless it is another
    // account's own course.
    if (latest < 1) {
        const std::optional<qint64> local = m_database.getCourseVersionIdForRemoteCourse(courseId);
        if (local && !CourseBundleInstall::isAnotherAccountsCourse(m_database, *local, user.id))
            _ensureCourseTeacher(*local, teacherId);
        co_return;
    }

    // One install of a remote course at a time in this process: the
    // marketplace download takes the same mark.
    const CourseInstallMarks::Mark mark = co_await CourseInstallMarks::acquire(courseId);
    // Read after the mark is held, not before. An install of the same course that finished while
    // this one waited is then seen here and not done a second time.
    const std::optional<qint64> installed =
        co_await m_secureStorage.readInstalledCourseBundleVersion(courseId, remoteUserId);
    std::optional<qint64> local = m_database.getCourseVersionIdForRemoteCourse(courseId);
    // Her teacher signed in on this device too and the linked version is the
    // teacher's own course: she studies it as it is here. Nothing is loaded
    // over it, and its owner, link and name stay as the teacher keeps them.
    if (local && CourseBundleInstall::isAnotherAccountsCourse(m_database, *local, user.id)) {
        // The latest version is recorded as installed although nothing was fetched, because the
        // teacher's copy stands in for it.
        m_database.assignStudent(*local, user.id);
        co_await m_secureStorage.writeInstalledCourseBundleVersion(courseId, remoteUserId, latest);
        co_return;
    }
    if (local)
        _ensureCourseTeacher(*local, teacherId);
    // Installed 5 and latest 7 downloads; installed 7 and latest 7 skips to the shared steps
    // below. Without a local version or without a record the numbers do not matter and the bundle
    // is fetched.
    if (!local || !installed || latest > *installed) {
        // A version the bundle itself refused is not fetched again, after a
        // restart either; the run reports why until the server offers
        // another one or a forced pull.
        const std::optional<RefusedBundleVersion> refused =
            co_await m_secureStorage.readRefusedCourseBundleVersion(courseId, remoteUserId);
        // The refusal holds for exactly that version: if 7 was refused, 7 fails here with the
        // saved reason, while 8 goes on to the download.
        if (refused && refused->bundleVersionId == latest)
            throw StateError(refused->message);
        // A transfer that broke off waits a growing pause before the next.
        const auto cutKey = qMakePair(remoteUserId, courseId);
        // The pause is kept per user and course and binds just the version that broke off. Until
        // it is over, the earlier failure's message is thrown again without touching the network.
        if (const auto cut = m_cutTransfers.constFind(cutKey);
            cut != m_cutTransfers.constEnd() && cut->bundleVersionId == latest && _now() < cut->retryAt)
            throw StateError(cut->message);
        // Filled during the fetch and read by classifyFailure afterwards, so it has to outlive the
        // try block.
        CourseBundleInstall::FetchReport report;
        // The exception is stored and handled after the block because co_await is not allowed
        // inside a catch handler, and recording a refusal below has to await.
        std::exception_ptr failure;
        std::optional<CourseVersion> imported;
        bool adopted = false;
        try {
            imported =
                co_await _downloadAndImportCourse(latest, enrollment, local, teacherId, &report, user.id, &adopted);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            switch (CourseBundleInstall::classifyFailure(failure, report)) {
            case CourseBundleInstall::InstallFailure::Bundle:
                // The text is saved with the version, so a later run can give the same reason at
                // the check above without fetching.
                co_await m_secureStorage.writeRefusedCourseBundleVersion(courseId, remoteUserId, latest,
                                                                         failureText(failure));
                break;
            case CourseBundleInstall::InstallFailure::CutTransfer: {
                CutTransfer &cut = m_cutTransfers[cutKey];
                // Breaks counted for another version do not lengthen the pause for this one.
                if (cut.bundleVersionId != latest) {
                    cut = CutTransfer();
                    cut.bundleVersionId = latest;
                }
                // The pause doubles with each break: at the third one the count is 3 and the first
                // pause is shifted by two places, so it is four times as long. The cap of 16
                // limits the shift to 15 places, and the longest pause then limits the result.
                cut.count = std::min(cut.count + 1, 16);
                const qint64 pause =
                    std::min<qint64>(kCutTransferFirstPauseSeconds << (cut.count - 1), kCutTransferLongestPauseSeconds);
                cut.retryAt = _now().addSecs(pause);
                cut.message = failureText(failure);
                break;
            }
            case CourseBundleInstall::InstallFailure::Transfer:
            case CourseBundleInstall::InstallFailure::Local:
                // Tried again at the next run, with the reason shown now.
                break;
            }
            // Each kind of failure ends here. The caller counts it, and neither the link nor the
            // installed version below is written.
            std::rethrow_exception(failure);
        }
        m_cutTransfers.remove(cutKey);
        // A refusal still held at this point belongs to another version, since one for the latest
        // has thrown above. The successful install makes it obsolete.
        if (refused)
            co_await m_secureStorage.forgetRefusedCourseBundleVersion(courseId, remoteUserId);
        if (adopted) {
            // The teacher's own copy, linked now: studied as the teacher keeps
            // it, under the teacher's name for it, as on every later run.
            m_database.assignStudent(imported->id, user.id);
            co_await m_secureStorage.writeInstalledCourseBundleVersion(courseId, remoteUserId, latest);
            co_return;
        }
        // For a first install this is the first local id known. The steps below need one in either
        // case, downloaded or already up to date.
        local = imported->id;
    }

    // These steps also run when nothing was downloaded, so each run puts a changed teacher, link,
    // assignment or name right again.
    _ensureCourseTeacher(*local, teacherId);
    m_database.upsertCourseRemoteLink(*local, courseId);
    m_database.assignStudent(*local, user.id);
    _ensureCourseSubject(*local, enrollment.courseSubject);
    // The bundle's prompt metadata is not applied here: only the student's
    // own marketplace download applies it.
    co_await m_secureStorage.writeInstalledCourseBundleVersion(courseId, remoteUserId, latest);
}

// Fetches the bundle, then either hands over the teacher's own unlinked copy or loads the fetched
// folder. The report and the adopted flag are written through pointers that must stay valid until
// the coroutine ends. The flag is set to true but not to false, so the caller initialises it.
QCoro::Task<CourseVersion> EnrollmentSyncService::_downloadAndImportCourse(qint64 bundleVersionId,
                                                                          EnrollmentSummary enrollment,
                                                                          std::optional<qint64> localCourseVersionId,
                                                                          qint64 teacherId,
                                                                          CourseBundleInstall::FetchReport *report,
                                                                          std::optional<qint64> studentId,
                                                                          bool *adopted)
{
    const QString name = enrollment.courseSubject;
    const CourseBundleInstall::FetchedBundle fetched =
        co_await CourseBundleInstall::fetchBundle(m_marketplace, bundleVersionId, name, report);
    if (studentId && !localCourseVersionId) {
        // Her teacher loaded this very course here and never synchronised:
        // a second copy would leave the teacher's own unlinked and its upload
        // refused, so the teacher's copy takes the link.
        std::optional<qint64> own;
        // If the search throws, nobody else will use the fetched folder, so it is deleted before
        // the error goes on.
        try {
            own = co_await CourseBundleInstall::findTeachersOwnCopy(m_database, teacherId, *studentId, name,
                                                                   fetched.folder);
        } catch (...) {
            CourseBundleService::discardExtractedFolder(fetched.folder);
            throw;
        }
        // The link is taken if no other version holds it. If one does, the code falls through and
        // loads the fetched folder. After adoption that folder is not needed, as the teacher's
        // copy keeps its own.
        if (own && m_database.linkCourseUnlessHeld(*own, enrollment.courseId)) {
            CourseBundleService::discardExtractedFolder(fetched.folder);
            const std::optional<CourseVersion> course = m_database.getCourseVersionById(*own);
            if (!course)
                throw StateError(QStringLiteral("Course version %1 not found.").arg(*own));
            if (adopted)
                *adopted = true;
            co_return *course;
        }
    }
    const CourseLoadResult result = CourseBundleInstall::loadFetchedBundle(
        m_courseService, m_database, name, localCourseVersionId, fetched.folder, teacherId);
    // A result without a course row counts as a failure even if it says ok, because the row is
    // dereferenced below.
    if (!result.ok || !result.courseVersion)
        throw StateError(result.message);
    co_return *result.courseVersion;
}

// Writes just when the teacher differs. A version that no longer exists is passed over without an
// error.
void EnrollmentSyncService::_ensureCourseTeacher(qint64 courseVersionId, qint64 teacherId)
{
    const std::optional<CourseVersion> course = m_database.getCourseVersionById(courseVersionId);
    if (course && course->teacherId != teacherId)
        m_database.updateCourseVersionTeacherId(courseVersionId, teacherId);
}

// An empty name from the server keeps the local one. Both sides are compared trimmed, so " Algebra
// " against "Algebra" causes no write.
void EnrollmentSyncService::_ensureCourseSubject(qint64 courseVersionId, const QString &subject)
{
    const QString trimmed = subject.trimmed();
    if (trimmed.isEmpty())
        return;
    const std::optional<CourseVersion> course = m_database.getCourseVersionById(courseVersionId);
    if (course && course->subject.trimmed() != trimmed)
        m_database.updateCourseVersionSubject(courseVersionId, trimmed);
}

// Moves the student's data from unlinked reload copies into the linked version of the same course.
// An unlinked "Algebra_1700000000" is folded into the version linked to the enrolled "Algebra".
void EnrollmentSyncService::_repairStudentStaleDuplicateCourses(const User &user,
                                                                const QList<EnrollmentSummary> &enrollments)
{
    QHash<QString, qint64> targets;
    // Keyed by normalised name, so of two enrolments with the same name the later one becomes the
    // target. Courses without a valid id or a local link give no target.
    for (const EnrollmentSummary &enrollment : enrollments)
        if (const std::optional<qint64> linked = enrollment.courseId < 1
                ? std::nullopt
                : m_database.getCourseVersionIdForRemoteCourse(enrollment.courseId))
            targets.insert(_normalizeCourseName(enrollment.courseSubject), *linked);
    if (targets.isEmpty())
        return;
    for (const CourseVersion &course : m_database.getAssignedCoursesForStudent(user.id)) {
        if (m_database.getRemoteCourseId(course.id).value_or(0) >= 1)
            continue;
        if (!_hasVersionSuffix(course.subject))
            continue;
        const auto target = targets.constFind(_normalizeCourseName(_stripVersionSuffix(course.subject)));
        // Without the second test a course could be migrated onto itself and then cleaned up.
        if (target == targets.constEnd() || *target == course.id)
            continue;
        // The data has to move before the cleanup, which may drop the course once nobody uses it.
        m_database.migrateStudentCourseData(course.id, user.id, *target);
        _cleanupCourseIfOrphaned(course.id, user.id);
    }
}

// Deletes the student's data of assigned courses whose teacher is missing or has another role than
// "teacher", then cleans up the course. Courses linked to a remote one are kept whatever their
// teacher is.
void EnrollmentSyncService::_autoApproveLegacyCoursesWithoutTeacher(qint64 studentId)
{
    for (const CourseVersion &course : m_database.getAssignedCoursesForStudent(studentId)) {
        const std::optional<User> teacher = m_database.getUserById(course.teacherId);
        if (teacher && teacher->role == QLatin1String("teacher"))
            continue;
        if (m_database.getRemoteCourseId(course.id).value_or(0) >= 1)
            continue;
        m_database.deleteStudentCourseData(course.id, studentId);
        _cleanupCourseIfOrphaned(course.id, studentId);
    }
}

// Matches an underscore and at least ten digits at the end of the name: "Algebra_1700000000" has
// the suffix, "Algebra_2024" does not. Testing and stripping share this one pattern, so they
// cannot disagree.
const QRegularExpression &EnrollmentSyncService::_versionSuffixPattern()
{
    static const QRegularExpression pattern(QStringLiteral("_(\\d{10,})$"));
    return pattern;
}

// Trims first, because the digits must stand at the very end to match, then cuts from the
// underscore on. One suffix is removed, and a name without any comes back trimmed.
QString EnrollmentSyncService::_stripVersionSuffix(const QString &name)
{
    QString trimmed = name.trimmed();
    const QRegularExpressionMatch match = _versionSuffixPattern().match(trimmed);
    if (match.hasMatch())
        trimmed.truncate(match.capturedStart());
    return trimmed;
}

bool EnrollmentSyncService::_hasVersionSuffix(const QString &name)
{
    return _versionSuffixPattern().match(name.trimmed()).hasMatch();
}

// Makes names comparable: "  Linear   Algebra" becomes "linear algebra". A version suffix stays
// in, so callers that want to ignore it strip it first.
QString EnrollmentSyncService::_normalizeCourseName(const QString &name)
{
    return name.trimmed().toLower().simplified();
}
