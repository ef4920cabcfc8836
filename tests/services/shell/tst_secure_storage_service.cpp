#include "platform/device_info.h"
#include "security/pin_hasher.h"
#include "services/shell/secure_storage_service.h"
#include "support/fake_key_holder.h"
#include "support/task_runner.h"

#include <QtTest>

#include <nlohmann/json.hpp>

namespace {

// An in-memory store whose full reads fail with scripted errors.
class ScriptedBackend : public SecureStoreBackend {
public:
    QMap<QString, QString> entries;
    QList<std::function<void()>> readAllFailures; // each throws once, in order
    int deleteAllCalls = 0;

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        if (!entries.contains(key))
            co_return std::nullopt;
        co_return QString(entries.value(key));
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        entries.insert(key, value);
        co_return;
    }
    QCoro::Task<void> remove(QString key) override
    {
        entries.remove(key);
        co_return;
    }
    QCoro::Task<QMap<QString, QString>> readAll() override
    {
        if (!readAllFailures.isEmpty())
            readAllFailures.takeFirst()();
        co_return QMap<QString, QString>(entries);
    }
    QCoro::Task<void> deleteAll() override
    {
        ++deleteAllCalls;
        entries.clear();
        co_return;
    }
};

} // namespace

class TestSecureStorageService : public QObject {
    Q_OBJECT
private slots:
    void keyNames_data();
    void keyNames();
    void apiKeyEntriesShareNormalisedUrls();
    void readsAndDeletes();
    void parsingReads_data();
    void parsingReads();
    void syncItemStateRoundTrip();
    void syncItemStateBadContent_data();
    void syncItemStateBadContent();
    void clearSyncDomainState_data();
    void clearSyncDomainState();
    void readableStoreIsLeftAlone();
    void undecryptableStoreIsReset_data();
    void undecryptableStoreIsReset();
    void otherFailuresPassOn();
    void windowsDecryptTexts_data();
    void windowsDecryptTexts();
    void resetThatDoesNotHelpFails();
    void deviceHashIsFixed();
};

void TestSecureStorageService::keyNames_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    const QString dh = SecureStorageService::deviceHash();
    const QString scope = PinHasher::hash(QStringLiteral("course:9"));
    QTest::newRow("api key") << "apiKey" << "api_key_base:" + PinHasher::hash("https://api.x.ai/v1") << "sk-1";
    QTest::newRow("access token") << "access" << "auth_access_token" << "acc";
    QTest::newRow("refresh token") << "refresh" << "auth_refresh_token" << "ref";
    QTest::newRow("public key") << "public" << "user_public_key:42" << "PUB==";
    QTest::newRow("private key") << "private" << "user_private_key:42" << "PRIV==";
    QTest::newRow("bundle version") << "bundle" << "installed_course_bundle_version:42:7" << "99";
    QTest::newRow("prompt metadata") << "prompt" << "prompt_metadata_applied_at:42:7" << "1767225600123";
    QTest::newRow("run time") << "runAt" << "sync_run_at:42:enrollments:" + dh << "2026-01-01T00:00:00.000Z";
    QTest::newRow("list etag") << "etag" << "sync_list_etag:42:enrollments:" + scope << "W/\"abc\"";
    QTest::newRow("item state") << "item" << "sync_item_state:42:enrollment_sync_teacher_upload:" + scope
                                << R"({"hash":"h1","last_changed_at":"2026-01-01T00:00:00.000Z","last_synced_at":"2026-01-01T00:00:01.000Z"})";
    QTest::newRow("deletion cursor") << "cursor" << "enrollment_deletion_cursor:42" << "1234";
}

