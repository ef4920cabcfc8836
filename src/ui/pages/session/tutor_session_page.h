#pragma once

#include "db/tables.h"
#include "db/watch.h"
#include "llm/llm_providers.h"
#include "llm/llm_service.h"
#include "llm/request_handle.h"
#include "models/tutor_contract.h"
#include "services/speech/stt_service.h"
#include "ui/pages/session/tutor_live_speech.h"
#include "ui/pages/session/tutor_session_actions.h"
#include "ui/pages/session/tutor_session_page_messages.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QPointF>
#include <QRectF>
#include <QQmlEngine>
#include <QQmlParserStatus>
#include <QStringList>
#include <QVariant>

#include <deque>
#include <optional>
#include <vector>

class AppLocalizations;
class AppServices;
struct TtsPlaybackState;


// What a finished mastery summary tells the screen.
struct SessionSummaryOutcome {
    qint64 litPercent = 0;
    std::optional<QString> questionLevel;
};

// The screen's view of a summary request of the engine: the same result
// future (its lit percent and question level) and the same cancel.
template <typename Result>
RequestHandle<SessionSummaryOutcome> toSummaryOutcomeHandle(const RequestHandle<Result> &handle)
{
    SharedPromise<SessionSummaryOutcome> promise;
    const SharedFuture<Result> future = handle.future();
    future.onFinished([future, promise] {
        try {
            const Result &result = future.result();
            promise.setValue(SessionSummaryOutcome{qint64(result.litPercent), result.questionLevel});
        } catch (...) {
            promise.setException(std::current_exception());
        }
    });
    return RequestHandle<SessionSummaryOutcome>(promise.future(), handle.cancelOperation());
}

