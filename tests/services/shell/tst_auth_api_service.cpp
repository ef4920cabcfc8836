/*
 * Checks the sign-in and registration client: the bodies it sends, how it decodes answers, and the
 * message each kind of failure ends in. Calls go to a fake server on this machine, or to an
 * address where no answer can come, and runTask drives them to their end. Failures surface as
 * AuthApiException, whose text authFailure hands back for comparison. Text sent by the server is
 * passed on as the message, while transport problems are prefixed with "Request failed: ". The
 * address rules and the error text extraction are also tested directly, without a server.
 */
#include "services/shell/auth_api_service.h"
#include "core/json_fields.h"
#include "support/closed_port.h"
#include "support/fake_backend_server.h"
#include "support/peak_memory.h"
#include "support/task_runner.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace std::chrono_literals;

namespace {
// Runs the call and gives the message of the AuthApiException it fails with.
template <typename T>
QString authFailure(QCoro::Task<T> task)
{
    // A call that succeeds drops through to the marker text at the end, so the caller's comparison
    // fails and shows why. Exceptions of another type are not caught here and reach the test.
    try {
        runTask(std::move(task));
    } catch (const AuthApiException &e) {
        return e.message();
    }
    return QStringLiteral("<no AuthApiException>");
}
} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data is not a
// test itself: it fills the table for the slot of the same name, which then runs once per row.
class TestAuthApiService : public QObject {
    Q_OBJECT
private slots:
    void loginSendsTrimmedNameAndExactPassword();
    void registrationBodiesKeepKeyOrder_data();
    void registrationBodiesKeepKeyOrder();
    void baseUrlIsNormalised();

    void answerDecoding_data();
    void answerDecoding();

    void extractError_data();
    void extractError();
    void errorAnswersBecomeMessages_data();
    void errorAnswersBecomeMessages();

    void hugeAnswerFailsQuicklyInBoundedMemory_data();
    void hugeAnswerFailsQuicklyInBoundedMemory();
    void silentServerTimesOut();
    void droppedConnectionIsATransportFailure();
    void refusedConnectionIsATransportFailure();
    void untrustedCertificateIsATransportFailure();
    void addressRules_data();
    void addressRules();
    void plainHttpToAnotherHostIsRefusedBeforeSending();
};

void TestAuthApiService::loginSendsTrimmedNameAndExactPassword()
{
    FakeBackendServer server;
    // The account is "alice" while the client sends "Alice", so this sign-in relies on the server
    // matching names without regard to case.
    const qint64 id = server.addAccount("alice", " pass word ", "student");
    AuthApiService api(server.baseUrl());

    const AuthResponse response = runTask(api.login(QStringLiteral("  Alice \t"), QStringLiteral(" pass word ")));

    const auto sent = server.lastRequest("/api/auth/login");
    // Stops the test before sent is dereferenced if no such request arrived.
    QVERIFY(sent);
    QCOMPARE(sent->method, std::string("POST"));
    // The client trims but does not lower-case; the password goes as typed.
    QCOMPARE(QString::fromStdString(sent->body), QStringLiteral(R"({"username":"Alice","password":" pass word "})"));
    QCOMPARE(sent->header("Content-Type"), std::string("application/json"));
    QVERIFY(sent->header("Authorization").empty());

    QCOMPARE(response.userId, id);
    QCOMPARE(response.role, QStringLiteral("student"));
    // The fake server makes up the tokens, so only their prefixes are compared.
    QVERIFY(response.accessToken.startsWith(QStringLiteral("access-")));
    QVERIFY(response.refreshToken.startsWith(QStringLiteral("refresh-")));
}

