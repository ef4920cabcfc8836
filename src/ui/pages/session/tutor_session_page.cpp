/*
 * Runs the chat screen of one tutoring session: it loads the session and its messages, sends turns
 * and summary requests, and keeps list, speech and dialogs in step with them. Parameters are taken
 * until initState(); setting the id already starts a worker read of the newest rows, which the
 * later load waits for. From then on database watches report written row ids, and queued reads
 * bring just those rows into the list. A request runs as a coroutine under a run number, and Stop
 * gives that number up so that the old run cannot disturb a newer one. The page may be gone after
 * a co_await, so coroutines hold a QPointer and test it before touching members.
 */
#include "ui/pages/session/tutor_session_page.h"

#include "app/app_context.h"
#include "app/snack_bar_host.h"
#include "core/errors.h"
#include "core/worker_thread.h"
#include "db/app_database.h"
#include "l10n/app_localizations.h"
#include "llm/llm_log_repository.h"
#include "services/shell/app_services.h"
#include "services/shell/log_crypto_service.h"
#include "services/tutoring/session_service.h"
#include "services/speech/stt_service.h"
#include "services/speech/tts_service.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "ui/pages/session/tutor_turn_logic.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QJsonObject>
#include <QGuiApplication>
#include <QSemaphore>

#include <algorithm>
#include <chrono>

using namespace std::chrono_literals;

namespace {
// The type of a stored exception can be reached only by throwing it again. The pointer must not be
// null, as std::rethrow_exception requires; both callers test it first.
QString turnErrorText(const std::exception_ptr &error)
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

ChatSessionPage::ChatSessionPage(QObject *parent) : QObject(parent), m_messages(new ChatMessageListModel(this))
{
    // A row's title, audio and buttons are worked out when the list shows it.
    ChatMessageListModel::Look look;
    look.title = [this](const ChatMessage &message) {
        return TutorTurnLogic::_messageLabel(message, [this](const char *key) { return tr_(key); })
               + QStringLiteral(" - ") + TutorTurnLogic::formatMessageTime(message.createdAt);
    };
    look.audioPath = [this](const ChatMessage &message) { return _audioPathOf(message); };
    look.actions = [this](const ChatMessageListModel::Row &row, bool hasAudio, qint64 latest) {
        return _rowActions(row, hasAudio, latest);
    };
    look.interruptedText = [this] { return tr_("chatAnswerInterrupted"); };
    m_messages->setLook(std::move(look));
    // The list learns the busy state through changed() alone, so code that alters m_isSending has
    // to emit it afterwards.
    connect(this, &ChatSessionPage::changed, this, [this] { m_messages->setAnswering(m_isSending); });
    // The row buttons follow the read-only view (the busy state they follow in the list).
    connect(this, &ChatSessionPage::changed, this, [this] {
        // changed() is emitted for many reasons; the buttons are worked out again only when the
        // read-only answer differs from the one they were last built with.
        if (viewOnly() == m_rowsViewOnly)
            return;
        m_rowsViewOnly = viewOnly();
        m_messages->buttonsChanged();
    });
    TutorLiveSpeech::Host host;
    host.sessionId = [this] { return m_sessionId; };
    host.shown = [this] { return alive(); };
    host.showRevealed = [this](std::optional<qint64> messageId, std::optional<QString> text) {
        _showRevealed(messageId, std::move(text));
    };
    host.commitLine = [this] {
        // Filled in at the time of the call, because mode, course and node may be set or changed
        // after the constructor has run.
        LlmLogLine line;
        line.action = m_mode == TutorMode::review ? QStringLiteral("review") : QStringLiteral("learn");
        line.courseVersionId = m_courseVersion.id;
        line.teacherId = m_courseVersion.teacherId;
        line.kpKey = m_node.kpKey;
        line.sessionId = m_sessionId;
        return line;
    };
    m_speech = new TutorLiveSpeech(std::move(host), this);
    // The speech group follows the busy state and the speech settings too.
    connect(m_speech, &TutorLiveSpeech::changed, this, &ChatSessionPage::speechChanged);
    connect(this, &ChatSessionPage::changed, this, &ChatSessionPage::speechChanged);
    connect(this, &ChatSessionPage::settingsChanged, this, &ChatSessionPage::speechChanged);
}

ChatSessionPage::~ChatSessionPage()
{
    // Set before anything else: the stops and dialog answers below may resume waiting coroutines,
    // and those have to find the page marked as disposed.
    m_disposed = true;
    if (AppServices *s = services()) {
        // Speech and recording of this session end with the screen; nothing
        // here waits for them.
        if (liveTtsEnabled())
            (void)s->ttsService().stop(m_sessionId);
        (void)s->ttsService().stopReplay(m_sessionId);
        (void)s->sttService().cancelRecording(m_sessionId);
    }
    // Waiting dialogs end unanswered; their operations see the screen gone.
    auto dialogs = std::exchange(m_dialogs, {});
    // The queue was moved out of the member first, so code resumed by setValue() does not meet a
    // queue that is being walked. The invalid QVariant is what _renameSession() tells apart from a
    // typed title.
    for (const auto &dialog : dialogs)
        dialog->answer.setValue(QVariant());
}

AppLocalizations *ChatSessionPage::l10n() const { return AppContext::l10n(); }

AppServices *ChatSessionPage::services() const { return AppContext::services(); }

QString ChatSessionPage::tr_(const char *key) const
{
    // Without a localization object the key itself is shown.
    AppLocalizations *l = AppContext::l10n();
    return l ? l->text(QString::fromLatin1(key)) : QString::fromLatin1(key);
}

// ---- parameters ----------------------------------------------------------------------

void ChatSessionPage::setSessionId(qint64 id)
{
    // Parameters are frozen once initState() has run. Setting the same id again is dropped so that
    // its read is not started twice; another id starts a new read, and the generation count makes
    // the older one void.
    if (m_initialized || m_sessionId == id)
        return;
    // Has to be stored before _startFirstRead(), which copies it for the worker.
    m_sessionId = id;
    _startFirstRead();
    emit parametersChanged();
}

void ChatSessionPage::setCourseVersion(const QVariant &value)
{
    if (m_initialized)
        return;
    // A QVariant that holds some other type gives a default-constructed CourseVersion here, not an
    // error.
    m_courseVersion = value.value<CourseVersion>();
    emit parametersChanged();
}

void ChatSessionPage::setNode(const QVariant &value)
{
    if (m_initialized)
        return;
    m_node = value.value<CourseNode>();
    emit parametersChanged();
}

void ChatSessionPage::setReadOnly(bool value)
{
    if (m_initialized || m_readOnly == value)
        return;
    m_readOnly = value;
    emit parametersChanged();
}

// ---- derived state -------------------------------------------------------------------

bool ChatSessionPage::viewOnly() const
{
    if (m_readOnly)
        return true;
    // Only the session's own student may write to it, whatever the opener said.
    AuthController *auth = AppContext::auth();
    // Without a signed-in user nobody can be matched with the session's student, so the page is
    // read-only.
    if (!auth || !auth->currentUser())
        return true;
    // m_studentId is filled by _loadSession(); until then only the opener's flag and the sign-in
    // count.
    return m_studentId && *m_studentId != auth->currentUser()->id;
}

QString ChatSessionPage::title() const
{
    // A title of blanks counts as none and gives way to the numbered one.
    const QString titled = m_sessionTitle.value_or(QString()).trimmed();
    return titled.isEmpty() ? tr_("chatSessionTitle").arg(m_sessionId) : titled;
}

bool ChatSessionPage::enterToSend() const
{
    SettingsController *settings = AppContext::settings();
    if (!settings || !settings->settings())
        return true;
    return settings->settings()->enterToSend;
}

QString ChatSessionPage::inputHint() const
{
    return enterToSend() ? tr_("chatInputHintEnter") : tr_("chatInputHintCtrl");
}

QString ChatSessionPage::ttsTooltip() const { return m_ttsAvailable ? QString() : tr_("chatTtsUnavailable"); }

QString ChatSessionPage::micTooltip() const
{
    return m_sttAvailable ? tr_("chatRecordVoice") : tr_("chatSttUnavailable");
}

// The four dialog getters read the head of the queue, so one dialog shows at a time and the next
// moves up when answerDialog() removes it.
QString ChatSessionPage::dialogKind() const { return m_dialogs.empty() ? QString() : m_dialogs.front()->kind; }
QString ChatSessionPage::dialogTitle() const { return m_dialogs.empty() ? QString() : m_dialogs.front()->title; }
QString ChatSessionPage::dialogMessage() const { return m_dialogs.empty() ? QString() : m_dialogs.front()->message; }
QString ChatSessionPage::dialogDetails() const { return m_dialogs.empty() ? QString() : m_dialogs.front()->details; }

void ChatSessionPage::setInputText(const QString &text)
{
    if (m_inputText == text)
        return;
    m_inputText = text;
    // A new visible line takes the list to its end once.
    const int estimate = TutorTurnLogic::_estimateInputLineCount(text);
    if (estimate > m_inputLineCount)
        emit scrollToBottomRequested(true);
    m_inputLineCount = estimate;
    emit inputChanged();
}

QString ChatSessionPage::_resolvePromptNameForSend() const
{
    return TutorTurnLogic::_resolvePromptNameForSend(m_mode, m_turnStep);
}

std::optional<QString> ChatSessionPage::_resolveModelOverride() const
{
    SettingsController *settings = AppContext::settings();
    return TutorTurnLogic::_resolveModelOverride(m_selectedModel,
                                                 settings ? settings->settings() : std::optional<AppSetting>());
}

// ---- opening ---------------------------------------------------------------------------

void ChatSessionPage::initState()
{
    if (m_initialized)
        return;
    // Set at once, since the parameter setters refuse changes from here on and a second call must
    // not connect everything twice.
    m_initialized = true;
    if (AppLocalizations *l = AppContext::l10n())
        connect(l, &AppLocalizations::languageChanged, this, [this] {
            m_messages->relabel();
            emit changed();
            emit settingsChanged();
        });
    if (SettingsController *settings = AppContext::settings())
        connect(settings, &SettingsController::changed, this, [this] {
            _refreshSettings();
            _refreshAudioFolders();
        });
    // A take in progress ends when the window stops being the active one.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, &ChatSessionPage::_handleAppStateChanged);
    if (AppServices *s = services()) {
        connect(&s->ttsService(), &TtsService::playbackStream, this, &ChatSessionPage::_applyPlayback);
        // The watch callbacks outlive single calls and can arrive while the page is going away, so
        // they hold a QPointer and not a bare `this`.
        QPointer<ChatSessionPage> self(this);
        // The list keeps its own copy of the messages: a write reads back only
        // the rows it touched, so a streaming answer costs the same whatever
        // the session's length.
        m_messagesWatch = s->database().watchRowIds(ChatMessage::table().name, [self](const QSet<qint64> &ids) {
            if (self && self->alive())
                self->_messagesWritten(ids);
        });
        // Written rows that arrive before the first read wait for it.
        if (!m_firstReadPending && !m_listRead) {
            // No worker read is under way and none has delivered a list: either setSessionId()
            // could not start one, or it failed before this point. The whole session is then read
            // on the services' connection.
            m_fullReadPending = true;
            _scheduleMessageRead();
        }
        // A turn started on an earlier visit goes on after the page was
        // left: its empty answer row is on the way, not interrupted.
        if (const auto running = s->sessionService().runningAnswer(m_sessionId)) {
            // The list is told which answer row is still being written; 0 takes the mark away when
            // that request ends.
            m_messages->setRunningAnswer(running->messageId);
            running->done.onFinished([self] {
                if (self)
                    self->m_messages->setRunningAnswer(0);
            });
        }
        m_configsWatch = s->database().watchApiConfigs().listen([self](const std::vector<ApiConfig> &configs) {
            if (!self || !self->alive())
                return;
            self->m_apiConfigs = configs;
            self->_refreshSettings();
        });
    }
    _refreshSettings();
    m_audioFolders = _audioFolders();
    // The starting value for the constructor's changed() handler, which rebuilds the buttons only
    // on a difference from it.
    m_rowsViewOnly = viewOnly();
    // Read from the event loop, as a posted event: initState does not wait
    // for it, and it runs before the window's next frame, so the spinner is
    // only drawn while a read really takes time.
    QPointer<ChatSessionPage> self(this);
    // The returned task is dropped on purpose: a QCoro coroutine starts at once and runs on
    // without its handle, which holds for the other `(void)` calls of coroutines here too.
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self && self->alive())
                (void)self->_loadSession();
        },
        Qt::QueuedConnection);
}

