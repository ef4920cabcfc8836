#pragma once

#include "db/salvage_report.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AppDatabase;

// How a restore under way is followed and stopped. Made on the thread that
// shows it; `progressed` arrives there (queued) from the worker that checks
// the file.
class RestoreControl : public QObject {
    Q_OBJECT
public:
    // What the restore is doing: "checking" the chosen file, "copying" it,
    // "upgrading" the copy, "placing" it.
    enum class Phase { Checking, Copying, Upgrading, Placing };
    Q_ENUM(Phase)

    // The checks and the upgrade of the file together; past it the file is
    // refused. The copy's own time does not count: a large backup on a slow
    // stick or share takes what it takes, and a cancel still ends it.
    static constexpr std::chrono::seconds kDefaultTimeLimit{300};
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit RestoreControl(std::chrono::milliseconds timeLimit = kDefaultTimeLimit, QObject *parent = nullptr)
        : QObject(parent), m_timeLimit(timeLimit)
    {
    }

    // From any thread: the restore ends at its next check, nothing replaced.
    void cancel() { m_cancelled = true; }
    bool cancelled() const { return m_cancelled; }
    std::chrono::milliseconds timeLimit() const { return m_timeLimit; }
    // The clock the limit is measured on; set before the restore starts
    // (tests move one of their own).
    void setClock(Clock clock) { m_clock = std::move(clock); }
    std::chrono::steady_clock::time_point now() const { return m_clock ? m_clock() : std::chrono::steady_clock::now(); }

    // From the worker: a phase and how far it is (0 to 1; -1 unknown).
    void report(Phase phase, double fraction) { emit progressed(phase, fraction); }

signals:
    void progressed(RestoreControl::Phase phase, double fraction);

private:
    std::atomic<bool> m_cancelled{false};
    const std::chrono::milliseconds m_timeLimit;
    Clock m_clock;
};

// Copies the open database to a file and puts such a copy back in place.
class BackupService {
public:
    // The database file to replace on restore is the one `database` was opened on.
    explicit BackupService(AppDatabase &database);

    // Writes a compacted, consistent copy of the open database to `filePath`.
    // Fails with the database error when the file exists with content or
    // cannot be created. A damaged database is copied as far as it can be
    // read (AppDatabase::salvageTo); what was missed is returned.
    std::optional<DatabaseSalvageReport> exportTo(const QString &filePath);
    // The same, with the row-by-row copy of a damaged database on a worker
    // thread while the caller's event loop goes on.
    QCoro::Task<std::optional<DatabaseSalvageReport>> exportInBackground(QString filePath);

    // Checks that `filePath` is a database of this program, copies it beside
    // the database, compares the copy's schema objects with this program's
    // (before any upgrade step runs on it), brings it up to date and checks
    // it is complete; only then closes the database and renames the copy
    // over it. A file holding schema objects this program does not create, or
    // ours defined otherwise (columns in another order included), is
    // refused; planner statistics in it are dropped. The replaced file is
    // kept beside it as "<name>.previous"; earlier ones move on to
    // "<name>.previous.2" and so on, a few kept. A refused, cancelled or
    // timed-out restore leaves the database open and untouched. After success
    // the database is closed; restart at once.
    //
    // restoreFromAsync does the check, copy and upgrade on a worker thread
    // while the caller's event loop goes on, then puts the copy in place on
    // the caller's thread (a link and a rename). restoreFrom does it all on
    // the calling thread (start-up, before any window shows).
    QCoro::Task<void> restoreFromAsync(QString filePath, std::shared_ptr<RestoreControl> control);
    void restoreFrom(const QString &filePath, RestoreControl *control = nullptr);

    // Throws AppException when `filePath` is not a usable backup.
    static void checkBackupFile(const QString &filePath);

    // Called with the name of each step of the restore once it is done
    // ("staged", "upgraded", "synced", "closed", "previous-kept", "replaced"),
    // the first three on the thread that checks the file. Tests look at the
    // files at each point, or throw to fail the next step.
    void setStepHook(std::function<void(const QString &step)> hook) { m_stepHook = std::move(hook); }

private:
    struct Prepared;
    // The check, copy and upgrade: touches no database of the running program.
    static QString prepareRestore(const QString &filePath, const QString &target, RestoreControl *control,
                                  const std::function<void(const QString &)> &step);
    void placeRestored(const QString &staging, RestoreControl *control);
    void step(const QString &name);

    AppDatabase &m_database;
    std::function<void(const QString &)> m_stepHook;
};
