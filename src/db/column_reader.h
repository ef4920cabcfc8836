#pragma once

// Reading the columns of the current result row by position, by the same
// kind rules as SqlRow's readers by name. `column` names the column in
// error messages. The engine's statement is read directly: no wrapper object
// per value.

#include <QDateTime>
#include <QString>
#include <QVariant>

#include <optional>

struct sqlite3_stmt;

namespace sqlcolumn {
void read(sqlite3_stmt *st, int index, const char *column, qint64 &out);
void read(sqlite3_stmt *st, int index, const char *column, QString &out);
void read(sqlite3_stmt *st, int index, const char *column, bool &out);
void read(sqlite3_stmt *st, int index, const char *column, QDateTime &out);
void read(sqlite3_stmt *st, int index, const char *column, std::optional<qint64> &out);
void read(sqlite3_stmt *st, int index, const char *column, std::optional<QString> &out);
void read(sqlite3_stmt *st, int index, const char *column, std::optional<bool> &out);
void read(sqlite3_stmt *st, int index, const char *column, std::optional<QDateTime> &out);

// The value as SQLite returned it: integer, real, text, bytes or null.
QVariant value(sqlite3_stmt *st, int index);
} // namespace sqlcolumn