void TestAuthApiService::registrationBodiesKeepKeyOrder_data()
{
    QTest::addColumn<bool>("teacher");
    QTest::addColumn<QString>("path");
    // Compared as exact text, so a change in key order or an added blank fails the row.
    QTest::addColumn<QString>("expectedBody");
    QTest::addColumn<QString>("role");

    QTest::newRow("student") << false << QStringLiteral("/api/auth/register-student")
                             << QStringLiteral(R"({"username":"New User","email":"new@example.org","password":"  p w "})")
                             << QStringLiteral("student");
    // The adjacent raw literals join into one string without anything between them. Name, e-mail
    // and profile texts are expected trimmed, while the password keeps its outer and inner blanks.
    QTest::newRow("teacher")
        << true << QStringLiteral("/api/auth/register-teacher")
        << QStringLiteral(R"({"username":"New User","email":"new@example.org","password":"  p w ",)"
                          R"("display_name":"Ms Li","bio":"Maths, physics","avatar_url":"https://img.example.org/a.png",)"
                          R"("contact":"li@example.org","contact_published":true,"subject_label_ids":[3,7]})")
        << QStringLiteral("teacher_pending"); // until the registration is approved
}

void TestAuthApiService::registrationBodiesKeepKeyOrder()
{
    QFETCH(bool, teacher);
    QFETCH(QString, path);
    QFETCH(QString, expectedBody);
    QFETCH(QString, role);

    FakeBackendServer server;
    AuthApiService api(server.baseUrl());
    const QString username = QStringLiteral("  New User ");
    const QString email = QStringLiteral(" new@example.org\n");
    const QString password = QStringLiteral("  p w ");

    AuthResponse response;
    if (teacher) {
        // The fields are filled alphabetically, which is not the order of the keys in the expected
        // body. The order sent therefore has to come from the service.
        TeacherRegistration r;
        r.avatarUrl = QStringLiteral(" https://img.example.org/a.png ");
        r.bio = QStringLiteral("\tMaths, physics ");
        r.contact = QStringLiteral(" li@example.org ");
        r.contactPublished = true;
        r.displayName = QStringLiteral(" Ms Li ");
        r.email = email;
        r.password = password;
        r.subjectLabelIds = {3, 7};
        r.username = username;
        response = runTask(api.registerTeacher(r));
    } else {
        response = runTask(api.registerStudent(username, email, password));
    }

    const auto sent = server.lastRequest(path.toStdString());
    QVERIFY(sent);
    QCOMPARE(QString::fromStdString(sent->body), expectedBody);
    QCOMPARE(response.role, role);
    // Registered as "New User" but looked up in lower case, the form under which the fake server
    // keeps the account.
    const auto account = server.account("new user");
    QVERIFY(account);
    QCOMPARE(response.userId, account->userId);
}

void TestAuthApiService::baseUrlIsNormalised()
{
    FakeBackendServer server;
    server.addAccount("bob", "pw", "student");
    // Blanks in front and a slash, a blank and a line break behind must all go, leaving exactly
    // the server's own address.
    AuthApiService api(QStringLiteral("  ") + server.baseUrl() + QStringLiteral("/ \n"));
    QCOMPARE(api.baseUrl(), server.baseUrl());

    runTask(api.login(QStringLiteral("bob"), QStringLiteral("pw")));
    const auto all = server.requests();
    QCOMPARE(all.size(), size_t(1));
    // A slash left on the base address would show here as "//api/auth/login".
    QCOMPARE(all.front().path, std::string("/api/auth/login"));
}

