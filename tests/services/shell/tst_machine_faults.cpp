// Faults of the user's own machine: another program holding the database, a
// full disk, a read-only folder, leftovers of a run cut short, and the modes
// of what holds a student's data. Real files throughout; a small file system
// of its own where this process may mount one, otherwise the failure is
// injected below SQLite or the key store.
#include "core/errors.h"
#include "db/app_database.h"
#include "db/database_errors.h"
#include "platform/secure_store_backend.h"
#include "services/shell/app_services.h"
#include "services/shell/backup_service.h"
#include "services/bundles/course_bundle_service.h"
#include "services/shell/secure_storage_service.h"
#include "services/shell/startup_cleanup.h"
#include "llm/llm_log_repository.h"
#include "services/speech/tts_log_repository.h"
#include "services/shell/log_crypto_service.h"
#include "services/shell/settings_repository.h"
#include "support/fake_key_holder.h"
#include "support/small_file_system.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <zip.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

int modeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

QString faultText(const std::function<void()> &body)
{
    try {
        body();
    } catch (const std::exception &e) {
        return describeError(e);
    }
    return QStringLiteral("<no failure>");
}

qint64 addSession(AppDatabase &db) { return db.insert(ChatSessionsCompanion::insert(1, 1, QStringLiteral("1.2"))); }

qint64 addMessage(AppDatabase &db, qint64 session, const QString &content)
{
    return db.transaction([&] {
        return db.insert(ChatMessagesCompanion::insert(session, QStringLiteral("user"), content));
    });
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A key store whose every write fails as a full disk does: where no small
// file system can be mounted for the real store file.
class FullDiskStore : public SecureStoreBackend {
public:
    explicit FullDiskStore(std::shared_ptr<SecureStoreBackend> inner) : m_inner(std::move(inner)) {}
    QCoro::Task<std::optional<QString>> read(QString key) override { co_return co_await m_inner->read(key); }
    QCoro::Task<void> write(QString, QString) override { fail(); co_return; }
    QCoro::Task<void> remove(QString) override { fail(); co_return; }
    QCoro::Task<QMap<QString, QString>> readAll() override { co_return co_await m_inner->readAll(); }
    QCoro::Task<void> deleteAll() override { fail(); co_return; }

private:
    static void fail() { throw DiskFullError(diskFullMessage(QStringLiteral("/injected"), QStringLiteral("ENOSPC"))); }
    std::shared_ptr<SecureStoreBackend> m_inner;
};

// A valid course bundle of two knowledge points.
void writeCourseZip(const QString &path)
{
    int code = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    QVERIFY(archive);
    static const std::pair<const char *, const char *> entries[] = {
        {"contents.txt", "1 Numbers\n1.1 (Counting, Y1)\n"}, {"1_lecture.txt", "Numbers"}, {"1.1/lecture.txt", "Counting"}};
    for (const auto &[name, text] : entries) {
        zip_source_t *source = zip_source_buffer(archive, text, std::strlen(text), 0);
        QVERIFY(zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8) >= 0);
    }
    QVERIFY(zip_close(archive) == 0);
}

// A course of writeCourseZip's installed from its bundle; its folder.
QString installCourse()
{
    QTemporaryDir bundles;
    const QString zip = bundles.filePath(QStringLiteral("course.zip"));
    writeCourseZip(zip);
    std::optional<nlohmann::ordered_json> metadata;
    return CourseBundleService().importBundleFromFile(zip, QStringLiteral("Numbers"), metadata);
}

// How these tests start the services on `databasePath`, but for the secure store.
AppServicesOptions startOptions(const QString &databasePath)
{
    AppServicesOptions options;
    options.databasePath = databasePath;
    options.backendBaseUrl = QStringLiteral("https://backend.example.org");
    options.initialAdminPassword = QStringLiteral("first-admin");
    return options;
}

// The services started on `databasePath` with `storage`'s secure store.
std::unique_ptr<AppServices> startServices(const QString &databasePath, TempSecureStorage &storage)
{
    AppServicesOptions options = startOptions(databasePath);
    options.secureStorage = [&storage] { return std::move(storage.service); };
    return runTask(AppServices::create(options));
}
} // namespace

class TestMachineFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void anotherWriterIsWaitedFor_data();
    void anotherWriterIsWaitedFor();
    void fullDiskIsSaidWithItsFolder_data();
    void fullDiskIsSaidWithItsFolder();
    void startGoesOnWhenTheKeyStoreCannotBeWritten();
    void readOnlyFolderIsNamedAtStart();
    void leftoversGoAtStart();
    void filesAreTheUsersAlone();
    void filesWrittenLaterAreTheUsersAlone_data();
    void filesWrittenLaterAreTheUsersAlone();
    void startupRemovesOnlyItsOwnFiles_data();
    void startupRemovesOnlyItsOwnFiles();

private:
    QTemporaryDir m_home;
};

void TestMachineFaults::initTestCase()
{
    // The documents folder ("downloaded_courses") of this test's own.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qunsetenv("XDG_DOCUMENTS_DIR");
    qunsetenv("XDG_DATA_HOME"); // the key store's folder, too, below that home
    // Connections keep the file system they were opened with: the shim that
    // injects failures where no small file system can be mounted is there
    // from the start (it passes everything through until told otherwise).
    FailingSqliteFiles::install();
}

void TestMachineFaults::anotherWriterIsWaitedFor_data()
{
    QTest::addColumn<int>("holdMs");
    // A backup tool or a second copy writing for a moment: the write waits.
    QTest::newRow("held for 2 s") << 2000;
    // Held for good: the write gives up after the wait and says why.
    QTest::newRow("held past the wait") << -1;
}

