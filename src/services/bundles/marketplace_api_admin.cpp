// The administration and subject-admin operations of the marketplace client.
#include "services/bundles/marketplace_api_service.h"

namespace {
// Both roles use the same request names below their own prefix, so the prefix alone picks whose
// queue is read or decided.
const QString kAdmin = QStringLiteral("/api/admin/");
const QString kSubjectAdmin = QStringLiteral("/api/subject-admin/");
const QString kRegistrations = QStringLiteral("teacher-registration-requests");
const QString kUploads = QStringLiteral("course-upload-requests");

QString idText(qint64 value) { return QString::number(value); }
nlohmann::ordered_json emptyAdminBody() { return nlohmann::ordered_json::object(); }
} // namespace

// The prefix is taken by value because the coroutine's frame must own it across the suspension; a
// reference could dangle once the caller has moved on.
QCoro::Task<QList<TeacherRegistrationApprovalRequest>>
MarketplaceApiService::_listRegistrationRequests(QString prefix)
{
    co_return _decodeList<TeacherRegistrationApprovalRequest>(co_await _get(prefix + kRegistrations));
}

QCoro::Task<QList<CourseUploadApprovalRequest>> MarketplaceApiService::_listCourseUploadRequests(QString prefix)
{
    co_return _decodeList<CourseUploadApprovalRequest>(co_await _get(prefix + kUploads));
}

// Builds prefix, kind, id and verdict into one path: kAdmin, kUploads, 7 and true post to
// "/api/admin/course-upload-requests/7/approve". The answer's content is dropped, so a refusal can
// reach the caller only as an exception.
QCoro::Task<void> MarketplaceApiService::_decideRequest(QString prefix, QString kind, qint64 requestId, bool approve)
{
    co_await _post(prefix + kind + QLatin1Char('/') + idText(requestId)
                       + (approve ? QStringLiteral("/approve") : QStringLiteral("/reject")),
                   emptyAdminBody());
}

// ---- administrator -----------------------------------------------------------------

QCoro::Task<QList<AdminUserSummary>> MarketplaceApiService::listAdminUsers()
{
    co_return _decodeList<AdminUserSummary>(co_await _get(kAdmin + QStringLiteral("users")));
}

QCoro::Task<void> MarketplaceApiService::deleteAdminTeacher(qint64 userId)
{
    // Deletion is a POST to a path ending in "/delete" with an empty object as body; user 12 gives
    // "/api/admin/users/12/delete".
    co_await _post(kAdmin + QStringLiteral("users/") + idText(userId) + QStringLiteral("/delete"), emptyAdminBody());
}

QCoro::Task<QList<AdminSubjectLabelSummary>> MarketplaceApiService::listAdminSubjectLabels()
{
    co_return _decodeList<AdminSubjectLabelSummary>(co_await _get(kAdmin + QStringLiteral("subject-labels")));
}

QCoro::Task<void> MarketplaceApiService::createAdminSubjectLabel(QString name)
{
    nlohmann::ordered_json body;
    // Only the blanks around the name go; a name of nothing but blanks is still sent, as an empty
    // string.
    body["name"] = name.trimmed().toStdString();
    // A new label starts active; switching it off takes a later updateAdminSubjectLabel call.
    body["is_active"] = true;
    co_await _post(kAdmin + QStringLiteral("subject-labels"), std::move(body));
}

QCoro::Task<void> MarketplaceApiService::updateAdminSubjectLabel(qint64 labelId, QString name, bool isActive)
{
    nlohmann::ordered_json body;
    // Name and state are both sent on each update, so a caller that only wants to flip the state
    // must pass the current name as well.
    body["name"] = name.trimmed().toStdString();
    body["is_active"] = isActive;
    co_await _post(kAdmin + QStringLiteral("subject-labels/") + idText(labelId), std::move(body));
}

