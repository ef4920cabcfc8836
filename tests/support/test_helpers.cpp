/*
 * Manages a temporary database file and pumps the calling thread's event loop for a few rounds, a
 * condition or a time.
 */
#include "support/test_helpers.h"

#include "db/app_database.h"

#include <QCoreApplication>
#include <QElapsedTimer>

TempDatabase::TempDatabase()
{
    db = AppDatabase::openFile(path());
}

TempDatabase::~TempDatabase() = default;

QString TempDatabase::path() const
{
    return dir.filePath(QStringLiteral("brightlore.db"));
}

void TempDatabase::reopen()
{
    // The old database is destroyed first; assignment alone would open the new one while the old
    // still held the file.
    db.reset();
    db = AppDatabase::openFile(path());
}

void drainEvents()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

void spinUntil(const std::function<bool()> &condition, int limitMs)
{
    QElapsedTimer t;
    t.start();
    // A condition that already holds returns without processing events.
    while (!condition() && t.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void spinFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}
