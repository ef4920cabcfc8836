/*
 * Builds a populated SQLite file, finds a leaf page of a table in it, and overwrites that page
 * behind SQLite's back. The usual path is write, then leafOf for a page number, then overwritePage
 * with it; rowCount and integrity read the result. Each reader opens its own read-only connection
 * by path, so nothing is shared between calls but the file.
 */
#include "support/damaged_database.h"

#include "db/app_database.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>

void DamagedDatabase::write(const QString &path, int students, int messages)
{
    QFile::remove(path);
    auto db = AppDatabase::openFile(path);
    db->ensureAdminUser(QStringLiteral("admin-hash"));
    db->transaction([&] {
        for (int i = 0; i < students; ++i)
            db->createUser(QStringLiteral("student%1").arg(i), QStringLiteral("x"), QStringLiteral("student"));
    });
    db->customStatement(QStringLiteral("INSERT INTO chat_sessions (course_version_id, kp_key, student_id) "
                                       "VALUES (1, '1.1', 2)"));
    // The recursion counts from 1 to `messages`, and its first row exists even for 0. zeroblob(60)
    // becomes 120 hex digits, so each message carries 120 characters of "ab" padding.
    db->customStatement(
        QStringLiteral("INSERT INTO chat_messages (session_id, role, content) "
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                       "SELECT 1, 'user', 'Message ' || i || ': ' || replace(hex(zeroblob(60)), '00', 'ab') FROM n"),
        {messages});
    db->close();
}

DamagedDatabase::Page DamagedDatabase::leafOf(const QString &path, const QString &table, int nth)
{
    SQLite::Database raw(path.toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement st(raw, "SELECT pageno, ncell FROM dbstat WHERE name = ? AND pagetype = 'leaf' "
                              "ORDER BY pageno LIMIT 1 OFFSET ?");
    st.bind(1, table.toStdString());
    st.bind(2, nth);
    // With fewer than nth + 1 leaves there is no row, and the page comes back as number 0 with 0
    // rows.
    if (!st.executeStep())
        return {};
    return {st.getColumn(0).getInt(), st.getColumn(1).getInt()};
}

void DamagedDatabase::overwritePage(const QString &path, int number)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat before {};
    ::stat(name.constData(), &before);
    int pageSize = 4096;
    {
        // The scope closes this connection before the bytes are overwritten.
        SQLite::Database raw(path.toStdString(), SQLite::OPEN_READONLY);
        pageSize = raw.execAndGet("PRAGMA page_size").getInt();
    }
    QFile file(path);
    // SQLite numbers pages from 1: page 3 of 4096 bytes starts at offset 8192.
    if (!file.open(QIODevice::ReadWrite) || !file.seek(qint64(number - 1) * pageSize)) {
        qWarning("Cannot open %s to damage it", qPrintable(path));
        return;
    }
    file.write(QByteArray(pageSize, '\x5a'));
    file.close();
    // To the nanosecond: the open database compares them.
    struct timespec both[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, name.constData(), both, 0);
}

qint64 DamagedDatabase::rowCount(const QString &path, const QString &table)
{
    SQLite::Database raw(path.toStdString(), SQLite::OPEN_READONLY);
    return raw.execAndGet(("SELECT count(*) FROM \"" + table + "\"").toStdString()).getInt64();
}

QString DamagedDatabase::integrity(const QString &path)
{
    // execAndGet takes the first row, so a damaged file yields its first finding rather than the
    // full list.
    SQLite::Database raw(path.toStdString(), SQLite::OPEN_READONLY);
    return QString::fromStdString(raw.execAndGet("PRAGMA integrity_check").getString());
}
