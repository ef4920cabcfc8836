#include "db/app_database.h"
#include "security/password_hasher.h"
#include "security/pin_hasher.h"
#include "services/shell/log_crypto_service.h"
#include "services/shell/secure_storage_service.h"
#include "state/auth_controller.h"
#include "support/fake_backend_server.h"
#include "support/fake_key_holder.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <QSignalSpy>
#include "support/closed_port.h"

#include <QtTest>

namespace {
// A port on 127.0.0.1 nobody listens on.
QString unreachableUrl()
{
    // Held for the whole run, so no other test can take the port meanwhile.
    static ClosedPort port;
    return port.httpUrl();
}

// Where the controller's backend address leads.
enum class Backend { standIn, unreachable, none };

// Declare it before the controller in each test: locals are destroyed in reverse order, so the
// database and storage the controller works on outlive it.
struct Fixture {
    TempDatabase db;
    TempSecureStorage storage;
};
} // namespace

// Qt Test runs each private slot as a test, except init, which is a hook, and the slot ending in
// _data, which supplies the rows for the slot of the same name.
class TestAuthController : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test and again before each data row. Without it a log key left by an
    // earlier sign-in would let the isActive() checks pass even if the login under test never set
    // one.
    void init() { LogCryptoService::instance().clear(); }
    void backendSignInStoresEverything();
    void offlineAdminFallback_data();
    void offlineAdminFallback();
    void studentRefusedWhenBackendUnreachable();
    void legacyAdminHashIsUpgradedAtSignIn();
    void registrationKeepsCapitalsOnWireAndLowersLocally();
    void failedRegistrationSetsLastError();
    void logoutTwice();
    void refreshNoticesDeletedUser();
};

void TestAuthController::backendSignInStoresEverything()
{
    Fixture f;
    FakeBackendServer server;
    // The trailing space in the password is deliberate: it shows whether the password gets trimmed
    // on its way to the backend.
    const qint64 remoteId = server.addAccount("alice", "s3cret pw ", "student");
    AuthController auth(*f.db.db, *f.storage.service, server.baseUrl());
    // Attached before the login so that the count below covers the whole sign-in, which must
    // announce itself exactly once.
    QSignalSpy changed(&auth, &AuthController::changed);

    QVERIFY(runTask(auth.login(QStringLiteral("  Alice "), QStringLiteral("s3cret pw "))));
    QVERIFY(auth.currentUser());
    QCOMPARE(auth.currentUser()->username, QStringLiteral("alice"));
    QCOMPARE(auth.currentUser()->remoteUserId, OptInt(remoteId));
    QCOMPARE(changed.count(), 1);
    // The password went out exactly as typed, the name trimmed and lower-cased.
    const auto body = nlohmann::json::parse(server.lastRequest("/api/auth/login")->body);
    QCOMPARE(QString::fromStdString(body["username"]), QStringLiteral("alice"));
    QCOMPARE(QString::fromStdString(body["password"]), QStringLiteral("s3cret pw "));
    // Tokens stored, account stored with a salted hash, log key active.
    QVERIFY(!runTask(f.storage.service->readAuthAccessToken()).value_or(QString()).isEmpty());
    const auto stored = f.db.db->findUserByUsername(QStringLiteral("alice"));
    QVERIFY(stored);
    // Checks the format as well as the match, so a hash in the legacy format would fail here.
    QVERIFY(!PasswordHasher::isLegacy(stored->pinHash));
    QVERIFY(PasswordHasher::verify(QStringLiteral("s3cret pw "), stored->pinHash));
    QVERIFY(LogCryptoService::instance().isActive());
}

