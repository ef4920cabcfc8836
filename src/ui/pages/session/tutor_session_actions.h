#pragma once

#include "db/tables.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// The rules behind a message row's buttons and the error-book strip; none of
// them needs a screen.
namespace TutorSessionActions {

// One button of a message row. `name` is one of "play", "pause", "resume",
// "stop", "copy", "edit", "refresh"; `icon` the icon it shows.
struct MessageAction {
    QString name;
    QString icon;
    QString tooltip;
    bool enabled = true;
    bool waitsForIdle = false; // off while a request runs
    bool operator==(const MessageAction &) const = default;
};

// What a row needs to know besides its message.
struct MessageActionContext {
    std::optional<qint64> latestStudentMessageId;
    bool hasAudio = false;
    bool paused = false;
    bool playing = false;
    bool readOnly = false;
    bool isSending = false;
};

// A tutor answer of a learn, review or summary turn.
bool _isRefreshableMessage(const ChatMessage &message);

std::vector<MessageAction> _buildMessageActions(const ChatMessage &message, const MessageActionContext &context,
                                                const std::function<QString(const char *)> &translate);

// One entry of the error-book strip.
struct ErrorBookPreviewItem {
    QString mistakeTag;
    int count = 1;
    QString mistakeNote;
    bool operator==(const ErrorBookPreviewItem &) const = default;
};

// The text from its first "{" to its last "}" decoded, when that is an object.
std::optional<QJsonObject> _tryDecodeJsonObject(const QString &text);
// The answer JSON of a message: parsed JSON, else the raw answer, else content.
std::optional<QJsonObject> _extractMessageJson(const ChatMessage &message);
// The three mistake tags the session's review answers reported most often.
std::vector<ErrorBookPreviewItem> _buildErrorBookPreview(const std::vector<ChatMessage> &messages);

} // namespace TutorSessionActions
