// What a commit costs the thread that makes it, and what survives a crash:
// every file SQLite opens in this process goes through a shim of the default
// file system that counts the flushes to the disk.
#include "core/errors.h"
#include "db/app_database.h"
#include "db/database_errors.h"
#include "db/worker_write.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QThread>
#include <QTemporaryDir>

#include <cstdio>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace {

std::atomic<int> g_syncs{0};
sqlite3_vfs *g_real = nullptr;

// A file of the shim: the real file's handle follows it in the same block.
struct CountedFile {
    sqlite3_file base;
    sqlite3_file *real;
};

sqlite3_file *realOf(sqlite3_file *f) { return reinterpret_cast<CountedFile *>(f)->real; }

int cClose(sqlite3_file *f) { return realOf(f)->pMethods->xClose(realOf(f)); }
int cRead(sqlite3_file *f, void *b, int n, sqlite3_int64 o) { return realOf(f)->pMethods->xRead(realOf(f), b, n, o); }
int cWrite(sqlite3_file *f, const void *b, int n, sqlite3_int64 o)
{
    return realOf(f)->pMethods->xWrite(realOf(f), b, n, o);
}
int cTruncate(sqlite3_file *f, sqlite3_int64 s) { return realOf(f)->pMethods->xTruncate(realOf(f), s); }
int cSync(sqlite3_file *f, int flags)
{
    ++g_syncs;
    return realOf(f)->pMethods->xSync(realOf(f), flags);
}
int cFileSize(sqlite3_file *f, sqlite3_int64 *s) { return realOf(f)->pMethods->xFileSize(realOf(f), s); }
int cLock(sqlite3_file *f, int l) { return realOf(f)->pMethods->xLock(realOf(f), l); }
int cUnlock(sqlite3_file *f, int l) { return realOf(f)->pMethods->xUnlock(realOf(f), l); }
int cCheckReserved(sqlite3_file *f, int *r) { return realOf(f)->pMethods->xCheckReservedLock(realOf(f), r); }
int cFileControl(sqlite3_file *f, int op, void *a) { return realOf(f)->pMethods->xFileControl(realOf(f), op, a); }
int cSectorSize(sqlite3_file *f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int cDevice(sqlite3_file *f) { return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f)); }
int cShmMap(sqlite3_file *f, int i, int s, int e, void volatile **p)
{
    return realOf(f)->pMethods->xShmMap(realOf(f), i, s, e, p);
}
int cShmLock(sqlite3_file *f, int o, int n, int fl) { return realOf(f)->pMethods->xShmLock(realOf(f), o, n, fl); }
void cShmBarrier(sqlite3_file *f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
int cShmUnmap(sqlite3_file *f, int d) { return realOf(f)->pMethods->xShmUnmap(realOf(f), d); }
int cFetch(sqlite3_file *f, sqlite3_int64 o, int n, void **p) { return realOf(f)->pMethods->xFetch(realOf(f), o, n, p); }
int cUnfetch(sqlite3_file *f, sqlite3_int64 o, void *p) { return realOf(f)->pMethods->xUnfetch(realOf(f), o, p); }

const sqlite3_io_methods kCountedMethods = {3,          cClose,         cRead,        cWrite,      cTruncate,
                                            cSync,      cFileSize,      cLock,        cUnlock,     cCheckReserved,
                                            cFileControl, cSectorSize,  cDevice,      cShmMap,     cShmLock,
                                            cShmBarrier, cShmUnmap,     cFetch,       cUnfetch};

int countedOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *outFlags)
{
    auto *counted = reinterpret_cast<CountedFile *>(f);
    counted->real = reinterpret_cast<sqlite3_file *>(counted + 1);
    const int rc = g_real->xOpen(g_real, name, counted->real, flags, outFlags);
    counted->base.pMethods = counted->real->pMethods ? &kCountedMethods : nullptr;
    return rc;
}

sqlite3_vfs g_counting;

// Installs the shim as the default file system, once.
void installCountingVfs()
{
    if (g_real)
        return;
    g_real = sqlite3_vfs_find(nullptr);
    g_counting = *g_real;
    g_counting.zName = "counting";
    g_counting.szOsFile = int(sizeof(CountedFile)) + g_real->szOsFile;
    g_counting.xOpen = countedOpen;
    g_counting.pAppData = nullptr;
    sqlite3_vfs_register(&g_counting, 1);
}