void TestAuthApiService::answerDecoding_data()
{
    QTest::addColumn<QString>("body");
    // For rows that are not "ok" the remaining columns are fillers, since the test compares the
    // fields only after a successful decoding.
    QTest::addColumn<QString>("outcome"); // ok, unexpected, format
    QTest::addColumn<QString>("accessToken");
    QTest::addColumn<QString>("refreshToken");
    // The values of this column are written as qint64(0) because Qt Test checks each value's type
    // against its column, and a plain 0 would be an int.
    QTest::addColumn<qint64>("userId");
    QTest::addColumn<QString>("role");

    QTest::newRow("absent keys take defaults")
        << QStringLiteral(R"({"access_token":"a1"})") << "ok" << "a1" << "" << qint64(0) << "student";
    QTest::newRow("null user id and refresh token take defaults")
        << QStringLiteral(R"({"access_token":"a1","refresh_token":null,"user_id":null})") << "ok" << "a1" << ""
        << qint64(0) << "student";
    // 9007199254740991 is 2^53 - 1. Up to here a double holds each whole number exactly; beyond it
    // neighbouring ids could be rounded into one another.
    QTest::newRow("largest safe user id")
        << QStringLiteral(R"({"access_token":"a1","user_id":9007199254740991,"role":"teacher_pending"})") << "ok"
        << "a1" << "" << qint64(9007199254740991) << "teacher_pending";
    // No usable token or user id, or a role that is no text: no sign-in.
    QTest::newRow("empty object") << QStringLiteral("{}") << "unexpected" << "" << "" << qint64(0) << "";
    QTest::newRow("null token") << QStringLiteral(R"({"access_token":null,"user_id":1})") << "unexpected" << "" << ""
                                << qint64(0) << "";
    QTest::newRow("role null") << QStringLiteral(R"({"access_token":"a","role":null})") << "unexpected" << "" << ""
                               << qint64(0) << "";
    // The role is any text, kept as sent.
    QTest::newRow("role of no page") << QStringLiteral(R"({"access_token":"a","role":"parent"})") << "ok" << "a" << ""
                                     << qint64(0) << "parent";
    // A fraction is refused and not rounded to 77 or 78, which could be the id of another user.
    // The id 12.0 further down is accepted, because its value is whole.
    QTest::newRow("user id a fraction") << QStringLiteral(R"({"access_token":"a","user_id":77.5})") << "unexpected"
                                        << "" << "" << qint64(0) << "";
    // 18446744073709551615 fits neither a qint64 nor the exact range of a double, so it must be
    // refused and not wrapped or clamped.
    QTest::newRow("user id 2^64 - 1") << QStringLiteral(R"({"access_token":"a","user_id":18446744073709551615})")
                                      << "unexpected" << "" << "" << qint64(0) << "";
    QTest::newRow("token with a blank inside") << QStringLiteral(R"({"access_token":"a b"})") << "unexpected" << ""
                                               << "" << qint64(0) << "";
    // The token has 16 * 1024 + 1 = 16385 characters, one more than 16 KiB.
    QTest::newRow("token past 16 KiB") << QStringLiteral(R"({"access_token":"%1"})").arg(QString(16 * 1024 + 1, u'a'))
                                       << "unexpected" << "" << "" << qint64(0) << "";
    // The extra keys token_type, expires_in and teacher_id have the right types here and do not
    // disturb the decoding.
    QTest::newRow("full answer, real number id")
        << QStringLiteral(R"({"access_token":"a1","refresh_token":"r1","token_type":"bearer","expires_in":3600,)"
                          R"("user_id":12.0,"role":"teacher","teacher_id":4})")
        << "ok" << "a1" << "r1" << qint64(12) << "teacher";
    // An empty or blank role counts like an absent one and becomes "student", whereas a role of
    // null is refused above.
    QTest::newRow("empty role") << QStringLiteral(R"({"access_token":"a","role":""})") << "ok" << "a" << ""
                                << qint64(0) << "student";
    QTest::newRow("blank role") << QStringLiteral(R"({"access_token":"a","role":"  "})") << "ok" << "a" << ""
                                << qint64(0) << "student";
    // A key of another type than the answer's is an answer of the wrong shape.
    QTest::newRow("user id as text") << QStringLiteral(R"({"user_id":"12"})") << "unexpected" << "" << "" << qint64(0) << "";
    QTest::newRow("user id as boolean") << QStringLiteral(R"({"user_id":true})") << "unexpected" << "" << "" << qint64(0) << "";
    QTest::newRow("role as number") << QStringLiteral(R"({"role":1})") << "unexpected" << "" << "" << qint64(0) << "";
    QTest::newRow("unused expires_in checked") << QStringLiteral(R"({"expires_in":"soon"})") << "unexpected" << "" << ""
                                               << qint64(0) << "";
    QTest::newRow("unused teacher_id checked") << QStringLiteral(R"({"teacher_id":"4"})") << "unexpected" << "" << ""
                                               << qint64(0) << "";
    QTest::newRow("unused token_type checked") << QStringLiteral(R"({"token_type":1})") << "unexpected" << "" << ""
                                               << qint64(0) << "";
    QTest::newRow("array") << QStringLiteral("[]") << "unexpected" << "" << "" << qint64(0) << "";
    QTest::newRow("text") << QStringLiteral(R"("ok")") << "unexpected" << "" << "" << qint64(0) << "";
    QTest::newRow("empty body") << QString() << "unexpected" << "" << "" << qint64(0) << "";
    QTest::newRow("not json") << QStringLiteral("<html>ok</html>") << "unexpected" << "" << "" << qint64(0) << "";
    // 100000 nested arrays could exhaust the stack of a decoder that recurses without a depth
    // limit. The two-argument form of arg fills both places in one pass.
    QTest::newRow("nested too deeply") << QStringLiteral("{\"a\":%1%2}").arg(QString(100000, u'['), QString(100000, u']'))
                                       << "unexpected" << "" << "" << qint64(0) << "";
}

