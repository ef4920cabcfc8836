/*
 * Tests MarketplaceApiService over real local HTTP connections: how it forms requests, decodes
 * answers, refreshes tokens, moves bundles and gives up on bad servers or redirects. Most tests
 * build an Env, which pairs a fake backend with a token store, then a service over both, and
 * compare the result with the requests the backend recorded. Tokens reach the service through the
 * store alone, so a test changes users or spoils a token by writing there. failureOf() turns the
 * service's exceptions into values, and SlowLink is placed between client and backend where the
 * speed of the network matters.
 */
#include "core/json_fields.h"
#include "services/bundles/marketplace_api_service.h"
#include "services/shell/secure_storage_service.h"
#include "support/fake_backend_server.h"
#include "support/fake_key_holder.h"
#include "support/local_tls.h"
#include "support/task_runner.h"

#include <QElapsedTimer>
#include <QtTest>

#include <httplib.h>

#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {
// A slow network link in front of a local server: it accepts on a port of
// its own on 127.0.0.1 and relays each connection to the server's port,
// carrying at most `bytesPerSecond` each way. Its receiving side keeps a small
// socket buffer, so a sender's bytes wait in the sender's own kernel queue as
// they would before a slow link, rather than in this relay.
class SlowLink {
public:
    // Throws when no listening socket can be opened; in that case no thread has been started.
    SlowLink(int serverPort, std::int64_t bytesPerSecond);
    ~SlowLink();
    // Copying is ruled out: the object owns sockets and threads, and the threads hold its address.
    SlowLink(const SlowLink &) = delete;
    SlowLink &operator=(const SlowLink &) = delete;

    int port() const { return m_port; }
    QString httpUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    // Connections accepted so far.
    int connections() const { return m_connections; }

private:
    void acceptLoop();
    void pump(int from, int to);

    int m_serverPort;
    // Bytes per second. pump() divides by it, so it must be greater than zero.
    std::int64_t m_rate;
    int m_listener = -1;
    int m_port = 0;
    // Set by the destructor and read by the accept and pump threads, hence atomic.
    std::atomic<bool> m_stopping{false};
    // Raised on the accept thread while a test may read it from its own.
    std::atomic<int> m_connections{0};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_pumps; // under m_mutex
    // Both ends of each relayed connection. They stay open until the pumps are joined, so a
    // running pump can't meet a descriptor number that has been given to something else.
    std::vector<int> m_sockets;       // under m_mutex
};

namespace {

// Small enough that the window the sender sees stays a few pieces wide.
constexpr int kReceiveBuffer = 4096;

// Returns a listening socket that the caller has to close, and stores the port the system picked
// in *port.
int listenOnLoopback(int *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int size = kReceiveBuffer;
    // Set before listen: accepted sockets start with it, window included.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The zeroed address leaves the port at 0, which asks bind() for a free one. getsockname()
    // below tells which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        // The socket is closed before the throw, as nothing else holds it yet.
        throw std::runtime_error("SlowLink: cannot listen");
    }
    // getsockname() reads this as the room available and writes the real length back.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

} // namespace

SlowLink::SlowLink(int serverPort, std::int64_t bytesPerSecond) : m_serverPort(serverPort), m_rate(bytesPerSecond)
{
    // The port is known before the constructor returns, so port() and httpUrl() can be used at
    // once.
    m_listener = listenOnLoopback(&m_port);
    // Started in the body and not in the initialiser list: the mutex and the vectors that
    // acceptLoop() uses are declared after m_acceptor and must exist first.
    m_acceptor = std::thread([this] { acceptLoop(); });
}

// Stops in a strict order: the flag, the listener, the accept thread, the relayed sockets, the
// pumps, and the descriptors last. Each step wakes or ends what the next one waits for.
SlowLink::~SlowLink()
{
    m_stopping = true;
    ::shutdown(m_listener, SHUT_RDWR);
    // Once this thread has ended, nothing adds pumps or sockets, which is why the loops further
    // down read both vectors without the lock.
    m_acceptor.join();
    ::close(m_listener);
    {
        std::lock_guard lock(m_mutex);
        // Wakes pumps that are blocked in recv() or send(); the flag alone would not reach them.
        for (int fd : m_sockets)
            ::shutdown(fd, SHUT_RDWR);
    }
    // The pumps still use the descriptors until they end, so closing comes after this loop.
    for (std::thread &t : m_pumps)
        t.join();
    for (int fd : m_sockets)
        ::close(fd);
}

// Pairs each client connection with one of its own to the server and starts two pumps for it, one
// for each direction.
void SlowLink::acceptLoop()
{
    while (!m_stopping) {
        // Blocks until a client connects. The destructor shuts the listener down to make this
        // fail, and a failure ends the loop.
        const int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0)
            return;
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        // The small buffer is set before connect(), so the server is offered a small window from
        // the start and a download queues up on the server's side.
        const int size = kReceiveBuffer;
        ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(quint16(m_serverPort));
        // When the server can't be reached, the client's connection is closed and the relay goes
        // on accepting.
        if (::connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(server);
            ::close(client);
            continue;
        }
        // Counted after the server side is connected, so a pair that could not be made doesn't
        // show in connections().
        ++m_connections;
        std::lock_guard lock(m_mutex);
        m_sockets.push_back(client);
        m_sockets.push_back(server);
        // Both descriptors are captured by value, since these locals end with the loop's round
        // while the pump runs on.
        m_pumps.emplace_back([this, client, server] { pump(client, server); });
        m_pumps.emplace_back([this, client, server] { pump(server, client); });
    }
}

// Carries `from` to `to` a piece at a time, each piece after the time the
// link takes for it; an end or error on either side ends both ways.
void SlowLink::pump(int from, int to)
{
    using Clock = std::chrono::steady_clock;
    // A tenth of a second's worth at a time, at least a byte.
    const std::int64_t piece = std::max<std::int64_t>(1, std::min<std::int64_t>(m_rate / 10, 4096));
    std::vector<char> buffer(static_cast<std::size_t>(piece));
    // The moment at which the link has finished carrying what was sent so far.
    Clock::time_point due = Clock::now();
    while (!m_stopping) {
        // Zero is the sender's orderly end and a negative number an error. Both leave the loop,
        // and the shutdowns below pass the end on.
        const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        // Sent at once, then as long a pause as the piece takes on the link:
        // the first byte of a request is never held back.
        for (ssize_t done = 0; done < n && !m_stopping;) {
            // send() may take less than it was offered, so the loop goes on from where it stopped.
            // MSG_NOSIGNAL turns a closed receiver into an error; otherwise SIGPIPE could end the
            // whole test process.
            const ssize_t sent = ::send(to, buffer.data() + done, std::size_t(n - done), MSG_NOSIGNAL);
            // The receiver is gone. Shutting the other side down tells the sender, which would
            // otherwise go on writing into a relay that no longer reads.
            if (sent <= 0) {
                ::shutdown(from, SHUT_RDWR);
                return;
            }
            done += sent;
        }
        // 1638 bytes at 16384 a second take 99,975 microseconds. Starting from now when the link
        // was idle means that a quiet time earns no credit for a faster burst later.
        due = std::max(due, Clock::now()) + std::chrono::microseconds(n * 1'000'000 / m_rate);
        // Sleeps at most 50 ms at a time, so the destructor doesn't have to wait out a full second
        // at 1 byte a second.
        while (!m_stopping && Clock::now() < due)
            std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(50)));
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
}

// A stand-in backend with one signed-in teacher, and the store holding the
// teacher's tokens.
struct Env {
    FakeBackendServer server;
    TempSecureStorage storage;
    // The user signIn() asks tokens for. Tests that need a student set this to a new account and
    // sign in again.
    qint64 userId = 0;

    Env()
    {
        userId = server.addAccount("teacher", "pw", "teacher");
        // The course whose bundles the tests download: this teacher's own.
        server.setTeacherCourses(nlohmann::json::array({{{"course_id", 3}, {"subject", "C"}}}));
        signIn();
    }
    // Replaces the stored tokens with new ones for userId. Services built over the same store use
    // them from their next call.
    void signIn()
    {
        const auto [access, refresh] = server.issueTokens(userId);
        runTask(storage.service->writeAuthTokens(QString::fromStdString(access), QString::fromStdString(refresh)));
    }
    QString access() { return runTask(storage.service->readAuthAccessToken()).value_or(QStringLiteral("<none>")); }
    QString refresh() { return runTask(storage.service->readAuthRefreshToken()).value_or(QStringLiteral("<none>")); }
    // Counts by path alone: a GET and a POST to the same path are added up, and the query plays no
    // part.
    int count(const std::string &path) const
    {
        int n = 0;
        for (const auto &r : server.requests())
            n += r.path == path;
        return n;
    }
};

