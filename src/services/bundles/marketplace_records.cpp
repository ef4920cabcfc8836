/*
 * Turns the JSON objects of marketplace answers into plain record structs. Each fromJson reads the
 * keys its record keeps, and most then run type checks over further keys whose values are dropped,
 * so a badly typed answer fails even where the client has no use for the value. Nested lists go
 * through labelsAt or decodeObjects, which call the fromJson of the element type in turn. Nothing
 * is shared between calls; a decoder works only on the object it is handed.
 */
#include "services/bundles/marketplace_records.h"

#include "core/json_fields.h"

#include <nlohmann/json.hpp>

using namespace JsonFields;

namespace {
// Keeps "no value" apart from the number 0, which a plain readInt into a field that starts at 0
// could not do. For example, a course whose latest_bundle_version_id is null gets an empty
// optional, while 12 gives 12.
std::optional<qint64> readOptionalInt(const nlohmann::json &json, const char *key)
{
    auto it = json.find(key);
    if (it == json.end() || it->is_null())
        return std::nullopt;
    // Looks the key up again through readInt, so optional integers follow the same type rules as
    // the required ones.
    return readInt(json, key);
}

// Lenient about the list, strict about its contents: a missing key or a value that is no array
// gives an empty list, and elements that are not objects are skipped. An object element with a
// wrongly typed field still throws out of T::fromJson and ends the decoding of the whole outer
// record.
template <typename T>
QList<T> decodeObjects(const nlohmann::json &json, const char *key)
{
    QList<T> out;
    auto it = json.find(key);
    if (it == json.end() || !it->is_array())
        return out;
    for (const auto &element : *it)
        if (element.is_object())
            out.append(T::fromJson(element));
    return out;
}

// For keys that the record does not store: each is looked at for its type alone, and the first bad
// one ends the loop by throwing. Moving a key from here into a field needs a readText in its
// place, not both.
void checkTexts(const nlohmann::json &json, std::initializer_list<const char *> keys)
{
    for (const char *key : keys)
        checkText(json, key);
}

// The counterpart of checkTexts for numeric keys that are not kept.
void checkNumbers(const nlohmann::json &json, std::initializer_list<const char *> keys)
{
    for (const char *key : keys)
        checkNumber(json, key);
}
} // namespace

SubjectLabelSummary SubjectLabelSummary::fromJson(const nlohmann::json &json)
{
    SubjectLabelSummary label;
    label.subjectLabelId = readInt(json, "subject_label_id");
    label.slug = readText(json, "slug");
    label.name = readText(json, "name");
    // The flag is checked but has no field here; AdminSubjectLabelSummary is the record that keeps
    // it.
    checkBool(json, "is_active");
    return label;
}

// Unlike the top-level list decoding of the service, a value that is no array is not an error
// here, because labels are only an embedded part of a larger record.
QList<SubjectLabelSummary> _decodeSubjectLabelsList(const nlohmann::json &value)
{
    QList<SubjectLabelSummary> out;
    if (!value.is_array())
        return out;
    for (const auto &element : value)
        if (element.is_object())
            out.append(SubjectLabelSummary::fromJson(element));
    return out;
}

namespace {
// A missing key gives no labels, and so does an explicit null, since _decodeSubjectLabelsList
// returns an empty list for anything but an array.
QList<SubjectLabelSummary> labelsAt(const nlohmann::json &json, const char *key)
{
    auto it = json.find(key);
    return it == json.end() ? QList<SubjectLabelSummary>() : _decodeSubjectLabelsList(*it);
}
} // namespace

TeacherCourseSummary TeacherCourseSummary::fromJson(const nlohmann::json &json)
{
    TeacherCourseSummary r;
    r.courseId = readInt(json, "course_id");
    r.subject = readText(json, "subject");
    r.approvalStatus = readText(json, "approval_status");
    // Empty when the course has no bundle version yet or the server leaves the key out; callers
    // must test it before use.
    r.latestBundleVersionId = readOptionalInt(json, "latest_bundle_version_id");
    r.subjectLabels = labelsAt(json, "subject_labels");
    checkTexts(json, {"grade", "description", "visibility", "published_at", "status"});
    return r;
}

