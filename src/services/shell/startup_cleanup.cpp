#include "services/shell/startup_cleanup.h"

#include "core/db_path_provider.h"
#include "platform/contained_folder.h"
#include "platform/secure_store_backend.h"
#include "services/bundles/course_bundle_service.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
// A regular file (never a link) of this user.
bool isOwnRegularFile(const QString &path)
{
#ifdef Q_OS_WIN
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink();
#else
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid();
#endif
}

void removeFileNoted(const QString &path, QStringList &removed)
{
    if (QFile::remove(path))
        removed << path;
    else
        qWarning().noquote() << "Could not remove the leftover" << path;
}
} // namespace

StartupCleanup::Places StartupCleanup::placesFor(const QString &databasePath)
{
    Places places;
    places.databasePath = databasePath;
    const QString documents = DbPathProvider::documentsFolder();
    if (!documents.isEmpty())
        places.downloadsRoot = QDir(documents).filePath(QStringLiteral("downloaded_courses"));
    places.tempFolder = QDir::tempPath();
    places.atomicFiles = EncryptedFileStore::defaultFiles();
    return places;
}

QStringList StartupCleanup::removeLeftovers(const Places &places, const QDateTime &now)
{
    QStringList removed;
    // The staging copy of a restore that did not finish: the database in
    // place is whole (the copy is renamed over it in one step, or not at all).
    if (!places.databasePath.isEmpty()) {
        const QString staging = places.databasePath + QStringLiteral(".restoring");
        for (const char *suffix : {"", "-journal", "-wal", "-shm"}) {
            const QString path = staging + QLatin1String(suffix);
            if (isOwnRegularFile(path))
                removeFileNoted(path, removed);
        }
    }
    // Course folders whose extraction never finished: nothing refers to them.
    if (!places.downloadsRoot.isEmpty()) {
        const QDir downloads(places.downloadsRoot);
        const QStringList names = downloads.entryList(
            {QStringLiteral("*") + CourseBundleService::kExtractingSuffix},
            QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
        for (const QString &name : names) {
            const QString path = downloads.filePath(name);
            QString error;
            if (ContainedFolder::removeTree(path, &error))
                removed << path;
            else
                qWarning().noquote() << "Could not remove the unfinished course folder" << path << error;
        }
    }
    // Bundle archives of a download, an install or an upload that never
    // finished.
    if (!places.tempFolder.isEmpty()) {
        const QDir temp(places.tempFolder);
        const QStringList names = temp.entryList({QStringLiteral("bundle_*.zip")}, QDir::Files | QDir::Hidden);
        for (const QString &name : names) {
            const QString path = temp.filePath(name);
            const QFileInfo info(path);
            if (!isOwnRegularFile(path) || info.lastModified().secsTo(now) < kTempArchiveAgeSecs)
                continue;
            removeFileNoted(path, removed);
        }
    }
    // The key store's temporary copies: the store in place is whole (a write
    // renames its copy over it in one step, or not at all). One running copy
    // per data folder (the lock is taken before this runs) writes them.
    for (const QString &file : places.atomicFiles) {
        for (const QString &path : unfinishedAtomicWrites(file))
            if (isOwnRegularFile(path))
                removeFileNoted(path, removed);
    }
    if (!removed.isEmpty())
        qInfo().noquote() << "Removed leftovers of an earlier run:" << removed.join(QStringLiteral(", "));
    return removed;
}

QStringList StartupCleanup::removeLeftoversOnce(const Places &places)
{
    static QMutex mutex;
    static QSet<QString> done;
    {
        QMutexLocker lock(&mutex);
        const QString key = QFileInfo(places.databasePath).absoluteFilePath();
        if (done.contains(key))
            return {};
        done.insert(key);
    }
    return removeLeftovers(places);
}