namespace {
// Rows enough to fill the tallest window and the list's cache with short
// messages; a session this long or shorter is read in one go.
constexpr int kOpeningRows = 64;
// The longest the page waits, before its first frame, for the newest rows;
// a slower read shows the spinner meanwhile.
constexpr int kOpeningWaitMs = 25;
} // namespace

// Carries the newest rows from the worker to the page. The worker writes `read` first and releases
// `ready` afterwards, so whoever gets the permit may use `read` without a lock. Both sides own it
// through a shared_ptr, because the page can be gone before the worker ends.
struct ChatSessionPage::OpeningShared {
    QSemaphore ready;                // released once the read has ended
    std::optional<OpeningRead> read; // none when it failed
};

QCoro::Task<> ChatSessionPage::_loadSession()
{
    // The load goes in a fixed order: list rows, session row with its control, one changed(), then
    // the automatic first turn. Each step relies on what the earlier ones stored.
    QPointer<ChatSessionPage> self(this);
    // The list is shown with the page, not a frame later. Its newest rows
    // have been on their way since the page began: a short wait for the rest
    // of that read costs less than a frame of spinner and another frame.
    if (m_openingPending) {
        if (m_opening && m_opening->ready.tryAcquire(1, kOpeningWaitMs)) {
            // The permit is put back because _takeOpening() acquires it itself; without this it
            // would find none and take the rows for still being on their way.
            m_opening->ready.release();
            _takeOpening();
        }
        // Still pending means the wait above ran out. firstRowsListed also comes when the read
        // failed, so this does not hang on a bad read.
        if (m_openingPending)
            co_await qCoro(this, &ChatSessionPage::firstRowsListed);
        if (!self || !alive())
            co_return;
    }
    std::optional<ChatSession> row;
    QString failure;
    if (AppServices *s = services()) {
        try {
            row = s->database().getSession(m_sessionId);
        } catch (const std::exception &e) {
            failure = describeError(e);
        }
    }
    // A read that threw leaves `row` empty as well, so it shows as a missing session; its text
    // follows in a message after changed().
    if (row) {
        m_sessionMissing = false;
        m_summaryFailed = row->status == QLatin1String("summary_failed");
        m_sessionTitle = row->title;
        m_studentId = row->studentId;
    } else {
        m_sessionMissing = true;
        m_summaryFailed = false;
        m_sessionTitle.reset();
    }
    m_isLoading = false;
    // The saved control comes from the row just read, in the same change:
    // every binding on the page is worked out once, not twice.
    if (services() && alive())
        _takeSessionControl(row);
    emit changed();
    if (!failure.isEmpty())
        _showMessage(failure);
    if (!self || !alive())
        co_return;
    // Last, because the missing flag and viewOnly() decide whether a turn may start, and both
    // depend on the row taken above.
    co_await _maybeAutoStart();
}

