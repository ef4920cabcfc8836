/*
 * Keeps the wording needed before and around sign-in, from database trouble at start-up to the
 * home pages, in one constant table of key, English and Chinese. The table is made when the
 * function is first called and lives until the program ends. It is plain compiled-in data, read
 * from no file or database, so these texts can be had even when the database cannot be opened.
 * Several of them tell the user what has happened to the data and what to do next, which ties
 * their wording to what the program does.
 */
#include "l10n/app_localizations.h"

// Texts of the start-up screens, the welcome page and the home pages. The
// teacher-pending page, the sync overlay and the start-up failure are English
// only and keep their texts in their own files.
const std::vector<TextEntry> &shellTexts()
{
    // Long texts are split into adjacent literals that the compiler joins into one. The comma
    // after the last piece ends the cell: dropping it would merge English and Chinese. English
    // pieces need their blank at the joint; Chinese pieces have none. "databaseLostText" tells the
    // user to save to a new file, while "databaseOverwrittenText" says that nothing is saved and
    // the copy is left as it is, so the two must not be exchanged. The steps in "dbDamagedText"
    // use the wording of the "dbRecovery" choices, such as the copy kept at the last restore;
    // reword them together.
    static const std::vector<TextEntry> texts{
        {"appTitle", "Brightlore", "晓光学伴"},
        {"secureStoreWasReset",
         "The saved keys could not be read on this computer and were set aside: enter your API keys again and sign in "
         "again.",
         "无法在此电脑上读取已保存的密钥，已将其移到一旁：请重新输入 API 密钥并重新登录。"},

        // Start-up: a database that cannot be used
        {"dbRecoveryTitle", "Brightlore cannot use its database", "晓光学伴无法使用其数据库"},
        {"dbRecoveryFile", "File: %1", "文件：%1"},
        {"dbRecoveryRestorePrevious", "Restore the copy kept at the last restore", "恢复上次恢复时保留的副本"},
        {"dbRecoveryRestoreBackup", "Restore a backup...", "恢复备份..."},
        {"dbRecoveryStartFresh", "Set this file aside and start with an empty database",
         "将此文件移到一旁，使用空数据库启动"},
        {"dbRecoveryRetry", "Try again", "重试"},
        {"dbRecoveryNothingDeleted", "Nothing is deleted: the file in the way is renamed beside itself.",
         "不会删除任何内容：有问题的文件会在原处改名保留。"},
        {"dbRecoveryFailed", "That did not work: %1", "操作失败：%1"},
        {"dbRecoveryPickBackup", "Choose a backup", "选择备份"},

        // The file and folder chooser
        {"chooserOpen", "Open", "打开"},
        {"chooserSave", "Save", "保存"},
        {"chooserCancel", "Cancel", "取消"},
        {"chooserUp", "Up one folder", "上一级文件夹"},
        {"chooserFolder", "Folder", "文件夹"},
        {"chooserFileName", "File name", "文件名"},
        {"chooserEmpty", "This folder is empty.", "此文件夹为空。"},
        {"chooserUnreadable", "This folder cannot be read.", "无法读取此文件夹。"},

        // The database file gone while the application runs
        {"databaseLostTitle", "The database file is gone", "数据库文件不见了"},
        {"databaseLostText",
         "The file this application writes to was deleted or replaced while it ran (its folder removed, or another "
         "file moved over it). Nothing more is written, so nothing is lost without a trace: save what is open to a "
         "new file now, then restart and restore that file.",
         "本程序正在写入的数据库文件在运行中被删除或替换了（所在文件夹被删除，或被另一个文件覆盖）。程序已停止写入，以免数据"
         "无声丢失：请现在把已打开的数据另存为一个新文件，然后重新启动并恢复该文件。"},
        {"databaseOverwrittenText",
         "Another program copied a file over the database file while this application ran. Nothing more is written, "
         "so that copy stays exactly as it was put there; what was open is not saved, as most of it is that copy's "
         "now. Restart the application to use the copy.",
         "本程序运行时，另一个程序把一个文件复制到了数据库文件上。程序已停止写入，该副本保持放入时的原样；已打开的数据大部分已"
         "是该副本的内容，因此不另存。请重新启动程序以使用该副本。"},
        {"databaseLostPath", "New file", "新文件"},
        {"databaseLostSave", "Save to new file", "另存为新文件"},
        {"databaseLostSaved", "Saved to %1. Restart the application and restore this file.",
         "已保存到 %1。请重新启动程序并恢复该文件。"},
        {"databaseLostSaveFailed", "Saving failed: %1", "保存失败：%1"},

        // Part of the database found damaged while the application runs
        {"dbDamagedTitle", "Part of the database is damaged", "数据库有一部分已损坏"},
        {"dbDamagedText",
         "Brightlore just tried to read or write its database file and found part of it damaged (the disk, or "
         "another program, changed it). What sits on the damaged part cannot be read. First save what can still be "
         "read to a new file; then restore the copy kept at the last restore or a backup, or set the damaged file "
         "aside and start with an empty database.",
         "晓光学伴刚才读写数据库文件时，发现其中一部分已损坏（磁盘或其他程序改动了它）。损坏部分上的内容无法读取。请先把仍能读取的"
         "内容另存为一个新文件；然后恢复上次恢复时保留的副本或一个备份，或者将损坏的文件移到一旁，使用空数据库启动。"},
        {"dbDamagedSave", "Save what can be read to a new file", "将能读取的内容另存为新文件"},
        {"salvageRowsMissing", "%1 rows could not be read and are missing from the copy.",
         "有 %1 行无法读取，副本中没有这些行。"},
        {"salvageTablesMissing", "These tables could not be read to their end: %1.", "以下表无法完整读取：%1。"},
        {"salvageCutShort", "The copy stopped at its time or size limit: rows after that point are missing.",
         "复制已达到时间或大小上限而停止：此后的行不在副本中。"},

        // Welcome page: tabs and language selector
        {"login", "Login", "登录"},
        {"registerTeacher", "Register Teacher", "注册老师"},
        {"registerStudent", "Register Student", "注册学生"},
        {"language", "Language", "语言"},
        {"systemDefault", "System default", "系统默认"},
        {"english", "English", "英语"},
        {"chinese", "Chinese", "中文"},

        // Welcome page: fields
        {"username", "Username", "用户名"},
        {"password", "Password", "密码"},
        {"recoveryEmail", "Recovery Email", "恢复邮箱"},
        {"recoveryEmailNote", "Recovery email is used for 2FA and account recovery. It is not shown publicly.",
         "恢复邮箱用于双重验证和账号找回，不会公开显示。"},
        {"displayName", "Display Name", "显示名称"},
        {"bio", "Bio", "简介"},
        {"avatarUrl", "Avatar URL", "头像链接"},
        {"contact", "Contact", "联系方式"},
        {"makeContactPublic", "Make contact public", "公开联系方式"},

        // Welcome page: messages
        {"usernameRequired", "Username is required.", "需要填写用户名。"},
        {"passwordRequired", "Password is required.", "需要填写密码。"},
        {"recoveryEmailRequired", "Recovery email is required.", "需要填写恢复邮箱。"},
        {"displayNameRequired", "Display name is required.", "需要填写显示名称。"},
        {"invalidCredentials", "Invalid username or password.", "用户名或密码无效。"},
        {"registrationFailed", "Registration failed.", "注册失败。"},
        {"sessionSyncFailed", "Session sync failed: ", "会话同步失败："},

        // Home pages
        {"studentHomeTitle", "Student Home", "学生主页"},
        {"teacherHomeTitle", "Teacher Home", "教师主页"},
        {"adminHomeTitle", "Admin Home", "管理员主页"},
        {"signedInAs", "Signed in as", "当前用户"},
        {"signOut", "Sign out", "退出登录"},

        // Context menu of answer text
        {"copy", "Copy", "复制"},
        {"selectAll", "Select All", "全选"},
    };
    // Callers get a reference to the one table, not a copy. The application's name is written out
    // in its texts and not inserted: "appTitle", "dbRecoveryTitle" and "dbDamagedText" each spell
    // it, in both languages, so a new name has to be entered in each. A row with %1, such as
    // "salvageRowsMissing", needs it in both cells: with 3 rows the English reads "3 rows could
    // not be read and are missing from the copy."
    return texts;
}
