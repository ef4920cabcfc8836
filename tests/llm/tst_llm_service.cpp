// The model client against the provider stand-in, with real
// database, key-store and log files.
#include "core/errors.h"
#include "db/app_database.h"
#include "llm/chat_connection.h"
#include "llm/llm_answer_text.h"
#include "llm/llm_call_repository.h"
#include "llm/llm_errors.h"
#include "llm/llm_hash.h"
#include "llm/llm_log_repository.h"
#include "llm/llm_service.h"
#include "llm/schema_validator.h"
#include "services/shell/log_crypto_service.h"
#include "services/shell/settings_repository.h"
#include "support/closed_port.h"
#include "support/fake_key_holder.h"
#include "support/fake_provider_chat.h"
#include "support/fake_provider_server.h"
#include "support/manual_timer_source.h"
#include "support/peak_memory.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

#include <nlohmann/json.hpp>

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
using Piece = ChatScript::Piece;

namespace {

// How one call ended, as plain values a test can compare. await() fills either `result` or the
// pair `error` and `errorType`; `chunks` is filled by the streaming callback and not by await(),
// so pieces delivered before a failure can be checked as well.
struct Outcome {
    std::optional<LlmCallResult> result;
    QString error;     // describeError() of the failure
    QString errorType; // "state", "http", "timeout", "network", "format", "cut", "other"
    QStringList chunks;
};

// Gives the kind of a failure by the first cast that succeeds. A class derived from another one in
// this chain has to be tested before its base, or the base's word would be returned. An exception
// outside the list ends as "other".
QString typeOf(const std::exception &e)
{
    if (dynamic_cast<const StateError *>(&e))
        return QStringLiteral("state");
    if (dynamic_cast<const LlmHttpException *>(&e))
        return QStringLiteral("http");
    if (dynamic_cast<const LlmTimeoutException *>(&e))
        return QStringLiteral("timeout");
    if (dynamic_cast<const LlmNetworkException *>(&e))
        return QStringLiteral("network");
    if (dynamic_cast<const FormatException *>(&e))
        return QStringLiteral("format");
    if (dynamic_cast<const LlmAnswerCutException *>(&e))
        return QStringLiteral("cut");
    return QStringLiteral("other");
}

// Waits for a handle's future in a nested event loop.
void await(const SharedFuture<LlmCallResult> &future, Outcome &out, int limitMs = 20000)
{
    // A failed call arrives as an exception out of runTask() and is turned into text here, so the
    // test goes on after it. That is why callers check `out.result` first and print `out.error` as
    // the reason. The branch not taken leaves its fields as they were, so each call needs a fresh
    // Outcome or one whose fields are still empty.
    try {
        out.result = runTask(future.toTask(), limitMs);
    } catch (const std::exception &e) {
        out.error = describeError(e);
        out.errorType = typeOf(e);
    }
}

// ordered_json keeps the order in which the keys stood in the parsed text, so comparing this list
// checks the order of the keys as sent as well as their names. Plain json would sort them and hide
// a change of order.
QStringList keysOf(const ordered_json &o)
{
    QStringList keys;
    for (auto it = o.begin(); it != o.end(); ++it)
        keys << QString::fromStdString(it.key());
    return keys;
}

// The four numbers differ from each other so that two ids swapped on the way to the log or the
// database show up. liveRecordsNothingButLogsOk() reads them back as teacher 2, student 7, course
// version 3 and session 11, with key "1.2" and action "learn".
const LlmCallContext kContext{2, 7, 3, 11, QStringLiteral("1.2"), QStringLiteral("learn")};

// Time that moves only when the test steps it. It remembers each timer asked
// for (when, for how long) and counts the reads of the clock.
class StepClock : public ManualTimerSource {
public:
    // Notes the timer before starting it, so the list keeps the order of the requests. A 5-second
    // time-out asked for at time 0 becomes "0+5000". The time is read through the base class on
    // purpose: the override below would count this read and disturb the tests that watch reads().
    std::unique_ptr<TimerHandle> start(std::chrono::milliseconds interval, bool periodic,
                                       std::function<void()> onTimeout) override
    {
        m_started << QStringLiteral("%1+%2").arg(ManualTimerSource::now().count()).arg(interval.count());
        return ManualTimerSource::start(interval, periodic, std::move(onTimeout));
    }
    // The count is a signal for the tests: the client reads the clock when body bytes arrive, so a
    // count that has risen after release() shows that the bytes were handled. The counter is
    // mutable because the interface declares now() const.
    std::chrono::milliseconds now() const override
    {
        ++m_reads;
        return ManualTimerSource::now();
    }

    // Moves the clock on and runs what the timers that fell due set going.
    void step(std::chrono::milliseconds by)
    {
        advance(by);
        drainEvents();
    }
    // "<started at>+<interval>" of each timer, in milliseconds, oldest first.
    QString started() const { return m_started.join(u' '); }
    // Counts timers ever started, including those that have fired or were dropped, so the number
    // only grows. A test waits for 2 to know that the first answer has been handled and the wait
    // has begun. How many are still running is activeCount().
    int startedTimers() const { return int(m_started.size()); }
    int reads() const { return m_reads; }

private:
    QStringList m_started;
    mutable int m_reads = 0;
};

// The system's timers, each interval asked for noted: what a call waits for
// on real time, read without timing it. In whole seconds: a time-out armed
// for what is left of its second asks 999 ms when the clock moved meanwhile.
class NotedSystemTimers : public TimerSource {
public:
    std::unique_ptr<TimerHandle> start(std::chrono::milliseconds interval, bool periodic,
                                       std::function<void()> onTimeout) override
    {
        // Rounds to the nearest second: 1000 gives (1000 + 500) / 1000 = 1, and 999 gives 1499 /
        // 1000 = 1 as well, while 5000 gives 5. Without the added 500 the 999 would be noted as 0
        // and the comparison would depend on the machine's speed.
        m_intervals << QString::number((interval.count() + 500) / 1000);
        return TimerSource::system().start(interval, periodic, std::move(onTimeout));
    }
    std::chrono::milliseconds now() const override { return TimerSource::system().now(); }
    // The interval of each timer, in seconds, oldest first.
    QString intervals() const { return m_intervals.join(u' '); }

private:
    QStringList m_intervals;
};

} // namespace

// Everything one call needs, on temporary files.
struct Rig {
    // The order of the members matters. Each is built after those it refers to: `settings` needs
    // `t.db`, `log` needs `settings`, and `service` holds on to nearly all of them, timers
    // included. Destruction runs backwards, so the service goes before the objects it uses. A new
    // member that the service refers to has to stand above `service`.
    FakeProviderServer server;
    TempDatabase t;
    SettingsRepository settings{*t.db};
    TempSecureStorage keys;
    LlmCallRepository calls;
    LlmLogRepository log;
    SchemaValidator validator;
    // Both timer sources exist in each Rig, but the constructor hands just one to the service.
    // With Timers::Real this clock is never asked for anything, and with Timers::Stepped the notes
    // of `systemTimers` stay empty, so a test has to read the one it chose.
    StepClock clock;
    NotedSystemTimers systemTimers;
    LlmService service;
    QString logPath;

    // Stepped: time-outs and the wait between attempts run on `clock`.
    enum class Timers { Stepped, Real };

    explicit Rig(LogCryptoService &crypto, Timers timers = Timers::Stepped)
        : calls(*t.db, crypto), log(settings, crypto),
          service(settings, *keys.service, calls, log, validator,
                  timers == Timers::Real ? static_cast<TimerSource &>(systemTimers) : static_cast<TimerSource &>(clock))
    {
        configure();
        setKey(QStringLiteral("sk-test"));
    }

    ~Rig()
    {
        // A call's connection goes on the event loop; closing it now spares
        // the stand-in the wait for its kept-alive connection when it stops.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QString baseUrl() const { return server.baseUrl(); }

    void configure(const QString &providerId = QStringLiteral("openai"), const QString &model = QStringLiteral("gpt-4.1"),
                   const QString &mode = QStringLiteral("LIVE_RECORD"), qint64 timeoutSeconds = 5,
                   qint64 maxTokens = 8000, std::optional<QString> baseUrlOverride = std::nullopt)
    {
        settings.load();
        SettingsUpdate u;
        u.baseUrl = baseUrlOverride.value_or(baseUrl());
        u.providerId = providerId;
        u.model = model;
        u.llmMode = mode;
        u.timeoutSeconds = timeoutSeconds;
        u.maxTokens = maxTokens;
        u.logDirectory = t.dir.filePath(QStringLiteral("logs"));
        const AppSetting row = settings.update(u);
        // The path is taken from the saved row and not put together here, so logLines() reads the
        // file that the settings name, wherever they place it inside the log directory. The row
        // has to carry a path, since it is dereferenced unchecked.
        logPath = *row.llmLogPath;
    }

    void setKey(const QString &key) { runTask(keys.service->writeApiKeyForBaseUrl(baseUrl(), key)); }
    void deleteKey() { runTask(keys.service->deleteApiKeyForBaseUrl(baseUrl())); }

    FakeChatCompletions &chat() { return server.chat(); }

    // Runs a whole, unstreamed call to its end. Without a model the one from the settings row is
    // used, and without a schema the answer gets no verdict. The prompt is part of the call hash,
    // so a replay finds its record only with the same prompt, model and URL.
    Outcome call(const std::optional<QString> &model = std::nullopt, const std::optional<json> &schema = std::nullopt,
                 const QString &prompt = QStringLiteral("Teach fractions"))
    {
        Outcome out;
        auto handle = service.startCall(kContext, model, QStringLiteral("learn_init"), prompt, schema);
        await(handle.future(), out);
        return out;
    }

    // For tests that have to act while the call is under way: it returns at once, and the caller
    // steps the clock or cancels before it hands the future to await(). Prompt and context equal
    // the defaults of call(), so both give the same call hash.
    RequestHandle<LlmCallResult> startCall()
    {
        return service.startCall(kContext, std::nullopt, QStringLiteral("learn_init"), QStringLiteral("Teach fractions"));
    }

    // The callback keeps a reference to `out`, so the caller's Outcome has to live until the call
    // has ended. The same object is later given to await(), which adds the result or the error to
    // the chunks gathered so far.
    RequestHandle<LlmCallResult> startStream(Outcome &out)
    {
        return service.startStreamingCall(kContext, std::nullopt, QStringLiteral("learn_init"),
                                          QStringLiteral("Teach fractions"), std::nullopt,
                                          [&out](const QString &c) { out.chunks << c; });
    }

    // The streamed counterpart of call(): it waits for the end and returns the chunks in the order
    // they were delivered, together with the result or the error. A local Outcome can be captured
    // by reference here because await() returns only after the future has finished or runTask()
    // has given up.
    Outcome stream(const std::optional<QString> &model = std::nullopt,
                   const QString &prompt = QStringLiteral("Teach fractions"))
    {
        Outcome out;
        auto handle = service.startStreamingCall(kContext, model, QStringLiteral("learn_init"), prompt, std::nullopt,
                                                 [&out](const QString &c) { out.chunks << c; });
        await(handle.future(), out);
        return out;
    }

    // Reads the log as it stands on disk, one JSON object a line, oldest first. A file that cannot
    // be opened counts as no lines, which lets tests check that nothing was logged. The newline
    // after the last entry yields an empty piece, which is skipped. Fields ending in "_enc" stay
    // encrypted, and the tests decrypt them with m_crypto. A line that is not JSON throws and
    // fails the test.
    std::vector<ordered_json> logLines() const
    {
        std::vector<ordered_json> out;
        QFile f(logPath);
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray &line : f.readAll().split('\n')) {
            if (!line.isEmpty())
                out.push_back(ordered_json::parse(line.toStdString()));
        }
        return out;
    }
};

// Qt Test runs the private slots in the order they are declared and calls a test once for each row
// of the slot with the same name plus "_data". Each test of the client builds its own Rig and so
// its own server, database and log. Shared between the tests are only the two crypto services and
// the logging filter rules, which hold for the whole process, so a test that changes the rules has
// to set them back.
class TestLlmService : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void callHashIsALiteralDigest();
    void requestHandleHasManyHolders();

    void wholeStatusSequences_data();
    void wholeStatusSequences();
    void wholeRetryWaitsOneRealSecond();
    void wholeTimeOutThenSuccess();
    void wholeTimeOutTwice();
    void networkFailureIsTriedOnce();
    void keyHeaderAndTokenLimitKey_data();
    void keyHeaderAndTokenLimitKey();
    void wholeAnswerExtraction_data();
    void wholeAnswerExtraction();
    void errorTextIsCut();
    void retryAfterIsWaited_data();
    void retryAfterIsWaited();
    void httpErrorShowsTheProviderMessage_data();
    void httpErrorShowsTheProviderMessage();
    void cutAnswersEndTheCall_data();
    void cutAnswersEndTheCall();
    void oversizedBodyFails();

    void streamedEventsSplitAtEveryByte();
    void streams_data();
    void streams();
    void streamErrorStatus();
    void answersAsProvidersSendThem_data();
    void answersAsProvidersSendThem();
    void wholeBodyWithAnErrorIsTriedAgain_data();
    void wholeBodyWithAnErrorIsTriedAgain();
    void streamTotalIsBounded();
    void streamDeadline_data();
    void streamDeadline();
    void streamHeadTimeOutSendsOnce();
    void streamStallTimesOut();
    void streamDroppedConnection_data();
    void streamDroppedConnection();

    void cancelWaitingForTheHead();
    void cancelMidStream();
    void cancelInTheOneSecondWait_data();
    void cancelInTheOneSecondWait();
    void cancelBeforeStart();

    void replayWithoutKeyOrNetwork();
    void streamingReplayIsOneChunk();
    void replayMissAndForeignRecord();
    void replayIgnoresCancel();
    void liveRecordsNothingButLogsOk();
    void liveRecordStoresTheSchemaVerdict();
    void errorLineOnFailure();
    void missingKey();
    void modelArgument_data();
    void modelArgument();
    void consoleLine();

