#include "l10n/app_localizations.h"

// Texts of the start-up screens, the welcome page and the home pages. The
// teacher-pending page, the sync overlay and the start-up failure are English
// only and keep their texts in their own files.
const std::vector<TextEntry> &shellTexts()
{
    static const std::vector<TextEntry> texts{
        {"appTitle", "Brightlore", "晓光学伴"},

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
    return texts;
}