// Run after a turn or a summary to bring the control stored in the database back to the screen.
// changed() is emitted only when something differs.
QCoro::Task<> ChatSessionPage::_applyPersistedSessionControl()
{
    AppServices *s = services();
    if (!s || !alive())
        co_return;
    std::optional<ChatSession> row;
    try {
        row = s->database().getSession(m_sessionId);
    } catch (const std::exception &) {
        // An unreadable row counts as none: the default control shows.
    }
    if (_takeSessionControl(row))
        emit changed();
}

bool ChatSessionPage::_takeSessionControl(const std::optional<ChatSession> &row)
{
    // A missing row, a row without a control and text that gives no control all end in the default
    // for the mode now on screen.
    const TutorControlState control =
        TutorControlState::fromJsonText(row ? row->controlStateJson : std::nullopt)
            .value_or(TutorControlState::defaultForMode(m_mode));
    // Derived from the recommended action, but kept as a member of its own because
    // _requestSummary() and the chips clear it before a new control arrives.
    const bool summaryRecommended =
        control.recommendedAction && *control.recommendedAction == TutorFinishedAction::summarize;
    // Returning false here spares the page a round of changed(). A field newly copied below has to
    // join this comparison, or a change in it alone would be lost.
    if (control.mode == m_mode && control.step == m_turnStep && control.helpBias == m_helpBias
        && summaryRecommended == m_summaryRecommended
        && TutorTurnLogic::_sameFinishedActions(control.allowedActions, m_allowedActions)
        && control.recommendedAction == m_recommendedAction)
        return false;
    m_mode = control.mode;
    m_turnStep = control.step;
    m_helpBias = control.helpBias;
    m_allowedActions = control.allowedActions;
    m_recommendedAction = control.recommendedAction;
    m_summaryRecommended = summaryRecommended;
    return true;
}

QCoro::Task<> ChatSessionPage::_maybeAutoStart()
{
    // These tests come before the message read below, since none of them needs the database.
    if (m_autoStarted || m_isSending || m_sessionMissing || viewOnly())
        co_return;
    AppServices *s = services();
    if (!s)
        co_return;
    // The list's own read of the session tells whether it is empty; it is
    // done now when it has not run yet.
    if (m_messageReadScheduled || m_fullReadPending)
        _readWrittenMessages();
    // m_listRead is needed beside the empty test: an empty m_lastMessages before any read means
    // the content is unknown, not that the session has no messages.
    if (!m_listRead || !m_lastMessages.empty() || !alive())
        co_return;
    // Set before the turn starts, so neither a second call during it nor one after a failure
    // starts another.
    m_autoStarted = true;
    co_await _sendMessage(true);
}

// ---- the turn run -----------------------------------------------------------------------

quint64 ChatSessionPage::_beginRun()
{
    // A number not used before tells this run from those that were stopped. m_currentRun is 0
    // while no run owns the screen.
    m_currentRun = ++m_nextRun;
    m_isSending = true;
    emit changed();
    return m_currentRun;
}

// Ends the busy state, but for its own run alone. If run 3 is stopped and run 4 begins, the late
// _endRun(3) finds 4 as the current run and returns, leaving the state of run 4 as it is.
void ChatSessionPage::_endRun(quint64 run)
{
    // A run stopped meanwhile leaves the busy state of a newer one alone.
    if (!_isCurrentRun(run))
        return;
    m_currentRun = 0;
    m_isSending = false;
    m_activeRequest.reset();
    emit changed();
}