private:
    // Two signed-in users on one machine. m_crypto writes and reads nearly all the data here;
    // m_otherUser exists so that replayMissAndForeignRecord() can store a record that the first
    // user must not be given.
    LogCryptoService m_crypto;
    LogCryptoService m_otherUser;
};

void TestLlmService::initTestCase()
{
    // Encrypted logging and recording need an active user, and errorLineOnFailure() shows the
    // error without one. Activating once here serves all tests, since none of them signs these two
    // users out.
    m_crypto.activate(QStringLiteral("pw"), QStringLiteral("student"), 7);
    m_otherUser.activate(QStringLiteral("pw2"), QStringLiteral("student"), 8);
    // The console line of every call would flood the output.
    QLoggingCategory::setFilterRules(QStringLiteral("brightlore.llm.info=false"));
}

void TestLlmService::callHashIsALiteralDigest()
{
    // Pins the digest as a literal and does not compute it a second way. Stored records are looked
    // up by this hash, so a change of the formula, the order of the parts or the text encoding
    // would turn existing records into replay misses. The two Chinese characters in the prompt
    // make the encoding part of the check.
    QCOMPARE(LlmHash::compute(QStringLiteral("https://api.example.test/v1"), QStringLiteral("gpt-4.1"),
                              QStringLiteral("learn_init"), QString::fromUtf8("Teach 分数")),
             QStringLiteral("afd1eb4f72633e7a564c02282c00caebc68facc9851a3a6cbce574e0c85a6dc5"));
    QVERIFY(LlmHash::compute({}, {}, {}, {}).startsWith(QStringLiteral("45ca31c3")));
}

// Checks the promise, future and handle on their own, without a server. One result has to reach
// several waiters, stay available for later ones, and be settled only once. Cancelling through a
// handle merely calls its function: the promise stays open, so 42 can still be set after
// withCancel.cancel().
void TestLlmService::requestHandleHasManyHolders()
{
    SharedPromise<int> promise;
    RequestHandle<int> handle(promise.future(), {});
    int cancels = 0;
    RequestHandle<int> withCancel(promise.future(), [&cancels] { ++cancels; });
    QList<int> seen;
    // The coroutine takes the future by value, so its frame keeps the future alive while it is
    // suspended. The reference to `seen`, however, lives in the lambda object and not in the
    // frame, so `waiter` and `seen` have to outlive both tasks. Each call runs up to the co_await
    // at once, so both are waiting before a value is set.
    auto waiter = [&seen](SharedFuture<int> f) -> QCoro::Task<> { seen << co_await f; };
    auto a = waiter(handle.future());
    auto b = waiter(withCancel.future());
    QVERIFY(seen.isEmpty());
    withCancel.cancel();
    handle.cancel(); // no operation: nothing happens
    QCOMPARE(cancels, 1);
    promise.setValue(42);
    promise.setValue(43); // the first result counts
    // Checked with no event loop in between: both waiters were resumed inside setValue(42). Had
    // the second value overwritten the first, or reached the waiters again, the list would hold a
    // 43 or more than two entries.
    QCOMPARE(seen, (QList<int>{42, 42}));
    QCOMPARE(runTask(handle.future().toTask()), 42);

    SharedPromise<int> failing;
    failing.setException(std::make_exception_ptr(StateError(QStringLiteral("boom"))));
    // The exception was set before anybody waited, and it is thrown to each one who asks. The
    // second check is not a copy by mistake: it shows that reading the failure does not use it up.
    QVERIFY_THROWS_EXCEPTION(StateError, runTask(failing.future().toTask()));
    QVERIFY_THROWS_EXCEPTION(StateError, runTask(failing.future().toTask()));
    QCOMPARE(runTask(RequestHandle<int>::completed(5).future().toTask()), 5);

    // The sleep makes sure that the task is still suspended when isFinished() is checked: its
    // timer needs the event loop, and the loop does not run before runTask(). A task that finished
    // at once would make that check fail.
    auto task = []() -> QCoro::Task<QString> {
        co_await QCoro::sleepFor(10ms);
        co_return QStringLiteral("done");
    };
    auto fromTask = RequestHandle<QString>::fromTask(task(), {});
    QVERIFY(!fromTask.future().isFinished());
    QCOMPARE(runTask(fromTask.future().toTask()), QStringLiteral("done"));
}

void TestLlmService::wholeStatusSequences_data()
{
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("error"); // empty: success
    QTest::addColumn<bool>("oneSecondGap");
    QTest::newRow("200") << QList<int>{200} << 1 << "" << false;
    QTest::newRow("503 then 200") << QList<int>{503, 200} << 2 << "" << true;
    QTest::newRow("503 twice") << QList<int>{503, 503} << 2 << "HTTP 503: body 2" << true;
    // The spare 200 is queued to catch a wrong retry: a client that tried again after the 400
    // would receive it and succeed, and both the error and the count of one request would fail.
    QTest::newRow("400 at once") << QList<int>{400, 200} << 1 << "HTTP 400: body 1" << false;
    QTest::newRow("429 then 500") << QList<int>{429, 500} << 2 << "HTTP 500: body 2" << true;
    QTest::newRow("500 then 400") << QList<int>{500, 400} << 2 << "HTTP 400: body 2" << true;
    QTest::newRow("404 at once") << QList<int>{404} << 1 << "HTTP 404: body 1" << false;
    QTest::newRow("302 is an answer") << QList<int>{302} << 1 << "HTTP 302: body 1" << false;
}

void TestLlmService::wholeStatusSequences()
{
    QFETCH(QList<int>, statuses);
    QFETCH(int, requests);
    QFETCH(QString, error);
    QFETCH(bool, oneSecondGap);
    Rig rig(m_crypto);
    for (int i = 0; i < statuses.size(); ++i) {
        // The bodies are numbered from 1, so the error text tells which attempt it came from. The
        // plain-text type is set on the successful answer as well, so these rows also show that a
        // whole answer is read as JSON whatever its content type says.
        ChatScript s = statuses[i] == 200 ? ChatScript::answer(QStringLiteral("Hello"))
                                          : ChatScript::whole(statuses[i], QByteArray("body ") + QByteArray::number(i + 1));
        s.contentType = "text/plain";
        // Gives the redirect a target on another port. A client that followed it would fail there
        // or report something else; the row expects the 302 itself, with its own body, as the
        // final error.
        if (statuses[i] == 302)
            s.headers << std::pair<QByteArray, QByteArray>("Location", "http://127.0.0.1:9/elsewhere");
        rig.chat().queue(s);
    }
    auto handle = rig.startCall();
    if (oneSecondGap) {
        // The first answer is in and the wait runs: the second request leaves
        // when one second has passed, not before.
        spinUntil([&] { return rig.clock.startedTimers() == 2; });
        // Both timers start at 0 because only the test moves the clock: the first attempt's
        // time-out of 5000 ms and the wait of 1000 ms that begins when the failure is in. The
        // steps of 999 ms and 1 ms then check both sides of that second.
        QCOMPARE(rig.clock.started(), QStringLiteral("0+5000 0+1000"));
        rig.clock.step(999ms);
        QCOMPARE(rig.clock.startedTimers(), 2);
        QCOMPARE(rig.chat().requestCount(), 1);
        rig.clock.step(1ms);
    }
    Outcome out;
    await(handle.future(), out);
    QCOMPARE(out.error, error);
    if (error.isEmpty()) {
        QVERIFY(out.result);
        QCOMPARE(out.result->responseText, QStringLiteral("Hello"));
        // The latency is taken from the same clock the timers run on, so it can be compared
        // exactly. It covers the whole call, wait included: 1000 where the test stepped through
        // the wait, and 0 where the clock never moved.
        QVERIFY(rig.logLines().back()["latency_ms"] == (oneSecondGap ? 1000 : 0));
    } else {
        QCOMPARE(out.errorType, QStringLiteral("http"));
    }
    QCOMPARE(int(rig.chat().requests().size()), requests);
    // Each attempt bounded by the settings' time-out; a second one only after
    // the one-second wait.
    QCOMPARE(rig.clock.started(),
             oneSecondGap ? QStringLiteral("0+5000 0+1000 1000+5000") : QStringLiteral("0+5000"));
}

void TestLlmService::wholeRetryWaitsOneRealSecond()
{
    // Most tests step the clock by hand and so would not notice a client whose waits never elapse
    // in real time. This one uses the system's timers and checks the gap where it counts, at the
    // server's door, by the arrival times of the two requests.
    Rig rig(m_crypto, Rig::Timers::Real);
    rig.chat().queue(ChatScript::whole(503, "busy"));
    rig.chat().queue(ChatScript::answer(QStringLiteral("Hello")));
    const Outcome out = rig.call();
    QVERIFY2(out.result, qPrintable(out.error));
    QCOMPARE(out.result->responseText, QStringLiteral("Hello"));
    const auto reqs = rig.chat().requests();
    QCOMPARE(int(reqs.size()), 2);
    // The wait starts only once the 503 is in, after the first arrival, and
    // is the one wait between the two attempts' time-outs. A loaded machine
    // only lengthens the gap, so it is bounded from below alone.
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(reqs[1].arrivedAt - reqs[0].arrivedAt);
    QVERIFY2(gap >= 1000ms, qPrintable(QString::number(gap.count())));
    QCOMPARE(rig.systemTimers.intervals(), QStringLiteral("5 1 5"));
}

void TestLlmService::wholeTimeOutThenSuccess()
{
    Rig rig(m_crypto, Rig::Timers::Real);
    rig.configure(QStringLiteral("openai"), QStringLiteral("gpt-4.1"), QStringLiteral("LIVE"), 1);
    ChatScript slow = ChatScript::answer(QStringLiteral("late"));
    // Longer than the one-second time-out, with plenty to spare, so the first attempt ends by the
    // time-out even when the machine is slow. The late text must not become the answer.
    slow.headDelay = 2500ms;
    rig.chat().queue(slow);
    rig.chat().queue(ChatScript::answer(QStringLiteral("second")));
    const auto began = std::chrono::steady_clock::now();
    const Outcome out = rig.call();
    QVERIFY2(out.result, qPrintable(out.error));
    QCOMPARE(out.result->responseText, QStringLiteral("second"));
    const auto reqs = rig.chat().requests();
    QCOMPARE(int(reqs.size()), 2);
    // Sent after the one-second time-out, which started with the call
    // (before the first request reached the server): never earlier, and
    // without the second's wait that follows other failures (no timer but
    // the two attempts' time-outs).
    const auto second = std::chrono::duration_cast<std::chrono::milliseconds>(reqs[1].arrivedAt - began);
    QVERIFY2(second >= 1000ms, qPrintable(QString::number(second.count())));
    QCOMPARE(rig.systemTimers.intervals(), QStringLiteral("1 1"));
}

void TestLlmService::wholeTimeOutTwice()
{
    Rig rig(m_crypto);
    rig.configure(QStringLiteral("openai"), QStringLiteral("gpt-4.1"), QStringLiteral("LIVE"), 1);
    for (int i = 0; i < 2; ++i) {
        ChatScript slow = ChatScript::answer(QStringLiteral("late"));
        slow.headDelay = 60s; // only the time-out ends these attempts
        rig.chat().queue(slow);
    }
    auto handle = rig.startCall();
    // The request has to have arrived before time is moved; otherwise the time-out could strike an
    // attempt that was never sent, and the count of two requests at the end would not hold.
    spinUntil([&] { return rig.chat().requestCount() == 1; });
    QCOMPARE(rig.clock.started(), QStringLiteral("0+1000"));
    rig.clock.step(999ms);
    QVERIFY(!handle.future().isFinished());
    rig.clock.step(1ms);
    // Sent again at once after the time-out: no one-second wait.
    spinUntil([&] { return rig.chat().requestCount() == 2; });
    QCOMPARE(rig.clock.started(), QStringLiteral("0+1000 1000+1000"));
    rig.clock.step(999ms);
    QVERIFY(!handle.future().isFinished());
    rig.clock.step(1ms);
    Outcome out;
    await(handle.future(), out);
    // The text names the time-out of a single attempt from the settings, although two attempts
    // took 2000 ms of the clock between them. The number comes from the one second configured at
    // the top.
    QCOMPARE(out.error, QStringLiteral("Request timed out after 1 seconds."));
    QCOMPARE(out.errorType, QStringLiteral("timeout"));
    QCOMPARE(rig.chat().requestCount(), 2);
    QCOMPARE(rig.clock.started(), QStringLiteral("0+1000 1000+1000"));
}