void TestSecureStorageService::keyNames()
{
    QFETCH(QString, op);
    QFETCH(QString, key);
    QFETCH(QString, value);
    TempSecureStorage t;
    auto &s = *t.service;
    const QDateTime jan1 = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
    // Arguments carry blanks and capitals where the key builder trims or lower-cases.
    if (op == "apiKey")
        runTask(s.writeApiKeyForBaseUrl(" https://API.x.ai/v1 ", "  sk-1 "));
    else if (op == "access" || op == "refresh")
        runTask(s.writeAuthTokens(" acc ", "\tref\n"));
    else if (op == "public")
        runTask(s.writeUserPublicKey(42, " PUB== "));
    else if (op == "private")
        runTask(s.writeUserPrivateKey(42, " PRIV== "));
    else if (op == "bundle")
        runTask(s.writeInstalledCourseBundleVersion(7, 42, 99));
    else if (op == "prompt")
        runTask(s.writePromptMetadataAppliedAt(QDateTime::fromMSecsSinceEpoch(1767225600123), 7, 42));
    else if (op == "runAt")
        runTask(s.writeSyncRunAt(" Enrollments ", 42, jan1.toOffsetFromUtc(8 * 3600)));
    else if (op == "etag")
        runTask(s.writeSyncListEtag(" ENROLLMENTS", " W/\"abc\" ", 42, "  course:9 "));
    else if (op == "item")
        runTask(s.writeSyncItemState(" h1 ", jan1, jan1.addSecs(1).toLocalTime(), 42, " course:9"));
    else if (op == "cursor")
        runTask(s.writeEnrollmentDeletionCursor(42, 1234));
    const auto all = runTask(t.store->readAll());
    QCOMPARE(all.value(key), value);
    if (op != "access" && op != "refresh")
        QCOMPARE(all.size(), 1);
}

void TestSecureStorageService::apiKeyEntriesShareNormalisedUrls()
{
    TempSecureStorage t;
    auto &s = *t.service;
    runTask(s.writeApiKeyForBaseUrl("https://api.deepseek.com/v1", "one"));
    QCOMPARE(runTask(s.readApiKeyForBaseUrl("  HTTPS://API.DeepSeek.com/v1 ")), std::optional<QString>("one"));
    // The builder does not strip "/": callers normalise first.
    QCOMPARE(runTask(s.readApiKeyForBaseUrl("https://api.deepseek.com/v1/")), std::nullopt);
    runTask(s.writeApiKeyForBaseUrl("https://api.deepseek.com/v1/", "two"));
    QCOMPARE(runTask(s.readApiKeyForBaseUrl("https://api.deepseek.com/v1")), std::optional<QString>("one"));
    runTask(s.deleteApiKeyForBaseUrl(" https://API.deepseek.com/v1"));
    QCOMPARE(runTask(s.readApiKeyForBaseUrl("https://api.deepseek.com/v1")), std::nullopt);
    QCOMPARE(runTask(s.readApiKeyForBaseUrl("https://api.deepseek.com/v1/")), std::optional<QString>("two"));
}

