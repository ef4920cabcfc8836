/*
 * Checks that secrets kept in an encrypted file survive restarts, damage and a failing key
 * service, and that a machine's hash is stable. The key comes either from an OS key service, here
 * a fake in most tests, or from an owner-only file beside the store. Most store tests follow one
 * path: write through a store, change the file, the key or the service, build new objects over the
 * same folder, then look at both what is read and what lies on disk. A store whose key cannot be
 * fetched must stay byte for byte as it was; one that start-up finds unreadable is renamed, and a
 * new one begins.
 */
#include "platform/device_info.h"
#include "platform/secure_store_backend.h"
#include "services/shell/secure_storage_service.h"
#include "support/fake_key_holder.h"
#include "support/task_runner.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/stat.h>

#ifdef Q_OS_LINUX
#include <sched.h>
#endif

using KeyStatus = OsKeyService::Status;

namespace {
// A store as start-up builds it: its key from the (stand-in) OS key service,
// or from the key file beside it where the service does not answer.
struct KeyedStore {
    // Declared first and so destroyed last, after the store and the service that work in this
    // folder.
    QTemporaryDir dir;
    // Kept across reopen(), as the system's key service outlives a run of the program: its
    // entries, its failure setting and its read and write counters carry over to the next start.
    std::shared_ptr<FakeOsKeyService> keyService = std::make_shared<FakeOsKeyService>();
    std::shared_ptr<EncryptedFileStore> store;
    std::unique_ptr<SecureStorageService> service;

    KeyedStore() { reopen(); }
    QString storePath() const { return dir.filePath(QStringLiteral("secure_store.bin")); }
    QString keyPath() const { return dir.filePath(QStringLiteral("secure_store.key")); }
    // What the next start builds.
    void reopen()
    {
        // The old service lets go of its store before a new one is built, so what is read
        // afterwards comes from the files and the key service.
        service.reset();
        // The holder is given the store's path too, because where to look for the key depends on
        // whether a store exists and which source it records.
        store = std::make_shared<EncryptedFileStore>(
            storePath(), std::make_shared<KeychainKeyHolder>(keyService, keyPath(), storePath()));
        service = std::make_unique<SecureStorageService>(store);
    }
    // Sorted by name, so comparing with a fixed list does not depend on the order the file system
    // returns.
    QStringList files() const { return QDir(dir.path()).entryList(QDir::Files, QDir::Name); }
};

// A missing or unreadable file gives an empty array, the same as an empty file.
QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// QVERIFY returns only from this helper: a failure is recorded, but the calling test runs on. The
// file is closed as the QFile goes out of scope, so the bytes are there for the next reader.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// A store file as written before the key source was recorded: "BLSS1",
// nonce, AES-256-GCM cipher text of the JSON object, tag; "BLSS1" as
// associated data.
QByteArray legacyStoreFile(const QByteArray &key, const QByteArray &json)
{
    const QByteArray magic("BLSS1");
    // GCM cipher text is as long as its plain text, so the file has 5 + 12 + 16 = 33 bytes more
    // than the JSON: {"auth_access_token":"old"} has 27 bytes and makes a file of 60.
    QByteArray nonce(12, Qt::Uninitialized), cipher(json.size(), Qt::Uninitialized), tag(16, Qt::Uninitialized);
    // A GCM nonce must not be used twice with one key, so each file gets a random one.
    RAND_bytes(reinterpret_cast<unsigned char *>(nonce.data()), 12);
    auto *ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    // The cipher is chosen first without key or nonce, because the nonce length has to be set
    // before the nonce itself is passed in.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                       reinterpret_cast<const unsigned char *>(nonce.constData()));
    // A null output marks these bytes as associated data: authenticated but not encrypted. They
    // must go in before the plain text.
    EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(magic.constData()), 5);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(cipher.data()), &len,
                      reinterpret_cast<const unsigned char *>(json.constData()), int(json.size()));
    // GCM has no padding, so this adds no bytes, but the tag can be read only after it.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(cipher.data()) + len, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    return magic + nonce + cipher.left(len + fin) + tag;
}
} // namespace

