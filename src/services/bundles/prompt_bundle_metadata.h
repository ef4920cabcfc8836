#pragma once

#include "db/app_database.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>

class PromptRepository;
class SecureStorageService;

// Outcome of applying a bundle's prompt metadata on a student's machine.
struct PromptMetadataApplyResult {
    bool applied = false;
    bool preservedLocalEdits = false;
};

// The prompt templates and profiles a course bundle carries: written on the
// teacher's machine, applied on the student's.
namespace PromptBundleMetadata {

inline constexpr const char *kSchema = "brightlore_prompt_bundle_v1";

// Reading members of metadata: FormatException "Prompt metadata has a wrongly
// typed ..." for a member of another JSON type.
[[noreturn]] void wrongType(const char *key);
// A text or none (absent or null).
std::optional<QString> optionalText(const nlohmann::ordered_json &object, const char *key);
QString trimmedText(const nlohmann::ordered_json &object, const char *key);
// The prompt names applied on a student's machine, in order.
const QStringList &managedPromptNames();

// UTC, milliseconds always, microseconds only when not zero, then "Z".
QString isoUtc(const QDateTime &time);

// Whether a bundle's metadata carries the teacher-level template and profile
// (the teacher's own upload does; the course synchronisation does not).
enum class TeacherLevel { Included, Left };

// The teacher's active templates and profiles of the teacher level (unless
// left out) and of the course (course and student levels). Fails with
// "Course path missing." when the course has no source path.
nlohmann::ordered_json _buildPromptBundleMetadata(AppDatabase &db, const CourseVersion &course, qint64 remoteCourseId,
                                                  const User &teacher,
                                                  TeacherLevel teacherLevel = TeacherLevel::Included);
nlohmann::ordered_json _profileToJson(const StudentPromptProfile &profile, const QString &scope,
                                      std::optional<qint64> studentRemoteUserId = std::nullopt,
                                      std::optional<QString> studentUsername = std::nullopt);

// Row lies in a scope the application replaces: teacher-wide, the course, or
// the student within the course.
bool _isManagedPromptTemplateScope(const QString &courseKey, qint64 studentId, const PromptTemplate &row);
bool _isManagedProfileScope(const QString &courseKey, const StudentPromptProfile &row, qint64 studentId);
// Whether anything in the managed scopes was created or updated after
// `appliedAt`.
bool _hasManagedPromptLocalEditsSinceLastApply(const std::optional<QDateTime> &appliedAt, const QString &courseKey,
                                               AppDatabase &db, qint64 studentId, qint64 teacherId);

// When an install moves a course version to a new folder, its teacher's
// templates and profiles follow from the old course key to the new one
// (times kept), in one transaction; not while another version still uses the
// old folder. Returns whether rows were moved.
bool _moveCoursePromptData(AppDatabase &db, qint64 courseVersionId, qint64 teacherId,
                           const std::optional<QString> &oldSourcePath, const std::optional<QString> &newSourcePath);

// Replaces the student's copies of the managed prompts and the profiles with
// the bundle's, unless this bundle version is not newer than the installed one
// or local edits were made since the last application. The database writes are
// one transaction: a wrongly typed element leaves the prompt data as it was.
QCoro::Task<PromptMetadataApplyResult> _applyPromptMetadata(qint64 bundleVersionId, CourseVersion course,
                                                             nlohmann::ordered_json metadata, qint64 remoteCourseId,
                                                             AppDatabase &db, SecureStorageService &secureStore,
                                                             PromptRepository *prompts, User user);

} // namespace PromptBundleMetadata
