#pragma once

#include "services/bundles/marketplace_api_service.h"

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <QList>
#include <QString>

class AppDatabase;

// The server course and bundle a local course version uploads into.
struct ResolvedUploadTarget {
    qint64 courseId = 0;
    qint64 bundleId = 0;
    QString approvalStatus; // of the matched server course; "pending" when none matched
};

// The bundle was stored as a new version but publishing the approved course
// failed. Kept apart from a failed upload so the caller does not report the
// stored version as lost; the upload's answer travels with it.
class PublishAfterUploadException : public MarketplaceApiException {
public:
    PublishAfterUploadException(const MarketplaceApiException &publishError, nlohmann::json uploadAnswer)
        : MarketplaceApiException(QStringLiteral("Bundle uploaded, but publishing the course failed: ")
                                      + publishError.message(),
                                  publishError.statusCode()),
          m_uploadAnswer(std::move(uploadAnswer)), m_publishMessage(publishError.message())
    {
    }
    const nlohmann::json &uploadAnswer() const { return m_uploadAnswer; }
    // The publish's own failure text, without the upload's prefix.
    const QString &publishMessage() const { return m_publishMessage; }

private:
    nlohmann::json m_uploadAnswer;
    QString m_publishMessage;
};

// Finds or creates the teacher's server course for a local course version
// (its stored link first, then a name match), keeps the local link current
// without ever taking another local version's link, uploads a finished bundle and publishes an
// approved course.
class TeacherMarketplaceUploadService {
public:
    TeacherMarketplaceUploadService(AppDatabase &database, MarketplaceApiService &marketplace);

    QCoro::Task<ResolvedUploadTarget> resolveUploadTarget(QString courseName, qint64 courseVersionId,
                                                          QList<qint64> subjectLabelIds);
    // The server's answer with "approval_status" always set ("approved" or "pending").
    QCoro::Task<nlohmann::json> uploadBundleAndPublish(QString bundlePath, QString courseName,
                                                       ResolvedUploadTarget target);

    // Trimmed, lower-cased, every run of white space one blank.
    static QString _normalizeCourseName(const QString &name);
    // Why a version cannot take the link of `remoteCourseId`: which other
    // card holds it, by that card's folder.
    static QString _linkHeldMessage(AppDatabase &database, qint64 remoteCourseId, const QString &courseName);

private:
    // Links the version to the server course; fails, linking nothing, when
    // another local version holds that link.
    void _linkUnlessHeld(qint64 courseVersionId, qint64 remoteCourseId, const QString &courseName);

    AppDatabase &m_database;
    MarketplaceApiService &m_marketplace;
};