// What a failed call reported. A status of -1 means that the exception carried no HTTP status, as
// when the connection broke or the answer could not be used.
struct Failure {
    QString message;
    int status = -1;
};

// Runs the task and drops its result: no value means that the call succeeded. Exceptions other
// than MarketplaceApiException pass through to the caller, so tests that expect one check for it
// themselves.
template <typename T>
std::optional<Failure> failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const MarketplaceApiException &e) {
        return Failure{e.message(), e.statusCode().value_or(-1)};
    }
    return std::nullopt;
}

// The numbers 0 to 49999 written one after another (238,890 bytes): any cut
// or reordering shows in the content.
QByteArray countedBytes()
{
    QByteArray bytes;
    // 10 numbers of one digit, 90 of two, 900 of three, 9,000 of four and 40,000 of five give 10 +
    // 180 + 2,700 + 36,000 + 200,000 bytes.
    for (int i = 0; i < 50000; ++i)
        bytes += QByteArray::number(i);
    return bytes;
}

// A file that can't be opened gives "<missing>", so a failed comparison tells it from an empty
// file.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}
} // namespace

// The slots build their servers and stores locally, so tokens, canned answers and recorded
// requests don't carry over from one test or row to the next.
class TestMarketplaceApiService : public QObject {
    Q_OBJECT
private slots:
    void baseUrlIsNormalised_data();
    void baseUrlIsNormalised();
    void queryForms_data();
    void queryForms();
    void subjectLabelsArePublic();
    void errorTexts_data();
    void errorTexts();
    void blankAndEmptyAnswers();
    void missingTokenSendsNothing();
    void unauthorizedAnswers_data();
    void unauthorizedAnswers();
    void concurrentUnauthorizedShareOneRefresh();
    void resendIsBuiltAfresh();
    void conditionalLists();
    void operationsSendTheirRequests_data();
    void operationsSendTheirRequests();
    void operationsDecodeTheirAnswers();
    void updateSubjectLabelsSurvivesFailedRelisting();
    void uploadSendsOneFilePart();
    void downloads();
    void cutDownloadsFail_data();
    void cutDownloadsFail();
    void silentServersFailWithinTheBound();
    void slowLinksCompleteDripsEnd_data();
    void slowLinksCompleteDripsEnd();
    void bundleOverASlowLink_data();
    void bundleOverASlowLink();
    void redirects();
    void redirectFromHttpsToHttpIsRefused();
    void transportFailures();
    void redirectsFollowTheAddressRule_data();
    void redirectsFollowTheAddressRule();
};

void TestMarketplaceApiService::baseUrlIsNormalised_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("expected");
    QTest::newRow("blanks and one slash") << "  https://b.example.org/  " << "https://b.example.org";
    // One trailing slash is taken off and not all of them, so one remains here.
    QTest::newRow("two slashes: only one goes") << "https://b.example.org//" << "https://b.example.org/";
    QTest::newRow("path prefix kept") << "https://b.example.org/backend/" << "https://b.example.org/backend";
    QTest::newRow("unchanged") << "https://b.example.org" << "https://b.example.org";
}

void TestMarketplaceApiService::baseUrlIsNormalised()
{
    QFETCH(QString, setting);
    // No server is needed: the address is normalised in the constructor, and nothing is sent.
    TempSecureStorage storage;
    MarketplaceApiService api(*storage.service, setting);
    // QTEST looks the "expected" column up itself, so there is no QFETCH for it.
    QTEST(api.baseUrl(), "expected");
}

void TestMarketplaceApiService::queryForms_data()
{
    QTest::addColumn<QString>("courseName");
    QTest::addColumn<QString>("ensureQuery");
    QTest::addColumn<QString>("uploadQuery");
    // "{id}": the bundle id that ensure-bundle answered.
    QTest::newRow("blank inside becomes +") << " My course " << "course_name=My+course"
                                            << "bundle_id={id}&course_name=My+course";
    // A name of blanks is trimmed to nothing. ensure-bundle then leaves the whole query out, while
    // the upload keeps the bare key without an equals sign.
    QTest::newRow("blanks only") << "   " << "" << "bundle_id={id}&course_name";
    // The separators are escaped so that they can't split the query: & becomes %26, = becomes %3D
    // and / becomes %2F. The last character is sent as its three UTF-8 bytes.
    QTest::newRow("reserved and non-ASCII") << "a&b=c/数" << "course_name=a%26b%3Dc%2F%E6%95%B0"
                                            << "bundle_id={id}&course_name=a%26b%3Dc%2F%E6%95%B0";
}

// The upload needs a bundle id that the server knows, so ensureBundle() runs first and its answer
// is used in the second half.
void TestMarketplaceApiService::queryForms()
{
    QFETCH(QString, courseName);
    // Fetched here, unlike ensureQuery, because "{id}" has to be replaced before the comparison.
    QFETCH(QString, uploadQuery);
    Env env;
    // The teacher's own course: a server refuses bundles of any other.
    env.server.setTeacherCourses(nlohmann::json::array({{{"course_id", 5}, {"subject", "My course"}}}));
    MarketplaceApiService api(*env.storage.service, env.server.baseUrl());
    const EnsureBundleResult ensured = runTask(api.ensureBundle(5, courseName));
    QTEST(QString::fromStdString(env.server.lastRequest("/api/teacher/courses/5/bundles")->query), "ensureQuery");

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("b.zip"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("zip");
    // Closing writes the buffered bytes out, so the upload reads the complete file.
    f.close();
    runTask(api.uploadBundle(file, ensured.bundleId, courseName));
    QCOMPARE(QString::fromStdString(env.server.lastRequest("/api/bundles/upload")->query),
             uploadQuery.replace(QStringLiteral("{id}"), QString::number(ensured.bundleId)));
}

void TestMarketplaceApiService::subjectLabelsArePublic()
{
    FakeBackendServer server;
    TempSecureStorage storage; // no token at all
    // Entries that are no objects are skipped, and an object with a single field is kept with the
    // rest at their defaults: of these four entries two come back.
    server.setSubjectLabels(nlohmann::json::parse(R"([
        {"subject_label_id": 3, "slug": "math", "name": "Mathematics", "is_active": true},
        5, null, {"name": "Only a name"}])"));
    // The extra slash at the end must not lead to a doubled one in the request path.
    MarketplaceApiService api(*storage.service, server.baseUrl() + QStringLiteral("/"));

    const QList<SubjectLabelSummary> labels = runTask(api.listSubjectLabels());
    QCOMPARE(labels.size(), 2);
    QCOMPARE(labels[0].slug, QStringLiteral("math"));
    QCOMPARE(labels[1].name, QStringLiteral("Only a name"));
    // The request goes out without a token header, not with an empty bearer token.
    QVERIFY(server.lastRequest("/api/subject-labels")->header("Authorization").empty());

    // A 401 there is an ordinary answer: no refresh.
    server.setCannedResponse("GET", "/api/subject-labels", 401, R"({"message":"No."})");
    const auto failure = failureOf(api.listSubjectLabels());
    QVERIFY(failure);
    QCOMPARE(failure->message, QStringLiteral("No."));
    QCOMPARE(failure->status, 401);
    // A refresh would make no sense here, as the call sent no token that could have expired.
    QCOMPARE(server.refreshCount(), 0);
}

// The text shown for a failed call, from best to last: a message that is a non-blank text, then
// the error field if message is absent or null, then the whole body trimmed, then a standard
// sentence.
void TestMarketplaceApiService::errorTexts_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QString>("message");

    QTest::newRow("error only") << 400 << QByteArray(R"({"error":"Bad input"})") << "application/json" << "Bad input";
    QTest::newRow("message null, error text") << 409 << QByteArray(R"({"message":null,"error":"Taken"})")
                                              << "application/json" << "Taken";
    // A blank message does not fall back to the error field as null does; the body is shown
    // instead, without its outer blanks.
    QTest::newRow("message blank: whole body") << 422 << QByteArray(R"( {"message":"  ","error":"x"} )")
                                               << "application/json" << R"({"message":"  ","error":"x"})";
    QTest::newRow("message untrimmed") << 500 << QByteArray(R"({"message":" Down "})") << "application/json" << " Down ";
    // A message of another type is treated like a blank one, although a usable error field stands
    // beside it.
    QTest::newRow("message not a text") << 500 << QByteArray(R"({"message":5,"error":"e"})") << "application/json"
                                        << R"({"message":5,"error":"e"})";
    QTest::newRow("empty body") << 404 << QByteArray() << "application/json" << "Request failed.";
    QTest::newRow("HTML page") << 502 << QByteArray("\n<html><body>Bad gateway</body></html>\n  ") << "text/html"
                               << "<html><body>Bad gateway</body></html>";
    // The single byte E9 is not valid UTF-8. Without a charset the body is read as Latin-1, where
    // it is an accented e.
    QTest::newRow("Latin-1 without charset") << 503 << QByteArray("Caf\xe9 closed") << "text/plain" << "Café closed";
    // Here the charset is named, so the three bytes are one character and not three Latin-1 ones.
    QTest::newRow("charset named") << 503 << QByteArray("\xe6\x95\xb0") << "text/plain; charset=utf-8" << "数";
}