// Runs one student turn from draft to finished answer. The checks come before _beginRun(), so a
// refused draft never makes the page busy; `allowEmpty` is set for turns that the screen itself
// starts.
QCoro::Task<> ChatSessionPage::_sendMessage(bool allowEmpty)
{
    if (viewOnly() || m_sessionMissing || !alive())
        co_return;
    AppServices *s = services();
    if (!s)
        co_return;
    QPointer<ChatSessionPage> self(this);
    const QString input = m_inputText.trimmed();
    // An empty draft is let through only when the session has no messages yet. If that cannot be
    // read, the failure is shown and nothing is sent.
    if (input.isEmpty() && !allowEmpty) {
        bool hasMessages = false;
        // C++ does not allow co_await inside a catch handler, so the text is carried out of it and
        // the dialog is shown afterwards.
        QString readFailure;
        try {
            hasMessages = !s->database().getMessagesForSession(m_sessionId).empty();
        } catch (const std::exception &e) {
            readFailure = describeError(e);
        }
        if (!readFailure.isEmpty()) {
            co_await _showErrorDialog(readFailure, tr_("chatRequestFailed"));
            co_return;
        }
        if (hasMessages) {
            co_await _showErrorDialog(tr_("chatMessageRequired"), tr_("chatMessageRequiredTitle"));
            co_return;
        }
    }

    const quint64 run = _beginRun();
    // Kept for after the try block, for the same reason; it may come from building the request as
    // well as from the answer itself.
    std::exception_ptr failure;
    try {
        const QString promptName = _resolvePromptNameForSend();
        const std::optional<QString> modelOverride = _resolveModelOverride();
        m_speech->_prepareTts();
        // The recorded take belongs to this turn alone. Exchanging it for none keeps it from being
        // attached to the next message, even when this turn fails.
        const std::optional<QString> take = std::exchange(m_pendingSttAudioPath, std::nullopt);
        std::function<void(qint64)> onStudentMessageCreated;
        if (take) {
            const qint64 sessionId = m_sessionId;
            SttService *stt = &s->sttService();
            const QString path = *take;
            // The inner coroutine gets its values as parameters, not as captures: the lambda
            // object is gone once the statement ends, while parameters are moved into the
            // coroutine's own frame and last until it finishes.
            onStudentMessageCreated = [self, stt, sessionId, path](qint64 messageId) {
                // The MP3 copy runs beside the turn; the row finds it afterwards.
                [](QPointer<ChatSessionPage> self, qint64 messageId, QCoro::Task<SttSaveResult> save) -> QCoro::Task<> {
                    const SttSaveResult result = co_await std::move(save);
                    if (!self || !self->alive())
                        co_return;
                    // A failed copy is reported, yet the row still looks for its audio afterwards.
                    if (!result.ok)
                        self->_showMessage(self->tr_("chatAudioConversionFailed"));
                    self->m_messages->recheckAudio(messageId);
                }(self, messageId, stt->saveMessageAudio(messageId, sessionId, path));
            };
        }
        if (!co_await _runTutorRequest(run, promptName, modelOverride, input, std::move(onStudentMessageCreated)))
            co_return;
        // The draft is cleared only after success and only while this run is still the current
        // one. A failed or stopped turn leaves the text in place, and a draft typed after Stop is
        // not wiped.
        if (_isCurrentRun(run)) {
            setInputText(QString());
            emit inputFocusRequested();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !alive())
        co_return;
    if (failure)
        co_await _showErrorDialog(turnErrorText(failure), tr_("chatRequestFailed"));
    if (!self || !alive())
        co_return;
    // Reached after the error dialog has been answered, so a run that was not stopped keeps the
    // page busy while its dialog is open.
    _endRun(run);
}

// Carries out the request of one turn: stores the control, starts the request, waits for the
// answer, lets speech and display catch up, then reloads the control. Returns false when the page
// has gone on the way; a failed request leaves as an exception that _sendMessage() shows.
QCoro::Task<bool> ChatSessionPage::_runTutorRequest(quint64 run, QString promptName,
                                                   std::optional<QString> modelOverride, QString input,
                                                   std::function<void(qint64)> onStudentMessageCreated)
{
    AppServices *s = services();
    if (!s)
        co_return false;
    QPointer<ChatSessionPage> self(this);
    co_await _persistVisibleControl(false);
    if (!self || !alive())
        co_return false;
    TutorActionArgs args;
    args.courseVersion = m_courseVersion;
    args.node = m_node;
    args.sessionId = m_sessionId;
    args.promptName = promptName;
    args.helpBias = toWire(m_helpBias);
    args.modelOverride = modelOverride;
    args.studentInput = input;
    // With live speech on, the answer is not stored while it streams.
    args.persistWhileStreaming = !liveTtsEnabled();
    // The request may call back after the page has closed, so this callback and the retry one test
    // `self` before they use it.
    args.onHistoryTrimmed = [self] {
        if (self && self->alive())
            self->_showPersistentMessage(self->tr_("chatHistoryTruncated"));
    };
    args.onStudentMessageCreated = std::move(onStudentMessageCreated);
    args.onRetryWait = [self](int seconds) {
        if (self && self->alive())
            self->_showMessage(self->tr_("chatRetryingIn").arg(seconds));
    };
    // Has to come before `args` is moved into the call below; callbacks attached later would not
    // reach the request.
    m_speech->attachCallbacks(args);
    RequestHandle<LlmCallResult> handle = co_await s->sessionService().startTutorAction(std::move(args));
    // The context is built on a worker: the page may have been closed meanwhile.
    if (!self || !alive())
        co_return false;
    m_speech->watchRequest(handle.future());
    // Kept only for the run that still owns the screen. Otherwise a stopped run that got its
    // handle late would replace the cancel operation of a newer one.
    if (_isCurrentRun(run))
        m_activeRequest = handle.cancelOperation();
    // A failed or cancelled request throws here, and the steps below are then skipped.
    co_await handle.future();
    if (!self || !alive())
        co_return false;
    // Stop pressed after the answer had been saved changes nothing: say so.
    if (m_stoppedRun == run)
        _showMessage(tr_("chatStopTooLate"));
    // The rest of the text goes to speech first; only then is there something final for
    // _flushDisplay() to wait for.
    m_speech->_flushTts();
    if (liveTtsEnabled())
        co_await m_speech->_flushDisplay();
    if (!self || !alive())
        co_return false;
    // The control of a run that was stopped is restored only when no newer
    // run has taken the screen over.
    if (_isCurrentRun(run) || m_currentRun == 0)
        co_await _applyPersistedSessionControl();
    co_return self && alive();
}

void ChatSessionPage::_cancelRequest()
{
    // Two tests, as there may be no handle yet and the function inside it may be empty.
    if (m_activeRequest && *m_activeRequest)
        (*m_activeRequest)();
    if (liveTtsEnabled())
        (void)m_speech->_stopLiveTts();
    // The stopped run finishes through its own failure branch (or, when its
    // answer had been saved already, says so); from now on it is no longer
    // the screen's current run.
    m_stoppedRun = m_currentRun;
    // The page is free at once, without waiting for the stopped run to end. That run's own
    // _endRun() does nothing, because its number is no longer the current one.
    m_activeRequest.reset();
    m_currentRun = 0;
    m_isSending = false;
    emit changed();
}

QCoro::Task<> ChatSessionPage::_persistVisibleControl(bool finished)
{
    AppServices *s = services();
    if (!s)
        co_return;
    // Built anew from the visible fields, so nothing of the formerly stored control survives
    // unless it is set here. The recommendation is left out in both cases.
    TutorControlState control;
    control.version = 1;
    control.mode = m_mode;
    control.step = m_turnStep;
    control.turnFinished = finished;
    control.helpBias = m_helpBias;
    // The follow-up actions belong to a finished turn; for an unfinished one the list is not taken
    // over.
    if (finished)
        control.allowedActions = m_allowedActions;
    control.recommendedAction.reset();
    QString failure;
    try {
        s->database().updateSessionContracts(m_sessionId, control.toJsonText(), QDateTime::currentDateTime());
    } catch (const std::exception &e) {
        failure = describeError(e);
    }
    // The request goes on once the dialog is closed.
    if (!failure.isEmpty() && alive())
        co_await _showErrorDialog(failure, tr_("chatSaveStateFailed"));
}

QCoro::Task<> ChatSessionPage::_startNewTurn(TutorMode mode)
{
    if (m_isSending || !inputShown())
        co_return;
    QPointer<ChatSessionPage> self(this);
    // Mode and step choose the prompt in _resolvePromptNameForSend(), so both must be set before
    // _sendMessage() runs.
    m_mode = mode;
    m_turnStep = TutorTurnStep::newTurn;
    m_allowedActions.clear();
    m_recommendedAction.reset();
    m_summaryRecommended = false;
    emit changed();
    co_await _persistVisibleControl(false);
    if (!self || !alive())
        co_return;
    // An empty draft is fine here, but text already typed goes along as the student's input.
    co_await _sendMessage(true);
}

void ChatSessionPage::setHelpBiasChip(const QString &bias, bool selected)
{
    if (m_isSending || !inputShown())
        return;
    // A name that is no known help bias is ignored and the control stays as it was.
    const std::optional<TutorHelpBias> chip = fromWire<TutorHelpBias>(bias);
    if (!chip)
        return;
    // Unselecting goes back to `unchanged`, whichever chip it was.
    m_helpBias = selected ? *chip : TutorHelpBias::unchanged;
    m_allowedActions.clear();
    m_recommendedAction.reset();
    m_summaryRecommended = false;
    emit changed();
    (void)_persistVisibleControl(false);
}

void ChatSessionPage::pressSend()
{
    // One button does both jobs: it stops a running request, otherwise it sends. While the
    // microphone is busy and no request runs, the press does nothing.
    if (m_isSending)
        _cancelRequest();
    else if (!micBusy()) // the transcript joins the draft first
        (void)_sendMessage(false);
}

bool ChatSessionPage::handleInputKey(int key, int modifiers)
{
    if (key != Qt::Key_Return && key != Qt::Key_Enter)
        return false;
    // The keypad flag is taken off so that the keypad's Enter acts like Return: Ctrl with keypad
    // Enter is reduced to plain Ctrl and sends. Shift with Return matches none of the cases, so
    // the key is left to the caller.
    const int mods = modifiers & ~int(Qt::KeypadModifier);
    const bool bound = mods == int(Qt::ControlModifier) || mods == int(Qt::MetaModifier)
                       || (mods == int(Qt::NoModifier) && enterToSend());
    if (!bound)
        return false;
    _sendIntent();
    // The key counts as used even when _sendIntent() declines, so a bound Enter pressed during a
    // request is not reported as unhandled.
    return true;
}

void ChatSessionPage::_sendIntent()
{
    // A held, recording or transcribing microphone owns the draft until it is done.
    if (m_isSending || !inputShown() || micBusy())
        return;
    (void)_sendMessage(false);
}

// ---- summary ----------------------------------------------------------------------------

QCoro::Task<RequestHandle<SessionSummaryOutcome>>
ChatSessionPage::_startSummarize(std::optional<QString> modelOverride, std::function<void()> onHistoryTrimmed)
{
    AppServices *app = services();
    // The exception travels through the caller's co_await and ends in the catch block of
    // _requestSummary().
    if (!app)
        throw StateError(QStringLiteral("Services are not available."));
    SummarizeArgs args;
    args.courseVersion = m_courseVersion;
    args.modelOverride = std::move(modelOverride);
    args.node = m_node;
    args.onHistoryTrimmed = std::move(onHistoryTrimmed);
    args.sessionId = m_sessionId;
    co_return toSummaryOutcomeHandle(co_await app->sessionService().startSummarize(std::move(args)));
}

QString ChatSessionPage::_summaryMessage(const SessionSummaryOutcome &outcome,
                                         const std::function<QString(const char *)> &tr)
{
    const QString percent = QString::number(outcome.litPercent);
    if (outcome.questionLevel)
        return tr("chatSummaryUpdatedLevel").arg(percent, *outcome.questionLevel);
    return tr("chatSummaryUpdated").arg(percent);
}

// Runs a summary under the same run numbers as a turn, so Stop and the busy state work alike.
// Control is stored as finished first, then the request starts, and on success the message and the
// stored control are shown.
QCoro::Task<> ChatSessionPage::_requestSummary()
{
    if (m_isSending || m_sessionMissing || !alive())
        co_return;
    QPointer<ChatSessionPage> self(this);
    const quint64 run = _beginRun();
    // _beginRun() has already emitted changed(), so this later change needs an emit of its own.
    m_summaryRecommended = false;
    emit changed();
    std::exception_ptr failure;
    try {
        const std::optional<QString> modelOverride = _resolveModelOverride();
        co_await _persistVisibleControl(true);
        if (!self || !alive())
            co_return;
        auto onTrimmed = [self] {
            if (self && self->alive())
                self->_showPersistentMessage(self->tr_("chatHistoryTruncated"));
        };
        RequestHandle<SessionSummaryOutcome> handle = co_await _startSummarize(modelOverride, onTrimmed);
        if (!self || !alive())
            co_return;
        // As with a turn, a run that was stopped meanwhile must not put its cancel operation over
        // that of a newer run.
        if (_isCurrentRun(run))
            m_activeRequest = handle.cancelOperation();
        // Throws when the summary fails or is cancelled; m_summaryFailed is then not cleared.
        const SessionSummaryOutcome outcome = co_await handle.future();
        if (!self || !alive())
            co_return;
        m_summaryFailed = false;
        emit changed();
        _showMessage(_summaryMessage(outcome, [this](const char *key) { return tr_(key); }));
        // With no current run, this one was stopped but its outcome arrived, and the stored
        // control may be shown. With another run current, the screen belongs to that run.
        if (_isCurrentRun(run) || m_currentRun == 0)
            co_await _applyPersistedSessionControl();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !alive())
        co_return;
    if (failure)
        co_await _showSummaryErrorDialog(turnErrorText(failure));
    if (!self || !alive())
        co_return;
    _endRun(run);
}

// Gathers what is known about a failed summary from the session row, the progress row and the call
// log, and shows the best of it. The variables are filled one after another, so an error halfway
// keeps what was read before it.
QCoro::Task<> ChatSessionPage::_showSummaryErrorDialog(std::optional<QString> messageOverride)
{
    AppServices *s = services();
    if (!s || !alive())
        co_return;
    AppDatabase &db = s->database();
    QString sessionRaw;
    QString progressRaw;
    std::optional<QString> parseError;
    std::optional<QString> response;
    try {
        if (const std::optional<ChatSession> row = db.getSession(m_sessionId)) {
            sessionRaw = row->summaryRawResponse.value_or(QString());
            if (const auto progress = db.getProgress(row->studentId, m_courseVersion.id, m_node.kpKey))
                progressRaw = progress->summaryRawResponse.value_or(QString());
        }
        // Calls may be logged under either of two action names; the second is tried only when the
        // first finds nothing.
        std::optional<LlmCall> call = db.getLatestLlmCallForSession(m_sessionId, QStringLiteral("summary"));
        if (!call)
            call = db.getLatestLlmCallForSession(m_sessionId, QStringLiteral("summarize"));
        if (call) {
            // Another user's record does not decrypt and counts as absent.
            const LogCryptoService &crypto = LogCryptoService::instance();
            parseError = crypto.decryptForCurrentUser(call->parseError);
            response = crypto.decryptForCurrentUser(call->responseText);
        }
    } catch (const std::exception &) {
        // What could be read stands; the rest falls back.
    }
    // The first text that is not empty wins: the logged response, then the session's raw summary,
    // then that of the progress row. With none of them the dialog has no details.
    std::optional<QString> details;
    if (response && !response->isEmpty())
        details = *response;
    else if (!sessionRaw.isEmpty())
        details = sessionRaw;
    else if (!progressRaw.isEmpty())
        details = progressRaw;
    QString message;
    // The override comes first, then the logged parse error, and the general text only when both
    // are missing.
    if (messageOverride)
        message = *messageOverride;
    else if (parseError && !parseError->isEmpty())
        message = *parseError;
    else
        message = tr_("chatSummaryInvalid");
    co_await _showErrorDialog(message, tr_("chatSummaryFailed"), details);
}

// ---- dialogs and snack bars -------------------------------------------------------------------

QCoro::Task<QVariant> ChatSessionPage::_askDialog(QString kind, QString title, QString message, QString details)
{
    // Shared between the queue and whoever answers it, so the promise outlives its removal from
    // the queue.
    auto dialog = std::make_shared<PendingDialog>();
    dialog->kind = std::move(kind);
    dialog->title = std::move(title);
    dialog->message = std::move(message);
    dialog->details = std::move(details);
    // Taken before the dialog is queued. The coroutine then waits until answerDialog() or the
    // destructor sets a value.
    const SharedFuture<QVariant> answer = dialog->answer.future();
    m_dialogs.push_back(dialog);
    // Emitted only when the new dialog is the visible one. Behind an open dialog nothing on screen
    // has changed, and answerDialog() emits when this one moves up.
    if (m_dialogs.size() == 1)
        emit dialogChanged();
    co_return co_await answer;
}

void ChatSessionPage::answerDialog(const QVariant &value)
{
    if (m_dialogs.empty())
        return;
    const std::shared_ptr<PendingDialog> dialog = m_dialogs.front();
    m_dialogs.pop_front();
    emit dialogChanged();
    // Set last, because the waiting code may run at once and ask again; by then the queue and the
    // signal have to be up to date. The local shared_ptr keeps the dialog alive after it left the
    // queue.
    dialog->answer.setValue(value);
}

QCoro::Task<> ChatSessionPage::_showErrorDialog(QString message, QString title, std::optional<QString> details)
{
    if (!alive())
        co_return;
    // The few failures of a turn that the message table knows read in the
    // screen's language; the rest stay as they are.
    if (AppLocalizations *l = l10n())
        message = l->message(message);
    co_await _askDialog(QStringLiteral("error"), std::move(title), std::move(message), details.value_or(QString()));
}

void ChatSessionPage::_showMessage(const QString &text)
{
    if (alive())
        SnackBarHost::instance().show(text);
}

void ChatSessionPage::_showPersistentMessage(const QString &text)
{
    if (!alive())
        return;
    // The message takes the place of the current snack bar and stays until
    // closePersistentMessage(); a later text replaces it.
    SnackBarHost::instance().dismissCurrent();
    m_persistentMessage = text;
    emit persistentMessageChanged();
}

void ChatSessionPage::closePersistentMessage()
{
    if (m_persistentMessage.isEmpty())
        return;
    m_persistentMessage.clear();
    emit persistentMessageChanged();
}

// ---- rename and leaving -------------------------------------------------------------------------

QCoro::Task<> ChatSessionPage::_renameSession()
{
    AppServices *s = services();
    if (!s || m_isSending || !canRename())
        co_return;
    QPointer<ChatSessionPage> self(this);
    std::optional<ChatSession> row;
    try {
        // Read afresh so that the dialog starts from the stored title and not from the one on
        // screen.
        row = s->database().getSession(m_sessionId);
    } catch (const std::exception &e) {
        _showMessage(describeError(e));
        co_return;
    }
    if (!row)
        co_return;
    // The current title travels in the dialog's message field.
    const QVariant answer = co_await _askDialog(QStringLiteral("rename"), tr_("chatRenameTitle"),
                                                row->title.value_or(QString()));
    // A dialog ended without an answer gives a QVariant that holds no string. An empty string is
    // an answer and takes the title away.
    if (answer.typeId() != QMetaType::QString)
        co_return;
    const QString text = answer.toString();
    // The title is stored even when the screen has gone meanwhile.
    try {
        // The locals `s` and `row` are used here and not members, since the page itself may no
        // longer exist after the dialog.
        s->database().renameSession(row->id, text);
    } catch (const std::exception &e) {
        if (self && self->alive())
            _showMessage(describeError(e));
        co_return;
    }
    if (!self || !alive())
        co_return;
    // The title on screen is trimmed; a blank one is stored as none, and title() then shows the
    // numbered one.
    const QString trimmed = text.trimmed();
    m_sessionTitle = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
    emit changed();
}

QCoro::Task<> ChatSessionPage::_exitSession()
{
    AppServices *s = services();
    if (!s || m_isSending)
        co_return;
    QPointer<ChatSessionPage> self(this);
    try {
        // If closing fails, the page stays open and the reason is shown.
        s->sessionService().closeSession(m_sessionId);
    } catch (const std::exception &e) {
        _showMessage(describeError(e));
        co_return;
    }
    // Gives the event loop a turn before the page asks to be left. The page may be destroyed in
    // it, hence the test afterwards.
    co_await QCoro::sleepFor(0ms);
    if (self && alive())
        emit leaveRequested();
}

// ---- settings and the model selector ---------------------------------------------------------------

void ChatSessionPage::_refreshSettings()
{
    // Works out everything that follows from the settings in one go: provider, speech
    // availability, model list and choice. It runs on changes of settings, of stored API configs
    // and of the chosen model, so it has to give the same result when nothing changed.
    SettingsController *controller = AppContext::settings();
    const std::optional<AppSetting> settings = controller ? controller->settings() : std::nullopt;
    m_provider = TutorTurnLogic::resolveScreenProvider(settings, LlmProviders::fromEnvironment());
    m_ttsAvailable = TutorTurnLogic::ttsAvailable(settings, m_provider);
    m_sttAvailable = TutorTurnLogic::sttAvailable(settings, m_provider);
    if (!m_ttsAvailable)
        m_speech->disable();
    const QString settingsModel = settings ? settings->model : QString();
    // A provider, address or model saved in Settings applies to this open
    // session's next turn as to a new one: the earlier choice gives way.
    const QString access = settings ? settings->providerId.value_or(QString()) + QLatin1Char('\n')
                                          + LlmProviders::normalizeBaseUrl(settings->baseUrl) + QLatin1Char('\n')
                                          + settingsModel.trimmed()
                                    : QString();
    // On the first call nothing has been seen yet, so no choice is dropped. Later, a difference in
    // provider id, normalized address or trimmed model resets it, while an unrelated setting
    // leaves it alone.
    if (m_seenModelAccess && *m_seenModelAccess != access)
        m_selectedModel.reset();
    m_seenModelAccess = access;
    m_modelItems = TutorTurnLogic::buildModelItems(m_provider, settingsModel, m_apiConfigs);
    m_currentModel = TutorTurnLogic::resolveCurrentModel(m_modelItems, m_selectedModel, settingsModel);
    const QString chosen = m_selectedModel.value_or(QString()).trimmed();
    // A choice that is blank or no longer in the list is replaced by the model resolved above, so
    // the selector and the next request agree.
    if ((chosen.isEmpty() || !m_modelItems.contains(chosen)) && !m_currentModel.isEmpty())
        m_selectedModel = m_currentModel;
    emit settingsChanged();
}

void ChatSessionPage::selectModel(const QString &model)
{
    if (m_isSending)
        return;
    // Not checked here: _refreshSettings() replaces a model the list does not have, provided that
    // there is a current one.
    m_selectedModel = model;
    _refreshSettings();
}

// ---- the message list -------------------------------------------------------------------------------

QString ChatSessionPage::audioPathFor(qint64 messageId) const
{
    return m_messages->audioFileOf(m_messages->indexOfId(messageId));
}

ChatSessionPage::AudioFolders ChatSessionPage::_audioFolders() const
{
    AudioFolders folders;
    if (AppServices *s = services())
        folders.student = s->sttService().resolveAudioBaseDirectory();
    if (SettingsController *controller = AppContext::settings(); controller && controller->settings())
        folders.tutor = controller->settings()->ttsAudioPath.value_or(QString()).trimmed();
    return folders;
}

void ChatSessionPage::_refreshAudioFolders()
{
    AudioFolders folders = _audioFolders();
    // Settings change for many reasons; the rows look for their audio again only when one of the
    // two folders is a different one.
    if (folders == m_audioFolders)
        return;
    m_audioFolders = std::move(folders);
    m_messages->recheckAudio();
}

QString ChatSessionPage::_audioPathOf(const ChatMessage &message) const
{
    // Tutor answers have their audio in one folder and messages of other roles in the other. An
    // empty folder gives an empty path.
    if (message.role == QLatin1String("assistant"))
        return m_audioFolders.tutor.isEmpty() ? QString()
                                              : TtsService::buildMessageAudioPath(m_audioFolders.tutor, message.id);
    return m_audioFolders.student.isEmpty() ? QString()
                                            : SttService::buildMessageAudioPath(m_audioFolders.student, message.id);
}

ChatMessageListModel::Row ChatSessionPage::_buildRow(const ChatMessage &message,
                                                     const TtsPlaybackState &playback) const
{
    ChatMessageListModel::Row row;
    row.message = message;
    // The revealed text is kept beside the stored message and does not overwrite it, so the row
    // keeps both.
    if (m_revealed && m_revealed->first == message.id)
        row.revealedContent = m_revealed->second;
    if (playback.messageId && *playback.messageId == message.id) {
        row.playing = playback.isPlaying;
        row.paused = playback.isPaused;
        // A missing or zero duration leaves the row's default progress and avoids a division by
        // zero. Position 3000 of 12000 gives 0.25, and a position past the end is held at 1.
        if (playback.duration && playback.duration->count() > 0)
            row.progress = std::clamp(double(playback.position.count()) / double(playback.duration->count()), 0.0,
                                      1.0);
    }
    return row;
}

void ChatSessionPage::_rebuildMessages()
{
    // Builds the rows of the whole list anew; used after a full read, while single written rows go
    // through _readWrittenMessages().
    const std::vector<ChatMessage> &messages = m_lastMessages;
    TtsPlaybackState playback;
    if (AppServices *s = services())
        playback = s->ttsService().replayState();
    std::vector<ChatMessageListModel::Row> rows;
    rows.reserve(messages.size());
    for (const ChatMessage &message : messages)
        rows.push_back(_buildRow(message, playback));
    m_messages->setRows(std::move(rows));
    emit scrollToBottomRequested(false);
}

void ChatSessionPage::_messagesWritten(const QSet<qint64> &ids)
{
    // An empty set names no rows, so the write could have touched any of them and the session is
    // read in full.
    if (ids.isEmpty())
        m_fullReadPending = true;
    else
        m_writtenMessageIds.unite(ids);
    _scheduleMessageRead();
}

void ChatSessionPage::_scheduleMessageRead()
{
    // A burst of writes gives one read, after the writer is done.
    if (m_messageReadScheduled)
        return;
    // Cleared by _readWrittenMessages() itself. _maybeAutoStart() may call that directly; the
    // queued call then still comes, finds nothing pending and returns.
    m_messageReadScheduled = true;
    QPointer<ChatSessionPage> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self)
                self->_readWrittenMessages();
        },
        Qt::QueuedConnection);
}

