#include "platform/device_info.h"
#include "platform/secure_store_backend.h"
#include "support/fake_key_holder.h"
#include "support/task_runner.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <sys/stat.h>

class TestSecureStoreBackend : public QObject {
    Q_OBJECT
private slots:
    void entriesRoundTripThroughTheFile();
    void undecryptableFile_data();
    void undecryptableFile();
    void writesLeaveOneOwnerOnlyFile();
    void keyFileIsOwnerOnlyAndStable();
    void damagedKeyFileIsReplaced();
    void existingKeyFileWinsOverTheKeyService();
    void keyServiceAbsentFallsBackToKeyFile();
    void unclearKeyServiceFailureKeepsAnExistingStore();
    void deviceHashFollowsEachItem_data();
    void deviceHashFollowsEachItem();
};

static int modeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

void TestSecureStoreBackend::entriesRoundTripThroughTheFile()
{
    TempSecureStorage t;
    auto &store = *t.store;
    QCOMPARE(runTask(store.readAll()), (QMap<QString, QString>{}));
    runTask(store.write("auth_access_token", "token-with-秘密"));
    runTask(store.write("b", "2"));
    runTask(store.write("b", "3"));
    QCOMPARE(runTask(store.read("b")), std::optional<QString>("3"));
    QCOMPARE(runTask(store.read("missing")), std::nullopt);

    QFile file(t.storePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray raw = file.readAll();
    QVERIFY(!raw.contains("token-with"));
    QVERIFY(!raw.contains("auth_access_token"));

    // A new store object with the same key reads what was written.
    t.reopen(t.keys);
    QCOMPARE(runTask(t.store->readAll()),
             (QMap<QString, QString>{{"auth_access_token", "token-with-秘密"}, {"b", "3"}}));
    runTask(t.store->remove("b"));
    runTask(t.store->remove("never-there"));
    QCOMPARE(runTask(t.store->readAll()).keys(), QStringList{"auth_access_token"});
    runTask(t.store->deleteAll());
    QVERIFY(!QFile::exists(t.storePath()));
    QCOMPARE(runTask(t.store->readAll()), (QMap<QString, QString>{}));
}

void TestSecureStoreBackend::undecryptableFile_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("another key") << "key";
    QTest::newRow("one byte flipped") << "flip";
    QTest::newRow("cut short") << "truncate";
    QTest::newRow("not a store file") << "garbage";
}

void TestSecureStoreBackend::undecryptableFile()
{
    QFETCH(QString, damage);
    TempSecureStorage t;
    runTask(t.store->write("k", "v"));
    QFile file(t.storePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray raw = file.readAll();
    file.close();
    if (damage == "key") {
        t.reopen(std::make_shared<FakeKeyHolder>());
    } else {
        if (damage == "flip")
            raw[raw.size() / 2] = char(raw[raw.size() / 2] ^ 0x20);
        else if (damage == "truncate")
            raw.chop(5);
        else
            raw = "plain text, not encrypted";
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(raw);
        file.close();
        t.reopen(t.keys);
    }
    QVERIFY_THROWS_EXCEPTION(SecureStoreDecryptError, runTask(t.store->readAll()));
    QVERIFY_THROWS_EXCEPTION(SecureStoreDecryptError, runTask(t.store->read("k")));
    // A write must not replace a store it could not read.
    QVERIFY_THROWS_EXCEPTION(SecureStoreDecryptError, runTask(t.store->write("x", "y")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), raw);
}

void TestSecureStoreBackend::writesLeaveOneOwnerOnlyFile()
{
    TempSecureStorage t;
    // A temporary file left by an earlier crash does not disturb the store.
    QFile stale(t.storePath() + ".tmp-deadbeef");
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("half");
    stale.close();
    for (int i = 0; i < 5; ++i)
        runTask(t.store->write(QStringLiteral("k%1").arg(i), QStringLiteral("v%1").arg(i)));
    QStringList files = QDir(t.dir.path()).entryList(QDir::Files);
    files.removeAll(QStringLiteral("secure_store.bin.tmp-deadbeef"));
    QCOMPARE(files, QStringList{"secure_store.bin"});
    QCOMPARE(modeOf(t.storePath()), 0600);
    QCOMPARE(runTask(t.store->readAll()).size(), 5);
}

void TestSecureStoreBackend::keyFileIsOwnerOnlyAndStable()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("nested/folder/secure_store.key");
    OwnerOnlyKeyFile holder(path);
    const QByteArray key = runTask(holder.loadOrCreateKey());
    QCOMPARE(key.size(), 32);
    QCOMPARE(modeOf(path), 0600);
    QCOMPARE(QDir(dir.filePath("nested/folder")).entryList(QDir::Files), QStringList{"secure_store.key"});
    QCOMPARE(OwnerOnlyKeyFile(path).loadOrCreateKeyNow(), key);

    // A store under the file key survives a new holder over the same file.
    const QString storePath = dir.filePath("store.bin");
    EncryptedFileStore first(storePath, std::make_shared<OwnerOnlyKeyFile>(path));
    runTask(first.write("a", "1"));
    EncryptedFileStore again(storePath, std::make_shared<OwnerOnlyKeyFile>(path));
    QCOMPARE(runTask(again.read("a")), std::optional<QString>("1"));
}