// None of the statuses in the table is 401, which would set off a token refresh before any text is
// reported.
void TestMarketplaceApiService::errorTexts()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, contentType);
    Env env;
    env.server.setCannedResponse("GET", "/api/catalog/courses", status, body.toStdString(), contentType.toStdString());
    MarketplaceApiService api(*env.storage.service, env.server.baseUrl());
    const auto failure = failureOf(api.listCourses());
    QVERIFY(failure);
    QTEST(failure->message, "message");
    QCOMPARE(failure->status, status);
}

// Separates calls that need nothing from the answer, calls that need a list and calls that need an
// object, and feeds each kind unsuitable bodies with status 200.
void TestMarketplaceApiService::blankAndEmptyAnswers()
{
    Env env;
    MarketplaceApiService api(*env.storage.service, env.server.baseUrl());
    env.server.setCannedResponse("POST", "/api/teacher/courses/3/publish", 200, "  ");
    runTask(api.updateCourseVisibility(3)); // no result needed: a blank answer is success

    env.server.setCannedResponse("GET", "/api/catalog/courses", 200, " ");
    QCOMPARE(failureOf(api.listCourses())->message, QStringLiteral("Unexpected response format."));
    env.server.setCannedResponse("GET", "/api/catalog/courses", 200, "{}");
    QCOMPARE(failureOf(api.listCourses())->message, QStringLiteral("Unexpected response format."));
    // The number and the null are skipped without an error, which leaves the one object.
    env.server.setCannedResponse("GET", "/api/catalog/courses", 200, R"([3, {"course_id": 1}, null])");
    QCOMPARE(runTask(api.listCourses()).size(), 1);
    // A field of another type than its record's fails the call the same way.
    env.server.setCannedResponse("GET", "/api/catalog/courses", 200, R"([{"course_id": "1"}])");
    const auto typed = failureOf(api.listCourses());
    QVERIFY(typed);
    QCOMPARE(typed->message, QStringLiteral("Unexpected response format."));
    // The HTTP status was 200, so it explains nothing; the failure carries no status.
    QCOMPARE(typed->status, -1);

    // An empty body fails where an object is needed, but the empty object below is accepted and
    // leaves the course id at 0.
    env.server.setCannedResponse("POST", "/api/teacher/courses", 200, "");
    QCOMPARE(failureOf(api.createTeacherCourse(QStringLiteral("x")))->status, -1);
    env.server.setCannedResponse("POST", "/api/teacher/courses", 200, "{}");
    QCOMPARE(runTask(api.createTeacherCourse(QStringLiteral("x"))).courseId, qint64(0));
    env.server.setCannedResponse("POST", "/api/teacher/courses", 200, "{not json");
    // Broken JSON comes out as a FormatException and not as the service's own exception, so
    // callers have to expect both.
    QVERIFY_THROWS_EXCEPTION(FormatException, runTask(api.createTeacherCourse(QStringLiteral("x"))));
}

void TestMarketplaceApiService::missingTokenSendsNothing()
{
    Env env;
    // The access token is blank while a refresh token is present. The service reports the missing
    // token and does not try to refresh.
    runTask(env.storage.service->writeAuthTokens(QStringLiteral("   "), QStringLiteral("r")));
    MarketplaceApiService api(*env.storage.service, env.server.baseUrl());
    const auto failure = failureOf(api.listCourses());
    QCOMPARE(failure->message, QStringLiteral("Missing auth token."));
    QCOMPARE(failure->status, -1);
    // The recorded list is empty, so not even a refresh request was sent.
    QVERIFY(env.server.requests().empty());
}

void TestMarketplaceApiService::unauthorizedAnswers_data()
{
    // Names the preparation in unauthorizedAnswers(). A text without a branch there, such as "ok",
    // leaves the server as it is after its tokens have expired.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("status");
    // False in the two rows where the server turned the refresh token down. After other failures
    // the tokens stay, since a later try may still succeed.
    QTest::addColumn<bool>("tokensKept");
    QTest::addColumn<int>("refreshes");

    QTest::newRow("refreshed and resent") << "ok" << "" << 0 << true << 1;
    // With nothing to refresh with, the first 401 is reported as it is and the store is left
    // alone.
    QTest::newRow("no refresh token") << "no refresh token" << "Token expired." << 401 << true << 0;
    // The caller sees the 401 of its own call and not the 400 with the text "bad" that answered
    // the refresh.
    QTest::newRow("refresh answered 400") << "400" << "Token expired." << 401 << false << 1;
    QTest::newRow("refresh answered 401 (used token)") << "used" << "Token expired." << 401 << false << 1;
    // The refresh itself works here, so the tokens stay, but they are new ones. The test leaves
    // this row out of its comparison with the old tokens.
    QTest::newRow("second 401 after the refresh") << "second 401" << "Still no." << 401 << true << 1;
    // A server error says nothing about the token, so the user stays signed in and gets the
    // refresh's own text and status.
    QTest::newRow("refresh 500") << "500" << "Refresh broke" << 500 << true << 1;
    QTest::newRow("refresh 500 without text") << "500 blank" << "Token refresh failed." << 500 << true << 1;
    // The refresh answered 200, but its refresh token is a blank, which counts as missing. The old
    // pair is not overwritten with half of a new one.
    QTest::newRow("tokens missing") << "missing" << "Token refresh response missing tokens." << -1 << true << 1;
    QTest::newRow("not an object") << "array" << "Token refresh response invalid." << -1 << true << 1;
    QTest::newRow("token not a text") << "typed" << "Token refresh response invalid." << -1 << true << 1;
}

// Expires the access token, prepares the refresh as the row says, makes one list call, and then
// checks the failure, the requests and the store.
void TestMarketplaceApiService::unauthorizedAnswers()
{
    QFETCH(QString, setup);
    QFETCH(bool, tokensKept);
    QFETCH(int, refreshes);
    Env env;
    env.server.setCatalog(nlohmann::json::parse(R"([{"course_id": 1}])"));
    // Makes the server refuse the stored access token, so the call below meets a 401 first.
    env.server.expireAccessTokens();
    if (setup == QLatin1String("no refresh token"))
        runTask(env.storage.service->writeAuthTokens(env.access(), QString()));
    if (setup == QLatin1String("used"))
        runTask(env.storage.service->writeAuthTokens(env.access(), QStringLiteral("refresh-spent")));
    if (setup == QLatin1String("400"))
        env.server.setCannedResponse("POST", "/api/auth/refresh", 400, R"({"message":"bad"})");
    if (setup == QLatin1String("second 401"))
        env.server.setCannedResponse("GET", "/api/catalog/courses", 401, R"({"message":"Still no."})");
    if (setup == QLatin1String("500"))
        env.server.setCannedResponse("POST", "/api/auth/refresh", 500, R"({"message":"Refresh broke"})");
    if (setup == QLatin1String("500 blank"))
        env.server.setCannedResponse("POST", "/api/auth/refresh", 500, "");
    if (setup == QLatin1String("missing"))
        env.server.setCannedResponse("POST", "/api/auth/refresh", 200, R"({"access_token":"a","refresh_token":" "})");
    if (setup == QLatin1String("array"))
        env.server.setCannedResponse("POST", "/api/auth/refresh", 200, R"(["a","b"])");
    if (setup == QLatin1String("typed"))
        env.server.setCannedResponse("POST", "/api/auth/refresh", 200, R"({"access_token":5,"refresh_token":"r"})");
    // Read after the preparation, because two of the setups write other tokens to the store.
    const QString accessBefore = env.access();
    const QString refreshBefore = env.refresh();

    MarketplaceApiService api(*env.storage.service, env.server.baseUrl());
    const auto failure = failureOf(api.listCourses());
    // Counts requests to the refresh path, including those that were refused.
    QCOMPARE(env.count("/api/auth/refresh"), refreshes);
    if (setup == QLatin1String("ok")) {
        QVERIFY(!failure);
        // Rotated tokens stored; the resend carried the new one.
        QVERIFY(env.access() != accessBefore);
        QCOMPARE(QString::fromStdString(env.server.lastRequest("/api/catalog/courses")->header("Authorization")),
                 QStringLiteral("Bearer ") + env.access());
        // One request that met the 401 and one resend.
        QCOMPARE(env.count("/api/catalog/courses"), 2);
        // The refresh carries only its content type.
        const auto sent = env.server.lastRequest("/api/auth/refresh");
        QVERIFY(sent->header("Authorization").empty());
        QCOMPARE(sent->header("Content-Type"), std::string("application/json"));
        // The body holds the stored refresh token and nothing else, in exactly this form.
        QCOMPARE(sent->body, "{\"refresh_token\":\"" + refreshBefore.toStdString() + "\"}");
        return;
    }
    QVERIFY(failure);
    QTEST(failure->message, "message");
    QTEST(failure->status, "status");
    if (tokensKept) {
        // After a successful refresh the stored tokens differ from those read before, so this row
        // can't be compared with them.
        if (setup != QLatin1String("second 401")) {
            QCOMPARE(env.access(), accessBefore);
            QCOMPARE(env.refresh(), refreshBefore);
        }
    } else {
        QCOMPARE(env.access(), QStringLiteral("<none>"));
        QCOMPARE(env.refresh(), QStringLiteral("<none>"));
        // With the store cleared, the next call stops before sending, as it does for a user who is
        // signed out.
        QCOMPARE(failureOf(api.listCourses())->message, QStringLiteral("Missing auth token."));
    }
    // A second 401 is final: one resend, no second refresh.
    if (setup == QLatin1String("second 401"))
        QCOMPARE(env.count("/api/catalog/courses"), 2);
}

