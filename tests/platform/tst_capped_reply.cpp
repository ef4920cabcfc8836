/*
 * Runs CappedReply against a loopback HTTP peer and checks how it ends, whether that counts as an
 * answer and how many body bytes the reader gets. A SteppedPeer thread does the serving: the test
 * queues steps, the thread performs them in order, and shared flags report back what was read,
 * sent or lost. exchange() plays one script on the test's event loop, holding each step back until
 * the client has met the event before it, and fills an Outcome for the test to compare. The time
 * bounds run on a clock that the test moves by hand. The last test deletes the manager under a
 * waiting coroutine.
 */
#include "platform/capped_reply.h"
#include "platform/curl_http.h"
#include "platform/timer_source.h"
#include "support/hang_limit.h"
#include "support/manual_timer_source.h"

#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// One 600-byte chunk stays under it, a second passes it (1200), and 600 + 400 lands on it exactly;
// the rows below rely on these sums.
constexpr qint64 kCap = 1000;

// An HTTP peer that answers one request with exactly the bytes the test
// hands it, step by step, so the order in which the client meets headers,
// data, the end and a lost connection is the test's choice.
class SteppedPeer {
public:
    // Flood ignores the bytes of its step and sends chunks of its own. Close and Reset both end
    // the serving loop; Reset drops the connection abruptly instead of ending it in order.
    enum class Kind { Write, Close, Reset, Flood };

    SteppedPeer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port stays 0 and the kernel picks a free one; getsockname() reads it back
        // for url().
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Started last: serve() goes straight to accept(), which needs the socket bound and
        // listening.
        m_thread = std::thread([this] { serve(); });
    }

    // Gets serve() out of each place where it can block, then joins it. The queued Close ends a
    // connection once the steps before it are done, m_stopping ends a wait on an empty queue, and
    // on Linux shutdown() wakes an accept() that no client came to. A flood still running is
    // waited for, so the client should be gone by then.
    ~SteppedPeer()
    {
        push(Kind::Close, {});
        {
            std::lock_guard lock(m_mutex);
            // Set under the mutex, so that it cannot slip in between the thread's look at the
            // condition and its going to sleep, which would lose the wake-up.
            m_stopping = true;
        }
        m_wake.notify_all();
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/answer").arg(m_port)); }

    void push(Kind kind, QByteArray bytes)
    {
        {
            std::lock_guard lock(m_mutex);
            m_steps.push_back({kind, std::move(bytes)});
        }
        m_wake.notify_all();
    }

    bool requestRead() const { return m_requestRead; }
    // True once the queue is empty and the last step has been carried out. That means the kernel
    // has taken the bytes, not that the client has read them. A popped step cannot look idle,
    // since m_busy is set under the same lock that pops it.
    bool idle() const
    {
        std::lock_guard lock(m_mutex);
        return m_steps.empty() && !m_busy;
    }
    bool peerGone() const { return m_peerGone; }
    qint64 written() const { return m_written; }

private:
    struct Step {
        Kind kind;
        QByteArray bytes;
    };

    // Runs on m_thread and serves a single connection: it reads up to the blank line that ends the
    // request's head, without waiting for a body, and then performs steps until Close, Reset or a
    // stop with nothing queued.
    void serve()
    {
        const int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0)
            return;
        QByteArray request;
        char buffer[4096];
        // The head may come split over several reads, so the whole of what has arrived is searched
        // each time.
        while (!request.contains("\r\n\r\n")) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            request.append(buffer, got);
        }
        m_requestRead = true;
        for (;;) {
            Step step;
            {
                std::unique_lock lock(m_mutex);
                // The step before is finished only here, under the lock that also guards the
                // queue, so idle() sees both change together.
                m_busy = false;
                m_wake.wait(lock, [this] { return !m_steps.empty() || m_stopping; });
                // Woken with nothing queued means stopping; steps still queued at that moment are
                // performed first.
                if (m_steps.empty())
                    break;
                step = std::move(m_steps.front());
                m_steps.pop_front();
                m_busy = true;
            }
            if (step.kind == Kind::Write) {
                writeAll(client, step.bytes);
            } else if (step.kind == Kind::Flood) {
                // Chunks until the client hangs up; 256 MiB at the most.
                const QByteArray chunk = "10000\r\n" + QByteArray(0x10000, 'x') + "\r\n";
                // A chunk carries 0x10000 = 65536 bytes. The first failed send sets m_peerGone and
                // ends the loop; the bound on m_written ends it for a client that keeps reading.
                while (!m_peerGone && m_written < (qint64(256) << 20))
                    writeAll(client, chunk);
            } else {
                if (step.kind == Kind::Reset) {
                    // Lingering switched on with a time of 0 makes close() drop unsent data and
                    // send a reset in place of the normal end.
                    const linger abrupt{1, 0};
                    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
                }
                break;
            }
        }
        ::close(client);
        // Steps that were never reached are dropped, so idle() turns true once the connection has
        // ended and a test waiting for it goes on. A step pushed after this point stays queued and
        // keeps idle() false.
        std::lock_guard lock(m_mutex);
        m_steps.clear();
        m_busy = false;
    }

    // Repeats send() until all bytes are taken, since one call may take only a part. On failure it
    // drops the rest and marks the peer gone, which is also what stops a flood.
    void writeAll(int client, const QByteArray &bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise
            // SIGPIPE and end the whole test process.
            const ssize_t sent = ::send(client, bytes.constData() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0) {
                m_peerGone = true;
                return;
            }
            done += sent;
            m_written += sent;
        }
    }

    int m_listener = -1;
    quint16 m_port = 0;
    // Assigned in the constructor's body, when the members below exist. Started from an
    // initializer here, it could reach the mutex and the queue before they are constructed.
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Step> m_steps;
    // Guarded by m_mutex, like m_steps and m_stopping.
    bool m_busy = false;
    bool m_stopping = false;
    // The three atomics are written by the serving thread and polled by the test without the
    // mutex.
    std::atomic<bool> m_requestRead{false};
    std::atomic<bool> m_peerGone{false};
    std::atomic<qint64> m_written{0};
};

