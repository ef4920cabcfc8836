/*
 * Checks a lock file that admits one holder per name and folder: acquire() has to succeed for the
 * first holder and fail for a second, and also fail where the lock file cannot properly be made.
 * Two service objects inside the one test process play the rival programs, so the lock must
 * conflict between objects as well. Explicit folders come from a QTemporaryDir, while the last
 * test lets the service find its folder through the environment.
 */
#include "services/single_instance_service.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

class TestSingleInstanceService : public QObject {
    Q_OBJECT
private slots:
    void secondHolderIsRefused();
    void lockFreedWhenHolderEnds();
    void leftoverFileIsEmptiedAndLocked();
    void refusedWithoutWritableFolder_data();
    void refusedWithoutWritableFolder();
    void defaultLockLivesInRuntimeFolder();
};

void TestSingleInstanceService::secondHolderIsRefused()
{
    QTemporaryDir dir;
    SingleInstanceService first(QStringLiteral("brightlore"), dir.path());
    SingleInstanceService second(QStringLiteral("brightlore"), dir.path());
    // The path is folder, name and ".lock", and can be read before acquire() is called.
    QCOMPARE(first.lockPath(), dir.filePath(QStringLiteral("brightlore.lock")));
    QVERIFY(first.acquire());
    QVERIFY(!second.acquire());
    QVERIFY(!second.isHeld());
    // Asking again in the holding process keeps the lock.
    QVERIFY(first.acquire());
    // Asked again because the repeated acquire() on first must not have let go of the lock on the
    // way.
    QVERIFY(!second.acquire());
    // Another name is another lock.
    SingleInstanceService other(QStringLiteral("other"), dir.path());
    QVERIFY(other.acquire());
}

void TestSingleInstanceService::lockFreedWhenHolderEnds()
{
    QTemporaryDir dir;
    {
        // The inner scope destroys first before next asks; no release call is made, so the
        // destructor has to free the lock.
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
        QFile leftover(path);
        QVERIFY(leftover.open(QIODevice::WriteOnly));
        leftover.write("12345\n");
    }
    SingleInstanceService service(QStringLiteral("brightlore"), dir.path());
    QVERIFY(service.acquire());
    // The six bytes of "12345\n" are gone once the lock is taken.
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
}

void TestSingleInstanceService::refusedWithoutWritableFolder()
{
    QFETCH(QString, setup);
    QTemporaryDir dir;
    QString folder = dir.path();
    const QString target = dir.filePath(QStringLiteral("elsewhere"));
    // A setup value without its own branch falls into the symbolic link case, so a new data row
    // needs a branch here.
    if (setup == QLatin1String("missing")) {
        folder = dir.filePath(QStringLiteral("no/such/folder"));
    } else if (setup == QLatin1String("readonly")) {
        if (::geteuid() == 0)
            QSKIP("root writes into read-only folders");
        // Read and execute let the owner list and enter the folder, but no file can be created in
        // it.
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    } else {
        // Another user's link must not make us create or empty its target.
        QFile victim(target);
        QVERIFY(victim.open(QIODevice::WriteOnly));
        victim.write("keep me");
        victim.close();
        QVERIFY(QFile::link(target, dir.filePath(QStringLiteral("brightlore.lock"))));
    }
    SingleInstanceService service(QStringLiteral("brightlore"), folder);
    QVERIFY(!service.acquire());
    QVERIFY(!service.isHeld());
    // Gives write permission back before dir goes out of scope, since deleting entries in a folder
    // needs it.
    if (setup == QLatin1String("readonly"))
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (setup == QLatin1String("symlink")) {
        QFile victim(target);
        QVERIFY(victim.open(QIODevice::ReadOnly));
        // A refusal alone is not enough: opening the link with truncation would already have
        // emptied the target.
        QCOMPARE(victim.readAll(), QByteArray("keep me"));
    }
}

void TestSingleInstanceService::defaultLockLivesInRuntimeFolder()
{
    QTemporaryDir runtime;
    QVERIFY(QFile::setPermissions(runtime.path(),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    // Set before the service is constructed without a folder argument, so that the path can come
    // from this variable.
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    SingleInstanceService service(QStringLiteral("brightlore"));
    QCOMPARE(service.lockPath(), runtime.filePath(QStringLiteral("brightlore.lock")));
    QVERIFY(service.acquire());
    // st_mode also carries the file type, which the mask 0777 strips before the comparison.
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(service.lockPath()).constData(), &info), 0);
    // Only its owner may open it.
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
}

QTEST_MAIN(TestSingleInstanceService)
#include "tst_single_instance_service.moc"
