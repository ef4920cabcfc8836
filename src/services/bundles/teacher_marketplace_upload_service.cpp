/*
 * Finds or creates the server course for a local course version, makes sure it has a bundle, then
 * uploads the bundle file and makes an approved course visible. resolveUploadTarget comes first;
 * the ids and approval status it returns steer uploadBundleAndPublish. The link between version
 * and server course is kept in the database, and each write of it here goes through one helper
 * that throws when the link is refused.
 */
#include "services/bundles/teacher_marketplace_upload_service.h"

#include "core/errors.h"
#include "db/app_database.h"

#include <QDir>
#include <QRegularExpression>

TeacherMarketplaceUploadService::TeacherMarketplaceUploadService(AppDatabase &database,
                                                                 MarketplaceApiService &marketplace)
    : m_database(database), m_marketplace(marketplace)
{
}

// Case, outer spaces and runs of inner spaces do not count: "  Algebra   I " and "algebra i" give
// the same key.
QString TeacherMarketplaceUploadService::_normalizeCourseName(const QString &name)
{
    // Every Unicode space counts, as in the enrolment synchronisation.
    return name.toLower().simplified();
}

void TeacherMarketplaceUploadService::_linkUnlessHeld(qint64 courseVersionId, qint64 remoteCourseId,
                                                      const QString &courseName)
{
    // The exception ends resolveUploadTarget before it returns a target, so its caller has no
    // bundle id to upload to.
    if (!m_database.linkCourseUnlessHeld(courseVersionId, remoteCourseId))
        throw StateError(_linkHeldMessage(m_database, remoteCourseId, courseName));
}

QString TeacherMarketplaceUploadService::_linkHeldMessage(AppDatabase &database, qint64 remoteCourseId,
                                                          const QString &courseName)
{
    // Two cards of one name look alike: the holder is told by its folder,
    // which its card shows.
    const std::optional<qint64> holder = database.getCourseVersionIdForRemoteCourse(remoteCourseId);
    // No holder, no version row and a blank path all end in an empty folder, which selects the
    // message without a path.
    const std::optional<CourseVersion> course = holder ? database.getCourseVersionById(*holder) : std::nullopt;
    const QString folder = course ? course->sourcePath.value_or(QString()).trimmed() : QString();
    if (folder.isEmpty())
        return QStringLiteral("The server course \"%1\" is linked to the other card of this course, which has no "
                              "folder yet; load this folder into that card with Reload Course, or rename this one "
                              "first.")
            .arg(courseName.trimmed());
    // Both values go into one arg call, so a course name that itself contains %2 is not filled
    // with the folder.
    return QStringLiteral("The server course \"%1\" is linked to the other card of this course, the one with the "
                          "folder \"%2\"; upload from that card, or rename this one first.")
        .arg(courseName.trimmed(), QDir::toNativeSeparators(folder));
}

// The parameters are taken by value because the coroutine uses them after suspending, when a
// caller's temporaries may be gone.
QCoro::Task<ResolvedUploadTarget> TeacherMarketplaceUploadService::resolveUploadTarget(QString courseName,
                                                                                       qint64 courseVersionId,
                                                                                       QList<qint64> subjectLabelIds)
{
    const std::optional<qint64> linked = m_database.getRemoteCourseId(courseVersionId);
    const QList<TeacherCourseSummary> courses = co_await m_marketplace.listTeacherCourses();
    const QString key = _normalizeCourseName(courseName);

    // The stored link comes first: a name match would move another local
    // version's link (the same course loaded twice) to this one, and the
    // course synchronisation would then fold that version away.
    std::optional<TeacherCourseSummary> matched;
    if (linked && *linked >= 1)
        for (const TeacherCourseSummary &course : courses)
            if (course.courseId == *linked) {
                matched = course;
                break;
            }
    // Reached without a link, or when the linked course is not in the fetched list. If several
    // courses share the name, the first in list order wins.
    if (!matched)
        for (const TeacherCourseSummary &course : courses)
            if (_normalizeCourseName(course.subject) == key) {
                matched = course;
                break;
            }

    qint64 remoteId = 0;
    if (matched) {
        remoteId = matched->courseId;
        // An empty optional compares unequal to any number, so an unlinked version gets its link
        // here, while a course found by its link needs no write.
        if (linked != remoteId)
            _linkUnlessHeld(courseVersionId, remoteId, courseName);
    }
    if (remoteId < 1) {
        const TeacherCourseSummary created = co_await m_marketplace.createTeacherCourse(courseName, subjectLabelIds);
        remoteId = created.courseId;
        _linkUnlessHeld(courseVersionId, remoteId, courseName);
    }

    // Kept outside the try block because the fallback below has to co_await, which C++ does not
    // allow inside a catch handler.
    std::optional<EnsureBundleResult> ensured;
    try {
        ensured = co_await m_marketplace.ensureBundle(remoteId, courseName);
    } catch (const MarketplaceApiException &e) {
        // A 404 leaves ensured empty and leads to the fallback; other API errors go to the caller.
        if (e.statusCode() != 404)
            throw;
    }
    if (ensured) {
        _linkUnlessHeld(courseVersionId, ensured->courseId, courseName);
        co_return ResolvedUploadTarget{ensured->courseId, ensured->bundleId,
                                       matched ? matched->approvalStatus : QStringLiteral("pending")};
    }

    // The server no longer has that course: start a new one.
    const TeacherCourseSummary created = co_await m_marketplace.createTeacherCourse(courseName, subjectLabelIds);
    // Linked before the bundle is requested, so the new course stays recorded if the next call
    // throws. A second 404 is not caught.
    _linkUnlessHeld(courseVersionId, created.courseId, courseName);
    const EnsureBundleResult again = co_await m_marketplace.ensureBundle(created.courseId, courseName);
    _linkUnlessHeld(courseVersionId, again.courseId, courseName);
    co_return ResolvedUploadTarget{again.courseId, again.bundleId, created.approvalStatus};
}

QCoro::Task<nlohmann::json> TeacherMarketplaceUploadService::uploadBundleAndPublish(QString bundlePath,
                                                                                     QString courseName,
                                                                                     ResolvedUploadTarget target)
{
    nlohmann::json answer = co_await m_marketplace.uploadBundle(bundlePath, target.bundleId, courseName);
    // Setting a string key on a JSON array, string or number would throw, so a reply that is not
    // an object is replaced by an empty one.
    if (!answer.is_object())
        answer = nlohmann::json::object();
    if (target.approvalStatus == QLatin1String("approved")) {
        std::optional<MarketplaceApiException> publishError;
        try {
            co_await m_marketplace.updateCourseVisibility(target.courseId);
        } catch (const MarketplaceApiException &e) {
            publishError = e;
        }
        // The upload has already succeeded here, so the exception carries its answer along with
        // the publish error, letting the caller tell this case from a failed upload.
        if (publishError)
            throw PublishAfterUploadException(*publishError, answer);
        answer["approval_status"] = "approved";
    } else {
        answer["approval_status"] = "pending";
    }
    co_return answer;
}
