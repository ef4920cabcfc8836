/*
 * Plays scripted chat completions to a client under test. A test builds scripts with the static
 * builders and queues them; each request is recorded, takes the oldest script and gets it back as
 * a whole body or piece by piece. The queue, the records and the stall counters are shared between
 * the test and the server's threads under m_mutex, with m_cv to signal stalls and releases. Waits
 * keep checking m_stopping, so a sleeping or stalled answer does not block shutdown.
 */
#include "support/fake_provider_chat.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <thread>

ChatScript ChatScript::whole(int status, const QByteArray &body)
{
    ChatScript s;
    s.status = status;
    s.body = body;
    return s;
}

ChatScript ChatScript::answer(const QString &text)
{
    // json::array is spelled out so that the single choice surely stays inside a list, as clients
    // read choices[0].
    const nlohmann::json body = {
        {"id", "chatcmpl-1"},
        {"object", "chat.completion"},
        {"choices", nlohmann::json::array({{{"index", 0},
                                            {"message", {{"role", "assistant"}, {"content", text.toStdString()}}},
                                            {"finish_reason", "stop"}}})}};
    return whole(200, QByteArray::fromStdString(body.dump()));
}

ChatScript ChatScript::stream(std::vector<Piece> pieces)
{
    ChatScript s;
    s.streamed = true;
    s.contentType = "text/event-stream";
    s.pieces = std::move(pieces);
    return s;
}

QByteArray ChatScript::deltaEvent(const QString &text)
{
    const nlohmann::json event = {
        {"id", "chatcmpl-1"},
        {"object", "chat.completion.chunk"},
        {"choices", nlohmann::json::array({{{"index", 0}, {"delta", {{"content", text.toStdString()}}}}})}};
    // The blank line ends the event. dump() writes one line and escapes line breaks in the text,
    // so the text cannot split the event.
    return "data: " + QByteArray::fromStdString(event.dump()) + "\n\n";
}

// The gap also comes before the first event and before [DONE]: three texts with a gap of 10 ms
// take about 40 ms. Without done the stream still ends properly, only without the marker.
ChatScript ChatScript::deltas(const QStringList &texts, bool done, std::chrono::milliseconds gap)
{
    std::vector<Piece> pieces;
    for (const QString &text : texts)
        pieces.push_back(Piece{deltaEvent(text), gap});
    if (done)
        pieces.push_back(Piece{"data: [DONE]\n\n", gap});
    return stream(std::move(pieces));
}

void FakeChatCompletions::queue(ChatScript script)
{
    std::lock_guard lock(m_mutex);
    m_scripts.push_back(std::move(script));
}

std::vector<ChatRequest> FakeChatCompletions::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

int FakeChatCompletions::requestCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_requests.size());
}

// Repeats count one by one, so a piece with repeat 3 adds 3.
int FakeChatCompletions::piecesWritten() const
{
    std::lock_guard lock(m_mutex);
    return m_piecesWritten;
}

void FakeChatCompletions::release()
{
    {
        std::lock_guard lock(m_mutex);
        // Raises the released mark to the newest ticket: with stalls 1 to 3 waiting, it becomes 3
        // and all go on. A later stall draws ticket 4 and waits for another release.
        m_releases = m_stalls;
    }
    m_cv.notify_all();
}

// Returns true at once if a script is already stalled; stalls that were released no longer count.
bool FakeChatCompletions::waitForStall(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, limit, [this] { return m_stalls > m_releases; });
}

std::optional<ChatScript> FakeChatCompletions::takeScript()
{
    std::lock_guard lock(m_mutex);
    if (m_scripts.empty())
        return std::nullopt;
    // Taking the script out under the lock keeps two requests at the same time from getting the
    // same one.
    ChatScript s = std::move(m_scripts.front());
    m_scripts.pop_front();
    return s;
}

void FakeChatCompletions::sleep(std::chrono::milliseconds delay) const
{
    // Small steps, so that stopping the server is not held up.
    const auto until = std::chrono::steady_clock::now() + delay;
    // A step is 5 ms or what is left, whichever is shorter, so 12 ms goes as about 5, 5 and 2.
    while (!m_stopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(5), until - std::chrono::steady_clock::now()));
}

