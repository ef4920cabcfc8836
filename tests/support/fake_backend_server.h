#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

// A stand-in for the backend server: plain HTTP on 127.0.0.1 at a free port,
// answering on its own thread from in-memory state. Routes live in a table so
// that more endpoints can be added (by tests or by later extensions) at any
// time; switches make it answer with a set error, slowly, or not at all.
class FakeBackendServer {
public:
    struct RecordedRequest {
        std::string method;
        std::string path; // without the query
        std::string body; // raw, as received
        std::multimap<std::string, std::string> headers;
        std::string header(const std::string &name) const;
    };

    struct Account {
        qint64 userId = 0;
        std::string username; // lower-cased
        std::string password;
        std::string role;
        nlohmann::ordered_json registration; // the body that created it, if any
    };

    using Handler = std::function<void(const httplib::Request &, httplib::Response &)>;

    enum class Transport {
        Http,
        // HTTPS with a freshly made self-signed certificate that no client trusts.
        HttpsUntrusted,
    };

    explicit FakeBackendServer(Transport transport = Transport::Http);
    ~FakeBackendServer();
    FakeBackendServer(const FakeBackendServer &) = delete;
    FakeBackendServer &operator=(const FakeBackendServer &) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" (or https)
    QString baseUrl() const;

    // Adds or replaces the handler of `method` (GET, POST, ...) on `path`.
    void route(const std::string &method, const std::string &path, Handler handler);

    // Answers `method` `path` with this status and raw body instead of its
    // handler until cleared.
    void setCannedResponse(const std::string &method, const std::string &path, int status, std::string body,
                           std::string contentType = "application/json");
    void clearCannedResponses();
    // Every answer waits this long first (the stop of the server cuts it short).
    void setResponseDelay(std::chrono::milliseconds delay);
    // Every request gets its status line and headers, then the connection is cut.
    void setDropConnections(bool drop);

    std::vector<RecordedRequest> requests() const;
    std::optional<RecordedRequest> lastRequest(const std::string &path) const;

    // In-memory accounts of the auth endpoints; user names compare lower-cased.
    qint64 addAccount(const std::string &username, const std::string &password, const std::string &role);
    std::optional<Account> account(const std::string &username) const;

    // The JSON array that GET /api/subject-labels answers (default: empty).
    void setSubjectLabels(nlohmann::json labels);

    // Helpers for handlers.
    static void sendJson(httplib::Response &res, int status, const nlohmann::json &body);
    // A handler answering `status` with `bytes` bytes of filler, made as they
    // are sent (never held in memory); with `declareLength` the answer carries
    // its Content-Length, otherwise it is chunked.
    static Handler streamedAnswer(int status, long long bytes, bool declareLength);
    static std::optional<nlohmann::json> parseBody(const httplib::Request &req);

private:
    void dispatch(const httplib::Request &req, httplib::Response &res);
    void installAuthRoutes();
    void login(const httplib::Request &req, httplib::Response &res);
    void registerAccount(const httplib::Request &req, httplib::Response &res, const std::string &role);
    nlohmann::json tokensFor(const Account &account);

    struct Canned {
        int status;
        std::string body;
        std::string contentType;
    };

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    bool m_https = false;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::map<std::pair<std::string, std::string>, Handler> m_routes;
    std::map<std::pair<std::string, std::string>, Canned> m_canned;
    std::chrono::milliseconds m_delay{0};
    bool m_drop = false;
    std::vector<RecordedRequest> m_requests;
    std::map<std::string, Account> m_accounts;
    qint64 m_nextUserId = 100;
    int m_tokenCounter = 0;
    nlohmann::json m_subjectLabels = nlohmann::json::array();
};