// `framing` brings its own line end; the last "\r\n" is the blank line that closes the head.
QByteArray headOf(int status, const QByteArray &framing)
{
    return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: text/plain\r\n" + framing + "\r\n";
}
QByteArray chunkedHead(int status) { return headOf(status, "Transfer-Encoding: chunked\r\n"); }
// The length is only declared. Rows pass one that differs from what is then sent, such as 900
// before 600 bytes.
QByteArray lengthHead(int status, qint64 length)
{
    return headOf(status, "Content-Length: " + QByteArray::number(length) + "\r\n");
}
// The size line is hexadecimal: 600 bytes go out as "258", the data and a line end.
QByteArray chunkOf(qint64 bytes)
{
    return QByteArray::number(bytes, 16) + "\r\n" + QByteArray(bytes, 'b') + "\r\n";
}
// A chunk of size 0 and an empty trailer: the regular end of a chunked body.
const QByteArray kLastChunk = "0\r\n\r\n";

// What the client must have met before the next step goes out.
enum class Until { Nothing, Headers, Bytes600, Finished };

// `until` is waited for after this step has been sent and before the next one goes out.
struct PeerStep {
    SteppedPeer::Kind kind;
    QByteArray bytes;
    Until until;
};
using PeerScript = QList<PeerStep>;

PeerStep writes(QByteArray bytes, Until until = Until::Nothing)
{
    return {SteppedPeer::Kind::Write, std::move(bytes), until};
}
PeerStep ends(SteppedPeer::Kind kind) { return {kind, {}, Until::Nothing}; }

// Where a handler of the caller's own aborts the reply.
enum class CallerAbort { Never, OnHeaders, OnData };

