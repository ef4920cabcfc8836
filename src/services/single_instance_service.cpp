#include "services/single_instance_service.h"

#include <QDir>
#include <QStandardPaths>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

SingleInstanceService::SingleInstanceService(QString lockName, QString folder)
    : m_lockName(std::move(lockName)), m_folder(std::move(folder))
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
#ifdef Q_OS_WIN
        folder = QDir::tempPath();
#else
        // Per user rather than the shared /tmp, so another account cannot
        // plant or hold the file.
        folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        if (folder.isEmpty())
            folder = QDir::tempPath();
#endif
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
    // A symbolic link at the lock path is refused rather than followed.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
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
