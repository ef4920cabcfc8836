/*
 * Gives tests two ways to make a disk fail. The first mounts a tmpfs of limited size, which can be
 * filled to the last byte or remounted read-only, and works on Linux alone. The second registers
 * an SQLite VFS that wraps the default one and gives each file it opens a wrapper around the real
 * file. wOpen and wWrite compare the path with the failure that set and clear change under one
 * lock; the other file calls go straight on to the real file.
 */
#include "small_file_system.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMutex>

#include <sqlite3.h>

#include <cerrno>
#include <utility>

#ifdef Q_OS_LINUX
#include <sys/mount.h>
#endif

SmallFileSystem::~SmallFileSystem()
{
#ifdef Q_OS_LINUX
    // The folder is remembered only after a successful mount, so a failed one unmounts nothing
    // here. MNT_DETACH lets go of the mount even while files in it are still open.
    if (!m_folder.isEmpty())
        ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
#endif
}

bool SmallFileSystem::mount(const QString &folder, qint64 bytes)
{
#ifdef Q_OS_LINUX
    // The default of 2 * 1024 * 1024 bytes gives "size=2097152,mode=0700".
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData())
        != 0)
        return false;
    m_folder = folder;
    return true;
#else
    Q_UNUSED(folder);
    Q_UNUSED(bytes);
    return false;
#endif
}

void SmallFileSystem::fill()
{
    QFile filler(QDir(m_folder).filePath(QStringLiteral("filler")));
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    const QByteArray block(4096, 'x');
    // QFile buffers its writes, so the flush is what shows that the space has run out; a write
    // alone could still report success.
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    // The last partial block too.
    while (filler.write("x", 1) == 1 && filler.flush()) {
    }
}