void TestLlmService::networkFailureIsTriedOnce()
{
    // Two kinds of transport failure. A body that breaks off gets a second attempt, whose answer
    // then counts. The clock of this Rig is never stepped, so the call can only finish because
    // this second attempt follows without the one-second wait that a 503 brings.
    Rig rig(m_crypto);
    // The first answer breaks off inside its body, the second comes whole.
    ChatScript broken = ChatScript::stream({Piece{"{\"output_text\":", 0ms, false, true}});
    broken.contentType = "text/plain";
    // The header promises 64 bytes while the piece holds 15 and then the connection is dropped.
    // The difference lets the client tell a broken transfer from a short answer that is complete;
    // without it the 15 bytes could pass as the whole body and fail as bad JSON.
    broken.declaredLength = 64;
    rig.chat().queue(broken);
    rig.chat().queue(ChatScript::answer(QStringLiteral("ok")));
    const Outcome out = rig.call();
    QVERIFY2(out.result, qPrintable(out.error));
    QCOMPARE(out.result->responseText, QStringLiteral("ok"));
    QCOMPARE(rig.chat().requestCount(), 2);

    // Refused twice: the transport's error.
    Rig refused(m_crypto);
    // A port on which nobody listens, so that connecting is refused at once and no time-out is
    // needed. The object stays in scope until the call is over.
    ClosedPort closed;
    const QString nowhere = closed.httpUrl() + QStringLiteral("/v1");
    refused.configure(QStringLiteral("openai"), QStringLiteral("gpt-4.1"), QStringLiteral("LIVE"), 5, 8000, nowhere);
    runTask(refused.keys.service->writeApiKeyForBaseUrl(nowhere, QStringLiteral("k")));
    const Outcome failed = refused.call();
    QCOMPARE(failed.errorType, QStringLiteral("network"));
    // Only the word is checked, without regard to case, because the sentence comes from the
    // network library and may read differently on another system.
    QVERIFY2(failed.error.contains(QStringLiteral("refused"), Qt::CaseInsensitive), qPrintable(failed.error));
}

// Two rules in one table. The key goes in as "Bearer ..." under authorization for all providers
// here but anthropic, which gets the bare key under x-api-key. The limit is called
// max_completion_tokens only when the provider is openai and the model's name begins with gpt-5 in
// any case of letters. The same name under deepseek keeps max_tokens, so neither the provider nor
// the model decides alone.
void TestLlmService::keyHeaderAndTokenLimitKey_data()
{
    QTest::addColumn<QString>("providerId");
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("tokenKey");
    QTest::newRow("openai gpt-4.1") << "openai" << "gpt-4.1" << false << "authorization" << "Bearer sk-test"
                                    << "max_tokens";
    QTest::newRow("openai gpt-5") << "openai" << "gpt-5.2-2025-12-11" << false << "authorization"
                                  << "Bearer sk-test" << "max_completion_tokens";
    QTest::newRow("openai GPT-5 capitals, streamed") << "openai" << "GPT-5-MINI" << true << "authorization"
                                                     << "Bearer sk-test" << "max_completion_tokens";
    QTest::newRow("anthropic") << "anthropic" << "claude-3-5-haiku-20241022" << false << "x-api-key" << "sk-test"
                               << "max_tokens";
    QTest::newRow("deepseek gpt-5 name") << "deepseek" << "gpt-5" << true << "authorization" << "Bearer sk-test"
                                         << "max_tokens";
    // A provider id that is not known, together with a URL that belongs to none, still has to
    // work: such a call is sent with the Bearer header and the plain max_tokens.
    QTest::newRow("unknown id and URL: custom") << "no-such" << "gpt-5" << false << "authorization"
                                                << "Bearer sk-test" << "max_tokens";
}

void TestLlmService::keyHeaderAndTokenLimitKey()
{
    QFETCH(QString, providerId);
    QFETCH(QString, model);
    QFETCH(bool, streamed);
    QFETCH(QString, header);
    QFETCH(QString, value);
    QFETCH(QString, tokenKey);
    Rig rig(m_crypto);
    // 1234 differs from the default of 8000, so finding it in the body proves that the limit comes
    // from the settings row and is not a constant.
    rig.configure(providerId, model, QStringLiteral("LIVE"), 5, 1234);
    rig.chat().queue(streamed ? ChatScript::deltas({QStringLiteral("A")}) : ChatScript::answer(QStringLiteral("A")));
    const Outcome out = streamed ? rig.stream() : rig.call();
    QVERIFY2(out.result, qPrintable(out.error));
    const auto reqs = rig.chat().requests();
    QCOMPARE(int(reqs.size()), 1);
    const ChatRequest &r = reqs[0];
    // The settings row's base URL, whatever the provider's own.
    QCOMPARE(r.path, QStringLiteral("/v1/chat/completions"));
    QCOMPARE(r.headers.value(header), value);
    // Where the key travels under another header, it must not be sent a second time as a Bearer
    // token.
    if (header != QLatin1String("authorization"))
        QVERIFY(!r.headers.contains(QStringLiteral("authorization")));
    QCOMPARE(r.headers.value(QStringLiteral("content-type")), QStringLiteral("application/json"));
    const ordered_json body = ordered_json::parse(r.body.toStdString());
    // "stream" belongs only in the body of a streamed request and stands between model and
    // messages. The lists are compared in order, so an extra key, a missing one or a changed
    // position each fail the row.
    const QStringList expectedKeys = streamed ? QStringList{"model", "stream", "messages", tokenKey}
                                              : QStringList{"model", "messages", tokenKey};
    QCOMPARE(keysOf(body), expectedKeys);
    QVERIFY(body["model"] == model.toStdString());
    QVERIFY(body[tokenKey.toStdString()] == 1234);
    QVERIFY(body["messages"] == ordered_json::parse(R"([{"role":"user","content":"Teach fractions"}])"));
    if (streamed)
        QVERIFY(body["stream"] == true);
    QVERIFY(!r.body.contains(' ') || r.body.contains("Teach fractions")); // compact
}

// The rows walk through the places where a text may stand, in the order they are tried: the
// message of a choice, the choice's own text, its delta, then output_text. Blank text counts as
// none, so the search goes on: a first choice of two spaces gives way to "second". A text that is
// used keeps its surrounding blanks, as "  Hi\n" shows.
void TestLlmService::wholeAnswerExtraction_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("answer"); // empty: `error` expected
    QTest::addColumn<QString>("error");
    QTest::newRow("message content") << QByteArray(R"({"choices":[{"message":{"content":"  Hi\n"}}]})") << "  Hi\n"
                                     << "";
    // A list of parts is joined without a separator, and a part without text, such as the image,
    // is passed over: "A", nothing, "B" gives "AB".
    QTest::newRow("content list") << QByteArray(
        R"({"choices":[{"message":{"content":[{"type":"text","text":"A"},{"type":"image"},{"text":"B"}]}}]})")
                                  << "AB" << "";
    QTest::newRow("nested content object") << QByteArray(R"({"choices":[{"message":{"content":{"content":[{"text":"N"}]}}}]})")
                                           << "N" << "";
    QTest::newRow("message text") << QByteArray(R"({"choices":[{"message":{"text":"T"}}]})") << "T" << "";
    QTest::newRow("choice text") << QByteArray(R"({"choices":[{"text":"C"}]})") << "C" << "";
    QTest::newRow("delta in a whole answer") << QByteArray(R"({"choices":[{"delta":{"content":"D"}}]})") << "D" << "";
    QTest::newRow("first choice blank") << QByteArray(R"({"choices":[{"message":{"content":"  "}},{"message":{"content":"second"}}]})")
                                        << "second" << "";
    QTest::newRow("output_text") << QByteArray(R"({"output_text":"X"})") << "X" << "";
    QTest::newRow("choices without text fall to output_text")
        << QByteArray(R"({"choices":[{"message":{"content":null}}],"output_text":"Y"})") << "Y" << "";
    QTest::newRow("empty choices") << QByteArray(R"({"choices":[]})") << ""
                                   << "Bad state: LLM response missing content.";
    QTest::newRow("blank output_text") << QByteArray(R"({"output_text":" \n "})") << ""
                                       << "Bad state: LLM response missing content.";
    QTest::newRow("only blanks") << QByteArray(R"({"choices":[{"message":{"content":" \n\t"}}]})") << ""
                                 << "Bad state: LLM response missing content.";
    QTest::newRow("not an object") << QByteArray(R"(["Hello"])") << ""
                                   << "Bad state: LLM response is not a JSON object.";
    QTest::newRow("a JSON text") << QByteArray(R"("Hello")") << "" << "Bad state: LLM response is not a JSON object.";
    // Only the beginning is given, because the JSON parser's own message follows it. The test
    // compares with startsWith() for this reason.
    QTest::newRow("not JSON") << QByteArray("Hello") << "" << "FormatException: ";
    // 0xC3 opens a two-byte character, but 0x28 is a plain "(" and cannot continue it. The bytes
    // are reported as bad UTF-8 and not quietly replaced, unlike the escaped halves in the row
    // further down.
    QTest::newRow("bad UTF-8") << QByteArray("{\"output_text\":\"\xC3\x28\"}") << ""
                               << "FormatException: The model's answer is not valid UTF-8.";
    QTest::newRow("UTF-8 answer") << QByteArray("{\"output_text\":\"\xE5\x88\x86\xE6\x95\xB0 \xF0\x9F\x98\x80\"}")
                                  << QString::fromUtf8("分数 😀") << "";
    // The escapes are valid JSON text but name half a character each. Both halves stand alone,
    // with " b " between them, so each becomes its own U+FFFD. The next row has the same two
    // halves side by side, and they join to one emoji.
    QTest::newRow("an escaped half of a surrogate pair alone")
        << QByteArray(R"({"output_text":"a\ud83d b \ude00"})") << QString::fromUtf8("a\uFFFD b \uFFFD") << "";
    QTest::newRow("an escaped surrogate pair") << QByteArray(R"({"output_text":"\ud83d\ude00"})")
                                               << QString::fromUtf8("😀") << "";
}

void TestLlmService::wholeAnswerExtraction()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, answer);
    QFETCH(QString, error);
    Rig rig(m_crypto);
    rig.configure(QStringLiteral("openai"), QStringLiteral("gpt-4.1"), QStringLiteral("LIVE"));
    rig.chat().queue(ChatScript::whole(200, body));
    const Outcome out = rig.call();
    if (answer.isEmpty()) {
        QVERIFY2(out.error.startsWith(error), qPrintable(out.error));
        // These answers came with status 200 and could be read to the end, they just hold no
        // usable text. That is no passing fault of the server, so the call ends after one request.
        QCOMPARE(rig.chat().requestCount(), 1); // no retry for any of these
    } else {
        QVERIFY2(out.result, qPrintable(out.error));
        QCOMPARE(out.result->responseText, answer);
    }
}

void TestLlmService::errorTextIsCut()
{
    Rig rig(m_crypto);
    rig.chat().queue(ChatScript::whole(400, QByteArray(5000, 'e')));
    const Outcome out = rig.call();
    // Of the 5000 characters the first 300 are kept and "..." is added. The prefix "HTTP 400: "
    // does not count towards the 300, so a long page from a server cannot fill the screen or the
    // log.
    QCOMPARE(out.error, QStringLiteral("HTTP 400: ") + QString(300, u'e') + QStringLiteral("..."));
}

// The header is obeyed from 1 to 30 seconds. A value of 0, a negative one, a past date or a word
// falls back to the usual one second. From 31 on the call fails at once and the message names the
// wait asked for. Rows with an error expect no wait, so their two limits are 0.
void TestLlmService::retryAfterIsWaited_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("retryAfter"); // the header of the first answer; empty: none
    QTest::addColumn<int>("shortestMs");        // the wait before the second attempt
    QTest::addColumn<int>("longestMs");
    QTest::addColumn<QString>("error"); // not empty: no wait, the call fails at once
    const QString limited = QStringLiteral("Rate limit reached, try again later.");
    QTest::newRow("429 asks for 2 s") << 429 << QByteArray("2") << 2000 << 2000 << "";
    QTest::newRow("503 asks for 5 s") << 503 << QByteArray("5") << 5000 << 5000 << "";
    // A wait of nothing would repeat the request at once.
    QTest::newRow("503 asks for 0 s: one second") << 503 << QByteArray(" 0 ") << 1000 << 1000 << "";
    QTest::newRow("an HTTP date past: one second")
        << 503 << QByteArray("Wed, 21 Oct 2015 07:28:00 GMT") << 1000 << 1000 << "";
    // The date has to lie ahead of the moment the test runs, so the text in brackets is a pattern
    // the test replaces. The header carries whole seconds only and some time passes before it is
    // read, so the wait may come out up to 1.5 seconds shorter than 3000.
    QTest::newRow("an HTTP date 3 s ahead") << 429 << QByteArray("<in 3 s>") << 1500 << 3000 << "";
    QTest::newRow("30 s is waited") << 429 << QByteArray("30") << 30000 << 30000 << "";
    QTest::newRow("unreadable: one second") << 429 << QByteArray("soon") << 1000 << 1000 << "";
    QTest::newRow("negative: one second") << 429 << QByteArray("-5") << 1000 << 1000 << "";
    QTest::newRow("an error body in a 200 asks for 2 s") << 200 << QByteArray("2") << 2000 << 2000 << "";
    // Past the cap nobody waits in front of the screen: the provider's text
    // and the wait it asked for, at once.
    QTest::newRow("an hour") << 429 << QByteArray("3600") << 0 << 0
                             << "HTTP 429: " + limited + " The provider asks to wait 3600 s before trying again.";
    // The first value past the cap of 30. The leading zero must not matter: "031" is read as 31 in
    // plain decimal, and the message shows it without the zero.
    QTest::newRow("31 s") << 503 << QByteArray("031") << 0 << 0
                          << "HTTP 503: " + limited + " The provider asks to wait 31 s before trying again.";
    // Twenty digits are more than a 64-bit number can hold. The value must not wrap round to
    // something small and be waited for; the message shows the digits just as they came.
    QTest::newRow("far more digits")
        << 429 << QByteArray("99999999999999999999") << 0 << 0
        << "HTTP 429: " + limited + " The provider asks to wait 99999999999999999999 s before trying again.";
    QTest::newRow("an HTTP date an hour ahead") << 429 << QByteArray("<in 3600 s>") << 0 << 0
                                                << "HTTP 429: " + limited + " The provider asks to wait 3600 s before "
                                                   "trying again.";
    QTest::newRow("an error body in a 200 asks for an hour")
        << 200 << QByteArray("3600") << 0 << 0 << limited + " The provider asks to wait 3600 s before trying again.";
}