void TestSecureStorageService::readsAndDeletes()
{
    TempSecureStorage t;
    auto &s = *t.service;
    QCOMPARE(runTask(s.readApiKey()), std::nullopt);
    runTask(t.store->write("openai_api_key", "legacy"));
    QCOMPARE(runTask(s.readApiKey()), std::optional<QString>("legacy"));

    runTask(s.writeAuthTokens("a", "r"));
    QCOMPARE(runTask(s.readAuthAccessToken()), std::optional<QString>("a"));
    QCOMPARE(runTask(s.readAuthRefreshToken()), std::optional<QString>("r"));
    runTask(s.deleteAuthTokens());
    QCOMPARE(runTask(s.readAuthAccessToken()), std::nullopt);
    QCOMPARE(runTask(s.readAuthRefreshToken()), std::nullopt);

    runTask(s.writeUserPublicKey(5, "pub"));
    runTask(s.writeUserPrivateKey(5, "priv"));
    QCOMPARE(runTask(s.readUserPublicKey(5)), std::optional<QString>("pub"));
    QCOMPARE(runTask(s.readUserPrivateKey(5)), std::optional<QString>("priv"));
    QCOMPARE(runTask(s.readUserPrivateKey(6)), std::nullopt);

    runTask(s.writeSyncListEtag("d", "etag-1", 5, "scope"));
    QCOMPARE(runTask(s.readSyncListEtag(" D ", 5, " scope ")), std::optional<QString>("etag-1"));
    QCOMPARE(runTask(s.readSyncListEtag("d", 5, "other")), std::nullopt);

    const QDateTime at = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89), Qt::UTC);
    runTask(s.writeSyncRunAt("d", 5, at));
    const auto back = runTask(s.readSyncRunAt(" D", 5));
    QVERIFY(back);
    QCOMPARE(back->toMSecsSinceEpoch(), at.toMSecsSinceEpoch());

    runTask(s.writeInstalledCourseBundleVersion(3, 5, 77));
    QCOMPARE(runTask(s.readInstalledCourseBundleVersion(3, 5)), std::optional<qint64>(77));
    QCOMPARE(runTask(s.readInstalledCourseBundleVersion(5, 3)), std::nullopt);

    const QDateTime applied = QDateTime::fromMSecsSinceEpoch(1767225600123);
    runTask(s.writePromptMetadataAppliedAt(applied.toUTC(), 3, 5));
    const auto appliedBack = runTask(s.readPromptMetadataAppliedAt(3, 5));
    QVERIFY(appliedBack);
    QCOMPARE(*appliedBack, applied);
    QCOMPARE(appliedBack->timeSpec(), Qt::LocalTime);

    runTask(s.writeEnrollmentDeletionCursor(5, 900));
    QCOMPARE(runTask(s.readEnrollmentDeletionCursor(5)), std::optional<qint64>(900));
}

void TestSecureStorageService::parsingReads_data()
{
    QTest::addColumn<QString>("read");
    QTest::addColumn<QString>("stored"); // "<absent>" for no entry
    QTest::addColumn<bool>("present");
    QTest::addColumn<qint64>("expected"); // integer, or ms since epoch for times

    for (const QString read : {"bundle", "cursor"}) {
        QTest::addRow("%s absent", qPrintable(read)) << read << "<absent>" << false << qint64(0);
        QTest::addRow("%s blank", qPrintable(read)) << read << "   " << false << qint64(0);
        QTest::addRow("%s padded", qPrintable(read)) << read << " 12 " << true << qint64(12);
        QTest::addRow("%s not a number", qPrintable(read)) << read << "12a" << false << qint64(0);
        QTest::addRow("%s decimal", qPrintable(read)) << read << "1.5" << false << qint64(0);
        QTest::addRow("%s negative", qPrintable(read)) << read << "-4" << true << qint64(-4);
    }
    QTest::newRow("prompt time") << "prompt" << "1767225600123" << true << qint64(1767225600123);
    QTest::newRow("prompt zero") << "prompt" << "0" << false << qint64(0);
    QTest::newRow("prompt negative") << "prompt" << "-5" << false << qint64(0);
    QTest::newRow("prompt not a number") << "prompt" << "yesterday" << false << qint64(0);
    QTest::newRow("prompt blank") << "prompt" << "" << false << qint64(0);

    const qint64 ms = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC).toMSecsSinceEpoch();
    QTest::newRow("run time utc") << "runAt" << "2026-01-02T03:04:05.000Z" << true << ms;
    QTest::newRow("run time padded, no fraction") << "runAt" << "  2026-01-02T03:04:05Z " << true << ms;
    QTest::newRow("run time with offset") << "runAt" << "2026-01-02T11:04:05+08:00" << true << ms;
    QTest::newRow("run time garbage") << "runAt" << "not a time" << false << qint64(0);
    QTest::newRow("run time bad month") << "runAt" << "2026-13-02T03:04:05Z" << false << qint64(0);
    QTest::newRow("run time blank") << "runAt" << " " << false << qint64(0);
}

