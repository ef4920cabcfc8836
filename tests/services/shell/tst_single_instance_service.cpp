/*
 * Tests a lock that lets one holder at a time own the file "name.lock" in a folder. Several
 * SingleInstanceService objects in this one process play the parts of separate starts, so a
 * refusal has to work between objects and not just between processes. Some tests take one lock by
 * itself; others take a runtime lock and a database lock together through acquireAll, delete lock
 * files under the holder and then try a second start. The two tests of the default folder change
 * environment variables of the whole process, while the others pass their folder in and do not
 * depend on those variables.
 */
#include "services/shell/single_instance_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

class TestSingleInstanceService : public QObject {
    Q_OBJECT
private slots:
    void secondHolderIsRefused();
    void lockFreedWhenHolderEnds();
    void leftoverFileIsEmptiedAndLocked();
    void refusedWithoutWritableFolder_data();
    void refusedWithoutWritableFolder();
    void defaultLockLivesInRuntimeFolder();
    void withoutRuntimeFolderTheLockStaysPrivate_data();
    void withoutRuntimeFolderTheLockStaysPrivate();
    void lockFileDeletedUnderARunningInstance_data();
    void lockFileDeletedUnderARunningInstance();
    void secondStartRefused_data();
    void secondStartRefused();
};

// Each row takes away a different guard, so the refusal has to come from whatever is left. In the
// first row nothing is deleted, but the second start looks in another runtime folder and finds
// that lock free, which leaves the database lock to stop it.
void TestSingleInstanceService::secondStartRefused_data()
{
    QTest::addColumn<bool>("firstRun");     // no documents folder before the first start
    QTest::addColumn<bool>("ownRuntime");   // the second start has a runtime folder of its own (another login)
    QTest::addColumn<bool>("deleteBoth");   // both lock files deleted under the running instance
    QTest::newRow("first run, second start from another login") << true << true << false;
    QTest::newRow("first run, both lock files deleted") << true << false << true;
    QTest::newRow("later run, both lock files deleted") << false << false << true;
    QTest::newRow("later run, both deleted, second start from another login") << false << true << true;
}

// However the running instance's guards are taken away, a second start on
// the same database is refused, from the very first run on.
void TestSingleInstanceService::secondStartRefused()
{
    QFETCH(bool, firstRun);
    QFETCH(bool, ownRuntime);
    QFETCH(bool, deleteBoth);
    QTemporaryDir runtime, otherRuntime, home;
    // Documents lies below the temporary home instead of being a QTemporaryDir itself, because the
    // first-run rows need a path that does not exist yet.
    const QString documents = home.filePath(QStringLiteral("Documents"));
    if (!firstRun)
        QVERIFY(QDir().mkpath(documents));

    // Both locks are declared before the keeper, which receives their addresses. Locals are
    // destroyed in reverse order, so the keeper is gone before the locks it points to.
    SingleInstanceService runtimeLock(QStringLiteral("brightlore"), runtime.path());
    SingleInstanceService databaseLock(QStringLiteral("brightlore.db"), documents);
    // In the first-run rows the folder is missing, and a missing folder normally means refusal, as
    // a row of refusedWithoutWritableFolder shows. With this set, acquireAll can make the folder
    // and the lock file in it.
    databaseLock.setMakesFolder(true);
    QVERIFY(SingleInstanceService::acquireAll(runtimeLock, databaseLock));
    QVERIFY(databaseLock.isHeld());
    QVERIFY(QFileInfo::exists(databaseLock.lockPath()));
    // Only the folder watch may take the files again: the backstop is far off.
    const std::unique_ptr<QObject> keeper =
        SingleInstanceService::keepLockFiles({&runtimeLock, &databaseLock}, 24 * 3600 * 1000);

    // Removing an open file on a POSIX system takes away its name, not the file, so a lock on it
    // would no longer stop someone who makes a new file at the same path. The wait below runs the
    // event loop, which the folder watch needs to notice the loss. The backstop of 24 * 3600 *
    // 1000 = 86,400,000 ms cannot fire within the few seconds that QTRY_VERIFY waits.
    if (deleteBoth) {
        QVERIFY(QFile::remove(runtimeLock.lockPath()));
        QVERIFY(QFile::remove(databaseLock.lockPath()));
        // Taken again at once: made anew and held by the running instance.
        QTRY_VERIFY(QFileInfo::exists(runtimeLock.lockPath()) && QFileInfo::exists(databaseLock.lockPath()));
        // A file that exists again proves little, since it might be unlocked. The probe asks for
        // the reason of the refusal, because HeldElsewhere tells a held lock from a folder or file
        // that could not be used.
        SingleInstanceService probe(QStringLiteral("brightlore.db"), documents);
        QVERIFY(probe.tryAcquire() == SingleInstanceService::Outcome::HeldElsewhere);
    }

    // With a runtime folder of its own the second start competes for the database lock alone;
    // otherwise it meets both locks of the running instance.
    SingleInstanceService secondRuntime(QStringLiteral("brightlore"), ownRuntime ? otherRuntime.path() : runtime.path());
    SingleInstanceService secondDatabase(QStringLiteral("brightlore.db"), documents);
    secondDatabase.setMakesFolder(true);
    QVERIFY(!SingleInstanceService::acquireAll(secondRuntime, secondDatabase));
    // A refused start must not keep half of the pair, or it would block later starts while not
    // running itself.
    QVERIFY(!secondDatabase.isHeld());
    // The failed attempt must also leave the running instance's two locks as they were.
    QVERIFY(runtimeLock.isHeld() && databaseLock.isHeld());
}