namespace {
// What a message gives the error-book strip; a change of it rebuilds the strip.
std::optional<QJsonValue> errorBookPartOf(const ChatMessage &message)
{
    if (message.role != QLatin1String("assistant") || message.action.value_or(QString()) != QLatin1String("review"))
        return std::nullopt;
    const std::optional<QJsonObject> json = TutorSessionActions::_extractMessageJson(message);
    if (!json)
        return std::nullopt;
    // For a review answer without the key this is an undefined QJsonValue and not nullopt, so such
    // a row still counts as having a part when it is added or removed.
    return json->value(QStringLiteral("error_book_update"));
}
} // namespace

ChatSessionPage::FirstRead ChatSessionPage::_rowsOf(std::vector<ChatMessage> messages)
{
    // Runs on the worker, so it uses nothing of the page. What depends on playback or revealed
    // text is added by _completeRows() afterwards.
    FirstRead result;
    result.messages = std::move(messages);
    result.rows.reserve(result.messages.size());
    for (const ChatMessage &message : result.messages) {
        ChatMessageListModel::Row row;
        row.message = message;
        result.rows.push_back(std::move(row));
    }
    return result;
}

void ChatSessionPage::_startFirstRead()
{
    AppServices *s = services();
    if (!s || m_sessionId <= 0)
        return;
    // A result that carries an older generation is dropped when it arrives, which matters when the
    // id is set twice before the page opens.
    ++m_firstReadGeneration;
    // Two waits are tracked: m_openingPending until the newest rows are listed, m_firstReadPending
    // until the whole session is. For a short session they end together.
    m_firstReadPending = true;
    m_openingPending = true;
    auto shared = std::make_shared<OpeningShared>();
    m_opening = shared;
    // Read beside the services' connection, on the file it has open: a
    // connection of its own would compare the file against stamps of its own,
    // take the services' checkpoint for another program's write and remove
    // the live log as it closed.
    auto readNewest = [shared, file = s->database().fileForWorker(), sessionId = m_sessionId] {
        try {
            if (!file)
                throw StateError(QStringLiteral("The database file is not open."));
            OpeningRead result;
            AppDatabase reader(*file);
            // With 64 asked for, 40 rows back mean a session of 40 and no count is needed. If 64
            // come back there may be more, and only counting tells.
            std::vector<ChatMessage> newest = reader.getLastWrittenMessagesForSession(sessionId, kOpeningRows);
            // Fewer than asked for is the whole session.
            result.total = qint64(newest.size()) < kOpeningRows ? qint64(newest.size())
                                                                 : reader.countMessagesForSession(sessionId);
            reader.close();
            result.newest = _rowsOf(std::move(newest));
            shared->read = std::move(result);
        } catch (const std::exception &) {
            // Read on the page's own connection instead.
        }
        // Released after a failure too, with `read` left empty; otherwise _takeOpening() would
        // never get its permit and the page would wait on.
        shared->ready.release();
    };
    // As in _sendMessage(), the values are passed as parameters so that they live in the
    // coroutine's frame after the lambda object is gone.
    [](QPointer<ChatSessionPage> self, decltype(readNewest) work) -> QCoro::Task<> {
        QCoro::Task<void> reading = WorkerThread::run(std::move(work));
        co_await std::move(reading);
        if (self)
            self->_takeOpening();
    }(QPointer<ChatSessionPage>(this), std::move(readNewest));
}

