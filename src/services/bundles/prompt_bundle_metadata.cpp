/*
 * Carries a teacher's prompt templates and prompt profiles between databases as one JSON document.
 * _buildPromptBundleMetadata collects the rows for a course, and _applyPromptMetadata puts such a
 * document into the local database in place of the rows it manages. Rows have one of three scopes:
 * teacher (no course key), course, or one student in a course. The apply step records the bundle
 * version and the time in secure storage, and later applies read both to skip old bundles and to
 * leave local edits alone. _moveCoursePromptData keeps rows attached to a course when its path
 * changes.
 */
#include "services/bundles/prompt_bundle_metadata.h"

#include "core/errors.h"
#include "llm/prompt_repository.h"
#include "services/shell/secure_storage_service.h"

#include <nlohmann/json.hpp>

#include <QHash>
#include <QSet>

namespace PromptBundleMetadata {

using Json = nlohmann::ordered_json;

namespace {
// Writes a missing value as JSON null, so the key is present in the document either way.
// optionalText and optionalInteger read null and an absent key alike.
Json nullable(const std::optional<QString> &value)
{
    return value ? Json(value->toStdString()) : Json(nullptr);
}

Json nullable(const std::optional<qint64> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

// The course key decides first: without one the scope is "teacher", even if a student id is given.
QString scopeOf(const std::optional<QString> &courseKey, const std::optional<qint64> &studentId)
{
    if (!courseKey)
        return QStringLiteral("teacher");
    return studentId ? QStringLiteral("student") : QStringLiteral("course");
}

// Accepts numbers written with a fraction and cuts the fraction off, so 12.0 reads as 12. A string
// such as "12" is not converted but throws through wrongType, as does a boolean.
std::optional<qint64> optionalInteger(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number())
        wrongType(key);
    return it->is_number_float() ? qint64(it->get<double>()) : it->get<qint64>();
}

// The order is part of the contract: _applyPromptMetadata reads the fields by index and passes
// them on by position to upsertStudentPromptProfile. The names must also match the keys written by
// _profileToJson.
const char *const kProfileFields[] = {"grade_level",    "reading_level",  "preferred_language", "interests",
                                      "preferred_tone", "preferred_pace", "preferred_format",   "support_notes"};

// Decides whether a row belongs to the set that an apply replaces. For course K and student 5
// these match: no key and no student, K without a student, and K with student 5. K with student 6
// does not, nor does a row with a student but no course key.
bool inManagedScope(const QString &courseKey, const std::optional<QString> &rowKey,
                    const std::optional<qint64> &rowStudent, qint64 studentId)
{
    if (!rowKey && !rowStudent)
        return true;
    // Stored keys are normalised; compare like with like, or on a system whose
    // paths are not in that form no stored key would ever match.
    if (!rowKey || AppDatabase::_normalizeCourseKey(rowKey) != AppDatabase::_normalizeCourseKey(courseKey))
        return false;
    return !rowStudent || *rowStudent == studentId;
}
} // namespace

[[noreturn]] void wrongType(const char *key)
{
    throw FormatException(QStringLiteral("Prompt metadata has a wrongly typed \"%1\".").arg(QLatin1String(key)));
}

// An empty string is returned as a value, not as missing; trimmedText is the reader that treats
// the two alike.
std::optional<QString> optionalText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        wrongType(key);
    return QString::fromStdString(it->get<std::string>());
}

// Absent, null and blank text all end up as an empty string, so callers need one isEmpty test. A
// value of another type still throws.
QString trimmedText(const Json &object, const char *key)
{
    return optionalText(object, key).value_or(QString()).trimmed();
}

// Limits what an apply touches: active templates under these names are cleared, and entries under
// other names are ignored. A name added here is therefore both replaced and accepted from then on.
const QStringList &managedPromptNames()
{
    static const QStringList names{QStringLiteral("learn_init"), QStringLiteral("learn_cont"),
                                   QStringLiteral("review_init"), QStringLiteral("review_cont"),
                                   QStringLiteral("summary")};
    return names;
}

// The conversion must come before formatting, because the Z is appended as plain text. For
// example, 10:00 at two hours ahead of UTC becomes 08:00:00.000Z.
QString isoUtc(const QDateTime &time)
{
    const QDateTime utc = time.toUTC();
    return utc.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + u'Z';
}

