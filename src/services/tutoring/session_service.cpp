// Sessions and the turn request: the student's message, sharing identical
// requests, the streamed answer and its flush.
#include "services/tutoring/session_service.h"
#include "db/session_messages.h"
#include "core/worker_thread.h"
#include "db/db_time.h"

#include "core/errors.h"
#include "db/app_database.h"
#include "llm/answer_json.h"
#include "platform/timer_source.h"

#include <QDate>
#include <QDateTime>
#include <QTimer>
#include <QUuid>

#include <algorithm>

using namespace std::chrono_literals;

namespace {
// Counted from the first unsaved piece, not the latest one, because pieces arriving during the
// wait don't restart the timer: pieces at 0, 30 and 60 ms give one write at 80 ms holding all
// three.
constexpr std::chrono::milliseconds kFlushInterval = 80ms;

} // namespace

// What one running turn keeps between its chunks and its end.
struct SessionService::StreamState {
    SessionService::TutorRequestContext context;
    std::optional<QString> modelOverride;
    std::function<void(const QString &)> onChunk;
    std::function<void(int)> onRetryWait;
    // Together with persistWhileStreaming and context.structured, decides at the end of runTurn
    // whether the answer is stored here.
    bool assistantCallbackGiven = false;
    bool persistWhileStreaming = false;
    qint64 tutorMessageId = 0;
    QString buffer;
    // Free-form text is shown from where the answer starts after any leading
    // reasoning; `shownUpTo` is the end of what onChunk has had.
    AnswerJson::ReasoningSplit reasoning;
    // Empty until the start is found; once set it is not worked out again, so later pieces can't
    // move it.
    std::optional<qsizetype> answerStart;
    qsizetype shownUpTo = 0;
    std::unique_ptr<TimerHandle> flushTimer;
    bool flushPending = false;
    // Shared with the steps that resolve and store the answer, so one cancel is seen by whichever
    // of them is running.
    std::shared_ptr<SessionService::TurnCancel> cancel = std::make_shared<SessionService::TurnCancel>();

    // The answer text not yet shown, once where it starts is known.
    QString unshown(bool complete)
    {
        // While the start is unknown this returns before touching shownUpTo, so text held back now
        // is still returned later.
        if (!answerStart)
            answerStart = reasoning.answerStart(buffer, complete);
        if (!answerStart)
            return QString();
        // With a start of 2 and a buffer of "abcdef", the first call returns "cdef" and sets
        // shownUpTo to 6; after "gh" is appended, the next returns just "gh". The max skips the
        // leading part on the first call and repeated text on later ones.
        const qsizetype from = std::max(*answerStart, shownUpTo);
        shownUpTo = buffer.size();
        // A start at or beyond the end of the buffer gives an empty string, as sliced() must not
        // be called with a position out of range.
        return from < buffer.size() ? buffer.sliced(from) : QString();
    }
    // The whole answer so far, not only the newest piece, since each flush replaces the row's
    // content.
    QString shownText() const { return answerStart ? buffer.sliced(std::min(*answerStart, buffer.size())) : QString(); }

    void cancelFlush()
    {
        if (flushTimer)
            flushTimer->cancel();
        flushTimer.reset();
        // The timer callback checks this flag as well, so a callback that still arrives after the
        // cancel writes nothing.
        flushPending = false;
    }
};

SessionService::SessionService(AppDatabase &database, LlmService &llmService, PromptRepository &promptRepository,
                               SettingsRepository &settings, LlmLogRepository &logRepository)
    : SessionService(database, llmService, promptRepository, settings, logRepository, TimerSource::system())
{
}

// Taking the timer source as an argument lets the flush delay run on something other than the
// system timers, which the shorter constructor passes in.
SessionService::SessionService(AppDatabase &database, LlmService &llmService, PromptRepository &promptRepository,
                               SettingsRepository &settings, LlmLogRepository &logRepository, TimerSource &timers)
    : m_database(database), m_llmService(llmService), m_promptRepository(promptRepository), m_settings(settings),
      m_logRepository(logRepository), m_timers(timers)
{
}

SessionService::~SessionService() = default;

// ---- sessions --------------------------------------------------------------------------------

QString SessionService::newSyncId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

