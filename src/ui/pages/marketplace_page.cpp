#include "ui/pages/marketplace_page.h"

#include "app/app_context.h"
#include "l10n/app_localizations.h"
#include "services/app_services.h"
#include "services/course_bundle_install.h"
#include "services/course_install_marks.h"
#include "services/course_service.h"
#include "services/errors.h"
#include "services/marketplace_api_service.h"
#include "services/remote_teacher_identity_service.h"
#include "services/secure_storage_service.h"
#include "state/auth_controller.h"

#include <nlohmann/json.hpp>

MarketplacePage::MarketplacePage(QObject *parent) : MarketplacePage(AppContext::services(), AppContext::auth(), parent)
{
}

MarketplacePage::MarketplacePage(AppServices *services, AuthController *auth, QObject *parent)
    : QObject(parent), m_services(services), m_auth(auth)
{
    if (m_services)
        m_api = std::make_shared<MarketplaceApiService>(m_services->secureStorage(), m_services->backendBaseUrl());
}

MarketplacePage::~MarketplacePage() = default;

QVariantList MarketplacePage::downloadingCourseIds() const
{
    QVariantList ids;
    for (const qint64 id : m_downloading)
        ids << id;
    return ids;
}

void MarketplacePage::_setEnrollments(const QList<EnrollmentSummary> &enrollments)
{
    m_enrollmentsByCourseId.clear();
    for (const EnrollmentSummary &e : enrollments)
        m_enrollmentsByCourseId.insert(e.courseId, e);
}

void MarketplacePage::_setPersistentMessage(const QString &text, bool isError)
{
    m_message = text;
    m_messageIsError = isError;
    emit persistentMessageChanged();
}

QString MarketplacePage::text(const char *key, const char *english)
{
    if (AppLocalizations *l10n = AppContext::l10n())
        return l10n->text(QLatin1String(key));
    return QString::fromUtf8(english);
}

QCoro::Task<_PromptMetadataApplyResult> MarketplacePage::_applyPromptMetadata(qint64 bundleVersionId,
                                                                              CourseVersion course,
                                                                              nlohmann::ordered_json metadata,
                                                                              qint64 remoteCourseId,
                                                                              AppServices &services, User user)
{
    return PromptBundleMetadata::_applyPromptMetadata(bundleVersionId, std::move(course), std::move(metadata),
                                                      remoteCourseId, services.database(), services.secureStorage(),
                                                      &services.promptRepository(), std::move(user));
}

QCoro::Task<> MarketplacePage::_downloadBundle(CatalogCourse course)
{
    QPointer<MarketplacePage> self = this;
    const qint64 courseId = course.courseId;
    const qint64 bundleVersionId = course.latestBundleVersionId.value_or(0);
    if (bundleVersionId < 1) {
        _setPersistentMessage(text("marketplaceBundleNotUploaded", "Bundle: Not uploaded yet."), true);
        co_return;
    }
    if (!m_services || !m_auth || !m_auth->currentUser()) {
        _setPersistentMessage(text("marketplaceNotLoggedIn", "Not logged in."), true);
        co_return;
    }
    const User user = *m_auth->currentUser();
    // The flow outlives a closed page: keep what it uses.
    AppServices &services = *m_services;
    const std::shared_ptr<MarketplaceApiService> api = m_api;
    const QString failedForm = text("marketplaceDownloadFailed", "Download failed: %1");
    m_downloading.insert(courseId);
    emit downloadingChanged();

    QString message;
    bool isError = true;
    try {
        const auto enrollment = m_enrollmentsByCourseId.constFind(courseId);
        if (enrollment == m_enrollmentsByCourseId.constEnd()) {
            message = QStringLiteral("Cannot download course: enrollment metadata not found. Refresh marketplace and "
                                     "try again.");
        } else if (enrollment->teacherId < 1) {
            message = QStringLiteral("Cannot download course: enrollment is missing teacher identity.");
        } else {
            AppDatabase &db = services.database();
            const qint64 teacherId = RemoteTeacherIdentityService().resolveOrCreateLocalTeacherId(db, enrollment->teacherId);
            // One install of a course at a time in this process (the
            // enrolment synchronisation takes the same mark).
            CourseInstallMarks::Mark mark = co_await CourseInstallMarks::acquire(courseId);

            // The temporary zip goes whatever happens, a partial one included.
            const CourseBundleInstall::FetchedBundle fetched =
                co_await CourseBundleInstall::fetchBundle(*api, bundleVersionId, course.subject);
            const std::optional<nlohmann::ordered_json> &metadata = fetched.promptMetadata;

            const std::optional<qint64> existing = db.getCourseVersionIdForRemoteCourse(courseId);
            const CourseLoadResult result = CourseBundleInstall::loadFetchedBundle(
                services.courseService(), db, course.subject, existing, fetched.folder, teacherId);
            if (!result.ok || !result.courseVersion) {
                QString reason = result.message;
                if (reason.contains(QLatin1String("Missing file:")))
                    reason += QStringLiteral("\nThe course bundle is incomplete. Ask the teacher to reload and upload "
                                             "the course again.");
                message = failedForm.arg(reason);
            } else {
                const CourseVersion &loaded = *result.courseVersion;
                db.updateCourseVersionTeacherId(loaded.id, teacherId);
                db.upsertCourseRemoteLink(loaded.id, courseId);
                db.assignStudent(loaded.id, user.id);

                message = QStringLiteral("Course downloaded.");
                bool preserved = false;
                if (metadata) {
                    const _PromptMetadataApplyResult applied = co_await _applyPromptMetadata(
                        bundleVersionId, loaded, *metadata, courseId, services, user);
                    preserved = applied.preservedLocalEdits;
                }
                if (user.remoteUserId.value_or(0) >= 1)
                    co_await services.secureStorage().writeInstalledCourseBundleVersion(courseId, *user.remoteUserId,
                                                                                        bundleVersionId);
                message = preserved ? QStringLiteral("Course downloaded. Local prompt/profile changes were preserved; "
                                                     "remote prompt metadata was not applied.")
                                    : text("marketplaceCourseDownloaded", "Course downloaded.");
                isError = false;
            }
        }
    } catch (const MarketplaceApiException &e) {
        message = failedForm.arg(e.message());
        isError = true;
    } catch (const std::exception &e) {
        message = failedForm.arg(describeError(e));
        isError = true;
    }
    if (self) {
        self->_setPersistentMessage(message, isError);
        self->m_downloading.remove(courseId);
        emit self->downloadingChanged();
    }
}