class TestSecureStoreBackend : public QObject {
    Q_OBJECT
private slots:
    void entriesRoundTripThroughTheFile();
    void undecryptableFile_data();
    void undecryptableFile();
    void writesLeaveOneOwnerOnlyFile();
    void keyFileIsOwnerOnlyAndStable();
    void damagedKeyFileIsReplaced();
    void keyFileOpenToOthersIsRepaired_data();
    void keyFileOpenToOthersIsRepaired();
    void existingKeyFileWinsOverTheKeyService();
    void keyServiceAbsentFallsBackToKeyFile();
    void unclearKeyServiceFailureKeepsAnExistingStore();
    void headerRecordsWhereTheKeyLives();
    void legacyStoreIsReadWhereItsKeyLives_data();
    void legacyStoreIsReadWhereItsKeyLives();
    void keyServiceFailureNeverRekeysItsStore_data();
    void keyServiceFailureNeverRekeysItsStore();
    void unreadableStoreIsKeptAside_data();
    void unreadableStoreIsKeptAside();
    void deviceHashFollowsEachItem_data();
    void deviceHashFollowsEachItem();
    void deviceHashIgnoresTheCoresGiven();
};

// Gives the permission bits alone: a regular file's 0100600 becomes 0600. A file that cannot be
// examined gives -1, which equals no mode.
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
    // A store without a file reads as empty; that is no error.
    QCOMPARE(runTask(store.readAll()), (QMap<QString, QString>{}));
    runTask(store.write("auth_access_token", "token-with-秘密"));
    runTask(store.write("b", "2"));
    // A second write to the same name replaces the value, so the full read below finds "3" and a
    // single "b".
    runTask(store.write("b", "3"));
    QCOMPARE(runTask(store.read("b")), std::optional<QString>("3"));
    QCOMPARE(runTask(store.read("missing")), std::nullopt);

    QFile file(t.storePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray raw = file.readAll();
    // Names must be as unreadable in the file as values. Only the ASCII start of the token is
    // searched for.
    QVERIFY(!raw.contains("token-with"));
    QVERIFY(!raw.contains("auth_access_token"));

    // A new store object with the same key reads what was written.
    t.reopen(t.keys);
    QCOMPARE(runTask(t.store->readAll()),
             (QMap<QString, QString>{{"auth_access_token", "token-with-秘密"}, {"b", "3"}}));
    runTask(t.store->remove("b"));
    // Removing an entry that does not exist must neither throw nor disturb the others.
    runTask(t.store->remove("never-there"));
    QCOMPARE(runTask(t.store->readAll()).keys(), QStringList{"auth_access_token"});
    runTask(t.store->deleteAll());
    // Deleting everything removes the file itself, which brings the store back to its first state,
    // read as empty.
    QVERIFY(!QFile::exists(t.storePath()));
    QCOMPARE(runTask(t.store->readAll()), (QMap<QString, QString>{}));
}

void TestSecureStoreBackend::undecryptableFile_data()
{
    // Each word selects a branch in undecryptableFile(): "key" leaves the file alone and changes
    // the holder, the others change the bytes.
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
        // The file is intact here, so the error must come from the key alone.
        t.reopen(std::make_shared<FakeKeyHolder>());
    } else {
        // The middle byte is flipped in one bit, the end loses 5 bytes, or the content is replaced
        // altogether; each must be noticed rather than read as other data.
        if (damage == "flip")
            raw[raw.size() / 2] = char(raw[raw.size() / 2] ^ 0x20);
        else if (damage == "truncate")
            raw.chop(5);
        else
            raw = "plain text, not encrypted";
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(raw);
        file.close();
        // A new store object with the right key, so nothing remembered from the first write can
        // hide the damage.
        t.reopen(t.keys);
    }
    QVERIFY_THROWS_EXCEPTION(SecureStoreDecryptError, runTask(t.store->readAll()));
    QVERIFY_THROWS_EXCEPTION(SecureStoreDecryptError, runTask(t.store->read("k")));
    // A write must not replace a store it could not read.
    QVERIFY_THROWS_EXCEPTION(SecureStoreDecryptError, runTask(t.store->write("x", "y")));
    // Compares with the damaged bytes, not the original ones: the failed write must have left the
    // file exactly as it found it.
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
    // The stale file may stay or be cleared away; taking it out of the list lets the test hold in
    // both cases. Any other extra name means a write left its temporary file behind.
    files.removeAll(QStringLiteral("secure_store.bin.tmp-deadbeef"));
    QCOMPARE(files, QStringList{"secure_store.bin"});
    QCOMPARE(modeOf(t.storePath()), 0600);
    QCOMPARE(runTask(t.store->readAll()).size(), 5);
}

