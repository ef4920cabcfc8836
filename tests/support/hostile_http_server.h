#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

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

    // A small answer (the default: 200 with "{}").
    void answerWith(int status, const QByteArray &body);
    // `status` with a Location header.
    void redirectTo(int status, const QString &location);
    // `bytes` bytes of `fill`, made as they are sent; with `declareLength`
    // the head announces them, without it they come chunked.
    void answerHuge(int status, qint64 bytes, bool declareLength, char fill = 'a');
    // The head, then `piece` every `interval` until the client goes away.
    void answerDrip(int status, const QByteArray &piece, std::chrono::milliseconds interval);

    std::vector<Request> requests() const;
    qint64 bytesSent() const { return m_sent; }

private:
    enum class Mode { Small, Redirect, Huge, Drip };
    struct Script {
        Mode mode = Mode::Small;
        int status = 200;
        QByteArray body = "{}";
        QString location;
        qint64 bytes = 0;
        bool declareLength = false;
        char fill = 'a';
        std::chrono::milliseconds interval{0};
    };
    void serve(const Script &script, httplib::Response &res);

    std::string m_host;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    Script m_script;
    std::vector<Request> m_requests;
    std::atomic<bool> m_stopping{false};
    std::atomic<qint64> m_sent{0};
};