void TestAuthApiService::answerDecoding()
{
    QFETCH(QString, body);
    QFETCH(QString, outcome);

    FakeBackendServer server;
    // The canned answer replaces the account check, so the name and password used below need no
    // account.
    server.setCannedResponse("POST", "/api/auth/login", 200, body.toStdString());
    AuthApiService api(server.baseUrl());

    QString got;
    AuthResponse response;
    try {
        response = runTask(api.login(QStringLiteral("x"), QStringLiteral("y")));
        got = QStringLiteral("ok");
    } catch (const AuthApiException &e) {
        // Each undecodable body must give this same text, so a different message fails at once
        // instead of counting as "unexpected".
        QCOMPARE(e.message(), QStringLiteral("Unexpected response format."));
        got = QStringLiteral("unexpected");
    } catch (const FormatException &) {
        // Gives an escaping FormatException an outcome of its own, so that the comparison below
        // reports it by name.
        got = QStringLiteral("format");
    }
    QCOMPARE(got, outcome);
    if (outcome == QLatin1String("ok")) {
        // QTEST compares the value with the column of that name in the current row.
        QTEST(response.accessToken, "accessToken");
        QTEST(response.refreshToken, "refreshToken");
        QTEST(response.userId, "userId");
        QTEST(response.role, "role");
    }
}

void TestAuthApiService::extractError_data()
{
    QTest::addColumn<QString>("body");
    // Tells "no text at all" apart from a text, since the function returns an optional.
    QTest::addColumn<bool>("hasText");
    QTest::addColumn<QString>("text");

    QTest::newRow("empty") << QString() << false << QString();
    QTest::newRow("blank") << QStringLiteral(" \n\t ") << false << QString();
    QTest::newRow("message") << QStringLiteral(R"({"message":"Wrong password."})") << true
                             << QStringLiteral("Wrong password.");
    // The value of message is taken as it stands. Trimming applies when the whole body becomes the
    // text, as in the plain text row below.
    QTest::newRow("message kept untrimmed") << QStringLiteral(R"({"message":"  Spaced  "})") << true
                                            << QStringLiteral("  Spaced  ");
    QTest::newRow("error without message") << QStringLiteral(R"({"error":"No such user."})") << true
                                           << QStringLiteral("No such user.");
    // A null message counts as absent, so the search goes on to error.
    QTest::newRow("null message falls back to error")
        << QStringLiteral(R"({"message":null,"error":"No such user."})") << true << QStringLiteral("No such user.");
    // A message that is present but empty ends the search without giving a text. The whole body is
    // used instead, without its outer blanks, and error is not consulted.
    QTest::newRow("empty message does not fall back")
        << QStringLiteral(R"( {"message":"","error":"No such user."} )") << true
        << QStringLiteral(R"({"message":"","error":"No such user."})");
    QTest::newRow("blank message does not fall back")
        << QStringLiteral(R"({"message":"  ","error":"x"})") << true << QStringLiteral(R"({"message":"  ","error":"x"})");
    // A message of another type is not converted: the result is the body {"message":42} and not
    // "42".
    QTest::newRow("message not a text") << QStringLiteral(R"({"message":42})") << true
                                        << QStringLiteral(R"({"message":42})");
    QTest::newRow("blank error") << QStringLiteral(R"({"error":" "})") << true << QStringLiteral(R"({"error":" "})");
    QTest::newRow("neither key") << QStringLiteral(R"({"detail":"Gone"})") << true << QStringLiteral(R"({"detail":"Gone"})");
    QTest::newRow("json array") << QStringLiteral(R"(["message"])") << true << QStringLiteral(R"(["message"])");
    QTest::newRow("plain text trimmed") << QStringLiteral("  Bad Gateway \r\n") << true << QStringLiteral("Bad Gateway");
}