// The tutoring session screen: one student's session on one knowledge point.
// It holds the visible turn control, runs turns and summaries through the
// engine, and lists the session's messages as they are written.
//
// Dialogs are announced through dialogKind ("error", "rename") with their
// texts and answered with answerDialog(value); for "rename" a text is a save,
// anything else a cancel. Dialogs asked for while one is open wait their turn.
class ChatSessionPage : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_NAMED_ELEMENT(ChatSessionPageController)

    Q_PROPERTY(AppLocalizations *l10n READ l10n CONSTANT)
    Q_PROPERTY(qint64 sessionId READ sessionId WRITE setSessionId NOTIFY parametersChanged)
    Q_PROPERTY(QVariant courseVersion READ courseVersion WRITE setCourseVersion NOTIFY parametersChanged)
    Q_PROPERTY(QVariant node READ node WRITE setNode NOTIFY parametersChanged)
    Q_PROPERTY(bool readOnly READ readOnly WRITE setReadOnly NOTIFY parametersChanged)

    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(bool sessionMissing READ sessionMissing NOTIFY changed)
    Q_PROPERTY(bool isSending READ isSending NOTIFY changed)
    Q_PROPERTY(bool summaryFailed READ summaryFailed NOTIFY changed)
    Q_PROPERTY(bool viewOnly READ viewOnly NOTIFY changed)
    Q_PROPERTY(bool inputShown READ inputShown NOTIFY changed)
    Q_PROPERTY(bool canRename READ canRename NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString mode READ modeText NOTIFY changed)
    Q_PROPERTY(QString turnStep READ turnStepText NOTIFY changed)
    Q_PROPERTY(QString helpBias READ helpBiasText NOTIFY changed)
    Q_PROPERTY(bool learnHighlighted READ learnHighlighted NOTIFY changed)
    Q_PROPERTY(bool reviewHighlighted READ reviewHighlighted NOTIFY changed)
    Q_PROPERTY(bool summaryRecommended READ summaryRecommended NOTIFY changed)

    Q_PROPERTY(QString inputText READ inputText WRITE setInputText NOTIFY inputChanged)
    Q_PROPERTY(int inputLineCount READ inputLineCount NOTIFY inputChanged)
    Q_PROPERTY(bool enterToSend READ enterToSend NOTIFY settingsChanged)
    Q_PROPERTY(QString inputHint READ inputHint NOTIFY settingsChanged)
    Q_PROPERTY(QStringList modelItems READ modelItems NOTIFY settingsChanged)
    Q_PROPERTY(QString currentModel READ currentModel NOTIFY settingsChanged)
    Q_PROPERTY(bool ttsAvailable READ ttsAvailable NOTIFY settingsChanged)
    Q_PROPERTY(bool sttAvailable READ sttAvailable NOTIFY settingsChanged)
    Q_PROPERTY(QString ttsTooltip READ ttsTooltip NOTIFY settingsChanged)
    Q_PROPERTY(QString micTooltip READ micTooltip NOTIFY settingsChanged)
    // The speech group and the preparing notice.
    Q_PROPERTY(bool liveTtsEnabled READ liveTtsEnabled WRITE setLiveTtsEnabled NOTIFY speechChanged)
    Q_PROPERTY(bool ttsSwitchEnabled READ ttsSwitchEnabled NOTIFY speechChanged)
    Q_PROPERTY(bool ttsPaused READ ttsPaused NOTIFY speechChanged)
    Q_PROPERTY(bool ttsPauseEnabled READ ttsPauseEnabled NOTIFY speechChanged)
    Q_PROPERTY(bool ttsStopEnabled READ ttsStopEnabled NOTIFY speechChanged)
    Q_PROPERTY(bool ttsPreparingShown READ ttsPreparingShown NOTIFY speechChanged)
    Q_PROPERTY(bool sttPressActive READ sttPressActive NOTIFY sttChanged)
    Q_PROPERTY(bool sttRecording READ sttRecording NOTIFY sttChanged)
    Q_PROPERTY(bool sttTranscribing READ sttTranscribing NOTIFY sttChanged)
    Q_PROPERTY(bool sttCancelHover READ sttCancelHover NOTIFY sttChanged)
    Q_PROPERTY(bool micBusy READ micBusy NOTIFY sttChanged)

    Q_PROPERTY(ChatMessageListModel *messages READ messages CONSTANT)
    // The error-book strip: maps of tag, count, note and label ("tag x count").
    Q_PROPERTY(QVariantList errorBookItems READ errorBookItems NOTIFY errorBookChanged)
    Q_PROPERTY(QString persistentMessage READ persistentMessage NOTIFY persistentMessageChanged)

    Q_PROPERTY(QString dialogKind READ dialogKind NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogTitle READ dialogTitle NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogMessage READ dialogMessage NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogDetails READ dialogDetails NOTIFY dialogChanged)

