#pragma once

#include "db/migrations.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QString>

#include <functional>
#include <string>

// Re-declares the users table of an open database with the definition `edit`
// makes of the stored one, keeping its rows and its unique remote-id index,
// as plain SQL can.
inline void redeclareUsers(SQLite::Database &raw, const std::function<std::string(std::string)> &edit)
{
    std::string sql = raw.execAndGet("SELECT sql FROM sqlite_schema WHERE name = 'users'").getString();
    sql.replace(sql.find("\"users\""), 7, "\"users_new\"");
    raw.exec(edit(sql));
    raw.exec("INSERT INTO users_new SELECT * FROM users; DROP TABLE users; ALTER TABLE users_new RENAME TO users");
    raw.exec(remoteUserIndexStatement().toStdString());
}

// The same on the database file at `path`.
inline void redeclareUsers(const QString &path, const std::function<std::string(std::string)> &edit)
{
    SQLite::Database raw(path.toStdString(), SQLite::OPEN_READWRITE);
    redeclareUsers(raw, edit);
}

// A users definition with the role and PIN hash columns' places swapped: the
// rows keep their values, which then stand under the other column's name.
inline std::string swapRoleAndPinColumns(std::string sql)
{
    const size_t role = sql.find("\"role\"");
    const size_t pin = sql.find("\"pin_hash\"");
    const std::string roleDef = sql.substr(role, sql.find(',', role) - role);
    const std::string pinDef = sql.substr(pin, sql.find(',', pin) - pin);
    sql.replace(role, roleDef.size(), pinDef);
    sql.replace(pin, pinDef.size(), roleDef);
    return sql;
}
