/*
 * Supplies the wording of the course marketplace: its list, filters, paging, downloads, and
 * requests to join or quit a course. The entries reach the screens by key, through the merged
 * table that setLocale() reads one column of. They are not message forms, so message() does not
 * recognise a finished sentence such as "Download failed: ..." from here.
 */
#include "l10n/app_localizations.h"

// The marketplace page and its course download. Entries with the same
// wording in both columns stay English in the Chinese interface too.
const std::vector<TextEntry> &marketplaceTexts()
{
    // Both columns must be filled, as setLocale() does not fall back from an empty Chinese text to
    // the English one; repeating the English is what keeps such an entry visible.
    // "marketplaceDownloadFailed" is the one entry with a %1, which text() returns unfilled, so
    // its user has to put the cause in. Pieces such as "Showing ", " of " and "Page " keep their
    // outer spaces because numbers are set next to them.
    static const std::vector<TextEntry> texts{
        {"marketplaceBundleNotUploaded", "Bundle: Not uploaded yet.", "课程包：尚未上传。"},
        {"marketplaceNotLoggedIn", "Not logged in.", "未登录。"},
        {"marketplaceDownloadFailed", "Download failed: %1", "下载失败：%1"},
        {"marketplaceCourseDownloaded", "Course downloaded.", "课程已下载。"},
        {"marketplaceCourseSharedHere", "Course added: its teacher keeps it on this device, and you study that copy.",
         "课程已添加：该课程的老师在此设备上保存了它，你将学习这一份。"},
        {"marketplaceGrade", "Grade", "年级"},
        {"marketplaceClear", "Clear", "清除"},
        {"marketplaceCopy", "Copy", "复制"},
        {"marketplaceRetry", "Retry", "重试"},
        {"marketplaceCopied", "Copied to clipboard.", "已复制到剪贴板。"},
        {"marketplaceLoadFailed", "Failed to load marketplace: ", "加载市场失败："},
        {"marketplaceNoCourses", "No courses available.", "暂无课程。"},
        {"marketplaceTeacherPrefix", "Teacher: ", "老师："},
        {"marketplaceGradePrefix", "Grade: ", "年级："},
        {"marketplaceEnrolled", "Enrolled.", "已加入。"},
        {"marketplaceDownloadCourse", "Download Course", "下载课程"},
        {"marketplaceDownloading", "Downloading...", "下载中..."},
        {"marketplaceNoBundle", "No Bundle", "暂无课程包"},
        {"marketplaceRequestEnrollment", "Request Enrollment", "申请加入"},
        {"marketplaceRequestPending", "Request pending.", "申请处理中。"},
        {"marketplaceRequestRejected", "Request rejected.", "申请被拒绝。"},
        {"marketplaceRequestApproved", "Request approved.", "申请已通过。"},
        {"marketplaceRequestEnrollmentFor", "Request enrollment for ", "申请加入 "},
        {"marketplaceMessageOptional", "Message (optional)", "留言（可选）"},
        {"marketplaceCancel", "Cancel", "取消"},
        {"marketplaceRequestSent", "Enrollment request sent.", "申请已发送。"},
        {"marketplaceRequestFailed", "Request failed: ", "申请失败："},
        // English in both languages.
        {"marketplaceSearchLabel", "Search marketplace", "Search marketplace"},
        {"marketplaceSearchHint", "Subject / teacher / description", "Subject / teacher / description"},
        {"marketplaceAllGrades", "All grades", "All grades"},
        {"marketplaceResults", " result(s)", " result(s)"},
        {"marketplaceNoMatches", "No courses match the current filters.", "No courses match the current filters."},
        {"marketplaceLabelsPrefix", "Labels: ", "Labels: "},
        {"marketplaceShowing", "Showing ", "Showing "},
        {"marketplaceOf", " of ", " of "},
        {"marketplacePage", "Page ", "Page "},
        {"marketplacePreviousPage", "Previous page", "Previous page"},
        {"marketplaceNextPage", "Next page", "Next page"},
        {"marketplaceRequestQuit", "Request quit", "Request quit"},
        {"marketplaceRequestQuitFor", "Request quit: ", "Request quit: "},
        {"marketplaceReasonOptional", "Reason (optional)", "Reason (optional)"},
        {"marketplaceSendRequest", "Send request", "Send request"},
        {"marketplaceQuitSent", "Quit request sent. Waiting for teacher approval.",
         "Quit request sent. Waiting for teacher approval."},
        {"marketplaceQuitFailed", "Quit request failed: ", "Quit request failed: "},
    };
    // The reference stays valid until the program ends. allEntries() copies the entries once, and
    // the copies point to the same string literals, so a change to this list after that would not
    // reach the screens.
    return texts;
}