void ChatSessionPage::_takeOpening()
{
    const std::shared_ptr<OpeningShared> shared = m_opening;
    // Does not block. Both _loadSession() and the worker's continuation call this method; the
    // first one to get the permit clears m_opening, and the other finds nothing to do.
    if (!shared || !shared->ready.tryAcquire())
        return; // still on its way, or taken
    m_opening.reset();
    const quint64 generation = m_firstReadGeneration;
    std::optional<OpeningRead> &opening = shared->read;
    // A failed read, or one that already holds all rows, completes the first read directly. With
    // 64 rows of 500 the newest ones are shown first and _readTheRest() fetches the session.
    if (!opening || opening->total <= qint64(opening->newest.messages.size())) {
        _takeFirstRead(generation, opening ? std::optional<FirstRead>(std::move(opening->newest)) : std::nullopt);
        return;
    }
    if (_takeOpeningRead(generation, std::move(*opening)))
        (void)_readTheRest(generation);
}

bool ChatSessionPage::_takeOpeningRead(quint64 generation, OpeningRead read)
{
    if (generation != m_firstReadGeneration || !m_openingPending)
        return false;
    // On a page that is ending, _takeFirstRead() still has to run: it clears both waits and emits
    // firstRowsListed for a coroutine that may be waiting.
    if (!alive()) {
        _takeFirstRead(generation, std::nullopt);
        return false;
    }
    // m_firstReadPending stays set and m_lastMessages stays as it is, so written rows keep waiting
    // until the whole list is there.
    m_openingPending = false;
    _completeRows(read.newest.rows);
    // The total goes along because the list has to know its full length while only the newest rows
    // are filled in.
    m_messages->setOpeningRows(size_t(read.total), std::move(read.newest.rows));
    emit scrollToBottomRequested(false);
    emit firstRowsListed();
    return true;
}

