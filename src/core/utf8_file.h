#pragma once

#include <QByteArray>
#include <QString>

#include "core/file_errors.h"

// Whole text files as strict UTF-8: a malformed byte fails the read instead of
// turning into U+FFFD, and a leading byte-order mark stays in the text.
namespace Utf8File {

// FileSystemException when the file cannot be read, FormatException when it
// is not UTF-8.
QString read(const QString &path);
// FormatException naming `source` when the bytes are not UTF-8.
QString decode(const QByteArray &bytes, const QString &source);

} // namespace Utf8File