void TestSecureStoreBackend::damagedKeyFileIsReplaced()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("secure_store.key");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("short");
    file.close();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Secure store key file is damaged"));
    const QByteArray key = OwnerOnlyKeyFile(path).loadOrCreateKeyNow();
    QCOMPARE(key.size(), 32);
    QCOMPARE(OwnerOnlyKeyFile(path).loadOrCreateKeyNow(), key);
    QCOMPARE(modeOf(path), 0600);
}

void TestSecureStoreBackend::existingKeyFileWinsOverTheKeyService()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("secure_store.key");
    const QByteArray key = OwnerOnlyKeyFile(path).loadOrCreateKeyNow();
    KeychainKeyHolder holder(QStringLiteral("BrightloreTest"), path);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^The secure store key is kept in .*readable only by its owner"));
    QCOMPARE(runTask(holder.loadOrCreateKey()), key);
}

void TestSecureStoreBackend::unclearKeyServiceFailureKeepsAnExistingStore()
{
    if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS") || qEnvironmentVariableIsSet("DISPLAY"))
        QSKIP("a session bus may answer here");
    // A store exists but no key file: its key was held by the OS. Without a
    // clear answer from the key service a new key would make it unreadable.
    QTemporaryDir dir;
    const QString keyPath = dir.filePath("secure_store.key");
    const QString storePath = dir.filePath("secure_store.bin");
    QFile store(storePath);
    QVERIFY(store.open(QIODevice::WriteOnly));
    store.write("sealed");
    store.close();
    KeychainKeyHolder holder(QStringLiteral("BrightloreTest"), keyPath, storePath);
    QVERIFY_THROWS_EXCEPTION(AppException, runTask(holder.loadOrCreateKey()));
    QVERIFY(!QFile::exists(keyPath));
}

void TestSecureStoreBackend::keyServiceAbsentFallsBackToKeyFile()
{
    // Only where no session bus can be reached, so no real key service is touched.
    if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS") || qEnvironmentVariableIsSet("DISPLAY"))
        QSKIP("a session bus may answer here");
    QTemporaryDir dir;
    const QString path = dir.filePath("secure_store.key");
    KeychainKeyHolder holder(QStringLiteral("BrightloreTest"), path);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^No OS key service answered .*readable only by its owner"));
    const QByteArray key = runTask(holder.loadOrCreateKey());
    QCOMPARE(key.size(), 32);
    QCOMPARE(modeOf(path), 0600);
    QCOMPARE(OwnerOnlyKeyFile(path).loadOrCreateKeyNow(), key);
}

void TestSecureStoreBackend::deviceHashFollowsEachItem_data()
{
    QTest::addColumn<int>("item");
    for (int i = 0; i < 5; ++i)
        QTest::newRow(qPrintable(QStringLiteral("item %1").arg(i))) << i;
}

void TestSecureStoreBackend::deviceHashFollowsEachItem()
{
    QFETCH(int, item);
    const DeviceInfo base{"linux", "6.1.0", "study-pc", 8, "/"};
    DeviceInfo changed = base;
    switch (item) {
    case 0: changed.osName = "windows"; break;
    case 1: changed.osVersion = "6.1.1"; break;
    case 2: changed.hostName = "study-pc-2"; break;
    case 3: changed.processorCount = 16; break;
    case 4: changed.pathSeparator = "\\"; break;
    }
    QCOMPARE(base.hash(), DeviceInfo(base).hash());
    QVERIFY(base.hash() != changed.hash());
    // sha256sum of "linux|6.1.0|study-pc|8|/"
    QCOMPARE(base.hash(), QStringLiteral("e8b8d178d667864bd0fdeab2a3a78e44b2936bffad739e1b3483732adfe16c55"));

    const DeviceInfo here = DeviceInfo::current();
#ifdef Q_OS_LINUX
    QCOMPARE(here.osName, QStringLiteral("linux"));
    QCOMPARE(here.pathSeparator, QStringLiteral("/"));
#endif
    QVERIFY(here.processorCount > 0);
    QVERIFY(!here.hostName.isEmpty());
}

QTEST_GUILESS_MAIN(TestSecureStoreBackend)
#include "tst_secure_store_backend.moc"