// The scope is taken from the caller and not worked out from the profile. The student's id and
// name matter for the "student" scope only, where the apply step uses them to find the owner.
Json _profileToJson(const StudentPromptProfile &profile, const QString &scope,
                    std::optional<qint64> studentRemoteUserId, std::optional<QString> studentUsername)
{
    Json out = Json::object();
    out["scope"] = scope.toStdString();
    out["student_remote_user_id"] = nullable(studentRemoteUserId);
    out["student_username"] = nullable(studentUsername);
    out["grade_level"] = nullable(profile.gradeLevel);
    out["reading_level"] = nullable(profile.readingLevel);
    out["preferred_language"] = nullable(profile.preferredLanguage);
    out["interests"] = nullable(profile.interests);
    out["preferred_tone"] = nullable(profile.preferredTone);
    out["preferred_pace"] = nullable(profile.preferredPace);
    out["preferred_format"] = nullable(profile.preferredFormat);
    out["support_notes"] = nullable(profile.supportNotes);
    out["updated_at"] = isoUtc(profile.updatedAt.value_or(profile.createdAt)).toStdString();
    return out;
}

// Only reads the database. Templates and profiles are gathered broadest scope first, and the
// teacher's general rows are included only on request. A course with a blank source path throws
// StateError, since its rows could not be found without a key.
Json _buildPromptBundleMetadata(AppDatabase &db, const CourseVersion &course, qint64 remoteCourseId,
                                const User &teacher, TeacherLevel teacherLevel)
{
    const QString key = course.sourcePath.value_or(QString()).trimmed();
    if (key.isEmpty())
        throw StateError(QStringLiteral("Course path missing."));
    const qint64 teacherId = teacher.id;
    // Stored course keys are normalised paths; match them in that form.
    const QString stored = *AppDatabase::_normalizeCourseKey(key);

    // The users row of each student, read once.
    QHash<qint64, std::optional<User>> students;
    // A student without a users row is cached as an empty optional, so the lookup is not repeated.
    // The reference points into the hash and should be used up before the next call, which may
    // insert and move entries.
    auto studentRow = [&](qint64 id) -> const std::optional<User> & {
        auto it = students.find(id);
        if (it == students.end())
            it = students.insert(id, db.getUserById(id));
        return *it;
    };

    std::vector<PromptTemplate> templates;
    if (teacherLevel == TeacherLevel::Included)
        templates = db.selectRows<PromptTemplate>(
            QStringLiteral("teacher_id = ? AND is_active = 1 AND course_key IS NULL AND student_id IS NULL"), {teacherId},
            QStringLiteral("ORDER BY created_at DESC, id DESC"));
    // Takes course and student rows together, as student_id is not filtered. Newest first, with
    // the id breaking ties, is what lets the loop below keep the first row it meets.
    const auto ofCourse = db.selectRows<PromptTemplate>(
        QStringLiteral("teacher_id = ? AND is_active = 1 AND course_key = ?"), {teacherId, stored},
        QStringLiteral("ORDER BY created_at DESC, id DESC"));
    templates.insert(templates.end(), ofCourse.begin(), ofCourse.end());

    Json templateEntries = Json::array();
    QSet<QString> seen;
    for (const PromptTemplate &row : templates) {
        // One entry per name, course and student; older active duplicates are dropped. "summary"
        // for course K gives "summary::K::", for student 5 in it "summary::K::5", and at teacher
        // level "summary::::", so the scopes never displace each other.
        const QString dedup = row.promptName + QStringLiteral("::") + row.courseKey.value_or(QString())
                              + QStringLiteral("::")
                              + (row.studentId ? QString::number(*row.studentId) : QString());
        if (seen.contains(dedup))
            continue;
        seen.insert(dedup);
        const QString scope = scopeOf(row.courseKey, row.studentId);
        std::optional<qint64> remoteId;
        std::optional<QString> username;
        // This scope is given only to rows with a student id, so the dereference holds. If the
        // user row is gone, both owner fields stay null and isOwnEntry will match the entry to
        // nobody.
        if (scope == QLatin1String("student")) {
            if (const auto &user = studentRow(*row.studentId)) {
                remoteId = user->remoteUserId;
                username = user->username;
            }
        }
        Json entry = Json::object();
        entry["prompt_name"] = row.promptName.toStdString();
        entry["scope"] = scope.toStdString();
        entry["content"] = row.content.toStdString();
        entry["student_remote_user_id"] = nullable(remoteId);
        entry["student_username"] = nullable(username);
        entry["created_at"] = isoUtc(row.createdAt).toStdString();
        templateEntries.push_back(std::move(entry));
    }

    Json profiles = Json::array();
    if (const auto profile = teacherLevel == TeacherLevel::Included
            ? db.getStudentPromptProfile(teacherId, std::nullopt, std::nullopt)
            : std::nullopt)
        profiles.push_back(_profileToJson(*profile, QStringLiteral("teacher")));
    if (const auto profile = db.getStudentPromptProfile(teacherId, key, std::nullopt))
        profiles.push_back(_profileToJson(*profile, QStringLiteral("course")));
    // Collects each student once, most recently updated first, so that several rows for one
    // student still give a single profile entry.
    QList<qint64> studentIds;
    for (const StudentPromptProfile &row : db.selectRows<StudentPromptProfile>(
             QStringLiteral("teacher_id = ? AND course_key = ? AND student_id IS NOT NULL"), {teacherId, stored},
             QStringLiteral("ORDER BY updated_at DESC, created_at DESC"))) {
        if (!studentIds.contains(*row.studentId))
            studentIds << *row.studentId;
    }
    for (const qint64 studentId : studentIds) {
        const auto profile = db.getStudentPromptProfile(teacherId, key, studentId);
        if (!profile)
            continue;
        const auto &user = studentRow(studentId);
        profiles.push_back(_profileToJson(*profile, QStringLiteral("student"),
                                          user ? user->remoteUserId : std::nullopt,
                                          user ? std::optional<QString>(user->username) : std::nullopt));
    }

    Json out = Json::object();
    out["schema"] = kSchema;
    out["remote_course_id"] = remoteCourseId;
    out["teacher_username"] = teacher.username.toStdString();
    out["prompt_templates"] = std::move(templateEntries);
    out["student_prompt_profiles"] = std::move(profiles);
    return out;
}