QString SessionService::_resolveSessionTitle(qint64 courseVersionId, const QString &kpKey, const QDate &date)
{
    // Month and day are padded with zeros to two digits, so month 3 and day 7 end the text with
    // "0307".
    const QString day = QStringLiteral("%1%2%3")
                            .arg(date.year(), 4, 10, QLatin1Char('0'))
                            .arg(date.month(), 2, 10, QLatin1Char('0'))
                            .arg(date.day(), 2, 10, QLatin1Char('0'));
    const auto node = m_database.getCourseNodeByKey(courseVersionId, kpKey);
    // A missing node or a blank title falls back to the key and the day, so the session still gets
    // a non-empty title.
    if (node && !node->title.trimmed().isEmpty())
        return kpKey + QStringLiteral(": ") + node->title.trimmed() + u' ' + day;
    return kpKey + u' ' + day;
}

qint64 SessionService::createSession(qint64 courseVersionId, const QString &kpKey, qint64 studentId)
{
    // Read once, so the title's day and all the timestamps in the row agree even if midnight
    // passes meanwhile.
    const QDateTime now = dbtime::nowSeconds();
    ChatSessionsCompanion row = ChatSessionsCompanion::insert(studentId, courseVersionId, kpKey);
    row.title = OptText(_resolveSessionTitle(courseVersionId, kpKey, now.date()));
    row.controlStateJson = OptText(TutorControlState::defaultForMode(TutorMode::learn).toJsonText());
    row.controlStateUpdatedAt = OptTime(now);
    row.evidenceStateJson = OptText(TutorEvidenceState::defaultState().toJsonText());
    row.evidenceStateUpdatedAt = OptTime(now);
    row.syncId = OptText(newSyncId());
    row.syncUpdatedAt = OptTime(now);
    return m_database.insert(row);
}

void SessionService::closeSession(qint64 sessionId)
{
    const QDateTime now = dbtime::nowSeconds();
    ChatSessionsCompanion change;
    change.endedAt = OptTime(now);
    change.status = QStringLiteral("active");
    // Both writes share one transaction, so a session can't be stored as ended without also being
    // marked as changed.
    m_database.transaction([&] {
        m_database.update(change, QStringLiteral("\"id\" = ?"), {sessionId});
        m_database.markSessionChanged(sessionId);
    });
}

void SessionService::_touchSessionSync(qint64 sessionId) { m_database.markSessionChanged(sessionId); }

// ---- the turn ---------------------------------------------------------------------------------

QCoro::Task<std::optional<SessionMessages::LastMessage>> SessionService::_readLastMessageOffThread(qint64 sessionId)
{
    const std::optional<AppDatabase::SharedFile> file = m_database.fileForWorker();
    if (!file)
        co_return std::nullopt;
    // The lambda captures the file and the id by value and not the service, and opens its own
    // AppDatabase, so the worker never uses m_database. A failed read becomes nullopt, the same
    // answer as having no file for a worker, and so doesn't stop the student's message from being
    // stored.
    auto read = [file = *file, sessionId]() -> std::optional<SessionMessages::LastMessage> {
        AppDatabase beside(file);
        try {
            return SessionMessages::readLast(beside, sessionId);
        } catch (const std::exception &) {
            return std::nullopt;
        }
    };
    QCoro::Task<std::optional<SessionMessages::LastMessage>> reading = WorkerThread::run(std::move(read));
    co_return co_await std::move(reading);
}

// The arguments are taken by value because they are used again after each co_await, when the
// caller's own copy may be gone.
QCoro::Task<RequestHandle<LlmCallResult>> SessionService::startTutorAction(TutorActionArgs args)
{
    // 1: the student's message, stored even when the request then fails or is shared.
    const QString input = args.studentInput.trimmed();
    // Blank input stores no message and makes no callback, but the turn still goes on to build a
    // context and ask for an answer.
    if (!input.isEmpty()) {
        ChatMessagesCompanion message = ChatMessagesCompanion::insert(args.sessionId, QStringLiteral("user"), input);
        message.action = OptText(_resolveActionMode(args.promptName));
        QCoro::Task<std::optional<SessionMessages::LastMessage>> reading = _readLastMessageOffThread(args.sessionId);
        const std::optional<SessionMessages::LastMessage> last = co_await std::move(reading);
        const qint64 messageId = SessionMessages::insertWrittenNow(m_database, message, last);
        _touchSessionSync(args.sessionId);
        if (args.onStudentMessageCreated)
            args.onStudentMessageCreated(messageId);
    }

    // 2: the context.
    PrepareArgs prepare;
    prepare.courseVersion = args.courseVersion;
    prepare.node = args.node;
    prepare.sessionId = args.sessionId;
    prepare.promptName = args.promptName;
    prepare.helpBias = args.helpBias;
    prepare.modelOverride = args.modelOverride;
    prepare.studentInput = args.studentInput;
    prepare.onHistoryTrimmed = args.onHistoryTrimmed;
    QCoro::Task<TutorRequestContext> preparing = _prepareTutorRequestContextOffThread(std::move(prepare));
    const TutorRequestContext context = co_await std::move(preparing);

    // 3-4: share a running identical request, or start one.
    const auto running = m_inflight.constFind(context.dedupeKey);
    if (running != m_inflight.constEnd())
        co_return running->handle;
    co_return _registerInflightTutorHandle(context.dedupeKey, _createTutorStreamingHandle(context, args));
}

