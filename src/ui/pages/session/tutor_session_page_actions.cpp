// The session screen's row buttons (replay, Copy, Edit, Refresh) and its
// error-book strip.
#include "ui/pages/session/tutor_session_page.h"

#include "app/app_context.h"
#include "core/errors.h"
#include "core/worker_thread.h"
#include "db/app_database.h"
#include "services/shell/app_services.h"
#include "services/tutoring/session_service.h"
#include "services/speech/tts_service.h"
#include "ui/pages/session/tutor_turn_logic.h"

#include <QClipboard>
#include <QGuiApplication>

namespace {
// Turns a caught exception into text for a dialog. An exception_ptr cannot be looked into
// directly, so it is thrown again here and the catch clauses sort it by type. The pointer must not
// be null, which is why _runFollowUp calls this only once a failure has been stored.
QString actionFailureText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return describeError(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}
} // namespace

// Packs the buttons of one row into maps keyed by name. runMessageAction calls this again at the
// moment of a click and matches on "name" and "enabled", so renaming either key here means
// changing it there too.
QVariantList ChatSessionPage::_rowActions(const ChatMessageListModel::Row &row, bool hasAudio, qint64 latest,
                                          bool isSending) const
{
    TutorSessionActions::MessageActionContext context;
    // The model reports 0 when it holds no student message. The field then stays unset, rather
    // than naming a message with id 0.
    if (latest > 0)
        context.latestStudentMessageId = latest;
    context.hasAudio = hasAudio;
    context.paused = row.paused;
    context.playing = row.playing;
    context.readOnly = viewOnly();
    context.isSending = isSending;
    QVariantList list;
    for (const TutorSessionActions::MessageAction &action :
         TutorSessionActions::_buildMessageActions(row.message, context, [this](const char *key) { return tr_(key); }))
        list.append(QVariantMap{{QStringLiteral("name"), action.name},
                                {QStringLiteral("icon"), action.icon},
                                {QStringLiteral("tooltip"), action.tooltip},
                                {QStringLiteral("enabled"), action.enabled},
                                {QStringLiteral("waitsForIdle"), action.waitsForIdle}});
    return list;
}

// Hands back a copy rather than a reference, so the caller can pass the message into a coroutine
// that goes on after the model's rows have changed.
std::optional<ChatMessage> ChatSessionPage::_findMessage(qint64 messageId) const
{
    for (const ChatMessageListModel::Row &row : m_messages->rows())
        if (row.message.id == messageId)
            return row.message;
    return std::nullopt;
}

// Runs a button by name, after building the row's actions afresh from its present state. A click
// on a button that has since vanished or been disabled therefore does nothing. The tasks are
// dropped on purpose: a QCoro task starts at once and carries on without its handle.
void ChatSessionPage::runMessageAction(qint64 messageId, const QString &name)
{
    const std::optional<ChatMessage> message = _findMessage(messageId);
    if (!message)
        return;
    // Only what the row offers right now runs.
    const int index = m_messages->indexOfId(messageId);
    // Points into the model's own storage, so it holds only until rows are inserted, removed or
    // replaced. The flags read from it below are copied into the coroutine's parameters before its
    // body starts.
    const ChatMessageListModel::Row *row = &m_messages->rows()[size_t(index)];
    const QString audioPath = m_messages->audioFileOf(index);
    bool offered = false;
    for (const QVariant &action :
         _rowActions(*row, !audioPath.isEmpty(), m_messages->latestStudentMessageId(), m_isSending)) {
        const QVariantMap map = action.toMap();
        if (map.value(QStringLiteral("name")).toString() == name && map.value(QStringLiteral("enabled")).toBool())
            offered = true;
    }
    if (!offered)
        return;
    if (name == QLatin1String("play") || name == QLatin1String("pause") || name == QLatin1String("resume"))
        (void)_toggleMessageAudio(audioPath, row->paused, row->playing, messageId);
    else if (name == QLatin1String("stop"))
        (void)_stopMessageAudio();
    else if (name == QLatin1String("copy"))
        (void)_copyMessage(*message);
    else if (name == QLatin1String("edit"))
        (void)_editMessage(*message);
    else if (name == QLatin1String("refresh"))
        (void)_refreshAnswer(*message);
}

// The row's state picks the call, not the name of the button: playing pauses, paused resumes, and
// anything else starts the saved file from the path. The path is taken by value because the
// caller's string is gone once this suspends.
QCoro::Task<> ChatSessionPage::_toggleMessageAudio(QString path, bool paused, bool playing, qint64 messageId)
{
    AppServices *s = services();
    if (!s)
        co_return;
    TtsService &tts = s->ttsService();
    if (playing)
        co_await tts.pauseReplay();
    else if (paused)
        co_await tts.resumeReplay();
    else
        co_await tts.playSavedAudio(messageId, path, m_sessionId);
}

QCoro::Task<> ChatSessionPage::_stopMessageAudio()
{
    if (AppServices *s = services())
        co_await s->ttsService().stopReplay(m_sessionId);
}

// Copies the stored content, which may be longer than what the row shows while its text is still
// being revealed. Nothing is awaited; the co_return is what makes this a coroutine like its
// siblings.
QCoro::Task<> ChatSessionPage::_copyMessage(ChatMessage message)
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(message.content);
    _showMessage(tr_("chatCopied"));
    co_return;
}

