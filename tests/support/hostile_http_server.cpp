/*
 * Answers GET, POST, PUT and DELETE on any path with replies a client may find hard to handle:
 * redirects, very large bodies and endless drips. A test stores a Script for one path or as the
 * default; the handler records the request, copies the script under m_mutex and lets serve() turn
 * it into a response. Large, huge and dripped bodies are written by callbacks that httplib runs
 * after the handler has returned, so these own their data. They add what they wrote to m_sent and
 * stop once m_stopping is set.
 */
#include "support/hostile_http_server.h"

#include <time.h>

#include <httplib.h>

#include <QtGlobal>

HostileHttpServer::HostileHttpServer(const std::string &host)
    : m_host(host), m_server(std::make_unique<httplib::Server>())
{
    const auto handler = [this](const httplib::Request &req, httplib::Response &res) {
        Request r;
        r.method = req.method;
        r.path = req.path;
        for (const auto &[name, value] : req.headers)
            r.headers.insert(QString::fromStdString(name).toLower(), QString::fromStdString(value));
        r.body = QByteArray::fromStdString(req.body);
        Script script;
        std::string coding;
        {
            // The script is copied here, so a setter called later changes the next request and not
            // the answer already under way. The lock ends before serve().
            std::lock_guard lock(m_mutex);
            m_requests.push_back(r);
            const auto own = m_pathScripts.find(req.path);
            // A script for exactly this path goes before the default one. The path carries no
            // query string, so requests that differ only in their query share a script.
            script = own != m_pathScripts.end() ? own->second : m_script;
            coding = m_contentEncoding;
        }
        // Only names the coding; no code here encodes the body to match, so a script that needs
        // matching bytes has to bring them.
        if (!coding.empty())
            res.set_header("Content-Encoding", coding);
        serve(script, res);
    };
    m_server->Get(".*", handler);
    m_server->Post(".*", handler);
    m_server->Put(".*", handler);
    m_server->Delete(".*", handler);
    // One second: stopping has to wait for idle kept-alive connections to time out.
    m_server->set_keep_alive_timeout(1);
    m_port = m_server->bind_to_any_port(m_host);
    if (m_port <= 0)
        qFatal("HostileHttpServer: cannot bind to %s", m_host.c_str());
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Returns to the test only when the server runs, so that neither a first request nor the
    // destructor's stop() comes too early.
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HostileHttpServer::~HostileHttpServer()
{
    // Set before stop(), because a callback in the middle of a huge or endless body checks it to
    // end. Without it the join would wait as long as a client keeps reading.
    m_stopping = true;
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

QString HostileHttpServer::baseUrl(const QString &prefix) const
{
    return QStringLiteral("http://%1:%2").arg(QString::fromStdString(m_host)).arg(m_port) + prefix;
}

// An empty path sets the default, used for each path without a script of its own. Setting a path
// again replaces its earlier script.
void HostileHttpServer::setScript(const std::string &path, Script script)
{
    std::lock_guard lock(m_mutex);
    if (path.empty())
        m_script = std::move(script);
    else
        m_pathScripts[path] = std::move(script);
}

void HostileHttpServer::answerWith(int status, const QByteArray &body, const std::string &path,
                                   const std::string &contentType)
{
    Script script;
    script.status = status;
    script.body = body;
    script.contentType = contentType;
    setScript(path, std::move(script));
}

// Like answerWith(), but the body goes out through a callback in pieces of at most 1 MiB, which
// are counted in m_sent.
void HostileHttpServer::answerLarge(int status, const QByteArray &body, const std::string &path,
                                    const std::string &contentType)
{
    Script script;
    script.status = status;
    script.body = body;
    script.contentType = contentType;
    script.large = true;
    setScript(path, std::move(script));
}

void HostileHttpServer::setContentEncoding(const std::string &coding)
{
    std::lock_guard lock(m_mutex);
    m_contentEncoding = coding;
}

void HostileHttpServer::redirectTo(int status, const QString &location, const std::string &path)
{
    Script script;
    script.mode = Mode::Redirect;
    script.status = status;
    script.location = location;
    setScript(path, std::move(script));
}

// `bytes` is only a number to count up to, so a body of many gigabytes costs no memory here.
// declareLength chooses between a Content-Length header and chunked transfer, where the client
// cannot know the size beforehand.
void HostileHttpServer::answerHuge(int status, qint64 bytes, bool declareLength, char fill, const std::string &path)
{
    Script script;
    script.mode = Mode::Huge;
    script.status = status;
    script.bytes = bytes;
    script.declareLength = declareLength;
    script.fill = fill;
    setScript(path, std::move(script));
}

void HostileHttpServer::answerDrip(int status, const QByteArray &piece, std::chrono::milliseconds interval,
                                   const std::string &path)
{
    Script script;
    script.mode = Mode::Drip;
    script.status = status;
    script.body = piece;
    script.interval = interval;
    setScript(path, std::move(script));
}

// Empty until a huge answer has reached the marked byte.
std::optional<std::chrono::steady_clock::time_point> HostileHttpServer::passedAt() const
{
    std::lock_guard lock(m_mutex);
    return m_passedAt;
}

std::optional<qint64> HostileHttpServer::passedAtCpuNs() const
{
    std::lock_guard lock(m_mutex);
    return m_passedAtCpuNs;
}

// Covers every thread of the process, this server's included, so a test with its client in the
// same process measures both sides together.
qint64 HostileHttpServer::processCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    // Widened before the multiplication, so the seconds cannot overflow a narrower time_t. 2 s and
    // 5 ns give 2000000005.
    return qint64(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

std::vector<HostileHttpServer::Request> HostileHttpServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void HostileHttpServer::serve(const Script &script, httplib::Response &res)
{
    res.status = script.status;
    switch (script.mode) {
    case Mode::Small:
        if (script.large) {
            // The callback outlives `script`, which is a local of the handler, so it captures its
            // own QByteArray; that shares the bytes instead of duplicating them.
            const QByteArray body = script.body;
            res.set_content_provider(size_t(body.size()), script.contentType,
                                     [this, body](size_t offset, size_t length, httplib::DataSink &sink) {
                                         // `length` is what remains of the body. One of 2.5 MiB
                                         // goes out in three calls: 1, 1 and 0.5 MiB.
                                         const size_t n = std::min<size_t>(length, 1 << 20);
                                         if (m_stopping || !sink.write(body.constData() + offset, n))
                                             return false;
                                         m_sent += qint64(n);
                                         return true;
                                     });
            return;
        }
        // An empty type: the answer names none (the server would put in
        // "text/plain" for a body without the header).
        if (script.contentType.empty()) {
            res.body = script.body.toStdString();
            res.set_header("Content-Type", "");
        } else
            res.set_content(script.body.toStdString(), script.contentType);
        return;
    case Mode::Redirect:
        res.set_header("Location", script.location.toStdString());
        res.set_content("moved", "text/plain");
        return;
    case Mode::Huge: {
        // Shared because the callback is copied into the response: each copy then points to the
        // same 64 KiB instead of carrying its own.
        const auto piece = std::make_shared<std::string>(64 * 1024, script.fill);
        const qint64 total = script.bytes;
        // Written piece by piece: the server never holds the whole body.
        const auto write = [this, piece, total](size_t offset, httplib::DataSink &sink) {
            if (m_stopping || qint64(offset) >= total)
                return false;
            // The last piece is cut to fit. A total of 100000 goes out as 65536 and then 34464
            // bytes.
            const size_t n = size_t(std::min<qint64>(qint64(piece->size()), total - qint64(offset)));
            // Marked before the write: the client may read these bytes before
            // this thread runs again.
            const qint64 before = m_sent;
            // True for the one piece that holds the byte at offset `mark` of the running count
            // m_sent, not of this response. With pieces of 65536, a mark of 65535 falls in the
            // first and 65536 in the second. A negative mark turns this off.
            if (const qint64 mark = m_markBytes; mark >= 0 && before <= mark && before + qint64(n) > mark) {
                std::lock_guard lock(m_mutex);
                m_passedAt = std::chrono::steady_clock::now();
                m_passedAtCpuNs = processCpuNs();
            }
            if (!sink.write(piece->data(), n)) {
                // Set only when a write fails, as when the client has closed the connection.
                // Ending because the server stops returns earlier and leaves it alone.
                m_cutOff = true;
                return false;
            }
            m_sent += qint64(n);
            return true;
        };
        // With a declared length httplib stops asking once the total is written. A chunked body
        // has no such end, so its callback has to call done() to send the closing chunk; returning
        // false there would break the connection off instead.
        if (script.declareLength) {
            res.set_content_provider(size_t(total), "audio/mpeg",
                                     [write](size_t offset, size_t, httplib::DataSink &sink) { return write(offset, sink); });
        } else {
            res.set_chunked_content_provider("audio/mpeg", [write, total](size_t offset, httplib::DataSink &sink) {
                if (qint64(offset) >= total) {
                    sink.done();
                    return true;
                }
                return write(offset, sink);
            });
        }
        return;
    }
    case Mode::Drip: {
        // Copied for the callback, which sends this same piece on each call and ignores the
        // offset. It never calls done(), so the body goes on until the client leaves or the server
        // stops.
        const std::string piece = script.body.toStdString();
        const auto interval = script.interval;
        // A type the server would not compress: a compressor holds small
        // pieces back until it has enough of them.
        res.set_chunked_content_provider("application/octet-stream", [this, piece, interval](size_t, httplib::DataSink &sink) {
            if (m_stopping || !sink.write(piece.data(), piece.size()))
                return false;
            m_sent += qint64(piece.size());
            // This sleep is not cut short, so stopping the server can take up to one whole
            // interval. The flag is read again afterwards to avoid another round.
            std::this_thread::sleep_for(interval);
            return !m_stopping;
        });
        return;
    }
    }
}