RequestHandle<LlmCallResult> SessionService::_registerInflightTutorHandle(const QString &key,
                                                                          const RequestHandle<LlmCallResult> &handle)
{
    // The token keeps a finished request from removing a newer one under the
    // same key.
    const quint64 token = m_nextInflightToken++;
    // Runs on both finish and cancel. If a request with token 7 is cancelled and the same key is
    // registered again with token 8, the late finish of the first finds 8 and leaves the entry
    // alone.
    const auto forget = [this, key, token] {
        const auto found = m_inflight.constFind(key);
        if (found != m_inflight.constEnd() && found->token == token)
            m_inflight.remove(key);
    };
    // Sharers wait on this second promise rather than on the handle's own future, so the entry is
    // already gone when they hear of the end; asking again from there starts a new request instead
    // of joining a finished one.
    SharedPromise<LlmCallResult> promise;
    handle.future().onFinished([forget, promise, future = handle.future()] {
        forget();
        if (future.isFailed())
            promise.setException(future.error());
        else
            promise.setValue(future.result());
    });
    // Cancelling stops the request for everyone sharing it. The entry is dropped first, so an
    // identical request made from then on starts afresh.
    RequestHandle<LlmCallResult> shared(promise.future(), [forget, handle] {
        forget();
        handle.cancel();
    });
    // A request that had already finished ran forget() before there was an entry; inserting it now
    // would leave it in the map with nothing to remove it.
    if (!promise.isFinished())
        m_inflight.insert(key, Inflight{token, shared});
    return shared;
}

RequestHandle<LlmCallResult> SessionService::_createTutorStreamingHandle(const TutorRequestContext &context,
                                                                         const TutorActionArgs &args)
{
    // 1: the tutor's message row, empty until the answer is stored.
    ChatMessagesCompanion row = ChatMessagesCompanion::insert(context.sessionId, QStringLiteral("assistant"), QString());
    row.action = OptText(context.actionMode);
    const qint64 tutorMessageId = SessionMessages::insertWrittenNow(
        m_database, row, SessionMessages::LastMessage{context.lastMessageId, context.lastMessageAt});
    // Called before the model is asked, so the caller knows the row's id before the first chunk
    // arrives.
    if (args.onAssistantMessageCreated)
        args.onAssistantMessageCreated(tutorMessageId);

    auto state = std::make_shared<StreamState>();
    state->context = context;
    state->modelOverride = args.modelOverride;
    state->onChunk = args.onChunk;
    state->onRetryWait = args.onRetryWait;
    state->assistantCallbackGiven = bool(args.onAssistantMessageCreated);
    state->persistWhileStreaming = args.persistWhileStreaming;
    state->tutorMessageId = tutorMessageId;

    // 3: the streamed call; chunks of structured answers are only buffered.
    std::weak_ptr<StreamState> weak = state;
    auto onChunk = [this, weak](const QString &piece) {
        const auto s = weak.lock();
        if (!s || s->cancel->isCancelled())
            return;
        s->buffer += piece;
        if (s->context.structured)
            return;
        const QString shown = s->unshown(false);
        if (shown.isEmpty())
            return;
        // Only the piece that finds no flush waiting starts a timer; the ones after it are picked
        // up by the same write, because shownText() is read when the timer fires.
        if (s->persistWhileStreaming && !s->flushPending) {
            s->flushPending = true;
            s->flushTimer = m_timers.start(kFlushInterval, false, [this, weak] {
                const auto t = weak.lock();
                if (!t || !t->flushPending)
                    return;
                t->flushPending = false;
                m_database.updateChatMessageContent(t->tutorMessageId, t->shownText());
            });
        }
        if (s->onChunk)
            s->onChunk(shown);
    };
    RequestHandle<LlmCallResult> call = m_llmService.startStreamingCall(
        context.callContext, args.modelOverride, context.promptName, context.renderedPrompt, context.answerSchema,
        std::move(onChunk));
    // Lets a cancel reach the streaming call itself; runTurn clears it once the call has ended.
    state->cancel->setCurrentCall(call.cancelOperation());

    // 4-5: the chain; its cancel reaches whatever the turn is doing. The
    // turn ends as cancelled at once, unless its answer had already been
    // saved: what it was doing (a call record or the answer's row being
    // written on a worker) goes on in the background, and the write is
    // undone or never started.
    SharedPromise<LlmCallResult> outcome;
    auto cancel = [weak, outcome] {
        const auto s = weak.lock();
        // No state means the turn has ended, and a false return means the cancel wasn't accepted;
        // either way the outcome is left to settle().
        if (!s || !s->cancel->cancel())
            return;
        s->cancelFlush();
        // From the event loop, not inside the caller's cancel().
        QTimer::singleShot(0, [outcome] {
            outcome.setException(std::make_exception_ptr(StateError(QStringLiteral("Request cancelled."))));
        });
    };
    (void)settle(runTurn(state, call.future()), outcome);
    RequestHandle<LlmCallResult> handle(outcome.future(), std::move(cancel));
    const qint64 sessionId = context.sessionId;
    m_runningAnswers.insert(sessionId, RunningAnswer{tutorMessageId, handle.future()});
    handle.future().onFinished([this, sessionId, tutorMessageId] {
        const auto it = m_runningAnswers.find(sessionId);
        // A later turn in the same session replaces the entry, so an older turn may only remove
        // the one carrying its own message id.
        if (it != m_runningAnswers.end() && it->messageId == tutorMessageId)
            m_runningAnswers.erase(it);
    });
    return handle;
}

