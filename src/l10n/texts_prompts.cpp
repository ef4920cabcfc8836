/*
 * Holds the prompt page's wording as one constant table and hands it out through a single
 * function. A row gives a key, then the English text, then the Chinese one, so both languages sit
 * side by side and changing language needs no other table. The table is built on the first call
 * and shared by every later one.
 */
#include "l10n/app_localizations.h"

// Texts of the prompt settings page and its student prompt profile cards.
// Prompt labels, "Summary (Final)", "Diff", "Diff to current" and the
// editor's variable help are English in both languages and live in code.
const std::vector<TextEntry> &promptTexts()
{
    // The cells are told apart by position alone: swapping English and Chinese in a row still
    // compiles. Some rows are pieces to be put around a value: "promptEditTitle" and
    // "promptEditTitleEnd" give "Edit Prompt (" and ")", with full-width brackets in Chinese, so
    // change such a pair together. English lead-ins such as "Unknown variables: " end in a blank,
    // while the Chinese ones end in a full-width colon that needs none. The "promptField_" keys
    // end in a snake_case name, unlike the camel case of the others; altering that part changes
    // the key, not the wording.
    static const std::vector<TextEntry> texts{
        {"promptSettingsButton", "Prompts", "提示词"},
        {"promptTitle", "Prompt Templates", "提示词模板"},
        {"promptScope", "Prompt scope", "提示词范围"},
        {"promptTeacherDefault", "Teacher default", "老师默认"},
        {"promptLearn", "Learn", "学习"},
        {"promptReview", "Review", "复习"},
        {"promptCurrentDefault", "Current: Default", "当前：默认"},
        {"promptCurrentCustom", "Current: Custom (", "当前：自定义（"},
        {"promptCurrentCustomEnd", ")", "）"},
        {"promptEdit", "Edit", "编辑"},
        {"promptPreview", "Preview", "预览"},
        {"promptUseDefault", "Use Default", "使用默认"},
        {"promptHistory", "History", "历史"},
        {"promptNoHistory", "No history yet.", "暂无历史。"},
        {"promptUse", "Use", "使用"},
        {"promptEditTitle", "Edit Prompt (", "编辑提示词（"},
        {"promptEditTitleEnd", ")", "）"},
        {"promptTemplate", "Template", "模板"},
        {"promptRequiredVariables", "Required variables: ", "必需变量："},
        {"promptAllowedVariables", "Allowed variables: ", "允许变量："},
        {"promptCancel", "Cancel", "取消"},
        {"promptSave", "Save", "保存"},
        {"promptSaved", "Prompt saved.", "提示词已保存。"},
        {"promptValidationFailed", "Prompt validation failed", "提示词验证失败"},
        {"promptUnknownVariables", "Unknown variables: ", "未知变量："},
        {"promptClose", "Close", "关闭"},
        {"promptPreviewTitle", "Prompt Preview", "提示词预览"},
        {"promptSetActive", "Prompt set active.", "已设为当前。"},
        {"promptRevertedDefault", "Reverted to default.", "已恢复默认。"},

        // Student prompt profile card
        {"promptProfileHeading", "Student Prompts", "学生提示"},
        {"promptProfileDescription", "Structured profile and preferences used to personalize prompts for this scope.",
         "用于此范围的结构化学生信息与偏好。"},
        {"promptField_grade_level", "Grade level", "年级"},
        {"promptField_reading_level", "Reading level", "阅读水平"},
        {"promptField_preferred_language", "Preferred language", "偏好语言"},
        {"promptField_interests", "Interests", "兴趣"},
        {"promptField_preferred_tone", "Preferred tone", "偏好语气"},
        {"promptField_preferred_pace", "Preferred pace", "偏好节奏"},
        {"promptField_preferred_format", "Preferred format", "偏好形式"},
        {"promptField_support_notes", "Support notes", "支持备注"},
        {"promptProfileClear", "Clear", "清除"},
        {"promptProfileNotSaved", "Not saved yet.", "尚未保存。"},
        {"promptProfileLastSaved", "Last saved: ", "上次保存："},
        {"promptProfileSaved", "Student prompts saved.", "学生提示已保存。"},
        {"promptProfileCleared", "Student prompts cleared.", "学生提示已清除。"},

        // Effective profile preview card
        {"promptPreviewFailed", "Failed to load preview: ", "预览加载失败："},
        {"promptPreviewHeading", "Effective Profile Preview", "生效资料预览"},
        {"promptPreviewProfile", "Profile", "资料"},
        {"promptPreviewPreferences", "Preferences", "偏好"},
        {"promptNoProfileData", "No profile data.", "暂无资料。"},
    };
    // Returning a reference avoids copying the rows, and it stays valid because the table is
    // static.
    return texts;
}
