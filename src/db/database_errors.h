#pragma once

#include "core/errors.h"

namespace SQLite { class Exception; }
struct sqlite3;

// Why a database cannot be used, as start-up tells the user and offers a way
// out (restore, or set the file aside and start afresh).
enum class DatabaseProblem {
    Damaged,       // SQLite finds the file malformed
    NotADatabase,  // the file is something else
    NewerVersion,  // written by a newer Brightlore
    DiskFull,
    NotWritable,   // its folder (or the file) cannot be written
    Busy,          // another program kept it locked
    Other,
};

// A database file this program cannot use; the message names the file and
// the cause.
class DatabaseUnusableError : public AppException {
public:
    DatabaseUnusableError(DatabaseProblem problem, QString path, const QString &message)
        : AppException(message), m_problem(problem), m_path(std::move(path)) {}
    DatabaseProblem problem() const { return m_problem; }
    const QString &path() const { return m_path; }

private:
    DatabaseProblem m_problem;
    QString m_path;
};

// Another program held the database past the wait of every connection.
class DatabaseBusyError : public AppException {
public:
    using AppException::AppException;
};

// A write refused because the database file is no longer the one open (it
// was deleted, moved or renamed away, or another file was put at its path or
// copied over it); the message names the file.
class DatabaseFileLostError : public AppException {
public:
    DatabaseFileLostError(QString path, const QString &message) : AppException(message), m_path(std::move(path)) {}
    const QString &path() const { return m_path; }

private:
    QString m_path;
};

namespace DatabaseErrors {

// How long a statement waits for another program's lock before it fails.
constexpr int kBusyTimeoutMs = 5000;

// Rethrows a SQLite failure whose cause the user can act on (a full disk, a
// folder that cannot be written, another program's lock, a damaged file) as
// one that says so, naming the file or its folder; others pass on unchanged.
// `systemError` stands for the connection's own when there is no handle
// (an opening that failed has none).
[[noreturn]] void raise(const SQLite::Exception &error, const QString &databasePath, sqlite3 *handle,
                        int systemError = 0);

// What kind of problem `error` (thrown while opening `databasePath` or by
// its first statements) is, for the start-up screen.
DatabaseProblem classify(const std::exception &error);

} // namespace DatabaseErrors
