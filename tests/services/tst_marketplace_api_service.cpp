/*
 * Checks how MarketplaceApiService fetches the list of subject labels: decoding, error kinds, lost
 * connections and redirects. A test usually starts its own fake backend, sets the answer, builds a
 * service on that server's address and lets runTask() drive the returned task to its end. The
 * outcome is either a list of labels or an exception, whose type, text and status code are then
 * compared. Where it matters, the requests recorded by the server show what was really sent.
 */
#include "services/json_fields.h"
#include "services/marketplace_api_service.h"
#include "support/fake_backend_server.h"
#include "support/fake_key_holder.h"
#include "support/task_runner.h"

#include <QtTest>

#include <httplib.h>

// QtTest runs all slots on one object, so the storage member is shared by the tests, while servers
// and services are made anew in each.
class TestMarketplaceApiService : public QObject {
    Q_OBJECT
    TempSecureStorage storage;
private slots:
    void subjectLabelsAreDecoded();
    void subjectLabelFailures_data();
    void subjectLabelFailures();
    void transportFailures();
    void redirectsFollowTheAddressRule_data();
    void redirectsFollowTheAddressRule();
};

void TestMarketplaceApiService::subjectLabelsAreDecoded()
{
    FakeBackendServer server;
    // Three of the seven entries are objects, and only those become labels; the number, the
    // string, the null and the inner array are dropped without an error.
    server.setSubjectLabels(nlohmann::json::parse(R"([
        {"subject_label_id": 3, "slug": "math", "name": "Mathematics", "is_active": true},
        5, "physics", null, [1, 2],
        {"name": "Only a name"},
        {"subject_label_id": 7.9, "slug": null, "is_active": null, "extra": {"x": 1}}
    ])"));
    // The trailing slash must not end up doubled in the path, which is looked up below as
    // /api/subject-labels.
    MarketplaceApiService api(*storage.service, server.baseUrl() + QStringLiteral("/"));

    const QList<SubjectLabelSummary> labels = runTask(api.listSubjectLabels());

    QCOMPARE(labels.size(), 3);
    QCOMPARE(labels[0].subjectLabelId, qint64(3));
    QCOMPARE(labels[0].slug, QStringLiteral("math"));
    QCOMPARE(labels[0].name, QStringLiteral("Mathematics"));
    // A missing id becomes 0 and a missing slug an empty text, so an incomplete object is still
    // listed.
    QCOMPARE(labels[1].subjectLabelId, qint64(0));
    QCOMPARE(labels[1].slug, QString());
    QCOMPARE(labels[1].name, QStringLiteral("Only a name"));
    // 7.9 is cut to 7, not rounded to 8.
    QCOMPARE(labels[2].subjectLabelId, qint64(7));
    // An explicit null reads like a missing key.
    QCOMPARE(labels[2].slug, QString());

    const auto sent = server.lastRequest("/api/subject-labels");
    // Stops the test if no request was recorded, before the lines below dereference it.
    QVERIFY(sent);
    QCOMPARE(sent->method, std::string("GET"));
    // The public list carries no token.
    QVERIFY(sent->header("Authorization").empty());
}

void TestMarketplaceApiService::subjectLabelFailures_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    // Names the exception type expected. The message and status cells are read only for api; in
    // the type and format rows they are mere fillers.
    QTest::addColumn<QString>("kind"); // api, type, format
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("statusCode"); // -1: none

    // Valid JSON of the wrong shape. No status is reported, because the request itself succeeded
    // with 200.
    QTest::newRow("object, not a list") << 200 << QStringLiteral(R"({"labels":[]})") << "api"
                                        << "Unexpected response format." << -1;
    // A blank body is reported like a wrong shape and not as broken JSON, unlike the unfinished
    // array in the last row.
    QTest::newRow("blank body") << 200 << QStringLiteral("  ") << "api" << "Unexpected response format." << -1;
    // The text comes from the key error here and from message in the 400 row; with neither, the
    // general text is used.
    QTest::newRow("error with text") << 500 << QStringLiteral(R"({"error":"Database down"})") << "api"
                                     << "Database down" << 500;
    QTest::newRow("error without text") << 404 << QString() << "api" << "Request failed." << 404;
    QTest::newRow("400 keeps its text and status") << 400 << QStringLiteral(R"({"message":"Bad label."})") << "api"
                                                   << "Bad label." << 400;
    QTest::newRow("401 is an ordinary error") << 401 << QStringLiteral(R"({"message":"No."})") << "api" << "No." << 401;
    QTest::newRow("slug of wrong type") << 200 << QStringLiteral(R"([{"slug":5}])") << "type" << "" << -1;
    // A number written as a string is refused, not converted, whereas a missing or null value is
    // accepted.
    QTest::newRow("id of wrong type") << 200 << QStringLiteral(R"([{"subject_label_id":"3"}])") << "type" << "" << -1;
    // The type is checked even though no test reads this value from a decoded label.
    QTest::newRow("typed-only key checked") << 200 << QStringLiteral(R"([{"is_active":"yes"}])") << "type" << "" << -1;
    QTest::newRow("not json") << 200 << QStringLiteral("[1,") << "format" << "" << -1;
}

