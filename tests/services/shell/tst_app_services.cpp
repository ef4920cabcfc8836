/*
 * Starts AppServices over a temporary folder and checks what the start leaves in the database and
 * the secure store. Install holds what outlives one start, the folder and the store, so a test can
 * start, destroy the container and start again like a second launch. State is seeded between
 * launches, either through the first container or by opening the database file directly. Inner
 * blocks end the earlier container or database handle before the next start opens the same file.
 */
#include "db/app_database.h"
#include "security/password_hasher.h"
#include "services/shell/app_services.h"
#include "services/shell/secure_storage_service.h"
#include "services/shell/settings_repository.h"
#include "support/fake_key_holder.h"
#include "support/task_runner.h"

#include <QtTest>

namespace {
// Declare it before the containers started from it, so that it is destroyed last: the database
// file lives in dir, which removes its folder on destruction.
struct Install {
    QTemporaryDir dir;
    TempSecureStorage storage;

    QString dbPath() const { return dir.filePath(QStringLiteral("docs/brightlore.db")); }

    std::unique_ptr<AppServices> start(std::optional<QString> adminPassword = QStringLiteral("first-admin"))
    {
        AppServicesOptions options;
        options.databasePath = dbPath();
        options.backendBaseUrl = QStringLiteral(" https://backend.example.org/ ");
        options.initialAdminPassword = adminPassword;
        // Each start opens a new service over the same store file.
        options.secureStorage = [this] {
            // The previous start moved the service out, so it has to be filled again before it can
            // be handed over. The same keys are passed so that entries from earlier starts stay
            // readable.
            storage.reopen(storage.keys);
            return std::move(storage.service);
        };
        return runTask(AppServices::create(options));
    }
};
} // namespace

class TestAppServices : public QObject {
    Q_OBJECT
private slots:
    void buildsEverythingOnAFreshFolder();
    void copiesLegacyApiKeyOnce_data();
    void copiesLegacyApiKeyOnce();
    void existingAdminIsLeftAlone();
    void adminPasswordIsNeededOnlyWithoutAdmin();
    void startDropsBackendTokens();
};

void TestAppServices::startDropsBackendTokens()
{
    Install install;
    {
        auto first = install.start();
        runTask(first->secureStorage().writeAuthTokens(QStringLiteral("access"), QStringLiteral("refresh")));
        // Proves that the write took effect; otherwise the missing tokens after the second start
        // would show nothing.
        QVERIFY(runTask(first->secureStorage().readAuthAccessToken()));
    }
    // Sign-in is never restored, so the last user's tokens go with the start.
    auto services = install.start();
    QVERIFY(!runTask(services->secureStorage().readAuthAccessToken()));
    QVERIFY(!runTask(services->secureStorage().readAuthRefreshToken()));
}

void TestAppServices::buildsEverythingOnAFreshFolder()
{
    Install install;
    // The key store is built after the administrator is ensured and before the settings row exists.
    bool storeBuilt = false;
    auto services = runTask(AppServices::create([&] {
        AppServicesOptions options;
        options.databasePath = install.dbPath();
        options.backendBaseUrl = QStringLiteral(" https://backend.example.org/ ");
        options.initialAdminPassword = QStringLiteral("first-admin");
        options.secureStorage = [&] {
            auto peek = AppDatabase::openFile(install.dbPath());
            // A failing QCOMPARE or QVERIFY executes a plain return, which does not fit a lambda
            // that returns a service, so the checks sit in a void lambda of their own. A failure
            // leaves only that lambda, which is why currentTestFailed is asked after the start.
            [&] {
                QCOMPARE(peek->selectRows<User>().size(), size_t(1));
                QVERIFY(peek->selectRows<AppSetting>().empty());
            }();
            peek->close();
            storeBuilt = true;
            return std::move(install.storage.service);
        };
        return options;
    }()));
    QVERIFY(storeBuilt);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(QFile::exists(install.dbPath()));
    QCOMPARE(services->backendBaseUrl(), QStringLiteral("https://backend.example.org"));
    const auto admin = services->database().findUserByUsername(QStringLiteral("admin"));
    QVERIFY(admin);
    QCOMPARE(admin->role, QStringLiteral("admin"));
    QVERIFY(PasswordHasher::verify(QStringLiteral("first-admin"), admin->pinHash));
    // The table was empty when the store factory ran, so this one row was added later in the same
    // start.
    const auto rows = services->database().selectRows<AppSetting>();
    QCOMPARE(rows.size(), size_t(1));
    QCOMPARE(rows.front().timeoutSeconds, 60);
    // The store the container holds is the one it built.
    QVERIFY(!install.storage.service);
}