void TestSecureStorageService::parsingReads()
{
    QFETCH(QString, read);
    QFETCH(QString, stored);
    QFETCH(bool, present);
    QFETCH(qint64, expected);
    TempSecureStorage t;
    auto &s = *t.service;
    QString key;
    if (read == "bundle")
        key = SecureStorageService::installedCourseBundleVersionName(5, 3);
    else if (read == "cursor")
        key = SecureStorageService::enrollmentDeletionCursorName(5);
    else if (read == "prompt")
        key = SecureStorageService::promptMetadataAppliedAtName(5, 3);
    else
        key = SecureStorageService::syncRunAtName(5, "d", SecureStorageService::deviceHash());
    if (stored != "<absent>")
        runTask(t.store->write(key, stored));

    std::optional<qint64> got;
    if (read == "bundle")
        got = runTask(s.readInstalledCourseBundleVersion(3, 5));
    else if (read == "cursor")
        got = runTask(s.readEnrollmentDeletionCursor(5));
    else {
        const auto time = read == "prompt" ? runTask(s.readPromptMetadataAppliedAt(3, 5)) : runTask(s.readSyncRunAt("d", 5));
        if (time)
            got = time->toMSecsSinceEpoch();
    }
    QCOMPARE(got.has_value(), present);
    if (present)
        QCOMPARE(*got, expected);
}

void TestSecureStorageService::syncItemStateRoundTrip()
{
    TempSecureStorage t;
    auto &s = *t.service;
    const QDateTime changed = QDateTime(QDate(2026, 2, 1), QTime(8, 0, 0, 250), Qt::OffsetFromUTC, 8 * 3600);
    const QDateTime synced = QDateTime(QDate(2026, 2, 1), QTime(1, 0), Qt::UTC);
    runTask(s.writeSyncItemState("hash-1", changed, synced, 11, "teacher-upload:3"));
    const QString raw = *runTask(t.store->read(SecureStorageService::syncItemStateName(11, "teacher-upload:3")));
    const auto json = nlohmann::ordered_json::parse(raw.toStdString());
    QCOMPARE(QString::fromStdString(json.begin().key()), QStringLiteral("hash"));
    QCOMPARE(QString::fromStdString(json["last_changed_at"]), QStringLiteral("2026-02-01T00:00:00.250Z"));

    const auto state = runTask(s.readSyncItemState(11, " teacher-upload:3 "));
    QVERIFY(state);
    QCOMPARE(state->contentHash, QStringLiteral("hash-1"));
    QCOMPARE(state->lastChangedAt.toMSecsSinceEpoch(), changed.toMSecsSinceEpoch());
    QCOMPARE(state->lastSyncedAt.toMSecsSinceEpoch(), synced.toMSecsSinceEpoch());
    QCOMPARE(runTask(s.readSyncItemState(12, "teacher-upload:3")), std::nullopt);
}

void TestSecureStorageService::syncItemStateBadContent_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("present");
    const QString t1 = "2026-01-01T00:00:00.000Z";
    QTest::newRow("valid, padded") << R"( {"hash":" h ","last_changed_at":" 2026-01-01T00:00:00.000Z ","last_synced_at":"2026-01-01T00:00:00Z"} )" << true;
    QTest::newRow("blank") << "   " << false;
    QTest::newRow("JSON array") << R"(["h","2026-01-01T00:00:00Z"])" << false;
    QTest::newRow("invalid JSON") << R"({"hash":)" << false;
    QTest::newRow("no hash") << R"({"last_changed_at":"2026-01-01T00:00:00Z","last_synced_at":"2026-01-01T00:00:00Z"})" << false;
    QTest::newRow("blank hash") << R"({"hash":"  ","last_changed_at":"2026-01-01T00:00:00Z","last_synced_at":"2026-01-01T00:00:00Z"})" << false;
    QTest::newRow("hash a number") << R"({"hash":5,"last_changed_at":"2026-01-01T00:00:00Z","last_synced_at":"2026-01-01T00:00:00Z"})" << false;
    QTest::newRow("bad time") << R"({"hash":"h","last_changed_at":"soon","last_synced_at":"2026-01-01T00:00:00Z"})" << false;
    QTest::newRow("missing time") << R"({"hash":"h","last_changed_at":"2026-01-01T00:00:00Z"})" << false;
    QTest::newRow("time a number") << R"({"hash":"h","last_changed_at":1,"last_synced_at":"2026-01-01T00:00:00Z"})" << false;
}