// A session with an empty tutor answer; its session and message ids.
std::pair<qint64, qint64> addSessionWithAnswer(AppDatabase &db)
{
    const qint64 session = db.insert(ChatSessionsCompanion::insert(1, 1, QStringLiteral("1.2")));
    ChatMessagesCompanion row = ChatMessagesCompanion::insert(session, QStringLiteral("assistant"), QString());
    row.action = OptText(QStringLiteral("learn"));
    return {session, db.insert(row)};
}

QString storedContent(const QString &file, qint64 messageId)
{
    sqlite3 *handle = nullptr;
    if (sqlite3_open_v2(file.toUtf8().constData(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(handle);
        return QStringLiteral("<cannot open>");
    }
    sqlite3_stmt *st = nullptr;
    QString content = QStringLiteral("<no row>");
    if (sqlite3_prepare_v2(handle, "SELECT content FROM chat_messages WHERE id = ?", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, messageId);
        if (sqlite3_step(st) == SQLITE_ROW)
            content = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
    sqlite3_close(handle);
    return content;
}
} // namespace

class TestDatabaseDurability : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { installCountingVfs(); }
    void streamedWritesWaitForNoFlush();
    void aCrashKeepsTheLastCommit();
    void fileGoneWhileOpen_data();
    void fileGoneWhileOpen();
    void workerWriteWhileFileGone_data() { fileGoneWhileOpen_data(); }
    void workerWriteWhileFileGone();
    void fileChangedUnderASessionThenRestart_data();
    void fileChangedUnderASessionThenRestart();
    void checkpointsRunOffTheEventLoop_data();
    void checkpointsRunOffTheEventLoop();
    void logStaysBoundedOverLongWrites();
};

// A streamed answer is written every 80 ms; no commit of it waits for the disk.
void TestDatabaseDurability::streamedWritesWaitForNoFlush()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    const qint64 message = addSessionWithAnswer(db).second;
    const int before = g_syncs;
    QString text;
    for (int flush = 0; flush < 200; ++flush) {
        text += QStringLiteral("so that $x_{%1} = \\frac{%1}{2}$ holds, ").arg(flush);
        db.updateChatMessageContent(message, text);
    }
    QCOMPARE(g_syncs - before, 0);
    QCOMPARE(db.select(QStringLiteral("PRAGMA journal_mode")).front().readText(QStringLiteral("journal_mode")),
             QStringLiteral("wal"));
    // The shim sees flushes where they are due: a checkpoint writes the log
    // into the file and flushes both.
    db.select(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    QVERIFY(g_syncs - before > 0);
}

// The program ends without closing the file (a crash): what it committed
// last is there when the file is opened again.
void TestDatabaseDurability::aCrashKeepsTheLastCommit()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    const auto [session, message] = addSessionWithAnswer(db);
    db.updateChatMessageContent(message, QStringLiteral("first flush"));
    db.updateChatMessageContent(message, QStringLiteral("first flush, second flush"));

    // The files as the crashed program left them, taken while it still holds them.
    const QString copy = t.dir.filePath(QStringLiteral("after-crash.db"));
    for (const char *suffix : {"", "-wal"}) {
        const QString from = t.path() + QLatin1String(suffix);
        if (QFile::exists(from))
            QVERIFY(QFile::copy(from, copy + QLatin1String(suffix)));
    }
    QCOMPARE(storedContent(copy, message), QStringLiteral("first flush, second flush"));
    // Opened by the program again, the database reads the same.
    AppDatabase reopened(copy);
    const std::vector<ChatMessage> messages = reopened.getMessagesForSession(session);
    QCOMPARE(messages.size(), size_t(1));
    QCOMPARE(messages.front().content, QStringLiteral("first flush, second flush"));
}

void TestDatabaseDurability::fileGoneWhileOpen_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("untouched") << "";
    QTest::newRow("file deleted") << "delete";
    QTest::newRow("folder removed") << "folder";
    QTest::newRow("another file moved over it") << "replace";
}