// Takes the student id before the row, while _isManagedProfileScope takes it after; mind the order
// when calling either.
bool _isManagedPromptTemplateScope(const QString &courseKey, qint64 studentId, const PromptTemplate &row)
{
    return inManagedScope(courseKey, row.courseKey, row.studentId, studentId);
}

bool _isManagedProfileScope(const QString &courseKey, const StudentPromptProfile &row, qint64 studentId)
{
    return inManagedScope(courseKey, row.courseKey, row.studentId, studentId);
}

// Tells whether the teacher's managed rows changed after the last apply. Without a recorded time
// there is nothing to compare with, and the answer is false. The comparison is strict: a row
// stamped exactly at the apply time is not an edit.
bool _hasManagedPromptLocalEditsSinceLastApply(const std::optional<QDateTime> &appliedAt, const QString &courseKey,
                                               AppDatabase &db, qint64 studentId, qint64 teacherId)
{
    if (!appliedAt)
        return false;
    // All rows of the teacher are loaded and filtered in code, because the scope test normalises
    // keys on both sides. Inactive templates are included, so one created and then deactivated
    // since the apply still counts as an edit.
    for (const PromptTemplate &row : db.selectRows<PromptTemplate>(QStringLiteral("teacher_id = ?"), {teacherId}))
        if (_isManagedPromptTemplateScope(courseKey, studentId, row) && row.createdAt > *appliedAt)
            return true;
    for (const StudentPromptProfile &row :
         db.selectRows<StudentPromptProfile>(QStringLiteral("teacher_id = ?"), {teacherId}))
        if (_isManagedProfileScope(courseKey, row, studentId) && row.updatedAt.value_or(row.createdAt) > *appliedAt)
            return true;
    return false;
}