// Asks for a new text and reruns the turn from there. Only the latest student message qualifies,
// and the conditions are tested again here although runMessageAction has already matched the
// button.
QCoro::Task<> ChatSessionPage::_editMessage(ChatMessage message)
{
    if (m_isSending || !inputShown() || message.role != QLatin1String("user")
        || message.id != m_messages->latestStudentMessageId())
        co_return;
    // The page can be destroyed while the dialog is open. The guarded pointer turns null in that
    // case, so it has to be tested before any member is touched.
    QPointer<ChatSessionPage> self(this);
    const QVariant answer = co_await _askDialog(QStringLiteral("edit"), tr_("chatEdit"), message.content);
    if (!self || !alive() || answer.typeId() != QMetaType::QString)
        co_return;
    const QString text = answer.toString().trimmed();
    // A turn may have started while the dialog was open.
    if (text.isEmpty() || m_isSending)
        co_return;
    co_await _runFollowUp(std::move(message), text, true, tr_("chatEditFailed"));
}

// Asks for an answer again with no new input and without deleting from the message on. A summary
// has its own request and so leaves before _runFollowUp.
QCoro::Task<> ChatSessionPage::_refreshAnswer(ChatMessage message)
{
    if (m_isSending || !inputShown() || !TutorSessionActions::_isRefreshableMessage(message))
        co_return;
    if (message.action == QStringLiteral("summary")) {
        co_await _requestSummary();
        co_return;
    }
    co_await _runFollowUp(std::move(message), QString(), false, tr_("chatRefreshFailed"));
}

// Shared path of edit and refresh. An edit passes its text and deleteFrom as true; a refresh
// passes an empty input and false. The parameters are values because they must live across the
// suspensions.
QCoro::Task<> ChatSessionPage::_runFollowUp(ChatMessage message, QString input, bool deleteFrom, QString failureTitle)
{
    AppServices *s = services();
    if (!s || !alive())
        co_return;
    QPointer<ChatSessionPage> self(this);
    const quint64 run = _beginRun();
    // C++ forbids co_await inside a catch handler. The exception is kept here and its dialog shown
    // after the try block.
    std::exception_ptr failure;
    try {
        const std::optional<QString> modelOverride = _resolveModelOverride();
        m_speech->_prepareTts();
        // Deleting comes before the request, so the old message is dealt with before the new turn
        // starts.
        if (deleteFrom)
            s->database().deleteMessagesFrom(message.id, m_sessionId);
        // A message without an action of its own takes it from the page's mode: "review" in review
        // mode, "learn" in any other.
        const QString action = message.action.value_or(
            m_mode == TutorMode::review ? QStringLiteral("review") : QStringLiteral("learn"));
        const QString promptName = TutorTurnLogic::_resolvePromptNameForAction(action, TutorTurnStep::continueTurn);
        // No take is attached here: a waiting press-to-talk take stays for
        // the next message the student sends.
        if (!co_await _runTutorRequest(run, promptName, modelOverride, input, {}))
            co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !alive())
        co_return;
    if (failure)
        co_await _showErrorDialog(actionFailureText(failure), failureTitle);
    // Tested a second time because the error dialog above suspends too, and the page may have gone
    // while it was open.
    if (!self || !alive())
        co_return;
    _endRun(run);
}

// ---- the error-book strip --------------------------------------------------------------------

QCoro::Task<> ChatSessionPage::_applyErrorBook(const std::vector<ChatMessage> &messages)
{
    // Worked out on a worker thread from the review answers alone: in a long
    // session it takes longer than showing the list, which need not wait.
    QPointer<ChatSessionPage> self(this);
    // Numbers this call so that a late result can be told from the current one. If call 4 is still
    // waiting when call 5 raises the counter to 5, call 4 resumes, finds 4 != 5 and leaves
    // m_errorBook alone.
    const quint64 generation = ++m_errorBookGeneration;
    // The matching messages are copied because the parameter is a reference, which need not
    // outlive the first suspension.
    std::vector<ChatMessage> reviews;
    for (const ChatMessage &message : messages) {
        if (message.role == QLatin1String("assistant") && message.action.value_or(QString()) == QLatin1String("review"))
            reviews.push_back(message);
    }
    // The lambda owns its input and captures no page, so the worker thread shares no state with
    // the user interface.
    auto build = [reviews = std::move(reviews)] { return TutorSessionActions::_buildErrorBookPreview(reviews); };
    QCoro::Task<std::vector<TutorSessionActions::ErrorBookPreviewItem>> building = WorkerThread::run(std::move(build));
    std::vector<TutorSessionActions::ErrorBookPreviewItem> items = co_await std::move(building);
    // A newer read of the messages has its own result on the way.
    if (!self || !alive() || generation != m_errorBookGeneration || items == m_errorBook)
        co_return;
    m_errorBook = std::move(items);
    emit errorBookChanged();
}

// Each entry carries the separate values and a ready label: a tag "tense" with a count of 3 gives
// "tense x3".
QVariantList ChatSessionPage::errorBookItems() const
{
    QVariantList list;
    for (const TutorSessionActions::ErrorBookPreviewItem &item : m_errorBook)
        list.append(QVariantMap{{QStringLiteral("tag"), item.mistakeTag},
                                {QStringLiteral("count"), item.count},
                                {QStringLiteral("note"), item.mistakeNote},
                                {QStringLiteral("label"), item.mistakeTag + QStringLiteral(" x")
                                                              + QString::number(item.count)}});
    return list;
}
