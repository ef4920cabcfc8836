#pragma once

// Reading the columns of the current result row by position, by the same
// kind rules as SqlRow's readers by name. `column` names the column in
// error messages.

#include <QDateTime>
#include <QString>
#include <QVariant>

#include <optional>

namespace SQLite {
class Statement;
}

namespace sqlcolumn {
void read(SQLite::Statement &st, int index, const char *column, qint64 &out);
void read(SQLite::Statement &st, int index, const char *column, QString &out);
void read(SQLite::Statement &st, int index, const char *column, bool &out);
void read(SQLite::Statement &st, int index, const char *column, QDateTime &out);
void read(SQLite::Statement &st, int index, const char *column, std::optional<qint64> &out);
void read(SQLite::Statement &st, int index, const char *column, std::optional<QString> &out);
void read(SQLite::Statement &st, int index, const char *column, std::optional<bool> &out);
void read(SQLite::Statement &st, int index, const char *column, std::optional<QDateTime> &out);

// The value as SQLite returned it: integer, real, text, bytes or null.
QVariant value(SQLite::Statement &st, int index);
} // namespace sqlcolumn