// Re-keys the teacher's rows from the old course path to the new one and returns whether any row
// changed. It does nothing when either path has no key or both normalise to the same key.
bool _moveCoursePromptData(AppDatabase &db, qint64 courseVersionId, qint64 teacherId,
                           const std::optional<QString> &oldSourcePath, const std::optional<QString> &newSourcePath)
{
    const std::optional<QString> oldKey = AppDatabase::_normalizeCourseKey(oldSourcePath);
    const std::optional<QString> newKey = AppDatabase::_normalizeCourseKey(newSourcePath);
    if (!oldKey || !newKey || *oldKey == *newKey)
        return false;
    return db.transaction([&] {
        // If another course version still has the old path, the rows under that key serve it as
        // well, and moving them would take its prompts away. The check shares the transaction with
        // the updates, so its answer still holds when they run.
        for (const CourseVersion &other : db.selectRows<CourseVersion>(QStringLiteral("id <> ?"), {courseVersionId}))
            if (AppDatabase::_normalizeCourseKey(other.sourcePath) == oldKey)
                return false;
        // Neither is_active nor student_id is filtered, so inactive templates and the rows of
        // single students move along with the course.
        const int templates =
            db.execute(QStringLiteral("UPDATE prompt_templates SET course_key = ? WHERE teacher_id = ? AND course_key = ?"),
                       {*newKey, teacherId, *oldKey}, {QStringLiteral("prompt_templates")});
        const int profiles = db.execute(
            QStringLiteral("UPDATE student_prompt_profiles SET course_key = ? WHERE teacher_id = ? AND course_key = ?"),
            {*newKey, teacherId, *oldKey}, {QStringLiteral("student_prompt_profiles")});
        return templates + profiles > 0;
    });
}