void TestSecureStoreBackend::keyFileIsOwnerOnlyAndStable()
{
    QTemporaryDir dir;
    // Neither folder exists yet, so the holder has to create them along with the key.
    const QString path = dir.filePath("nested/folder/secure_store.key");
    OwnerOnlyKeyFile holder(path);
    const QByteArray key = runTask(holder.loadOrCreateKey());
    // 32 bytes are the 256 bits of an AES-256 key.
    QCOMPARE(key.size(), 32);
    QCOMPARE(modeOf(path), 0600);
    QCOMPARE(QDir(dir.filePath("nested/folder")).entryList(QDir::Files), QStringList{"secure_store.key"});
    // A second holder must read the key that was saved, and the direct call must agree with the
    // one run as a task.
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
    // Five bytes cannot be a 32-byte key.
    file.write("short");
    file.close();
    // Has to be announced before the call that logs it; the test also fails if the warning never
    // comes.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Secure store key file is damaged"));
    const QByteArray key = OwnerOnlyKeyFile(path).loadOrCreateKeyNow();
    QCOMPARE(key.size(), 32);
    // The replacement must have been written out: a second holder finds it and does not make yet
    // another key.
    QCOMPARE(OwnerOnlyKeyFile(path).loadOrCreateKeyNow(), key);
    QCOMPARE(modeOf(path), 0600);
}

void TestSecureStoreBackend::keyFileOpenToOthersIsRepaired_data()
{
    // Octal permission bits: 0646 lets others read and write, 0640 lets the group read, 0604 lets
    // others read. The 0600 row is the control, where no repair is announced.
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("storeExists"); // read as the key of a store, or made ready for a new one
    QTest::newRow("0646, first start") << 0646 << false;
    QTest::newRow("0640, key of a store") << 0640 << true;
    QTest::newRow("0604, key of a store") << 0604 << true;
    QTest::newRow("0600 untouched") << 0600 << true;
}

void TestSecureStoreBackend::keyFileOpenToOthersIsRepaired()
{
    QFETCH(int, mode);
    QFETCH(bool, storeExists);
    QTemporaryDir dir;
    const QString keyPath = dir.filePath("secure_store.key");
    const QString storePath = dir.filePath("secure_store.bin");
    const QByteArray key = OwnerOnlyKeyFile(keyPath).loadOrCreateKeyNow();
    if (storeExists) {
        EncryptedFileStore store(storePath, std::make_shared<OwnerOnlyKeyFile>(keyPath));
        runTask(store.write("a", "1"));
    }
    // The holder creates the file for its owner only, so the wider mode has to be set afterwards.
    QVERIFY(::chmod(QFile::encodeName(keyPath).constData(), mode_t(mode)) == 0);
    if (mode != 0600)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("could be read by other users; it is readable only by "
                                                              "its owner now"));
    // Without a store this counts as a first start, which also announces where the key is kept.
    // With a store that message is not expected.
    if (!storeExists)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^The secure store key is kept in"));
    auto keyService = std::make_shared<FakeOsKeyService>();
    KeychainKeyHolder holder(keyService, keyPath, storePath);
    // The mode is repaired but the key stays, since a new one would make an existing store
    // unreadable.
    QCOMPARE(runTask(holder.loadOrCreateKey()), key);
    QCOMPARE(modeOf(keyPath), 0600);
    // A usable key file settles the matter, so the key service is not even asked.
    QCOMPARE(keyService->reads, 0);
}

