/*
 * Supplies the English and Chinese wording of the log pages as plain keyed entries, which
 * allEntries() merges with the other tables and text() then finds by key. None of them has a %1
 * place, so a value is set beside a label rather than filled into it. The spacing is therefore
 * part of the wording.
 */
#include "l10n/app_localizations.h"

// Texts of the model-call and speech log pages.
const std::vector<TextEntry> &logTexts()
{
    // Spaces at the ends matter: "Latency: ", 250 and " ms" join to "Latency: 250 ms", while the
    // Chinese label ends in a full-width colon and needs no space.
    static const std::vector<TextEntry> texts{
        {"logsFailed", "Failed to load logs: ", "加载日志失败："},
        {"logsLlmEmpty", "No LLM logs yet.", "暂无 LLM 日志。"},
        {"logsTtsEmpty", "No TTS logs yet.", "暂无 TTS 日志。"},
        {"logsTeacher", "Teacher: ", "教师："},
        {"logsTeacherUnknown", "Teacher: Unknown", "教师：未知"},
        {"logsStudent", "Student: ", "学生："},
        {"logsStudentNone", "Student: None", "学生：无"},
        {"logsStatusOk", "OK", "正常"},
        {"logsStatusError", "ERROR", "错误"},
        {"logsStatusUnknown", "UNKNOWN", "未知"},
        {"logsLlmDetails", "LLM Call Details", "LLM 调用详情"},
        {"logsTtsDetails", "TTS Log Details", "TTS 日志详情"},
        {"logsTime", "Time: ", "时间："},
        {"logsPrompt", "Prompt: ", "提示："},
        {"logsMode", "Mode: ", "模式："},
        {"logsModel", "Model: ", "模型："},
        {"logsBaseUrl", "Base URL: ", "Base URL："},
        {"logsLatency", "Latency: ", "耗时："},
        {"logsMs", " ms", " 毫秒"},
        {"logsCallHash", "Call hash: ", "调用哈希："},
        {"logsKp", "KP: ", "知识点："},
        {"logsAction", "Action: ", "动作："},
        {"logsRenderedPrompt", "Rendered prompt:", "渲染提示："},
        {"logsResponse", "Response:", "响应："},
        {"logsParseError", "Parse error:", "解析错误："},
        {"logsClose", "Close", "关闭"},
        {"logsEvent", "Event: ", "事件："},
        {"logsStatus", "Status: ", "状态："},
        {"logsUnknown", "Unknown", "未知"},
        {"logsVoice", "Voice: ", "声音："},
        {"logsSessionId", "Session ID: ", "会话 ID："},
        {"logsMessage", "Message", "信息"},
        {"logsTextSnippet", "Text snippet", "文本片段"},
    };
    return texts;
}