void TestMachineFaults::anotherWriterIsWaitedFor()
{
    QFETCH(int, holdMs);
    TempDatabase temp;
    const qint64 session = addSession(*temp.db);

    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    const QByteArray file = QFile::encodeName(temp.path());
    std::thread other([&] {
        sqlite3 *handle = nullptr;
        sqlite3_open(file.constData(), &handle);
        sqlite3_exec(handle, "BEGIN IMMEDIATE; INSERT INTO users (username, pin_hash, role) VALUES ('other', 'x', 'student');",
                     nullptr, nullptr, nullptr);
        holding = true;
        if (holdMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
        else
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(handle);
    });
    while (!holding)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    QElapsedTimer waited;
    waited.start();
    const QString failure = faultText([&] { addMessage(*temp.db, session, QStringLiteral("my answer")); });
    const qint64 elapsed = waited.elapsed();
    release = true;
    other.join();

    if (holdMs > 0) {
        QCOMPARE(failure, QStringLiteral("<no failure>"));
        QCOMPARE(temp.db->getMessagesForSession(session).size(), size_t(1));
        QCOMPARE(temp.db->select(QStringLiteral("SELECT 1 FROM users WHERE username = 'other'")).size(), size_t(1));
    } else {
        QVERIFY2(failure.contains(QStringLiteral("is in use by another program")), qPrintable(failure));
        QVERIFY2(failure.contains(QDir::toNativeSeparators(temp.path())), qPrintable(failure));
        // It waited before it gave up (a lower bound only: a loaded machine waits longer).
        QVERIFY2(elapsed >= DatabaseErrors::kBusyTimeoutMs - 500, qPrintable(QString::number(elapsed)));
        QVERIFY(temp.db->getMessagesForSession(session).empty());
        // Once the other program is done, the same write goes through.
        addMessage(*temp.db, session, QStringLiteral("my answer"));
        QCOMPARE(temp.db->getMessagesForSession(session).size(), size_t(1));
    }
}

void TestMachineFaults::fullDiskIsSaidWithItsFolder_data()
{
    QTest::addColumn<QString>("writer");
    QTest::newRow("a turn's message") << "message";
    QTest::newRow("an export") << "export";
    QTest::newRow("the key store") << "store";
}

void TestMachineFaults::fullDiskIsSaidWithItsFolder()
{
    QFETCH(QString, writer);
    QTemporaryDir dir;
    const QString full = dir.filePath(QStringLiteral("full"));
    QVERIFY(QDir().mkpath(full));
    SmallFileSystem disk;
    const bool mounted = disk.mount(full);
    if (!mounted && writer == QLatin1String("store"))
        QSKIP("The key store's own file needs a small file system; the start with a store that cannot be written "
              "is covered by startGoesOnWhenTheKeyStoreCannotBeWritten.");

    QString failure;
    if (writer == QLatin1String("message")) {
        auto db = AppDatabase::openFile(QDir(full).filePath(QStringLiteral("brightlore.db")));
        const qint64 session = addSession(*db);
        if (mounted)
            disk.fill();
        else
            FailingSqliteFiles::set(FailingSqliteFiles::Failure::DiskFull, full);
        failure = faultText([&] { addMessage(*db, session, QString(200000, u'x')); });
        FailingSqliteFiles::clear();
    } else if (writer == QLatin1String("export")) {
        TempDatabase temp;
        addSession(*temp.db);
        if (mounted)
            disk.fill();
        else
            FailingSqliteFiles::set(FailingSqliteFiles::Failure::DiskFull, QStringLiteral(".exporting-"));
        const QString chosen = QDir(full).filePath(QStringLiteral("brightlore_backup.db"));
        failure = faultText([&] { BackupService(*temp.db).exportTo(chosen); });
        FailingSqliteFiles::clear();
        // Nothing under the chosen name, no part of a copy left behind.
        QVERIFY(!QFileInfo::exists(chosen));
        QVERIFY(QDir(full).entryList({QStringLiteral("*.exporting-*")}, QDir::Files).isEmpty());
    } else {
        TempSecureStorage storage;
        auto store = std::make_shared<EncryptedFileStore>(QDir(full).filePath(QStringLiteral("secure_store.bin")),
                                                          storage.keys);
        runTask(store->write(QStringLiteral("a"), QStringLiteral("1")));
        disk.fill();
        failure = faultText([&] { runTask(store->write(QStringLiteral("b"), QString(8192, u'k'))); });
        // The store as it was is still there and readable.
        QCOMPARE(runTask(store->read(QStringLiteral("a"))), std::optional<QString>(QStringLiteral("1")));
    }
    QVERIFY2(failure.startsWith(QStringLiteral("The disk is full")), qPrintable(failure));
    QVERIFY2(failure.contains(QDir::toNativeSeparators(full)), qPrintable(failure));
}

void TestMachineFaults::startGoesOnWhenTheKeyStoreCannotBeWritten()
{
    // Removing the last user's tokens rewrites the store; on a full disk
    // the start must go on without it.
    QTemporaryDir dir;
    TempSecureStorage storage;
    runTask(storage.service->writeAuthTokens(QStringLiteral("access"), QStringLiteral("refresh")));
    runTask(storage.service->writeApiKeyForBaseUrl(QStringLiteral("https://api.example.org"), QStringLiteral("k")));

    const QString full = dir.filePath(QStringLiteral("store"));
    QVERIFY(QDir().mkpath(full));
    SmallFileSystem disk;
    std::shared_ptr<SecureStoreBackend> backend;
    if (disk.mount(full)) {
        // The same store file on a disk with no room left.
        const QString moved = QDir(full).filePath(QStringLiteral("secure_store.bin"));
        QVERIFY(QFile::copy(storage.storePath(), moved));
        disk.fill();
        backend = std::make_shared<EncryptedFileStore>(moved, storage.keys);
    } else {
        backend = std::make_shared<FullDiskStore>(std::make_shared<EncryptedFileStore>(storage.storePath(), storage.keys));
    }

    AppServicesOptions options = startOptions(dir.filePath(QStringLiteral("docs/brightlore.db")));
    options.secureStorage = [backend] { return std::make_unique<SecureStorageService>(backend); };
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Could not remove the stored sign-in tokens at start: The disk is full")));
    std::unique_ptr<AppServices> services;
    const QString failure = faultText([&] { services = runTask(AppServices::create(options)); });
    QCOMPARE(failure, QStringLiteral("<no failure>"));
    QVERIFY(services);
    // Everything else works; the tokens stay until a write can remove them.
    QCOMPARE(runTask(services->secureStorage().readApiKeyForBaseUrl(QStringLiteral("https://api.example.org"))),
             std::optional<QString>(QStringLiteral("k")));
    QCOMPARE(services->database().selectRows<User>().size(), size_t(1));
}

void TestMachineFaults::readOnlyFolderIsNamedAtStart()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("docs"));
    QVERIFY(QDir().mkpath(folder));
    SmallFileSystem disk;
    if (disk.mount(folder)) {
        QVERIFY(disk.makeReadOnly());
    } else if (::geteuid() != 0) {
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    } else {
        FailingSqliteFiles::set(FailingSqliteFiles::Failure::ReadOnly, folder);
    }
    const AppServicesOptions options = startOptions(QDir(folder).filePath(QStringLiteral("brightlore.db")));
    QString failure;
    DatabaseProblem problem = DatabaseProblem::Other;
    try {
        runTask(AppServices::create(options));
        failure = QStringLiteral("<no failure>");
    } catch (const DatabaseUnusableError &e) {
        failure = e.message();
        problem = e.problem();
    }
    FailingSqliteFiles::clear();
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QVERIFY2(failure.contains(QStringLiteral("The folder \"%1\" cannot be written to").arg(QDir::toNativeSeparators(folder))),
             qPrintable(failure));
    QCOMPARE(int(problem), int(DatabaseProblem::NotWritable));
}