QCoro::Task<void> MarketplaceApiService::assignSubjectAdmin(qint64 labelId, qint64 teacherUserId)
{
    nlohmann::ordered_json body;
    // The teacher's id travels in the body here, while removeSubjectAdmin puts the user's id into
    // the path.
    body["teacher_user_id"] = teacherUserId;
    co_await _post(kAdmin + QStringLiteral("subject-labels/") + idText(labelId) + QStringLiteral("/subject-admins"),
                   std::move(body));
}

QCoro::Task<void> MarketplaceApiService::removeSubjectAdmin(qint64 labelId, qint64 userId)
{
    // The label comes first and the user second, as in the parameters: label 3 and user 9 give
    // "/api/admin/subject-labels/3/subject-admins/9/delete". Both are plain integers, so swapped
    // arguments would compile and address another pair.
    co_await _post(kAdmin + QStringLiteral("subject-labels/") + idText(labelId) + QStringLiteral("/subject-admins/")
                       + idText(userId) + QStringLiteral("/delete"),
                   emptyAdminBody());
}

QCoro::Task<QList<TeacherRegistrationApprovalRequest>> MarketplaceApiService::listAdminTeacherRegistrationRequests()
{
    co_return co_await _listRegistrationRequests(kAdmin);
}

QCoro::Task<void> MarketplaceApiService::approveAdminTeacherRegistration(qint64 requestId)
{
    // The request id must come from the registration list; the same number in the upload queue is
    // addressed by a different path.
    co_await _decideRequest(kAdmin, kRegistrations, requestId, true);
}

QCoro::Task<void> MarketplaceApiService::rejectAdminTeacherRegistration(qint64 requestId)
{
    co_await _decideRequest(kAdmin, kRegistrations, requestId, false);
}

QCoro::Task<QList<CourseUploadApprovalRequest>> MarketplaceApiService::listAdminCourseUploadRequests()
{
    co_return co_await _listCourseUploadRequests(kAdmin);
}

QCoro::Task<void> MarketplaceApiService::approveAdminCourseUpload(qint64 requestId)
{
    // Differs from the registration approval only in the kind, which leads to the upload queue.
    co_await _decideRequest(kAdmin, kUploads, requestId, true);
}

QCoro::Task<void> MarketplaceApiService::rejectAdminCourseUpload(qint64 requestId)
{
    co_await _decideRequest(kAdmin, kUploads, requestId, false);
}

// ---- subject admin -------------------------------------------------------------------

QCoro::Task<QList<TeacherRegistrationApprovalRequest>>
MarketplaceApiService::listSubjectAdminTeacherRegistrationRequests()
{
    // Same decoding as the administrator's list, read below the subject-admin prefix.
    co_return co_await _listRegistrationRequests(kSubjectAdmin);
}

QCoro::Task<void> MarketplaceApiService::approveSubjectAdminTeacherRegistration(qint64 requestId)
{
    // Decides through the subject-admin path, so the id should be one that the subject admin's own
    // list returned.
    co_await _decideRequest(kSubjectAdmin, kRegistrations, requestId, true);
}

QCoro::Task<void> MarketplaceApiService::rejectSubjectAdminTeacherRegistration(qint64 requestId)
{
    co_await _decideRequest(kSubjectAdmin, kRegistrations, requestId, false);
}

QCoro::Task<QList<CourseUploadApprovalRequest>> MarketplaceApiService::listSubjectAdminCourseUploadRequests()
{
    co_return co_await _listCourseUploadRequests(kSubjectAdmin);
}

QCoro::Task<void> MarketplaceApiService::approveSubjectAdminCourseUpload(qint64 requestId)
{
    co_await _decideRequest(kSubjectAdmin, kUploads, requestId, true);
}

QCoro::Task<void> MarketplaceApiService::rejectSubjectAdminCourseUpload(qint64 requestId)
{
    // False selects the "/reject" ending; no reason for the rejection is sent along.
    co_await _decideRequest(kSubjectAdmin, kUploads, requestId, false);
}