CatalogCourse CatalogCourse::fromJson(const nlohmann::json &json)
{
    CatalogCourse r;
    r.courseId = readInt(json, "course_id");
    r.subject = readText(json, "subject");
    r.grade = readText(json, "grade");
    r.description = readText(json, "description");
    r.teacherId = readInt(json, "teacher_id");
    r.teacherName = readText(json, "teacher_name");
    r.latestBundleVersionId = readOptionalInt(json, "latest_bundle_version_id");
    r.subjectLabels = labelsAt(json, "subject_labels");
    // These keys are not stored, yet a number in one of them makes the whole course fail to
    // decode.
    checkTexts(json, {"teacher_avatar_url", "visibility", "published_at"});
    return r;
}

EnrollmentSummary EnrollmentSummary::fromJson(const nlohmann::json &json)
{
    EnrollmentSummary r;
    r.enrollmentId = readInt(json, "enrollment_id");
    r.courseId = readInt(json, "course_id");
    r.teacherId = readInt(json, "teacher_id");
    r.courseSubject = readText(json, "course_subject");
    r.teacherName = readText(json, "teacher_name");
    r.latestBundleVersionId = readOptionalInt(json, "latest_bundle_version_id");
    checkTexts(json, {"status", "assigned_at"});
    return r;
}

EnrollmentRequestSummary EnrollmentRequestSummary::fromJson(const nlohmann::json &json)
{
    EnrollmentRequestSummary r;
    r.courseId = readInt(json, "course_id");
    r.status = readText(json, "status");
    // Only the course and the status are kept from a request; its own id and the teacher's are
    // checked and dropped.
    checkNumbers(json, {"request_id", "teacher_id"});
    checkTexts(json, {"message", "created_at", "resolved_at", "course_subject", "teacher_name"});
    return r;
}

StudentQuitRequestSummary StudentQuitRequestSummary::fromJson(const nlohmann::json &json)
{
    StudentQuitRequestSummary r;
    r.courseId = readInt(json, "course_id");
    r.status = readText(json, "status");
    checkNumbers(json, {"request_id", "teacher_id"});
    checkTexts(json, {"reason", "created_at", "resolved_at", "course_subject", "teacher_name"});
    return r;
}

EnrollmentDeletionEvent EnrollmentDeletionEvent::fromJson(const nlohmann::json &json)
{
    EnrollmentDeletionEvent r;
    r.eventId = readInt(json, "event_id");
    r.studentId = readInt(json, "student_id");
    r.teacherUserId = readInt(json, "teacher_user_id");
    r.courseId = readInt(json, "course_id");
    checkTexts(json, {"reason", "created_at"});
    return r;
}

TeacherBundleVersionSummary TeacherBundleVersionSummary::fromJson(const nlohmann::json &json)
{
    TeacherBundleVersionSummary r;
    r.bundleVersionId = readInt(json, "bundle_version_id");
    r.version = readInt(json, "version");
    r.hash = readText(json, "hash");
    r.createdAt = readText(json, "created_at");
    r.sizeBytes = readInt(json, "size_bytes");
    // Both flags fall back to false, so a version counts as the latest, or as lacking its file,
    // only when the server says so.
    r.isLatest = readBool(json, "is_latest", false);
    r.fileMissing = readBool(json, "file_missing", false);
    checkNumber(json, "bundle_id");
    return r;
}

TeacherRequestSummary TeacherRequestSummary::fromJson(const nlohmann::json &json)
{
    TeacherRequestSummary r;
    r.requestId = readInt(json, "request_id");
    r.courseSubject = readText(json, "course_subject");
    r.studentUsername = readText(json, "student_username");
    r.message = readText(json, "message");
    checkNumbers(json, {"course_id", "student_id"});
    checkTexts(json, {"status", "created_at"});
    return r;
}