void TestSingleInstanceService::lockFileDeletedUnderARunningInstance_data()
{
    // False means the path is empty when the second start comes, so the runtime lock can no longer
    // refuse it and the database lock has to. True means the running instance has made its file
    // again first.
    QTest::addColumn<bool>("keeperRan");
    // A cleaner of the temporary folder deletes the running instance's lock
    // file; a second start follows before or after the instance notices.
    QTest::newRow("second start right after") << false;
    QTest::newRow("second start after the lock file was made again") << true;
}

// There is no keeper object here: keepLockFile is called by hand, so the test decides whether the
// repair comes before the second start and needs no event loop.
void TestSingleInstanceService::lockFileDeletedUnderARunningInstance()
{
    QFETCH(bool, keeperRan);
    QTemporaryDir temp;
    QTemporaryDir documents;
    SingleInstanceService runtimeLock(QStringLiteral("brightlore"), temp.path());
    SingleInstanceService databaseLock(QStringLiteral("brightlore.db"), documents.path());
    QVERIFY(SingleInstanceService::acquireAll(runtimeLock, databaseLock));
    // The suffix is added to the whole name, so "brightlore.db" gives "brightlore.db.lock" beside
    // the database and not a replaced extension.
    QCOMPARE(databaseLock.lockPath(), documents.filePath(QStringLiteral("brightlore.db.lock")));

    QVERIFY(QFile::remove(runtimeLock.lockPath()));
    if (keeperRan) {
        QVERIFY(runtimeLock.keepLockFile());
        QVERIFY(QFileInfo::exists(runtimeLock.lockPath()));
    }
    SingleInstanceService secondRuntime(QStringLiteral("brightlore"), temp.path());
    SingleInstanceService secondDatabase(QStringLiteral("brightlore.db"), documents.path());
    QVERIFY(!SingleInstanceService::acquireAll(secondRuntime, secondDatabase));
    QVERIFY(!secondDatabase.isHeld());
    // The file made again is held by the running instance itself.
    if (keeperRan)
        QVERIFY(secondRuntime.tryAcquire() == SingleInstanceService::Outcome::HeldElsewhere);
    // isHeld speaks of the instance's own lock, not of the file at the path: it stays true even in
    // the row where the file was deleted and the instance did not make it again.
    QVERIFY(runtimeLock.isHeld());
    // This file was not touched, so keepLockFile must also report success when there is nothing to
    // repair.
    QVERIFY(databaseLock.keepLockFile());
}

