#include "services/single_instance_service.h"

#include "platform/private_dir.h"

#include <QDir>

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
    if (isHeld())
        return true;
    const QString path = lockPath();
    if (path.isEmpty())
        return false;
#ifdef Q_OS_WIN
    // No sharing: a second open fails while the first process holds it.
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(path.utf16()), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    SetEndOfFile(h);
    m_handle = h;
    return true;
#else
    const QByteArray native = QFile::encodeName(path);
    // A symbolic link at the lock path is refused rather than followed, and
    // the open never waits (a FIFO there would block a plain open for ever).
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const uid_t owner = m_expectedOwner >= 0 ? static_cast<uid_t>(m_expectedOwner) : ::getuid();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner
        || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    // Emptied only once held, so a running instance's file is never touched.
    if (::ftruncate(fd, 0) != 0) {
        // The lock is what matters; an unemptied file does no harm.
    }
    m_fd = fd;
    return true;
#endif
}
