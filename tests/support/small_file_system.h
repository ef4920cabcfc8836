#pragma once

#include <QString>

#include <atomic>

// A file system of a few MiB of its own (tmpfs) mounted at a folder, where
// this process may mount one: a disk that fills up, or a folder that is
// read-only even for root. Unmounted when it goes.
class SmallFileSystem {
public:
    SmallFileSystem() = default;
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;

    // Mounts `bytes` of tmpfs at `folder` (which must exist); false when
    // mounting is not permitted here (the test then injects the failure).
    bool mount(const QString &folder, qint64 bytes = 2 * 1024 * 1024);
    bool isMounted() const { return !m_folder.isEmpty(); }
    // Writes a file until no byte more fits.
    void fill();
    // Makes it read-only from now on.
    bool makeReadOnly();

private:
    QString m_folder;
};

// SQLite's file system with failures injected, where no small file system can
// be mounted: installed once as the default, it passes everything through
// until a failure is set. Files whose path contains `pathPart` then fail
// their writes for want of space, or their opening as on a read-only folder.
namespace FailingSqliteFiles {
enum class Failure { None, DiskFull, ReadOnly };
void install();
void set(Failure failure, const QString &pathPart);
void clear();
} // namespace FailingSqliteFiles