void TestSecureStoreBackend::existingKeyFileWinsOverTheKeyService()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("secure_store.key");
    const QByteArray key = OwnerOnlyKeyFile(path).loadOrCreateKeyNow();
    // This holder is built from a service name and not from a FakeOsKeyService, and it gets no
    // store path, so only the key file can tell it what to use.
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
    // Not a real store, but the holder has to refuse a new key because the file exists.
    store.write("sealed");
    store.close();
    KeychainKeyHolder holder(QStringLiteral("BrightloreTest"), keyPath, storePath);
    QVERIFY_THROWS_EXCEPTION(AppException, runTask(holder.loadOrCreateKey()));
    // A key file left behind here could be taken at the next start for the key of this store.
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
    // Falling back is announced to the user, as the key then lies in an ordinary file.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^No OS key service answered .*readable only by its owner"));
    const QByteArray key = runTask(holder.loadOrCreateKey());
    QCOMPARE(key.size(), 32);
    QCOMPARE(modeOf(path), 0600);
    // The fallback key was saved, so the next start reads the same one.
    QCOMPARE(OwnerOnlyKeyFile(path).loadOrCreateKeyNow(), key);
}

void TestSecureStoreBackend::headerRecordsWhereTheKeyLives()
{
    KeyedStore byService;
    runTask(byService.service->writeAuthTokens("access", "refresh"));
    // One entry and no key file: with the service answering, the key lives there alone.
    QCOMPARE(byService.keyService->entries.size(), 1);
    QVERIFY(!QFile::exists(byService.keyPath()));
    QCOMPARE(EncryptedFileStore::recordedKeySource(byService.storePath(), byService.keyPath()),
             std::optional(StoreKeySource::KeyService));
    // Even a key file put beside it later does not change where its key lives.
    writeBytes(byService.keyPath(), QByteArray(32, 'k'));
    byService.reopen();
    QCOMPARE(runTask(byService.service->readAuthAccessToken()), std::optional<QString>("access"));

    KeyedStore byFile;
    // The failure is set before anything is written, so the first need for a key already finds no
    // service and goes to the key file.
    byFile.keyService->failWith = KeyStatus::NoBackendAvailable;
    byFile.reopen();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^No OS key service answered"));
    runTask(byFile.service->writeAuthTokens("access", "refresh"));
    QCOMPARE(EncryptedFileStore::recordedKeySource(byFile.storePath(), byFile.keyPath()),
             std::optional(StoreKeySource::KeyFile));
    // Once the key service is back, the store still opens with its key file.
    byFile.keyService->failWith.reset();
    // From here on the service would answer, and asking it would give a key that does not fit. The
    // recorded source keeps the store with its key file.
    byFile.reopen();
    QCOMPARE(runTask(byFile.service->readAuthAccessToken()), std::optional<QString>("access"));
    QCOMPARE(byFile.keyService->reads, 1); // at the first start only

    // No store means no recorded source, even though a key file lies there.
    QCOMPARE(EncryptedFileStore::recordedKeySource(byFile.dir.filePath("none.bin"), byFile.keyPath()), std::nullopt);
}

void TestSecureStoreBackend::legacyStoreIsReadWhereItsKeyLives_data()
{
    QTest::addColumn<bool>("keyFile");
    QTest::newRow("key file beside it") << true;
    QTest::newRow("no key file: the key service's") << false;
}