// How the test reads the answer: its body kept, its 2xx body handed to a
// sink, or an error body cut at the cap.
enum class Reading { Keep, Sink, CutErrors };

} // namespace

// These stand outside the unnamed namespace because the macro specializes a Qt template, which has
// to happen at global scope. They let the types travel in test data columns.
Q_DECLARE_METATYPE(PeerScript)
Q_DECLARE_METATYPE(CallerAbort)
Q_DECLARE_METATYPE(Reading)
Q_DECLARE_METATYPE(CappedReply::End)

namespace {

// Passed to exchange() by reference, because the QtTest macros there leave with a plain return and
// so need a void function. After such an early return it still holds these defaults.
struct Outcome {
    CappedReply::End end = CappedReply::End::Running;
    bool answered = false;
    QByteArray body; // kept, or as the sink got it
};

// Sends one request to `peer` and reads its answer with a cap of kCap; the
// script's steps go out one after another, each once the client has met what
// it waits for.
void exchange(SteppedPeer &peer, const QByteArray &method, const PeerScript &script, CallerAbort callerAbort,
              Reading reading, Outcome &out)
{
    CurlAccessManager network;
    QNetworkRequest request(peer.url());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    // A QPointer, so that the checks after the wait see null and not a dangling pointer should the
    // reply be gone by then.
    QPointer<QNetworkReply> reply =
        method == "GET" ? network.get(request) : network.sendCustomRequest(request, method, QByteArray("{}"));
    bool headersSeen = false;
    qint64 received = 0;
    // Ahead of the capped reader, which takes everything that arrives.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        headersSeen = true;
        if (callerAbort == CallerAbort::OnHeaders)
            reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        // Adds up what is unread at each signal. This counts every byte once only because the
        // reader empties the reply in between: with 600 bytes left lying, 400 more would add 1000.
        received += reply->bytesAvailable();
        if (callerAbort == CallerAbort::OnData)
            reply->abort();
    });
    CappedReply::Limits limits;
    limits.answerBytes = kCap;
    limits.errorBytes = kCap;
    limits.cutErrorBody = reading == Reading::CutErrors;
    CappedReply capped(reply, limits, TimerSource::system(),
                       reading == Reading::Sink ? CappedReply::Sink([&out](const QByteArray &piece) {
                           out.body += piece;
                           return true;
                       })
                                                : CappedReply::Sink());

    QTRY_VERIFY_WITH_TIMEOUT(peer.requestRead(), kHangLimitMs);
    for (const PeerStep &step : script) {
        peer.push(step.kind, step.bytes);
        // A flood goes idle only after the client hangs up or its bound is reached, so it is not
        // waited for. It must be the last step of a script: the break leaves out whatever follows.
        if (step.kind == SteppedPeer::Kind::Flood)
            break;
        // Waiting runs the event loop, so the client reads along while the peer sends.
        QTRY_VERIFY_WITH_TIMEOUT(peer.idle(), kHangLimitMs);
        switch (step.until) {
        case Until::Nothing:
            break;
        case Until::Headers:
            // The reply may end before the awaited event, by an abort or a refusal; without the
            // second condition such a row would run into the time limit.
            QTRY_VERIFY_WITH_TIMEOUT(headersSeen || reply->isFinished(), kHangLimitMs);
            break;
        case Until::Bytes600:
            QTRY_VERIFY_WITH_TIMEOUT(received >= 600 || reply->isFinished(), kHangLimitMs);
            break;
        case Until::Finished:
            QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kHangLimitMs);
            break;
        }
    }
    bool ended = false;
    // The lambda has a name because the coroutine reaches its captures through the closure object,
    // which must therefore outlive the coroutine.
    const auto wait = [&]() -> QCoro::Task<> {
        co_await capped;
        ended = true;
    };
    // The body runs at once up to the co_await, possibly on a reply that has already ended; the
    // waiter has to be resumed in that case too.
    auto task = wait();
    QTRY_VERIFY_WITH_TIMEOUT(ended, kHangLimitMs);
    // The reply was aborted before the waiter went on.
    if (reply)
        QVERIFY(reply->isFinished());
    out.end = capped.end();
    out.answered = capped.answered();
    // With a sink the pieces are already in out.body, and assigning takeBody() would overwrite
    // them.
    if (reading != Reading::Sink)
        out.body = capped.takeBody();
    delete reply;
}

} // namespace