void FakeChatCompletions::stall()
{
    std::unique_lock lock(m_mutex);
    // The ticket is this stall's place in the count; it may go on once m_releases has reached it.
    const int ticket = ++m_stalls;
    m_cv.notify_all();
    // The wait is timed so that a change of m_stopping is noticed even if nobody signals m_cv.
    while (!m_stopping && m_releases < ticket)
        m_cv.wait_for(lock, std::chrono::milliseconds(10));
}

void FakeChatCompletions::registerRoutes(httplib::Server &server)
{
    server.Post(R"(.*/chat/completions)", [this](const httplib::Request &req, httplib::Response &res) {
        ChatRequest r;
        r.arrivedAt = std::chrono::steady_clock::now();
        r.path = QString::fromStdString(req.path);
        for (const auto &[name, value] : req.headers)
            r.headers.insert(QString::fromStdString(name).toLower(), QString::fromStdString(value));
        r.body = QByteArray::fromStdString(req.body);
        {
            // Recorded before a script is taken, so requests that end in the 500 below are counted
            // too.
            std::lock_guard lock(m_mutex);
            m_requests.push_back(r);
        }
        m_cv.notify_all();

        const std::optional<ChatScript> script = takeScript();
        if (!script) {
            res.status = 500;
            res.set_content(R"({"error":"no scripted answer"})", "application/json");
            return;
        }
        // httplib sends the head only after the handler returns, so sleeping here holds back the
        // status line as well.
        sleep(script->headDelay);
        res.status = script->status;
        for (const auto &[name, value] : script->headers)
            res.set_header(name.toStdString(), value.toStdString());
        if (!script->streamed) {
            if (!script->body.isEmpty())
                res.set_content(script->body.toStdString(), script->contentType.toStdString());
            return;
        }
        // The provider runs after this handler has returned and script is gone, so the pieces are
        // kept alive by shared ownership.
        auto pieces = std::make_shared<std::vector<ChatScript::Piece>>(script->pieces);
        const bool dropAfterHead = script->dropAfterHead;
        // One call walks through the whole list of pieces. Returning false makes httplib close the
        // connection, which is how the planned drops are played; the head has already gone out by
        // then.
        auto provider = [this, pieces, dropAfterHead](size_t, httplib::DataSink &sink) {
                if (dropAfterHead)
                    return false;
                for (const ChatScript::Piece &piece : *pieces) {
                    for (size_t round = 0; round < piece.repeat; ++round) {
                        sleep(piece.delay);
                        if (m_stopping)
                            return false;
                        if (!piece.bytes.isEmpty()
                            && !sink.write(piece.bytes.constData(), size_t(piece.bytes.size())))
                            return false;
                        {
                            // Counted only after the write and before the stall, so a test that
                            // has seen the stall finds this piece in piecesWritten(). With both
                            // flags set, the piece stalls first and drops after the release.
                            std::lock_guard lock(m_mutex);
                            ++m_piecesWritten;
                        }
                        if (piece.stallAfter)
                            stall();
                        if (piece.dropAfter)
                            return false;
                    }
                }
                // For a chunked body this writes the closing chunk; without it httplib would call
                // the provider again and the pieces would be sent twice.
                sink.done();
                return true;
            };
        if (script->declaredLength > 0) {
            // Called again for what is still owed after a full pass: cut there.
            auto sent = std::make_shared<bool>(false);
            // With 100 bytes declared and a drop after 40, the client is left 60 short and can
            // tell that the body was cut. The flag is shared, so copies of the provider see the
            // same value.
            res.set_content_provider(script->declaredLength, script->contentType.toStdString(),
                                     [provider, sent](size_t offset, size_t length, httplib::DataSink &sink) mutable {
                                         if (*sent)
                                             return false;
                                         *sent = true;
                                         return provider(offset, sink) && length > 0;
                                     });
        } else {
            res.set_chunked_content_provider(script->contentType.toStdString(), provider);
        }
    });
}