// Three calls meet their 401 while one refresh is under way. They must all wait for it: a refresh
// token works once, and a second refresh with it would be refused and empty the store.
void TestMarketplaceApiService::concurrentUnauthorizedShareOneRefresh()
{
    Env env;
    env.server.expireAccessTokens();
    // The refresh is held until every call has met its 401.
    env.server.setRefreshDelay(std::chrono::milliseconds(kHangLimitMs));
    // Two client objects, as two pages would have, over one store.
    MarketplaceApiService first(*env.storage.service, env.server.baseUrl());
    MarketplaceApiService second(*env.storage.service, env.server.baseUrl());
    // QCoro tasks start running when they are created, so the three calls are under way together
    // before one of them is waited for.
    auto a = first.listCourses();
    auto b = second.listTeacherCourses();
    auto c = first.listTeacherRequests();
    // Keeps the event loop turning until each path has had its first request. Letting the refresh
    // go earlier could allow a late call to start with the new token and miss the case.
    QTRY_VERIFY_WITH_TIMEOUT(env.count("/api/catalog/courses") == 1 && env.count("/api/teacher/courses") == 1
                                 && env.count("/api/teacher/enrollment-requests") == 1,
                             kHangLimitMs);
    env.server.setRefreshDelay(0ms);
    runTask(std::move(a));
    runTask(std::move(b));
    runTask(std::move(c));
    // One refresh for three calls, although they came from two service objects.
    QCOMPARE(env.server.refreshCount(), 1);
    // The stored tokens are the live ones: the next call needs no refresh.
    runTask(first.listCourses());
    QCOMPARE(env.server.refreshCount(), 1);
    // The store was not emptied by a refused second refresh.
    QVERIFY(env.refresh() != QStringLiteral("<none>"));
}