void TestLlmService::retryAfterIsWaited()
{
    QFETCH(int, status);
    QFETCH(QByteArray, retryAfter);
    QFETCH(int, shortestMs);
    QFETCH(int, longestMs);
    QFETCH(QString, error);
    const bool dated = retryAfter.startsWith("<in ");
    if (dated) {
        // Cuts the number out of the pattern: "<in " takes four characters, so in "<in 3600 s>"
        // the digits start at 4 and the next space is at 8, which leaves 8 - 4 = 4 characters,
        // "3600".
        const int seconds = retryAfter.mid(4, retryAfter.indexOf(' ', 4) - 4).toInt();
        // An HTTP date has English names for day and month and is given in GMT. The C locale and
        // the UTC time see to that; the machine's own locale could write a date the client cannot
        // read.
        retryAfter = QLocale::c()
                         .toString(QDateTime::currentDateTimeUtc().addSecs(seconds), u"ddd, dd MMM yyyy hh:mm:ss 'GMT'")
                         .toLatin1();
    }
    Rig rig(m_crypto);
    ChatScript first = ChatScript::whole(status, R"({"error":{"message":"Rate limit reached, try again later."}})");
    if (!retryAfter.isEmpty())
        first.headers << std::pair<QByteArray, QByteArray>("Retry-After", retryAfter);
    rig.chat().queue(first);
    rig.chat().queue(ChatScript::answer(QStringLiteral("Hello")));
    auto handle = rig.startCall();
    if (!error.isEmpty()) {
        Outcome out;
        await(handle.future(), out);
        // A date is read in whole seconds: a second may turn between the
        // header's making and its reading.
        if (dated && out.error != error)
            QCOMPARE(out.error, QString(error).replace(QStringLiteral("3600 s"), QStringLiteral("3599 s")));
        else
            QCOMPARE(out.error, error);
        // The good answer queued second is still unused. Had the client tried again after all, it
        // would have been fetched and the call would have succeeded.
        QCOMPARE(rig.chat().requestCount(), 1);
        QCOMPARE(rig.clock.startedTimers(), 1); // the attempt's time-out only
        return;
    }
    spinUntil([&] { return rig.clock.startedTimers() == 2; });
    const QStringList started = rig.clock.started().split(u' ');
    QCOMPARE(started.size(), 2);
    QVERIFY(started[1].startsWith(QStringLiteral("0+")));
    // The note has the form "0+2000"; dropping the first two characters leaves the wait itself. It
    // is read back and not assumed, because for a date the exact value depends on the moment of
    // the run.
    const int wait = started[1].mid(2).toInt();
    QVERIFY2(wait >= shortestMs && wait <= longestMs, qPrintable(rig.clock.started()));
    // One millisecond short of the wait there must still be a single request; the last millisecond
    // then lets the second one go. Using the noted value keeps this exact for each row.
    rig.clock.step(std::chrono::milliseconds(wait - 1));
    QCOMPARE(rig.chat().requestCount(), 1);
    rig.clock.step(1ms);
    Outcome out;
    await(handle.future(), out);
    QVERIFY2(out.result, qPrintable(out.error));
    QCOMPARE(out.result->responseText, QStringLiteral("Hello"));
    QCOMPARE(rig.chat().requestCount(), 2);
}

// What a person gets to see when the server refuses: the provider's message if the body has one,
// else the body, else the text of the status. The rows with 500 and 502 are streamed, since a
// streamed call makes one attempt; an unstreamed one would try again and find no second answer
// queued.
void TestLlmService::httpErrorShowsTheProviderMessage_data()
{
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    const QByteArray openai = R"({"error":{"message":"Incorrect API key provided: sk-te****.","type":"invalid_request_error",)"
                              R"("param":null,"code":"invalid_api_key"}})";
    QTest::newRow("the error's message") << false << 401 << openai
                                         << "HTTP 401: Incorrect API key provided: sk-te****.";
    QTest::newRow("the error's message, streamed") << true << 401 << openai
                                                   << "HTTP 401: Incorrect API key provided: sk-te****.";
    QTest::newRow("a list holding the error")
        << false << 400
        << QByteArray(R"([{"error":{"code":400,"message":"API key not valid.","status":"INVALID_ARGUMENT"}}])")
        << "HTTP 400: API key not valid.";
    QTest::newRow("a long message cut to 300")
        << false << 400 << R"({"error":{"message":")" + QByteArray(400, 'm') + R"("}})"
        << "HTTP 400: " + QString(300, u'm') + "...";
    // Only an object with a message that is not empty is taken apart. An error given as a bare
    // text, or with an empty message, leaves the whole body on show, so nothing the server said is
    // lost.
    QTest::newRow("error as a text: the body") << false << 400 << QByteArray(R"({"error":"bad"})")
                                               << R"(HTTP 400: {"error":"bad"})";
    QTest::newRow("an empty message: the body") << false << 400 << QByteArray(R"({"error":{"message":""}})")
                                                << R"(HTTP 400: {"error":{"message":""}})";
    QTest::newRow("not JSON: the body") << false << 404 << QByteArray("Not Found") << "HTTP 404: Not Found";
    // Server errors: an HTML page or a body past the cap show the status
    // line's text; a body past the cap keeps its status.
    const QByteArray html = "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>nginx</body>\r\n</html>";
    QTest::newRow("HTML: the status text") << false << 403 << html << "HTTP 403: Forbidden";
    QTest::newRow("HTML: the status text, streamed") << true << 502 << html << "HTTP 502: Bad Gateway";
    QTest::newRow("an empty body: the status text") << false << 404 << QByteArray() << "HTTP 404: Not Found";
    // The JSON would hold a message, but the body is longer than the client reads, so its end is
    // missing and it cannot be parsed. Showing the start of it would help nobody; the status text
    // stands in for it.
    const QByteArray huge = R"({"error":{"message":")" + QByteArray(1536 * 1024, 'm') + R"("}})";
    QTest::newRow("1.5 MB, streamed: the status text") << true << 500 << huge << "HTTP 500: Internal Server Error";
    // The character after 1048575 letters takes three bytes, so a cut at 1 MiB falls right behind
    // its first byte. The half character must not turn the failure into a complaint about UTF-8:
    // the status 400 has to survive.
    const QByteArray hugeText = QByteArray(1024 * 1024 - 1, 'a') + "\xE5\x88\x86" + QByteArray(500 * 1024, 'b');
    QTest::newRow("1.5 MB cut inside a character") << true << 400 << hugeText << "HTTP 400: Bad Request";
    // The escape byte, the bell, the null and the two direction marks vanish, while the line break
    // and tab together become one space. What is left of the escape sequence is the harmless text
    // "[2J". So "Bad", " key", "[2J", " retry" and " later" make up the line.
    QTest::newRow("controls and bidi marks left out")
        << false << 400
        << QByteArray(R"({"error":{"message":"Bad\u202e key\u0000\u001b[2J\u0007\r\n\tretry\u2066 later"}})")
        << "HTTP 400: Bad key[2J retry later";
    // The 70 nested lists sit inside one more list and an object, deeper than the parser accepts.
    // The message "deep" is then not looked for, and the body is shown as it came. It is 175
    // characters long, so the cut at 300 does not touch it.
    const QByteArray deep = R"([{"error":{"message":"deep"},"x":)" + QByteArray(70, '[') + QByteArray(70, ']') + "}]";
    QTest::newRow("nested too deeply: the body") << false << 400 << deep << "HTTP 400: " + QString::fromLatin1(deep);
}

void TestLlmService::httpErrorShowsTheProviderMessage()
{
    QFETCH(bool, streamed);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    Rig rig(m_crypto);
    rig.chat().queue(ChatScript::whole(status, body));
    const Outcome out = streamed ? rig.stream() : rig.call();
    QCOMPARE(out.error, error);
    QCOMPARE(out.errorType, QStringLiteral("http"));
    QCOMPARE(rig.chat().requestCount(), 1);
}

// An answer is taken as whole only if the choice with index 0 was not ended by "length" or
// "content_filter". The expected texts are fetched from the exception class, so a new wording
// there needs no change here.
void TestLlmService::cutAnswersEndTheCall_data()
{
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<QList<QByteArray>>("pieces"); // streamed events, or the whole body
    QTest::addColumn<QString>("answer");            // "": the call fails with `error`
    QTest::addColumn<QString>("error");
    const QString tokenLimit = LlmAnswerCutException::messageFor(LlmAnswerCutException::Cause::TokenLimit);
    const QString filter = LlmAnswerCutException::messageFor(LlmAnswerCutException::Cause::ContentFilter);
    const auto finalEvent = [](const QByteArray &reason) {
        return "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"" + reason + "\"}]}\n\n";
    };
    const QByteArray part = ChatScript::deltaEvent(QStringLiteral("{\"teacher_message\":\"Let us"));
    QTest::newRow("streamed, cut at the token limit")
        << true << QList<QByteArray>{part, finalEvent("length"), "data: [DONE]\n\n"} << "" << tokenLimit;
    QTest::newRow("streamed, stopped by the filter")
        << true << QList<QByteArray>{part, finalEvent("content_filter"), "data: [DONE]\n\n"} << "" << filter;
    // There is no text at all in this stream. The reason for the end has to be looked at before
    // the check for an empty answer; otherwise the user would be told of an empty response and not
    // of the filter.
    QTest::newRow("streamed, filtered before any text")
        << true << QList<QByteArray>{finalEvent("content_filter"), "data: [DONE]\n\n"} << "" << filter;
    // The stream closes without the [DONE] mark. The reason given in the last event still counts,
    // so the partial text is not passed off as a finished answer.
    QTest::newRow("streamed, cut without DONE") << true << QList<QByteArray>{part, finalEvent("length")} << ""
                                                << tokenLimit;
    QTest::newRow("streamed, stopped") << true << QList<QByteArray>{part, finalEvent("stop"), "data: [DONE]\n\n"}
                                       << "{\"teacher_message\":\"Let us" << "";
    // The choice that was cut has index 1, and the client uses index 0, which ended with "stop". A
    // client that reacted to any finish_reason would fail this call for no reason.
    QTest::newRow("streamed, another choice cut")
        << true
        << QList<QByteArray>{part, "data: {\"choices\":[{\"index\":1,\"delta\":{},\"finish_reason\":\"length\"}]}\n\n",
                             finalEvent("stop"), "data: [DONE]\n\n"}
        << "{\"teacher_message\":\"Let us" << "";
    // Two answers asked for (n = 2), their events interleaved.
    QList<QByteArray> interleaved;
    // Builds four events in the order other, "Hel", other, "lo". Only the pieces with index 0 may
    // be joined, which gives "Hello"; taking each delta as it comes would mix in "other ".
    for (const char *text : {"Hel", "lo"}) {
        interleaved << "data: {\"choices\":[{\"index\":1,\"delta\":{\"content\":\"other \"}}]}\n\n";
        interleaved << "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + QByteArray(text) + "\"}}]}\n\n";
    }
    interleaved << "data: [DONE]\n\n";
    QTest::newRow("streamed, two choices interleaved") << true << interleaved << "Hello" << "";
    QTest::newRow("whole, cut at the token limit")
        << false
        << QList<QByteArray>{R"({"choices":[{"index":0,"message":{"content":"{\"teacher"},"finish_reason":"length"}]})"}
        << "" << tokenLimit;
    QTest::newRow("whole, filtered without text")
        << false
        << QList<QByteArray>{R"({"choices":[{"index":0,"message":{"content":null},"finish_reason":"content_filter"}]})"}
        << "" << filter;
    // The list starts with the choice of index 1, and that one was cut. The answer is picked by
    // the index field and not by the position in the list, so "A" is used and the cut of "B" is
    // ignored.
    QTest::newRow("whole, two choices")
        << false
        << QList<QByteArray>{R"({"choices":[{"index":1,"message":{"content":"B"},"finish_reason":"length"},)"
                             R"({"index":0,"message":{"content":"A"},"finish_reason":"stop"}]})"}
        << "A" << "";
}