void TestSingleInstanceService::secondHolderIsRefused()
{
    QTemporaryDir dir;
    SingleInstanceService first(QStringLiteral("brightlore"), dir.path());
    SingleInstanceService second(QStringLiteral("brightlore"), dir.path());
    QCOMPARE(first.lockPath(), dir.filePath(QStringLiteral("brightlore.lock")));
    QVERIFY(first.acquire());
    // Both objects live in one process. A lock owned per process, such as a POSIX record lock,
    // would let the second object in here.
    QVERIFY(!second.acquire());
    QVERIFY(!second.isHeld());
    // Asking again in the holding process keeps the lock.
    QVERIFY(first.acquire());
    // The second object asks once more because the repeated acquire above could have returned true
    // and still dropped the lock on the way.
    QVERIFY(!second.acquire());
    // Another name is another lock.
    SingleInstanceService other(QStringLiteral("other"), dir.path());
    QVERIFY(other.acquire());
}

void TestSingleInstanceService::lockFreedWhenHolderEnds()
{
    QTemporaryDir dir;
    {
        // The inner scope ends the holder's life without an explicit release, so the destructor
        // has to free the lock for the next object.
        SingleInstanceService first(QStringLiteral("brightlore"), dir.path());
        QVERIFY(first.acquire());
    }
    SingleInstanceService next(QStringLiteral("brightlore"), dir.path());
    QVERIFY(next.acquire());
}

void TestSingleInstanceService::leftoverFileIsEmptiedAndLocked()
{
    // A crashed process leaves its file behind but no lock.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("brightlore.lock"));
    {
        // The block closes the file, so its six bytes are on disk before the service looks at it.
        QFile leftover(path);
        QVERIFY(leftover.open(QIODevice::WriteOnly));
        leftover.write("12345\n");
    }
    SingleInstanceService service(QStringLiteral("brightlore"), dir.path());
    QVERIFY(service.acquire());
    // Size 0 shows that the service took over the existing file and removed the old content. The
    // second object below then shows that the emptied file is really locked.
    QCOMPARE(QFileInfo(path).size(), 0);
    SingleInstanceService second(QStringLiteral("brightlore"), dir.path());
    QVERIFY(!second.acquire());
}

void TestSingleInstanceService::refusedWithoutWritableFolder_data()
{
    QTest::addColumn<QString>("setup");
    QTest::newRow("missing folder") << "missing";
    QTest::newRow("read-only folder") << "readonly";
    QTest::newRow("symbolic link at the lock path") << "symlink";
    QTest::newRow("FIFO at the lock path") << "fifo";
    QTest::newRow("folder at the lock path") << "folder";
    QTest::newRow("file of another user at the lock path") << "foreign";
}

// Each row puts one obstacle in the way, and acquire must answer false for all of them, within a
// time limit and without harm to what already lies there.
void TestSingleInstanceService::refusedWithoutWritableFolder()
{
    QFETCH(QString, setup);
    QTemporaryDir dir;
    QString folder = dir.path();
    const QString target = dir.filePath(QStringLiteral("elsewhere"));
    if (setup == QLatin1String("missing")) {
        folder = dir.filePath(QStringLiteral("no/such/folder"));
    } else if (setup == QLatin1String("readonly")) {
        if (::geteuid() == 0)
            QSKIP("root writes into read-only folders");
        // The folder can still be read and entered, but no file can be made in it.
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    } else if (setup == QLatin1String("fifo")) {
        // A plain open would wait for a reader for ever.
        QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("brightlore.lock"))).constData(), 0600), 0);
    } else if (setup == QLatin1String("folder")) {
        QVERIFY(QDir(folder).mkdir(QStringLiteral("brightlore.lock")));
    } else if (setup == QLatin1String("foreign")) {
        QFile planted(dir.filePath(QStringLiteral("brightlore.lock")));
        QVERIFY(planted.open(QIODevice::WriteOnly));
        planted.write("planted");
        planted.close();
        // The same file counts as ours for its real owner.
        {
            // The inner scope releases the owner's lock again. Otherwise the refusal checked below
            // could come from a held lock instead of from the wrong owner.
            SingleInstanceService owner(QStringLiteral("brightlore"), folder, ::getuid());
            QVERIFY(owner.acquire());
        }
    } else {
        // Another user's link must not make us create or empty its target.
        QFile victim(target);
        QVERIFY(victim.open(QIODevice::WriteOnly));
        victim.write("keep me");
        victim.close();
        QVERIFY(QFile::link(target, dir.filePath(QStringLiteral("brightlore.lock"))));
    }
    // Tests may run as root, who owns every file it makes: the owner the
    // lock expects is a made-up one for the planted file.
    const long long expectedOwner = setup == QLatin1String("foreign") ? (long long)(::getuid()) + 4242 : -1;
    // Shared ownership matters if acquire hangs: the test returns after its failure while the
    // detached thread still uses the service.
    auto service = std::make_shared<SingleInstanceService>(QStringLiteral("brightlore"), folder, expectedOwner);
    std::promise<bool> result;
    auto answered = result.get_future();
    // The thread is detached because a join, or the destructor of a future from std::async, would
    // wait for a blocked acquire and hang the whole test run. The promise is moved in, so the
    // thread owns all it needs.
    std::thread([service, promise = std::move(result)]() mutable { promise.set_value(service->acquire()); }).detach();
    if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        QFAIL("acquire() blocked");
    QVERIFY(!answered.get());
    QVERIFY(!service->isHeld());
    if (setup == QLatin1String("readonly"))
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (setup == QLatin1String("symlink")) {
        QFile victim(target);
        QVERIFY(victim.open(QIODevice::ReadOnly));
        QCOMPARE(victim.readAll(), QByteArray("keep me"));
    }
}

