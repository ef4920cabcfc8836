#pragma once

#include "services/shell/answer_caps.h"
#include "services/shell/backend_transport.h"
#include "services/bundles/marketplace_records.h"

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <QList>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

class SecureStorageService;

// The failure of a marketplace call: its message, and the HTTP status when an
// answer of the server caused it.
class MarketplaceApiException : public std::exception {
public:
    explicit MarketplaceApiException(const QString &message, std::optional<int> statusCode = std::nullopt)
        : m_message(message), m_statusCode(statusCode), m_what(message.toStdString())
    {
    }
    const QString &message() const noexcept { return m_message; }
    std::optional<int> statusCode() const noexcept { return m_statusCode; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    QString m_message;
    std::optional<int> m_statusCode;
    std::string m_what;
};

// Client of the backend's marketplace, enrolment, teacher-course and bundle
// transfer endpoints. Every call but the public label list carries the
// stored access token and refreshes it once after a 401.
class MarketplaceApiService {
public:
    // Catalogue lists may be large (AnswerCaps); a full first download of a
    // course fits well inside the download limit.
    static constexpr qint64 kAnswerLimit = AnswerCaps::kMarketplace;
    static constexpr qint64 kDownloadLimit = 4ll << 30;

    MarketplaceApiService(SecureStorageService &secureStorage, const QString &baseUrl,
                          std::chrono::milliseconds stallTimeout = BackendTransport::kStallTimeout,
                          std::chrono::milliseconds deadline = BackendTransport::kDeadline);
    MarketplaceApiService(const MarketplaceApiService &) = delete;
    MarketplaceApiService &operator=(const MarketplaceApiService &) = delete;

    QString baseUrl() const { return m_transport.baseUrl(); }
    // The largest bundle a download takes (kDownloadLimit until set).
    void setDownloadLimit(qint64 bytes) { m_transport.setDownloadLimit(bytes); }
    // The largest answer a call other than a download reads (kAnswerLimit until set).
    void setAnswerLimit(qint64 bytes) { m_transport.setAnswerLimit(bytes); }

    // Catalogue and the student's enrolments.
    QCoro::Task<QList<SubjectLabelSummary>> listSubjectLabels();
    QCoro::Task<QList<CatalogCourse>> listCourses();
    QCoro::Task<MarketplaceListResult<EnrollmentSummary>> listEnrollmentsDelta(std::optional<QString> ifNoneMatch = {});
    QCoro::Task<QList<EnrollmentSummary>> listEnrollments();
    QCoro::Task<QList<EnrollmentRequestSummary>> listStudentRequests();
    QCoro::Task<void> createEnrollmentRequest(qint64 courseId, QString message);
    QCoro::Task<void> createQuitRequest(qint64 enrollmentId, QString reason);
    // A server without this endpoint (404) gives an empty list.
    QCoro::Task<QList<StudentQuitRequestSummary>> listStudentQuitRequests();
    QCoro::Task<QList<EnrollmentDeletionEvent>> listEnrollmentDeletionEvents(std::optional<qint64> cursor = {});

    // The teacher's courses.
    QCoro::Task<MarketplaceListResult<TeacherCourseSummary>>
    listTeacherCoursesDelta(std::optional<QString> ifNoneMatch = {});
    QCoro::Task<QList<TeacherCourseSummary>> listTeacherCourses();
    QCoro::Task<TeacherCourseSummary> createTeacherCourse(QString subject, QList<qint64> subjectLabelIds = {});
    QCoro::Task<TeacherCourseSummary> updateCourseSubjectLabels(qint64 courseId, QList<qint64> labelIds);
    QCoro::Task<EnsureBundleResult> ensureBundle(qint64 courseId, QString courseName);
    QCoro::Task<QList<TeacherBundleVersionSummary>> listTeacherBundleVersions(qint64 courseId);
    QCoro::Task<void> deleteTeacherBundleVersion(qint64 bundleVersionId, qint64 courseId);
    QCoro::Task<void> updateCourseVisibility(qint64 courseId);
    QCoro::Task<void> deleteTeacherCourse(qint64 courseId);

    // Bundle transfer: the file is streamed from disk, the download into the
    // target file (removed again when the transfer fails).
    QCoro::Task<nlohmann::json> uploadBundle(QString filePath, qint64 bundleId, QString courseName);
    // `lengthStated`: whether the server stated the bundle's length (and the
    // file holds all of it).
    QCoro::Task<QString> downloadBundleToFile(qint64 bundleVersionId, QString targetPath, bool *lengthStated = nullptr);