void TestSecureStorageService::syncItemStateBadContent()
{
    QFETCH(QString, stored);
    QFETCH(bool, present);
    TempSecureStorage t;
    runTask(t.store->write(SecureStorageService::syncItemStateName(3, "s"), stored));
    const auto state = runTask(t.service->readSyncItemState(3, "s"));
    QCOMPARE(state.has_value(), present);
    if (present)
        QCOMPARE(state->contentHash, QStringLiteral("h"));
}

void TestSecureStorageService::clearSyncDomainState_data()
{
    QTest::addColumn<bool>("clearEtags");
    QTest::newRow("with list ETags") << true;
    QTest::newRow("run times only") << false;
}

void TestSecureStorageService::clearSyncDomainState()
{
    QFETCH(bool, clearEtags);
    TempSecureStorage t;
    auto &s = *t.service;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    runTask(s.writeSyncRunAt("Enrollments", 7, now));
    runTask(t.store->write("sync_run_at:7:enrollments:" + PinHasher::hash("another machine"), "2026-01-01T00:00:00Z"));
    runTask(s.writeSyncListEtag("enrollments", "e1", 7, "scope-a"));
    runTask(s.writeSyncListEtag("enrollments", "e2", 7, "scope-b"));
    // Entries that must stay: other user, other domain, a domain that only
    // starts like this one, item states, tokens.
    runTask(s.writeSyncRunAt("enrollments", 77, now));
    runTask(s.writeSyncRunAt("courses", 7, now));
    runTask(s.writeSyncRunAt("enrollments_extra", 7, now));
    runTask(s.writeSyncListEtag("courses", "e3", 7, "scope-a"));
    runTask(s.writeSyncItemState("h", now, now, 7, "scope-a"));
    runTask(s.writeAuthTokens("a", "r"));
    const auto before = runTask(t.store->readAll());

    runTask(s.clearSyncDomainState("  ENROLLMENTS ", 7, clearEtags));

    const auto after = runTask(t.store->readAll());
    QStringList removed;
    for (const QString &key : before.keys())
        if (!after.contains(key))
            removed << key;
    QStringList expected{"sync_run_at:7:enrollments:" + SecureStorageService::deviceHash(),
                         "sync_run_at:7:enrollments:" + PinHasher::hash("another machine")};
    if (clearEtags)
        expected << SecureStorageService::syncListEtagName(7, "enrollments", "scope-a")
                 << SecureStorageService::syncListEtagName(7, "enrollments", "scope-b");
    removed.sort();
    expected.sort();
    QCOMPARE(removed, expected);
    QCOMPARE(runTask(s.readSyncRunAt("enrollments", 7)), std::nullopt);
}

void TestSecureStorageService::readableStoreIsLeftAlone()
{
    TempSecureStorage t;
    runTask(t.service->writeAuthTokens("a", "r"));
    runTask(t.service->ensureReadableOrReset());
    QCOMPARE(runTask(t.service->readAuthAccessToken()), std::optional<QString>("a"));
    // A store that was never written is readable too.
    TempSecureStorage fresh;
    runTask(fresh.service->ensureReadableOrReset());
    QVERIFY(!QFile::exists(fresh.storePath()));
}

void TestSecureStorageService::undecryptableStoreIsReset_data()
{
    QTest::addColumn<QString>("cause");
    QTest::newRow("another user's key") << "key";
    QTest::newRow("damaged file") << "damage";
}

void TestSecureStorageService::undecryptableStoreIsReset()
{
    QFETCH(QString, cause);
    TempSecureStorage t;
    runTask(t.service->writeAuthTokens("a", "r"));
    runTask(t.service->writeApiKeyForBaseUrl("https://x", "k"));
    if (cause == "key") {
        t.reopen(std::make_shared<FakeKeyHolder>());
    } else {
        QFile f(t.storePath());
        QVERIFY(f.open(QIODevice::ReadWrite));
        f.seek(10);
        f.write("XXXX");
        f.close();
        t.reopen(t.keys);
    }
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("^Secure storage DPAPI decrypt failed\\. Resetting secure storage\\. error=.+"));
    runTask(t.service->ensureReadableOrReset());
    QCOMPARE(runTask(t.store->readAll()), (QMap<QString, QString>{}));
    // The store works again after the reset.
    runTask(t.service->writeAuthTokens("new", "r2"));
    QCOMPARE(runTask(t.service->readAuthAccessToken()), std::optional<QString>("new"));
}