QCoro::Task<> ChatSessionPage::_readTheRest(quint64 generation)
{
    QPointer<ChatSessionPage> self(this);
    // Stays empty when the read fails; _takeFirstRead() then asks for a full read on the page's
    // own connection.
    std::optional<FirstRead> result;
    if (AppServices *s = services()) {
        // Beside the services' connection, as the opening read.
        auto readAll = [file = s->database().fileForWorker(), sessionId = m_sessionId] {
            if (!file)
                throw StateError(QStringLiteral("The database file is not open."));
            AppDatabase reader(*file);
            // Reads the whole session and not just the older rows, so the result also holds what
            // was written since the opening read.
            std::vector<ChatMessage> messages = reader.getMessagesForSession(sessionId);
            reader.close();
            return _rowsOf(std::move(messages));
        };
        try {
            QCoro::Task<FirstRead> reading = WorkerThread::run(std::move(readAll));
            result = co_await std::move(reading);
        } catch (const std::exception &) {
            // Read on the page's own connection instead.
        }
    }
    if (self)
        self->_takeFirstRead(generation, std::move(result));
}

void ChatSessionPage::_completeRows(std::vector<ChatMessageListModel::Row> &rows)
{
    TtsPlaybackState playback;
    if (AppServices *s = services())
        playback = s->ttsService().replayState();
    for (ChatMessageListModel::Row &row : rows) {
        const qint64 id = row.message.id;
        // Only the row being played and the row with revealed text are built again; the others are
        // already complete as they came from the worker.
        if ((playback.messageId && *playback.messageId == id) || (m_revealed && m_revealed->first == id))
            row = _buildRow(row.message, playback);
    }
}

