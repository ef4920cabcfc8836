/*
 * Gives the wording for deleting a course and for answering enrolment requests, as one constant
 * table of key, English and Chinese that is built on the first call.
 */
#include "l10n/app_localizations.h"

// The teacher's course actions (deletion) and the enrolment requests page.
const std::vector<TextEntry> &teacherCourseTexts()
{
    // "courseLocalDeleteFailed" reports a half-done deletion, with the marketplace course already
    // gone; "courseLocalDeleteOnlyFailed" speaks of the local course alone. Both end in a colon
    // for the error to follow, while "requestsFailed" takes it as %1.
    static const std::vector<TextEntry> texts{
        {"courseDeleteTitle", "Delete course %1?", "删除课程 %1？"},
        {"courseDeleted", "Course deleted.", "课程已删除。"},
        {"courseLocalDeleteFailed", "Marketplace course deleted, but the local course could not be deleted: ",
         "市场课程已删除，但本地课程无法删除："},
        {"courseLocalDeleteOnlyFailed", "Failed to delete the local course: ", "删除本地课程失败："},
        {"bundleVersionsOpenFailed", "Failed to open bundle versions: ", "打开课程包版本失败："},
        {"courseDialogCancel", "Cancel", "取消"},
        {"courseDialogDelete", "Delete", "删除"},
        {"requestsTitle", "Enrollment Requests", "报名申请"},
        {"requestsLoadFailed", "Failed to load marketplace: %1", "加载市场失败：%1"},
        {"requestsRetry", "Retry", "重试"},
        {"requestsNone", "No pending requests.", "暂无待处理申请。"},
        {"requestsNoMessage", "No message.", "无留言。"},
        {"requestsApprove", "Approve", "通过"},
        {"requestsReject", "Reject", "拒绝"},
        {"requestsClear", "Clear", "清除"},
        {"requestsUpdated", "Request updated.", "申请已更新。"},
        {"requestsFailed", "Request failed: %1", "申请失败：%1"},
    };
    // Returned by reference, so callers share the one table.
    return texts;
}