class TestCappedReply : public QObject {
    Q_OBJECT
private slots:
    // QtTest calls the _data slot first and then the slot of the same name once for each row
    // added.
    void capHoldsForEveryOrderOfEvents_data();
    void capHoldsForEveryOrderOfEvents();
    void boundsOnTime_data();
    void boundsOnTime();
    void managerGoneLeavesTheWaiter_data();
    void managerGoneLeavesTheWaiter();
};

void TestCappedReply::capHoldsForEveryOrderOfEvents_data()
{
    using K = SteppedPeer::Kind;
    using End = CappedReply::End;
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<PeerScript>("script");
    QTest::addColumn<CallerAbort>("callerAbort");
    QTest::addColumn<Reading>("reading");
    QTest::addColumn<CappedReply::End>("end");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<qint64>("bodyBytes"); // what the reader was handed

    // Nothing is waited for after the second chunk, which brings the body to 1200 bytes, so the
    // flood may start before or after the client has refused.
    const PeerScript pastTheCapInSteps{writes(chunkedHead(200), Until::Headers), writes(chunkOf(600), Until::Bytes600),
                                       writes(chunkOf(600)), ends(K::Flood)};
    // Over the cap: refused whatever the order, and the peer is cut off
    // long before it could send everything. A request with a body starts
    // later than one without: Qt's network side must hold back for both.
    for (const QByteArray &method : {QByteArray("GET"), QByteArray("POST")}) {
        // Puts the method before the name, which keeps the rows of the two passes apart.
        const auto row = [&method](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(QString::fromLatin1(method) + u' ' + QLatin1String(name)));
        };
        row("the head and endless chunks at once")
            << method << PeerScript{writes(chunkedHead(200)), ends(K::Flood)} << CallerAbort::Never << Reading::Keep
            << End::TooLarge << false << 0LL;
        // The head declares 104857600 bytes. Since the body is framed by length here, the flood's
        // chunk size lines are plain body data.
        row("declared length over the cap, then endless data")
            << method << PeerScript{writes(lengthHead(200, 100LL << 20), Until::Headers), ends(K::Flood)}
            << CallerAbort::Never << Reading::Keep << End::TooLarge << false << 0LL;
        row("chunks pass the cap one step at a time")
            << method << pastTheCapInSteps << CallerAbort::Never << Reading::Keep << End::TooLarge << false << 0LL;
        // The sink gets the first 600 bytes and then 400 of the next 600. The end is still
        // TooLarge, so what a sink holds is not yet an answer.
        row("endless chunks into a sink, which gets no more than the cap")
            << method << pastTheCapInSteps << CallerAbort::Never << Reading::Sink << End::TooLarge << false << kCap;
        row("endless error body, cut at the cap and kept as the answer")
            << method << PeerScript{writes(chunkedHead(500), Until::Headers), ends(K::Flood)} << CallerAbort::Never
            << Reading::CutErrors << End::Finished << true << kCap;
    }
    const QByteArray get("GET");
    // The client can read the excess and the regular end in one go; the excess must win over the
    // finish.
    QTest::newRow("over the cap and the end in one write")
        << get << PeerScript{writes(chunkedHead(200) + chunkOf(1500) + kLastChunk, Until::Finished)}
        << CallerAbort::Never << Reading::Keep << End::TooLarge << false << 0LL;
    QTest::newRow("error status over the cap, then the connection closes")
        << get << PeerScript{writes(chunkedHead(500) + chunkOf(1500)), ends(K::Close)} << CallerAbort::Never
        << Reading::Keep << End::TooLarge << false << 0LL;
    QTest::newRow("error status over the cap, then the connection is reset")
        << get << PeerScript{writes(chunkedHead(500), Until::Headers), writes(chunkOf(1500)), ends(K::Reset)}
        << CallerAbort::Never << Reading::Keep << End::TooLarge << false << 0LL;
    QTest::newRow("declared length over the cap with the whole body at once")
        << get << PeerScript{writes(lengthHead(500, 1500) + QByteArray(1500, 'b'), Until::Finished)}
        << CallerAbort::Never << Reading::Keep << End::TooLarge << false << 0LL;
    // The same bytes as in the row above, but cutErrorBody turns the refusal into an answer made
    // of the first 1000 bytes.
    QTest::newRow("error body with its length over the cap, cut")
        << get << PeerScript{writes(lengthHead(500, 1500) + QByteArray(1500, 'b'), Until::Finished)}
        << CallerAbort::Never << Reading::CutErrors << End::Finished << true << kCap;

    // A body that never ended is not an answer, even an error's.
    QTest::newRow("error body under the cap, connection lost mid-body")
        << get << PeerScript{writes(chunkedHead(500) + chunkOf(600), Until::Bytes600), ends(K::Close)}
        << CallerAbort::Never << Reading::Keep << End::Finished << false << 0LL;
    // The declared 900 bytes are under the cap, so the length itself is no reason to refuse; only
    // the missing 300 bytes spoil the answer.
    QTest::newRow("declared length not reached before the connection closes")
        << get << PeerScript{writes(lengthHead(200, 900) + QByteArray(600, 'b'), Until::Bytes600), ends(K::Close)}
        << CallerAbort::Never << Reading::Keep << End::Finished << false << 0LL;

    // The caller's own abort, inside the reply's signals.
    QTest::newRow("caller aborts on the headers")
        << get << PeerScript{writes(chunkedHead(200), Until::Headers), ends(K::Flood)} << CallerAbort::OnHeaders
        << Reading::Keep << End::Finished << false << 0LL;
    QTest::newRow("caller aborts on the first data")
        << get << PeerScript{writes(chunkedHead(200) + chunkOf(600), Until::Bytes600), ends(K::Flood)}
        << CallerAbort::OnData << Reading::Keep << End::Finished << false << 0LL;

    // At the cap: the whole body, however it came.
    QTest::newRow("exactly the cap, chunked, in steps")
        << get
        << PeerScript{writes(chunkedHead(200), Until::Headers), writes(chunkOf(600), Until::Bytes600),
                      writes(chunkOf(400) + kLastChunk, Until::Finished)}
        << CallerAbort::Never << Reading::Keep << End::Finished << true << kCap;
    QTest::newRow("exactly the cap into a sink")
        << get
        << PeerScript{writes(chunkedHead(200), Until::Headers), writes(chunkOf(600), Until::Bytes600),
                      writes(chunkOf(400) + kLastChunk, Until::Finished)}
        << CallerAbort::Never << Reading::Sink << End::Finished << true << kCap;
    // A declared length of 1000 equals the cap and must pass: only more than the cap is refused.
    QTest::newRow("exactly the cap with its length, then the connection closes")
        << get
        << PeerScript{writes(lengthHead(404, kCap) + QByteArray(kCap, 'b'), Until::Finished), ends(K::Close)}
        << CallerAbort::Never << Reading::Keep << End::Finished << true << kCap;
    QTest::newRow("error body under the cap, then the end")
        << get << PeerScript{writes(chunkedHead(500) + chunkOf(600), Until::Bytes600), writes(kLastChunk, Until::Finished)}
        << CallerAbort::Never << Reading::CutErrors << End::Finished << true << 600LL;
}