void TestSecureStorageService::otherFailuresPassOn()
{
    TempSecureStorage t;
    runTask(t.service->writeAuthTokens("a", "r"));
    t.keys->failure = QStringLiteral("The key service is locked.");
    t.reopen(t.keys);
    try {
        runTask(t.service->ensureReadableOrReset());
        QFAIL("the failure did not pass on");
    } catch (const AppException &e) {
        QCOMPARE(e.message(), QStringLiteral("The key service is locked."));
    }
    t.keys->failure.reset();
    QCOMPARE(runTask(t.service->readAuthAccessToken()), std::optional<QString>("a"));
}

void TestSecureStorageService::windowsDecryptTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("fromTheStore"); // the store's own decrypt failure
    QTest::addColumn<bool>("isDecrypt");
    QTest::newRow("store decrypt failure") << "Secure store decrypt failed: wrong key" << true << true;
    // Texts of a key service or anything else never decide it.
    QTest::newRow("CryptUnprotectData") << "PlatformException(Error, Failure on CryptUnprotectData(), null)" << false
                                        << false;
    QTest::newRow("misspelt") << "CryptUnrpotectData failed" << false << false;
    QTest::newRow("invalid data") << "Win32 ERROR_INVALID_DATA (13)" << false << false;
    QTest::newRow("other") << "Access is denied." << false << false;
}

void TestSecureStorageService::windowsDecryptTexts()
{
    QFETCH(QString, text);
    QFETCH(bool, fromTheStore);
    QFETCH(bool, isDecrypt);
    auto backend = std::make_shared<ScriptedBackend>();
    backend->entries.insert("auth_access_token", "a");
    if (fromTheStore)
        backend->readAllFailures << [text] { throw SecureStoreDecryptError(text); };
    else
        backend->readAllFailures << [text] { throw AppException(text); };
    SecureStorageService service(backend);
    if (isDecrypt) {
        QTest::ignoreMessage(QtWarningMsg, qPrintable("Secure storage DPAPI decrypt failed. Resetting secure storage. error=" + text));
        runTask(service.ensureReadableOrReset());
        QCOMPARE(backend->deleteAllCalls, 1);
        QVERIFY(backend->entries.isEmpty());
    } else {
        QVERIFY_THROWS_EXCEPTION(AppException, runTask(service.ensureReadableOrReset()));
        QCOMPARE(backend->deleteAllCalls, 0);
        QCOMPARE(backend->entries.size(), 1);
    }
}

void TestSecureStorageService::resetThatDoesNotHelpFails()
{
    auto backend = std::make_shared<ScriptedBackend>();
    backend->readAllFailures << [] { throw SecureStoreDecryptError("first failure"); }
                             << [] { throw AppException("second failure"); };
    SecureStorageService service(backend);
    QTest::ignoreMessage(QtWarningMsg, "Secure storage DPAPI decrypt failed. Resetting secure storage. error=first failure");
    try {
        runTask(service.ensureReadableOrReset());
        QFAIL("a failed verification was not reported");
    } catch (const StateError &e) {
        QCOMPARE(e.message(), QStringLiteral("Secure storage reset verification failed after DPAPI decrypt error. "
                                             "original=first failure verify=second failure"));
    }
}

void TestSecureStorageService::deviceHashIsFixed()
{
    const QString hash = SecureStorageService::deviceHash();
    QCOMPARE(hash.size(), 64);
    QCOMPARE(SecureStorageService::deviceHash(), hash);
    QCOMPARE(hash, DeviceInfo::current().hash());
}

QTEST_GUILESS_MAIN(TestSecureStorageService)
#include "tst_secure_storage_service.moc"
