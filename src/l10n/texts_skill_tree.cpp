/*
 * Provides the skill-tree wording as constant rows of key, English and Chinese, built on the first
 * call and shared afterwards.
 */
#include "l10n/app_localizations.h"

// Texts of the skill-tree page and its detail panel. Entries whose Chinese
// cell repeats the English are shown in English in both languages.
const std::vector<TextEntry> &skillTreeTexts()
{
    // Asking about another session takes two rows because English changes with the number:
    // "treeConfirmNewSessionTextOne" has the 1 written in, and "treeConfirmNewSessionText" takes
    // the count as %1, so 3 gives "There are already 3 sessions". Only "treeLit" and "treeAll"
    // repeat the English as their Chinese.
    static const std::vector<TextEntry> texts{
        {"treeTitle", "Skill Tree", "技能树"},
        {"treeNoNodes", "No nodes yet.", "暂无节点。"},
        {"treeSearchLabel", "Search nodes", "搜索节点"},
        {"treeSearchHint", "Type id or title", "输入编号或标题"},
        {"treeLevels", "Levels", "层级"},
        {"treeYear", "Year", "年份"},
        {"treeAllYears", "All years", "全部年份"},
        {"treeNoMatches", "No matches.", "无匹配结果。"},
        {"treeUnparsedLines", "Unparsed lines: ", "未解析行数："},
        {"treeShowRaw", "Show raw", "显示原文"},
        {"treeHideRaw", "Hide raw", "隐藏原文"},
        {"treeRequestFailed", "Request failed", "请求失败"},
        {"treeClose", "Close", "关闭"},
        {"treeNoAssignedStudent", "No assigned student for this course.", "此课程尚未分配学生。"},
        {"treeNoSessionsYet", "No sessions yet.", "暂无会话。"},
        {"treeStartNewSession", "Start new session", "开始新会话"},
        {"treeSessionFallback", "Session %1", "会话 %1"},
        {"treeConfirmNewSessionTitle", "Start another session?", "再新建一个会话？"},
        {"treeConfirmNewSessionTextOne", "There is already 1 session for this knowledge point. Start another one?",
         "此知识点已有 1 个会话，仍要新建一个吗？"},
        {"treeConfirmNewSessionText", "There are already %1 sessions for this knowledge point. Start another one?",
         "此知识点已有 %1 个会话，仍要新建一个吗？"},
        {"treeCancel", "Cancel", "取消"},
        {"treeLit", "lit", "lit"},
        {"treeAll", "all", "all"},
    };
    // The static table outlives the call, so the reference may be kept.
    return texts;
}