// A request that met a 401 can't simply be sent again, since its body has been read. The resend
// has to open the file anew, and for a download start the target file anew.
void TestMarketplaceApiService::resendIsBuiltAfresh()
{
    Env env;
    MarketplaceApiService api(*env.storage.service, env.server.baseUrl());
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("course.zip"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // 200,003 bytes with a distinct end, so a resend that starts late or stops early doesn't
    // compare equal.
    const QByteArray bytes = QByteArray(200000, 'z') + "end";
    f.write(bytes);
    f.close();
    // A bundle of the teacher's own course: a server refuses any other.
    env.server.setTeacherCourses(nlohmann::json::array({{{"course_id", 3}, {"subject", "C"}}}));
    const qint64 bundle = runTask(api.ensureBundle(3, QStringLiteral("C"))).bundleId;

    // Expired after ensureBundle(), so the upload is the call that meets the 401.
    env.server.expireAccessTokens();
    const nlohmann::json answer = runTask(api.uploadBundle(file, bundle, QStringLiteral("C")));
    QVERIFY(answer.contains("bundle_version_id"));
    // Only the resend reached the handler past the token check; its part
    // carried the whole file again.
    const auto uploads = env.server.uploads();
    QCOMPARE(uploads.size(), size_t(1));
    QCOMPARE(QByteArray::fromStdString(uploads[0].bytes), bytes);
    // Two requests were made for the one upload that was stored.
    QCOMPARE(env.count("/api/bundles/upload"), 2);

    // A download answered 401 first: the 401 body is not written, the
    // resend's body is.
    env.server.expireAccessTokens();
    // The folder "down" does not exist yet; the download has to make it.
    const QString target = dir.filePath(QStringLiteral("down/course.zip"));
    runTask(api.downloadBundleToFile(answer["bundle_version_id"].get<qint64>(), target));
    QCOMPARE(fileBytes(target), bytes);
    QCOMPARE(env.count("/api/bundles/download"), 2);
}

// Covers the list calls that take an ETag: the first call gets one, the second sends it back and
// learns that nothing changed.
void TestMarketplaceApiService::conditionalLists()
{
    Env env;
    env.server.setTeacherCourses(nlohmann::json::parse(R"([{"course_id": 1, "subject": "A"}, 2])"));
    env.server.setEnrollments(nlohmann::json::parse(R"([{"enrollment_id": 9, "course_id": 1}])"));
    MarketplaceApiService api(*env.storage.service, env.server.baseUrl());

    const auto firstCourses = runTask(api.listTeacherCoursesDelta());
    QVERIFY(!firstCourses.notModified);
    QCOMPARE(firstCourses.items.size(), 1);
    QVERIFY(firstCourses.etag && !firstCourses.etag->isEmpty());
    QVERIFY(env.server.lastRequest("/api/teacher/courses")->header("If-None-Match").empty());

    // The blanks around the tag are taken off before it is sent, as the header comparison below
    // shows.
    const auto again = runTask(api.listTeacherCoursesDelta(QStringLiteral("  ") + *firstCourses.etag + QStringLiteral(" ")));
    QVERIFY(again.notModified);
    QVERIFY(again.items.isEmpty());
    // A 304 gives back the tag as well, so the caller can keep it for its next call.
    QCOMPARE(again.etag, firstCourses.etag);
    QCOMPARE(QString::fromStdString(env.server.lastRequest("/api/teacher/courses")->header("If-None-Match")),
             *firstCourses.etag);

    // Enrolments are a student's.
    env.userId = env.server.addAccount("pupil", "pw", "student");
    // The store now holds the student's tokens, and the service picks them up although it was
    // built for the teacher.
    env.signIn();
    // A blank tag counts as none, so no condition is sent and the full list comes back.
    const auto enrollments = runTask(api.listEnrollmentsDelta(QStringLiteral("   ")));
    QVERIFY(env.server.lastRequest("/api/enrollments")->header("If-None-Match").empty());
    QCOMPARE(enrollments.items.size(), 1);
    QCOMPARE(enrollments.items[0].enrollmentId, qint64(9));

    // A 304 without an ETag has none; its body is ignored.
    env.server.setCannedResponse("GET", "/api/enrollments", 304, "");
    const auto bare = runTask(api.listEnrollmentsDelta(QStringLiteral("\"x\"")));
    QVERIFY(bare.notModified);
    QVERIFY(!bare.etag);
    // The unconditional forms return the items alone.
    env.server.clearCannedResponses();
    // Canned answers were cleared just before, so this is the server's own list again and not the
    // 304.
    QCOMPARE(runTask(api.listEnrollments()).size(), 1);
    QCOMPARE(failureOf(api.listTeacherCourses())->status, 403); // not the student's list

}

namespace {
using Call = std::function<QCoro::Task<void>(MarketplaceApiService &)>;
struct OperationCase {
    Call call;
};
// Holds the calls for the rows of operationsSendTheirRequests(), which carry an index into it. It
// lasts as long as the process.
QList<Call> &calls()
{
    static QList<Call> list;
    return list;
}
// Returns the position of the new entry, starting from 0.
int addCall(Call call)
{
    calls().append(std::move(call));
    return int(calls().size() - 1);
}
// Wraps a call of any result type as a task without a result, so that lists, summaries and plain
// tasks fit in one list type.
template <typename F>
int op(F f)
{
    // The coroutine reads f from the lambda object, which must outlive the task. The entry in
    // calls() does, so it is run from there and not from a temporary copy.
    return addCall([f](MarketplaceApiService &api) -> QCoro::Task<void> { co_await f(api); });
}
} // namespace

void TestMarketplaceApiService::operationsSendTheirRequests_data()
{
    QTest::addColumn<int>("call");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("body");

    // The empty query and body texts are expected values too: such a row fails if the request
    // carries either.
    const auto row = [](const char *name, int call, const char *method, const char *path, const char *query,
                        const char *body) {
        QTest::newRow(name) << call << QString::fromUtf8(method) << QString::fromUtf8(path) << QString::fromUtf8(query)
                            << QString::fromUtf8(body);
    };
    row("listCourses", op([](auto &a) { return a.listCourses(); }), "GET", "/api/catalog/courses", "", "");
    row("listStudentRequests", op([](auto &a) { return a.listStudentRequests(); }), "GET", "/api/enrollment-requests", "",
        "");
    // The message goes out with its blanks, unlike the subject of a new course, which is trimmed.
    row("createEnrollmentRequest", op([](auto &a) { return a.createEnrollmentRequest(12, QStringLiteral(" please ")); }),
        "POST", "/api/enrollment-requests", "", R"({"course_id":12,"message":" please "})");
    row("createQuitRequest", op([](auto &a) { return a.createQuitRequest(33, QStringLiteral("moving")); }), "POST",
        "/api/enrollments/33/quit-request", "", R"({"reason":"moving"})");
    row("listStudentQuitRequests", op([](auto &a) { return a.listStudentQuitRequests(); }), "GET",
        "/api/enrollments/quit-requests", "", "");
    row("deletion events without cursor", op([](auto &a) { return a.listEnrollmentDeletionEvents(); }), "GET",
        "/api/enrollments/deletion-events", "", "");
    // A cursor of 0 is treated like none: the query is left out and not sent as since_id=0.
    row("deletion events, cursor 0", op([](auto &a) { return a.listEnrollmentDeletionEvents(0); }), "GET",
        "/api/enrollments/deletion-events", "", "");
    row("deletion events, cursor 15", op([](auto &a) { return a.listEnrollmentDeletionEvents(15); }), "GET",
        "/api/enrollments/deletion-events", "since_id=15", "");
    // Grade and description are supplied by the service, and an absent label list is sent as an
    // empty array.
    row("createTeacherCourse without labels", op([](auto &a) { return a.createTeacherCourse(QStringLiteral(" Maths ")); }),
        "POST", "/api/teacher/courses", "",
        R"({"subject":"Maths","grade":"","description":"Uploaded from Brightlore app.","subject_label_ids":[]})");
    row("createTeacherCourse with labels",
        op([](auto &a) { return a.createTeacherCourse(QStringLiteral("M"), {2, 5}); }), "POST", "/api/teacher/courses", "",
        R"({"subject":"M","grade":"","description":"Uploaded from Brightlore app.","subject_label_ids":[2,5]})");
    row("updateCourseSubjectLabels", op([](auto &a) { return a.updateCourseSubjectLabels(4, {1, 3}); }), "POST",
        "/api/teacher/courses/4/subject-labels", "", R"({"subject_label_ids":[1,3]})");
    // The course name travels in the query, and the body is an empty object.
    row("ensureBundle", op([](auto &a) { return a.ensureBundle(4, QStringLiteral("Name")); }), "POST",
        "/api/teacher/courses/4/bundles", "course_name=Name", "{}");
    row("listTeacherBundleVersions", op([](auto &a) { return a.listTeacherBundleVersions(4); }), "GET",
        "/api/teacher/courses/4/bundle-versions", "", "");
    // The call takes the version first and the course second, while the path has the course first:
    // 70 and 4 become courses/4/bundle-versions/70.
    row("deleteTeacherBundleVersion", op([](auto &a) { return a.deleteTeacherBundleVersion(70, 4); }), "POST",
        "/api/teacher/courses/4/bundle-versions/70/delete", "", "{}");
    // The visibility is not passed here; the service sends "public" on its own.
    row("updateCourseVisibility", op([](auto &a) { return a.updateCourseVisibility(4); }), "POST",
        "/api/teacher/courses/4/publish", "", R"({"visibility":"public"})");
    row("deleteTeacherCourse", op([](auto &a) { return a.deleteTeacherCourse(4); }), "POST",
        "/api/teacher/courses/4/delete", "", "{}");
    row("listTeacherRequests", op([](auto &a) { return a.listTeacherRequests(); }), "GET",
        "/api/teacher/enrollment-requests", "", "");
    row("approveRequest", op([](auto &a) { return a.approveRequest(8); }), "POST",
        "/api/teacher/enrollment-requests/8/approve", "", "{}");
    row("rejectRequest", op([](auto &a) { return a.rejectRequest(8); }), "POST",
        "/api/teacher/enrollment-requests/8/reject", "", "{}");
    row("listTeacherQuitRequests", op([](auto &a) { return a.listTeacherQuitRequests(); }), "GET",
        "/api/teacher/quit-requests", "", "");
    row("approveQuitRequest", op([](auto &a) { return a.approveQuitRequest(9); }), "POST",
        "/api/teacher/quit-requests/9/approve", "", "{}");
    row("rejectQuitRequest", op([](auto &a) { return a.rejectQuitRequest(9); }), "POST",
        "/api/teacher/quit-requests/9/reject", "", "{}");
}

// Prepares a server on which every id in the table exists, runs the row's call and checks the last
// request to the expected path. The result of the call is not looked at here.
void TestMarketplaceApiService::operationsSendTheirRequests()
{
    QFETCH(int, call);
    QFETCH(QString, path);
    Env env;
    // What the requests name exists, as a real server needs it: course 12
    // in the catalogue, the teacher's course 4 with bundle version 70,
    // requests 8 and 9.
    env.server.setCatalog(nlohmann::json::array({{{"course_id", 12}, {"subject", "Algebra"}}}));
    env.server.setTeacherCourses(nlohmann::json::array({{{"course_id", 4}, {"subject", "Name"}}}));
    env.server.setTeacherRequests(nlohmann::json::array({{{"request_id", 8}, {"course_id", 4}}}));
    env.server.setTeacherQuitRequests(nlohmann::json::array({{{"request_id", 9}, {"course_id", 4}}}));
    env.server.setBundleVersions(4, nlohmann::json::array({{{"bundle_version_id", 70}, {"version", 1}}}));
    // A student's own requests are sent by a student, enrolled (enrolment 33)
    // in another course.
    if (path == QLatin1String("/api/enrollment-requests") || path.endsWith(QLatin1String("/quit-request"))) {
        // Applies to the calls that list, ask for and quit an enrolment. The test for the ending
        // "/quit-request" doesn't match the list path "/quit-requests", so that row runs as the
        // teacher.
        env.userId = env.server.addAccount("pupil", "pw", "student");
        // Enrolled in course 13, which leaves course 12 free for the enrolment request.
        env.server.setEnrollments(
            nlohmann::json::array({{{"enrollment_id", 33}, {"course_id", 13}, {"student_id", env.userId}}}));
        env.signIn();
    }
    MarketplaceApiService api(*env.storage.service, env.server.baseUrl());
    runTask(calls().at(call)(api));

    // Looked up by path, so a path that was not requested gives no value and fails on the next
    // line.
    const auto sent = env.server.lastRequest(path.toStdString());
    QVERIFY(sent);
    QTEST(QString::fromStdString(sent->method), "method");
    QTEST(QString::fromStdString(sent->query), "query");
    QTEST(QString::fromStdString(sent->body), "body");
    QCOMPARE(QString::fromStdString(sent->header("Authorization")), QStringLiteral("Bearer ") + env.access());
    // The content type is expected on the GET rows as well, although they have no body.
    QCOMPARE(sent->header("Content-Type"), std::string("application/json"));
}

void TestMarketplaceApiService::operationsDecodeTheirAnswers()
{
    Env env;
    MarketplaceApiService api(*env.storage.service, env.server.baseUrl());
    env.server.setDeletionEvents(nlohmann::json::parse(
        R"([{"event_id": 10, "course_id": 1}, {"event_id": 16, "student_id": 2, "teacher_user_id": 100, "course_id": 4}])"));
    QCOMPARE(env.userId, qint64(100)); // the teacher the second event names
    // Event 10 lies before the cursor 15 and event 16 after it, so one event comes back.
    const auto events = runTask(api.listEnrollmentDeletionEvents(15));
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].teacherUserId, qint64(100));

    env.server.setBundleVersions(4, nlohmann::json::parse(R"([{"bundle_version_id": 71, "version": 2, "is_latest": true},
                                                               {"bundle_version_id": 70, "version": 1}])"));
    const auto versions = runTask(api.listTeacherBundleVersions(4));
    QCOMPARE(versions.size(), 2);
    QCOMPARE(versions[0].bundleVersionId, qint64(71)); // the server's order
    // The second version has no is_latest field, which reads as false.
    QVERIFY(versions[0].isLatest && !versions[1].isLatest);

    const TeacherCourseSummary created = runTask(api.createTeacherCourse(QStringLiteral("Physics"), {6}));
    QVERIFY(created.courseId > 0);
    // The label id sent with the new course comes back in its summary.
    QCOMPARE(created.subjectLabels.size(), 1);
    QCOMPARE(created.subjectLabels[0].subjectLabelId, qint64(6));

    // The course comes back from the re-listing, with the stored labels.
    const TeacherCourseSummary updated = runTask(api.updateCourseSubjectLabels(created.courseId, {7, 8}));
    QCOMPARE(updated.subject, QStringLiteral("Physics"));
    // The approval status is expected in the re-listed course, which shows that the summary holds
    // more than the labels just sent.
    QCOMPARE(updated.approvalStatus, QStringLiteral("pending"));
    QCOMPARE(updated.subjectLabels.size(), 2);
    // A course the list lacks (the teacher's, not listed): made from the
    // POST's answer.
    env.server.setCourseTeacher(999, env.userId);
    const TeacherCourseSummary missing = runTask(api.updateCourseSubjectLabels(999, {7}));
    QCOMPARE(missing.courseId, qint64(999));
    // The POST's answer doesn't tell the subject or the latest version, so these stay empty while
    // the id and the labels are known.
    QCOMPARE(missing.subject, QString());
    QVERIFY(!missing.latestBundleVersionId);
    QCOMPARE(missing.subjectLabels.size(), 1);

    const EnsureBundleResult ensured = runTask(api.ensureBundle(created.courseId, QString()));
    QCOMPARE(ensured.courseId, created.courseId);
    QVERIFY(ensured.bundleId > 0);
    // The answer has a bundle id but no course id. It is refused, where createTeacherCourse()
    // fills missing fields with defaults.
    env.server.setCannedResponse("POST", "/api/teacher/courses/5/bundles", 200, R"({"bundle_id": 3})");
    QCOMPARE(failureOf(api.ensureBundle(5, QString()))->message, QStringLiteral("Unexpected response format."));
    env.server.setCannedResponse("POST", "/api/teacher/courses/5/bundles", 404, R"({"message":"Course not found."})");
    QCOMPARE(failureOf(api.ensureBundle(5, QString()))->status, 404);

    // An older server without the quit-request list: empty; other errors pass.
    env.server.setCannedResponse("GET", "/api/enrollments/quit-requests", 404, "");
    // The 404 is taken as "no such list" for this call alone; the ensureBundle() call above
    // reports its 404 as a failure.
    QVERIFY(runTask(api.listStudentQuitRequests()).isEmpty());
    env.server.setCannedResponse("GET", "/api/enrollments/quit-requests", 500, R"({"message":"Oops"})");
    const auto failure = failureOf(api.listStudentQuitRequests());
    QCOMPARE(failure->message, QStringLiteral("Oops"));
    QCOMPARE(failure->status, 500);
}

