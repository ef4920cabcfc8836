#pragma once

#include <QString>

// Keeps a second copy of the program from starting: the first process holds
// an exclusive lock on a file for as long as it runs; the operating system
// drops the lock when the process ends, so a file left by a crash holds none.
class SingleInstanceService {
public:
    // The lock file is `<folder>/<lockName>.lock`; an empty folder means the
    // user's private folder (PrivateDir::runtimeDir). The file must be a
    // regular file of `expectedOwner` (-1: this process's user; tests that
    // run as root inject another).
    explicit SingleInstanceService(QString lockName, QString folder = {}, long long expectedOwner = -1);
    ~SingleInstanceService();
    SingleInstanceService(const SingleInstanceService &) = delete;
    SingleInstanceService &operator=(const SingleInstanceService &) = delete;

    // The process-wide guard, lock name "brightlore".
    static SingleInstanceService &instance();

    // True when this process now holds the lock (or already held it); false
    // when another process holds it, the file cannot be opened, or what lies
    // at the lock path is not a regular file of this user. Never throws or
    // blocks.
    bool acquire();
    bool isHeld() const;
    QString lockPath() const;

private:
    QString m_lockName;
    QString m_folder;
    long long m_expectedOwner = -1;
#ifdef Q_OS_WIN
    void *m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};
