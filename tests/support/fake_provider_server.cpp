/*
 * Serves canned HTTP answers on the loopback address from a background thread, so that a test can
 * point a client at it. The constructor registers the routes, binds, starts the thread and returns
 * once the server runs. A request for the model list is recorded first and answered afterwards,
 * from a service-like answer if one applies and else from m_answers. Handlers run on the server's
 * threads while the test calls setters and getters, so the code here uses m_answers and m_requests
 * under m_mutex.
 */
#include "support/fake_provider_server.h"

#include "support/fake_provider_chat.h"

#include <httplib.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

FakeProviderServer::FakeProviderServer(int port)
    : m_server(std::make_unique<httplib::Server>())
{
    registerRoutes();
    // Stopping waits for idle kept-alive connections to time out: keep that short.
    m_server->set_keep_alive_timeout(1);
    // A port that is taken throws before m_thread is started, so unwinding has no running thread
    // to deal with. Zero or less lets the system choose the port.
    if (port > 0) {
        if (!m_server->bind_to_port("127.0.0.1", port))
            throw std::runtime_error("the stand-in provider cannot listen on 127.0.0.1:" + std::to_string(port));
        m_port = port;
    } else {
        m_port = m_server->bind_to_any_port("127.0.0.1");
    }
    if (m_port <= 0)
        qFatal("FakeProviderServer: cannot bind to 127.0.0.1");
    // The port is already bound, so m_port is final before the thread starts. The loop below keeps
    // callers, and the destructor's stop(), from meeting a server that is not running yet.
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeProviderServer::~FakeProviderServer()
{
    // Set before stop(), so that a handler sleeping in wait() gives up within about 10 ms and the
    // join is not held up by a long delay.
    m_stopping = true;
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

QString FakeProviderServer::baseUrl(const QString &prefix) const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port) + prefix;
}

void FakeProviderServer::setModelsAnswer(const Answer &answer)
{
    std::lock_guard lock(m_mutex);
    m_answers.insert(QStringLiteral("models"), answer);
}

void FakeProviderServer::setModelsAnswer(int status, const QByteArray &body, std::chrono::milliseconds delay)
{
    Answer a;
    a.status = status;
    a.body = body;
    a.delay = delay;
    // The other overload takes the lock. m_mutex is not recursive, so this one must not hold it
    // here.
    setModelsAnswer(a);
}

std::vector<FakeProviderServer::Request> FakeProviderServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::optional<FakeProviderServer::Request> FakeProviderServer::lastRequest() const
{
    std::lock_guard lock(m_mutex);
    if (m_requests.empty())
        return std::nullopt;
    return m_requests.back();
}

FakeProviderServer::Answer FakeProviderServer::answerFor(const QString &route) const
{
    std::lock_guard lock(m_mutex);
    // Returned by value, so the lock is free again before the caller starts to wait out the delay.
    return m_answers.value(route, Answer{404, QByteArray("{\"error\":\"no answer set\"}")});
}

void FakeProviderServer::record(const Request &request)
{
    std::lock_guard lock(m_mutex);
    m_requests.push_back(request);
}

void FakeProviderServer::wait(std::chrono::milliseconds delay) const
{
    // Sleeps in small steps so that stopping the server is not held up.
    const auto until = std::chrono::steady_clock::now() + delay;
    while (!m_stopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void FakeProviderServer::registerRoutes()
{
    auto toRequest = [](const httplib::Request &req) {
        Request r;
        r.method = QString::fromStdString(req.method);
        r.path = QString::fromStdString(req.path);
        // A header sent twice keeps only its last value, as insert() replaces the earlier one.
        for (const auto &[name, value] : req.headers)
            r.headers.insert(QString::fromStdString(name).toLower(), QString::fromStdString(value));
        r.body = QByteArray::fromStdString(req.body);
        return r;
    };
    auto serve = [this](const QString &route, httplib::Response &res) {
        const Answer a = answerFor(route);
        wait(a.delay);
        res.status = a.status;
        if (!a.body.isEmpty())
            res.set_content(a.body.toStdString(), a.contentType.toStdString());
    };

    m_chat = std::make_unique<FakeChatCompletions>(m_stopping);
    m_chat->registerRoutes(*m_server);

    // The pattern has to match the whole path, so "/models" and "/v1/models" both land here. The
    // lambdas are captured by value because they are locals of this method, while the handler
    // lives as long as the server.
    m_server->Get(R"(.*/models)", [this, toRequest, serve](const httplib::Request &req, httplib::Response &res) {
        // Recorded before any delay, so a test can see the request while the client still waits.
        record(toRequest(req));
        if (!answerAsService(QStringLiteral("models"), req, res))
            serve(QStringLiteral("models"), res);
    });
    registerAudioRoutes();
}