void TestSingleInstanceService::defaultLockLivesInRuntimeFolder()
{
    QTemporaryDir runtime;
    QVERIFY(QFile::setPermissions(runtime.path(),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    // Set before the service is built, since this one is given no folder and has to find it from
    // the environment.
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    SingleInstanceService service(QStringLiteral("brightlore"));
    QCOMPARE(service.lockPath(), runtime.filePath(QStringLiteral("brightlore.lock")));
    QVERIFY(service.acquire());
    // stat gives the file type together with the permissions; the mask 0777 below keeps the
    // permission bits alone.
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(service.lockPath()).constData(), &info), 0);
    // Only its owner may open it.
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
}

// An unusable entry in the temporary folder must not stop the application: the last two rows
// expect the lock in the cache folder instead.
void TestSingleInstanceService::withoutRuntimeFolderTheLockStaysPrivate_data()
{
    QTest::addColumn<QString>("tmpEntry"); // what already lies at <tmp>/brightlore-<uid>
    QTest::newRow("nothing yet") << "";
    QTest::newRow("a file taken by someone else") << "file";
    QTest::newRow("a folder open to everyone") << "open-folder";
}

void TestSingleInstanceService::withoutRuntimeFolderTheLockStaysPrivate()
{
    QFETCH(QString, tmpEntry);
    QTemporaryDir tmp, cache;
    // The test before this one leaves the variable set, so it has to be removed for the fallback
    // to be reached.
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", tmp.path().toUtf8());
    qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
    // For user id 1000 this is "brightlore-1000", the entry the service would choose first.
    const QString tmpFolder = tmp.filePath(QStringLiteral("brightlore-%1").arg(::getuid()));
    if (tmpEntry == QLatin1String("file")) {
        QFile taken(tmpFolder);
        QVERIFY(taken.open(QIODevice::WriteOnly));
    } else if (tmpEntry == QLatin1String("open-folder")) {
        QVERIFY(QDir().mkdir(tmpFolder));
        // Qt writes permissions as hex digits for owner, user, group and others, so 0x7777 is mode
        // 0777. It is set after mkdir because the umask would have taken bits away.
        QVERIFY(QFile::setPermissions(tmpFolder, QFileDevice::Permissions(0x7777)));
    }

    SingleInstanceService service(QStringLiteral("brightlore"));
    const QString folder = QFileInfo(service.lockPath()).absolutePath();
    QVERIFY(service.acquire());
    // Never the shared temporary folder itself.
    QVERIFY(!QFile::exists(tmp.filePath(QStringLiteral("brightlore.lock"))));
    // With nothing in the way the folder below the temporary one is used; a file or an open folder
    // there sends the lock to "brightlore-runtime" in the cache.
    QCOMPARE(folder, tmpEntry.isEmpty() ? tmpFolder : cache.filePath(QStringLiteral("brightlore-runtime")));
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0700));
    // Both folders vanish with this test, and later QTemporaryDir objects would otherwise look for
    // their place below the deleted one.
    qunsetenv("TMPDIR");
    qunsetenv("XDG_CACHE_HOME");
}

QTEST_MAIN(TestSingleInstanceService)
#include "tst_single_instance_service.moc"