void TestAppServices::copiesLegacyApiKeyOnce_data()
{
    QTest::addColumn<QString>("legacy");
    // Empty means that no entry is written for the address before the restarts.
    QTest::addColumn<QString>("existing");
    // Empty stands for no key, because the test reads a missing entry as an empty string.
    QTest::addColumn<QString>("expected");
    QTest::newRow("legacy only is copied trimmed") << " sk-old " << "" << "sk-old";
    QTest::newRow("blank legacy copies nothing") << "   " << "" << "";
    QTest::newRow("existing entry wins") << "sk-old" << "sk-new" << "sk-new";
}

void TestAppServices::copiesLegacyApiKeyOnce()
{
    QFETCH(QString, legacy);
    QFETCH(QString, existing);
    QFETCH(QString, expected);
    Install install;
    QString baseUrl;
    {
        auto first = install.start();
        // Entries are stored per address, so the test takes the address from the settings instead
        // of spelling it out.
        baseUrl = first->settingsRepository().load().baseUrl;
        // Make the store look like an older installation's.
        runTask(first->secureStorage().deleteApiKeyForBaseUrl(baseUrl));
        auto &backend = *install.storage.store;
        runTask(backend.write(SecureStorageService::legacyApiKeyName(), legacy));
        if (!existing.isEmpty())
            runTask(first->secureStorage().writeApiKeyForBaseUrl(baseUrl, existing));
    }
    // The first round meets the prepared store, the second one the store the first left behind.
    // With " sk-old " and no existing entry, both rounds must read "sk-old".
    for (int start = 0; start < 2; ++start) {
        auto services = install.start();
        const auto key = runTask(services->secureStorage().readApiKeyForBaseUrl(baseUrl));
        QCOMPARE(key.value_or(QString()), expected);
        // The legacy entry itself stays.
        QCOMPARE(runTask(services->secureStorage().readApiKey()).value_or(QString()).trimmed(), legacy.trimmed());
    }
}

void TestAppServices::existingAdminIsLeftAlone()
{
    Install install;
    {
        auto db = AppDatabase::openFile(install.dbPath());
        db->createUser(QStringLiteral("root"), QStringLiteral("h"), QStringLiteral("admin"));
        // The name admin belongs to a student here, while root has the admin role. The start is
        // given a password, yet it must neither promote this account nor replace its hash.
        db->createUser(QStringLiteral("admin"), QStringLiteral("student-hash"), QStringLiteral("student"));
    }
    auto services = install.start();
    const auto admin = services->database().findUserByUsername(QStringLiteral("admin"));
    QCOMPARE(admin->role, QStringLiteral("student"));
    QCOMPARE(admin->pinHash, QStringLiteral("student-hash"));
}

void TestAppServices::adminPasswordIsNeededOnlyWithoutAdmin()
{
    // Nothing beside the test program and nothing in the environment: no password is installed.
    qunsetenv("BRIGHTLORE_INITIAL_ADMIN_PASSWORD");
    Install install;
    try {
        runTask(AppServices::create([&] {
            AppServicesOptions options;
            options.databasePath = install.dbPath();
            options.backendBaseUrl = QString();
            options.secureStorage = [&install] { return std::move(install.storage.service); };
            return options;
        }()));
        QFAIL("a first start without an administrator password succeeded");
    } catch (const StateError &e) {
        QVERIFY(e.message().contains(QStringLiteral("No initial administrator password")));
    }
    {
        // The failed start must leave no user behind. An administrator is then added by hand, so
        // the next start can do without a password.
        auto db = AppDatabase::openFile(install.dbPath());
        QVERIFY(db->selectRows<User>().empty());
        db->createUser(QStringLiteral("admin"), PasswordHasher::make(QStringLiteral("kept")), QStringLiteral("admin"));
    }
    auto services = install.start(std::nullopt);
    const auto admin = services->database().findUserByUsername(QStringLiteral("admin"));
    QVERIFY(PasswordHasher::verify(QStringLiteral("kept"), admin->pinHash));
}

QTEST_GUILESS_MAIN(TestAppServices)
#include "tst_app_services.moc"