void TestSecureStoreBackend::legacyStoreIsReadWhereItsKeyLives()
{
    QFETCH(bool, keyFile);
    KeyedStore t;
    const QByteArray key(32, '\x5c');
    writeBytes(t.storePath(), legacyStoreFile(key, R"({"auth_access_token":"old"})"));
    // The old header names no source, so the presence of a key file decides: with one the key is
    // read from it, without one it is expected in the key service.
    if (keyFile)
        writeBytes(t.keyPath(), key);
    else
        t.keyService->entries.insert(QStringLiteral("secure_store_key"), key);
    QCOMPARE(EncryptedFileStore::recordedKeySource(t.storePath(), t.keyPath()),
             std::optional(keyFile ? StoreKeySource::KeyFile : StoreKeySource::KeyService));
    t.reopen();
    // Start-up must accept the old format. If it took the store for unreadable, it would set it
    // aside and the token below would be gone.
    runTask(t.service->ensureReadableOrReset());
    QCOMPARE(runTask(t.service->readAuthAccessToken()), std::optional<QString>("old"));
    // The key file case never asks the service; the other asks once and keeps the key for the
    // reads that follow.
    QCOMPARE(t.keyService->reads, keyFile ? 0 : 1);
    // The next write records the source in the new header.
    runTask(t.service->writeAuthTokens("new", "r"));
    // No key path is passed this time, so the answer has to come from the rewritten header and not
    // from a file beside the store.
    QCOMPARE(EncryptedFileStore::recordedKeySource(t.storePath(), QString()),
             std::optional(keyFile ? StoreKeySource::KeyFile : StoreKeySource::KeyService));
}

void TestSecureStoreBackend::keyServiceFailureNeverRekeysItsStore_data()
{
    QTest::addColumn<OsKeyService::Status>("status");
    QTest::addColumn<bool>("legacy"); // written before the key source was recorded
    // An entry that is simply missing is not listed, because it is a clear answer;
    // unreadableStoreIsKeptAside() covers it. With these failures the key may still exist, so no
    // new one may be made.
    const std::pair<const char *, KeyStatus> statuses[] = {
        {"no backend available", KeyStatus::NoBackendAvailable},
        {"not implemented", KeyStatus::NotImplemented},
        {"other error", KeyStatus::OtherError},
        {"access denied", KeyStatus::AccessDenied},
        {"access denied by user", KeyStatus::AccessDeniedByUser},
        {"could not delete entry", KeyStatus::CouldNotDeleteEntry},
    };
    for (const auto &[name, status] : statuses)
        QTest::newRow(name) << status << false;
    // The older format records no source, so here the missing key file is the only sign that the
    // key is with the service.
    QTest::newRow("no backend available, older store") << KeyStatus::NoBackendAvailable << true;
    QTest::newRow("other error, older store") << KeyStatus::OtherError << true;
}

void TestSecureStoreBackend::keyServiceFailureNeverRekeysItsStore()
{
    QFETCH(OsKeyService::Status, status);
    QFETCH(bool, legacy);
    KeyedStore t;
    // This first write creates the key and stores it in the service, the one write counted at the
    // end.
    runTask(t.service->writeAuthTokens("access", "refresh"));
    runTask(t.service->writeUserPrivateKey(7, "private"));
    if (legacy) {
        // The same key is used for the older file, so only the format differs and the data must
        // come back just the same.
        const QByteArray key = t.keyService->entries.value(QStringLiteral("secure_store_key"));
        writeBytes(t.storePath(),
                   legacyStoreFile(key, R"({"auth_access_token":"access","user_private_key:7":"private"})"));
    }
    const QByteArray sealed = readBytes(t.storePath());

    t.keyService->failWith = status;
    t.reopen();
    // The decrypt error is caught ahead of AppException so that it fails with its own text: it
    // would mean the store was judged damaged, when only its key was out of reach.
    try {
        runTask(t.service->ensureReadableOrReset());
        QFAIL("start-up went on without the store's key");
    } catch (const SecureStoreDecryptError &e) {
        QFAIL(qPrintable(QStringLiteral("taken for an unreadable store: ") + e.message()));
    } catch (const AppException &e) {
        // The message has to name the key service, so that the user learns what to put right.
        QVERIFY2(e.message().contains(QLatin1String("OS key service")), qPrintable(e.message()));
    }
    QCOMPARE(readBytes(t.storePath()), sealed);
    // Neither a key file nor a renamed copy of the store may have appeared.
    QCOMPARE(t.files(), QStringList{"secure_store.bin"});
    // A second write would mean a new key had taken the place of the one the store needs.
    QCOMPARE(t.keyService->writes, 1); // the first start's only

    // Once the key service answers again, everything is there.
    t.keyService->failWith.reset();
    t.reopen();
    runTask(t.service->ensureReadableOrReset());
    QCOMPARE(runTask(t.service->readAuthAccessToken()), std::optional<QString>("access"));
    QCOMPARE(runTask(t.service->readUserPrivateKey(7)), std::optional<QString>("private"));
}

