/*
 * Gives the program places on disk that other accounts cannot enter. runtimeDir tries its
 * candidate folders in a fixed order and, outside Windows, hands one out only after
 * isPrivateFolder has accepted its type, owner and mode. The functions that create files or
 * folders pass the final mode in the creating call itself, so there is no moment when others have
 * access. On Windows, restrictFolder and createOwnerOnlyFile do nothing and report success.
 */
#include "platform/private_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace PrivateDir {

namespace {

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

#ifndef Q_OS_WIN
// The folder must be a real directory of ours that nobody else can enter.
bool isPrivateFolder(const QString &path, uid_t owner, QString *error)
{
    // lstat does not follow a link, so a link to a fine folder is seen as a link and fails the
    // folder test below.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        setError(error, QStringLiteral("Cannot inspect %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        setError(error, QStringLiteral("%1 is not a folder.").arg(path));
        return false;
    }
    if (st.st_uid != owner) {
        setError(error, QStringLiteral("%1 belongs to another user.").arg(path));
        return false;
    }
    // 0077 covers all group and other bits: 0700 leaves 0 and passes, while 0750 leaves 0050 and
    // is refused.
    if ((st.st_mode & 0077) != 0) {
        setError(error, QStringLiteral("%1 is open to other users.").arg(path));
        return false;
    }
    return true;
}

// Creates `path` 0700 unless it exists; true when it is then a private folder of `owner`.
bool makePrivateFolder(const QString &path, uid_t owner, QString *error)
{
    // EEXIST is no failure here, since whoever made the folder, the check below judges it like a
    // new one.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST) {
        setError(error, QStringLiteral("Cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    return isPrivateFolder(path, owner, error);
}
#endif

} // namespace

QString runtimeDir(QString *error, long long expectedOwner)
{
#ifdef Q_OS_WIN
    Q_UNUSED(expectedOwner);
    // The per-user temporary folder is private to the account on Windows.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        setError(error, QStringLiteral("No private temporary folder."));
        return {};
    }
    return folder;
#else
    // Any negative value stands for the uid of this process.
    const uid_t owner = expectedOwner >= 0 ? static_cast<uid_t>(expectedOwner) : ::getuid();
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty()) {
        const QString folder = QFile::decodeName(xdg);
        // No error is passed on, since a refusal here only moves the search to the next candidate.
        if (isPrivateFolder(folder, owner, nullptr))
            return folder;
    }
    const QString folder = QDir(QDir::tempPath()).filePath(QStringLiteral("brightlore-%1").arg(owner));
    // A failure leaves its text in *error even when the cache folder then works, so callers must
    // go by the returned path.
    if (makePrivateFolder(folder, owner, error))
        return folder;
    // Another account can take that name first in the shared temporary
    // folder; the user's own cache folder cannot be taken.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty() || !QDir().mkpath(cache))
        return {};
    const QString own = QDir(cache).filePath(QStringLiteral("brightlore-runtime"));
    if (makePrivateFolder(own, owner, error))
        return own;
    return {};
#endif
}

bool createExclusive(const QString &path, QString *error)
{
#ifdef Q_OS_WIN
    QFile file(path);
    if (file.exists()) {
        setError(error, QStringLiteral("%1 exists.").arg(path));
        return false;
    }
    // NewOnly still refuses a file that appeared after the exists() test above.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        setError(error, file.errorString());
        return false;
    }
    return true;
#else
    // O_EXCL makes the test for an existing name and the creation one step, so two callers can
    // never both succeed on one path.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        setError(error, QStringLiteral("Cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    ::close(fd);
    return true;
#endif
}

bool makePath(const QString &path, QString *error)
{
#ifdef Q_OS_WIN
    if (!QDir().mkpath(path)) {
        setError(error, QStringLiteral("Cannot create %1.").arg(path));
        return false;
    }
    return true;
#else
    // Without a trailing slash or "..", each parent taken below is really one level up.
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    if (QFileInfo(clean).isDir())
        return true;
    // The missing steps, outermost first.
    QStringList missing;
    QString step = clean;
    // With only /a present, /a/b/c gives the list /a/b, /a/b/c.
    while (!step.isEmpty() && !QFileInfo::exists(step)) {
        missing.prepend(step);
        const QString parent = QFileInfo(step).path();
        if (parent == step)
            break;
        step = parent;
    }
    for (const QString &folder : missing) {
        // EEXIST is accepted because another process may have made the folder since the walk.
        if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
            setError(error, QStringLiteral("Cannot create %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
            return false;
        }
    }
    // EEXIST is also what a plain file of that name gives, so the result is tested once more.
    if (!QFileInfo(clean).isDir()) {
        setError(error, QStringLiteral("%1 is not a folder.").arg(clean));
        return false;
    }
    return true;
#endif
}

bool createOwnerOnlyFile(const QString &path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path);
    return true;
#else
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno != EEXIST)
        return false;
    struct stat st {};
    // A link or a folder under this name is refused, as lstat reports the name itself.
    if (::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if ((st.st_mode & 0077) == 0 || st.st_uid != ::getuid())
        return true;
    // The owner's bits stay as they were: 0644 becomes 0600 and 0444 becomes 0400.
    return ::chmod(native.constData(), st.st_mode & 0700) == 0;
#endif
}

bool restrictFolder(const QString &path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path);
    return true;
#else
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // A link, a plain file or a folder of another account is refused before any mode is changed.
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return false;
    return (st.st_mode & 0077) == 0 || ::chmod(native.constData(), 0700) == 0;
#endif
}

} // namespace PrivateDir
