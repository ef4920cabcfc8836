/*
 * Makes folders, writes files below a root from a list of path segments, and removes whole trees.
 * writeFile() hands its bytes to writeFileFrom() as a single chunk, and writeFileFrom() checks the
 * segments before it touches the disk. Outside Windows the walk goes from one open folder
 * descriptor to the next, so a step is resolved against the folder already held and not against a
 * path looked up again. removeTree() works through descriptors in the same way, emptying folders
 * from the bottom up. Failures come back as false, with a text in *error when the caller gave one.
 */
#include "platform/contained_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>
#endif

namespace ContainedFolder {

namespace {
void setError(QString *error, const QString &text)
{
    // Callers that pass no error pointer get the bare false.
    if (error)
        *error = text;
}

// A backslash is refused on each platform, so "a\b" is no name here even where it could be one. A
// NUL would end the name early once it is passed to a system call as a C string.
bool plainSegment(const QString &segment)
{
    return !segment.isEmpty() && segment != QLatin1String(".") && segment != QLatin1String("..")
           && !segment.contains(u'/') && !segment.contains(u'\\') && !segment.contains(QChar(0));
}

#ifndef Q_OS_WIN
// Reads errno, so it has to run before another call can overwrite the failure's code.
QString systemError(const QString &what)
{
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
}

// Owns one descriptor and closes it at scope end; a negative value means none is held. Copying is
// deleted because two owners would close the same number twice.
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

// write() may take fewer bytes than offered: of 10 bytes it may take 4, and the next round offers
// the 6 from offset 4. A signal's EINTR repeats the call; on another failure errno is left for the
// caller's message.
bool writeAll(int fd, QByteArrayView bytes)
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
    // mkdir() tests and creates in one step and fails if something of that name exists, a link
    // included, so success means that this call made the folder.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0) {
        setError(error, systemError(QStringLiteral("Cannot create ") + path));
        return false;
    }
    return true;
#endif
}

bool writeFile(const QString &root, const QStringList &segments, const QByteArray &bytes, QString *error)
{
    // The first call of the reader gives the bytes and the second an empty view, which ends the
    // file. Empty bytes end it on the first call, leaving an empty file.
    bool given = false;
    return writeFileFrom(
        root, segments,
        [&]() -> QByteArrayView {
            if (given)
                return {};
            given = true;
            return bytes;
        },
        error);
}

bool writeFileFrom(const QString &root, const QStringList &segments, const ReadFunction &read, QString *error)
{
    if (segments.isEmpty()) {
        setError(error, QStringLiteral("No file name."));
        return false;
    }
    // The whole list is checked first, so a bad last segment leaves no folders behind from the
    // good ones before it.
    for (const QString &segment : segments) {
        if (!plainSegment(segment)) {
            setError(error, QStringLiteral("Not a plain name: ") + segment);
            return false;
        }
    }
#ifdef Q_OS_WIN
    // Without openat: check each step for a link before using it.
    QString path = root;
    // Stops before the last segment, which is the file: for "a", "b", "c.txt" the loop handles "a"
    // and "b".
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
    // Clears an earlier file of that name, since NewOnly below refuses to open one that exists.
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        setError(error, file.errorString());
        return false;
    }
    for (QByteArrayView chunk = read(); !chunk.isEmpty(); chunk = read()) {
        if (file.write(chunk.data(), chunk.size()) != chunk.size()) {
            setError(error, file.errorString());
            return false;
        }
    }
    return true;
#else
    Fd dir(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) {
        setError(error, systemError(QStringLiteral("Cannot open ") + root));
        return false;
    }
    // The path shown in a message, made only when one is needed: a deep
    // name would otherwise cost its length at every step.
    const auto shownUpTo = [&](qsizetype last) {
        const int saved = errno;  // the message still reads the failure's errno
        const QString path = QDir(root).filePath(QStringList(segments.mid(0, last + 1)).join(u'/'));
        errno = saved;
        return path;
    };
    // After step i, dir holds the folder named by segments 0 to i, and the next name is resolved
    // from there.
    for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
        const QByteArray name = QFile::encodeName(segments.at(i));
        const auto shown = [&] { return shownUpTo(i); };
        // EEXIST is no failure yet: whether the existing entry is a real folder is decided by the
        // openat() that follows.
        if (::mkdirat(dir.fd, name.constData(), 0700) != 0 && errno != EEXIST) {
            setError(error, systemError(QStringLiteral("Cannot create ") + shown()));
            return false;
        }
        // O_NOFOLLOW refuses a link in place of the folder.
        const int next = ::openat(dir.fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            setError(error, systemError(QStringLiteral("Cannot open ") + shown()));
            return false;
        }
        ::close(dir.fd);
        // dir now owns the new descriptor and closes it at the next step or on return; the old one
        // was closed just before, so one folder stays open at a time.
        dir.fd = next;
    }
    const QByteArray name = QFile::encodeName(segments.last());
    const QString shown = shownUpTo(segments.size() - 1);
    // O_EXCL makes the open fail on an existing entry, a link included, so the descriptor belongs
    // to a file created by this very call.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir.fd, name.constData(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        // A repeated name replaces the earlier file; unlinking removes a link
        // itself, never what it points to, and a folder is refused.
        if (::unlinkat(dir.fd, name.constData(), 0) != 0) {
            setError(error, systemError(QStringLiteral("Cannot replace ") + shown));
            return false;
        }
        // The second try keeps the same flags, so a name that has reappeared since the unlink is
        // an error and is not opened.
        fd = ::openat(dir.fd, name.constData(), flags, 0600);
    }
    if (fd < 0) {
        setError(error, systemError(QStringLiteral("Cannot create ") + shown));
        return false;
    }
    Fd file(fd);
    // On a failed write the partly written file stays where it is.
    for (QByteArrayView chunk = read(); !chunk.isEmpty(); chunk = read()) {
        if (!writeAll(file.fd, chunk)) {
            setError(error, systemError(QStringLiteral("Cannot write ") + shown));
            return false;
        }
    }
    return true;
