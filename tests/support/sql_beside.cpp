/*
 * Opens a second SQLite connection to a database file, runs the SQL text on it and turns a failure
 * into text.
 */
#include "support/sql_beside.h"

#include <QFile>

#include <sqlite3.h>

QString execBesideTheProgram(const QString &databasePath, const QString &sql)
{
    sqlite3 *handle = nullptr;
    if (sqlite3_open(QFile::encodeName(databasePath).constData(), &handle) != SQLITE_OK) {
        // A failed open usually still yields a handle, which owns the message and must be closed,
        // so the text is copied first.
        const QString text = QString::fromUtf8(sqlite3_errmsg(handle));
        sqlite3_close(handle);
        return text.isEmpty() ? QStringLiteral("cannot open %1").arg(databasePath) : text;
    }
    sqlite3_wal_autocheckpoint(handle, 0);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    char *error = nullptr;
    const int rc = sqlite3_exec(handle, sql.toUtf8().constData(), nullptr, nullptr, &error);
    QString text = QString::fromUtf8(error ? error : "");
    sqlite3_free(error);
    sqlite3_close(handle);
    if (rc != SQLITE_OK && text.isEmpty())
        text = QStringLiteral("SQLite error %1").arg(rc);
    return text;
}