void ChatSessionPage::_takeFirstRead(quint64 generation, std::optional<FirstRead> read)
{
    if (generation != m_firstReadGeneration || !m_firstReadPending)
        return;
    m_firstReadPending = false;
    // False when no opening rows were shown before. firstRowsListed is then emitted at the end,
    // after a failed read and on an ending page as well, as _loadSession() may be waiting for it.
    const bool listed = !std::exchange(m_openingPending, false);
    if (alive()) {
        if (read) {
            m_lastMessages = std::move(read->messages);
            m_listRead = true;
            _completeRows(read->rows);
            // Fills in the rows above the newest ones when those came first.
            m_messages->setRows(std::move(read->rows));
            emit scrollToBottomRequested(false);
            (void)_applyErrorBook(m_lastMessages);
        } else {
            // Before initState() nothing is scheduled below; initState() sees that no list has
            // been read and schedules the read itself.
            m_fullReadPending = true;
        }
        // Rows written since the read began, or the whole read again.
        if (m_initialized && (m_fullReadPending || !m_writtenMessageIds.isEmpty()))
            _scheduleMessageRead();
    }
    if (!listed)
        emit firstRowsListed();
}

void ChatSessionPage::_readWrittenMessages()
{
    // Cleared first, even when the method returns early, so that the next write or the end of the
    // first read can schedule again.
    m_messageReadScheduled = false;
    // Until the first read has arrived, what was written waits for it.
    if (m_firstReadPending)
        return;
    AppServices *s = services();
    if (!s || !alive())
        return;
    AppDatabase &db = s->database();
    // Past a few rows (a sync, an Edit's deletion) one read of the session is cheaper.
    constexpr qsizetype kMaxRowReads = 32;
    // Taken out in one step; ids reported from now on gather for the next read.
    const QSet<qint64> ids = std::exchange(m_writtenMessageIds, {});
    // With 33 ids the session is read as a whole, with 32 still row by row.
    bool full = std::exchange(m_fullReadPending, false) || ids.size() > kMaxRowReads;
    std::vector<std::pair<qint64, std::optional<ChatMessage>>> written;
    if (!full) {
        try {
            for (const qint64 id : ids) {
                std::optional<ChatMessage> stored =
                    db.selectSingleRow<ChatMessage>(QStringLiteral("\"id\" = ?"), {id});
                if (stored && stored->sessionId != m_sessionId)
                    continue; // another session's row
                // An id without a row stands for a deletion. It may have belonged to another
                // session; the loop below then finds no kept row for it and passes it over.
                written.emplace_back(id, std::move(stored));
            }
        } catch (const std::exception &) {
            full = true;
        }
    }
    // A pass of its own before anything is changed, so a moved row found late does not leave the
    // list half updated.
    if (!full) {
        for (const auto &[id, stored] : written) {
            const auto kept = std::find_if(m_lastMessages.rbegin(), m_lastMessages.rend(),
                                           [id = id](const ChatMessage &m) { return m.id == id; });
            // A row that moved in the order is read with the others.
            if (stored && kept != m_lastMessages.rend() && stored->createdAt != kept->createdAt)
                full = true;
        }
    }
    if (full) {
        try {
            m_lastMessages = db.getMessagesForSession(m_sessionId);
        } catch (const std::exception &) {
            return; // the rows shown stay
        }
        m_listRead = true;
        _rebuildMessages();
        (void)_applyErrorBook(m_lastMessages);
        return;
    }
    if (written.empty())
        return;

    TtsPlaybackState playback = s->ttsService().replayState();
    // Noted before the rows change, so that the row losing the Edit button can be found
    // afterwards.
    const qint64 latestBefore = m_messages->latestStudentMessageId();
    bool errorBookChanged = false;
    // Each pass searches again, because the inserts and erases of earlier passes shift indexes and
    // make iterators invalid. m_lastMessages and the model are changed at the same index in the
    // same pass; if one were missed, later indexes would hit the wrong rows.
    for (const auto &[id, stored] : written) {
        const auto kept = std::find_if(m_lastMessages.rbegin(), m_lastMessages.rend(),
                                       [id = id](const ChatMessage &m) { return m.id == id; });
        if (kept == m_lastMessages.rend()) {
            if (!stored)
                continue;
            // Finds the place that keeps the order of messageBefore, so a row stored late does not
            // simply go to the end.
            const auto at = std::upper_bound(m_lastMessages.begin(), m_lastMessages.end(), *stored, AppDatabase::messageBefore);
            const int index = int(at - m_lastMessages.begin());
            m_lastMessages.insert(at, *stored);
            m_messages->insertRowAt(index, _buildRow(*stored, playback));
            errorBookChanged = errorBookChanged || errorBookPartOf(*stored).has_value();
            continue;
        }
        // Turns the reverse iterator into a forward index: with 5 rows and the newest one found,
        // rend() - kept is 5 and the index 4.
        const int index = int(m_lastMessages.rend() - kept) - 1;
        if (!stored) {
            // Looked at before the erase, which makes `kept` invalid.
            errorBookChanged = errorBookChanged || errorBookPartOf(*kept).has_value();
            m_lastMessages.erase(m_lastMessages.begin() + index);
            m_messages->removeRowAt(index);
            continue;
        }
        // Compared before the old message is overwritten. While an ordinary answer streams, both
        // sides are nullopt and the strip is left alone.
        if (errorBookPartOf(*kept) != errorBookPartOf(*stored))
            errorBookChanged = true;
        *kept = *stored;
        m_messages->replaceRow(index, _buildRow(*stored, playback));
    }
    // The Edit button follows the newest student message.
    const qint64 latest = m_messages->latestStudentMessageId();
    // When a new student message arrives, the former one loses its Edit button and the new one
    // gains it, so both rows are refreshed.
    if (latest != latestBefore) {
        m_messages->buttonsChanged(latestBefore);
        m_messages->buttonsChanged(latest);
    }
    if (errorBookChanged)
        (void)_applyErrorBook(m_lastMessages);
    emit scrollToBottomRequested(false);
}

void ChatSessionPage::_applyPlayback(const TtsPlaybackState &state)
{
    // Only the message that played and the one that plays now change.
    const std::optional<qint64> before = std::exchange(m_playbackMessageId, state.messageId);
    for (const std::optional<qint64> &id : {before, state.messageId}) {
        if (!id)
            continue;
        m_messages->updateRow(m_messages->indexOfId(*id), [&](ChatMessageListModel::Row &row) {
            // False for the message that played before, which clears its flags and sets its
            // progress to -1, the value for no progress.
            const bool mine = state.messageId && *state.messageId == row.message.id;
            row.playing = mine && state.isPlaying;
            row.paused = mine && state.isPaused;
            row.progress = (mine && state.duration && state.duration->count() > 0)
                               ? std::clamp(double(state.position.count()) / double(state.duration->count()), 0.0,
                                            1.0)
                               : -1.0;
        });
        // When the same message goes on playing, both entries name one row and a second update
        // would repeat the first.
        if (before == state.messageId)
            break;
    }
}