void TestCappedReply::capHoldsForEveryOrderOfEvents()
{
    QFETCH(QByteArray, method);
    QFETCH(PeerScript, script);
    QFETCH(CallerAbort, callerAbort);
    QFETCH(Reading, reading);
    QFETCH(CappedReply::End, end);
    QFETCH(bool, answered);
    QFETCH(qint64, bodyBytes);

    SteppedPeer peer;
    Outcome out;
    exchange(peer, method, script, callerAbort, reading, out);
    // A failed check inside exchange() leaves only that function. Without this return the row
    // would go on to compare an unfilled Outcome.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(out.end, end);
    QCOMPARE(out.answered, answered);
    QCOMPARE(out.body.size(), bodyBytes);
    // Each expected body is a run of one letter, 'b' from chunkOf() or 'x' from a flood, so chunk
    // framing that leaked into it would show.
    if (bodyBytes > 0)
        QCOMPARE(out.body, QByteArray(bodyBytes, out.body.front()));
    // An endless answer was cut off: the peer could not send more than what
    // the buffers on the way hold.
    QTRY_VERIFY_WITH_TIMEOUT(peer.peerGone() || peer.idle(), kHangLimitMs);
    // A client that read on would let the flood run to 256 MiB; 32 MiB leaves ample room for
    // socket buffers and stays far below that.
    QVERIFY2(peer.written() < (qint64(32) << 20), qPrintable(QString::number(peer.written())));
}