void TestMachineFaults::leftoversGoAtStart()
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("brightlore.db"));
    const QString downloads = dir.filePath(QStringLiteral("downloaded_courses"));
    const QString temp = dir.filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(temp));
    writeBytes(db, QByteArray());
    // What a cut restore, install and download leave.
    writeBytes(db + QStringLiteral(".restoring"), QByteArray(4096, 'r'));
    writeBytes(db + QStringLiteral(".restoring-journal"), "j");
    writeBytes(downloads + QStringLiteral("/Fractions_17000000001234.extracting/contents.txt"), "1 A");
    writeBytes(downloads + QStringLiteral("/Fractions_17000000001234.extracting/1/lecture.txt"), "half");
    const QString oldArchive =
        temp + u'/' + QFileInfo(CourseBundleService::createTempBundlePath(QStringLiteral("Fractions"))).fileName();
    writeBytes(oldArchive, QByteArray(1024, 'z'));
    QFile old(oldArchive);
    QVERIFY(old.open(QIODevice::ReadWrite));
    QVERIFY(old.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-2 * 3600), QFileDevice::FileModificationTime));
    old.close();
    // What stays: the user's and the program's own files, a course in
    // place, an archive another running copy may be writing right now.
    const QString freshArchive =
        temp + u'/' + QFileInfo(CourseBundleService::createTempBundlePath(QStringLiteral("Algebra"))).fileName();
    writeBytes(freshArchive, "in use");
    // A key store write ended between its copy and the rename (SIGTERM).
    const QString store = dir.filePath(QStringLiteral("store/secure_store.bin"));
    const QString storeKey = dir.filePath(QStringLiteral("store/secure_store.key"));
    writeBytes(store, "whole store");
    writeBytes(store + QStringLiteral(".tmp-0a1b2c3d4e5f"), "cut write");
    writeBytes(storeKey + QStringLiteral(".tmp-ffffffffffff"), "cut write");
    const QStringList kept{db + QStringLiteral(".previous"), downloads + QStringLiteral("/Fractions_1/contents.txt"),
                           downloads + QStringLiteral("/notes.extracting"), temp + QStringLiteral("/bundle_notes.txt"),
                           freshArchive, store,
                           // Names the store's writes never take.
                           store + QStringLiteral(".tmp-notes"), store + QStringLiteral(".tmp-0a1b2c3d4e5f.txt"),
                           store + QStringLiteral(".tmp-0A1B2C3D4E5F"), dir.filePath(QStringLiteral("store/other.tmp-0a1b2c3d4e5f"))};
    for (const QString &path : kept)
        if (!QFileInfo::exists(path))
            writeBytes(path, "keep");

    StartupCleanup::Places places{db, downloads, temp, {store, storeKey}};
    const QStringList removed = StartupCleanup::removeLeftovers(places);
    QCOMPARE(removed.size(), 6);
    QVERIFY(!QFileInfo::exists(db + QStringLiteral(".restoring")));
    QVERIFY(!QFileInfo::exists(db + QStringLiteral(".restoring-journal")));
    QVERIFY(!QFileInfo::exists(downloads + QStringLiteral("/Fractions_17000000001234.extracting")));
    QVERIFY(!QFileInfo::exists(oldArchive));
    QVERIFY(!QFileInfo::exists(store + QStringLiteral(".tmp-0a1b2c3d4e5f")));
    QVERIFY(!QFileInfo::exists(storeKey + QStringLiteral(".tmp-ffffffffffff")));
    for (const QString &path : kept)
        QVERIFY2(QFileInfo::exists(path), qPrintable(path));
    QVERIFY(QFileInfo::exists(db));

    // The start itself does it, before the database opens.
    const QString installed = dir.filePath(QStringLiteral("installed/brightlore.db"));
    writeBytes(installed + QStringLiteral(".restoring"), QByteArray(4096, 'r'));
    const QString installedStoreCopy = EncryptedFileStore::defaultFiles().first() + QStringLiteral(".tmp-00ff00ff00ff");
    QVERIFY2(installedStoreCopy.startsWith(m_home.path()), qPrintable(installedStoreCopy)); // never a real user's
    writeBytes(installedStoreCopy, "cut write");
    TempSecureStorage storage;
    auto services = startServices(installed, storage);
    QVERIFY(!QFileInfo::exists(installed + QStringLiteral(".restoring")));
    QVERIFY(!QFileInfo::exists(installedStoreCopy));

    // An install writes under a temporary name and takes the course's name
    // only once complete.
    const QString folder = installCourse();
    QVERIFY(!folder.endsWith(CourseBundleService::kExtractingSuffix));
    QVERIFY(QFileInfo(QDir(folder).filePath(QStringLiteral("1.1/lecture.txt"))).isFile());
    QVERIFY(QDir(CourseBundleService::_ensureDownloadRoot())
                .entryList({QStringLiteral("*") + CourseBundleService::kExtractingSuffix}, QDir::Dirs)
                .isEmpty());
}

