#include "services/shell/startup_cleanup.h"

#include "core/db_path_provider.h"
#include "platform/contained_folder.h"
#include "platform/private_dir.h"
#include "platform/secure_store_backend.h"
#include "services/bundles/course_bundle_service.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSaveFile>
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

QMutex &exportsMutex()
{
    static QMutex mutex;
    return mutex;
}

QString exportsListPath(const QString &databasePath) { return databasePath + QStringLiteral(".exports"); }

QStringList readExports(const QString &databasePath)
{
    QFile file(exportsListPath(databasePath));
    // A few lines at most; anything larger is not ours to follow.
    if (!isOwnRegularFile(file.fileName()) || file.size() > 1024 * 1024 || !file.open(QIODevice::ReadOnly))
        return {};
    QStringList paths;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (!line.isEmpty())
            paths << QString::fromUtf8(line);
    return paths;
}

void writeExports(const QString &databasePath, const QStringList &paths)
{
    const QString listPath = exportsListPath(databasePath);
    if (paths.isEmpty()) {
        QFile::remove(listPath);
        return;
    }
    // The paths name the user's folders: owner-only.
    PrivateDir::createOwnerOnlyFile(listPath);
    QSaveFile file(listPath);
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning().noquote() << "Could not record the export in" << listPath << file.errorString();
        return;
    }
    file.write(paths.join(u'\n').toUtf8() + '\n');
    if (!file.commit())
        qWarning().noquote() << "Could not record the export in" << listPath << file.errorString();
}
} // namespace

void StartupCleanup::recordExport(const QString &databasePath, const QString &partialPath)
{
    if (databasePath.isEmpty())
        return;
    QMutexLocker lock(&exportsMutex());
    QStringList paths = readExports(databasePath);
    paths << QFileInfo(partialPath).absoluteFilePath();
    writeExports(databasePath, paths);
}

void StartupCleanup::forgetExport(const QString &databasePath, const QString &partialPath)
{
    if (databasePath.isEmpty())
        return;
    QMutexLocker lock(&exportsMutex());
    QStringList paths = readExports(databasePath);
    paths.removeAll(QFileInfo(partialPath).absoluteFilePath());
    writeExports(databasePath, paths);
}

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
    // Partial copies of exports that never finished (the program was
    // killed): only those recorded, and only files of the partial copy's
    // name, so a list edited by hand removes nothing else.
    if (!places.databasePath.isEmpty()) {
        QMutexLocker lock(&exportsMutex());
        for (const QString &partial : readExports(places.databasePath)) {
            if (!QFileInfo(partial).fileName().contains(QStringLiteral(".exporting-")))
                continue;
            for (const char *suffix : {"", "-journal", "-wal", "-shm"}) {
                const QString path = partial + QLatin1String(suffix);
                if (isOwnRegularFile(path))
                    removeFileNoted(path, removed);
            }
        }
        writeExports(places.databasePath, {});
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
            // Only names this program makes: a user's "bundle_x.zip" stays.
            if (!CourseBundleService::isTempBundleName(name))
                continue;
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