TeacherQuitRequestSummary TeacherQuitRequestSummary::fromJson(const nlohmann::json &json)
{
    TeacherQuitRequestSummary r;
    r.requestId = readInt(json, "request_id");
    r.courseSubject = readText(json, "course_subject");
    r.studentUsername = readText(json, "student_username");
    r.reason = readText(json, "reason");
    checkNumbers(json, {"course_id", "student_id"});
    checkTexts(json, {"status", "created_at"});
    return r;
}

AdminUserSummary AdminUserSummary::fromJson(const nlohmann::json &json)
{
    AdminUserSummary r;
    r.userId = readInt(json, "user_id");
    r.username = readText(json, "username");
    r.email = readText(json, "email");
    r.role = readText(json, "role");
    // The label key has its own name here, but the elements have the same form as in the other
    // records.
    r.teacherSubjectLabels = labelsAt(json, "teacher_subject_labels");
    checkNumber(json, "teacher_id");
    checkText(json, "teacher_status");
    return r;
}

SubjectAdminAssignmentSummary SubjectAdminAssignmentSummary::fromJson(const nlohmann::json &json)
{
    SubjectAdminAssignmentSummary r;
    r.userId = readInt(json, "user_id");
    r.username = readText(json, "username");
    checkNumber(json, "teacher_id");
    return r;
}

AdminSubjectLabelSummary AdminSubjectLabelSummary::fromJson(const nlohmann::json &json)
{
    AdminSubjectLabelSummary r;
    r.subjectLabelId = readInt(json, "subject_label_id");
    r.slug = readText(json, "slug");
    r.name = readText(json, "name");
    // Falls back to true, matching the field's initial value: a label is inactive only when the
    // answer states it.
    r.isActive = readBool(json, "is_active", true);
    // An absent or null list leaves the label without admins; one malformed admin object makes the
    // label itself fail.
    r.subjectAdmins = decodeObjects<SubjectAdminAssignmentSummary>(json, "subject_admins");
    return r;
}

CourseUploadApprovalRequest CourseUploadApprovalRequest::fromJson(const nlohmann::json &json)
{
    CourseUploadApprovalRequest r;
    r.requestId = readInt(json, "request_id");
    r.courseSubject = readText(json, "course_subject");
    r.teacherName = readText(json, "teacher_name");
    r.subjectLabels = labelsAt(json, "subject_labels");
    checkNumbers(json, {"course_id", "bundle_id", "bundle_version_id", "teacher_id"});
    checkTexts(json, {"status", "requested_visibility", "created_at"});
    return r;
}

TeacherRegistrationApprovalRequest TeacherRegistrationApprovalRequest::fromJson(const nlohmann::json &json)
{
    TeacherRegistrationApprovalRequest r;
    r.requestId = readInt(json, "request_id");
    r.username = readText(json, "username");
    r.displayName = readText(json, "display_name");
    r.subjectLabels = labelsAt(json, "subject_labels");
    checkNumbers(json, {"user_id", "teacher_id"});
    checkTexts(json, {"status", "created_at"});
    return r;
}

// Gives an empty optional instead of a half-filled result, so the caller has to handle an unusable
// answer. A wrongly typed id is a different case and throws from readInt.
std::optional<EnsureBundleResult> EnsureBundleResult::fromJson(const nlohmann::json &json)
{
    if (!json.is_object())
        return std::nullopt;
    EnsureBundleResult r;
    r.bundleId = readInt(json, "bundle_id");
    r.courseId = readInt(json, "course_id");
    // A missing id has become 0 by now and is caught here too: {"bundle_id": 7} gives 7 and 0, and
    // so no result.
    if (r.bundleId <= 0 || r.courseId <= 0)
        return std::nullopt;
    return r;
}
