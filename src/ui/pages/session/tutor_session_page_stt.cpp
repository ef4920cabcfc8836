// Press-to-talk on the session screen: hold the microphone to record, let go
// to transcribe into the draft, let go over the cancel bubble to discard.
#include "ui/pages/session/tutor_session_page.h"

#include "app/app_context.h"
#include "core/errors.h"
#include "services/shell/app_services.h"
#include "state/settings_controller.h"
#include "ui/pages/session/tutor_turn_logic.h"

#include <QCoro/QCoroTimer>

#include <chrono>

using namespace std::chrono_literals;

namespace {
// Sorts a captured exception by type by throwing it again: a std::exception goes through
// describeError, anything else gets a fixed text. The pointer must not be null, so both callers
// test `failure` first.
QString describe(const std::exception_ptr &error)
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

// A throw in here does not leave the call itself: the task holds the exception and hands it over
// at the caller's co_await, which therefore has to stand inside the try block.
QCoro::Task<SttStartResult> ChatSessionPage::_sttStart()
{
    AppServices *s = services();
    if (!s)
        throw StateError(QStringLiteral("Services are not available."));
    co_return co_await s->sttService().startRecording(m_sessionId);
}

QCoro::Task<SttTranscriptionResult> ChatSessionPage::_sttStopAndTranscribe()
{
    AppServices *s = services();
    if (!s)
        throw StateError(QStringLiteral("Services are not available."));
    co_return co_await s->sttService().stopAndTranscribe(m_sessionId);
}

QCoro::Task<void> ChatSessionPage::_sttCancel()
{
    // Without services a cancel does nothing and does not throw, unlike start and stop, so the
    // callers go on to reset their state.
    if (AppServices *s = services())
        co_await s->sttService().cancelRecording(m_sessionId);
}

void ChatSessionPage::sttPointerDown()
{
    // The button takes a press only when it can do something with it.
    if (m_isSending || m_sttTranscribing || !m_sttAvailable || !inputShown() || m_sttPressActive)
        return;
    // Set before the recording is asked for, so a second press during the start is turned away by
    // the check above.
    m_sttPressActive = true;
    m_sttCancelHover = false;
    emit sttChanged();
    (void)_startSttRecording();
}

void ChatSessionPage::sttPointerMove(QPointF position, QRectF bubble)
{
    if (m_sttPressActive)
        _updateSttCancelHover(position, bubble);
}

void ChatSessionPage::sttPointerUp(QPointF position, QRectF bubble)
{
    if (!m_sttPressActive)
        return;
    // The hover is worked out once more from the release point, since the last move may lie
    // elsewhere. The result is passed by value because _finishSttPress clears the member.
    _updateSttCancelHover(position, bubble);
    (void)_finishSttPress(m_sttCancelHover);
}

void ChatSessionPage::sttPointerCancel()
{
    if (m_sttPressActive)
        (void)_finishSttPress(true);
}

// An empty bubble leaves the last hover state as it was. A bubble at left 10 with width 20 takes x
// from 10 up to, but not including, 30. The signal goes out only when the state flips, not on each
// pointer move.
void ChatSessionPage::_updateSttCancelHover(QPointF position, QRectF bubble)
{
    if (bubble.isEmpty())
        return;
    // Left and top edges belong to the box, right and bottom do not.
    const bool over = position.x() >= bubble.left() && position.x() < bubble.left() + bubble.width()
                      && position.y() >= bubble.top() && position.y() < bubble.top() + bubble.height();
    if (over == m_sttCancelHover)
        return;
    m_sttCancelHover = over;
    emit sttChanged();
}

QCoro::Task<> ChatSessionPage::_startSttRecording()
{
    // The page can be destroyed while the coroutine is suspended. After each co_await, `self` has
    // to be tested before any member is touched, and before alive(), which is itself a call on the
    // page.
    QPointer<ChatSessionPage> self(this);
    // The caret goes to the end of the draft, and the input lets go of the
    // keyboard while recording.
    const TutorTurnLogic::DraftValue draft = TutorTurnLogic::normalizeDraftForSttRecording(
        TutorTurnLogic::DraftValue{m_inputText, 0, 0});
    setInputText(draft.text);
    emit inputCaretToEndRequested();
    emit inputFocusReleased();
    m_pendingSttAudioPath.reset();
    SttStartResult result;
    // The failure is kept and reported further down, so that the check for a living page comes
    // before any member or signal is used.
    std::exception_ptr failure;
    try {
        result = co_await _sttStart();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !alive())
        co_return;
    if (failure) {
        m_sttPressActive = m_sttRecording = m_sttCancelHover = false;
        emit sttChanged();
        _showMessage(tr_("chatTranscriptionFailed") + QStringLiteral(" (") + describe(failure) + QStringLiteral(")"));
        co_return;
    }
    if (result.started) {
        m_sttRecording = true;
        emit sttChanged();
        co_return;
    }
    // A start that was refused ends the press as well, so the release that follows finds no active
    // press and does nothing.
    m_sttPressActive = m_sttRecording = m_sttCancelHover = false;
    emit sttChanged();
    emit inputFocusRequested();
    if (result.permissionDenied)
        _showMessage(tr_("chatMicDenied"));
    else
        _showMessage(result.error.value_or(tr_("chatTranscriptionFailed")));
}

QCoro::Task<> ChatSessionPage::_finishSttPress(bool cancel)
{
    QPointer<ChatSessionPage> self(this);
    // Cleared before the first suspension, so a pointer cancel or a second release arriving
    // meanwhile does not finish the same press twice.
    m_sttPressActive = false;
    m_sttCancelHover = false;
    emit sttChanged();
    if (cancel) {
        co_await _sttCancel();
        if (!self || !alive())
            co_return;
        m_pendingSttAudioPath.reset();
        m_sttRecording = false;
        emit sttChanged();
        emit inputFocusRequested();
        co_return;
    }
    // Let go before the take had started: the take goes on until the next
    // press and release.
    if (!m_sttRecording)
        co_return;
    // Both flags change before the one signal, so listeners go straight from recording to
    // transcribing. While m_sttTranscribing is set, sttPointerDown refuses a new press.
    m_sttRecording = false;
    m_sttTranscribing = true;
    emit sttChanged();
    SttTranscriptionResult result;
    std::exception_ptr failure;
    try {
        result = co_await _sttStopAndTranscribe();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !alive())
        co_return;
    // Cleared ahead of the outcome checks, so that a failure, an error result and a success all
    // end the transcribing state.
    m_sttTranscribing = false;
    emit sttChanged();
    if (failure) {
        emit inputFocusRequested();
        _showMessage(tr_("chatTranscriptionFailed") + QStringLiteral(" (") + describe(failure) + QStringLiteral(")"));
        co_return;
    }
    if (!result.isSuccess()) {
        m_pendingSttAudioPath.reset();
        emit inputFocusRequested();
        _showMessage(result.error.value_or(tr_("chatTranscriptionFailed")));
        co_return;
    }
    // Read after the transcription, so a change of the setting made meanwhile counts; without
    // loaded settings nothing is sent by itself.
    bool autoSend = false;
    if (SettingsController *settings = AppContext::settings(); settings && settings->settings())
        autoSend = settings->settings()->sttAutoSend;
    m_pendingSttAudioPath = result.audioPath;
    _applyTranscription(result.text.value_or(QString()));
    if (autoSend && !m_isSending) {
        // Sent right after this step; the send finds the transcript in the input.
        co_await QCoro::sleepFor(0ms);
        if (self && alive())
            co_await _sendMessage();
    }
}

// Adds to the draft instead of replacing it: a draft "Hello " and a transcript " world" give
// "Hello world". A blank transcript leaves the draft, caret and focus alone.
void ChatSessionPage::_applyTranscription(const QString &text)
{
    const QString transcript = text.trimmed();
    if (transcript.isEmpty())
        return;
    const QString draft = m_inputText.trimmed();
    setInputText(draft.isEmpty() ? transcript : draft + QLatin1Char(' ') + transcript);
    emit inputCaretToEndRequested();
    emit inputFocusRequested();
}

void ChatSessionPage::_handleAppStateChanged(Qt::ApplicationState state)
{
    if (!alive())
        return;
    if (state == Qt::ApplicationInactive || state == Qt::ApplicationSuspended)
        (void)_handleSttAppPaused();
}

QCoro::Task<> ChatSessionPage::_handleSttAppPaused()
{
    // With no press, take or transcription under way, losing the foreground causes no cancel call.
    if (!m_sttPressActive && !m_sttRecording && !m_sttTranscribing)
        co_return;
    QPointer<ChatSessionPage> self(this);
    // The flags drop before the wait, so a release that arrives during the cancel is ignored;
    // listeners hear of it once the cancel has returned.
    m_sttPressActive = m_sttRecording = m_sttTranscribing = m_sttCancelHover = false;
    m_pendingSttAudioPath.reset();
    co_await _sttCancel();
    if (self && alive())
        emit sttChanged();
}