void TestCappedReply::boundsOnTime_data()
{
    using End = CappedReply::End;
    QTest::addColumn<bool>("head");            // the peer sends the head at once
    QTest::addColumn<int>("pieces");           // then this many 100-byte chunks, one per step
    QTest::addColumn<int>("stepMs");           // the clock moves on this far after each
    QTest::addColumn<int>("thenMs");           // and this far at the end, with nothing sent
    QTest::addColumn<CappedReply::End>("end"); // Running: still going

    // Limits: head 5 s, silence 2 s, deadline 10 s plus 0.1 s per 100 bytes moved.
    QTest::newRow("no head in time") << false << 0 << 0 << 5000 << End::HeadTimeout;
    // One millisecond short of the head bound, and well past the 2 s of silence, which therefore
    // do not count before the head.
    QTest::newRow("no head yet") << false << 0 << 0 << 4999 << End::Running;
    // The clock stands still while the head arrives, so the silence is measured from 0 and ends
    // the reply at exactly 2000 ms.
    QTest::newRow("a silence after the head") << true << 0 << 0 << 2000 << End::Silent;
    // 6 s in all, never 2 s without a piece.
    QTest::newRow("a flowing body is no silence") << true << 4 << 1500 << 0 << End::Running;
    // The last piece comes at 10.5 s; 800 bytes put the deadline at 10.8 s.
    QTest::newRow("a drip meets its deadline") << true << 8 << 1500 << 0 << End::PastDeadline;
    // 10.6 s, against a deadline put off to 10.7 s by 700 bytes.
    QTest::newRow("the bytes moved put the deadline off") << true << 7 << 1500 << 100 << End::Running;
}