// The file deleted or replaced while a session writes: the writes after it
// fail instead of going to a file nobody can reach, the loss is told once,
// and what was open is saved whole to a new file.
void TestDatabaseDurability::fileGoneWhileOpen()
{
    QFETCH(QString, change);
    QTemporaryDir home;
    const QString folder = home.filePath(QStringLiteral("Documents"));
    QVERIFY(QDir().mkpath(folder));
    const QString path = QDir(folder).filePath(QStringLiteral("brightlore.db"));
    AppDatabase db(path);
    QSignalSpy lost(&db, &AppDatabase::fileLost);
    const auto [session, message] = addSessionWithAnswer(db);
    db.updateChatMessageContent(message, QStringLiteral("written before"));

    if (change == QLatin1String("delete")) {
        QVERIFY(QFile::remove(path));
    } else if (change == QLatin1String("folder")) {
        QVERIFY(QDir(folder).removeRecursively());
    } else if (change == QLatin1String("replace")) {
        const QString other = home.filePath(QStringLiteral("other.db"));
        AppDatabase(other).createUser(QStringLiteral("someone"), QStringLiteral("h"), QStringLiteral("student"));
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
    }
    const bool gone = !change.isEmpty();
    bool refused = false;
    for (int turn = 0; turn < 3; ++turn) {
        try {
            db.insert(ChatMessagesCompanion::insert(session, QStringLiteral("user"), QStringLiteral("a turn")));
            db.markSessionChanged(session);
        } catch (const std::exception &) {
            refused = true;
        }
    }
    QCOMPARE(refused, gone);
    QCOMPARE(db.isFileLost(), gone);
    QTRY_COMPARE(lost.count(), gone ? 1 : 0);
    // What was committed before reads as it was; nothing of the refused turns stays.
    const std::vector<ChatMessage> messages = db.getMessagesForSession(session);
    QCOMPARE(messages.size(), size_t(gone ? 1 : 4));
    QCOMPARE(messages.front().content, QStringLiteral("written before"));

    const QString saved = home.filePath(QStringLiteral("saved.db"));
    db.saveCopyTo(saved);
    QVERIFY_THROWS_EXCEPTION(StateError, db.saveCopyTo(saved));
    AppDatabase copy(saved);
    QCOMPARE(copy.getMessagesForSession(session).size(), messages.size());
    QCOMPARE(copy.getMessagesForSession(session).front().content, QStringLiteral("written before"));
    // The copy is a working database of its own.
    copy.insert(ChatMessagesCompanion::insert(session, QStringLiteral("user"), QStringLiteral("after restore")));
    QCOMPARE(copy.getMessagesForSession(session).size(), messages.size() + 1);
}

// A long write on a worker thread's own connection: it lands in the open
// file and the opening connection's watchers hear of it; with the file gone
// or replaced meanwhile it is refused as the opening connection's own writes
// are, and no file is made at the path.
void TestDatabaseDurability::workerWriteWhileFileGone()
{
    QFETCH(QString, change);
    QTemporaryDir home;
    const QString folder = home.filePath(QStringLiteral("Documents"));
    QVERIFY(QDir().mkpath(folder));
    const QString path = QDir(folder).filePath(QStringLiteral("brightlore.db"));
    AppDatabase db(path);
    const auto [session, message] = addSessionWithAnswer(db);
    db.updateChatMessageContent(message, QStringLiteral("written before"));
    QSet<qint64> announced;
    const Subscription rows =
        db.watchRowIds(ChatMessage::table().name, [&](const QSet<qint64> &ids) { announced.unite(ids); });

    QString other;
    if (change == QLatin1String("delete")) {
        QVERIFY(QFile::remove(path));
    } else if (change == QLatin1String("folder")) {
        QVERIFY(QDir(folder).removeRecursively());
    } else if (change == QLatin1String("replace")) {
        other = home.filePath(QStringLiteral("other.db"));
        const qint64 otherSession = addSessionWithAnswer(*std::make_unique<AppDatabase>(other)).first;
        QCOMPARE(otherSession, session);
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
    }
    const bool gone = !change.isEmpty();

    QThread *const eventLoop = QThread::currentThread();
    std::atomic<int> onWorker{0};
    auto write = [&onWorker, eventLoop, message](AppDatabase &on) {
        if (QThread::currentThread() != eventLoop)
            ++onWorker;
        on.updateChatMessageContent(message, QStringLiteral("a long answer"));
        return QSet<qint64>{message};
    };
    bool refused = false;
    try {
        runTask(WorkerWrite::run(db, ChatMessage::table().name, write));
    } catch (const std::exception &) {
        refused = true;
    }
    QCOMPARE(refused, gone);
    QCOMPARE(db.isFileLost(), gone);
    QCOMPARE(onWorker.load(), gone ? 0 : 1);
    QCOMPARE(announced, gone ? QSet<qint64>() : QSet<qint64>{message});
    QCOMPARE(db.getMessagesForSession(session).front().content,
             gone ? QStringLiteral("written before") : QStringLiteral("a long answer"));
    // Nothing made where the file was.
    QCOMPARE(QFile::exists(path), change.isEmpty() || change == QLatin1String("replace"));
    QCOMPARE(QDir(folder).exists(), change != QLatin1String("folder"));
}