void TestAuthController::offlineAdminFallback_data()
{
    // The status and body columns matter only for Backend::standIn. In the other rows the canned
    // answer is still set up, but the controller is given a different address or none.
    QTest::addColumn<Backend>("backend");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("error"); // shown after the wrong password
    const QString refused = QStringLiteral(R"({"message":"Invalid credentials"})");
    // The empty error is a filler here: the test does not compare the text for an unreachable
    // backend.
    QTest::newRow("backend unreachable") << Backend::unreachable << 401 << refused << QString();
    // Nothing but the local password decided: no error of its own, so the
    // page says the name or password is wrong.
    QTest::newRow("no backend address") << Backend::none << 401 << refused << QString();
    QTest::newRow("backend answers 401") << Backend::standIn << 401 << refused << QStringLiteral("Invalid credentials");
    QTest::newRow("backend answers 200 with a page")
        << Backend::standIn << 200 << QStringLiteral("<html>Sign in</html>") << QStringLiteral("Unexpected response format.");
    QTest::newRow("backend answers 200 with a user id as text")
        << Backend::standIn << 200 << QStringLiteral(R"({"access_token":"a","user_id":"5"})")
        << QStringLiteral("Unexpected response format.");
    // Answers that are no sign-in: each would otherwise demote or replace the
    // local administrator.
    const auto notASignIn = [&](const char *name, const QString &answer) {
        QTest::newRow(name) << Backend::standIn << 200 << answer << QStringLiteral("Unexpected response format.");
    };
    notASignIn("empty object", QStringLiteral("{}"));
    // Token, refresh token and id are the same as in the next two rows, so only the role differs
    // between these refusals.
    notASignIn("role null", QStringLiteral(R"({"access_token":"a","refresh_token":"r","user_id":3,"role":null})"));
    notASignIn("role unknown", QStringLiteral(R"({"access_token":"a","refresh_token":"r","user_id":3,"role":"superuser"})"));
    notASignIn("role empty", QStringLiteral(R"({"access_token":"a","refresh_token":"r","user_id":3,"role":""})"));
    notASignIn("user id a fraction", QStringLiteral(R"({"access_token":"a","refresh_token":"r","user_id":77.5})"));
    // This is 2^64 - 1, which would turn into -1 if it were forced into a signed 64-bit integer.
    notASignIn("user id past 64 bits signed",
               QStringLiteral(R"({"access_token":"a","refresh_token":"r","user_id":18446744073709551615})"));
    notASignIn("user id negative", QStringLiteral(R"({"access_token":"a","refresh_token":"r","user_id":-4})"));
    // This is 2^53 + 1, the first whole number a double cannot hold: read as a double it becomes
    // 9007199254740992, the id of a different user.
    notASignIn("user id past 2^53", QStringLiteral(R"({"access_token":"a","refresh_token":"r","user_id":9007199254740993})"));
    notASignIn("no access token", QStringLiteral(R"({"refresh_token":"r","user_id":3,"role":"student"})"));
    notASignIn("blank access token", QStringLiteral(R"({"access_token":"  ","refresh_token":"r","user_id":3})"));
    // In a raw string the backslash sequence reaches the JSON parser untouched, so the NUL appears
    // only in the decoded token. The line break in the next row works the same way.
    notASignIn("token holding NUL", QStringLiteral(R"({"access_token":"a\u0000b","refresh_token":"r","user_id":3})"));
    notASignIn("refresh token holding a line break",
               QStringLiteral(R"({"access_token":"a","refresh_token":"r\nX-Other: 1","user_id":3})"));
    // 900 * 1024 gives 921600 characters, put in place of %1.
    notASignIn("token of 900 kB", QStringLiteral(R"({"access_token":"%1","refresh_token":"r","user_id":3})")
                                      .arg(QString(900 * 1024, u'a')));
}

