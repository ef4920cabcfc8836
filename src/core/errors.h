#pragma once

#include <QString>
#include <stdexcept>

// Failures carry the English message the user or the caller sees; callers add
// the prefix ("Bad state: ", ...) where an error is shown as text.
class AppException : public std::runtime_error {
public:
    explicit AppException(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString &message() const noexcept { return m_message; }

private:
    QString m_message;
};

// A broken rule or a missing precondition.
class StateError : public AppException {
public:
    using AppException::AppException;
};

// A partial row that cannot be written.
class InvalidDataException : public AppException {
public:
    using AppException::AppException;
};

// Text that does not have the expected form.
class FormatException : public AppException {
public:
    using AppException::AppException;
};

// Outside JSON nested deeper than anything we read: it will never become
// readable, so callers may record it as handled instead of retrying it.
class NestedTooDeeplyException : public FormatException {
public:
    using FormatException::FormatException;
};

// A write that failed for want of space; the message names the folder.
class DiskFullError : public AppException {
public:
    using AppException::AppException;
};

// A folder this program must write in does not let it (read-only, or another
// user's); the message names the folder.
class FolderNotWritableError : public AppException {
public:
    using AppException::AppException;
};

// The user's words for a failed write: a full disk and a folder that cannot be
// written are said as such, with the folder; `cause` is the system's text.
QString diskFullMessage(const QString &folder, const QString &cause = {});
QString folderNotWritableMessage(const QString &folder, const QString &cause = {});

// The text a failure shows to the user: "Bad state: " for state errors,
// "FormatException: " for format errors, the bare message otherwise.
QString describeError(const std::exception &error);
