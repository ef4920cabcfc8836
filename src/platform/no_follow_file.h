#pragma once

#include <QFile>
#include <QString>

namespace NoFollowFile {

// Opens `path` for writing from its start, creating it when missing, without
// following a symbolic link at the last path step (a link fails). `*created`
// tells whether the file was new. On failure *error holds the reason.
bool openForOverwrite(QFile &file, const QString &path, bool *created, QString *error);

} // namespace NoFollowFile
