#pragma once

#include <QString>

// A real database file with rows over many pages, and the damage a disk
// fault does to one of them.
namespace DamagedDatabase {

// Writes a database at `path` holding the administrator and `students`
// students, one session and `messages` messages in it (a few hundred bytes
// each), then closes it so that everything is in the file itself.
void write(const QString &path, int students, int messages);

// A page of `table` read from the file (a leaf; `nth` counts them from 0)
// and the rows on it.
struct Page {
    int number = 0;
    int rows = 0;
};
Page leafOf(const QString &path, const QString &table, int nth = 0);

// Overwrites page `number` with garbage in place, keeping the file's time
// stamp as a fault of the disk would.
void overwritePage(const QString &path, int number);

// The number of rows of `table` in the database file at `path`.
qint64 rowCount(const QString &path, const QString &table);
// "ok" when SQLite finds the file sound.
QString integrity(const QString &path);

} // namespace DamagedDatabase
