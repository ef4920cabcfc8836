/*
 * Serves two uses at once: as keyed texts merged by allEntries(), and as the patterns from which
 * messageForms() recognises finished English messages. For recognition the key plays no part; the
 * English column must equal the raised message in wording, case and punctuation, or the message is
 * shown in English. An entry with the same prefix in both columns still has a purpose, since it
 * lets the rest be looked up: "Request failed: The connection was shut down." becomes "Request
 * failed: 连接已关闭。".
 */
#include "l10n/app_localizations.h"

// Messages that services raise in English and the screens show: the forms
// are matched whole, "%1", "%2" standing for any text, which is itself looked
// up again (a refusal's reason, a failure's cause). Texts of the backend and
// the database that are not listed here are shown as they come.
const std::vector<TextEntry> &messageTexts()
{
    // The first matching entry wins, so the order is part of the behaviour. "Cannot create folder:
    // /c (Permission denied)" meets the form with the reason first, giving "/c" and "Permission
    // denied", and the reason is then translated by its own entry. If the shorter folder form came
    // first, it would take "/c (Permission denied)" as one name and leave the reason in English;
    // if "Cannot create %1: %2" came first, it would take "folder" for the name. Between two
    // places the first takes as much as it can, so a text splits at the last ": ".
    static const std::vector<TextEntry> texts{
        // Backend connection. The prefix "Request failed: " stays English;
        // what follows it is ours.
        {"msgRequestFailedWith", "Request failed: %1", "Request failed: %1"},
        {"msgNoBackendAddress", "No backend server address is configured.", "未配置后端服务器地址。"},
        {"msgBackendAddressInvalid", "The backend address \"%1\" is not a valid URL.", "后端地址“%1”不是有效的网址。"},
        {"msgBackendAddressNotHttps", "The backend address \"%1\" does not use HTTPS.", "后端地址“%1”没有使用 HTTPS。"},
        {"msgServerTimeoutSeconds", "The server did not answer within %1 seconds.", "服务器在 %1 秒内没有应答。"},
        {"msgServerTimeoutMs", "The server did not answer within %1 ms.", "服务器在 %1 毫秒内没有应答。"},
        {"msgConnectionShutDown", "The connection was shut down.", "连接已关闭。"},
        // Model list of the key test
        {"msgModelListTimeout", "The model list request timed out after %1 seconds.", "模型列表请求在 %1 秒后超时。"},
        {"msgRequestAborted", "The request was aborted.", "请求已中止。"},
        // Model answers the provider cut off
        {"msgAnswerCutAtTokenLimit",
         "The model's answer was cut off at its token limit (finish_reason \"length\"). Raise the token limit in "
         "Settings and try again.",
         "模型的回答在达到 tokens 上限时被截断（finish_reason \"length\"）。请在设置中提高最大 tokens 后重试。"},
        {"msgAnswerStoppedByFilter",
         "The model provider's content filter stopped the answer (finish_reason \"content_filter\").",
         "模型服务商的内容过滤器中止了这次回答（finish_reason \"content_filter\"）。"},
        {"msgProviderAsksToWait", "%1 The provider asks to wait %2 s before trying again.",
         "%1 服务商要求等待 %2 秒后再试。"},
        {"msgAnswerOnlyReasoning",
         "The model returned only its reasoning, without an answer. Try again, or choose another model in Settings.",
         "模型只返回了它的推理过程，没有给出回答。请重试，或在设置中选择其他模型。"},
        // State errors keep their English prefix; the message after it is ours.
        {"msgBadState", "Bad state: %1", "Bad state: %1"},
        // Enrolment synchronisation
        {"msgEnrollmentSyncFailed", "Enrollment sync failed for %1 course(s). First failure: %2",
         "%1 门课程的报名同步失败。第一个失败：%2"},
        // The machine's own faults: a full disk, a folder that cannot be
        // written, another program holding the database
        {"msgDiskFullWith",
         "The disk is full: nothing more can be written to the folder \"%1\"; free some space and try again (%2).",
         "磁盘已满：无法再向文件夹“%1”写入任何内容；请释放一些空间后重试（%2）。"},
        {"msgDiskFull", "The disk is full: nothing more can be written to the folder \"%1\"; free some space and try again.",
         "磁盘已满：无法再向文件夹“%1”写入任何内容；请释放一些空间后重试。"},
        {"msgFolderNotWritableWith",
         "The folder \"%1\" cannot be written to: it is read-only or belongs to another user (%2).",
         "无法写入文件夹“%1”：它是只读的，或属于另一个用户（%2）。"},
        {"msgFolderNotWritable", "The folder \"%1\" cannot be written to: it is read-only or belongs to another user.",
         "无法写入文件夹“%1”：它是只读的，或属于另一个用户。"},
        {"msgDatabaseBusy",
         "The database \"%1\" is in use by another program, which kept it locked for %2 seconds; close that program "
         "and try again (%3).",
         "数据库“%1”正被另一个程序使用，已被锁定 %2 秒；请关闭该程序后重试（%3）。"},
        {"msgDatabaseFileGone",
         "The database file \"%1\" was deleted, moved or replaced while the application was running; nothing more is "
         "written to it. Save what is open to a new file, then restart.",
         "应用运行时，数据库文件“%1”被删除、移动或替换；之后不再向它写入任何内容。请将当前打开的内容另存为新文件，然后重新启动。"},
        {"msgDatabaseFileOverwritten",
         "The database file \"%1\" was overwritten by another copy while the application was running; nothing more is "
         "written to it, so that copy stays as it is. Restart the application to use it.",
         "应用运行时，数据库文件“%1”被另一个副本覆盖；之后不再向它写入任何内容，该副本保持原样。请重新启动应用以使用它。"},
        {"msgUploadLinkHeld",
         "The server course \"%1\" is linked to the other card of this course, the one with the folder \"%2\"; "
         "upload from that card, or rename this one first.",
         "服务器上的课程“%1”已关联到这门课的另一张卡片（文件夹为“%2”）；请从那张卡片上传，或先给这张卡片改名。"},
        {"msgUploadLinkHeldNoFolder",
         "The server course \"%1\" is linked to the other card of this course, which has no folder yet; load this "
         "folder into that card with Reload Course, or rename this one first.",
         "服务器上的课程“%1”已关联到这门课的另一张卡片，它还没有文件夹；请在那张卡片上用“重新加载课程”载入此文件夹，"
         "或先给这张卡片改名。"},
        // Database restore
        {"msgRestoreRefused", "The file \"%1\" cannot be restored: %2", "无法恢复文件“%1”：%2"},
        {"msgRestoreMissing", "it does not exist.", "文件不存在。"},
        {"msgRestoreUnreadable", "it cannot be read.", "文件无法读取。"},
        {"msgRestoreNotOurs", "it is not a Brightlore database (schema version %1).",
         "它不是晓光学伴的数据库（结构版本 %1）。"},
        {"msgRestoreNewer", "it was made by a newer version of Brightlore (schema version %1).",
         "它由更新版本的晓光学伴创建（结构版本 %1）。"},
        {"msgRestoreNoUsers", "it is not a Brightlore database (no users table).",
         "它不是晓光学伴的数据库（没有用户表）。"},
        {"msgRestoreDamaged", "it is damaged (%1).", "文件已损坏（%1）。"},
        {"msgRestoreNotDatabase", "it is not a readable database (%1).", "它不是可读取的数据库（%1）。"},
        {"msgRestoreInUse", "it is in use by another program (%1).", "它正被另一个程序使用（%1）。"},
        {"msgRestoreCopyFailed", "copying it failed (%1).", "复制失败（%1）。"},
        {"msgRestoreNotCurrent", "it cannot be brought up to date (%1).", "无法将它升级到当前版本（%1）。"},
        {"msgRestoreIncomplete", "it is not a complete Brightlore database (missing tables: %1).",
         "它不是完整的晓光学伴数据库（缺少数据表：%1）。"},
        {"msgRestoreForeignObjects", "it holds schema objects Brightlore does not create (%1).",
         "它含有晓光学伴不会创建的数据库结构对象（%1）。"},
        {"msgRestoreLackingObjects", "it lacks schema objects Brightlore creates (%1).",
         "它缺少晓光学伴会创建的数据库结构对象（%1）。"},
        {"msgRestoreTooSlow", "checking it took longer than %1 seconds.", "检查它用时超过 %1 秒。"},
        {"msgRestoreCancelled", "The restore was cancelled.", "恢复已取消。"},
        {"msgRestoreKeepEarlier", "Cannot keep the earlier database %1: %2", "无法保留较早的数据库 %1：%2"},
        {"msgRestorePrepare", "Cannot prepare the restore: %1", "无法准备恢复：%1"},
        {"msgRestorePrivate", "Cannot make %1 private to its owner.", "无法将 %1 设为仅所有者可访问。"},
        {"msgRestoreKeepPrevious", "Cannot keep the current database as %1: %2", "无法将当前数据库保留为 %1：%2"},
        {"msgRestoreSync", "Cannot write %1 to the disk: %2", "无法将 %1 写入磁盘：%2"},
        {"msgRestorePutInPlace", "Cannot put the backup in place: %1", "无法放入备份：%1"},
        {"msgRestoreFolder", "Cannot create the folder of %1.", "无法创建 %1 所在的文件夹。"},
        // Course bundles refused for their names (the prefixes of a shown
        // error stay English; what follows them is looked up again).
        {"msgFormatError", "FormatException: %1", "FormatException: %1"},
        {"msgBundleNameTooLong", "Bundle contains a name longer than %1 bytes: %2", "课程包含有长于 %1 字节的名称：%2"},
        {"msgBundleNameTooDeep", "Bundle contains a name nested deeper than %1 folders: %2",
         "课程包含有嵌套超过 %1 层文件夹的名称：%2"},
        {"msgBundleNameNotPortable", "Bundle contains a name that not every system can hold: %1",
         "课程包含有并非所有系统都能保存的名称：%1"},
        {"msgBundleNamesCollide", "Bundle contains names that collide on Windows or macOS: %1",
         "课程包含有在 Windows 或 macOS 上会相互冲突的名称：%1"},
        {"msgBundleTooManyFolders", "Bundle creates more than %1 folders at entry: %2",
         "课程包在条目 %2 处要创建的文件夹超过 %1 个"},
        {"msgCourseNameTooLong", "Course folder contains a name longer than %1 bytes: %2",
         "课程文件夹含有长于 %1 字节的名称：%2"},
        {"msgCourseNameTooDeep", "Course folder contains a name nested deeper than %1 folders: %2",
         "课程文件夹含有嵌套超过 %1 层文件夹的名称：%2"},
        {"msgCourseNameNotPortable", "Course folder contains a name that not every system can hold: %1",
         "课程文件夹含有并非所有系统都能保存的名称：%1"},
        // Writing a course's files, with the system's reason (the more
        // particular forms first: the later ones would match them too).
        {"msgCannotCreateFolderBecause", "Cannot create folder: %1 (%2)", "无法创建文件夹：%1（%2）"},
        {"msgCannotCreateFolder", "Cannot create folder: %1", "无法创建文件夹：%1"},
        {"msgCannotCreateBecause", "Cannot create %1: %2", "无法创建 %1：%2"},
        {"msgCannotWriteBecause", "Cannot write %1: %2", "无法写入 %1：%2"},
        {"msgCannotOpenBecause", "Cannot open %1: %2", "无法打开 %1：%2"},
        {"msgCannotReplaceBecause", "Cannot replace %1: %2", "无法替换 %1：%2"},
        // The system's reasons, which it gives in English whatever the
        // screens' language.
        {"msgNoSpaceLeft", "No space left on device", "磁盘空间不足"},
        {"msgPermissionDenied", "Permission denied", "没有权限"},
        {"msgReadOnlyFileSystem", "Read-only file system", "文件系统为只读"},
        {"msgDiskQuotaExceeded", "Disk quota exceeded", "超出磁盘配额"},
    };
    // The Chinese column may use the places in another order, since they are filled by number:
    // "Bundle creates more than 500 folders at entry: a/b" captures 500 as %1 and a/b as %2, and
    // the Chinese form puts a/b first. A place used there must also occur in the English, or its
    // mark is shown as it stands. The patterns are built from this list once, at the first message
    // looked up in Chinese, so the list has to be complete when it is first returned.
    return texts;
}