void TestSecureStoreBackend::unreadableStoreIsKeptAside_data()
{
    // Says where the key lives before the damage; the damage then hits either the store's bytes or
    // the key in that place.
    QTest::addColumn<bool>("keyFile"); // the store's key lives in the key file
    QTest::addColumn<QString>("damage");
    QTest::newRow("one bit flipped, key in the key service") << false << "flip";
    QTest::newRow("one bit flipped, key in the key file") << true << "flip";
    QTest::newRow("key file missing") << true << "no-key-file";
    QTest::newRow("key service lost the entry") << false << "no-entry";
}

void TestSecureStoreBackend::unreadableStoreIsKeptAside()
{
    QFETCH(bool, keyFile);
    QFETCH(QString, damage);
    KeyedStore t;
    if (keyFile) {
        // With no service available the first write makes a key file, and the store records it as
        // its source.
        t.keyService->failWith = KeyStatus::NoBackendAvailable;
        t.reopen();
    }
    runTask(t.service->writeAuthTokens("access", "refresh"));
    // Saved before the damage, because two rows go on to destroy the key and the recovery check
    // below needs it.
    const QByteArray key = keyFile ? readBytes(t.keyPath()) : t.keyService->entries.value("secure_store_key");
    QCOMPARE(key.size(), 32);

    QByteArray sealed = readBytes(t.storePath());
    if (damage == QLatin1String("flip")) {
        // Flips the lowest bit of the middle byte. The variable keeps the changed bytes, so it
        // always holds what lies on disk when start-up runs.
        sealed[sealed.size() / 2] = char(sealed[sealed.size() / 2] ^ 0x01);
        writeBytes(t.storePath(), sealed);
    } else if (damage == QLatin1String("no-key-file")) {
        QVERIFY(QFile::remove(t.keyPath()));
    } else {
        // The service still answers, but says there is no such entry. That is definite, unlike a
        // failure, so starting afresh is allowed.
        t.keyService->entries.clear();
    }

    t.reopen();
    // Unlike a plain read, which throws, this moves the unreadable store out of the way, and the
    // token then reads as absent.
    runTask(t.service->ensureReadableOrReset());
    QCOMPARE(runTask(t.service->readAuthAccessToken()), std::nullopt);

    // The unreadable store (and its key file) are renamed, not deleted.
    const QStringList aside = QDir(t.dir.path()).entryList({"*.unreadable-*"}, QDir::Files, QDir::Name);
    // Two files only where a key file still exists to go with the store. If it was removed, or the
    // key was in the service, the store is renamed alone.
    QCOMPARE(aside.size(), keyFile && damage == QLatin1String("flip") ? 2 : 1);
    // The list is sorted by name, so ".bin" comes before ".key" and the store is always first.
    const QString storeAside = t.dir.filePath(aside.first());
    QVERIFY2(aside.first().startsWith(QLatin1String("secure_store.bin.unreadable-")), qPrintable(aside.first()));
    QCOMPARE(readBytes(storeAside), sealed);
    if (aside.size() == 2) {
        // Both names carry the same ending, which shows which key belongs to which store.
        QCOMPARE(aside.last(), QString(aside.first()).replace(QLatin1String(".bin."), QLatin1String(".key.")));
        QCOMPARE(readBytes(t.dir.filePath(aside.last())), key);
    }
    // The flipped store is left out, since its bytes are damaged and even the right key cannot
    // open it.
    if (damage != QLatin1String("flip")) {
        // With its key, the set-aside store still gives its data back.
        EncryptedFileStore recovered(storeAside, std::make_shared<FakeKeyHolder>(key));
        QCOMPARE(runTask(recovered.read("auth_access_token")), std::optional<QString>("access"));
    }

    // The fresh store works, and still does at the next start.
    runTask(t.service->writeAuthTokens("again", "r"));
    // Another start, to show that the key made for the fresh store was saved as well and that
    // nothing is set aside a second time.
    t.reopen();
    runTask(t.service->ensureReadableOrReset());
    QCOMPARE(runTask(t.service->readAuthAccessToken()), std::optional<QString>("again"));
}

