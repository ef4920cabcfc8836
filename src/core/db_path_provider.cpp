/*
 * Works out where the database file belongs; no file is opened or created here.
 */
#include "core/db_path_provider.h"

#include <QDir>
#include <QStandardPaths>

QString DbPathProvider::documentsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

QString DbPathProvider::getDatabaseFile()
{
    const QString folder = documentsFolder();
    // QDir takes an empty path as the working directory, so the file would land there.
    if (folder.isEmpty())
        return QString();
    return QDir(folder).filePath(QStringLiteral("brightlore.db"));
}