// updateCourseSubjectLabels() makes two requests, the POST that saves and a GET that lists the
// courses again. This test lets them fail one after the other.
void TestMarketplaceApiService::updateSubjectLabelsSurvivesFailedRelisting()
{
    Env env;
    MarketplaceApiService api(*env.storage.service, env.server.baseUrl());
    env.server.setCourseTeacher(4, env.userId);
    // Fails the second request and leaves the first to the server.
    env.server.setCannedResponse("GET", "/api/teacher/courses", 503, R"({"message":"Busy"})");
    // The labels are saved by the POST; the failed re-listing must not say otherwise.
    const TeacherCourseSummary summary = runTask(api.updateCourseSubjectLabels(4, {2}));
    QCOMPARE(summary.courseId, qint64(4));
    QCOMPARE(summary.subjectLabels.size(), 1);
    QCOMPARE(summary.subjectLabels[0].subjectLabelId, qint64(2));
    // The POST's own failure still fails.
    env.server.setCannedResponse("POST", "/api/teacher/courses/4/subject-labels", 200, "[]");
    // An array where the POST should answer with an object: the call can't tell what was saved, so
    // it fails.
    QCOMPARE(failureOf(api.updateCourseSubjectLabels(4, {2}))->message, QStringLiteral("Unexpected response format."));
}

void TestMarketplaceApiService::uploadSendsOneFilePart()
{
    Env env;
    MarketplaceApiService api(*env.storage.service, env.server.baseUrl());
    QTemporaryDir dir;
    // Quotes in the file name, because the multipart header puts the name in quotes itself.
    const QString file = dir.filePath(QStringLiteral("my \"course\".zip"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The two control bytes show that the part is sent as it is and not converted as text.
    f.write("PK\x03\x04 bundle bytes");
    f.close();

    // The bundle of a course of this teacher's, as a real server needs it.
    env.server.setTeacherCourses(nlohmann::json::array({{{"course_id", 3}, {"subject", "Course"}}}));
    const qint64 bundle = runTask(api.ensureBundle(3, QStringLiteral("Course"))).bundleId;
    const nlohmann::json answer = runTask(api.uploadBundle(file, bundle, QStringLiteral("Course")));
    QCOMPARE(answer.value("status", ""), std::string("uploaded"));
    const auto uploads = env.server.uploads();
    // One part for one call, so the file is not sent twice when no refresh is needed.
    QCOMPARE(uploads.size(), size_t(1));
    QCOMPARE(uploads[0].name, std::string("bundle"));
    QCOMPARE(uploads[0].contentType, std::string("application/octet-stream"));
    QCOMPARE(uploads[0].bytes, std::string("PK\x03\x04 bundle bytes"));
    // A quote is written as %22; a bare one would end the name in the header too early.
    QCOMPARE(uploads[0].filename, std::string("my %22course%22.zip"));
    const auto sent = env.server.lastRequest("/api/bundles/upload");
    QVERIFY(QString::fromStdString(sent->header("Content-Type")).startsWith(QStringLiteral("multipart/form-data")));

    // An answer that is not an object fails; a missing file fails before sending.
    env.server.setCannedResponse("POST", "/api/bundles/upload", 200, "[1]");
    QCOMPARE(failureOf(api.uploadBundle(file, bundle, QString()))->message, QStringLiteral("Unexpected response format."));
    // Counted after the refused upload above, so that the comparison sees just the call for the
    // missing file.
    const size_t before = env.server.requests().size();
    // The missing file gives a FileSystemException, a type that failureOf() would not catch.
    QVERIFY_THROWS_EXCEPTION(FileSystemException,
                             runTask(api.uploadBundle(dir.filePath(QStringLiteral("no.zip")), bundle, QString())));
    QCOMPARE(env.server.requests().size(), before);
}

// Takes one target path through success, an empty answer and an error, and then tries a link as
// the target. The steps build on each other.
void TestMarketplaceApiService::downloads()
{
    Env env;
    MarketplaceApiService api(*env.storage.service, env.server.baseUrl());
    QTemporaryDir dir;
    const QByteArray bytes = countedBytes();
    // A version of this teacher's own course: a real server refuses others.
    env.server.setTeacherCourses(nlohmann::json::array({{{"course_id", 3}, {"subject", "C"}}}));
    // Version 7 belongs to course 3, which the teacher was given just above.
    env.server.setBundleBytes(7, bytes.toStdString(), 3);

    // Missing folders are made; an existing file is overwritten.
    const QString target = dir.filePath(QStringLiteral("a/b/course.zip"));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("a/b"))));
    QFile old(target);
    QVERIFY(old.open(QIODevice::WriteOnly));
    // 100 bytes longer than the download. If the file were not shortened, the last of these would
    // still stand after the new content.
    old.write(QByteArray(bytes.size() + 100, 'o'));
    old.close();
    // The call gives back the path it wrote to.
    QCOMPARE(runTask(api.downloadBundleToFile(7, target)), target);
    QCOMPARE(fileBytes(target), bytes);
    QCOMPARE(QString::fromStdString(env.server.lastRequest("/api/bundles/download")->query),
             QStringLiteral("bundle_version_id=7"));

    // An empty body removes the target file.
    env.server.setDownloadEmpty(true);
    // The file from the successful download is still there at this point, so the check below shows
    // that it was removed.
    auto failure = failureOf(api.downloadBundleToFile(7, target));
    QCOMPARE(failure->message, QStringLiteral("Download returned empty body for bundle_version_id=7."));
    QCOMPARE(failure->status, -1);
    QVERIFY(!QFile::exists(target));
    env.server.setDownloadEmpty(false);

    // An error answer touches no file.
    failure = failureOf(api.downloadBundleToFile(8, target));
    // Version 8 was not set up, so the server answers 404. The target is already gone by now, and
    // the check shows that the error text is not saved under its name.
    QCOMPARE(failure->message, QStringLiteral("Bundle version not found."));
    QCOMPARE(failure->status, 404);
    QVERIFY(!QFile::exists(target));

