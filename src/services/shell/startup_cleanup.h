#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

// What a program ended mid-way (a crash, a power cut) leaves of this
// program's own: the staging copy of a restore beside the database, course
// folders still under their temporary extraction name, downloaded or built
// bundle archives in the temporary folder, and the key store's temporary
// files of a write that was never renamed into place. Start-up removes them; the
// user's files are never touched.
namespace StartupCleanup {

struct Places {
    QString databasePath;   // "<it>.restoring" and its journal files; the exports it records
    QString downloadsRoot;  // "downloaded_courses": folders ending in ".extracting"
    QString tempFolder;     // "bundle_<name>_<digits>.zip" of this user
    QStringList atomicFiles; // the key store's files: their unfinished "<file>.tmp-…" writes
};

// The partial copies of database exports ("<chosen name>.exporting-<random>",
// beside the file the user chose, anywhere) are recorded in a list beside
// the database before they are made and dropped from it once renamed or
// removed: what a killed export left is found there at the next start.
void recordExport(const QString &databasePath, const QString &partialPath);
void forgetExport(const QString &databasePath, const QString &partialPath);

// Archives in the shared temporary folder may belong to another running copy
// of the program (another data folder of the same user): only those left
// untouched this long go.
constexpr qint64 kTempArchiveAgeSecs = 60 * 60;

// The places of the installed program for `databasePath`.
Places placesFor(const QString &databasePath);

// Removes the leftovers; returns what it removed. Never throws: what cannot
// be removed stays and is logged.
QStringList removeLeftovers(const Places &places, const QDateTime &now = QDateTime::currentDateTimeUtc());

// The same, at most once per database file in this process: a restart after
// a restore comes while the earlier services may still be winding down.
QStringList removeLeftoversOnce(const Places &places);

} // namespace StartupCleanup
