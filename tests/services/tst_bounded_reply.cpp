/*
 * Puts BodyCollector, with a cap of 1000 bytes, before real HTTP answers whose pieces arrive in a
 * chosen order. A peer on its own thread takes steps from a queue and writes them to a raw socket.
 * The test thread pushes one step, runs the event loop until the peer is idle and the client has
 * met the awaited state, and only then pushes the next. Each data row holds such a script, the
 * caller's abort if there is one, and the expected outcome; the collector's verdict and body are
 * compared once the reply has finished.
 */
#include "services/bounded_reply.h"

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

constexpr qint64 kCollectorCap = 1000;
// Every wait is on a condition; the limit only ends a test that hangs.
constexpr int kHangLimitMs = 120000;

// An HTTP peer that answers one request with exactly the bytes the test
// hands it, step by step, so the order in which the client meets headers,
// data, the end and a lost connection is the test's choice.
class SteppedPeer {
public:
    // Write sends its bytes as they stand, and Flood ignores them and makes its own. Close and
    // Reset both end serve(), so they must come last in a script: a step pushed after them is
    // never carried out and may keep idle() false.
    enum class Kind { Write, Close, Reset, Flood };

    SteppedPeer()
    {
        // The port stays 0 in the zeroed address, so the system picks a free one and getsockname()
        // reads it back. The socket already listens when url() can first be called, so an early
        // client waits in the backlog instead of being refused.
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Started in the body, not in the initialiser list: serve() uses the mutex, queue and
        // flags, which are declared after m_thread and would not be constructed yet.
        m_thread = std::thread([this] { serve(); });
    }

    ~SteppedPeer()
    {
        // Ends a step loop that is waiting, while the shutdown of the listener below wakes an
        // accept() that never got a client.
        push(Kind::Close, {});
        {
            std::lock_guard lock(m_mutex);
            // Set under the mutex, so the change cannot fall between the waiter's check and its
            // going to sleep, where the wake-up would be lost.
            m_stopping = true;
        }
        m_wake.notify_all();
        ::shutdown(m_listener, SHUT_RDWR);
        // Comes before the listener is closed and the members are destroyed, as serve() uses both;
        // destroying a thread that is still joinable would call std::terminate().
        m_thread.join();
        ::close(m_listener);
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/answer").arg(m_port)); }

    // Only queues the step; the write happens later on the peer's thread, so a caller that needs
    // it done waits for idle().
    void push(Kind kind, QByteArray bytes)
    {
        {
            std::lock_guard lock(m_mutex);
            m_steps.push_back({kind, std::move(bytes)});
        }
        m_wake.notify_all();
    }

    bool requestRead() const { return m_requestRead; }
    // serve() takes a step off the queue and sets m_busy in one locked section, so a step that is
    // taken but not yet written never looks idle. Idle means handed to the socket, not read by the
    // client.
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

    void serve()
    {
        const int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0)
            return;
        QByteArray request;
        char buffer[4096];
        // The head may arrive in pieces, so the whole of what came is searched each time. A GET
        // has no body, so the blank line ends the request.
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
                // The step before counts as done only here, under the same lock that guards the
                // queue.
                m_busy = false;
                m_wake.wait(lock, [this] { return !m_steps.empty() || m_stopping; });
                // An empty queue after the wait means m_stopping; steps still queued are carried
                // out first.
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
                while (!m_peerGone && m_written < (qint64(256) << 20))
                    writeAll(client, chunk);
            } else {
                if (step.kind == Kind::Reset) {
                    // Linger switched on with zero seconds makes close() send a reset instead of
                    // the orderly end, so the client meets a connection error.
                    const linger abrupt{1, 0};
                    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
                }
                break;
            }
        }
        ::close(client);
        // Runs after the socket is closed, and m_busy stays true until then, so idle() after Close
        // or Reset also means that the connection is closed.
        std::lock_guard lock(m_mutex);
        m_steps.clear();
        m_busy = false;
    }

    void writeAll(int client, const QByteArray &bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            // send() may accept only part of the bytes, hence the offset. Without MSG_NOSIGNAL,
            // writing to a connection the client has closed would raise SIGPIPE and end the test
            // process.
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
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Step> m_steps;
    bool m_busy = false;
    bool m_stopping = false;
    // These three are atomic because the test thread reads them without the mutex while serve()
    // changes them.
    std::atomic<bool> m_requestRead{false};
    std::atomic<bool> m_peerGone{false};
    std::atomic<qint64> m_written{0};
};

