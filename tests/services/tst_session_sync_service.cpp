/*
 * Checks that a sync is prepared only for a user tied to a backend account. Each data row stores a
 * local user with a missing, zero, negative or real remote id, then runs prepareForAutoSync
 * against a fake backend with a temporary database and secure storage. An unusable id must raise a
 * StateError before a request goes out. A real id must leave a key pair in local storage and its
 * public key on the backend.
 */
#include "db/app_database.h"
#include "services/remote_teacher_identity_service.h"
#include "services/secure_storage_service.h"
#include "services/session_crypto_service.h"
#include "services/session_sync_api_service.h"
#include "services/session_sync_service.h"
#include "services/sync_state_repository.h"
#include "services/user_key_service.h"
#include "support/fake_backend_server.h"
#include "support/fake_key_holder.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <QtTest>

class TestSessionSyncService : public QObject {
    Q_OBJECT
private slots:
    void prepareForAutoSyncNeedsRemoteUser_data();
    void prepareForAutoSyncNeedsRemoteUser();
};

void TestSessionSyncService::prepareForAutoSyncNeedsRemoteUser_data()
{
    // Codes below -1 choose an unusable stored id: -2 is stored as 0, and lower values are stored
    // unchanged, so -4 becomes remote id -4.
    QTest::addColumn<int>("remoteUserId"); // -1: absent; 0: the stand-in's id
    QTest::addColumn<bool>("refused");

    QTest::newRow("absent") << -1 << true;
    QTest::newRow("zero") << -2 << true;
    QTest::newRow("negative") << -4 << true;
    QTest::newRow("backend account") << 0 << false;
}

void TestSessionSyncService::prepareForAutoSyncNeedsRemoteUser()
{
    QFETCH(int, remoteUserId);
    QFETCH(bool, refused);

    FakeBackendServer server;
    const qint64 accountId = server.addAccount("amy", "pw", "student");
    OptInt remote;
    if (remoteUserId == 0)
        remote = accountId;
    else if (remoteUserId == -2)
        remote = 0;
    else if (remoteUserId < -2)
        remote = remoteUserId;

    TempDatabase temp;
    const qint64 id = temp.db->insert(UsersCompanion::insert(QStringLiteral("amy"), QStringLiteral("h"),
                                                             QStringLiteral("student"), {}, Value<OptInt>(remote)));
    const User user = *temp.db->selectSingleRow<User>(QStringLiteral("id = ?"), {id});
    TempSecureStorage storage;
    // Tokens are issued and stored for every row, so the remote id is the only thing that differs
    // between a refused and an accepted row.
    const auto [access, refresh] = server.issueTokens(accountId);
    runTask(storage.service->writeAuthTokens(QString::fromStdString(access), QString::fromStdString(refresh)));
    DatabaseSyncStateRepository states(*temp.db);
    SessionSyncApiService api(*storage.service, server.baseUrl());
    SessionCryptoService crypto;
    UserKeyService keys(*storage.service, api, crypto);
    const RemoteTeacherIdentityService teachers;
    SessionSyncService sync(*temp.db, states, api, keys, crypto, teachers);

    try {
        runTask(sync.prepareForAutoSync(user, QStringLiteral("pw")));
        // Getting here means nothing was thrown, which is a failure for the refused rows.
        QVERIFY(!refused);
        // The pair is stored here and its copy is on the backend.
        const auto pair = runTask(keys._loadLocalKeyPair(accountId));
        QVERIFY(pair);
        QCOMPARE(QString::fromStdString((*server.keyRecord(accountId))["public_key"]),
                 QString::fromLatin1(pair->publicKey.toBase64()));
    } catch (const StateError &e) {
        QVERIFY(refused);
        QCOMPARE(describeError(e), QStringLiteral("Bad state: Remote user id missing."));
        QVERIFY(server.requests().empty());
    }
}

QTEST_GUILESS_MAIN(TestSessionSyncService)
#include "tst_session_sync_service.moc"
