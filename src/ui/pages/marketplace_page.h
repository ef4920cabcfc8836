#pragma once

#include "db/app_database.h"
#include "services/marketplace_records.h"
#include "services/prompt_bundle_metadata.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QQmlEngine>
#include <QSet>
#include <QVariantList>

#include <memory>

class AppServices;
class AuthController;
class MarketplaceApiService;

// The student's marketplace. This part holds what the course download needs:
// the enrolments of the last load by course id, the courses being downloaded,
// the persistent message, and the download itself.
class MarketplacePage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(MarketplacePageController)
    Q_PROPERTY(QString persistentMessage READ persistentMessage NOTIFY persistentMessageChanged)
    Q_PROPERTY(bool persistentMessageIsError READ persistentMessageIsError NOTIFY persistentMessageChanged)
    Q_PROPERTY(QVariantList downloadingCourseIds READ downloadingCourseIds NOTIFY downloadingChanged)
public:
    // Services and the signed-in user from the running app.
    explicit MarketplacePage(QObject *parent = nullptr);
    // The same over given objects (tests, and pages that hold their own).
    MarketplacePage(AppServices *services, AuthController *auth, QObject *parent = nullptr);
    ~MarketplacePage() override;

    QString persistentMessage() const { return m_message; }
    bool persistentMessageIsError() const { return m_messageIsError; }
    QVariantList downloadingCourseIds() const;
    Q_INVOKABLE bool isDownloading(qint64 courseId) const { return m_downloading.contains(courseId); }

    // Filled by the page's load.
    void _setEnrollments(const QList<EnrollmentSummary> &enrollments);
    const QHash<qint64, EnrollmentSummary> &_enrollmentsByCourseId() const { return m_enrollmentsByCourseId; }

    void _setPersistentMessage(const QString &text, bool isError);

    // Installs the latest bundle of an enrolled course and applies its prompt
    // metadata; every outcome ends in the persistent message.
    QCoro::Task<> _downloadBundle(CatalogCourse course);

    static QCoro::Task<_PromptMetadataApplyResult> _applyPromptMetadata(qint64 bundleVersionId, CourseVersion course,
                                                                 nlohmann::ordered_json metadata,
                                                                 qint64 remoteCourseId, AppServices &services,
                                                                 User user);

signals:
    void persistentMessageChanged();
    void downloadingChanged();

private:
    static QString text(const char *key, const char *english);

    AppServices *m_services = nullptr;
    QPointer<AuthController> m_auth;
    std::shared_ptr<MarketplaceApiService> m_api;
    QHash<qint64, EnrollmentSummary> m_enrollmentsByCourseId;
    QSet<qint64> m_downloading;
    QString m_message;
    bool m_messageIsError = false;
};