void TestLlmService::cutAnswersEndTheCall()
{
    QFETCH(bool, streamed);
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QString, answer);
    QFETCH(QString, error);
    Rig rig(m_crypto);
    if (streamed) {
        std::vector<Piece> script;
        // Each event is sent 10 ms after the one before, so they tend to arrive in separate reads,
        // as they do from a real model.
        for (const QByteArray &p : pieces)
            script.push_back(Piece{p, 10ms});
        rig.chat().queue(ChatScript::stream(script));
    } else {
        rig.chat().queue(ChatScript::whole(200, pieces.front()));
    }
    const Outcome out = streamed ? rig.stream() : rig.call();
    QCOMPARE(out.error, error);
    // A cut answer is not sent again: the same request would end the same way.
    QCOMPARE(rig.chat().requestCount(), 1);
    const auto lines = rig.logLines();
    QCOMPARE(int(lines.size()), 1);
    const QString status =
        *m_crypto.decryptForCurrentUser(QString::fromStdString(lines[0]["status_enc"].get<std::string>()));
    if (error.isEmpty()) {
        QVERIFY2(out.result, qPrintable(out.error));
        QCOMPARE(out.result->responseText, answer);
        QCOMPARE(status, QStringLiteral("ok"));
    } else {
        QCOMPARE(out.errorType, QStringLiteral("cut"));
        QCOMPARE(status, QStringLiteral("error"));
        QCOMPARE(*m_crypto.decryptForCurrentUser(QString::fromStdString(lines[0]["parse_error_enc"].get<std::string>())),
                 error);
        // The Rig runs in LIVE_RECORD, the mode that stores answers. An empty table therefore
        // means that the cut answer was held back on purpose; if stored, each later replay would
        // return the torn text.
        QVERIFY(rig.t.db->selectRows<LlmCall>().empty());
    }
}

void TestLlmService::oversizedBodyFails()
{
    Rig rig(m_crypto);
    // 1100 KiB is 1126400 bytes, over the limit of 1 MiB, which is 1048576. The JSON is valid, so
    // the size is the only thing that can make this call fail, and a second request would bring
    // the same size again.
    QByteArray big = "{\"output_text\":\"" + QByteArray(1100 * 1024, 'a') + "\"}";
    ChatScript s = ChatScript::whole(200, big);
    s.contentType = "application/octet-stream";
    rig.chat().queue(s);
    const Outcome out = rig.call();
    QCOMPARE(out.error, QStringLiteral("The model's answer is larger than 1 MiB."));
    QCOMPARE(rig.chat().requestCount(), 1);
}

// Drives the UTF-8 decoder and the event reader directly, without a server. The same bytes have to
// give the same chunks wherever the network cuts them, so the script is fed whole, in two parts at
// each possible place, and byte by byte. The data lines without usable text (an empty delta, one
// that is not JSON, a list) add no chunk and raise no error.
void TestLlmService::streamedEventsSplitAtEveryByte()
{
    // CRLF lines, a comment, an event name, multi-byte characters, blank
    // pieces, and data after [DONE].
    const QByteArray script = ": keep-alive\r\n"
                              "event: message\r\n"
                              + ChatScript::deltaEvent(QStringLiteral("Hel")).replace("\n\n", "\r\n\r\n")
                              + ChatScript::deltaEvent(QString::fromUtf8("lo 分"))
                              + ChatScript::deltaEvent(QStringLiteral(" "))
                              + ChatScript::deltaEvent(QString::fromUtf8("数😀\n"))
                              + "data: {\"choices\":[{\"delta\":{}}]}\n"
                              + "data: not json\n"
                              + "data: [\"x\"]\n"
                              + "data:[DONE]\r\n"
                              + ChatScript::deltaEvent(QStringLiteral("after"));
    const QStringList expected{"Hel", QString::fromUtf8("lo 分"), " ", QString::fromUtf8("数😀\n")};
    auto run = [&](const QList<QByteArray> &pieces) {
        QStringList chunks;
        // Both objects remember what is left over from one feed to the next, half a character here
        // and half a line there, so each run needs a new pair.
        Utf8StreamDecoder decoder;
        SseEventReader reader([&chunks](const QString &c) { chunks << c; });
        for (const QByteArray &p : pieces)
            reader.feed(decoder.feed(p));
        // After [DONE] the reader takes nothing more, so there is no rest to flush. Otherwise the
        // decoder is finished first, because it reports a character cut in half, and then the
        // reader, which still holds a last line without its line feed.
        if (!reader.isDone()) {
            decoder.finish();
            reader.finish();
        }
        return chunks;
    };
    QCOMPARE(run({script}), expected);
    for (qsizetype i = 1; i < script.size(); ++i)
        QCOMPARE(run({script.left(i), script.mid(i)}), expected);
    // The hardest cut: each three- or four-byte character and each CR LF pair is spread over
    // several calls.
    QList<QByteArray> bytes;
    for (char c : script)
        bytes << QByteArray(1, c);
    QCOMPARE(run(bytes), expected);
    // A character cut off at the end of the stream is malformed.
    Utf8StreamDecoder cut;
    // 0xE5 0x88 are the first two bytes of a three-byte character. They may still be completed by
    // the next piece, so feed() hands out the "a" and holds them back; only finish() can tell that
    // they are broken. In the second case 0xC3 0x28 is wrong whatever follows, so feed() itself
    // throws.
    QCOMPARE(cut.feed(QByteArray("a\xE5\x88")), QStringLiteral("a"));
    QVERIFY_THROWS_EXCEPTION(FormatException, cut.finish());
    Utf8StreamDecoder bad;
    QVERIFY_THROWS_EXCEPTION(FormatException, bad.feed(QByteArray("\xC3\x28")));
}

// Each row gives the pieces as the server writes them and the chunks the callback has to receive.
// Pieces and chunks need not match one to one: an event may be spread over several writes, and one
// write may carry several events.
void TestLlmService::streams_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QStringList>("chunks");
    const QByteArray hel = ChatScript::deltaEvent(QStringLiteral("Hel"));
    const QByteArray lo = ChatScript::deltaEvent(QStringLiteral("lo"));
    QTest::newRow("Hel lo DONE") << QList<QByteArray>{hel, lo, "data: [DONE]\n\n"} << QStringList{"Hel", "lo"};
    // A delta of a single line feed is part of the answer. Dropping it as blank would run two
    // paragraphs together, and the same holds for the single space in the next row.
    QTest::newRow("lone line feed contributes")
        << QList<QByteArray>{hel, ChatScript::deltaEvent(QStringLiteral("\n")), lo, "data: [DONE]\n\n"}
        << QStringList{"Hel", "\n", "lo"};
    QTest::newRow("blank-only deltas kept")
        << QList<QByteArray>{ChatScript::deltaEvent(QStringLiteral("Hello")), ChatScript::deltaEvent(QStringLiteral(" ")),
                             ChatScript::deltaEvent(QStringLiteral("world")), "data: [DONE]\n\n"}
        << QStringList{"Hello", " ", "world"};
    // mid(6) takes off "data: " and chopped(2) the two line feeds, so that the row can set its
    // own. The pieces join to "data: {...}" CR LF CR LF. The CR ends one piece and its LF begins
    // the next; together they have to count as one line end.
    QTest::newRow("split inside data: and between CR and LF")
        << QList<QByteArray>{"da", "ta: " + ChatScript::deltaEvent(QStringLiteral("A")).mid(6).chopped(2) + "\r",
                             "\n\r\n", "data: [DO", "NE]\r\n"}
        << QStringList{"A"};
    // The cut after 40 bytes falls inside the character only as long as deltaEvent() puts the same
    // number of bytes in front of it. If that text changes, the number has to follow, or the row
    // would pass without testing the split.
    QTest::newRow("split inside a UTF-8 character")
        << QList<QByteArray>{ChatScript::deltaEvent(QString::fromUtf8("分")).left(40),
                             ChatScript::deltaEvent(QString::fromUtf8("分")).mid(40), "data: [DONE]\n\n"}
        << QStringList{QString::fromUtf8("分")};
    QTest::newRow("comments and other fields") << QList<QByteArray>{": ping\n\n", "event: delta\nid: 4\n" + hel,
                                                                    "retry: 10\n\n", "data: [DONE]\n\n"}
                                               << QStringList{"Hel"};
    QTest::newRow("data after DONE ignored") << QList<QByteArray>{hel, "data: [DONE]\n\n" + lo} << QStringList{"Hel"};
    QTest::newRow("no DONE") << QList<QByteArray>{hel, lo} << QStringList{"Hel", "lo"};
    // Without the final line feeds the last line is complete only because the connection ended in
    // good order. The reader hands it out when it is finished; streamDroppedConnection() has the
    // opposite case, where an unfinished line is thrown away.
    QTest::newRow("last line without line feed") << QList<QByteArray>{hel, lo.chopped(2)} << QStringList{"Hel", "lo"};
}

void TestLlmService::streams()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QStringList, chunks);
    Rig rig(m_crypto);
    std::vector<Piece> script;
    for (const QByteArray &p : pieces)
        script.push_back(Piece{p, 30ms});
    rig.chat().queue(ChatScript::stream(script));
    const Outcome out = rig.stream();
    QVERIFY2(out.result, qPrintable(out.error));
    QCOMPARE(out.chunks, chunks);
    // The stored answer has to be exactly what the screen was given piece by piece, with nothing
    // trimmed or added.
    QCOMPARE(out.result->responseText, chunks.join(QString()));
    QCOMPARE(rig.chat().requestCount(), 1);
}

void TestLlmService::streamErrorStatus()
{
    Rig rig(m_crypto);
    // The body comes in two parts and is gathered as an error text, not read as events, because
    // the status is not a success. Not one chunk may reach the callback, or the screen would show
    // the error as part of an answer.
    ChatScript s = ChatScript::stream({Piece{"{\"error\":", 0ms}, Piece{"\"bad key\"}", 20ms}});
    s.status = 401;
    s.contentType = "application/json";
    rig.chat().queue(s);
    const Outcome out = rig.stream();
    QCOMPARE(out.error, QStringLiteral("HTTP 401: {\"error\":\"bad key\"}"));
    QCOMPARE(out.errorType, QStringLiteral("http"));
    QVERIFY(out.chunks.isEmpty());
    QCOMPARE(rig.chat().requestCount(), 1);
}

// Answers that do not look like a textbook event stream, all sent to a streamed request. Where an
// error is expected, the chunks are still listed: they are what the callback was given before the
// failure.
void TestLlmService::answersAsProvidersSendThem_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QString>("error"); // "": the call succeeds with the chunks as its answer
    const QByteArray hel = ChatScript::deltaEvent(QStringLiteral("Hel"));
    const QByteArray lo = ChatScript::deltaEvent(QStringLiteral("lo"));
    const QByteArray whole = ChatScript::answer(QStringLiteral("Hello")).body;
    const QString overloaded = QString::fromUtf8("The model is overloaded…");
    const QByteArray errorEvent =
        "data: " + QByteArray::fromStdString(json{{"error", {{"message", overloaded.toStdString()}}}}.dump()) + "\n\n";
    const QByteArray sse = "text/event-stream";

    // The server ignored the wish for a stream and sent one JSON object. Its text arrives as a
    // single chunk, so the caller needs no second path. The next row shows that this works even
    // under the label of an event stream.
    QTest::newRow("whole JSON to a streamed request") << QList<QByteArray>{whole} << QByteArray("application/json")
                                                      << QStringList{"Hello"} << "";
    QTest::newRow("whole JSON in pieces, labelled an event stream")
        << QList<QByteArray>{whole.left(9), whole.mid(9)} << sse << QStringList{"Hello"} << "";
    QTest::newRow("carriage returns only")
        << QList<QByteArray>{QByteArray(hel).replace('\n', '\r'), QByteArray(lo).replace('\n', '\r'), "data: [DONE]\r\r"}
        << sse << QStringList{"Hel", "lo"} << "";
    QTest::newRow("byte-order mark first") << QList<QByteArray>{"\xEF\xBB\xBF" + hel, lo, "data: [DONE]\n\n"} << sse
                                           << QStringList{"Hel", "lo"} << "";
    // The mark is the three bytes EF BB BF. It has to be recognised although the first piece ends
    // after two of them; left in place it would spoil the first "data:" and lose "Hel".
    QTest::newRow("byte-order mark cut across pieces")
        << QList<QByteArray>{"\xEF\xBB", "\xBF" + hel, lo} << sse << QStringList{"Hel", "lo"} << "";
    QTest::newRow("error-only stream") << QList<QByteArray>{errorEvent} << sse << QStringList{} << overloaded;
    // "Hel" was already delivered and cannot be taken back, but the call still fails with the
    // provider's text, and "lo", which comes after the error, is not passed on.
    QTest::newRow("error after text") << QList<QByteArray>{hel, errorEvent, lo} << sse << QStringList{"Hel"}
                                      << overloaded;
    QTest::newRow("whole JSON error") << QList<QByteArray>{R"({"error":{"message":"quota"}})"}
                                      << QByteArray("application/json") << QStringList{} << "quota";
    // A list could not be told from a stray line of a stream by its look. The content type, even
    // with a charset behind it, decides that this is a whole body, and then the message about a
    // missing JSON object is the right one.
    QTest::newRow("whole JSON of another type, by its content type")
        << QList<QByteArray>{R"(["Hello"])"} << QByteArray("application/json; charset=utf-8") << QStringList{}
        << "Bad state: LLM response is not a JSON object.";
    QTest::newRow("empty stream") << QList<QByteArray>{} << sse << QStringList{}
                                  << "Bad state: LLM returned an empty response.";
    // The space is handed on when it arrives, since more text could follow. At the end the whole
    // answer is blank, and that counts as no answer.
    QTest::newRow("comments and blanks only")
        << QList<QByteArray>{": ping\n\n", ChatScript::deltaEvent(QStringLiteral(" ")), "data: [DONE]\n\n"} << sse
        << QStringList{" "} << "Bad state: LLM returned an empty response.";
}

