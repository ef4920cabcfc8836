#pragma once

#include <QString>

// A folder only this user can reach, for lock files and short-lived files that
// hold the user's data (speech chunks, voice takes). On Linux that is the
// per-user runtime folder; where it is missing, a 0700 folder of the user's own
// under the temporary folder, checked to belong to the user and not be a link,
// or, when another account holds that name, one in the user's cache folder.
// Never a folder shared between users.
namespace PrivateDir {

// The folder, created if needed; empty with *error set when none can be had.
// `expectedOwner` is the uid the folder must belong to (-1: the process's own);
// tests that run as root inject another.
QString runtimeDir(QString *error = nullptr, long long expectedOwner = -1);

// Creates `path` exclusively (never opening an existing file or following a
// link), owner-only. Returns false with *error set when it exists or fails.
bool createExclusive(const QString &path, QString *error = nullptr);

// Creates `path` with any missing parents, each new folder readable by its
// owner alone (0700); folders that exist are left as they are.
bool makePath(const QString &path, QString *error = nullptr);

// A file of the user's data: created empty and owner-only (0600) when
// missing; an existing file of this user that others may read is made
// owner-only. Never follows a link to create. False when it could do neither
// (the caller's own open then says why).
bool createOwnerOnlyFile(const QString &path);

// Makes an existing folder of this user owner-only (0700).
bool restrictFolder(const QString &path);

} // namespace PrivateDir