void TestAuthApiService::extractError()
{
    QFETCH(QString, body);
    QFETCH(bool, hasText);
    QFETCH(QString, text);

    // Static, so it can be called without a service object or a server.
    const std::optional<QString> got = AuthApiService::_extractError(body);
    QCOMPARE(got.has_value(), hasText);
    // Rows without text stop here, because an empty optional must not be dereferenced.
    if (hasText)
        QCOMPARE(*got, text);
}

void TestAuthApiService::errorAnswersBecomeMessages_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("message");

    QTest::newRow("401 with message") << 401 << QStringLiteral(R"({"message":"Invalid username or password."})")
                                      << QStringLiteral("Invalid username or password.");
    // Without any text from the server a fixed sentence is used. It ends in a full stop, unlike
    // the "Request failed: " prefix of transport failures.
    QTest::newRow("500 empty") << 500 << QString() << QStringLiteral("Request failed.");
    QTest::newRow("503 plain text") << 503 << QStringLiteral(" Service down ") << QStringLiteral("Service down");
    // The redirect is not followed; a 302 is treated as a failed request and its text is shown.
    QTest::newRow("302 is not success") << 302 << QStringLiteral(R"({"error":"Moved"})") << QStringLiteral("Moved");
    // Qt reports these statuses under transport-like error codes; they are still answers.
    QTest::newRow("400 with message") << 400 << QStringLiteral(R"({"message":"Username, email and password are required."})")
                                      << QStringLiteral("Username, email and password are required.");
    QTest::newRow("407 plain text") << 407 << QStringLiteral("Proxy says no") << QStringLiteral("Proxy says no");
    QTest::newRow("418 with error") << 418 << QStringLiteral(R"({"error":"Teapot"})") << QStringLiteral("Teapot");
    // Of 1000 characters the 300 letters a remain, followed by the ellipsis U+2026, so the message
    // is 301 characters long.
    QTest::newRow("long text is cut to 300 characters")
        << 500 << QString(300, u'a') + QString(700, u'b') << QString(300, u'a') + QChar(0x2026);
    // The cut comes after the message is taken out of the JSON. Cutting the body first would leave
    // broken JSON, and the result would start with a brace instead of 300 letters m.
    QTest::newRow("long message is cut to 300 characters")
        << 400 << QStringLiteral(R"({"message":"%1"})").arg(QString(5000, u'm')) << QString(300, u'm') + QChar(0x2026);
    // Exactly at the limit nothing is cut and no ellipsis is added.
    QTest::newRow("300 characters stay whole") << 500 << QString(300, u'c') << QString(300, u'c');
}

void TestAuthApiService::errorAnswersBecomeMessages()
{
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, message);

    FakeBackendServer server;
    server.setCannedResponse("POST", "/api/auth/register-student", status, body.toStdString());
    AuthApiService api(server.baseUrl());
    QCOMPARE(authFailure(api.registerStudent(QStringLiteral("u"), QStringLiteral("e@x"), QStringLiteral("p"))),
             message);
}

