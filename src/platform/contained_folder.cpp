#include "platform/contained_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ContainedFolder {

namespace {
void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

bool plainSegment(const QString &segment)
{
    return !segment.isEmpty() && segment != QLatin1String(".") && segment != QLatin1String("..")
           && !segment.contains(u'/') && !segment.contains(u'\\') && !segment.contains(QChar(0));
}

#ifndef Q_OS_WIN
QString systemError(const QString &what)
{
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
}

struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += n;
    }
    return true;
}
#endif
} // namespace

bool createNew(const QString &path, QString *error)
{
#ifdef Q_OS_WIN
    if (QFileInfo::exists(path)) {
        setError(error, QStringLiteral("%1 exists.").arg(path));
        return false;
    }
    if (!QDir().mkdir(path)) {
        setError(error, QStringLiteral("Cannot create %1.").arg(path));
        return false;
    }
    return true;
#else
    if (::mkdir(QFile::encodeName(path).constData(), 0755) != 0) {
        setError(error, systemError(QStringLiteral("Cannot create ") + path));
        return false;
    }
    return true;
#endif
}

bool writeFile(const QString &root, const QStringList &segments, const QByteArray &bytes, QString *error)
{
    if (segments.isEmpty()) {
        setError(error, QStringLiteral("No file name."));
        return false;
    }
    for (const QString &segment : segments) {
        if (!plainSegment(segment)) {
            setError(error, QStringLiteral("Not a plain name: ") + segment);
            return false;
        }
    }
#ifdef Q_OS_WIN
    // Without openat: check each step for a link before using it.
    QString path = root;
    for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
        path = QDir(path).filePath(segments.at(i));
        const QFileInfo info(path);
        if (info.isSymLink() || info.isJunction() || (info.exists() && !info.isDir())) {
            setError(error, QStringLiteral("Not a folder: ") + path);
            return false;
        }
        if (!info.exists() && !QDir().mkdir(path)) {
            setError(error, QStringLiteral("Cannot create ") + path);
            return false;
        }
    }
    path = QDir(path).filePath(segments.last());
    const QFileInfo info(path);
    if (info.isSymLink() || info.isJunction() || info.isDir()) {
        setError(error, QStringLiteral("Not a file: ") + path);
        return false;
    }
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(bytes) != bytes.size()) {
        setError(error, file.errorString());
        return false;
    }
    return true;
#else
    Fd dir(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) {
        setError(error, systemError(QStringLiteral("Cannot open ") + root));
        return false;
    }
    QString shown = root;
    for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
        const QByteArray name = QFile::encodeName(segments.at(i));
        shown = QDir(shown).filePath(segments.at(i));
        if (::mkdirat(dir.fd, name.constData(), 0755) != 0 && errno != EEXIST) {
            setError(error, systemError(QStringLiteral("Cannot create ") + shown));
            return false;
        }
        // O_NOFOLLOW refuses a link in place of the folder.
        const int next = ::openat(dir.fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            setError(error, systemError(QStringLiteral("Cannot open ") + shown));
            return false;
        }
        ::close(dir.fd);
        dir.fd = next;
    }
    const QByteArray name = QFile::encodeName(segments.last());
    shown = QDir(shown).filePath(segments.last());
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir.fd, name.constData(), flags, 0644);
    if (fd < 0 && errno == EEXIST) {
        // A repeated name replaces the earlier file; unlinking removes a link
        // itself, never what it points to, and a folder is refused.
        if (::unlinkat(dir.fd, name.constData(), 0) != 0) {
            setError(error, systemError(QStringLiteral("Cannot replace ") + shown));
            return false;
        }
        fd = ::openat(dir.fd, name.constData(), flags, 0644);
    }
    if (fd < 0) {
        setError(error, systemError(QStringLiteral("Cannot create ") + shown));
        return false;
    }
    Fd file(fd);
    if (!writeAll(file.fd, bytes)) {
        setError(error, systemError(QStringLiteral("Cannot write ") + shown));
        return false;
    }
    return true;
#endif
}

} // namespace ContainedFolder