public:
    explicit ChatSessionPage(QObject *parent = nullptr);
    ~ChatSessionPage() override;

    AppLocalizations *l10n() const;

    // ---- parameters ------------------------------------------------------------------
    qint64 sessionId() const { return m_sessionId; }
    void setSessionId(qint64 id);
    QVariant courseVersion() const { return QVariant::fromValue(m_courseVersion); }
    void setCourseVersion(const QVariant &value);
    QVariant node() const { return QVariant::fromValue(m_node); }
    void setNode(const QVariant &value);
    bool readOnly() const { return m_readOnly; }
    void setReadOnly(bool value);

    // ---- state -----------------------------------------------------------------------
    bool isLoading() const { return m_isLoading; }
    bool sessionMissing() const { return m_sessionMissing; }
    bool isSending() const { return m_isSending; }
    bool summaryFailed() const { return m_summaryFailed; }
    // Read-only: asked for by the opener, or the signed-in user is not the
    // session's student.
    bool viewOnly() const;
    bool inputShown() const { return !m_isLoading && !m_sessionMissing && !viewOnly(); }
    bool canRename() const { return inputShown(); }
    QString title() const;
    TutorMode mode() const { return m_mode; }
    TutorTurnStep turnStep() const { return m_turnStep; }
    TutorHelpBias helpBiasValue() const { return m_helpBias; }
    QString modeText() const { return toWire(m_mode); }
    QString turnStepText() const { return toWire(m_turnStep); }
    QString helpBiasText() const { return toWire(m_helpBias); }
    const std::vector<TutorFinishedAction> &allowedActions() const { return m_allowedActions; }
    std::optional<TutorFinishedAction> recommendedAction() const { return m_recommendedAction; }
    bool learnHighlighted() const { return m_mode == TutorMode::learn && m_turnStep == TutorTurnStep::newTurn; }
    bool reviewHighlighted() const
    {
        return m_mode == TutorMode::review && m_turnStep == TutorTurnStep::newTurn && !m_summaryRecommended;
    }
    bool summaryRecommended() const { return m_summaryRecommended; }
    bool autoStarted() const { return m_autoStarted; }
    bool hasActiveRequest() const { return m_activeRequest.has_value(); }

    QString inputText() const { return m_inputText; }
    void setInputText(const QString &text);
    int inputLineCount() const { return m_inputLineCount; }
    bool enterToSend() const;
    QString inputHint() const;
    QStringList modelItems() const { return m_modelItems; }
    QString currentModel() const { return m_currentModel; }
    std::optional<QString> selectedModel() const { return m_selectedModel; }
    bool ttsAvailable() const { return m_ttsAvailable; }
    bool sttAvailable() const { return m_sttAvailable; }
    QString ttsTooltip() const;
    QString micTooltip() const;
    bool sttPressActive() const { return m_sttPressActive; }
    bool sttRecording() const { return m_sttRecording; }
    bool sttTranscribing() const { return m_sttTranscribing; }
    bool sttCancelHover() const { return m_sttCancelHover; }
    bool micBusy() const { return m_sttPressActive || m_sttRecording || m_sttTranscribing; }
    bool liveTtsEnabled() const { return m_speech->liveTtsEnabled(); }
    // The switch; turning it off stops live speech.
    void setLiveTtsEnabled(bool on);
    bool ttsSwitchEnabled() const { return m_ttsAvailable && !m_isSending; }
    bool ttsPaused() const { return m_speech->ttsPaused(); }
    bool ttsPauseEnabled() const
    {
        return liveTtsEnabled() && (m_speech->ttsPlaying() || m_speech->ttsPaused());
    }
    bool ttsStopEnabled() const
    {
        return liveTtsEnabled() && (m_speech->ttsPlaying() || m_speech->ttsPaused() || m_speech->ttsChunkInFlight());
    }
    bool ttsPreparingShown() const { return liveTtsEnabled() && m_speech->ttsPreparing(); }
    TutorLiveSpeech &liveSpeech() const { return *m_speech; }
    const LlmProvider &provider() const { return m_provider; }

    ChatMessageListModel *messages() const { return m_messages; }
    QString persistentMessage() const { return m_persistentMessage; }
    QVariantList errorBookItems() const;
    const std::vector<TutorSessionActions::ErrorBookPreviewItem> &errorBook() const { return m_errorBook; }

    QString dialogKind() const;
    QString dialogTitle() const;
    QString dialogMessage() const;
    QString dialogDetails() const;

    void classBegin() override {}
    void componentComplete() override { initState(); }
    // Starts loading; once only.
    void initState();

    // ---- actions -----------------------------------------------------------------------
    // The send button: Stop while busy, else Send.
    Q_INVOKABLE void pressSend();
    // A key of the message input; true when it is a send key (then consumed,
    // whether or not it sends).
    Q_INVOKABLE bool handleInputKey(int key, int modifiers);
    Q_INVOKABLE void startNewLearnTurn() { (void)_startNewTurn(TutorMode::learn); }
    Q_INVOKABLE void startNewReviewTurn() { (void)_startNewTurn(TutorMode::review); }
    // bias: "EASIER" or "HARDER"; selected: the chip's new state.
    Q_INVOKABLE void setHelpBiasChip(const QString &bias, bool selected);
    Q_INVOKABLE void requestSummary() { (void)_requestSummary(); }
    Q_INVOKABLE void showSummaryDetails() { (void)_showSummaryErrorDialog(std::nullopt); }
    Q_INVOKABLE void renameSession() { (void)_renameSession(); }
    Q_INVOKABLE void exitSession() { (void)_exitSession(); }
    Q_INVOKABLE void selectModel(const QString &model);
    Q_INVOKABLE void answerDialog(const QVariant &value);
    Q_INVOKABLE void closePersistentMessage();
    // The saved audio of a message row, empty when it has none.
    Q_INVOKABLE QString audioPathFor(qint64 messageId) const;
    // Press-to-talk: the microphone button's pointer; positions and the
    // cancel bubble's box in scene coordinates (an empty box: not laid out).
    Q_INVOKABLE void sttPointerDown();
    Q_INVOKABLE void sttPointerMove(QPointF position, QRectF bubble);
    Q_INVOKABLE void sttPointerUp(QPointF position, QRectF bubble);
    Q_INVOKABLE void sttPointerCancel();
    // A message row's button by its action name ("play", "pause", "resume",
    // "stop", "copy", "edit", "refresh").
    Q_INVOKABLE void runMessageAction(qint64 messageId, const QString &name);
    // The speech group's pause-or-resume and stop buttons.
    Q_INVOKABLE void toggleLiveTtsPause();
    Q_INVOKABLE void stopLiveTts();

    // ---- the operations, awaitable for tests ---------------------------------------------
    QCoro::Task<> _loadSession();
    QCoro::Task<> _applyPersistedSessionControl();
    // Takes the control saved with the session row; true when it changed.
    bool _takeSessionControl(const std::optional<ChatSession> &row);
    QCoro::Task<> _maybeAutoStart();
    QCoro::Task<> _sendMessage(bool allowEmpty = false);
    void _cancelRequest();
    QCoro::Task<> _startNewTurn(TutorMode mode);
    QCoro::Task<> _persistVisibleControl(bool finished);
    QCoro::Task<> _requestSummary();
    QCoro::Task<> _showSummaryErrorDialog(std::optional<QString> messageOverride);
    QCoro::Task<> _showErrorDialog(QString message, QString title, std::optional<QString> details = std::nullopt);
    QCoro::Task<> _renameSession();
    QCoro::Task<> _exitSession();
    void _showMessage(const QString &text);
    void _showPersistentMessage(const QString &text);
    QString _resolvePromptNameForSend() const;
    std::optional<QString> _resolveModelOverride() const;
    // Message actions.
    QCoro::Task<> _copyMessage(ChatMessage message);
    QCoro::Task<> _editMessage(ChatMessage message);
    QCoro::Task<> _refreshAnswer(ChatMessage message);
    QCoro::Task<> _toggleMessageAudio(QString path, bool paused, bool playing, qint64 messageId);
    QCoro::Task<> _stopMessageAudio();
    // Press-to-talk.
    QCoro::Task<> _startSttRecording();
    QCoro::Task<> _finishSttPress(bool cancel);
    void _applyTranscription(const QString &text);
    void _updateSttCancelHover(QPointF position, QRectF bubble);
    void _handleAppStateChanged(Qt::ApplicationState state);
    QCoro::Task<> _handleSttAppPaused();
    static QString _summaryMessage(const SessionSummaryOutcome &outcome, const std::function<QString(const char *)> &tr);

    // A take of press-to-talk waiting for the next student message.
    void setPendingSttAudioPath(std::optional<QString> path) { m_pendingSttAudioPath = std::move(path); }
    std::optional<QString> pendingSttAudioPath() const { return m_pendingSttAudioPath; }

