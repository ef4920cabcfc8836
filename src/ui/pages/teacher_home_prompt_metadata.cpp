/*
 * Forwards the page's two static metadata builders, arguments unchanged, to PromptBundleMetadata,
 * so they need no page instance.
 */
#include "ui/pages/teacher_home_page.h"

#include <nlohmann/json.hpp>

// The upload calls this after the server course id is resolved and before the bundle build moves
// to the worker, keeping `db` off that thread.
nlohmann::ordered_json TeacherHomePage::_buildPromptBundleMetadata(AppDatabase &db, const CourseVersion &course,
                                                                   qint64 remoteCourseId, const User &teacher)
{
    return PromptBundleMetadata::_buildPromptBundleMetadata(db, course, remoteCourseId, teacher);
}

nlohmann::ordered_json TeacherHomePage::_profileToJson(const StudentPromptProfile &profile, const QString &scope,
                                                       std::optional<qint64> studentRemoteUserId,
                                                       std::optional<QString> studentUsername)
{
    return PromptBundleMetadata::_profileToJson(profile, scope, studentRemoteUserId, studentUsername);
}