void TestLlmService::answersAsProvidersSendThem()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QByteArray, contentType);
    QFETCH(QStringList, chunks);
    QFETCH(QString, error);
    Rig rig(m_crypto);
    std::vector<Piece> script;
    for (const QByteArray &p : pieces)
        script.push_back(Piece{p, 20ms});
    ChatScript s = ChatScript::stream(script);
    s.contentType = contentType;
    rig.chat().queue(s);
    const Outcome out = rig.stream();
    QCOMPARE(out.chunks, chunks);
    QCOMPARE(out.error, error);
    QCOMPARE(rig.chat().requestCount(), 1); // one attempt, as every streamed call
    const auto lines = rig.logLines();
    QCOMPARE(int(lines.size()), 1);
    const QString status =
        *m_crypto.decryptForCurrentUser(QString::fromStdString(lines[0]["status_enc"].get<std::string>()));
    if (error.isEmpty()) {
        QVERIFY2(out.result, qPrintable(out.error));
        QCOMPARE(out.result->responseText, chunks.join(QString()));
        QCOMPARE(status, QStringLiteral("ok"));
        QCOMPARE(int(rig.t.db->selectRows<LlmCall>().size()), 1);
    } else {
        // A call without an answer is a failure: an error line, no record.
        QCOMPARE(status, QStringLiteral("error"));
        QCOMPARE(*m_crypto.decryptForCurrentUser(QString::fromStdString(lines[0]["parse_error_enc"].get<std::string>())),
                 error);
        // The length is left out even in the row where "Hel" had been delivered: a failed call has
        // no response to measure.
        QVERIFY(lines[0]["response_chars"].is_null());
        QVERIFY(rig.t.db->selectRows<LlmCall>().empty());
    }
}

void TestLlmService::wholeBodyWithAnErrorIsTriedAgain_data()
{
    QTest::addColumn<bool>("secondAnswers");
    QTest::newRow("then an answer") << true;
    QTest::newRow("twice") << false;
}

void TestLlmService::wholeBodyWithAnErrorIsTriedAgain()
{
    QFETCH(bool, secondAnswers);
    Rig rig(m_crypto);
    // The status says 200, yet the body holds only an error. It is treated like a failed attempt,
    // with the usual wait, and not as an answer without content, which would end the call at once.
    rig.chat().queue(ChatScript::whole(200, R"({"error":{"message":"overloaded 1","code":503}})"));
    // The second error stands inside a choice and not at the top level, so both places are
    // covered. It is also the one reported at the end, because the last attempt decides, and it
    // comes without an "HTTP ..." prefix because the status was 200.
    rig.chat().queue(secondAnswers ? ChatScript::answer(QStringLiteral("Hello"))
                                   : ChatScript::whole(200, R"({"choices":[{"error":{"message":"overloaded 2"}}]})"));
    auto handle = rig.startCall();
    // Like a 5xx answer: the second request after one second.
    spinUntil([&] { return rig.clock.startedTimers() == 2; });
    QCOMPARE(rig.clock.started(), QStringLiteral("0+5000 0+1000"));
    QCOMPARE(rig.chat().requestCount(), 1);
    rig.clock.step(1000ms);
    Outcome out;
    await(handle.future(), out);
    QCOMPARE(rig.chat().requestCount(), 2);
    if (secondAnswers) {
        QVERIFY2(out.result, qPrintable(out.error));
        QCOMPARE(out.result->responseText, QStringLiteral("Hello"));
    } else {
        QCOMPARE(out.error, QStringLiteral("overloaded 2"));
        QVERIFY(rig.t.db->selectRows<LlmCall>().empty());
    }
}

void TestLlmService::streamTotalIsBounded()
{
    Rig rig(m_crypto);
    rig.configure(QStringLiteral("openai"), QStringLiteral("gpt-4.1"), QStringLiteral("LIVE"));
    // 300 MB of ordinary events, 64 KiB a write, made as they are sent.
    QByteArray block;
    // Adds whole events until the block has at least 64 KiB, so it may be a little larger. An
    // event is never cut in two, and the block can be repeated as it is.
    while (block.size() < 64 * 1024)
        block += ChatScript::deltaEvent(QStringLiteral("0123456789abcdef"));
    Piece endless{block, 0ms};
    // How often the block goes out to make up 300 MiB, rounded down. For a block of exactly 65536
    // bytes that would be 314572800 / 65536 = 4800 writes; a slightly larger block needs slightly
    // fewer.
    endless.repeat = size_t(300) * 1024 * 1024 / size_t(block.size());
    rig.chat().queue(ChatScript::stream({endless}));

    int chunks = 0;
    // Created after the block and the script, right before the call, so that the test's own data
    // is not counted as growth caused by the client.
    PeakMemory memory;
    // The callback only counts. If it kept the text, the memory measured would be the test's own
    // and say nothing about the client.
    auto handle = rig.service.startStreamingCall(kContext, std::nullopt, QStringLiteral("learn_init"),
                                                 QStringLiteral("p"), std::nullopt, [&](const QString &) { ++chunks; });
    Outcome out;
    await(handle.future(), out, 120000);
    const qint64 growth = memory.growth();
    QCOMPARE(out.error, QStringLiteral("The model's answer is larger than 8 MiB."));
    QCOMPARE(out.errorType, QStringLiteral("network"));
    // Text was delivered before the limit struck, so the answer was passed on while it came in and
    // not held back until its end.
    QVERIFY(chunks > 0);
    qInfo("%s grew by %lld MiB, %d events read, %d blocks sent", PeakMemory::measure(), growth / (1024 * 1024),
          chunks, rig.chat().piecesWritten());
    // A client that kept the answer would hold all 300 MB (twice over as
    // text); this one holds no more than the 8 MiB it may read and the
    // buffers on the way, and the server is cut off soon after.
    QVERIFY2(growth < qint64(ChatConnection::kMaxStreamedBody) + (16 << 20), qPrintable(QString::number(growth)));
    QVERIFY2(qint64(rig.chat().piecesWritten()) * block.size() < ChatConnection::kMaxStreamedBody + (16 << 20),
             qPrintable(QString::number(rig.chat().piecesWritten())));
}

// Three ways to keep a connection busy without getting anywhere. Each defeats the check for
// silence, because bytes keep coming, and so needs a limit on the whole answer. The dripping "a"
// forms one endless line that never becomes an event, so the only chunk is the first "A".
void TestLlmService::streamDeadline_data()
{
    QTest::addColumn<QByteArray>("piece");
    QTest::addColumn<QStringList>("chunks");
    // An answer that never ends, one byte at a time.
    QTest::newRow("drip") << QByteArray("a") << QStringList{"A"};
    QTest::newRow("comments only") << QByteArray(": ping\n\n") << QStringList{"A"};
    QTest::newRow("events without text") << QByteArray("data: {\"choices\":[{\"delta\":{}}]}\n\n") << QStringList{"A"};
}

void TestLlmService::streamDeadline()
{
    QFETCH(QByteArray, piece);
    QFETCH(QStringList, chunks);
    Rig rig(m_crypto);
    rig.configure(QStringLiteral("openai"), QStringLiteral("gpt-4.1"), QStringLiteral("LIVE"), 1);
    // After a first delta, each write waits until the test lets it go.
    Piece endless{piece, 0ms, true};
    // Far more repeats than the 20 the test releases, so the stream cannot end by itself and only
    // the deadline is left.
    endless.repeat = 1000000;
    ChatScript s = ChatScript::stream({Piece{ChatScript::deltaEvent(QStringLiteral("A")), 0ms}, endless});
    rig.chat().queue(s);
    Outcome out;
    auto handle = rig.startStream(out);
    spinUntil([&] { return out.chunks.size() == 1; });
    // Data every 500 ms of the clock, never quiet for the 1-second time-out,
    // until the deadline of ten time-outs.
    for (int step = 0; step < 20; ++step) {
        QVERIFY2(!handle.future().isFinished(), qPrintable(QString::number(step)));
        QVERIFY(rig.chat().waitForStall(10s));
        // Taken before the release, so that a later rise can only come from the bytes let go now.
        // Read afterwards, the client might have been quicker, and the loop would wait for a read
        // that had already happened.
        const int reads = rig.clock.reads();
        rig.chat().release();
        // The client has noted the new bytes.
        spinUntil([&] { return rig.clock.reads() > reads; });
        QVERIFY(rig.clock.reads() > reads);
        // Twenty steps of 500 ms make 10000 ms, ten times the time-out of one second. The check at
        // the top of the loop still finds the call running at 9500 ms, and the last step brings
        // the deadline.
        rig.clock.step(500ms);
    }
    await(handle.future(), out);
    rig.chat().release();
    QCOMPARE(out.error, QStringLiteral("The model's answer did not end within 10 seconds."));
    QCOMPARE(out.errorType, QStringLiteral("timeout"));
    QCOMPARE(out.chunks, chunks);
    QCOMPARE(rig.chat().requestCount(), 1);
}

void TestLlmService::streamHeadTimeOutSendsOnce()
{
    Rig rig(m_crypto);
    rig.configure(QStringLiteral("openai"), QStringLiteral("gpt-4.1"), QStringLiteral("LIVE"), 1);
    // A second script is queued although it must not be used. With it a wrong second attempt would
    // be served and counted, where an empty queue might hide it behind another error.
    for (int i = 0; i < 2; ++i) {
        ChatScript s = ChatScript::deltas({QStringLiteral("late")});
        s.headDelay = 60s;
        rig.chat().queue(s);
    }
    Outcome out;
    auto handle = rig.startStream(out);
    spinUntil([&] { return rig.chat().requestCount() == 1; });
    QCOMPARE(rig.clock.started(), QStringLiteral("0+1000"));
    rig.clock.step(999ms);
    QVERIFY(!handle.future().isFinished());
    rig.clock.step(1ms);
    await(handle.future(), out);
    QCOMPARE(out.error, QStringLiteral("Request timed out after 1 seconds."));
    QCOMPARE(out.errorType, QStringLiteral("timeout"));
    // Real time, to give a second request the chance to arrive. The clock stands still meanwhile,
    // so the check of the timers below shows too that no wait was begun.
    spinFor(300);
    QCOMPARE(rig.chat().requestCount(), 1);
    QCOMPARE(rig.clock.started(), QStringLiteral("0+1000"));
}

// The client does not start a new timer for each piece of data. It notes the time of the last
// bytes, and when the timer fires it waits for what is left. With bytes at 700 the timer of 1000
// finds 300 ms of silence and is set for 700 more; with bytes at 1400 the one at 1700 does the
// same. The call ends at 2400, a full second after the last comment.
void TestLlmService::streamStallTimesOut()
{
    Rig rig(m_crypto);
    rig.configure(QStringLiteral("openai"), QStringLiteral("gpt-4.1"), QStringLiteral("LIVE"), 1);
    // Keep-alive comments restart the wait; then nothing comes.
    ChatScript s = ChatScript::stream({Piece{ChatScript::deltaEvent(QStringLiteral("A")), 0ms, true},
                                       Piece{": ping\n\n", 0ms, true},
                                       Piece{": ping\n\n", 0ms, true},
                                       Piece{ChatScript::deltaEvent(QStringLiteral("never")), 0ms}});
    rig.chat().queue(s);
    Outcome out;
    auto handle = rig.startStream(out);
    spinUntil([&] { return out.chunks.size() == 1; });
    // The head's wait, then the wait for body bytes, both from the head.
    QCOMPARE(rig.clock.started(), QStringLiteral("0+1000 0+1000"));
    // Lets the stand-in, stalled after its last piece, send the next comment.
    auto keepAlive = [&] {
        if (!rig.chat().waitForStall(10s))
            return false;
        // Both counters are read before the release for the same reason as in streamDeadline(): a
        // change seen later has to come from this comment.
        const int reads = rig.clock.reads();
        const int timers = rig.clock.startedTimers();
        rig.chat().release();
        // The client has seen the comment once it notes the time or re-arms.
        const auto seen = [&] { return rig.clock.reads() > reads || rig.clock.startedTimers() > timers; };
        // The condition is asked again after the wait, so that a client that does not react makes
        // the helper return false and the test fail at the line that called it.
        spinUntil(seen);
        return seen();
    };
    rig.clock.step(700ms);
    QVERIFY(keepAlive());
    rig.clock.step(700ms); // at 1000: 300 ms quiet, 700 more to wait
    QCOMPARE(rig.clock.started(), QStringLiteral("0+1000 0+1000 1000+700"));
    QVERIFY(keepAlive());
    rig.clock.step(300ms); // at 1700: quiet since 1400
    QCOMPARE(rig.clock.started(), QStringLiteral("0+1000 0+1000 1000+700 1700+700"));
    // At 2399 the silence since 1400 is 999 ms, so the call still has to be open; one millisecond
    // later it is over.
    rig.clock.step(699ms);
    QVERIFY(!handle.future().isFinished());
    rig.clock.step(1ms);
    await(handle.future(), out);
    rig.chat().release();
    QCOMPARE(out.error, QStringLiteral("No data from the model for 1 seconds."));
    QCOMPARE(out.errorType, QStringLiteral("timeout"));
    QCOMPARE(out.chunks, QStringList{"A"});
}

