// The course upload of a course card: check the folder, find or create the
// server course, write the bundle with its prompt metadata, skip an upload
// whose content the newest server version already has, let the teacher
// confirm the knowledge-point differences, upload and report.

#include "ui/pages/teacher_home_page.h"

#include "app/app_context.h"
#include "core/errors.h"
#include "db/app_database.h"
#include "l10n/app_localizations.h"
#include "services/shell/app_services.h"
#include "services/bundles/bundle_worker.h"
#include "services/tutoring/course_service.h"
#include "services/sync/enrollment_sync_service.h"
#include "services/bundles/marketplace_api_service.h"
#include "services/shell/secure_storage_service.h"
#include "services/bundles/teacher_marketplace_upload_service.h"
#include "ui/models/record_list_model.h"

#include <QFile>

namespace {
// The flow runs on after the page has gone; its texts come from the table
// directly, never through the page.
QString text(const char *key)
{
    const QString name = QString::fromLatin1(key);
    AppLocalizations *l = AppContext::l10n();
    return l ? l->text(name) : name;
}

// The bundle version that holds the uploaded content: the answer's, else
// (an "unchanged" answer without one) the newest listed.
std::optional<qint64> storedVersion(const nlohmann::json &answer, const QList<TeacherBundleVersionSummary> &versions)
{
    const auto it = answer.is_object() ? answer.find("bundle_version_id") : answer.end();
    if (it != answer.end() && it->is_number_integer() && it->get<qint64>() >= 1)
        return it->get<qint64>();
    if (!versions.isEmpty() && versions.first().bundleVersionId >= 1)
        return versions.first().bundleVersionId;
    return std::nullopt;
}

void removeIfPresent(const QString &path)
{
    if (!path.isEmpty() && QFile::exists(path))
        QFile::remove(path);
}
} // namespace