void TestDatabaseDurability::fileChangedUnderASessionThenRestart_data()
{
    QTest::addColumn<QString>("change");
    // Turns long enough that the log was put into the file (by a checkpoint
    // on its own thread) before the change.
    QTest::addColumn<bool>("longTurns");
    QTest::newRow("untouched") << "" << false;
    QTest::newRow("a backup moved over it") << "moved-over" << false;
    QTest::newRow("renamed away") << "renamed" << false;
    QTest::newRow("a backup copied over it in place") << "copied-over" << false;
    QTest::newRow("deleted") << "deleted" << false;
    QTest::newRow("untouched, after a checkpoint") << "" << true;
    QTest::newRow("a backup moved over it, after a checkpoint") << "moved-over" << true;
    QTest::newRow("renamed away, after a checkpoint") << "renamed" << true;
    QTest::newRow("a backup copied over it in place, after a checkpoint") << "copied-over" << true;
}

namespace {
QString integrityOf(AppDatabase &db)
{
    return db.select(QStringLiteral("PRAGMA integrity_check")).front().readText(QStringLiteral("integrity_check"));
}

QStringList contentsOf(AppDatabase &db)
{
    QStringList out;
    for (const SqlRow &row : db.select(QStringLiteral("SELECT content FROM chat_messages ORDER BY id")))
        out << row.readText(QStringLiteral("content"));
    return out;
}

QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

// The file at the database's path changes while a session writes, and the
// program then ends as usual and starts again: the file found at the path
// opens exactly as it was put there (the session's log is never applied to
// it), a file renamed away holds everything committed before, and a copy
// put over the file in place is not written over.
void TestDatabaseDurability::fileChangedUnderASessionThenRestart()
{
    QFETCH(QString, change);
    QFETCH(bool, longTurns);
    QTemporaryDir home;
    const QString path = home.filePath(QStringLiteral("brightlore.db"));
    const QString renamed = home.filePath(QStringLiteral("renamed.db"));

    // A backup with a session of its own, large enough to span many pages.
    const QString backup = home.filePath(QStringLiteral("backup.db"));
    QStringList backupContents;
    {
        AppDatabase other(backup);
        const qint64 session = other.insert(ChatSessionsCompanion::insert(1, 1, QStringLiteral("9.9")));
        other.transaction([&] {
            for (int i = 0; i < 200; ++i) {
                backupContents << QStringLiteral("backup turn %1 ").arg(i).repeated(40);
                other.insert(ChatMessagesCompanion::insert(session, QStringLiteral("user"), backupContents.last()));
            }
        });
    }
    QVERIFY(!QFile::exists(backup + QStringLiteral("-wal")));
    const QByteArray backupBytes = bytesOf(backup);

    QStringList written;
    {
        AppDatabase db(path);
        const qint64 session = db.insert(ChatSessionsCompanion::insert(1, 1, QStringLiteral("1.2")));
        // Turns of a session, each its own commit, all still in the log, or
        // (long turns) put into the file but for the last.
        std::atomic<int> checkpoints{0};
        db.setCheckpointObserver([&checkpoints](const AppDatabase::CheckpointDone &) { ++checkpoints; });
        for (int i = 0; i < 6; ++i) {
            written << QStringLiteral("turn %1 ").arg(i).repeated(longTurns ? 120000 : 300);
            db.insert(ChatMessagesCompanion::insert(session, QStringLiteral("user"), written.last()));
            db.waitForCheckpoint();
        }
        QCOMPARE(checkpoints.load() > 0, longTurns);
        QVERIFY(QFileInfo(path + QStringLiteral("-wal")).size() > 0);

        const QByteArray from = QFile::encodeName(backup);
        const QByteArray to = QFile::encodeName(path);
        if (change == QLatin1String("moved-over")) {
            QCOMPARE(::rename(from.constData(), to.constData()), 0);
        } else if (change == QLatin1String("renamed")) {
            QCOMPARE(::rename(to.constData(), QFile::encodeName(renamed).constData()), 0);
        } else if (change == QLatin1String("copied-over")) {
            // As `cp backup.db brightlore.db` does it: the same file, emptied and written.
            QFile target(path);
            QVERIFY(target.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(target.write(backupBytes), backupBytes.size());
        } else if (change == QLatin1String("deleted")) {
            QVERIFY(QFile::remove(path));
        }
        // The session goes on writing.
        bool refused = false;
        for (int i = 0; i < 3; ++i) {
            try {
                db.insert(ChatMessagesCompanion::insert(session, QStringLiteral("user"), QStringLiteral("later")));
            } catch (const DatabaseFileLostError &e) {
                refused = true;
                // The failure names the file, not the engine's refusal.
                QVERIFY2(e.message().contains(QDir::toNativeSeparators(path)), qPrintable(e.message()));
            }
        }
        QCOMPARE(refused, !change.isEmpty());
        QCOMPARE(db.isFileOverwritten(), change == QLatin1String("copied-over"));
        if (change.isEmpty())
            written << QStringLiteral("later") << QStringLiteral("later") << QStringLiteral("later");
    } // the program ends as usual

    // Nothing of the session's log is left beside a file it did not write.
    if (!change.isEmpty()) {
        QVERIFY(!QFile::exists(path + QStringLiteral("-wal")));
        QVERIFY(!QFile::exists(path + QStringLiteral("-shm")));
    }
    if (change == QLatin1String("moved-over") || change == QLatin1String("copied-over"))
        QVERIFY(bytesOf(path) == backupBytes);
    if (change == QLatin1String("renamed")) {
        // Everything committed before the rename went with the file.
        AppDatabase away(renamed);
        QCOMPARE(integrityOf(away), QStringLiteral("ok"));
        QCOMPARE(contentsOf(away), written);
    }

    // The next start opens the file at the path as it is.
    AppDatabase next(path);
    QCOMPARE(integrityOf(next), QStringLiteral("ok"));
    if (change.isEmpty())
        QCOMPARE(contentsOf(next), written);
    else if (change == QLatin1String("moved-over") || change == QLatin1String("copied-over"))
        QCOMPARE(contentsOf(next), backupContents);
    else
        QCOMPARE(contentsOf(next), QStringList());
}

void TestDatabaseDurability::checkpointsRunOffTheEventLoop_data()
{
    QTest::addColumn<bool>("onWorker");
    QTest::newRow("a long answer written on a worker") << true;
    QTest::newRow("many commits of the event loop") << false;
}

// Once the log holds many frames it is put into the file, never by the
// event loop's own connection: a thread of its own checkpoints it. The
// event loop's commits then go on (the file is still known as ours), and a
// crash right after loses nothing.
void TestDatabaseDurability::checkpointsRunOffTheEventLoop()
{
    QFETCH(bool, onWorker);
    TempDatabase t;
    AppDatabase &db = *t.db;
    const auto [session, message] = addSessionWithAnswer(db);
    const qint64 other = db.insert(ChatMessagesCompanion::insert(session, QStringLiteral("user"), QStringLiteral("q")));
    // No automatic checkpoint on the event loop's connection.
    QCOMPARE(db.select(QStringLiteral("PRAGMA wal_autocheckpoint")).front().readInt(QStringLiteral("wal_autocheckpoint")),
             0);

    std::mutex mutex;
    std::vector<std::pair<QThread *, AppDatabase::CheckpointDone>> seen;
    db.setCheckpointObserver([&](const AppDatabase::CheckpointDone &done) {
        const std::lock_guard lock(mutex);
        seen.emplace_back(QThread::currentThread(), done);
    });
    const auto seenCount = [&] {
        const std::lock_guard lock(mutex);
        return seen.size();
    };
    const qint64 fileBefore = QFileInfo(t.path()).size();

    // About 5 MB: well over the 1000 frames of 4 KiB that start a checkpoint.
    const QString longAnswer = QStringLiteral("$\\frac{1}{2} + \\frac{1}{4}$ 先通分 ").repeated(5 * 1000 * 1000 / 30);
    if (onWorker) {
        auto write = [message, longAnswer](AppDatabase &on) {
            on.updateChatMessageContent(message, longAnswer);
            return QSet<qint64>{message};
        };
        runTask(WorkerWrite::run(db, ChatMessage::table().name, write));
    } else {
        // The answer growing in commits of the event loop, as a stream writes it.
        for (int part = 1; part <= 2; ++part)
            db.updateChatMessageContent(message, longAnswer.left(longAnswer.size() * part / 2));
    }
    // Asked for by the commit that filled the log, on this thread.
    db.waitForCheckpoint();
    QVERIFY(seenCount() > 0);
    {
        const std::lock_guard lock(mutex);
        for (const auto &[thread, done] : seen)
            QVERIFY(thread != QThread::currentThread());
        // The last one put the whole log into the file.
        QVERIFY2(seen.back().second.logFrames >= 1000, qPrintable(QString::number(seen.back().second.logFrames)));
        QCOMPARE(seen.back().second.copiedFrames, seen.back().second.logFrames);
    }
    QVERIFY(QFileInfo(t.path()).size() > fileBefore + 4 * 1000 * 1000);

    // The checkpoint's write is ours: the next commit is not refused.
    db.updateChatMessageContent(other, QStringLiteral("after the checkpoint"));
    QVERIFY(!db.isFileLost());
    // Killed now: the files as they are hold both.
    const QString copy = t.dir.filePath(QStringLiteral("after-crash.db"));
    for (const char *suffix : {"", "-wal"})
        QVERIFY(QFile::copy(t.path() + QLatin1String(suffix), copy + QLatin1String(suffix)));
    QCOMPARE(storedContent(copy, message).size(), longAnswer.size());
    QVERIFY(storedContent(copy, message) == longAnswer);
    QCOMPARE(storedContent(copy, other), QStringLiteral("after the checkpoint"));
}

// Long answers written one after another: the log is put into the file as
// they come, so its file stays near the length of a few of them instead of
// growing with every answer.
void TestDatabaseDurability::logStaysBoundedOverLongWrites()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    const qint64 session = addSessionWithAnswer(db).first;
    constexpr int kAnswers = 12;
    constexpr qint64 kAnswerBytes = 1500 * 1000;
    qint64 longestLog = 0;
    QStringList answers;
    for (int i = 0; i < kAnswers; ++i) {
        ChatMessagesCompanion row = ChatMessagesCompanion::insert(session, QStringLiteral("assistant"), QString());
        row.action = OptText(QStringLiteral("learn"));
        const qint64 message = db.insert(row);
        answers << QStringLiteral("answer %1: ").arg(i, 2).repeated(kAnswerBytes / 11);
        auto write = [message, text = answers.last()](AppDatabase &on) {
            on.updateChatMessageContent(message, text);
            return QSet<qint64>{message};
        };
        runTask(WorkerWrite::run(db, ChatMessage::table().name, write));
        db.waitForCheckpoint();
        longestLog = std::max(longestLog, QFileInfo(t.path() + QStringLiteral("-wal")).size());
    }
    // Left alone the log would hold all twelve (over 18 MB); a checkpoint
    // starts past 1000 frames (about 4 MB), and the log is reused from its
    // start after it.
    QVERIFY2(longestLog < 4 * kAnswerBytes + (4 << 20), qPrintable(QString::number(longestLog)));
    QVERIFY(QFileInfo(t.path()).size() > kAnswers * kAnswerBytes);

    QStringList stored;
    for (const ChatMessage &m : db.getMessagesForSession(session))
        if (!m.content.isEmpty())
            stored << m.content;
    QVERIFY(stored == answers);
    t.reopen();
    QCOMPARE(t.db->select(QStringLiteral("PRAGMA integrity_check")).front().readText(QStringLiteral("integrity_check")),
             QStringLiteral("ok"));
    QCOMPARE(t.db->getMessagesForSession(session).size(), size_t(kAnswers + 1));
}

QTEST_GUILESS_MAIN(TestDatabaseDurability)
#include "tst_database_durability.moc"