void TestCappedReply::boundsOnTime()
{
    QFETCH(bool, head);
    QFETCH(int, pieces);
    QFETCH(int, stepMs);
    QFETCH(int, thenMs);
    QFETCH(CappedReply::End, end);

    // Declared first and so destroyed last: the manager and its connection are gone before the
    // peer joins its thread.
    SteppedPeer peer;
    ManualTimerSource clock;
    CurlAccessManager network;
    QPointer<QNetworkReply> reply = network.get(QNetworkRequest(peer.url()));
    qint64 received = 0;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] { received += reply->bytesAvailable(); });
    CappedReply::Limits limits;
    // Far above the 800 bytes that the longest row sends, so only time can end these replies.
    limits.answerBytes = 1 << 20;
    limits.errorBytes = 1 << 20;
    limits.headWait = 5s;
    limits.silence = 2s;
    limits.deadline = 10s;
    limits.deadlineBytesPerSecond = 1000;
    CappedReply capped(reply, limits, clock);
    QTRY_VERIFY_WITH_TIMEOUT(peer.requestRead(), kHangLimitMs);
    if (head) {
        peer.push(SteppedPeer::Kind::Write, chunkedHead(200));
        // The head must have been seen before the clock moves, or the step would count against the
        // head bound.
        QTRY_VERIFY_WITH_TIMEOUT(capped.headSeen(), kHangLimitMs);
    }
    // Stops as soon as a bound has ended the reply, since the wait for the next piece could then
    // never be met.
    for (int i = 0; i < pieces && capped.end() == CappedReply::End::Running; ++i) {
        peer.push(SteppedPeer::Kind::Write, chunkOf(100));
        // The piece must be counted before the clock moves on; otherwise the advance would be
        // judged by the older silence and deadline.
        QTRY_VERIFY_WITH_TIMEOUT(capped.bodyBytes() >= 100 * (i + 1), kHangLimitMs);
        clock.advance(std::chrono::milliseconds(stepMs));
    }
    clock.advance(std::chrono::milliseconds(thenMs));
    QCOMPARE(capped.end(), end);
    if (end != CappedReply::End::Running)
        QTRY_VERIFY_WITH_TIMEOUT(!reply || reply->isFinished(), kHangLimitMs);
    peer.push(SteppedPeer::Kind::Close, {});
}

void TestCappedReply::managerGoneLeavesTheWaiter_data()
{
    QTest::addColumn<bool>("answerEnded");
    QTest::newRow("mid-answer") << false;
    QTest::newRow("after the answer, before the waiter went on") << true;
}

// A manager deleted before the waiter went on takes its replies along, and
// whoever owned it is gone too: its waiting frame is left as it is.
void TestCappedReply::managerGoneLeavesTheWaiter()
{
    QFETCH(bool, answerEnded);
    SteppedPeer peer;
    auto network = std::make_unique<CurlAccessManager>();
    // Not to be touched once the manager has gone, as the reply goes with it.
    QNetworkReply *reply = network->get(QNetworkRequest(peer.url()));
    QObject context;
    if (answerEnded) {
        // Ahead of the reader: the manager goes from the event loop before
        // the waiter would.
        QObject::connect(reply, &QNetworkReply::finished, &context, [&] {
            // Queued, because deleting the manager at once would delete the reply while it is
            // still emitting finished().
            QMetaObject::invokeMethod(&context, [&] { network.reset(); }, Qt::QueuedConnection);
        });
    }
    CappedReply::Limits limits;
    limits.answerBytes = kCap;
    limits.errorBytes = kCap;
    // On the system's clock, and shorter than the 1500 ms waited at the end, so a timer left
    // running would fire within the test.
    limits.deadline = 1s;
    CappedReply capped(reply, limits, TimerSource::system());
    bool resumed = false;
    const auto wait = [&]() -> QCoro::Task<> {
        co_await capped;
        resumed = true;
    };
    auto task = wait();
    QTRY_VERIFY_WITH_TIMEOUT(peer.requestRead(), kHangLimitMs);
    if (answerEnded) {
        peer.push(SteppedPeer::Kind::Write, chunkedHead(200) + chunkOf(600) + kLastChunk);
        QTRY_VERIFY_WITH_TIMEOUT(!network, kHangLimitMs);
        // The end was recorded before the manager went and can still be read, although the waiter
        // was not resumed.
        QCOMPARE(capped.end(), CappedReply::End::Finished);
    } else {
        peer.push(SteppedPeer::Kind::Write, chunkedHead(200) + chunkOf(600));
        // The chunk was sent without a last one, so at 600 bytes the answer is still open when the
        // manager is deleted.
        QTRY_VERIFY_WITH_TIMEOUT(capped.bodyBytes() == 600, kHangLimitMs);
        network.reset();
        QCOMPARE(capped.end(), CappedReply::End::Gone);
    }
    // Past the deadline, which no longer runs either.
    QTest::qWait(1500);
    QVERIFY(!resumed);
}

QTEST_GUILESS_MAIN(TestCappedReply)
#include "tst_capped_reply.moc"