signals:
    void parametersChanged();
    void changed();
    void inputChanged();
    void settingsChanged();
    void persistentMessageChanged();
    void errorBookChanged();
    void sttChanged();
    void speechChanged();
    // Press-to-talk moves the input's caret to the end of its text and takes
    // the keyboard focus away while recording.
    void inputCaretToEndRequested();
    void inputFocusReleased();
    void dialogChanged();
    void scrollToBottomRequested(bool animated);
    void inputFocusRequested();
    // Exit finished: the page leaves the stack.
    void leaveRequested();
    // The first read has listed the session, or at least its newest rows.
    void firstRowsListed();

protected:
    // The engine's summary request for this session.
    virtual QCoro::Task<RequestHandle<SessionSummaryOutcome>> _startSummarize(std::optional<QString> modelOverride,
                                                                               std::function<void()> onHistoryTrimmed);

    // The speech-input service's take of this session.
    virtual QCoro::Task<SttStartResult> _sttStart();
    virtual QCoro::Task<SttTranscriptionResult> _sttStopAndTranscribe();
    virtual QCoro::Task<void> _sttCancel();

private:
    struct PendingDialog {
        QString kind;
        QString title;
        QString message;
        QString details;
        SharedPromise<QVariant> answer;
    };

    QString tr_(const char *key) const;
    AppServices *services() const;
    bool alive() const { return !m_disposed; }
    QCoro::Task<QVariant> _askDialog(QString kind, QString title, QString message, QString details = {});
    void _refreshSettings();
    void _rebuildMessages();
    // Written message rows of any session (empty: unknown, read them all).
    void _messagesWritten(const QSet<qint64> &ids);
    void _scheduleMessageRead();
    void _readWrittenMessages();
    // The session's messages read once on worker threads, over connections
    // of their own, while the page is still being made; the list takes them
    // when the page has loaded. A long session's newest rows come first, with
    // the session's count, so the rows in sight are made while the rest is
    // read.
    void _startFirstRead();
    struct FirstRead {
        std::vector<ChatMessage> messages;
        std::vector<ChatMessageListModel::Row> rows; // as far as the worker can make them
    };
    static FirstRead _rowsOf(std::vector<ChatMessage> messages);
    struct OpeningRead {
        qint64 total = 0;
        FirstRead newest;
    };
    // Handed from the worker to the page; taken once, by whichever of the
    // two gets to it first.
    struct OpeningShared;
    void _takeOpening();
    // False when this read was overtaken.
    bool _takeOpeningRead(quint64 generation, OpeningRead read);
    QCoro::Task<> _readTheRest(quint64 generation);
    void _takeFirstRead(quint64 generation, std::optional<FirstRead> read);
    // What the worker could not know: the answer whose audio plays and the
    // one live speech reveals.
    void _completeRows(std::vector<ChatMessageListModel::Row> &rows);
    // Where the rows' audio files live: the speech output folder (tutor) and
    // the speech input base folder (student); empty when none.
    struct AudioFolders {
        QString tutor;
        QString student;
        bool operator==(const AudioFolders &) const = default;
    };
    AudioFolders _audioFolders() const;
    // Reads the folders again; the rows look for their audio again when they moved.
    void _refreshAudioFolders();
    QString _audioPathOf(const ChatMessage &message) const;
    ChatMessageListModel::Row _buildRow(const ChatMessage &message, const TtsPlaybackState &playback) const;
    void _applyPlayback(const TtsPlaybackState &state);
    // A row's buttons; while a request runs those that wait for it are off
    // when `isSending` is given (the list's buttons follow the busy state themselves).
    QVariantList _rowActions(const ChatMessageListModel::Row &row, bool hasAudio, qint64 latestStudentMessageId,
                             bool isSending = false) const;
    QCoro::Task<> _applyErrorBook(const std::vector<ChatMessage> &messages);
    std::optional<ChatMessage> _findMessage(qint64 messageId) const;
    // Edit and Refresh: a continuing turn of the message's mode, deleting
    // from the message on first when `deleteFrom`.
    QCoro::Task<> _runFollowUp(ChatMessage message, QString input, bool deleteFrom, QString failureTitle);
    // One turn's request with the speech hooks: stores the visible control,
    // starts the engine, waits, ends the answer's speech and restores the
    // control. False when the screen went away meanwhile; throws the
    // request's failure.
    QCoro::Task<bool> _runTutorRequest(quint64 run, QString promptName, std::optional<QString> modelOverride,
                                       QString input, std::function<void(qint64)> onStudentMessageCreated);
    // The revealed text of the answer being spoken (none: stored content).
    void _showRevealed(std::optional<qint64> messageId, std::optional<QString> text);
    quint64 _beginRun();
    void _endRun(quint64 run);
    bool _isCurrentRun(quint64 run) const { return m_currentRun == run; }
    void _sendIntent();

    // parameters
    qint64 m_sessionId = 0;
    CourseVersion m_courseVersion;
    CourseNode m_node;
    bool m_readOnly = false;

    // state
    bool m_initialized = false;
    bool m_disposed = false;
    bool m_isSending = false;
    bool m_summaryFailed = false;
    bool m_sessionMissing = false;
    bool m_isLoading = true;
    bool m_autoStarted = false;
    std::optional<qint64> m_studentId;
    TutorMode m_mode = TutorMode::learn;
    TutorTurnStep m_turnStep = TutorTurnStep::newTurn;
    TutorHelpBias m_helpBias = TutorHelpBias::unchanged;
    std::vector<TutorFinishedAction> m_allowedActions;
    std::optional<TutorFinishedAction> m_recommendedAction;
    std::optional<QString> m_selectedModel;
    // The stored provider, address and model the selector last saw.
    std::optional<QString> m_seenModelAccess;
    std::optional<QString> m_sessionTitle;
    // The cancel operation of the running request; none when nothing runs.
    std::optional<std::function<void()>> m_activeRequest;
    TutorLiveSpeech *m_speech = nullptr;
    std::optional<std::pair<qint64, QString>> m_revealed;
    std::optional<QString> m_pendingSttAudioPath;
    bool m_sttPressActive = false;
    bool m_sttRecording = false;
    bool m_sttTranscribing = false;
    bool m_sttCancelHover = false;
    bool m_summaryRecommended = false;
    int m_inputLineCount = 1;
    QString m_inputText;
    // Runs: each turn or summary takes the next number; only the current one
    // may end the busy state.
    quint64 m_nextRun = 0;
    quint64 m_currentRun = 0;
    quint64 m_stoppedRun = 0; // the run Stop was last pressed for

    // settings-derived
    LlmProvider m_provider;
    bool m_ttsAvailable = false;
    bool m_sttAvailable = false;
    QStringList m_modelItems;
    QString m_currentModel;
    std::vector<ApiConfig> m_apiConfigs;

    ChatMessageListModel *m_messages = nullptr;
    std::vector<ChatMessage> m_lastMessages;
    std::optional<qint64> m_playbackMessageId;
    AudioFolders m_audioFolders;
    bool m_rowsViewOnly = false;
    Subscription m_messagesWatch;
    Subscription m_configsWatch;
    bool m_fullReadPending = false;
    bool m_listRead = false; // the session's messages have been read once
    bool m_messageReadScheduled = false;
    bool m_firstReadPending = false;
    bool m_openingPending = false; // nothing listed yet
    std::shared_ptr<OpeningShared> m_opening;
    quint64 m_firstReadGeneration = 0;
    QSet<qint64> m_writtenMessageIds;
    std::vector<TutorSessionActions::ErrorBookPreviewItem> m_errorBook;
    quint64 m_errorBookGeneration = 0;
    QString m_persistentMessage;
    std::deque<std::shared_ptr<PendingDialog>> m_dialogs;
};
