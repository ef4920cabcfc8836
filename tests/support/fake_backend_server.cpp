/*
 * Runs an HTTP or HTTPS server on the loopback address, on a thread of its own, and answers from
 * state in memory. Each request goes through one dispatcher, which records it, applies any delay
 * or hold, and then picks a dropped connection, a canned answer, a route's handler or a 404, in
 * that order. Tests steer this from their own threads, so the shared state is guarded by one mutex
 * and waiting requests are woken through a condition variable. Handlers run after the dispatcher
 * has let go of the mutex and lock it again themselves. Login and registration, also here, hand
 * out numbered tokens tied to account ids.
 */
#include "support/fake_backend_server.h"
#include "support/local_tls.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace {
std::string lower(std::string text)
{
    // std::tolower is undefined for negative values, so each byte passes through unsigned char
    // first.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string &text)
{
    // Text of nothing but whitespace gives an empty string, which lets registration treat it as
    // missing.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Splits a path at its slashes, skipping the leading one: "/api/auth/login" gives api, auth,
// login. A trailing slash adds an empty last segment, so "/a/" has two segments and does not match
// a pattern with one.
std::vector<std::string> segments(const std::string &path)
{
    std::vector<std::string> out;
    size_t start = 1;
    while (start <= path.size()) {
        const size_t end = path.find('/', start);
        out.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

bool pathMatches(const std::string &pattern, const std::string &path)
{
    // Plain paths are refused here because dispatch has already looked them up exactly.
    if (pattern.find('*') == std::string::npos)
        return false;
    const auto p = segments(pattern);
    const auto s = segments(path);
    if (p.size() != s.size())
        return false;
    for (size_t i = 0; i < p.size(); ++i)
        if (p[i] != "*" && p[i] != s[i])
            return false;
    return true;
}

// A missing field and one that is no string both come back empty, so callers need just one check.
std::string textField(const nlohmann::json &body, const char *key)
{
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An untrusted one: a certificate of its own that no client was told of.
std::unique_ptr<httplib::Server> makeBackendHttpServer(FakeBackendServer::Transport transport)
{
    if (transport == FakeBackendServer::Transport::HttpsUntrusted)
        return std::move(LocalTlsServer().server);
    return std::make_unique<httplib::Server>();
}
} // namespace

// Header names compare without regard to case. An absent header and one with an empty value look
// the same to the caller.
std::string FakeBackendServer::RecordedRequest::header(const std::string &name) const
{
    for (const auto &[key, value] : headers)
        if (lower(key) == lower(name))
            return value;
    return {};
}

// The order matters: routes are installed before the socket is bound, so the first request finds
// them, and both throws come before the thread starts, since destroying a joinable std::thread
// would end the program.
FakeBackendServer::FakeBackendServer(Transport transport, int port)
    : m_server(makeBackendHttpServer(transport)),
      m_https(transport == Transport::HttpsUntrusted)
{
    // Headers and body go out as two writes: without this each answer waits
    // for the client's delayed acknowledgement (some 40 ms).
    m_server->set_tcp_nodelay(true);
    // The HTTP library sees one catch-all handler for each method. The real routing happens in
    // dispatch, which is what lets tests add or remove routes while the server runs.
    auto handler = [this](const httplib::Request &req, httplib::Response &res) { dispatch(req, res); };
    m_server->Get(".*", handler);
    m_server->Post(".*", handler);
    m_server->Put(".*", handler);
    m_server->Patch(".*", handler);
    m_server->Delete(".*", handler);

    installAuthRoutes();
    installMarketplaceRoutes();
    installSyncRoutes();
    installAdminRoutes();
    installTeacherDeskRoutes();
    route("GET", "/api/subject-labels", [this](const httplib::Request &, httplib::Response &res) {
        std::lock_guard lock(m_mutex);
        sendJson(res, 200, publicLabelsLocked());
    });

    // Stopping waits for idle kept-alive connections to time out: keep that short.
    m_server->set_keep_alive_timeout(1);
    // A positive port is taken as given and a failure to bind throws; otherwise the system picks a
    // free port, and m_port holds the one chosen.
    if (port > 0) {
        if (!m_server->bind_to_port("127.0.0.1", port))
            throw std::runtime_error("the stand-in backend cannot listen on 127.0.0.1:" + std::to_string(port));
        m_port = port;
    } else {
        m_port = m_server->bind_to_any_port("127.0.0.1");
    }
    if (m_port <= 0)
        throw std::runtime_error("the stand-in backend cannot bind to 127.0.0.1");
    // listen_after_bind blocks until the server is stopped, hence a thread of its own.
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Connections already queue in the bound socket; wait for the loop anyway
    // so that a request made at once is not raced by the thread start.
    for (int i = 0; i < 5000 && !m_server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Requests still waiting in dispatch are woken before the server is stopped. Otherwise the join
// below would wait for a held request that nobody releases.
FakeBackendServer::~FakeBackendServer()
{
    {
        // The flag is set under the lock so that a request cannot test it, find it false and then
        // miss the wake-up that follows.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

QString FakeBackendServer::baseUrl() const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(m_https ? QStringLiteral("https") : QStringLiteral("http")).arg(m_port);
}

// Registering the same method and path again replaces the earlier handler, so a test can override
// a built-in route.
void FakeBackendServer::route(const std::string &method, const std::string &path, Handler handler)
{
    std::lock_guard lock(m_mutex);
    m_routes[{method, path}] = std::move(handler);
}

// Takes the path exactly as it was registered, stars included; a concrete path does not remove the
// pattern that covers it.
void FakeBackendServer::removeRoute(const std::string &method, const std::string &path)
{
    std::lock_guard lock(m_mutex);
    m_routes.erase({method, path});
}

// A canned answer goes before any route and repeats until cleared. Its path is compared literally,
// so a star has no special meaning here.
void FakeBackendServer::setCannedResponse(const std::string &method, const std::string &path, int status,
                                          std::string body, std::string contentType)
{
    std::lock_guard lock(m_mutex);
    m_canned[{method, path}] = Canned{status, std::move(body), std::move(contentType)};
}

void FakeBackendServer::clearCannedResponses()
{
    std::lock_guard lock(m_mutex);
    m_canned.clear();
}

// Holds one path at a time, compared without the query. Requests to it are recorded as usual but
// get no answer until releaseHeld or the destructor.
void FakeBackendServer::holdAnswers(const std::string &path)
{
    std::lock_guard lock(m_mutex);
    m_heldPath = path;
}

void FakeBackendServer::releaseHeld()
{
    {
        std::lock_guard lock(m_mutex);
        m_heldPath.reset();
    }
    m_wake.notify_all();
}

// A delay of zero also frees requests already waiting out an earlier delay; another value applies
// to those that arrive later.
void FakeBackendServer::setResponseDelay(std::chrono::milliseconds delay)
{
    {
        std::lock_guard lock(m_mutex);
        m_delay = delay;
    }
    m_wake.notify_all();
}

void FakeBackendServer::setDropConnections(bool drop)
{
    std::lock_guard lock(m_mutex);
    m_drop = drop;
}

std::vector<FakeBackendServer::RecordedRequest> FakeBackendServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::optional<FakeBackendServer::RecordedRequest> FakeBackendServer::lastRequest(const std::string &path) const
{
    std::lock_guard lock(m_mutex);
    // Searches from the newest request backwards. The path is compared without its query string.
    for (auto it = m_requests.rbegin(); it != m_requests.rend(); ++it)
        if (it->path == path)
            return *it;
    return std::nullopt;
}

// Names are stored in lower case, and lookups lower theirs too. Adding a name again replaces the
// account, and the new one gets a fresh id.
qint64 FakeBackendServer::addAccount(const std::string &username, const std::string &password,
                                     const std::string &role)
{
    std::lock_guard lock(m_mutex);
    Account account{m_nextUserId++, lower(username), password, role, {}};
    m_accounts[account.username] = account;
    return account.userId;
}

std::optional<FakeBackendServer::Account> FakeBackendServer::account(const std::string &username) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_accounts.find(lower(username));
    if (it == m_accounts.end())
        return std::nullopt;
    return it->second;
}

void FakeBackendServer::sendJson(httplib::Response &res, int status, const nlohmann::json &body)
{
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Counts segments from 0 and gives 0 when the segment is missing or does not start with a number.
qint64 FakeBackendServer::pathNumber(const std::string &path, int index)
{
    const auto parts = segments(path);
    if (index < 0 || size_t(index) >= parts.size())
        return 0;
    return std::atoll(parts[size_t(index)].c_str());
}

std::optional<nlohmann::json> FakeBackendServer::parseBody(const httplib::Request &req)
{
    // The false turns parse exceptions off, so bad input comes back as a discarded value. A body
    // of plain "null" or a bare number still parses, which is why callers also check for an
    // object.
    auto parsed = nlohmann::json::parse(req.body, nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

// Makes a handler that sends a body of the given size piece by piece, either with its length
// declared or chunked. If a counter is given, it adds up the bytes the sink accepted, and the
// shared pointer keeps it alive as long as the handler.
FakeBackendServer::Handler FakeBackendServer::streamedAnswer(int status, long long bytes, bool declareLength,
                                                             std::shared_ptr<std::atomic<long long>> sent)
{
    return [status, bytes, declareLength, sent](const httplib::Request &, httplib::Response &res) {
        static const std::string filler(64 * 1024, 'x');
        res.status = status;
        const auto total = static_cast<size_t>(bytes);
        // The length must not exceed the filler's 65536 bytes; both callers below cap it. A body
        // of 150000 bytes thus goes out in at least three pieces, such as 65536, 65536 and 18928.
        const auto write = [sent](httplib::DataSink &sink, size_t length) {
            const bool ok = sink.write(filler.data(), length);
            if (ok && sent)
                *sent += static_cast<long long>(length);
            return ok;
        };
        if (declareLength) {
            res.set_content_provider(total, "text/plain", [write](size_t, size_t length, httplib::DataSink &sink) {
                return write(sink, std::min(length, filler.size()));
            });
        } else {
            // Without a declared length the client learns of the end only through sink.done(), so
            // this provider has to track the offset against the total itself.
            res.set_chunked_content_provider("text/plain", [total, write](size_t offset, httplib::DataSink &sink) {
                if (offset >= total) {
                    sink.done();
                    return true;
                }
                return write(sink, std::min(total - offset, filler.size()));
            });
        }
    };
}

void FakeBackendServer::dispatch(const httplib::Request &req, httplib::Response &res)
{
    // What is needed for the answer is copied out under the lock and used after it is released. A
    // handler may therefore lock the mutex itself, and a test may replace its route meanwhile.
    Handler handler;
    std::optional<Canned> canned;
    bool drop = false;
    {
        std::unique_lock lock(m_mutex);
        // The path carries no query, so it is cut from the raw target: "/api/x?page=2" records
        // "page=2".
        const auto mark = req.target.find('?');
        RecordedRequest recorded{req.method, req.path, req.body,
                                 mark == std::string::npos ? std::string() : req.target.substr(mark + 1), {}};
        for (const auto &[key, value] : req.headers)
            recorded.headers.emplace(key, value);
        // Recorded before any waiting, so a test can see that a request has arrived while its
        // answer is still held back.
        m_requests.push_back(std::move(recorded));

        if (m_delay.count() > 0)
            m_wake.wait_for(lock, m_delay, [this] { return m_stopping || m_delay.count() == 0; });
        if (m_heldPath == req.path)
            m_wake.wait(lock, [this, &req] { return m_stopping || m_heldPath != req.path; });
        // The drop flag and the answers are read after the waits, so changes made while a request
        // was held still apply to it.
        if (m_stopping) {
            drop = true;
        } else {
            drop = m_drop;
            auto c = m_canned.find({req.method, req.path});
            if (c != m_canned.end())
                canned = c->second;
            // An exact path beats a pattern. The patterns are tried only if that lookup found
            // nothing, and the first match ends the loop.
            auto r = m_routes.find({req.method, req.path});
            if (r != m_routes.end())
                handler = r->second;
            for (auto it = m_routes.begin(); !handler && it != m_routes.end(); ++it)
                if (it->first.first == req.method && pathMatches(it->first.second, req.path))
                    handler = it->second;
        }
    }

    if (drop) {
        // Status line and headers promise a body that never comes.
        res.status = 200;
        // Announces 64 bytes and then fails the provider, so the client sees a broken answer
        // rather than an HTTP error.
        res.set_content_provider(64, "application/json",
                                 [](size_t, size_t, httplib::DataSink &) { return false; });
        return;
    }
    if (canned) {
        res.status = canned->status;
        res.set_content(canned->body, canned->contentType);
        return;
    }
    if (!handler) {
        sendJson(res, 404, {{"message", "Not found."}});
        return;
    }
    handler(req, res);
}

void FakeBackendServer::installAuthRoutes()
{
    route("POST", "/api/auth/login", [this](const httplib::Request &req, httplib::Response &res) { login(req, res); });
    route("POST", "/api/auth/register-student",
          [this](const httplib::Request &req, httplib::Response &res) { registerAccount(req, res, "student"); });
    route("POST", "/api/auth/register-teacher",
          [this](const httplib::Request &req, httplib::Response &res) { registerAccount(req, res, "teacher"); });
    route("POST", "/api/auth/refresh", [this](const httplib::Request &req, httplib::Response &res) { refresh(req, res); });
}

// Issues a new pair and leaves earlier ones in place, so several sessions of one account can exist
// side by side. Counter value 3 gives "access-3" and "refresh-3". It changes shared maps, so the
// caller must hold the lock.
nlohmann::json FakeBackendServer::tokensFor(const Account &account)
{
    const int n = ++m_tokenCounter;
    m_accessTokens["access-" + std::to_string(n)] = account.userId;
    m_refreshTokens["refresh-" + std::to_string(n)] = account.userId;
    nlohmann::json answer = {{"access_token", "access-" + std::to_string(n)},
                             {"refresh_token", "refresh-" + std::to_string(n)},
                             {"token_type", "bearer"},
                             {"expires_in", 3600},
                             {"user_id", account.userId},
                             {"role", account.role}};
    if (m_omitRole)
        answer.erase("role");
    return answer;
}

void FakeBackendServer::setAnswersOmitRole(bool omit)
{
    std::lock_guard lock(m_mutex);
    m_omitRole = omit;
}

void FakeBackendServer::login(const httplib::Request &req, httplib::Response &res)
{
    const auto body = parseBody(req);
    if (!body || !body->is_object()) {
        sendJson(res, 400, {{"error", "Invalid JSON body."}});
        return;
    }
    std::lock_guard lock(m_mutex);
    auto it = m_accounts.find(lower(textField(*body, "username")));
    // An unknown name and a wrong password get the same answer. The password must match exactly,
    // case included.
    if (it == m_accounts.end() || it->second.password != textField(*body, "password")) {
        sendJson(res, 401, {{"message", "Invalid username or password."}});
        return;
    }
    sendJson(res, 200, tokensFor(it->second));
}

void FakeBackendServer::registerAccount(const httplib::Request &req, httplib::Response &res, const std::string &role)
{
    const auto body = parseBody(req);
    if (!body || !body->is_object()) {
        sendJson(res, 400, {{"error", "Invalid JSON body."}});
        return;
    }
    // The name is trimmed and lowered before it is checked and stored, while the password is kept
    // exactly as sent.
    const std::string username = lower(trimmed(textField(*body, "username")));
    const std::string password = textField(*body, "password");
    if (username.empty() || password.empty() || trimmed(textField(*body, "email")).empty()) {
        sendJson(res, 400, {{"error", "Username, email and password are required."}});
        return;
    }
    // The lock covers both the look-up and the insertion, so two registrations of the same name at
    // once cannot both succeed.
    std::lock_guard lock(m_mutex);
    if (m_accounts.count(username)) {
        sendJson(res, 409, {{"message", "Username already taken."}});
        return;
    }
    // A teacher may teach once an administrator (or a subject admin of one
    // of the teacher's labels) has approved the registration.
    Account account{m_nextUserId++, username, password, role == "teacher" ? "teacher_pending" : role,
                    nlohmann::ordered_json::parse(req.body)};
    m_accounts[username] = account;
    if (role == "teacher")
        requestRegistrationLocked(account.userId, *body);
    // A new teacher gets tokens at once too, but the answer names the role "teacher_pending".
    sendJson(res, 200, tokensFor(account));
}