std::optional<SessionService::RunningAnswer> SessionService::runningAnswer(qint64 sessionId) const
{
    const auto it = m_runningAnswers.constFind(sessionId);
    if (it == m_runningAnswers.constEnd())
        return std::nullopt;
    // Returned as a copy, so the caller can keep the future after the entry is erased.
    return *it;
}

// The task is dropped by its caller, so nothing would see an exception thrown from here; success
// and failure both go out through the outcome alone.
QCoro::Task<> SessionService::settle(QCoro::Task<LlmCallResult> turn, SharedPromise<LlmCallResult> outcome)
{
    ++m_turnsRunning;
    std::optional<LlmCallResult> result;
    std::exception_ptr failure;
    try {
        result = co_await std::move(turn);
    } catch (...) {
        failure = std::current_exception();
    }
    // Before the outcome: whoever awaits it may let the service go.
    --m_turnsRunning;
    if (failure)
        outcome.setException(failure);
    else
        outcome.setValue(std::move(*result));
}

QCoro::Task<LlmCallResult> SessionService::runTurn(std::shared_ptr<StreamState> state,
                                                   SharedFuture<LlmCallResult> call)
{
    LlmCallResult result;
    // The error is held rather than thrown on at once, so the flush is stopped on both paths and a
    // cancelled turn reports the cancel instead of whatever error the interrupted call gave.
    std::exception_ptr failure;
    try {
        result = co_await call;
    } catch (...) {
        failure = std::current_exception();
    }
    // A pending flush never overwrites what is stored next.
    state->cancelFlush();
    state->cancel->setCurrentCall({});
    state->cancel->throwIfCancelled();
    if (failure)
        std::rethrow_exception(failure);

    // 1-2: the answer text, then its resolution with retries.
    const QString answer = result.responseText.trimmed().isEmpty() ? state->buffer : result.responseText;
    const StructuredPayloadResolution resolution =
        co_await _resolveTutorPayload(state->modelOverride, state->context, answer, result, state->cancel,
                                      state->onRetryWait);
    // A turn cancelled before storing stores nothing.
    state->cancel->throwIfCancelled();

    // 3: structured answers reach onChunk once, checked; free-form text held
    // back while it might have been reasoning comes now.
    if (state->context.structured && state->onChunk)
        state->onChunk(resolution.payload.displayText);
    else if (state->onChunk) {
        // If everything was already shown while streaming, this is empty and onChunk isn't called
        // again.
        if (const QString rest = state->unshown(true); !rest.isEmpty())
            state->onChunk(rest);
    }

    // 4: store unless the caller streams and stores a free-form answer itself.
    if (state->persistWhileStreaming || !state->assistantCallbackGiven || state->context.structured)
        co_await _persistTutorAssistantPayload(state->tutorMessageId, state->context, resolution, state->cancel);
    // The resolution's result is returned, not the streamed call's, because a retry may have
    // produced the answer that was accepted.
    co_return resolution.result;
}
