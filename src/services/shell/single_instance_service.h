#pragma once

#include <QString>

#include <memory>
#include <vector>

class QObject;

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
    // The process-wide second guard, "brightlore.db.lock" beside the database
    // in the documents folder: a cleaner that empties the temporary folder
    // cannot take it away from a running instance. The folder is made when
    // missing (a first run), so that the guard holds from the first start.
    static SingleInstanceService &besideDatabase();

    // Makes the lock's folder (owner-only) when it is missing, at the first
    // attempt to take the lock.
    void setMakesFolder(bool makes) { m_makesFolder = makes; }

    // Takes the held locks again as soon as their file is deleted or
    // replaced (the folders are watched), and at least every `backstopMs`.
    // The guards must outlive the returned object.
    static std::unique_ptr<QObject> keepLockFiles(std::vector<SingleInstanceService *> guards,
                                                  int backstopMs = 30000);

    enum class Outcome {
        Held,          // this process holds the lock
        HeldElsewhere, // another process does
        Unavailable,   // no lock file could be had (no folder, not ours, ...)
    };
    Outcome tryAcquire();

    // Both guards of a start: false when the first is not held or another
    // process holds the second (the start ends). A second guard whose file
    // cannot be had at all (a read-only documents folder) stops nothing.
    static bool acquireAll(SingleInstanceService &runtimeLock, SingleInstanceService &databaseLock);

    // While held: when the lock file was deleted or replaced, a new one is
    // made and locked, so that a later start still finds it held. False when
    // the lock is not held at its path afterwards.
    bool keepLockFile();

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
    bool m_makesFolder = false;
#ifdef Q_OS_WIN
    void *m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};