void TestAuthController::offlineAdminFallback()
{
    QFETCH(Backend, backend);
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, error);
    Fixture f;
    // Seeds the local administrator whose password has to keep working whatever the backend
    // answers.
    f.db.db->ensureAdminUser(PasswordHasher::make(QStringLiteral("local-admin")));
    FakeBackendServer server;
    server.setCannedResponse("POST", "/api/auth/login", status, body.toStdString());
    const QString url = backend == Backend::standIn ? server.baseUrl()
                        : backend == Backend::unreachable ? unreachableUrl()
                                                          : QString();
    AuthController auth(*f.db.db, *f.storage.service, url);
    // A student signed in before: their tokens must not serve the administrator.
    runTask(f.storage.service->writeAuthTokens(QStringLiteral("student-access"), QStringLiteral("student-refresh")));

    // Flattens the users table into one string per row, so a single comparison catches an added or
    // removed user, a new hash, a changed role or a changed remote id. A null remote id is shown
    // as -1, and ordering by id keeps two snapshots comparable.
    const auto usersNow = [&] {
        QStringList rows;
        for (const SqlRow &row : f.db.db->select(QStringLiteral(
                 "SELECT id, username, pin_hash, role, remote_user_id FROM users ORDER BY id")))
            rows << QStringLiteral("%1 %2 %3 %4 %5")
                        .arg(row.readInt(QStringLiteral("id")))
                        .arg(row.readText(QStringLiteral("username")), row.readText(QStringLiteral("pin_hash")),
                             row.readText(QStringLiteral("role")))
                        .arg(row.readIntOrNull(QStringLiteral("remote_user_id")).value_or(-1));
        return rows;
    };
    const QStringList usersBefore = usersNow();

    // The wrong password goes first, so the later success also has to clear the error this attempt
    // leaves behind.
    QVERIFY(!runTask(auth.login(QStringLiteral("admin"), QStringLiteral("wrong"))));
    QVERIFY(!auth.currentUser());
    // With an unreachable backend the error text describes the failed connection, so it is not
    // compared with a fixed string.
    if (backend != Backend::unreachable)
        QCOMPARE(auth.lastErrorText(), error);
    // A refused sign-in must leave the table untouched, even where the backend answered 200.
    QCOMPARE(usersNow(), usersBefore);
    // The capital A shows that the name is lower-cased on the local path too.
    QVERIFY(runTask(auth.login(QStringLiteral("Admin"), QStringLiteral("local-admin"))));
    QCOMPARE(auth.role(), QStringLiteral("admin"));
    QVERIFY(!auth.lastError());
    QVERIFY(LogCryptoService::instance().isActive());
    // An empty result means the student's tokens written above are gone, so the administrator's
    // session cannot send them.
    QVERIFY(!runTask(f.storage.service->readAuthAccessToken()));
    QVERIFY(!runTask(f.storage.service->readAuthRefreshToken()));
}

void TestAuthController::studentRefusedWhenBackendUnreachable()
{
    Fixture f;
    // The local password is right, so the refusal comes from the role: the offline fallback serves
    // the administrator but not a student.
    f.db.db->createUser(QStringLiteral("bob"), PasswordHasher::make(QStringLiteral("pw")), QStringLiteral("student"));
    AuthController auth(*f.db.db, *f.storage.service, unreachableUrl());
    QVERIFY(!runTask(auth.login(QStringLiteral("bob"), QStringLiteral("pw"))));
    QVERIFY(!auth.currentUser());
    // Only the prefix is fixed, since the rest depends on the connection failure. QVERIFY2 prints
    // the full text if the check fails.
    QVERIFY2(auth.lastErrorText().startsWith(QStringLiteral("Request failed: ")), qPrintable(auth.lastErrorText()));
}

void TestAuthController::legacyAdminHashIsUpgradedAtSignIn()
{
    Fixture f;
    // Seeds the hash in the older PinHasher format. Sign-in is the moment to replace it, because
    // the plain password is at hand then and cannot be recovered from the hash.
    f.db.db->ensureAdminUser(PinHasher::hash(QStringLiteral("old-admin")));
    AuthController auth(*f.db.db, *f.storage.service, unreachableUrl());
    QVERIFY(runTask(auth.login(QStringLiteral("admin"), QStringLiteral("old-admin"))));
    const QString stored = f.db.db->findUserByUsername(QStringLiteral("admin"))->pinHash;
    QVERIFY(!PasswordHasher::isLegacy(stored));
    // The same password must still match after the upgrade, or the administrator would be locked
    // out at the next sign-in.
    QVERIFY(PasswordHasher::verify(QStringLiteral("old-admin"), stored));
}

