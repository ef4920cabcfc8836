/*
 * Supplies the wording of the tutoring screen as constant rows of key, English and Chinese. The
 * function fills its table once, on the first call, and afterwards returns the same one. Values
 * that vary are marked inside a text by %1 and %2, so a translation can place them where its
 * grammar wants them.
 */
#include "l10n/app_localizations.h"

// Texts of the tutoring session screen. Entries whose Chinese cell repeats
// the English are shown in English in both languages.
const std::vector<TextEntry> &sessionTexts()
{
    // Both cells of a row must carry the same placeholders. In "chatSummaryUpdatedLevel" only %1
    // and %2 are places; the percent sign after %1 is ordinary text, so a progress of 40 reads
    // "Progress: 40%". "chatSummaryUpdated" is the form without a level and therefore has no %2.
    // Four rows repeat the English in the Chinese cell: "chatEasier", "chatHarder", "chatTts" and
    // "chatSaveStateFailed"; a change to their English has to be made in both cells. Words such as
    // "Learn" appear under two keys, "chatActionLearn" and "chatLearn", so one can be reworded
    // without the other.
    static const std::vector<TextEntry> texts{
        // App bar, list and banner
        {"chatSessionTitle", "Session %1", "会话 %1"},
        {"chatRename", "Rename", "重命名"},
        {"chatRenameTitle", "Rename session", "重命名会话"},
        {"chatRenameField", "Session name", "会话名称"},
        {"chatCancel", "Cancel", "取消"},
        {"chatSave", "Save", "保存"},
        {"chatNoMessages", "No messages yet.", "暂无消息。"},
        {"chatLabelStudent", "Student", "学生"},
        {"chatLabelSummary", "Summary", "总结"},
        {"chatLabelTutor", "Tutor (%1)", "导师（%1）"},
        {"chatActionLearn", "Learn", "学习"},
        {"chatActionReview", "Review", "复习"},
        {"chatActionSummarize", "Summarize", "总结"},
        {"chatActionReply", "reply", "回复"},
        {"chatSummaryBanner", "Summary failed. Retry?", "总结失败，重试？"},
        {"chatDetails", "Details", "详情"},
        {"chatRetry", "Retry", "重试"},
        // Input and controls
        {"chatInputLabel", "Your message", "你的消息"},
        {"chatInputHintEnter", "Type here (Enter to send, Shift+Enter for new line)",
         "在此输入（回车发送，Shift+回车换行）"},
        {"chatInputHintCtrl", "Type here (Ctrl/Cmd+Enter to send)", "在此输入（Ctrl/Cmd+回车发送）"},
        {"chatRecordVoice", "Record voice", "录音输入"},
        {"chatStopRecording", "Stop recording", "停止录音"},
        {"chatTranscribing", "Transcribing...", "转写中..."},
        {"chatSttUnavailable", "STT requires the OpenAI or SiliconFlow API.",
         "语音转文字需要 OpenAI 或 SiliconFlow API。"},
        {"chatTtsUnavailable", "TTS requires the OpenAI or SiliconFlow API.", "TTS 需要使用 OpenAI 或 SiliconFlow API。"},
        {"chatStop", "Stop", "停止"},
        {"chatSend", "Send", "发送"},
        {"chatModel", "Model", "模型"},
        {"chatLearn", "Learn", "学习"},
        {"chatReview", "Review", "复习"},
        {"chatEasier", "Easier", "Easier"},
        {"chatHarder", "Harder", "Harder"},
        {"chatTts", "TTS", "TTS"},
        {"chatPauseAudio", "Pause audio", "暂停语音"},
        {"chatResumeAudio", "Resume audio", "继续语音"},
        {"chatStopAudio", "Stop audio", "停止播放"},
        {"chatPreparingTts", "Preparing TTS...", "正在准备 TTS..."},
        {"chatSummary", "Summary", "总结"},
        {"chatExit", "Exit", "退出"},
        // Dialogs and outcomes
        {"chatMessageRequiredTitle", "Message required", "需要消息"},
        {"chatMessageRequired", "Please enter a message before sending.", "发送前请输入消息。"},
        {"chatRequestFailed", "Request failed", "请求失败"},
        {"chatSaveStateFailed", "Failed to save tutor state", "Failed to save tutor state"},
        {"chatHistoryTruncated", "Max tokens too small. Prompt history was truncated.",
         "Max tokens 太小，已截断会话历史。"},
        {"chatAudioConversionFailed", "Audio conversion failed. Check TTS logs.", "音频转换失败，请查看 TTS 日志。"},
        {"chatSummaryUpdatedLevel", "Summary updated. Progress: %1%. Level: %2", "总结已更新。进度：%1%。掌握等级：%2"},
        {"chatSummaryUpdated", "Summary updated. Progress: %1%", "总结已更新。进度：%1%"},
        {"chatSummaryFailed", "Summary failed", "总结失败"},
        {"chatSummaryInvalid", "Schema validation failed or response was invalid.", "Schema 验证失败或响应无效。"},
        {"chatDialogMessage", "Message:", "消息："},
        {"chatDialogDetails", "Details:", "详情："},
        {"chatClose", "Close", "关闭"},
    };
    // The same object is returned on each call, and const keeps callers from changing a text for
    // everyone else.
    return texts;
}