bool SmallFileSystem::makeReadOnly()
{
#ifdef Q_OS_LINUX
    return ::mount("tmpfs", QFile::encodeName(m_folder).constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
#else
    return false;
#endif
}

// ---- SQLite's files with failures -------------------------------------------

namespace {
sqlite3_vfs *g_realFiles = nullptr;
sqlite3_vfs g_failingFiles;
QMutex g_failureLock;
FailingSqliteFiles::Failure g_failure = FailingSqliteFiles::Failure::None;
QByteArray g_failingPart;
// Kept per thread, so one thread's injected error is not reported to another; 0 means none.
thread_local int g_lastInjected = 0;

struct WrappedFile {
    // Must stay the first member: SQLite holds a pointer to it, which the functions below cast
    // back to the whole WrappedFile.
    sqlite3_file base;
    sqlite3_file *real;
    char path[1024]; // the failure is looked up at each write
};

sqlite3_file *realFileOf(sqlite3_file *f) { return reinterpret_cast<WrappedFile *>(f)->real; }

// The part may stand anywhere in the path, so "a.db" also matches "a.db-wal"; an empty part
// matches no file.
bool fullFor(sqlite3_file *f)
{
    QMutexLocker lock(&g_failureLock);
    return g_failure == FailingSqliteFiles::Failure::DiskFull && !g_failingPart.isEmpty()
           && QByteArray(reinterpret_cast<WrappedFile *>(f)->path).contains(g_failingPart);
}

int wClose(sqlite3_file *f) { return realFileOf(f)->pMethods->xClose(realFileOf(f)); }
int wRead(sqlite3_file *f, void *b, int n, sqlite3_int64 o) { return realFileOf(f)->pMethods->xRead(realFileOf(f), b, n, o); }
int wWrite(sqlite3_file *f, const void *b, int n, sqlite3_int64 o)
{
    if (fullFor(f)) {
        g_lastInjected = ENOSPC;
        return SQLITE_FULL;
    }
    return realFileOf(f)->pMethods->xWrite(realFileOf(f), b, n, o);
}
int wTruncate(sqlite3_file *f, sqlite3_int64 s) { return realFileOf(f)->pMethods->xTruncate(realFileOf(f), s); }
int wSync(sqlite3_file *f, int flags) { return realFileOf(f)->pMethods->xSync(realFileOf(f), flags); }
int wFileSize(sqlite3_file *f, sqlite3_int64 *s) { return realFileOf(f)->pMethods->xFileSize(realFileOf(f), s); }
int wLock(sqlite3_file *f, int l) { return realFileOf(f)->pMethods->xLock(realFileOf(f), l); }
int wUnlock(sqlite3_file *f, int l) { return realFileOf(f)->pMethods->xUnlock(realFileOf(f), l); }
int wCheckReserved(sqlite3_file *f, int *r) { return realFileOf(f)->pMethods->xCheckReservedLock(realFileOf(f), r); }
int wFileControl(sqlite3_file *f, int op, void *a) { return realFileOf(f)->pMethods->xFileControl(realFileOf(f), op, a); }
int wSectorSize(sqlite3_file *f) { return realFileOf(f)->pMethods->xSectorSize(realFileOf(f)); }
int wDevice(sqlite3_file *f) { return realFileOf(f)->pMethods->xDeviceCharacteristics(realFileOf(f)); }
int wShmMap(sqlite3_file *f, int i, int s, int e, void volatile **p)
{
    return realFileOf(f)->pMethods->xShmMap(realFileOf(f), i, s, e, p);
}
int wShmLock(sqlite3_file *f, int o, int n, int fl) { return realFileOf(f)->pMethods->xShmLock(realFileOf(f), o, n, fl); }
void wShmBarrier(sqlite3_file *f) { realFileOf(f)->pMethods->xShmBarrier(realFileOf(f)); }
int wShmUnmap(sqlite3_file *f, int d) { return realFileOf(f)->pMethods->xShmUnmap(realFileOf(f), d); }
int wFetch(sqlite3_file *f, sqlite3_int64 o, int n, void **p) { return realFileOf(f)->pMethods->xFetch(realFileOf(f), o, n, p); }
int wUnfetch(sqlite3_file *f, sqlite3_int64 o, void *p) { return realFileOf(f)->pMethods->xUnfetch(realFileOf(f), o, p); }

const sqlite3_io_methods kWrappedMethods = {3,           wClose,        wRead,    wWrite,    wTruncate,
                                            wSync,       wFileSize,     wLock,    wUnlock,   wCheckReserved,
                                            wFileControl, wSectorSize,  wDevice,  wShmMap,   wShmLock,
                                            wShmBarrier, wShmUnmap,     wFetch,   wUnfetch};

int wOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *outFlags)
{
    auto *wrapped = reinterpret_cast<WrappedFile *>(f);
    // The real file's state lies straight behind the wrapper, in the room that install adds to
    // szOsFile.
    wrapped->real = reinterpret_cast<sqlite3_file *>(wrapped + 1);
    // SQLite calls xClose after a failed open only when pMethods is set, so the injected failure
    // below leaves nothing to close.
    wrapped->base.pMethods = nullptr;
    qstrncpy(wrapped->path, name ? name : "", sizeof(wrapped->path));
    {
        QMutexLocker lock(&g_failureLock);
        const bool matches = name && !g_failingPart.isEmpty() && QByteArray(name).contains(g_failingPart);
        // Opens without the read-write flag still go through, so a matching file can be read.
        if (matches && g_failure == FailingSqliteFiles::Failure::ReadOnly && (flags & SQLITE_OPEN_READWRITE)) {
            g_lastInjected = EROFS;
            errno = EROFS;
            return SQLITE_CANTOPEN;
        }
    }
    // The real VFS is passed as itself, not as the copy, whose pAppData is cleared.
    const int rc = g_realFiles->xOpen(g_realFiles, name, wrapped->real, flags, outFlags);
    wrapped->base.pMethods = wrapped->real->pMethods ? &kWrappedMethods : nullptr;
    return rc;
}

int wLastError(sqlite3_vfs *, int n, char *text)
{
    // An injected error is handed out once and reset, so the next call asks the real VFS again.
    if (g_lastInjected)
        return std::exchange(g_lastInjected, 0);
    return g_realFiles->xGetLastError(g_realFiles, n, text);
}
} // namespace

void FailingSqliteFiles::install()
{
    // A second run would find the wrapper as the default and make it wrap itself, so an open would
    // call itself without end.
    if (g_realFiles)
        return;
    g_realFiles = sqlite3_vfs_find(nullptr);
    g_failingFiles = *g_realFiles;
    g_failingFiles.zName = "failing";
    g_failingFiles.szOsFile = int(sizeof(WrappedFile)) + g_realFiles->szOsFile;
    g_failingFiles.xOpen = wOpen;
    g_failingFiles.xGetLastError = wLastError;
    g_failingFiles.pAppData = nullptr;
    // The 1 makes it the default VFS; connections opened earlier keep the one they had.
    sqlite3_vfs_register(&g_failingFiles, 1);
}

void FailingSqliteFiles::set(Failure failure, const QString &pathPart)
{
    install();
    QMutexLocker lock(&g_failureLock);
    g_failure = failure;
    g_failingPart = pathPart.toUtf8();
}

void FailingSqliteFiles::clear()
{
    // The wrapper stays registered and goes back to passing everything through.
    QMutexLocker lock(&g_failureLock);
    g_failure = Failure::None;
    g_failingPart.clear();
}
