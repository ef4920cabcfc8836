/*
 * Holds the wording of the student's pages, including the messages about syncing and about
 * replacing local data with the server's. Rows of key, English and Chinese form one constant
 * table, made on the first call and returned by reference from then on. Many rows are not
 * translated, so the student sees English among Chinese texts when the language is Chinese. Texts
 * either mark their values with %1 to %3 or are lead-ins that end where a value is to follow.
 */
#include "l10n/app_localizations.h"

// Texts of the student home page, the marketplace page and the student
// sessions page. Entries whose Chinese cell repeats the English are shown in
// English in both languages.
const std::vector<TextEntry> &studyHomeTexts()
{
    // "serverCopyLocalOnly" is the stronger form of "serverCopyText": it counts what exists only
    // on this device and would be deleted. Its three places have the same order in both languages:
    // 2, 9 and 4 give "2 session(s) with 9 message(s) and 4 progress row(s)". The "(s)" lets one
    // row serve any number. It also promises that the database is saved first, and
    // "serverCopySavedAt" names where, so the wording holds only while that copy is made before
    // anything is deleted. The two "sync" texts about keys begin in lower case, to be read on
    // after other words.
    static const std::vector<TextEntry> texts{
        // Student home page
        {"studentTitlePrefix", "Student: ", "学生："},
        {"marketplace", "Marketplace", "课程市场"},
        {"noAssignedCourses", "No assigned courses.", "暂无分配课程。"},
        {"takeServerCopyButton", "Take Server Copy", "Take Server Copy"},
        {"progressPrefix", "Progress ", "进度 "},
        {"requestQuit", "Request Quit", "Request Quit"},
        {"quitPending", "Quit Pending", "Quit Pending"},
        {"quitSending", "Sending...", "Sending..."},
        {"clear", "Clear", "清除"},
        {"enrollmentStateFailed", "Failed to load enrollment state: ", "Failed to load enrollment state: "},
        {"notLoggedIn", "Not logged in.", "未登录。"},
        {"quitNotLinked", "Cannot request quit: this course is not linked to the server.",
         "Cannot request quit: this course is not linked to the server."},
        {"quitAlreadyPending", "Quit request already pending for \"%1\".",
         "Quit request already pending for \"%1\"."},
        {"quitNoEnrollment", "Cannot request quit: no active server enrollment found for \"%1\".",
         "Cannot request quit: no active server enrollment found for \"%1\"."},
        {"quitDialogTitle", "Request quit: ", "Request quit: "},
        {"quitReason", "Reason (optional)", "Reason (optional)"},
        {"cancel", "Cancel", "取消"},
        {"sendRequest", "Send request", "Send request"},
        {"quitSent", "Quit request sent for \"%1\". Waiting for teacher approval.",
         "Quit request sent for \"%1\". Waiting for teacher approval."},
        {"quitFailed", "Quit request failed: ", "Quit request failed: "},
        {"serverCopyTitle", "Take server copy", "Take server copy"},
        {"serverCopyText",
         "This will replace this device's local session/progress data with a forced server download. Continue?",
         "This will replace this device's local session/progress data with a forced server download. Continue?"},
        {"serverCopyLocalOnly",
         "%1 session(s) with %2 message(s) and %3 progress row(s) on this device never reached the server and exist "
         "only here: taking the server copy deletes them. The database is saved beside itself first. Continue?",
         "本设备上有 %1 个会话（共 %2 条消息）和 %3 条学习进度从未上传到服务器，只存在于本机：获取服务器副本会删除它们。"
         "继续前会先把数据库另存一份在它旁边。是否继续？"},
        {"serverCopyDone", "Server copy completed. Local session/progress now matches server data.",
         "Server copy completed. Local session/progress now matches server data."},
        {"serverCopySavedAt", "The data from before was saved to %1.", "之前的数据已保存到 %1。"},
        {"serverCopyFailed", "Take server copy failed: ", "Take server copy failed: "},
        {"syncCourseKeysMismatch",
         "the server's encryption keys for \"%1\" do not belong to this account, so its sessions were not "
         "exchanged. Your sessions stay on this device; ask your teacher to check the course.",
         "服务器上“%1”的加密密钥与此账号不符，因此没有同步该课程的会话。你的会话仍保存在本设备上，请联系老师检查该课程。"},
        {"syncTeacherKeyMissing",
         "the teacher of \"%1\" has not signed in to Brightlore since the course was published, so there is no "
         "key yet to seal its sessions for them. Your sessions stay on this device and are sent once they have.",
         "“%1”的老师自课程发布以来还没有登录过晓光学伴，因此还没有可用于加密会话的密钥。你的会话仍保存在本设备上，"
         "老师登录后会自动发送。"},
        {"syncCourseNumbered", "course %1", "课程 %1"},
        {"syncingEnrollments", "Syncing enrollments from server...", "Syncing enrollments from server..."},
        {"syncingSessions", "Syncing sessions/progress from server...", "Syncing sessions/progress from server..."},
        {"refreshingEnrollments", "Refreshing enrollment status...", "Refreshing enrollment status..."},
        {"serverCopyEnrollments", "Taking server copy: syncing enrollments...",
         "Taking server copy: syncing enrollments..."},
        {"serverCopySessions", "Taking server copy: downloading sessions/progress...",
         "Taking server copy: downloading sessions/progress..."},

        // Student sessions page
        {"sessionsTitlePrefix", "Sessions: ", "会话："},
        {"noSessionsForStudent", "No sessions for this student.", "该学生暂无会话。"},
        {"courseFilter", "Course", "Course"},
        {"allCourses", "All courses", "All courses"},
        {"courseFallback", "Course %1", "课程 %1"},
        {"sessionFallback", "Session %1", "会话 %1"},
        {"sessionCoursePart", "Course: ", "课程："},
        {"sessionNodePart", "Node: ", "节点："},
        {"sessionStartedPart", "Started: ", "开始："},
        {"summaryLit", "Summary LIT: %1%", "Summary LIT: %1%"},
        {"summaryLine", "Summary: ", "Summary: "},
        {"deleteSession", "Delete session", "删除会话"},
        {"deleteSessionTitle", "Delete session \"%1\"?", "删除会话“%1”？"},
        {"deleteSessionText", "This will remove the session and its messages.", "这将删除该会话及其消息。"},
        {"delete", "Delete", "删除"},
        {"sessionDeleted", "Session deleted.", "会话已删除。"},
    };
    // No copy is made here, so a call costs next to nothing after the first. A row whose two cells
    // are alike has to be edited twice, or the languages drift apart. "syncCourseNumbered" and
    // "courseFallback" differ only in the English capital, "course 7" against "Course 7"; their
    // Chinese is the same, so they look like duplicates but are not.
    return texts;
}