void TestSecureStoreBackend::deviceHashFollowsEachItem_data()
{
    QTest::addColumn<int>("item");
    // One row for each of the five values a DeviceInfo is built from.
    for (int i = 0; i < 5; ++i)
        QTest::newRow(qPrintable(QStringLiteral("item %1").arg(i))) << i;
}

void TestSecureStoreBackend::deviceHashFollowsEachItem()
{
    QFETCH(int, item);
    const DeviceInfo base{"linux", "6.1.0", "study-pc", 8, "/"};
    DeviceInfo changed = base;
    // Changes a single value per row, so an item left out of the hash makes exactly its own row
    // fail.
    switch (item) {
    case 0: changed.osName = "windows"; break;
    case 1: changed.osVersion = "6.1.1"; break;
    case 2: changed.hostName = "study-pc-2"; break;
    case 3: changed.processorCount = 16; break;
    case 4: changed.pathSeparator = "\\"; break;
    }
    // An equal copy must hash alike, so the hash depends on the values and not on the object.
    QCOMPARE(base.hash(), DeviceInfo(base).hash());
    QVERIFY(base.hash() != changed.hash());
    // sha256sum of "linux|6.1.0|study-pc|8|/"
    QCOMPARE(base.hash(), QStringLiteral("e8b8d178d667864bd0fdeab2a3a78e44b2936bffad739e1b3483732adfe16c55"));

    // The checks above use made-up values; these look at what is really collected on the machine
    // running the test.
    const DeviceInfo here = DeviceInfo::current();
#ifdef Q_OS_LINUX
    QCOMPARE(here.osName, QStringLiteral("linux"));
    QCOMPARE(here.pathSeparator, QStringLiteral("/"));
#endif
    QVERIFY(here.processorCount > 0);
    QVERIFY(!here.hostName.isEmpty());
}

// Started on one core of the machine, the program names the same machine.
void TestSecureStoreBackend::deviceHashIgnoresTheCoresGiven()
{
    // Taken while the process still has its full set of cores, as the value to compare with.
    const DeviceInfo here = DeviceInfo::current();
#ifdef Q_OS_LINUX
    cpu_set_t all;
    QCOMPARE(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Takes the first core this process may use, not simply core 0: with cores 2 and 3 allowed, it
    // picks 2. Asking for a core outside the allowed set could fail.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    // A count that follows the affinity would now give 1, say, where it gave 8 before, and the
    // hash would change.
    QCOMPARE(sched_setaffinity(0, sizeof one, &one), 0);
    const DeviceInfo onOneCore = DeviceInfo::current();
    // Restored before the hashes are compared, because a failed comparison returns at once and
    // would leave the rest of the run on one core.
    QCOMPARE(sched_setaffinity(0, sizeof all, &all), 0);
    QCOMPARE(onOneCore.hash(), here.hash());
#else
    Q_UNUSED(here);
    QSKIP("The process's set of cores is set here through Linux's affinity call.");
#endif
}

QTEST_GUILESS_MAIN(TestSecureStoreBackend)
#include "tst_secure_store_backend.moc"
