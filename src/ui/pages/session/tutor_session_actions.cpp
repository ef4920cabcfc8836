/*
 * Works out which buttons a chat row shows and what the error-book strip lists, using just the
 * values passed in. The buttons come back in the order in which they are added. The strip takes a
 * longer path: a cheap text scan decides whether a review answer is worth decoding, then the JSON
 * is cut out of its surrounding text, checked for depth and parsed, and the entries are counted by
 * tag. The scan must look at the same text the decoder takes, or entries would be lost.
 */
#include "ui/pages/session/tutor_session_actions.h"

#include "core/json_depth.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <algorithm>

namespace TutorSessionActions {

bool _isRefreshableMessage(const ChatMessage &message)
{
    // The null test on `action` has to come before the dereference below.
    if (message.role != QLatin1String("assistant") || !message.action)
        return false;
    const QString &action = *message.action;
    return action == QLatin1String("learn") || action == QLatin1String("review") || action == QLatin1String("summary");
}

std::vector<MessageAction> _buildMessageActions(const ChatMessage &message, const MessageActionContext &context,
                                                const std::function<QString(const char *)> &translate)
{
    std::vector<MessageAction> actions;
    // Replay and Copy stay usable while a request runs.
    if (context.hasAudio) {
        // Playing is tested first, so it wins should both flags be set; the row gets one of pause,
        // resume or play.
        if (context.playing)
            actions.push_back({QStringLiteral("pause"), QStringLiteral("pause"), translate("chatPauseAudio"), true});
        else if (context.paused)
            actions.push_back(
                {QStringLiteral("resume"), QStringLiteral("play_arrow"), translate("chatResumeAudio"), true});
        else
            actions.push_back({QStringLiteral("play"), QStringLiteral("play_arrow"), translate("chatPlayAudio"), true});
        if (context.playing || context.paused)
            actions.push_back({QStringLiteral("stop"), QStringLiteral("stop"), translate("chatStopAudio"), true});
    }
    actions.push_back({QStringLiteral("copy"), QStringLiteral("content_copy"), translate("chatCopy"), true});
    // A read-only row ends here: audio and copy change nothing in the session, while edit and
    // refresh do.
    if (context.readOnly)
        return actions;
    if (context.latestStudentMessageId && *context.latestStudentMessageId == message.id
        && message.role == QLatin1String("user")) {
        // `enabled` is off while a request runs, and the trailing true sets waitsForIdle, so the
        // list can tell this button from those that stay usable.
        actions.push_back(
            {QStringLiteral("edit"), QStringLiteral("edit"), translate("chatEdit"), !context.isSending, true});
        return actions;
    }
    if (_isRefreshableMessage(message))
        actions.push_back(
            {QStringLiteral("refresh"), QStringLiteral("refresh"), translate("chatRefresh"), !context.isSending, true});
    return actions;
}

std::optional<QJsonObject> _tryDecodeJsonObject(const QString &text)
{
    const qsizetype first = text.indexOf(QLatin1Char('{'));
    const qsizetype last = text.lastIndexOf(QLatin1Char('}'));
    if (first < 0 || last < 0 || first >= last)
        return std::nullopt;
    // For `Sure: {"a":1} done` the cut is `{"a":1}`. The cut runs from the first brace to the
    // last, so `{} and {}` stays one piece, fails to parse and gives none.
    const QByteArray cut = text.mid(first, last - first + 1).toUtf8();
    // Read as the engine reads the same stored text: too deep counts as none.
    if (!JsonDepth::problem(std::string_view(cut.constData(), std::size_t(cut.size()))).empty())
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(cut, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::optional<QJsonObject> _extractMessageJson(const ChatMessage &message)
{
    // The first source that is not blank is final: parsed JSON that fails to decode gives none and
    // does not fall back to the raw answer. jsonSourceOf() has to choose in the same order.
    const QString parsed = message.parsedJson.value_or(QString());
    if (!parsed.trimmed().isEmpty())
        return _tryDecodeJsonObject(parsed);
    const QString raw = message.rawContent.value_or(QString());
    if (!raw.trimmed().isEmpty())
        return _tryDecodeJsonObject(raw);
    return _tryDecodeJsonObject(message.content);
}

namespace {
// False only when the text cannot hold an error-book object: nowhere a key
// "error_book_update" followed by an object, and no \u escape that could
// spell the key otherwise. Most review answers report no mistake, and
// decoding every one of them was most of opening a long session.
bool mayHoldErrorBookEntry(const QString &text)
{
    if (text.contains(QLatin1String("\\u")))
        return true;
    static const QLatin1String key("\"error_book_update\"");
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; };
    for (qsizetype at = text.indexOf(key); at >= 0; at = text.indexOf(key, at + 1)) {
        qsizetype i = at + key.size();
        while (i < text.size() && blank(text.at(i)))
            ++i;
        // The key name quoted as a value has no colon after it; the search then goes on one
        // character further.
        if (i >= text.size() || text.at(i) != u':')
            continue;
        ++i;
        while (i < text.size() && blank(text.at(i)))
            ++i;
        if (i < text.size() && text.at(i) == u'{')
            return true;
    }
    return false;
}

// The text _extractMessageJson decodes.
const QString &jsonSourceOf(const ChatMessage &message)
{
    if (message.parsedJson && !message.parsedJson->trimmed().isEmpty())
        return *message.parsedJson;
    if (message.rawContent && !message.rawContent->trimmed().isEmpty())
        return *message.rawContent;
    return message.content;
}
} // namespace

std::vector<ErrorBookPreviewItem> _buildErrorBookPreview(const std::vector<ChatMessage> &messages)
{
    std::vector<ErrorBookPreviewItem> items;
    for (const ChatMessage &message : messages) {
        if (message.role != QLatin1String("assistant") || message.action.value_or(QString()) != QLatin1String("review"))
            continue;
        if (!mayHoldErrorBookEntry(jsonSourceOf(message)))
            continue;
        const std::optional<QJsonObject> json = _extractMessageJson(message);
        if (!json)
            continue;
        const QJsonValue update = json->value(QStringLiteral("error_book_update"));
        if (!update.isObject())
            continue;
        const QJsonObject entry = update.toObject();
        // A member that is not text counts as missing.
        const QString tag = entry.value(QStringLiteral("mistake_tag")).toString().trimmed();
        if (tag.isEmpty())
            continue;
        const QString note = entry.value(QStringLiteral("mistake_note")).toString().trimmed();
        auto found = std::find_if(items.begin(), items.end(),
                                  [&](const ErrorBookPreviewItem &item) { return item.mistakeTag == tag; });
        // Tags are compared exactly, case included. A later note replaces the earlier one unless
        // it is empty: the notes "a", "" and "b" for one tag end as count 3 with note "b".
        if (found == items.end()) {
            items.push_back({tag, 1, note.isEmpty() ? QStringLiteral("No note.") : note});
        } else {
            ++found->count;
            if (!note.isEmpty())
                found->mistakeNote = note;
        }
    }
    // Equal counts keep the order in which the tags first appeared.
    std::stable_sort(items.begin(), items.end(),
                     [](const ErrorBookPreviewItem &a, const ErrorBookPreviewItem &b) { return a.count > b.count; });
    if (items.size() > 3)
        items.resize(3);
    return items;
}

} // namespace TutorSessionActions
