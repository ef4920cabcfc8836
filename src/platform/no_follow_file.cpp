/*
 * Opens a file for overwriting, on POSIX systems by trying an exclusive create before a truncating
 * open, and hands the descriptor to the caller's QFile.
 */
#include "platform/no_follow_file.h"

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace NoFollowFile {

bool openForOverwrite(QFile &file, const QString &path, bool *created, QString *error)
{
#ifdef Q_OS_WIN
    *created = !QFile::exists(path);
    file.setFileName(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = file.errorString();
        return false;
    }
    return true;
#else
    const QByteArray name = QFile::encodeName(path);
    // Exclusive first, so that we know whether this call made the file.
    int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    *created = fd >= 0;
    // EEXIST also covers a symbolic link, even a dangling one; O_NOFOLLOW then makes this second
    // open fail. Without O_CREAT, a file removed in between is an error too.
    if (fd < 0 && errno == EEXIST)
        fd = ::open(name.constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("Cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // On success the QFile closes the descriptor; after a failure it is still ours.
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *error = file.errorString();
        return false;
    }
    return true;
#endif
}

} // namespace NoFollowFile
