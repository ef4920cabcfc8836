#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QList>
#include <QString>

#include <optional>

// Records of the marketplace client's answers. Each decoder takes one JSON
// object: absent or null keys take their defaults, a present key of another
// JSON type throws JsonTypeError, unknown keys are ignored.

// A subject label as the public list and every embedded label list give it.
struct SubjectLabelSummary {
    qint64 subjectLabelId = 0;
    QString slug;
    QString name;

    static SubjectLabelSummary fromJson(const nlohmann::json &json);
};
// Records of long answers move as bytes: a growing list of them is enlarged
// in place rather than copied to a second block.
Q_DECLARE_TYPEINFO(SubjectLabelSummary, Q_RELOCATABLE_TYPE);

// A JSON array's object elements as labels; any other value gives none.
QList<SubjectLabelSummary> _decodeSubjectLabelsList(const nlohmann::json &value);

struct TeacherCourseSummary {
    qint64 courseId = 0;
    QString subject;
    QString approvalStatus;
    std::optional<qint64> latestBundleVersionId;
    QList<SubjectLabelSummary> subjectLabels;

    static TeacherCourseSummary fromJson(const nlohmann::json &json);
};

struct CatalogCourse {
    qint64 courseId = 0;
    QString subject;
    QString grade;
    QString description;
    qint64 teacherId = 0;
    QString teacherName;
    std::optional<qint64> latestBundleVersionId;
    QList<SubjectLabelSummary> subjectLabels;

    static CatalogCourse fromJson(const nlohmann::json &json);
};
Q_DECLARE_TYPEINFO(CatalogCourse, Q_RELOCATABLE_TYPE);

struct EnrollmentSummary {
    qint64 enrollmentId = 0;
    qint64 courseId = 0;
    qint64 teacherId = 0;
    QString courseSubject;
    QString teacherName;
    std::optional<qint64> latestBundleVersionId;

    static EnrollmentSummary fromJson(const nlohmann::json &json);
};

struct EnrollmentRequestSummary {
    qint64 courseId = 0;
    QString status;

    static EnrollmentRequestSummary fromJson(const nlohmann::json &json);
};

struct StudentQuitRequestSummary {
    qint64 courseId = 0;
    QString status;

    static StudentQuitRequestSummary fromJson(const nlohmann::json &json);
};

struct EnrollmentDeletionEvent {
    qint64 eventId = 0;
    qint64 studentId = 0;
    qint64 teacherUserId = 0;
    qint64 courseId = 0;

    static EnrollmentDeletionEvent fromJson(const nlohmann::json &json);
};

struct TeacherBundleVersionSummary {
    qint64 bundleVersionId = 0;
    qint64 version = 0;
    QString hash;
    QString createdAt;
    qint64 sizeBytes = 0;
    bool isLatest = false;
    bool fileMissing = false;

    static TeacherBundleVersionSummary fromJson(const nlohmann::json &json);
};

struct TeacherRequestSummary {
    qint64 requestId = 0;
    QString courseSubject;
    QString studentUsername;
    QString message;

    static TeacherRequestSummary fromJson(const nlohmann::json &json);
};

struct TeacherQuitRequestSummary {
    qint64 requestId = 0;
    QString courseSubject;
    QString studentUsername;
    QString reason;

    static TeacherQuitRequestSummary fromJson(const nlohmann::json &json);
};

struct AdminUserSummary {
    qint64 userId = 0;
    QString username;
    QString email;
    QString role;
    QList<SubjectLabelSummary> teacherSubjectLabels;

    static AdminUserSummary fromJson(const nlohmann::json &json);
};

struct SubjectAdminAssignmentSummary {
    qint64 userId = 0;
    QString username;

    static SubjectAdminAssignmentSummary fromJson(const nlohmann::json &json);
};

struct AdminSubjectLabelSummary {
    qint64 subjectLabelId = 0;
    QString slug;
    QString name;
    bool isActive = true;
    QList<SubjectAdminAssignmentSummary> subjectAdmins;

    static AdminSubjectLabelSummary fromJson(const nlohmann::json &json);
};

struct CourseUploadApprovalRequest {
    qint64 requestId = 0;
    QString courseSubject;
    QString teacherName;
    QList<SubjectLabelSummary> subjectLabels;

    static CourseUploadApprovalRequest fromJson(const nlohmann::json &json);
};

struct TeacherRegistrationApprovalRequest {
    qint64 requestId = 0;
    QString username;
    QString displayName;
    QList<SubjectLabelSummary> subjectLabels;

    static TeacherRegistrationApprovalRequest fromJson(const nlohmann::json &json);
};

// The answer of ensureBundle; made only when both ids are above 0.
struct EnsureBundleResult {
    qint64 bundleId = 0;
    qint64 courseId = 0;

    static std::optional<EnsureBundleResult> fromJson(const nlohmann::json &json);
};

// The result of a conditional list request.
template <typename T>
struct MarketplaceListResult {
    QList<T> items;
    std::optional<QString> etag; // the "etag" header as received
    bool notModified = false;
};