void TestAuthApiService::hugeAnswerFailsQuicklyInBoundedMemory_data()
{
    QTest::addColumn<int>("status");
    // With a declared length the size is known from the headers. A chunked answer gives no total,
    // so the limit has to be noticed while the bytes arrive.
    QTest::addColumn<bool>("declareLength");
    QTest::addColumn<long long>("bytes");
    // 512LL << 20 is 536870912 bytes. The LL suffix makes the shift happen in long long, the type
    // of the column.
    QTest::newRow("500, 512 MB chunked") << 500 << false << (512LL << 20);
    QTest::newRow("200, 512 MB with its length") << 200 << true << (512LL << 20);
    // 1048576 + 1 = 1048577 bytes, the smallest answer over the limit. The addition binds tighter
    // than the streaming operator, so the sum is formed before it is added to the row.
    QTest::newRow("403, one byte past 1 MiB") << 403 << false << (1LL << 20) + 1;
}

void TestAuthApiService::hugeAnswerFailsQuicklyInBoundedMemory()
{
    QFETCH(int, status);
    QFETCH(bool, declareLength);
    QFETCH(long long, bytes);
    FakeBackendServer server;
    // Counts the bytes the server has sent. It is atomic and shared because the streaming handler
    // updates it while the test keeps its own handle for reading it afterwards.
    auto sent = std::make_shared<std::atomic<long long>>(0);
    server.route("POST", "/api/auth/login", FakeBackendServer::streamedAnswer(status, bytes, declareLength, sent));
    AuthApiService api(server.baseUrl());

    // Must exist before the call, since growth is measured from this point, and growth is read
    // directly after the call so that later steps do not add to it.
    PeakMemory memory;
    const QString message = authFailure(api.login(QStringLiteral("a"), QStringLiteral("b")));
    const qint64 growth = memory.growth();
    QCOMPARE(message, QStringLiteral("Request failed: The server's answer is larger than 1 MiB."));
    // Compressed, 512 MB of filler would pass as a few bytes, or come back
    // undecoded when the network layer refuses to inflate that much.
    QCOMPARE(server.lastRequest("/api/auth/login")->header("Accept-Encoding"), std::string("identity"));
    // Cut off early: the server got rid of no more than the buffers on the way hold.
    QVERIFY2(*sent < (64LL << 20), qPrintable(QString::number(sent->load())));
    // The answer's 1 MiB and what Qt holds on the way.
    QVERIFY2(growth < (17LL << 20), qPrintable(QStringLiteral("%1 grew by %2 kB").arg(PeakMemory::measure()).arg(growth >> 10)));
}

// Shows that the waiting time given to the constructor ends a call and that its value, 300 ms,
// appears in the message.
void TestAuthApiService::silentServerTimesOut()
{
    FakeBackendServer server;
    // An answer held past any wait of the test: only the bound ends the call.
    server.setResponseDelay(std::chrono::milliseconds(kHangLimitMs));
    AuthApiService api(server.baseUrl(), 300ms);

    const QString message = authFailure(api.login(QStringLiteral("a"), QStringLiteral("b")));
    QCOMPARE(message, QStringLiteral("Request failed: The server did not answer within 300 ms."));
    server.setResponseDelay(0ms);
}

// Here a server is reached but closes the connection without answering, so the message differs
// from that of a refused connection.
void TestAuthApiService::droppedConnectionIsATransportFailure()
{
    FakeBackendServer server;
    server.setDropConnections(true);
    AuthApiService api(server.baseUrl());
    const QString message = authFailure(api.login(QStringLiteral("a"), QStringLiteral("b")));
    QCOMPARE(message, QStringLiteral("Request failed: Connection closed"));
}

void TestAuthApiService::refusedConnectionIsATransportFailure()
{
    // Gives an address at which no server accepts connections; the object stays in scope until the
    // call is over.
    const ClosedPort closed;
    AuthApiService api(closed.httpUrl());
    QCOMPARE(authFailure(api.login(QStringLiteral("a"), QStringLiteral("b"))),
             QStringLiteral("Request failed: Connection refused"));
}