    // Requests for the teacher's courses.
    QCoro::Task<QList<TeacherRequestSummary>> listTeacherRequests();
    QCoro::Task<void> approveRequest(qint64 requestId);
    QCoro::Task<void> rejectRequest(qint64 requestId);
    QCoro::Task<QList<TeacherQuitRequestSummary>> listTeacherQuitRequests();
    QCoro::Task<void> approveQuitRequest(qint64 requestId);
    QCoro::Task<void> rejectQuitRequest(qint64 requestId);

    // Administration and subject admin. The server decides who may call which
    // path; no status is treated specially here.
    QCoro::Task<QList<AdminUserSummary>> listAdminUsers();
    QCoro::Task<void> deleteAdminTeacher(qint64 userId);
    QCoro::Task<QList<AdminSubjectLabelSummary>> listAdminSubjectLabels();
    QCoro::Task<void> createAdminSubjectLabel(QString name);
    QCoro::Task<void> updateAdminSubjectLabel(qint64 labelId, QString name, bool isActive);
    QCoro::Task<void> assignSubjectAdmin(qint64 labelId, qint64 teacherUserId);
    QCoro::Task<void> removeSubjectAdmin(qint64 labelId, qint64 userId);
    QCoro::Task<QList<TeacherRegistrationApprovalRequest>> listAdminTeacherRegistrationRequests();
    QCoro::Task<void> approveAdminTeacherRegistration(qint64 requestId);
    QCoro::Task<void> rejectAdminTeacherRegistration(qint64 requestId);
    QCoro::Task<QList<CourseUploadApprovalRequest>> listAdminCourseUploadRequests();
    QCoro::Task<void> approveAdminCourseUpload(qint64 requestId);
    QCoro::Task<void> rejectAdminCourseUpload(qint64 requestId);
    QCoro::Task<QList<TeacherRegistrationApprovalRequest>> listSubjectAdminTeacherRegistrationRequests();
    QCoro::Task<void> approveSubjectAdminTeacherRegistration(qint64 requestId);
    QCoro::Task<void> rejectSubjectAdminTeacherRegistration(qint64 requestId);
    QCoro::Task<QList<CourseUploadApprovalRequest>> listSubjectAdminCourseUploadRequests();
    QCoro::Task<void> approveSubjectAdminCourseUpload(qint64 requestId);
    QCoro::Task<void> rejectSubjectAdminCourseUpload(qint64 requestId);

private:
    // One implementation for both prefixes ("/api/admin/", "/api/subject-admin/").
    QCoro::Task<QList<TeacherRegistrationApprovalRequest>> _listRegistrationRequests(QString prefix);
    QCoro::Task<QList<CourseUploadApprovalRequest>> _listCourseUploadRequests(QString prefix);
    QCoro::Task<void> _decideRequest(QString prefix, QString kind, qint64 requestId, bool approve);

public:

    static QString _normalizeBaseUrl(const QString &baseUrl) { return BackendTransport::normalizeBaseUrl(baseUrl); }
    static std::optional<QString> _extractError(const QString &body) { return BackendTransport::extractError(body); }

    // A JSON array's object elements decoded in order; other elements are
    // skipped; anything but an array is "Unexpected response format.".
    template <typename T>
    static QList<T> _decodeList(const nlohmann::json &decoded)
    {
        if (!decoded.is_array())
            throw MarketplaceApiException(QStringLiteral("Unexpected response format."));
        return decodeAnswerRecords<MarketplaceApiException>([&] {
            QList<T> out;
            for (const auto &element : decoded)
                if (element.is_object())
                    out.append(T::fromJson(element));
            return out;
        });
    }

private:
    QCoro::Task<QString> _requireAccessToken() { return m_transport.requireAccessToken(); }
    QCoro::Task<BackendAnswer> _getResponse(QString path, BackendQuery params = {},
                                            std::optional<QString> ifNoneMatch = std::nullopt);
    QCoro::Task<nlohmann::json> _get(QString path, BackendQuery params = {});
    QCoro::Task<nlohmann::json> _getPublic(QString path);
    QCoro::Task<nlohmann::json> _post(QString path, nlohmann::ordered_json body, BackendQuery params = {});
    QCoro::Task<bool> _refreshAccessToken() { return m_transport.refreshAccessToken(); }
    nlohmann::json _decodeResponse(const BackendAnswer &answer) const { return m_transport.decodeResponse(answer); }
    template <typename T>
    QCoro::Task<MarketplaceListResult<T>> _conditionalList(QString path, std::optional<QString> ifNoneMatch);
    // _decodeResponse and _decodeList in one pass over the answer, each
    // record made as its object ends; a large answer on a worker thread.
    template <typename T>
    QCoro::Task<QList<T>> _decodeListAnswer(BackendAnswer answer);
    template <typename T>
    QCoro::Task<QList<T>> _getList(QString path, BackendQuery params = {});

    BackendTransport m_transport;
};