#ifndef Q_OS_WIN
    // A link at the target is not followed.
    const QString victim = dir.filePath(QStringLiteral("victim.txt"));
    QFile v(victim);
    QVERIFY(v.open(QIODevice::WriteOnly));
    v.write("keep");
    v.close();
    const QString link = dir.filePath(QStringLiteral("link.zip"));
    // If the link were followed, the download would overwrite the file it points to, outside the
    // chosen target.
    QVERIFY(QFile::link(victim, link));
    // The call has to fail; the next line shows that the linked file kept its content.
    QVERIFY(failureOf(api.downloadBundleToFile(7, link)));
    QCOMPARE(fileBytes(victim), QByteArray("keep"));
#endif
}

// A body with a declared length is taken only whole. A chunked body cut
// part-way has no row: Qt 6.4 may finish such a reply without an error, with
// nothing in it to tell the cut from the end, so its outcome depends on timing;
// the bundle import refuses the truncated archive that results.
void TestMarketplaceApiService::cutDownloadsFail_data()
{
    QTest::addColumn<size_t>("cutAfter"); // 0: whole
    QTest::newRow("whole") << size_t(0);
    QTest::newRow("cut inside a write") << size_t(20000);
    // Going by the row names, one write of the server ends at 16384 bytes, while 20000 lies inside
    // the next one.
    QTest::newRow("cut between two writes") << size_t(16384);
    QTest::newRow("cut after the first byte") << size_t(1);
    // The body has 238,890 bytes, so this is the smallest possible loss.
    QTest::newRow("cut one byte short") << size_t(238889);
}

void TestMarketplaceApiService::cutDownloadsFail()
{
    QFETCH(size_t, cutAfter);
    Env env;
    MarketplaceApiService api(*env.storage.service, env.server.baseUrl());
    QTemporaryDir dir;
    const QByteArray bytes = countedBytes();
    // Ties the table to countedBytes(): if the size changed, the row that is one byte short would
    // no longer be so.
    QCOMPARE(bytes.size(), 238890);
    env.server.setBundleBytes(7, bytes.toStdString(), 3);
    // With the length declared, the client can tell a closed connection from the end of the body.
    env.server.setDownloadDeclaresLength(true);
    env.server.setDownloadCutAfter(cutAfter);

    const QString target = dir.filePath(QStringLiteral("course.zip"));
    const auto failure = failureOf(api.downloadBundleToFile(7, target));
    if (cutAfter == 0) {
        QVERIFY2(!failure, qPrintable(failure ? failure->message : QString()));
        QCOMPARE(fileBytes(target), bytes);
        return;
    }
    QVERIFY(failure);
    // Each cut gives the same text, no matter where in the body it came.
    QCOMPARE(failure->message, QStringLiteral("Request failed: Connection closed"));
    QCOMPARE(failure->status, -1);
    // No partial file is left that could be taken for a complete bundle.
    QVERIFY(!QFile::exists(target));
}

void TestMarketplaceApiService::silentServersFailWithinTheBound()
{
    Env env;
    // The third argument is the longest silence allowed, here 400 ms. It applies to list calls,
    // downloads and refreshes alike, as the three parts of this test show.
    MarketplaceApiService api(*env.storage.service, env.server.baseUrl(), 400ms);
    // The server holds its answers until released (or stopped): a failure
    // before then can only come from the stall bound, on any machine.
    env.server.setResponseDelay(std::chrono::milliseconds(kHangLimitMs));
    auto failure = failureOf(api.listCourses());
    QCOMPARE(failure->message, QStringLiteral("Request failed: No data was sent or received for 400 ms."));
    // Releases the held answer, so the steps below start with a server that responds again.
    env.server.setResponseDelay(0ms);

    // A download that stops moving fails too, and leaves no file.
    QTemporaryDir dir;
    // The body has content but stops on the way, so this is silence in the middle of a transfer
    // and not before the answer.
    env.server.setBundleBytes(3, std::string(10000, 'x'), 3);
    env.server.setDownloadStall(true);
    failure = failureOf(api.downloadBundleToFile(3, dir.filePath(QStringLiteral("c.zip"))));
    QCOMPARE(failure->message, QStringLiteral("Request failed: No data was sent or received for 400 ms."));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("c.zip"))));

    // A refresh that never answers fails with the refresh's prefix.
    env.server.expireAccessTokens();
    env.server.setRefreshDelay(std::chrono::milliseconds(kHangLimitMs));
    failure = failureOf(api.listCourses());
    // The text starts with "Token refresh failed", so a silent refresh can be told from a silent
    // list call.
    QCOMPARE(failure->message, QStringLiteral("Token refresh failed: No data was sent or received for 400 ms."));
}

// Slow but steady transfers have to finish although they run past the deadline, and one that
// merely drips has to be ended by it.
void TestMarketplaceApiService::slowLinksCompleteDripsEnd_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<qint64>("rate");
    QTest::addColumn<QString>("failure");
    // A one-second deadline stands in for the real one: 6 KiB at 2 KiB/s
    // take three of them, as a large bundle on a weak link takes many.
    QTest::newRow("download at 2 KiB/s") << false << qint64(2048) << QString();
    QTest::newRow("upload at 2 KiB/s") << true << qint64(2048) << QString();
    // A byte a second keeps the connection from being silent, so the stall bound alone would let
    // this go on for over an hour and a half.
    QTest::newRow("download dripping a byte a second")
        << false << qint64(1) << QStringLiteral("Request failed: The request did not end within 1 seconds.");
}

void TestMarketplaceApiService::slowLinksCompleteDripsEnd()
{
    QFETCH(bool, upload);
    QFETCH(qint64, rate);
    QFETCH(QString, failure);
    Env env;
    // The usual stall bound with a total deadline of one second, so a failure here comes from the
    // deadline.
    MarketplaceApiService api(*env.storage.service, env.server.baseUrl(), BackendTransport::kStallTimeout, 1s);
    QTemporaryDir dir;
    QByteArray bytes;
    // Stops at the first number that reaches 6144 bytes, which gives 6,146, or three seconds at
    // 2048 bytes a second.
    for (int i = 0; bytes.size() < 6 * 1024; ++i)
        bytes += QByteArray::number(i);
    // The server itself paces the bundle transfers here; bundleOverASlowLink() has a relay do it.
    env.server.setBundleTransferRate(rate);

    if (upload) {
        const QString file = dir.filePath(QStringLiteral("course.zip"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        // Gets the bundle's id first. Env already gave the teacher course 3.
        const qint64 bundle = runTask(api.ensureBundle(3, QStringLiteral("C"))).bundleId;
        const nlohmann::json answer = runTask(api.uploadBundle(file, bundle, QStringLiteral("C")));
        QVERIFY(answer.contains("bundle_version_id"));
        QCOMPARE(QByteArray::fromStdString(env.server.uploads().at(0).bytes), bytes);
        return;
    }
    env.server.setBundleBytes(7, bytes.toStdString(), 3);
    const QString target = dir.filePath(QStringLiteral("course.zip"));
    QElapsedTimer clock;
    clock.start();
    const auto failed = failureOf(api.downloadBundleToFile(7, target));
    if (failure.isEmpty()) {
        QVERIFY2(!failed, qPrintable(failed ? failed->message : QString()));
        QCOMPARE(fileBytes(target), bytes);
        // The transfer outlived the deadline the test set.
        QVERIFY(clock.elapsed() > 1000);
    } else {
        QVERIFY(failed);
        QCOMPARE(failed->message, failure);
        QVERIFY(!QFile::exists(target));
    }
}

// Rates and bounds for the relay. A steady transfer outlasts both bounds and must still arrive,
// while the drip has to end with the deadline.
void TestMarketplaceApiService::bundleOverASlowLink_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<qint64>("rate");
    QTest::addColumn<QString>("failure");
    // The test's scale: a one-second stall bound and a 96 KB bundle at
    // 16 KiB/s stand for thirty seconds and 300 KB at 2 KiB/s. What the
    // sender's kernel still queues when the last byte is handed over takes
    // seconds to cross the link, as it takes minutes on a real one.
    QTest::addColumn<int>("stallMs");
    // 96 KB at 16 KiB a second take about six seconds, against a stall bound of one second and a
    // deadline of three.
    QTest::newRow("upload at a steady rate") << true << qint64(16 * 1024) << QString() << 1000;
    QTest::newRow("download at a steady rate") << false << qint64(16 * 1024) << QString() << 1000;
    // Never silent long enough for the stall bound: the deadline ends it.
    QTest::newRow("upload dripping a byte a second")
        << true << qint64(1) << QStringLiteral("Request failed: The request did not end within 3 seconds.") << 10000;
}

// Through a real slow link (a relay that carries so many bytes a second):
// the wait for the answer to an upload allows for what is still crossing it.
void TestMarketplaceApiService::bundleOverASlowLink()
{
    QFETCH(bool, upload);
    QFETCH(qint64, rate);
    QFETCH(QString, failure);
    QFETCH(int, stallMs);
    Env env;
    // Declared after env and so destroyed before it: the relay closes its connections while the
    // server still exists.
    SlowLink link(env.server.port(), rate);
    // This service talks to the relay's port, so its requests and answers cross the slow link.
    MarketplaceApiService api(*env.storage.service, link.httpUrl(), std::chrono::milliseconds(stallMs), 3s);
    QTemporaryDir dir;
    QByteArray bytes;
    // Mixes the numbers so that the content has no simple order: 0, 7919, 15838, and for i = 13
    // the product 102947 wraps to 2944. About 20,000 rounds are needed, so the product stays far
    // below the limit of int.
    for (int i = 0; bytes.size() < 96 * 1024; ++i)
        bytes += QByteArray::number(i * 7919 % 100003);
    // The source of an upload, or the target of a download.
    const QString file = dir.filePath(QStringLiteral("course.zip"));
    std::optional<Failure> failed;
    if (upload) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        // The bundle is requested past the relay, because at a byte a second this small call would
        // already run into the deadline.
        MarketplaceApiService direct(*env.storage.service, env.server.baseUrl());
        const qint64 bundle = runTask(direct.ensureBundle(3, QStringLiteral("C"))).bundleId;
        failed = failureOf(api.uploadBundle(file, bundle, QStringLiteral("C")));
    } else {
        env.server.setBundleBytes(7, bytes.toStdString(), 3);
        failed = failureOf(api.downloadBundleToFile(7, file));
    }
    if (!failure.isEmpty()) {
        QVERIFY(failed);
        QCOMPARE(failed->message, failure);
        // The server did not store a part of the broken upload as a bundle.
        QVERIFY(env.server.uploads().empty());
        return;
    }
    QVERIFY2(!failed, qPrintable(failed ? failed->message : QString()));
    if (upload)
        QCOMPARE(QByteArray::fromStdString(env.server.uploads().at(0).bytes), bytes);
    else
        QCOMPARE(fileBytes(file), bytes);
}