void TestMachineFaults::filesAreTheUsersAlone()
{
    // A student's sessions: the database, its backups and the courses are
    // readable by the user alone, whatever the process's umask.
    const mode_t umaskBefore = ::umask(022);
    const auto restoreUmask = qScopeGuard([&] { ::umask(umaskBefore); });
    QTemporaryDir dir;
    const QString databasePath = dir.filePath(QStringLiteral("docs/brightlore.db"));
    TempSecureStorage storage;
    auto services = startServices(databasePath, storage);
    QCOMPARE(modeOf(databasePath), 0600);
    QCOMPARE(modeOf(databasePath + QStringLiteral("-wal")), 0600);
    QCOMPARE(modeOf(QFileInfo(databasePath).absolutePath()), 0700);

    const QString exported = dir.filePath(QStringLiteral("brightlore_backup.db"));
    services->backupService().exportTo(exported);
    QCOMPARE(modeOf(exported), 0600);
    QCOMPARE(services->database().select(QStringLiteral("SELECT 1 FROM users")).size(), size_t(1));

    const QString folder = installCourse();
    QCOMPARE(modeOf(CourseBundleService::_ensureDownloadRoot()), 0700);
    QCOMPARE(modeOf(folder), 0700);
    QCOMPARE(modeOf(QDir(folder).filePath(QStringLiteral("1.1"))), 0700);
    QCOMPARE(modeOf(QDir(folder).filePath(QStringLiteral("1.1/lecture.txt"))), 0600);
    QCOMPARE(modeOf(QDir(folder).filePath(QStringLiteral("contents.txt"))), 0600);
}

void TestMachineFaults::filesWrittenLaterAreTheUsersAlone_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("the rescue copy of a lost database") << "rescue";
    QTest::newRow("model-call log outside the program's folder") << "llm-log";
    QTest::newRow("speech log outside the program's folder") << "tts-log";
    QTest::newRow("model-call log made readable by others before") << "llm-log-readable";
}