void TestLlmService::streamDroppedConnection_data()
{
    // (A close right after the head, before any body byte, is not used here:
    // Qt may take it for an empty body that ended cleanly.)
    QTest::addColumn<bool>("insideALine");
    QTest::newRow("after a whole event") << false;
    QTest::newRow("inside an event line") << true;
}

// The connection is lost in the middle of an answer, which a stream does not repeat: the first
// chunks are already on the screen, and a second attempt would show them twice. The failure counts
// as "network" and is logged, and "C" is not sent at all.
void TestLlmService::streamDroppedConnection()
{
    QFETCH(bool, insideALine);
    Rig rig(m_crypto);
    const QByteArray b = ChatScript::deltaEvent(QStringLiteral("B"));
    // The fourth field of a Piece drops the connection after its bytes. With 20 bytes of "B" the
    // line is unfinished and has to be discarded; if the whole event got through, it is delivered
    // before the error, so the chunks are "A" and "B".
    ChatScript s = ChatScript::stream({Piece{ChatScript::deltaEvent(QStringLiteral("A")), 0ms},
                                       Piece{insideALine ? b.left(20) : b, 50ms, false, true},
                                       Piece{ChatScript::deltaEvent(QStringLiteral("C")), 0ms}});
    rig.chat().queue(s);
    const Outcome out = rig.stream();
    QCOMPARE(out.errorType, QStringLiteral("network"));
    QVERIFY(!out.error.isEmpty());
    QCOMPARE(out.chunks, insideALine ? QStringList{"A"} : (QStringList{"A", "B"}));
    QCOMPARE(rig.chat().requestCount(), 1);
    const auto lines = rig.logLines();
    QCOMPARE(int(lines.size()), 1);
    QCOMPARE(*m_crypto.decryptForCurrentUser(QString::fromStdString(lines[0]["status_enc"].get<std::string>())),
             QStringLiteral("error"));
}

void TestLlmService::cancelWaitingForTheHead()
{
    Rig rig(m_crypto);
    ChatScript s = ChatScript::deltas({QStringLiteral("late")});
    s.headDelay = std::chrono::milliseconds(kHangLimitMs); // only the cancel can end the call
    rig.chat().queue(s);
    QStringList chunks;
    auto handle = rig.service.startStreamingCall(kContext, std::nullopt, QStringLiteral("learn_init"),
                                                 QStringLiteral("p"), std::nullopt,
                                                 [&chunks](const QString &c) { chunks << c; });
    // The request is with the server and its head is held back, so the cancel has to break off a
    // connection that is waiting and not merely a call that has not begun.
    spinUntil([&] { return rig.chat().requestCount() == 1; });
    handle.cancel();
    Outcome out;
    await(handle.future(), out);
    QCOMPARE(out.error, QStringLiteral("Bad state: Request cancelled."));
    QVERIFY(chunks.isEmpty());
    const auto lines = rig.logLines();
    QCOMPARE(int(lines.size()), 1);
    QCOMPARE(*m_crypto.decryptForCurrentUser(QString::fromStdString(lines[0]["parse_error_enc"].get<std::string>())),
             QStringLiteral("Bad state: Request cancelled."));
}

void TestLlmService::cancelMidStream()
{
    Rig rig(m_crypto);
    ChatScript s = ChatScript::stream({Piece{ChatScript::deltaEvent(QStringLiteral("one")), 0ms},
                                       Piece{ChatScript::deltaEvent(QStringLiteral("two")), 300ms},
                                       Piece{ChatScript::deltaEvent(QStringLiteral("three")), 300ms},
                                       Piece{"data: [DONE]\n\n", 0ms}});
    rig.chat().queue(s);
    QStringList chunks;
    // Declared ahead of the handle because the callback refers to it, and filled in once the
    // handle exists. This relies on the callback running from the event loop and not inside
    // startStreamingCall(), where the function would still be empty.
    std::function<void()> cancel;
    auto handle = rig.service.startStreamingCall(kContext, std::nullopt, QStringLiteral("learn_init"),
                                                 QStringLiteral("p"), std::nullopt, [&](const QString &c) {
                                                     chunks << c;
                                                     // The client is in the middle of handing out a chunk
                                                     // when the cancel comes, so it must not go on with
                                                     // data it would otherwise still process. Nothing
                                                     // after "two" may reach the list.
                                                     if (c == QLatin1String("two"))
                                                         cancel(); // from inside the chunk callback
                                                 });
    // Captures a copy of the handle; each copy can cancel the same call.
    cancel = [handle] { handle.cancel(); };
    Outcome out;
    await(handle.future(), out);
    QCOMPARE(out.error, QStringLiteral("Bad state: Request cancelled."));
    // Longer than the 300 ms after which "three" would be sent, so a client still listening would
    // have delivered it by now.
    spinFor(500);
    QCOMPARE(chunks, (QStringList{"one", "two"}));
    const auto lines = rig.logLines();
    QCOMPARE(int(lines.size()), 1);
    QCOMPARE(*m_crypto.decryptForCurrentUser(QString::fromStdString(lines[0]["status_enc"].get<std::string>())),
             QStringLiteral("error"));
    QVERIFY(lines[0]["response_chars"].is_null());
    QVERIFY(rig.t.db->selectRows<LlmCall>().empty());
}

// The same cancel during the usual wait and during one set by the server. The second column holds
// the timers expected up to the cancel: the attempt's 5000 ms and then the wait.
void TestLlmService::cancelInTheOneSecondWait_data()
{
    QTest::addColumn<QByteArray>("retryAfter");
    QTest::addColumn<QString>("timers");
    QTest::newRow("one second") << QByteArray() << "0+5000 0+1000";
    QTest::newRow("30 s asked for by Retry-After") << QByteArray("30") << "0+5000 0+30000";
}

void TestLlmService::cancelInTheOneSecondWait()
{
    QFETCH(QByteArray, retryAfter);
    QFETCH(QString, timers);
    Rig rig(m_crypto);
    ChatScript busy = ChatScript::whole(503, "busy");
    if (!retryAfter.isEmpty())
        busy.headers << std::pair<QByteArray, QByteArray>("Retry-After", retryAfter);
    rig.chat().queue(busy);
    rig.chat().queue(ChatScript::answer(QStringLiteral("never")));
    auto handle = rig.startCall();
    spinUntil([&] { return rig.clock.startedTimers() == 2; });
    QCOMPARE(rig.clock.started(), timers);
    rig.clock.step(300ms); // the 503 has arrived; the wait runs
    // The clock stands still from here: only the cancel can end the wait.
    handle.cancel();
    Outcome out;
    await(handle.future(), out);
    QCOMPARE(out.error, QStringLiteral("Bad state: Request cancelled."));
    QCOMPARE(rig.clock.activeCount(), 0); // the wait went with the call
    // Moves past the longer wait of 30000 ms as well. A wait that had survived the cancel would
    // fire now and send the second request, which the count below would show.
    rig.clock.step(40000ms);
    spinFor(300);
    QCOMPARE(rig.chat().requestCount(), 1);
    QCOMPARE(rig.clock.started(), timers);
}

void TestLlmService::cancelBeforeStart()
{
    Rig rig(m_crypto);
    rig.chat().queue(ChatScript::answer(QStringLiteral("never")));
    auto handle = rig.service.startCall(kContext, std::nullopt, QStringLiteral("learn_init"), QStringLiteral("p"));
    // The cancel comes before the event loop has run again, so the call has not sent anything yet.
    // It must notice this before it goes to the network: the server is to see no request at all,
    // and not one that is broken off.
    handle.cancel();
    handle.cancel(); // twice is harmless
    Outcome out;
    await(handle.future(), out);
    QCOMPARE(out.error, QStringLiteral("Bad state: Request cancelled."));
    spinFor(200);
    QCOMPARE(rig.chat().requestCount(), 0);
}

// The first call runs in LIVE_RECORD and stores its answer; the second finds it by the hash of the
// URL, model, prompt name and prompt, none of which changes between them. The whole results are
// compared and not just the text, so a replay cannot be told from the call it repeats.
void TestLlmService::replayWithoutKeyOrNetwork()
{
    Rig rig(m_crypto);
    rig.chat().queue(ChatScript::answer(QStringLiteral("recorded answer")));
    const Outcome live = rig.call();
    QVERIFY2(live.result, qPrintable(live.error));
    rig.configure(QStringLiteral("openai"), QStringLiteral("gpt-4.1"), QStringLiteral("REPLAY"));
    // Without a key a live call would end with the message about the missing key, so success here
    // shows that a replay does not ask for one.
    rig.deleteKey();
    const int linesBefore = int(rig.logLines().size());
    const Outcome replay = rig.call();
    QVERIFY2(replay.result, qPrintable(replay.error));
    QCOMPARE(*replay.result, *live.result);
    QCOMPARE(rig.chat().requestCount(), 1);
    QCOMPARE(int(rig.logLines().size()), linesBefore); // nothing logged
}

void TestLlmService::streamingReplayIsOneChunk()
{
    Rig rig(m_crypto);
    rig.chat().queue(ChatScript::deltas({QStringLiteral("Hel"), QStringLiteral("lo")}));
    const Outcome live = rig.stream();
    QCOMPARE(live.chunks, (QStringList{"Hel", "lo"}));
    rig.configure(QStringLiteral("openai"), QStringLiteral("gpt-4.1"), QStringLiteral("REPLAY"));
    const Outcome replay = rig.stream();
    QVERIFY2(replay.result, qPrintable(replay.error));
    // The record keeps the joined text and not where the pieces were cut, so the callback gets
    // "Hello" once. A caller that builds its screen from chunks works the same in both modes.
    QCOMPARE(replay.chunks, QStringList{"Hello"});
    QCOMPARE(replay.result->responseText, QStringLiteral("Hello"));
}

void TestLlmService::replayMissAndForeignRecord()
{
    Rig rig(m_crypto);
    rig.configure(QStringLiteral("openai"), QStringLiteral("gpt-4.1"), QStringLiteral("REPLAY"));
    // Put together from the same parts that call() uses by default, so that the message can be
    // compared in full and the foreign row below gets exactly the hash that will be looked up.
    const QString hash = LlmHash::compute(rig.baseUrl(), QStringLiteral("gpt-4.1"), QStringLiteral("learn_init"),
                                          QStringLiteral("Teach fractions"));
    Outcome miss = rig.call();
    QCOMPARE(miss.error, QStringLiteral("Bad state: Replay miss for call hash: ") + hash);
    QVERIFY(rig.logLines().empty());

    // Recorded for another user: a miss too.
    LlmCallRepository other(*rig.t.db, m_otherUser);
    LlmCallInsert row;
    row.callHash = hash;
    row.promptName = QStringLiteral("learn_init");
    row.renderedPrompt = QStringLiteral("Teach fractions");
    row.model = QStringLiteral("gpt-4.1");
    row.baseUrl = rig.baseUrl();
    row.mode = QStringLiteral("LIVE_RECORD");
    row.responseText = QStringLiteral("theirs");
    other.insert(row);
    miss = rig.call();
    QCOMPARE(miss.error, QStringLiteral("Bad state: Replay miss for call hash: ") + hash);
    QCOMPARE(rig.chat().requestCount(), 0);
}

void TestLlmService::replayIgnoresCancel()
{
    Rig rig(m_crypto);
    rig.chat().queue(ChatScript::answer(QStringLiteral("kept")));
    QVERIFY(rig.call().result);
    rig.configure(QStringLiteral("openai"), QStringLiteral("gpt-4.1"), QStringLiteral("REPLAY"));
    auto handle = rig.service.startCall(kContext, std::nullopt, QStringLiteral("learn_init"),
                                        QStringLiteral("Teach fractions"));
    // A replay has nothing to break off, as it makes no request. Cancelling it therefore changes
    // nothing, unlike in cancelBeforeStart(), where the same step ends a live call.
    handle.cancel();
    Outcome out;
    await(handle.future(), out);
    QVERIFY2(out.result, qPrintable(out.error));
    QCOMPARE(out.result->responseText, QStringLiteral("kept"));
}

