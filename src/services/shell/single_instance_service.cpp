#include "services/shell/single_instance_service.h"

#include "core/db_path_provider.h"
#include "platform/private_dir.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

SingleInstanceService::SingleInstanceService(QString lockName, QString folder, long long expectedOwner)
    : m_lockName(std::move(lockName)), m_folder(std::move(folder)), m_expectedOwner(expectedOwner)
{
}

SingleInstanceService::~SingleInstanceService()
{
    // Only reached for guards other than the process-wide one (which lives
    // until exit); closing the file releases the lock.
#ifdef Q_OS_WIN
    if (m_handle)
        CloseHandle(static_cast<HANDLE>(m_handle));
#else
    if (m_fd >= 0)
        ::close(m_fd);
#endif
}

SingleInstanceService &SingleInstanceService::instance()
{
    // Never destroyed: the lock must be held until the process ends.
    static auto *service = new SingleInstanceService(QStringLiteral("brightlore"));
    return *service;
}

SingleInstanceService &SingleInstanceService::besideDatabase()
{
    static auto *service = [] {
        auto *made = new SingleInstanceService(QStringLiteral("brightlore.db"), DbPathProvider::documentsFolder());
        made->setMakesFolder(true);
        return made;
    }();
    return *service;
}

bool SingleInstanceService::acquireAll(SingleInstanceService &runtimeLock, SingleInstanceService &databaseLock)
{
    if (runtimeLock.tryAcquire() != Outcome::Held)
        return false;
    // The guard beside the database decides when the temporary one was lost
    // (a cleaner deleted its file); one that cannot be had at all (a
    // read-only documents folder) leaves that folder's error to the start.
    return databaseLock.tryAcquire() != Outcome::HeldElsewhere;
}

QString SingleInstanceService::lockPath() const
{
    QString folder = m_folder;
    if (folder.isEmpty()) {
        // Never a folder shared between users: another account could create
        // the file first and keep this one from ever starting.
        folder = PrivateDir::runtimeDir(nullptr, m_expectedOwner);
        if (folder.isEmpty())
            return {};
    }
    return QDir(folder).filePath(m_lockName + QStringLiteral(".lock"));
}

bool SingleInstanceService::isHeld() const
{
#ifdef Q_OS_WIN
    return m_handle != nullptr;
#else
    return m_fd >= 0;
#endif
}

bool SingleInstanceService::acquire()
{
    return tryAcquire() == Outcome::Held;
}

SingleInstanceService::Outcome SingleInstanceService::tryAcquire()
{
    if (isHeld())
        return Outcome::Held;
    const QString path = lockPath();
    if (path.isEmpty())
        return Outcome::Unavailable;
    // On a first run the database's folder does not exist yet; the lock is
    // made with it, or a second start would find nothing to wait for.
    if (m_makesFolder && !QFileInfo::exists(m_folder) && !PrivateDir::makePath(m_folder))
        return Outcome::Unavailable;
#ifdef Q_OS_WIN
    // No sharing: a second open fails while the first process holds it.
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(path.utf16()), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION ? Outcome::HeldElsewhere : Outcome::Unavailable;
    SetEndOfFile(h);
    m_handle = h;
    return Outcome::Held;
#else
    const QByteArray native = QFile::encodeName(path);
    const uid_t owner = m_expectedOwner >= 0 ? static_cast<uid_t>(m_expectedOwner) : ::getuid();
    // A file deleted or replaced between the open and the lock is not the
    // one a later start finds: then the lock is taken again on the new one.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // A symbolic link at the lock path is refused rather than followed,
        // and the open never waits (a FIFO there would block a plain open for ever).
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0)
            return Outcome::Unavailable;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner) {
            ::close(fd);
            return Outcome::Unavailable;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            return error == EWOULDBLOCK ? Outcome::HeldElsewhere : Outcome::Unavailable;
        }
        struct stat now {};
        if (::stat(native.constData(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
            ::close(fd);
            continue;
        }
        // Emptied only once held, so a running instance's file is never touched.
        if (::ftruncate(fd, 0) != 0) {
            // The lock is what matters; an unemptied file does no harm.
        }
        m_fd = fd;
        return Outcome::Held;
    }
    return Outcome::Unavailable;
#endif
}

bool SingleInstanceService::keepLockFile()
{
    if (!isHeld())
        return false;
#ifdef Q_OS_WIN
    // An open file without sharing cannot be deleted on Windows.
    return true;
#else
    const QString path = lockPath();
    if (path.isEmpty())
        return false;
    struct stat held {};
    struct stat now {};
    if (::fstat(m_fd, &held) == 0 && ::stat(QFile::encodeName(path).constData(), &now) == 0
        && now.st_dev == held.st_dev && now.st_ino == held.st_ino)
        return true;
    // The old file is gone from its path: its lock guards nothing any more.
    const int old = m_fd;
    m_fd = -1;
    if (tryAcquire() == Outcome::Held) {
        ::close(old);
        return true;
    }
    m_fd = old;
    return false;
#endif
}

std::unique_ptr<QObject> SingleInstanceService::keepLockFiles(std::vector<SingleInstanceService *> guards,
                                                              int backstopMs)
{
    auto watcher = std::make_unique<QFileSystemWatcher>();
    QFileSystemWatcher *const w = watcher.get();
    const auto keep = [guards, w] {
        for (SingleInstanceService *guard : guards) {
            guard->keepLockFile();
            // A folder removed and made again is watched anew.
            const QString path = guard->lockPath();
            if (path.isEmpty())
                continue;
            const QString folder = QFileInfo(path).absolutePath();
            if (!w->directories().contains(folder))
                w->addPath(folder);
            if (!w->files().contains(path))
                w->addPath(path);
        }
    };
    // A deleted lock file is a change of its folder; one replaced also of the file.
    QObject::connect(w, &QFileSystemWatcher::directoryChanged, w, keep);
    QObject::connect(w, &QFileSystemWatcher::fileChanged, w, keep);
    auto *backstop = new QTimer(w);
    QObject::connect(backstop, &QTimer::timeout, w, keep);
    backstop->start(backstopMs);
    keep();
    return watcher;
}