// The framing must be whole header lines, each with its own line end; the last one added here
// makes the blank line that closes the head.
QByteArray headOf(int status, const QByteArray &framing)
{
    return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: text/plain\r\n" + framing + "\r\n";
}
QByteArray chunkedHead(int status) { return headOf(status, "Transfer-Encoding: chunked\r\n"); }
QByteArray lengthHead(int status, qint64 length)
{
    return headOf(status, "Content-Length: " + QByteArray::number(length) + "\r\n");
}
// The size line is hexadecimal: chunkOf(600) is 258, a line end, 600 times b and a line end.
QByteArray chunkOf(qint64 bytes)
{
    return QByteArray::number(bytes, 16) + "\r\n" + QByteArray(bytes, 'b') + "\r\n";
}
const QByteArray kLastChunk = "0\r\n\r\n";

// What the client must have met before the next step goes out.
enum class Until { Nothing, Headers, Bytes600, Finished };

// The wait named by until comes after the step has been written and holds back the one that
// follows.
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

} // namespace

// Lets QTest carry these types as column values. The macro specialises a Qt template, so it stands
// outside the unnamed namespace.
Q_DECLARE_METATYPE(PeerScript)
Q_DECLARE_METATYPE(CallerAbort)

class TestBoundedReply : public QObject {
    Q_OBJECT
private slots:
    void capHoldsForEveryOrderOfEvents_data();
    void capHoldsForEveryOrderOfEvents();
};

void TestBoundedReply::capHoldsForEveryOrderOfEvents_data()
{
    using K = SteppedPeer::Kind;
    QTest::addColumn<PeerScript>("script");
    QTest::addColumn<CallerAbort>("callerAbort");
    QTest::addColumn<bool>("exceeded");
    QTest::addColumn<qint64>("bodyBytes"); // what take() hands out

    // Over the cap: refused whatever the order, and the peer is cut off
    // long before it could send everything.
    QTest::newRow("declared length over the cap, then endless data")
        << PeerScript{writes(lengthHead(200, 100LL << 20), Until::Headers), ends(K::Flood)} << CallerAbort::Never
        << true << 0LL;
    // The first 600 bytes fit under 1000; the next 600 make 1200 and must trigger the refusal.
    QTest::newRow("chunks pass the cap one step at a time")
        << PeerScript{writes(chunkedHead(200), Until::Headers), writes(chunkOf(600), Until::Bytes600),
                      writes(chunkOf(600)), ends(K::Flood)}
        << CallerAbort::Never << true << 0LL;
    QTest::newRow("over the cap and the end in one write")
        << PeerScript{writes(chunkedHead(200) + chunkOf(1500) + kLastChunk, Until::Finished)} << CallerAbort::Never
        << true << 0LL;
    QTest::newRow("error status over the cap, then the connection closes")
        << PeerScript{writes(chunkedHead(500) + chunkOf(1500)), ends(K::Close)} << CallerAbort::Never << true << 0LL;
    QTest::newRow("error status over the cap, then the connection is reset")
        << PeerScript{writes(chunkedHead(500), Until::Headers), writes(chunkOf(1500)), ends(K::Reset)}
        << CallerAbort::Never << true << 0LL;
    QTest::newRow("declared length over the cap with the whole body at once")
        << PeerScript{writes(lengthHead(500, 1500) + QByteArray(1500, 'b'), Until::Finished)} << CallerAbort::Never
        << true << 0LL;

    // A body that never ended is not an answer, even an error's.
    QTest::newRow("error body under the cap, connection lost mid-body")
        << PeerScript{writes(chunkedHead(500) + chunkOf(600), Until::Bytes600), ends(K::Close)} << CallerAbort::Never
        << false << 0LL;
    // 600 of 900 promised bytes is under the cap, so exceeded() stays false, yet take() gives
    // nothing because the body is incomplete.
    QTest::newRow("declared length not reached before the connection closes")
        << PeerScript{writes(lengthHead(200, 900) + QByteArray(600, 'b'), Until::Bytes600), ends(K::Close)}
        << CallerAbort::Never << false << 0LL;

    // The caller's own abort, inside the reply's signals.
    QTest::newRow("caller aborts on the headers")
        << PeerScript{writes(chunkedHead(200), Until::Headers), ends(K::Flood)} << CallerAbort::OnHeaders << false
        << 0LL;
    QTest::newRow("caller aborts on the first data")
        << PeerScript{writes(chunkedHead(200) + chunkOf(600), Until::Bytes600), ends(K::Flood)}
        << CallerAbort::OnData << false << 0LL;

    // At the cap: the whole body, however it came.
    QTest::newRow("exactly the cap, chunked, in steps")
        << PeerScript{writes(chunkedHead(200), Until::Headers), writes(chunkOf(600), Until::Bytes600),
                      writes(chunkOf(400) + kLastChunk, Until::Finished)}
        << CallerAbort::Never << false << kCollectorCap;
    QTest::newRow("exactly the cap with its length, then the connection closes")
        << PeerScript{writes(lengthHead(404, kCollectorCap) + QByteArray(kCollectorCap, 'b'), Until::Finished),
                      ends(K::Close)}
        << CallerAbort::Never << false << kCollectorCap;
    // The same 600 bytes as in the row with the lost connection; only the closing chunk turns them
    // into an answer.
    QTest::newRow("error body under the cap, then the end")
        << PeerScript{writes(chunkedHead(500) + chunkOf(600), Until::Bytes600), writes(kLastChunk, Until::Finished)}
        << CallerAbort::Never << false << 600LL;
}