void TestAuthApiService::untrustedCertificateIsATransportFailure()
{
    FakeBackendServer server(FakeBackendServer::Transport::HttpsUntrusted);
    // The account exists with this very password. A client that accepted the certificate would
    // sign in, and authFailure would return its marker text instead of a message.
    server.addAccount("amy", "secret", "student");
    AuthApiService api(server.baseUrl());
    QVERIFY(api.baseUrl().startsWith(QStringLiteral("https://")));

    const QString message = authFailure(api.login(QStringLiteral("amy"), QStringLiteral("secret")));
    // Only the beginning is compared, because the details after it come from the TLS library.
    QVERIFY2(message.startsWith(QStringLiteral("Request failed: SSL handshake failed")), qPrintable(message));
    // The password never reached the server.
    QVERIFY(server.requests().empty());
}

void TestAuthApiService::addressRules_data()
{
    QTest::addColumn<QString>("baseUrl");
    // The rule behind the rows: https is allowed for any host, plain http only for this machine,
    // and everything else is refused.
    QTest::addColumn<bool>("allowed");

    QTest::newRow("https") << QStringLiteral("https://backend.example.org") << true;
    QTest::newRow("https with path") << QStringLiteral("https://example.org/brightlore") << true;
    QTest::newRow("http loopback") << QStringLiteral("http://127.0.0.1:8080") << true;
    QTest::newRow("http other loopback") << QStringLiteral("http://127.20.0.9") << true;
    // Host names ignore case, so LocalHost is localhost.
    QTest::newRow("http localhost") << QStringLiteral("http://LocalHost:9000") << true;
    QTest::newRow("http ipv6 loopback") << QStringLiteral("http://[::1]:9000") << true;
    QTest::newRow("http remote") << QStringLiteral("http://backend.example.org") << false;
    // A private address is still another machine, and the password would cross the network in
    // plain text.
    QTest::newRow("http private address") << QStringLiteral("http://192.168.1.10") << false;
    // This is a DNS name that merely begins with a loopback address. A check by prefix would let
    // it through, so the whole host has to be examined.
    QTest::newRow("http name starting like loopback") << QStringLiteral("http://127.0.0.1.example.org") << false;
    QTest::newRow("http localhost lookalike") << QStringLiteral("http://localhost.example.org") << false;
    QTest::newRow("other scheme") << QStringLiteral("ftp://127.0.0.1") << false;
    QTest::newRow("no scheme") << QStringLiteral("backend.example.org") << false;
    QTest::newRow("empty") << QString() << false;
}

void TestAuthApiService::addressRules()
{
    QFETCH(QString, baseUrl);
    QFETCH(bool, allowed);
    // addressProblem returns a description of the problem, so an empty optional means that the
    // address is allowed.
    QCOMPARE(!BackendConnection::addressProblem(baseUrl).has_value(), allowed);
}

void TestAuthApiService::plainHttpToAnotherHostIsRefusedBeforeSending()
{
    // No server is set up in this test, since both calls must fail before a connection is tried.
    // The message quotes the address in its cleaned form, without the final slash.
    AuthApiService api(QStringLiteral("http://backend.example.org/"));
    QCOMPARE(authFailure(api.login(QStringLiteral("a"), QStringLiteral("b"))),
             QStringLiteral("Request failed: The backend address \"http://backend.example.org\" does not use HTTPS."));

    // Two blanks are trimmed to nothing, which gets a message of its own instead of the one about
    // HTTPS.
    AuthApiService unset(QStringLiteral("  "));
    QCOMPARE(authFailure(unset.registerStudent(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"))),
             QStringLiteral("Request failed: No backend server address is configured."));
}

// Runs the tests under a QCoreApplication, which provides the event loop for network calls without
// needing a display. The moc file is included because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestAuthApiService)
#include "tst_auth_api_service.moc"
