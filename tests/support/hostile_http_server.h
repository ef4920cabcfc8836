#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <map>
#include <optional>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Response;
} // namespace httplib

// A server that misbehaves the same way on every path and method: it
// redirects, sends a huge body, or drips bytes for ever. It listens on a
// loopback address of its own choosing (127.0.0.2 stands for another origin)
// and records every request that reaches it, body included.
class HostileHttpServer {
public:
    struct Request {
        std::string method;
        std::string path;
        QMap<QString, QString> headers; // names lower-cased
        QByteArray body;
    };

    explicit HostileHttpServer(const std::string &host = "127.0.0.1");
    ~HostileHttpServer();
    HostileHttpServer(const HostileHttpServer &) = delete;
    HostileHttpServer &operator=(const HostileHttpServer &) = delete;

    // "http://<host>:<port>" + prefix.
    QString baseUrl(const QString &prefix = QString()) const;

    // Each way of answering is for every path, or with `path` for that path
    // alone (which then no longer follows the answer for every path).

    // A small answer (the default: 200 with "{}"); an empty type sends none.
    void answerWith(int status, const QByteArray &body, const std::string &path = {},
                    const std::string &contentType = "application/json");
    // Like answerWith, for a large body: sent from the caller's bytes
    // (shared, never copied) with its length announced.
    void answerLarge(int status, const QByteArray &body, const std::string &path = {},
                     const std::string &contentType = "application/json");
    // `status` with a Location header.
    void redirectTo(int status, const QString &location, const std::string &path = {});
    // `bytes` bytes of `fill`, made as they are sent; with `declareLength`
    // the head announces them, without it they come chunked.
    void answerHuge(int status, qint64 bytes, bool declareLength, char fill = 'a', const std::string &path = {});
    // The head, then `piece` every `interval` until the client goes away.
    void answerDrip(int status, const QByteArray &piece, std::chrono::milliseconds interval,
                    const std::string &path = {});

    // Every answer from now on names this Content-Encoding (none when empty),
    // whatever its body is.
    void setContentEncoding(const std::string &coding);

    std::vector<Request> requests() const;
    qint64 bytesSent() const { return m_sent; }
    // When the bytes of huge bodies sent passed `bytes` (see passedAt).
    void markWhenSent(qint64 bytes) { m_markBytes = bytes; }
    std::optional<std::chrono::steady_clock::time_point> passedAt() const;
    // The process's CPU time then (processCpuNs), for a bound that a loaded
    // machine does not stretch.
    std::optional<qint64> passedAtCpuNs() const;
    static qint64 processCpuNs();
    // Whether the client went away before a huge body's end.
    bool cutOff() const { return m_cutOff; }

private:
    enum class Mode { Small, Redirect, Huge, Drip };
    struct Script {
        Mode mode = Mode::Small;
        int status = 200;
        QByteArray body = "{}";
        std::string contentType = "application/json";
        bool large = false;
        QString location;
        qint64 bytes = 0;
        bool declareLength = false;
        char fill = 'a';
        std::chrono::milliseconds interval{0};
    };
    void serve(const Script &script, httplib::Response &res);
    void setScript(const std::string &path, Script script);

    std::string m_host;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    Script m_script;
    std::map<std::string, Script> m_pathScripts;
    std::string m_contentEncoding; // under m_mutex
    std::vector<Request> m_requests;
    std::atomic<bool> m_stopping{false};
    std::atomic<qint64> m_sent{0};
    std::atomic<qint64> m_markBytes{-1};
    std::atomic<bool> m_cutOff{false};
    std::optional<std::chrono::steady_clock::time_point> m_passedAt; // under m_mutex
    std::optional<qint64> m_passedAtCpuNs;                           // under m_mutex
};