void TestAuthController::registrationKeepsCapitalsOnWireAndLowersLocally()
{
    Fixture f;
    FakeBackendServer server;
    AuthController auth(*f.db.db, *f.storage.service, server.baseUrl());
    const auto user = runTask(auth.registerStudent(QStringLiteral(" New@Example.org "), QStringLiteral("pw"),
                                                   QStringLiteral(" New User ")));
    QVERIFY(user);
    QCOMPARE(user->username, QStringLiteral("new user"));
    // ordered_json keeps the keys in the order they were sent. Plain nlohmann::json sorts them, so
    // begin() would give the alphabetically first key instead and the check for a leading username
    // would say nothing about the wire.
    const auto body = nlohmann::ordered_json::parse(server.lastRequest("/api/auth/register-student")->body);
    QCOMPARE(QString::fromStdString(body["username"]), QStringLiteral("New User"));
    QCOMPARE(QString::fromStdString(body.begin().key()), QStringLiteral("username"));
    // Registering also signs the new user in.
    QCOMPARE(auth.currentUser()->id, user->id);
}

void TestAuthController::failedRegistrationSetsLastError()
{
    Fixture f;
    FakeBackendServer server;
    // The message sits under "error" here, while the refused sign-in rows carry it under
    // "message"; both have to reach lastErrorText().
    server.setCannedResponse("POST", "/api/auth/register-teacher", 409, R"({"error":"Username taken"})");
    AuthController auth(*f.db.db, *f.storage.service, server.baseUrl());
    QSignalSpy changed(&auth, &AuthController::changed);
    TeacherRegistration reg;
    reg.username = QStringLiteral("t");
    reg.password = QStringLiteral("pw");
    reg.email = QStringLiteral("t@example.org");
    QVERIFY(!runTask(auth.registerTeacher(reg)));
    QCOMPARE(auth.lastErrorText(), QStringLiteral("Username taken"));
    // A failed registration changes no user, so listeners must not be notified.
    QCOMPARE(changed.count(), 0);
}

void TestAuthController::logoutTwice()
{
    Fixture f;
    FakeBackendServer server;
    server.addAccount("carol", "pw", "teacher");
    AuthController auth(*f.db.db, *f.storage.service, server.baseUrl());
    QVERIFY(runTask(auth.login(QStringLiteral("carol"), QStringLiteral("pw"))));
    // Created after the login, so the sign-in's own signal is not counted.
    QSignalSpy changed(&auth, &AuthController::changed);
    runTask(auth.logout());
    runTask(auth.logout());
    // One signal per call: the second logout, with nobody signed in, must still complete and
    // notify.
    QCOMPARE(changed.count(), 2);
    QVERIFY(!auth.currentUser());
    QVERIFY(!LogCryptoService::instance().isActive());
    QVERIFY(!runTask(f.storage.service->readAuthAccessToken()));
    QVERIFY(f.db.db->findUserByUsername(QStringLiteral("carol"))); // the local row stays
}

void TestAuthController::refreshNoticesDeletedUser()
{
    Fixture f;
    f.db.db->ensureAdminUser(PasswordHasher::make(QStringLiteral("pw")));
    AuthController auth(*f.db.db, *f.storage.service, unreachableUrl());
    QVERIFY(runTask(auth.login(QStringLiteral("admin"), QStringLiteral("pw"))));
    // The temporary controller shares the database and storage but has no signed-in user of its
    // own, so activating log access must throw even though the first controller is signed in.
    QVERIFY_THROWS_EXCEPTION(StateError, AuthController(*f.db.db, *f.storage.service, unreachableUrl())
                                             .activateLogAccess(QStringLiteral("pw")));
    // Removes the row behind the controller's back; it learns of this only through the refresh
    // that follows.
    f.db.db->deleteWhere<User>(QStringLiteral("username = 'admin'"));
    auth.refreshCurrentUser();
    QVERIFY(!auth.currentUser());
}

// Runs the tests under a QCoreApplication, without a GUI. The .moc include below is needed because
// the Q_OBJECT class is defined in a source file rather than a header.
QTEST_GUILESS_MAIN(TestAuthController)
#include "tst_auth_controller.moc"
