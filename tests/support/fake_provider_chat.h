#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace httplib { class Server; }

// One scripted answer of POST <prefix>/chat/completions.
struct ChatScript {
    // One piece of a streamed body, written as it is (one HTTP chunk) after
    // its delay.
    struct Piece {
        QByteArray bytes;
        std::chrono::milliseconds delay{0};
        bool stallAfter = false; // wait after this piece until release()
        bool dropAfter = false;  // close the connection after this piece
        // Written this many times in a row (each after its delay): long or
        // endless bodies without holding them in memory.
        size_t repeat = 1;
    };

    int status = 200;
    QList<std::pair<QByteArray, QByteArray>> headers; // extra response headers
    QByteArray contentType = "application/json";
    std::chrono::milliseconds headDelay{0}; // before the status line is sent
    QByteArray body;                        // a whole body (when not streamed)
    bool streamed = false;                  // send `pieces` chunked
    std::vector<Piece> pieces;
    bool dropAfterHead = false; // streamed: close right after the head
    // Streamed with this Content-Length instead of chunks: a drop before that
    // many bytes is a cut the client must see (an unfinished chunked body can
    // read as a whole, empty one).
    size_t declaredLength = 0;

    // A whole answer.
    static ChatScript whole(int status, const QByteArray &body);
    // A whole answer whose first choice's message content is `text`.
    static ChatScript answer(const QString &text);
    // A streamed body of the given pieces (text/event-stream).
    static ChatScript stream(std::vector<Piece> pieces);
    // "data: {...delta content...}\n\n" for each text, then "data: [DONE]\n\n"
    // when `done`; one piece per event, each after `gap`.
    static ChatScript deltas(const QStringList &texts, bool done = true,
                             std::chrono::milliseconds gap = std::chrono::milliseconds{0});
    // The event line of one delta ("data: {...}\n\n").
    static QByteArray deltaEvent(const QString &text);
};

// One received chat request.
struct ChatRequest {
    QString path;
    QMap<QString, QString> headers; // names lower-cased
    QByteArray body;
    std::chrono::steady_clock::time_point arrivedAt;
};

// The chat-completions route of FakeProviderServer: each request takes the
// next queued script (500 when none is left) and is recorded. Handlers run
// on the server's threads.
class FakeChatCompletions {
public:
    explicit FakeChatCompletions(const std::atomic<bool> &stopping) : m_stopping(stopping) {}

    void registerRoutes(httplib::Server &server);

    void queue(ChatScript script);
    std::vector<ChatRequest> requests() const;
    int requestCount() const;
    // Lets every stalled script go on (and those that stall later, once).
    void release();
    // Waits until a script has stalled (true) or `limit` has passed.
    bool waitForStall(std::chrono::milliseconds limit);
    // Pieces fully written so far, over all requests.
    int piecesWritten() const;

private:
    std::optional<ChatScript> takeScript();
    void sleep(std::chrono::milliseconds delay) const;
    void stall();

    const std::atomic<bool> &m_stopping;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<ChatScript> m_scripts;
    std::vector<ChatRequest> m_requests;
    int m_releases = 0;
    int m_stalls = 0;
    int m_piecesWritten = 0;
};