#endif
}

bool removeTree(const QString &path, QString *error)
{
#ifdef Q_OS_WIN
    QDir dir(path);
    if (!QFileInfo::exists(path) || dir.removeRecursively())
        return true;
    setError(error, QStringLiteral("Cannot remove ") + path);
    return false;
#else
    const QByteArray top = QFile::encodeName(path);
    // lstat() looks at the entry itself, so a link at the top is unlinked below as a link and its
    // target is not entered. A missing path counts as removed.
    struct stat info;
    if (::lstat(top.constData(), &info) != 0) {
        if (errno == ENOENT)
            return true;
        setError(error, systemError(QStringLiteral("Cannot remove ") + path));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::unlink(top.constData()) == 0)
            return true;
        setError(error, systemError(QStringLiteral("Cannot remove ") + path));
        return false;
    }
    // Depth first with one open folder at a time: the names on the way down
    // are kept, and ".." leads back up, so neither the path length nor the
    // number of open files limits the depth.
    Fd current(::open(top.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (current.fd < 0) {
        setError(error, systemError(QStringLiteral("Cannot open ") + path));
        return false;
    }
    // The names from the top folder down to the current one, the top itself left out; empty means
    // that current is the top.
    std::vector<QByteArray> below;
    auto fail = [&](const QString &what) {
        setError(error, systemError(what + QStringLiteral(" below ") + path));
        return false;
    };
    while (true) {
        // closedir() also closes the descriptor given to fdopendir(), so the listing gets a
        // duplicate and current stays usable for unlinkat() and openat().
        const int listing = ::dup(current.fd);
        DIR *dir = listing < 0 ? nullptr : ::fdopendir(listing);
        if (!dir) {
            if (listing >= 0)
                ::close(listing);
            return fail(QStringLiteral("Cannot list a folder"));
        }
        // Files go at once; the first sub-folder is entered next.
        QByteArray sub;
        bool failed = false;
        while (const dirent *entry = ::readdir(dir)) {
            const char *name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            // An entry known to be a folder skips the unlink. For the others the unlink is tried,
            // and EISDIR or EPERM is read as "this is a folder", which covers file systems that
            // leave d_type unknown.
            if (entry->d_type == DT_DIR || ::unlinkat(current.fd, name, 0) != 0) {
                if (entry->d_type == DT_DIR || errno == EISDIR || errno == EPERM) {
                    // One sub-folder is enough per pass. With "a" and "b" in a folder, "a" is
                    // emptied and removed first, then the folder is listed again and "b" turns up.
                    if (sub.isEmpty())
                        sub = name;
                    continue;
                }
                failed = true;
                break;
            }
        }
        ::closedir(dir);
        if (failed)
            return fail(QStringLiteral("Cannot remove a file"));
        if (!sub.isEmpty()) {
            const int next = ::openat(current.fd, sub.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0)
                return fail(QStringLiteral("Cannot open a folder"));
            ::close(current.fd);
            current.fd = next;
            below.push_back(sub);
            continue;
        }
        if (below.empty())
            break;
        // Opening the parent afresh gives a descriptor with its own read position, so the next
        // listing starts from the beginning.
        const int parent = ::openat(current.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0)
            return fail(QStringLiteral("Cannot open a folder"));
        ::close(current.fd);
        current.fd = parent;
        // The folder just left is empty by now, and its name is the last one in below.
        if (::unlinkat(current.fd, below.back().constData(), AT_REMOVEDIR) != 0)
            return fail(QStringLiteral("Cannot remove a folder"));
        below.pop_back();
    }
    // The loop ends with the top folder emptied; it has no parent descriptor here, so it goes by
    // its path.
    if (::rmdir(top.constData()) != 0) {
        setError(error, systemError(QStringLiteral("Cannot remove ") + path));
        return false;
    }
    return true;
#endif
}

} // namespace ContainedFolder