QCoro::Task<CourseKpDiffSummary> TeacherHomePage::_buildKpDiffAgainstLatestBundle(
    std::shared_ptr<MarketplaceApiService> api, QString courseName, qint64 bundleVersionId, QString folderPath)
{
    const QString path = CourseBundleService::createTempBundlePath(QStringLiteral("latest_") + courseName);
    QString file;
    std::optional<CourseKpDiffSummary> diff;
    std::exception_ptr failure;
    try {
        file = co_await api->downloadBundleToFile(bundleVersionId, path);
        // Both the folder and the archive are read whole: off the event loop.
        auto compare = [file, folderPath] { return CourseBundleService().compareCourseFolderWithBundle(file, folderPath); };
        QCoro::Task<CourseKpDiffSummary> comparing = BundleWorker::run(std::move(compare));
        diff = co_await std::move(comparing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (file != path)
        removeIfPresent(file);
    removeIfPresent(path);
    if (failure)
        std::rethrow_exception(failure);
    co_return *diff;
}

QCoro::Task<bool> TeacherHomePage::_confirmUploadWithKpDiff(QString courseName, CourseKpDiffSummary diff)
{
    if (!_shown())
        co_return false;
    const bool changed = diff.addedCount > 0 || diff.removedCount > 0 || diff.changedCount > 0;
    const QStringList lines{
        text("confirmUploadCourse") + courseName,
        QString(),
        text("kpAdded") + QString::number(diff.addedCount),
        text("kpDeleted") + QString::number(diff.removedCount),
        text("kpUpdated") + QString::number(diff.changedCount),
        QString(),
        changed ? text("kpChangesDetected") : text("kpNoChanges"),
        QString(),
        text("uploadAsNewVersion"),
    };
    // Named arguments: a temporary inside co_await is destroyed twice by this compiler.
    const QString kind = QStringLiteral("uploadConfirm");
    const QString title = text("confirmUploadTitle");
    const QString body = lines.join(QLatin1Char('\n'));
    const QVariant answer = co_await m_dialog->ask(kind, title, body);
    co_return answer == QVariant(true);
}

QCoro::Task<> TeacherHomePage::_uploadCourseToMarketplace(User teacher, CourseVersion course)
{
    const QString folder = course.sourcePath.value_or(QString()).trimmed();
    if (folder.isEmpty()) {
        _setPersistentMessage(text("courseFolderRequired"));
        co_return;
    }
    const qint64 versionId = course.id;
    if (m_uploading.contains(versionId))
        co_return;

    AppServices *services = AppContext::services();
    if (!services)
        co_return;
    CourseLoadPreview preview;
    try {
        preview = services->courseService().previewCourseLoad(versionId, folder);
    } catch (const std::exception &e) {
        // A preview that cannot even run is a failed upload the teacher must see.
        _setPersistentMessage(text("uploadFailed") + describeError(e));
        co_return;
    }
    if (!preview.ok) {
        _setPersistentMessage(text("uploadBlocked") + QLatin1Char('\n') + preview.message);
        co_return;
    }

    QPointer<TeacherHomePage> self(this);
    const auto shown = [&self] { return self && self->_shown(); };
    // The clients stay alive for the whole flow even if the page goes.
    const std::shared_ptr<MarketplaceApiService> api = m_marketplaceApi;
    const std::shared_ptr<TeacherMarketplaceUploadService> uploads = m_uploadService;
    AppDatabase &db = services->database();

    m_uploading.insert(versionId);
    _rebuildCards();

    QString bundlePath;
    // The server holds this content as `inStepVersion` of `remoteCourseId`
    // once the flow knows it; recorded as the course synchronisation records
    // its own uploads, so that its next run finds the course in step.
    QString hash;
    qint64 remoteCourseId = 0;
    std::optional<qint64> inStepVersion;
    std::optional<QString> message;
    bool isError = false;
    bool refresh = false;
    try {
        if (!api || !uploads)
            throw StateError(QStringLiteral("Services are not ready."));
        QList<qint64> labelIds;
        if (const std::optional<TeacherCourseSummary> remote = _findRemoteCourse(course.subject))
            for (const SubjectLabelSummary &label : remote->subjectLabels)
                labelIds << label.subjectLabelId;
        const ResolvedUploadTarget target = co_await uploads->resolveUploadTarget(course.subject, versionId, labelIds);
        const nlohmann::ordered_json metadata = _buildPromptBundleMetadata(db, course, target.courseId, teacher);
        // Reading, compressing and hashing the whole course runs off the
        // event loop; the metadata was read from the database above.
        auto build = [folder, metadata] { return CourseBundleService().createBundleFromFolder(folder, metadata); };
        QCoro::Task<QString> building = BundleWorker::run(std::move(build));
        bundlePath = co_await std::move(building);
        remoteCourseId = target.courseId;
        auto computeHash = [path = bundlePath] { return CourseBundleService().computeBundleSemanticHash(path); };
        QCoro::Task<QString> hashing = BundleWorker::run(std::move(computeHash));
        hash = co_await std::move(hashing);
        const QList<TeacherBundleVersionSummary> versions = co_await api->listTeacherBundleVersions(target.courseId);

        bool upload = true;
        if (!versions.isEmpty()) {
            const TeacherBundleVersionSummary &newest = versions.first();
            if (!newest.hash.isEmpty() && newest.hash == hash) {
                message = text("uploadSameHash");
                upload = false;
                inStepVersion = newest.bundleVersionId;
            } else {
                const CourseKpDiffSummary diff =
                    co_await _buildKpDiffAgainstLatestBundle(api, course.subject, newest.bundleVersionId, folder);
                bool confirmed = false;
                if (shown())
                    confirmed = co_await _confirmUploadWithKpDiff(course.subject, diff);
                if (!confirmed) {
                    message = text("uploadCancelled");
                    upload = false;
                }
            }
        }
        if (upload) {
            const nlohmann::json answer = co_await uploads->uploadBundleAndPublish(bundlePath, course.subject, target);
            const auto field = [&answer](const char *key) {
                const auto it = answer.find(key);
                return it != answer.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                             : QString();
            };
            inStepVersion = storedVersion(answer, versions);
            if (field("status") == QLatin1String("unchanged"))
                message = text("uploadUnchanged");
            else if (field("approval_status") == QLatin1String("pending"))
                message = text("uploadPending");
            else
                message = text("bundleUploaded");
            refresh = true;
        }
    } catch (const PublishAfterUploadException &e) {
        // The new version is stored; only the publish failed.
        inStepVersion = storedVersion(e.uploadAnswer(), {});
        message = text("uploadPublishFailed") + e.publishMessage();
        isError = true;
        refresh = true;
    } catch (const std::exception &e) {
        AppLocalizations *strings = l10n();
        message = text("uploadFailed") + (strings ? strings->message(describeError(e)) : describeError(e));
        isError = true;
    }
    const qint64 remoteUserId = teacher.remoteUserId.value_or(0);
    if (inStepVersion && remoteUserId >= 1) {
        try {
            SecureStorageService &secure = services->secureStorage();
            const QDateTime now = QDateTime::currentDateTimeUtc();
            const QString scope = EnrollmentSyncService::_teacherCourseScopeKey(remoteCourseId);
            // The course synchronisation hashes its own bundle (no teacher-wide
            // prompts), so that is what it must find recorded: with the home's
            // hash it would upload the same folder again after every home upload.
            const QString syncHash =
                co_await services->enrollmentSyncService()._computeTeacherCourseSyncHash(course, remoteCourseId, teacher);
            co_await secure.writeInstalledCourseBundleVersion(remoteCourseId, remoteUserId, *inStepVersion);
            co_await secure.writeSyncItemState(syncHash, now, now, remoteUserId, scope);
        } catch (const std::exception &e) {
            message = text("uploadFailed") + describeError(e);
            isError = true;
        }
    }

    removeIfPresent(bundlePath);
    if (!shown())
        co_return;
    if (message)
        _setPersistentMessage(*message, isError);
    if (refresh) {
        co_await _refreshMarketplaceState();
        if (!shown())
            co_return;
    }
    m_uploading.remove(versionId);
    _rebuildCards();
}