// Files of the user's data written while the program runs, wherever they go:
// readable by the user alone, whatever the process's umask and the folder.
void TestMachineFaults::filesWrittenLaterAreTheUsersAlone()
{
    QFETCH(QString, file);
    const mode_t umaskBefore = ::umask(022);
    auto restoreUmask = qScopeGuard([&] { ::umask(umaskBefore); });
    QTemporaryDir dir;
    const QString databasePath = dir.filePath(QStringLiteral("docs/brightlore.db"));
    TempSecureStorage storage;
    auto services = startServices(databasePath, storage);
    // A folder of the user's choosing, open to others.
    const QString shared = dir.filePath(QStringLiteral("shared"));
    QVERIFY(QDir().mkpath(shared));
    QVERIFY(QFile::setPermissions(shared, QFileDevice::Permissions(0x7755)));

    QString written;
    if (file == QLatin1String("rescue")) {
        written = QDir(shared).filePath(QStringLiteral("saved.db"));
        services->database().saveCopyTo(written);
    } else if (file.startsWith(QLatin1String("llm-log"))) {
        written = QDir(shared).filePath(QStringLiteral("llm_logs.jsonl"));
        if (file.endsWith(QLatin1String("readable")))
            writeBytes(written, QByteArray());
        QVERIFY(QFile::setPermissions(written, QFileDevice::Permissions(0x6644)) || !QFile::exists(written));
        services->settingsRepository().load();
        services->database().customStatement(QStringLiteral("UPDATE app_settings SET llm_log_path = ?"), {written});
        LogCryptoService::instance().activate(QStringLiteral("pw"), QStringLiteral("teacher"), 1);
        LlmLogLine line;
        line.action = QStringLiteral("review");
        line.mode = QStringLiteral("LIVE");
        line.status = QStringLiteral("ok");
        runTask(services->llmLogRepository().appendEntry(line));
        LogCryptoService::instance().clear();
    } else {
        written = QDir(shared).filePath(QStringLiteral("tts_logs.jsonl"));
        services->settingsRepository().load();
        services->database().customStatement(QStringLiteral("UPDATE app_settings SET tts_log_path = ?"), {written});
        LogCryptoService::instance().activate(QStringLiteral("pw"), QStringLiteral("teacher"), 1);
        runTask(services->ttsLogRepository().appendEvent({.baseUrl = QStringLiteral("https://api.example"),
                                                          .event = QStringLiteral("response"),
                                                          .message = QStringLiteral("spoken"),
                                                          .model = QStringLiteral("tts-1"),
                                                          .sessionId = 0,
                                                          .voice = QStringLiteral("alloy")}));
        LogCryptoService::instance().clear();
    }
    QVERIFY2(QFileInfo(written).size() > 0, qPrintable(written));
    QCOMPARE(modeOf(written), 0600);
}

void TestMachineFaults::startupRemovesOnlyItsOwnFiles_data()
{
    QTest::addColumn<QString>("where");   // "temp", or "export" beside a file the user chose
    QTest::addColumn<QString>("name");    // %1: a name this program makes
    QTest::addColumn<int>("ageHours");
    QTest::addColumn<bool>("recorded");   // an export the program recorded before making it
    QTest::addColumn<bool>("removed");
    const QString own = QFileInfo(CourseBundleService::createTempBundlePath(QStringLiteral("Fractions 1"))).fileName();
    QTest::newRow("the user's bundle_x.zip, old") << "temp" << "bundle_x.zip" << 48 << false << false;
    QTest::newRow("the user's bundle_trip_2023.zip, old") << "temp" << "bundle_trip_2023.zip" << 48 << false << false;
    QTest::newRow("an app archive, young") << "temp" << own << 0 << false << false;
    QTest::newRow("an app archive, old") << "temp" << own << 2 << false << true;
    QTest::newRow("a killed export's partial copy") << "export" << "backup.db.exporting-k3x9" << 0 << true << true;
    QTest::newRow("a file of that name the program never made") << "export" << "backup.db.exporting-mine" << 48
                                                                  << false << false;
}

// What an earlier run left of the program's own goes at the next start, and
// only that: files of the user's with similar names stay.
void TestMachineFaults::startupRemovesOnlyItsOwnFiles()
{
    QFETCH(QString, where);
    QFETCH(QString, name);
    QFETCH(int, ageHours);
    QFETCH(bool, recorded);
    QFETCH(bool, removed);
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("docs/brightlore.db"));
    const QString temp = dir.filePath(QStringLiteral("tmp"));
    const QString chosen = dir.filePath(QStringLiteral("backups"));
    QVERIFY(QDir().mkpath(temp) && QDir().mkpath(chosen) && QDir().mkpath(QFileInfo(db).absolutePath()));
    writeBytes(db, QByteArray());
    const QString path = QDir(where == QLatin1String("temp") ? temp : chosen).filePath(name);
    writeBytes(path, QByteArray(2048, 'u'));
    QFile aged(path);
    QVERIFY(aged.open(QIODevice::ReadWrite));
    QVERIFY(aged.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-ageHours * 3600 - 60),
                             QFileDevice::FileModificationTime));
    aged.close();
    if (recorded)
        StartupCleanup::recordExport(db, path);

    const QStringList gone = StartupCleanup::removeLeftovers({db, {}, temp});
    QCOMPARE(!QFileInfo::exists(path), removed);
    QCOMPARE(gone.contains(path), removed);
    // The record is used once.
    QVERIFY(!QFileInfo::exists(db + QStringLiteral(".exports")));
}

QTEST_GUILESS_MAIN(TestMachineFaults)
#include "tst_machine_faults.moc"
