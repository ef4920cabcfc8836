#include "db/app_database.h"
#include "services/remote_teacher_identity_service.h"
#include "services/session_crypto_service.h"
#include "services/session_sync_api_service.h"
#include "services/session_sync_service.h"
#include "services/sync_state_repository.h"
#include "services/user_key_service.h"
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
    QTest::addColumn<OptInt>("remoteUserId");
    QTest::addColumn<bool>("refused");

    QTest::newRow("absent") << OptInt() << true;
    QTest::newRow("zero") << OptInt(0) << true;
    QTest::newRow("negative") << OptInt(-4) << true;
    QTest::newRow("one") << OptInt(1) << false;
}

void TestSessionSyncService::prepareForAutoSyncNeedsRemoteUser()
{
    QFETCH(OptInt, remoteUserId);
    QFETCH(bool, refused);

    TempDatabase temp;
    const qint64 id = temp.db->insert(UsersCompanion::insert(QStringLiteral("amy"), QStringLiteral("h"),
                                                             QStringLiteral("student"), {}, Value<OptInt>(remoteUserId)));
    const User user = *temp.db->selectSingleRow<User>(QStringLiteral("id = ?"), {id});
    TempSecureStorage storage;
    DatabaseSyncStateRepository states(*temp.db);
    SessionSyncApiService api(*storage.service, QStringLiteral("https://backend.invalid"));
    SessionCryptoService crypto;
    UserKeyService keys(*storage.service, api, crypto);
    const RemoteTeacherIdentityService teachers;
    SessionSyncService sync(*temp.db, states, api, keys, crypto, teachers);

    try {
        runTask(sync.prepareForAutoSync(user, QStringLiteral("pw")));
        QVERIFY(!refused);
    } catch (const StateError &e) {
        QVERIFY(refused);
        QCOMPARE(describeError(e), QStringLiteral("Bad state: Remote user id missing."));
    }
}

QTEST_GUILESS_MAIN(TestSessionSyncService)
#include "tst_session_sync_service.moc"