void TestMarketplaceApiService::subjectLabelFailures()
{
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, kind);

    FakeBackendServer server;
    server.setCannedResponse("GET", "/api/subject-labels", status, body.toStdString());
    MarketplaceApiService api(*storage.service, server.baseUrl());

    QString got;
    try {
        runTask(api.listSubjectLabels());
        // Matches none of the expected kinds, so a call that fails to throw is caught by the
        // comparison at the end.
        got = QStringLiteral("none");
    } catch (const MarketplaceApiException &e) {
        got = QStringLiteral("api");
        // QTEST compares with the named column of the current row, so no QFETCH is needed for it.
        QTEST(e.message(), "message");
        QTEST(e.statusCode().value_or(-1), "statusCode");
    } catch (const JsonTypeError &) {
        got = QStringLiteral("type");
    } catch (const FormatException &) {
        got = QStringLiteral("format");
    }
    QCOMPARE(got, kind);
}

void TestMarketplaceApiService::transportFailures()
{
    FakeBackendServer server;
    server.setDropConnections(true);
    MarketplaceApiService dropped(*storage.service, server.baseUrl());
    try {
        runTask(dropped.listSubjectLabels());
        QFAIL("no failure");
    } catch (const MarketplaceApiException &e) {
        QCOMPARE(e.message(), QStringLiteral("Request failed: Connection closed"));
        // No answer arrived, so there is no status code to report.
        QVERIFY(!e.statusCode());
    }

    // An address that breaks the HTTPS rule ends in the same exception type and prefix as a lost
    // connection, so callers handle one kind of failure.
    MarketplaceApiService plain(*storage.service, QStringLiteral("http://backend.example.org"));
    try {
        runTask(plain.listSubjectLabels());
        QFAIL("no failure");
    } catch (const MarketplaceApiException &e) {
        QCOMPARE(e.message(),
                 QStringLiteral("Request failed: The backend address \"http://backend.example.org\" does not use HTTPS."));
    }
}

void TestMarketplaceApiService::redirectsFollowTheAddressRule_data()
{
    QTest::addColumn<QString>("target"); // %1: the stand-in's port
    QTest::addColumn<bool>("followed");
    // 0.0.0.0 is not a loopback address, yet it reaches this machine: were
    // the redirect followed, the stand-in would see the request.
    QTest::newRow("plain HTTP to another address") << "http://0.0.0.0:%1/api/moved" << false;
    QTest::newRow("plain HTTP to loopback") << "http://127.0.0.1:%1/api/moved" << true;
    // Resolved against the address of the request, so it stays on the same loopback server.
    QTest::newRow("relative") << "/api/moved" << true;
}

void TestMarketplaceApiService::redirectsFollowTheAddressRule()
{
    QFETCH(QString, target);
    QFETCH(bool, followed);
    FakeBackendServer server;
    // The port is known only once the server exists, so it is filled in here. Text without the
    // marker bypasses arg(), which would print a warning about a missing argument.
    const std::string location = (target.contains(QLatin1String("%1")) ? target.arg(server.port()) : target).toStdString();
    // The location is captured by copy, as the handler runs later, when the request comes in.
    server.route("GET", "/api/subject-labels", [location](const httplib::Request &, httplib::Response &res) {
        res.status = 302;
        res.set_header("Location", location);
    });
    server.route("GET", "/api/moved", [](const httplib::Request &, httplib::Response &res) {
        // The name Moved appears only in this answer, so finding it proves that the redirect's
        // target was read.
        FakeBackendServer::sendJson(res, 200, nlohmann::json::parse(R"([{"subject_label_id": 4, "name": "Moved"}])"));
    });
    MarketplaceApiService api(*storage.service, server.baseUrl());
    if (followed) {
        const auto labels = runTask(api.listSubjectLabels());
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels[0].name, QStringLiteral("Moved"));
        return;
    }
    try {
        runTask(api.listSubjectLabels());
        // QFAIL returns from the test and does not throw, so the handler below cannot swallow it.
        QFAIL("the redirect was followed");
    } catch (const MarketplaceApiException &e) {
        QVERIFY2(e.message().startsWith(QLatin1String("Request failed: The server redirected the request: ")),
                 qPrintable(e.message()));
        // The reason for the refusal is the same address rule that applies to the configured
        // backend.
        QVERIFY2(e.message().contains(QLatin1String("does not use HTTPS")), qPrintable(e.message()));
    }
    // The error alone would not prove that nothing was sent; the server must have seen no request
    // at the target.
    QVERIFY(!server.lastRequest("/api/moved"));
}

QTEST_GUILESS_MAIN(TestMarketplaceApiService)
#include "tst_marketplace_api_service.moc"
