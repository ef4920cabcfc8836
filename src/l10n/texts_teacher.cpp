/*
 * Gathers the wording a teacher meets when managing courses: the home page, uploading a bundle and
 * loading a folder. It is one constant table of key, English and Chinese, filled on the first call
 * and shared by later ones. The upload rows keep apart outcomes that could be taken for one
 * another, such as an upload that waits for approval, one that was not needed and one whose
 * publishing failed. Lead-ins end in a colon, so that a name, a list or an error can follow them.
 */
#include "l10n/app_localizations.h"

// Texts of the teacher home page, the course upload and the course loading
// page. Entries whose Chinese cell repeats the English are shown in English
// in both languages.
const std::vector<TextEntry> &teacherTexts()
{
    // "courseServerLinkedElsewhere" names the other card's folder as %1; the "NoFolder" row exists
    // because that card has no folder to name, and it has no placeholder. That row also quotes the
    // label of "reloadCourseButton" in both languages, so a new label must be entered there too,
    // or the user is sent to a button that does not exist. "reloadCourseText" explains the word on
    // "overrideButton" in the same way. "uploadPublishFailed" says first that the bundle did
    // arrive, which "uploadFailed" must not say. "kpNoChanges" still reports a change, one outside
    // the KPs, unlike "uploadUnchanged".
    static const std::vector<TextEntry> texts{
        // Teacher home page
        {"teacherTitlePrefix", "Teacher: ", "老师："},
        {"loadCourseButton", "Load Course", "加载课程"},
        {"enrollmentRequestsButton", "Enrollment Requests", "报名申请"},
        {"subjectAdminButton", "Subject Admin", "Subject Admin"},
        {"studentsHeading", "Students", "学生"},
        {"courseVersionsHeading", "Course Versions", "课程版本"},
        {"assignmentsHeading", "Course / Student / Tree", "Course / Student / Tree"},
        {"noStudents", "No students yet.", "暂无学生。"},
        {"noCourses", "No courses yet.", "暂无课程。"},
        {"noRows", "No rows yet.", "No rows yet."},
        {"studentSessionsTooltip", "Student sessions", "学生会话"},
        {"treeButton", "Tree", "树"},
        {"labelsPrefix", "Labels: ", "标签："},
        {"noSubjectLabels", "No subject labels", "暂无学科标签"},
        {"approvalPrefix", "Approval: ", "审核状态："},
        {"courseFolderPrefix", "Folder: ", "文件夹："},
        {"courseServerLinked", "Server course: linked to this card", "服务器课程：已关联到此卡片"},
        {"courseServerLinkedElsewhere",
         "Server course: linked to the other card of this name, the one with the folder \"%1\"; upload from that "
         "card",
         "服务器课程：已关联到另一张同名卡片（文件夹为“%1”）；请从那张卡片上传"},
        {"courseServerLinkedElsewhereNoFolder",
         "Server course: linked to the other card of this name, which has no folder yet; load this folder into it "
         "with Reload Course",
         "服务器课程：已关联到另一张同名卡片，它还没有文件夹；请在那张卡片上用“重新加载课程”载入此文件夹"},
        {"reloadCourseButton", "Reload Course", "重新加载课程"},
        {"subjectLabelsButton", "Subject Labels", "Subject Labels"},
        {"bundleVersionsButton", "Bundle Versions", "Bundle Versions"},
        {"deleteCourseTooltip", "Delete course", "删除课程"},
        {"uploadBundleButton", "Upload Bundle", "上传课程包"},
        {"uploadingButton", "Uploading...", "上传中..."},
        {"copiedToClipboard", "Copied to clipboard.", "已复制到剪贴板。"},
        {"teacherSyncingEnrollments", "Syncing enrollments from server...", "Syncing enrollments from server..."},
        {"teacherSyncingSessions", "Syncing sessions from server...", "Syncing sessions from server..."},

        // Course upload
        {"courseFolderRequired", "Course folder is required.", "需要选择课程文件夹。"},
        {"uploadBlocked", "Upload blocked: local course folder is invalid.", "Upload blocked: local course folder is invalid."},
        {"uploadSameHash", "No file changes detected compared with latest version hash. No upload needed.",
         "No file changes detected compared with latest version hash. No upload needed."},
        {"uploadCancelled", "Upload cancelled by teacher.", "老师已取消上传。"},
        {"uploadUnchanged", "No file changes detected. No upload needed.", "No file changes detected. No upload needed."},
        {"uploadPending", "Upload saved. Waiting for subject-admin approval before the course can be public.",
         "Upload saved. Waiting for subject-admin approval before the course can be public."},
        {"bundleUploaded", "Bundle uploaded.", "课程包已上传。"},
        {"uploadFailed", "Upload failed: ", "上传失败："},
        {"uploadPublishFailed", "Bundle uploaded, but publishing the course failed: ", "课程包已上传，但发布课程失败："},
        {"confirmUploadTitle", "Confirm Course Upload", "Confirm Course Upload"},
        {"confirmUploadCourse", "Course: ", "Course: "},
        {"kpAdded", "KP added: ", "KP added: "},
        {"kpDeleted", "KP deleted: ", "KP deleted: "},
        {"kpUpdated", "KP updated: ", "KP updated: "},
        {"kpChangesDetected", "Detected changes against the latest server version.",
         "Detected changes against the latest server version."},
        {"kpNoChanges", "No KP changes detected. Only non-KP metadata changed.",
         "No KP changes detected. Only non-KP metadata changed."},
        {"uploadAsNewVersion", "Upload this as a new version?", "Upload this as a new version?"},

        // Course loading page
        {"loadCourseTitle", "Load Course", "加载课程"},
        {"courseFolderLabel", "Course folder", "课程文件夹"},
        {"courseFolderHint", "Select a course folder", "选择课程文件夹"},
        {"browseButton", "Browse", "浏览"},
        {"coursePrefix", "Course: ", "课程："},
        {"loadingButton", "Loading...", "加载中..."},
        {"viewTreeButton", "View Tree", "查看树"},
        {"pickCourseFolderTitle", "Select course folder", "选择课程文件夹"},
        {"courseLoadFailed", "Course load failed", "加载课程失败"},
        {"courseLoaded", "Course loaded.", "课程已加载。"},
        {"closeButton", "Close", "关闭"},
        {"reloadCourseTitle", "Reload course?", "重新加载课程？"},
        {"reloadCourseText",
         "This will replace the existing course data. Override maps student progress by text. Delete removes all "
         "student progress.",
         "这将替换现有课程数据。覆盖会按文本映射学生进度；删除会清除所有学生进度。"},
        {"overrideButton", "Override", "覆盖"},
        {"deleteCourseDataTitle", "Delete course data?", "删除课程数据？"},
        {"deleteCourseDataText", "This will delete all student progress for this course. Continue?",
         "这将删除该课程的所有学生进度，继续？"},
        {"deletedNodesTitle", "Deleted nodes", "删除的节点"},
        {"deletedNodesIntro", "These nodes are missing in the new contents and their progress will be deleted:",
         "以下节点在新内容中不存在，将删除其进度："},
        {"okButton", "OK", "确定"},
        {"courseVersionNotFound", "Course version not found: ", "Course version not found: "},
    };
    // The returned reference points to the static table and stays valid after the call. Some words
    // stand under two keys, such as "Load Course" for "loadCourseButton" and "loadCourseTitle", so
    // a button and a title can be changed separately; to keep them alike, edit both rows.
    return texts;
}
