#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// Writing below a folder that outside input names the files of (an unpacked
// archive): no step of a path follows a symbolic link, so neither a link
// planted beforehand nor an earlier file can lead the write outside.
namespace ContainedFolder {

// Creates `path` as a new folder, owner-only (what is written below it is a
// student's course: folders 0700, files 0600); its parent must exist.
// False with *error set when it exists already or cannot be made.
bool createNew(const QString &path, QString *error = nullptr);

// Writes `bytes` to `segments` joined below `root`, creating missing folders on
// the way. Each folder step must be a real folder (not a link); the file is
// made new, never opened through a link, and a file of that name written
// before is replaced. Segments must be plain names (no "", "." or "..", no
// separator). False with *error set on any failure.
bool writeFile(const QString &root, const QStringList &segments, const QByteArray &bytes, QString *error = nullptr);

// The same, with the bytes pulled from `read` chunk by chunk (an empty chunk
// ends the file), so a file of any size passes through the caller's buffer.
// An exception from `read` leaves the partly written file for the caller.
using ReadFunction = std::function<QByteArrayView()>;
bool writeFileFrom(const QString &root, const QStringList &segments, const ReadFunction &read,
                   QString *error = nullptr);

// Removes `path` and everything below it without following links and without
// a limit on depth or path length (a tree written from an archive may be far
// deeper than a path may be long). False with *error set when something stays.
bool removeTree(const QString &path, QString *error = nullptr);

} // namespace ContainedFolder