void TestBoundedReply::capHoldsForEveryOrderOfEvents()
{
    QFETCH(PeerScript, script);
    QFETCH(CallerAbort, callerAbort);
    QFETCH(bool, exceeded);
    QFETCH(qint64, bodyBytes);

    SteppedPeer peer;
    QNetworkAccessManager network;
    QNetworkRequest request(peer.url());
    QPointer<QNetworkReply> reply = network.get(request);
    bool headersSeen = false;
    qint64 received = 0;
    // Ahead of the collector, which takes everything that arrives.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        headersSeen = true;
        if (callerAbort == CallerAbort::OnHeaders)
            reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        // Adds what is waiting at each signal. This counts right only because the collector
        // empties the reply afterwards; bytes left behind would be counted again.
        received += reply->bytesAvailable();
        if (callerAbort == CallerAbort::OnData)
            reply->abort();
    });
    BoundedReply::BodyCollector collector(reply, kCollectorCap);

    QTRY_VERIFY_WITH_TIMEOUT(peer.requestRead(), kHangLimitMs);
    for (const PeerStep &step : script) {
        peer.push(step.kind, step.bytes);
        // A flood ends only when the client hangs up, so there is no wait for the peer here; the
        // wait for the finished reply follows the loop.
        if (step.kind == SteppedPeer::Kind::Flood)
            break;
        QTRY_VERIFY_WITH_TIMEOUT(peer.idle(), kHangLimitMs);
        switch (step.until) {
        case Until::Nothing:
            break;
        case Until::Headers:
            // A refused or aborted reply may finish without reaching the awaited state, so its end
            // also ends the wait.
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
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kHangLimitMs);

    QCOMPARE(collector.exceeded(), exceeded);
    const QByteArray body = collector.take();
    QCOMPARE(body.size(), bodyBytes);
    // Asked again because taking the body must not change the verdict.
    QCOMPARE(collector.exceeded(), exceeded);
    if (bodyBytes > 0)
        QCOMPARE(body, QByteArray(bodyBytes, 'b'));
    // An endless answer was cut off: the peer could not send more than what
    // the buffers on the way hold.
    QTRY_VERIFY_WITH_TIMEOUT(peer.peerGone() || peer.idle(), kHangLimitMs);
    // A client that kept reading would let the flood run to 256 MiB, far above this limit.
    QVERIFY2(peer.written() < (qint64(32) << 20), qPrintable(QString::number(peer.written())));
    // If a check above fails and returns early, the manager deletes the reply as its parent.
    delete reply;
}

QTEST_GUILESS_MAIN(TestBoundedReply)
#include "tst_bounded_reply.moc"