// A download may be sent on to another server, but without the token. A redirect to a plain
// address elsewhere is refused.
void TestMarketplaceApiService::redirects()
{
    Env env;
    FakeBackendServer storage; // another origin, e.g. a file store
    storage.route("GET", "/files/7", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("bundle", "application/zip");
    });
    // Both servers listen on this machine; the different port makes the second one another origin.
    const std::string target = storage.baseUrl().toStdString() + "/files/7";
    // The address is captured by value, as the handler runs later on the server's thread.
    env.server.route("GET", "/api/bundles/download", [target](const httplib::Request &, httplib::Response &res) {
        res.set_redirect(target, 302);
    });
    MarketplaceApiService api(*env.storage.service, env.server.baseUrl());
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("r.zip"));
    runTask(api.downloadBundleToFile(7, file));
    QCOMPARE(fileBytes(file), QByteArray("bundle"));
    // The token stays with the backend.
    QVERIFY(storage.lastRequest("/files/7")->header("Authorization").empty());

    // Away from the transport rule: refused.
    env.server.route("GET", "/api/catalog/courses", [](const httplib::Request &, httplib::Response &res) {
        // Plain HTTP to a host that is not this machine, the same kind of address the service
        // refuses as its own base address.
        res.set_redirect("http://backend.example.org/api/catalog/courses", 307);
    });
    const auto failure = failureOf(api.listCourses());
    QCOMPARE(failure->message, QStringLiteral("Request failed: The server redirected to an address that is not allowed."));
}

// A backend reached over TLS that sends a call on to a plain address: what
// went encrypted is never sent on in the clear, token or not.
void TestMarketplaceApiService::redirectFromHttpsToHttpIsRefused()
{
    // A certificate for 127.0.0.1 that this test trusts, as the process's
    // default TLS configuration names it.
    LocalTlsServer tls;
    // Has to live until the call is over, as the connection is checked against this certificate.
    const TrustedCertificate trusted(tls.certificatePem);

    Env env; // the plain address the call is sent on to
    httplib::SSLServer &secure = *tls.server;
    const std::string plain = env.server.baseUrl().toStdString();
    // Sends any path under /api/ on to the same path at the plain address, which would answer if
    // it were asked.
    secure.Get(R"(/api/.*)", [plain](const httplib::Request &req, httplib::Response &res) {
        res.set_redirect(plain + req.path, 307);
    });
    // Binding comes before the thread starts, so the port is known here and no other process can
    // take it in between.
    const int port = secure.bind_to_any_port("127.0.0.1");
    std::thread thread([&secure] { secure.listen_after_bind(); });
    // Runs however the test is left. The check macros return early on failure, and destroying a
    // thread that was not joined would end the whole process.
    const auto stop = qScopeGuard([&] {
        secure.stop();
        thread.join();
    });
    // The server starts on its own thread, so the call waits until it is running.
    QTRY_VERIFY_WITH_TIMEOUT(secure.is_running(), kHangLimitMs);

    MarketplaceApiService api(*env.storage.service, QStringLiteral("https://127.0.0.1:%1").arg(port));
    const auto failure = failureOf(api.listCourses());
    QVERIFY(failure);
    QCOMPARE(failure->message,
             QStringLiteral("Request failed: The server redirected from https to an unencrypted address."));
    // The plain backend recorded nothing, so the call was stopped before the next request and not
    // after it.
    QVERIFY(env.server.requests().empty());
}

void TestMarketplaceApiService::transportFailures()
{
    Env env;
    // The server closes connections without answering.
    env.server.setDropConnections(true);
    MarketplaceApiService dropped(*env.storage.service, env.server.baseUrl());
    auto failure = failureOf(dropped.listCourses());
    QCOMPARE(failure->message, QStringLiteral("Request failed: Connection closed"));
    QCOMPARE(failure->status, -1);

    MarketplaceApiService plain(*env.storage.service, QStringLiteral("http://backend.example.org"));
    // This call needs no token, so the address is the one thing that can stop it.
    failure = failureOf(plain.listSubjectLabels());
    QCOMPARE(failure->message,
             QStringLiteral("Request failed: The backend address \"http://backend.example.org\" does not use HTTPS."));
    // The one request is the dropped one. It was not tried again by the service, and the second
    // call didn't reach this server.
    QCOMPARE(env.server.requests().size(), size_t(1));
}

void TestMarketplaceApiService::redirectsFollowTheAddressRule_data()
{
    QTest::addColumn<QString>("target"); // %1: the stand-in's port
    QTest::addColumn<bool>("followed");
    // 0.0.0.0 is not a loopback address, yet it reaches this machine: were
    // the redirect followed, the stand-in would see the request.
    QTest::newRow("plain HTTP to another address") << "http://0.0.0.0:%1/api/moved" << false;
    // Plain HTTP is accepted for loopback, so the local address is followed although it is not
    // encrypted.
    QTest::newRow("plain HTTP to loopback") << "http://127.0.0.1:%1/api/moved" << true;
    QTest::newRow("relative") << "/api/moved" << true;
}

// The server redirects the label list to /api/moved, which answers with a label of its own. Either
// that label arrives or the path was not requested.
void TestMarketplaceApiService::redirectsFollowTheAddressRule()
{
    QFETCH(QString, target);
    QFETCH(bool, followed);
    FakeBackendServer server;
    // The port goes in where the row has a marker. Calling arg() on the relative address, which
    // has none, would log a warning.
    const std::string location = (target.contains(QLatin1String("%1")) ? target.arg(server.port()) : target).toStdString();
    server.route("GET", "/api/subject-labels", [location](const httplib::Request &, httplib::Response &res) {
        // Status and header are set by hand, so the Location goes out exactly as the row has it.
        res.status = 302;
        res.set_header("Location", location);
    });
    server.route("GET", "/api/moved", [](const httplib::Request &, httplib::Response &res) {
        FakeBackendServer::sendJson(res, 200, nlohmann::json::parse(R"([{"subject_label_id": 4, "name": "Moved"}])"));
    });
    TempSecureStorage storage;
    MarketplaceApiService api(*storage.service, server.baseUrl());
    if (followed) {
        const auto labels = runTask(api.listSubjectLabels());
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels[0].name, QStringLiteral("Moved"));
        return;
    }
    try {
        runTask(api.listSubjectLabels());
        QFAIL("the redirect was followed");
    } catch (const MarketplaceApiException &e) {
        QCOMPARE(e.message(), QStringLiteral("Request failed: The server redirected to an address that is not allowed."));
    }
    // The refusal came before a request was sent and not after the answer.
    QVERIFY(!server.lastRequest("/api/moved"));
}

// The service's calls need a running event loop but no GUI, which this main provides.
QTEST_GUILESS_MAIN(TestMarketplaceApiService)
#include "tst_marketplace_api_service.moc"