// The course, metadata and user are taken by value, so they outlive the suspensions of this
// coroutine. The database, the secure storage and the prompt repository are not copied and must
// stay alive until it finishes.
QCoro::Task<PromptMetadataApplyResult> _applyPromptMetadata(qint64 bundleVersionId, CourseVersion course,
                                                             Json metadata, qint64 remoteCourseId, AppDatabase &db,
                                                             SecureStorageService &secureStore,
                                                             PromptRepository *prompts, User user)
{
    if (!metadata.is_object())
        co_return PromptMetadataApplyResult{};
    // A document with another schema name, or none, is left unapplied without an error; a schema
    // that is not text throws.
    if (trimmedText(metadata, "schema") != QLatin1String(kSchema))
        co_return PromptMetadataApplyResult{};

    const qint64 remoteUserId = user.remoteUserId.value_or(0);
    // Version and time are stored per remote course and remote user, so both ids must be at least
    // 1. Otherwise no version check is made and nothing is recorded, and the metadata is applied
    // on every call.
    const bool tracked = remoteUserId >= 1 && remoteCourseId >= 1;
    std::optional<qint64> installed;
    if (tracked) {
        installed = co_await secureStore.readInstalledCourseBundleVersion(remoteCourseId, remoteUserId);
        // Only a newer bundle goes on: with version 5 installed, 5 and 4 stop here and 6
        // continues.
        if (installed && bundleVersionId <= *installed)
            co_return PromptMetadataApplyResult{};
    }
    const QString key = course.sourcePath.value_or(QString()).trimmed();
    if (key.isEmpty())
        co_return PromptMetadataApplyResult{};
    const qint64 teacherId = course.teacherId;
    const qint64 studentId = user.id;

    if (tracked && installed && *installed >= 1) {
        const auto appliedAt = co_await secureStore.readPromptMetadataAppliedAt(remoteCourseId, remoteUserId);
        if (_hasManagedPromptLocalEditsSinceLastApply(appliedAt, key, db, studentId, teacherId)) {
            // The version moves on but the apply time does not. If version 6 is held back by local
            // edits, those edits are still newer than the recorded time when version 7 arrives, so
            // they are kept then too.
            co_await secureStore.writeInstalledCourseBundleVersion(remoteCourseId, remoteUserId, bundleVersionId);
            co_return PromptMetadataApplyResult{false, true};
        }
    }

    // Another student's entry never applies: a remote id names its owner.
    const QString ownName = user.username.trimmed().toLower();
    auto isOwnEntry = [&](const Json &entry) {
        const std::optional<qint64> remoteId = optionalInteger(entry, "student_remote_user_id");
        // A usable remote id settles the matter alone: an entry for id 9 is refused for user 7
        // even if the usernames agree. The name, compared without case or outer spaces, decides
        // only when the id is missing or below 1.
        if (remoteId && *remoteId >= 1)
            return remoteUserId >= 1 && *remoteId == remoteUserId;
        const QString name = trimmedText(entry, "student_username");
        return !name.isEmpty() && name.toLower() == ownName;
    };
    struct Scope {
        std::optional<QString> courseKey;
        std::optional<qint64> studentId;
    };
    // Translates an entry's scope into the local course key and local user id, since those of the
    // sending database mean nothing here. An empty result, for an unknown scope or another
    // student, tells the loops to skip the entry.
    auto scopeOfEntry = [&](const Json &entry) -> std::optional<Scope> {
        const QString scope = trimmedText(entry, "scope");
        if (scope == QLatin1String("teacher"))
            return Scope{};
        if (scope == QLatin1String("course"))
            return Scope{key, std::nullopt};
        if (scope == QLatin1String("student") && isOwnEntry(entry))
            return Scope{key, studentId};
        return std::nullopt;
    };

    // Clearing and inserting belong in one transaction: reading an entry may throw on a wrong
    // type, and outside one the old prompts could be gone with only some of the new ones in place.
    db.transaction([&] {
        // Clears the same three scopes that inManagedScope accepts, leaving other students' rows
        // alone. This makes the apply a replacement and not a merge: a prompt missing from the
        // metadata is no longer active afterwards.
        for (const QString &name : managedPromptNames()) {
            db.clearActivePromptTemplates(teacherId, std::nullopt, std::nullopt, name);
            db.clearActivePromptTemplates(teacherId, key, std::nullopt, name);
            db.clearActivePromptTemplates(teacherId, key, studentId, name);
        }
        db.deleteStudentPromptProfile(teacherId, std::nullopt, std::nullopt);
        db.deleteStudentPromptProfile(teacherId, key, std::nullopt);
        db.deleteStudentPromptProfile(teacherId, key, studentId);

        const auto templates = metadata.find("prompt_templates");
        // A missing list inserts nothing, but the clearing above stands.
        if (templates != metadata.end() && templates->is_array()) {
            for (const Json &entry : *templates) {
                if (!entry.is_object())
                    continue;
                const QString name = trimmedText(entry, "prompt_name");
                const QString content = trimmedText(entry, "content");
                const std::optional<Scope> scope = scopeOfEntry(entry);
                if (name.isEmpty() || content.isEmpty() || !managedPromptNames().contains(name) || !scope)
                    continue;
                db.insertPromptTemplate(teacherId, scope->courseKey, scope->studentId, name, content);
            }
        }
        const auto profiles = metadata.find("student_prompt_profiles");
        if (profiles != metadata.end() && profiles->is_array()) {
            for (const Json &entry : *profiles) {
                if (!entry.is_object())
                    continue;
                // Another student's entry is skipped whatever its fields hold.
                const std::optional<Scope> scope = scopeOfEntry(entry);
                if (!scope)
                    continue;
                // A null or absent field is passed on as empty, so the new profile does not
                // inherit the value of the deleted one.
                std::optional<QString> fields[8];
                for (int i = 0; i < 8; ++i)
                    fields[i] = optionalText(entry, kProfileFields[i]);
                db.upsertStudentPromptProfile(teacherId, scope->courseKey, scope->studentId, fields[0], fields[1],
                                              fields[2], fields[3], fields[4], fields[5], fields[6], fields[7]);
            }
        }
    });

    // Recorded only after the transaction, so that a failed apply is tried again. The time is also
    // taken afterwards, so rows stamped while it ran are not newer than it and do not pass for
    // local edits next time.
    if (tracked && bundleVersionId >= 1) {
        co_await secureStore.writeInstalledCourseBundleVersion(remoteCourseId, remoteUserId, bundleVersionId);
        co_await secureStore.writePromptMetadataAppliedAt(QDateTime::currentDateTimeUtc(), remoteCourseId,
                                                          remoteUserId);
    }
    // The repository is optional. Prompts it has cached may come from the rows just replaced.
    if (prompts)
        prompts->invalidatePromptCache();
    co_return PromptMetadataApplyResult{true, false};
}

} // namespace PromptBundleMetadata