void TestLlmService::liveRecordsNothingButLogsOk()
{
    Rig rig(m_crypto);
    rig.configure(QStringLiteral("openai"), QStringLiteral("gpt-4.1"), QStringLiteral("LIVE"));
    rig.chat().queue(ChatScript::answer(QString::fromUtf8("Hi 你好")));
    const Outcome out = rig.call(std::nullopt, std::nullopt, QString::fromUtf8("Prompt 分数"));
    QVERIFY2(out.result, qPrintable(out.error));
    QVERIFY(rig.t.db->selectRows<LlmCall>().empty());
    const auto lines = rig.logLines();
    QCOMPARE(int(lines.size()), 1);
    const ordered_json &l = lines[0];
    auto plain = [&](const char *key) {
        return m_crypto.decryptForCurrentUser(QString::fromStdString(l[key].get<std::string>())).value_or("<none>");
    };
    QCOMPARE(plain("status_enc"), QStringLiteral("ok"));
    QCOMPARE(plain("mode_enc"), QStringLiteral("LIVE"));
    QCOMPARE(plain("model_enc"), QStringLiteral("gpt-4.1"));
    QCOMPARE(plain("base_url_enc"), rig.baseUrl());
    QCOMPARE(plain("prompt_name_enc"), QStringLiteral("learn_init"));
    QCOMPARE(plain("call_hash_enc"), out.result->callHash);
    QCOMPARE(plain("action_enc"), QStringLiteral("learn"));
    QVERIFY(l["parse_valid"].is_null());
    QVERIFY(l["parse_error_enc"].is_null());
    // Lengths are counted in characters and not in bytes: "Prompt " has 7 and the two Chinese
    // characters make 9, although UTF-8 needs 13 bytes. "Hi " and two more give the 5 of the
    // answer.
    QVERIFY(l["rendered_chars"] == 9);
    QVERIFY(l["response_chars"] == 5);
    QVERIFY(l["latency_ms"].is_number_integer());
    QVERIFY(l["teacher_id"] == 2);
    QVERIFY(l["student_id"] == 7);
    QVERIFY(l["course_version_id"] == 3);
    QVERIFY(l["session_id"] == 11);
    QVERIFY(l["kp_key"] == "1.2");
    QCOMPARE(out.result->model, QStringLiteral("gpt-4.1"));
    QCOMPARE(out.result->baseUrl, rig.baseUrl());
}

// The three calls use different prompts and so get different hashes, which keeps their records
// apart. They cover the three verdicts: passed, failed, and none because no schema was given. The
// verdict is stored with the record and written to the log, but it does not decide whether the
// call succeeds.
void TestLlmService::liveRecordStoresTheSchemaVerdict()
{
    const json schema = json::parse(R"({"type":"object","required":["teacher_message"]})");
    Rig rig(m_crypto);
    // The object is surrounded by chatter, as models like to do. The check is made on the object
    // found inside the text; the record keeps both, the object alone as responseJson and the full
    // answer as responseText.
    rig.chat().queue(ChatScript::answer(QStringLiteral("Sure: {\"teacher_message\":\"Hi\",\"b\":[1,2]} done")));
    const Outcome good = rig.call(std::nullopt, schema, QStringLiteral("good"));
    QVERIFY2(good.result, qPrintable(good.error));
    rig.chat().queue(ChatScript::answer(QStringLiteral("{\"other\":1}")));
    const Outcome bad = rig.call(std::nullopt, schema, QStringLiteral("bad"));
    QVERIFY2(bad.result, qPrintable(bad.error)); // a failed check does not fail the call
    rig.chat().queue(ChatScript::answer(QStringLiteral("plain")));
    QVERIFY(rig.call(std::nullopt, std::nullopt, QStringLiteral("none")).result);

    // Dereferences without a check, so a record has to exist for the hash. It is looked up through
    // the repository and not read from the table, which gives the decrypted texts.
    const auto recorded = [&](const QString &hash) { return *rig.calls.findByHash(hash); };
    const LlmCall g = recorded(good.result->callHash);
    QCOMPARE(g.parseValid, OptBool(true));
    QCOMPARE(g.parseError, OptText());
    QCOMPARE(g.responseJson, OptText(QStringLiteral("{\"teacher_message\":\"Hi\",\"b\":[1,2]}")));
    QCOMPARE(g.responseText, OptText(QStringLiteral("Sure: {\"teacher_message\":\"Hi\",\"b\":[1,2]} done")));
    QCOMPARE(g.renderedPrompt, QStringLiteral("good"));
    QCOMPARE(g.mode, QStringLiteral("LIVE_RECORD"));
    QCOMPARE(g.model, QStringLiteral("gpt-4.1"));
    QCOMPARE(g.baseUrl, rig.baseUrl());
    QCOMPARE(g.teacherId, OptInt(2));
    QCOMPARE(g.studentId, OptInt(7));
    QCOMPARE(g.sessionId, OptInt(11));
    QCOMPARE(g.courseVersionId, OptInt(3));
    QCOMPARE(g.kpKey, OptText(QStringLiteral("1.2")));
    QCOMPARE(g.action, OptText(QStringLiteral("learn")));
    QVERIFY(g.latencyMs && *g.latencyMs >= 0);
    const LlmCall b = recorded(bad.result->callHash);
    QCOMPARE(b.parseValid, OptBool(false));
    QVERIFY(b.parseError && !b.parseError->isEmpty());
    // The answer was a proper JSON object, only without the required key. Since it failed the
    // check it is not stored as JSON; parseError holds the reason instead.
    QCOMPARE(b.responseJson, OptText());
    // The result of the third call was not kept, so its hash is computed anew from the same parts.
    const LlmCall n = recorded(LlmHash::compute(rig.baseUrl(), QStringLiteral("gpt-4.1"), QStringLiteral("learn_init"),
                                                QStringLiteral("none")));
    QCOMPARE(n.parseValid, OptBool());
    const auto lines = rig.logLines();
    QCOMPARE(int(lines.size()), 3);
    QVERIFY(lines[0]["parse_valid"] == true);
    QVERIFY(lines[1]["parse_valid"] == false);
    QVERIFY(lines[2]["parse_valid"].is_null());
}

void TestLlmService::errorLineOnFailure()
{
    Rig rig(m_crypto);
    rig.chat().queue(ChatScript::whole(400, "nope"));
    // Five characters, so that the log's count of the prompt can be told from that of other
    // fields. Even for a failed call the prompt's length, the latency and the hash are written;
    // only what depends on an answer is null.
    const Outcome out = rig.call(std::nullopt, std::nullopt, QStringLiteral("12345"));
    QCOMPARE(out.error, QStringLiteral("HTTP 400: nope"));
    const auto lines = rig.logLines();
    QCOMPARE(int(lines.size()), 1);
    const ordered_json &l = lines[0];
    QCOMPARE(*m_crypto.decryptForCurrentUser(QString::fromStdString(l["status_enc"].get<std::string>())),
             QStringLiteral("error"));
    QCOMPARE(*m_crypto.decryptForCurrentUser(QString::fromStdString(l["parse_error_enc"].get<std::string>())),
             QStringLiteral("HTTP 400: nope"));
    QCOMPARE(*m_crypto.decryptForCurrentUser(QString::fromStdString(l["mode_enc"].get<std::string>())),
             QStringLiteral("LIVE_RECORD"));
    QVERIFY(l["parse_valid"].is_null());
    QVERIFY(l["response_chars"].is_null());
    QVERIFY(l["rendered_chars"] == 5);
    QVERIFY(l["latency_ms"].is_number_integer());
    QVERIFY(!l["call_hash_enc"].is_null());
    QVERIFY(rig.t.db->selectRows<LlmCall>().empty());

    // Recording fails without a signed-in user: the call fails, logs nothing
    // (the log cannot be written either) and stores nothing.
    LogCryptoService nobody;
    // A second set of repositories and service on the Rig's files, with a crypto service that was
    // never activated. The model answers well, so what fails is the storing afterwards, and the
    // caller gets that error instead of the answer.
    LlmCallRepository calls(*rig.t.db, nobody);
    LlmLogRepository log(rig.settings, nobody);
    LlmService service(rig.settings, *rig.keys.service, calls, log, rig.validator);
    rig.chat().queue(ChatScript::answer(QStringLiteral("fine")));
    Outcome signedOut;
    await(service.startCall(kContext, std::nullopt, QStringLiteral("learn_init"), QStringLiteral("x")).future(),
          signedOut);
    QCOMPARE(signedOut.error,
             QStringLiteral("Bad state: Encrypted logging requires an authenticated user session."));
    QVERIFY(rig.t.db->selectRows<LlmCall>().empty());
    // Still the one line of the first failure above: the second call has added none.
    QCOMPARE(int(rig.logLines().size()), 1);
}

void TestLlmService::missingKey()
{
    Rig rig(m_crypto);
    rig.deleteKey();
    rig.chat().queue(ChatScript::answer(QStringLiteral("never")));
    // The key is looked for before anything is sent. Unlike the failures further up, this one
    // leaves no line in the log either, as no call to the model took place.
    const Outcome out = rig.stream();
    QCOMPARE(out.error, QStringLiteral("Bad state: Missing API key. Set it in Settings."));
    QCOMPARE(rig.chat().requestCount(), 0);
    QVERIFY(rig.logLines().empty());
}

void TestLlmService::modelArgument_data()
{
    QTest::addColumn<QString>("argument"); // "-" for none
    QTest::addColumn<QString>("used");
    QTest::newRow("none") << "-" << "deepseek-chat";
    QTest::newRow("blank") << "   " << "deepseek-chat";
    QTest::newRow("padded") << "  gpt-4.1 " << "gpt-4.1";
}

// The model that was really used has to be the same in the result, in the hash and in the request.
// If the padded name went into the hash and the trimmed one to the provider, a later replay would
// look under the wrong hash.
void TestLlmService::modelArgument()
{
    QFETCH(QString, argument);
    QFETCH(QString, used);
    Rig rig(m_crypto);
    rig.configure(QStringLiteral("deepseek"), QStringLiteral("deepseek-chat"), QStringLiteral("LIVE"));
    rig.chat().queue(ChatScript::answer(QStringLiteral("x")));
    const Outcome out = rig.call(argument == QLatin1String("-") ? std::nullopt : std::optional<QString>(argument));
    QVERIFY2(out.result, qPrintable(out.error));
    QCOMPARE(out.result->model, used);
    QCOMPARE(out.result->callHash,
             LlmHash::compute(rig.baseUrl(), used, QStringLiteral("learn_init"), QStringLiteral("Teach fractions")));
    const ordered_json body = ordered_json::parse(rig.chat().requests().at(0).body.toStdString());
    QVERIFY(body["model"] == used.toStdString());
}

namespace {
// Messages of the model client's console category, while catching.
QStringList *llmConsoleSeen = nullptr;
QtMessageHandler llmConsolePrevious = nullptr;

void llmConsoleCatch(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // The category may be null and is checked before it is compared. Caught messages are not
    // passed on, so that the list alone shows them; messages of other categories still reach the
    // test's own output.
    if (llmConsoleSeen && context.category && qstrcmp(context.category, "brightlore.llm") == 0)
        llmConsoleSeen->append(text);
    else if (llmConsolePrevious)
        llmConsolePrevious(type, context, text);
}
} // namespace

void TestLlmService::consoleLine()
{
    Rig rig(m_crypto); // LIVE_RECORD: the replay below finds the record
    // Off unless a developer turns it on: a turn writes nothing to the console.
    QLoggingCategory::setFilterRules(QString());
    {
        QStringList seen;
        llmConsoleSeen = &seen;
        llmConsolePrevious = qInstallMessageHandler(llmConsoleCatch);
        rig.chat().queue(ChatScript::answer(QStringLiteral("Hello\nthere")));
        // The outcome is only kept here and checked after the handler is back. QVERIFY leaves the
        // function when it fails, and the handler would stay installed with a pointer to a list
        // that no longer exists.
        const bool answered = rig.call().result.has_value();
        qInstallMessageHandler(llmConsolePrevious);
        llmConsoleSeen = nullptr;
        QVERIFY(answered);
        QVERIFY2(seen.isEmpty(), qPrintable(seen.join(QLatin1Char('\n'))));
    }

    QLoggingCategory::setFilterRules(QStringLiteral("brightlore.llm.info=true"));
    rig.chat().queue(ChatScript::answer(QStringLiteral("Hello\nthere")));
    const QString hash = LlmHash::compute(rig.baseUrl(), QStringLiteral("gpt-4.1"), QStringLiteral("learn_init"),
                                          QStringLiteral("Teach fractions"));
    // Has to be announced before the call. Qt Test then expects exactly this text and fails the
    // test if it does not come. The tag reads LIVE although the mode is LIVE_RECORD, and the line
    // break of the answer is printed as it is.
    QTest::ignoreMessage(QtInfoMsg, qPrintable(QStringLiteral("[LLM][LIVE][learn_init][%1] response:\nHello\nthere").arg(hash)));
    QVERIFY(rig.call().result);
    rig.configure(QStringLiteral("openai"), QStringLiteral("gpt-4.1"), QStringLiteral("REPLAY"));
    // Queued but not to be fetched: were the replay to ask the server, the printed text would be
    // "unused" and the expected message would be missing.
    rig.chat().queue(ChatScript::answer(QStringLiteral("unused")));
    QTest::ignoreMessage(QtInfoMsg, qPrintable(QStringLiteral("[LLM][REPLAY][learn_init][%1] response:\nHello\nthere").arg(hash)));
    QVERIFY(rig.call().result);
    // The rules hold for the whole process, so the one from initTestCase() is put back to keep the
    // output quiet for what runs afterwards.
    QLoggingCategory::setFilterRules(QStringLiteral("brightlore.llm.info=false"));
}

// Starts an application object with an event loop but no graphical part, which the timers, sockets
// and coroutines need. The class with Q_OBJECT stands in this source and not in a header, so its
// generated code has to be included below it.
QTEST_GUILESS_MAIN(TestLlmService)
#include "tst_llm_service.moc"
