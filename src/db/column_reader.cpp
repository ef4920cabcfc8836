#include "db/column_reader.h"

#include "db/sql_types.h"

#include <sqlite3.h>

namespace sqlcolumn {
namespace {
// Text and bytes are asked for before their length, as SQLite asks.
QString textAt(sqlite3_stmt *st, int index)
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(st, index));
    return QString::fromUtf8(text ? text : "", sqlite3_column_bytes(st, index));
}

QVariant variantOf(sqlite3_stmt *st, int index, int type)
{
    switch (type) {
    case SQLITE_INTEGER:
        return QVariant::fromValue<qlonglong>(sqlite3_column_int64(st, index));
    case SQLITE_FLOAT:
        return sqlite3_column_double(st, index);
    case SQLITE_TEXT:
        return textAt(st, index);
    case SQLITE_BLOB: {
        const void *blob = sqlite3_column_blob(st, index);
        return QByteArray(static_cast<const char *>(blob), sqlite3_column_bytes(st, index));
    }
    default:
        return QVariant();
    }
}

std::optional<qint64> intAt(sqlite3_stmt *st, int index, const char *column)
{
    const int type = sqlite3_column_type(st, index);
    if (type == SQLITE_INTEGER)
        return sqlite3_column_int64(st, index);
    if (type == SQLITE_NULL)
        return std::nullopt;
    if (type == SQLITE_TEXT)
        return sqlconvert::parseInt(textAt(st, index), QLatin1String(column));
    return sqlconvert::toInt(variantOf(st, index, type), QLatin1String(column));
}

template <typename T>
T required(std::optional<T> v, const char *column)
{
    if (!v)
        sqlconvert::missingValue(QLatin1String(column));
    return std::move(*v);
}

} // namespace

QVariant value(sqlite3_stmt *st, int index)
{
    return variantOf(st, index, sqlite3_column_type(st, index));
}

void read(sqlite3_stmt *st, int index, const char *column, std::optional<qint64> &out)
{
    out = intAt(st, index, column);
}

void read(sqlite3_stmt *st, int index, const char *column, qint64 &out)
{
    out = required(intAt(st, index, column), column);
}

void read(sqlite3_stmt *st, int index, const char *column, std::optional<QString> &out)
{
    Q_UNUSED(column);
    const int type = sqlite3_column_type(st, index);
    if (type == SQLITE_TEXT)
        out = textAt(st, index);
    else if (type == SQLITE_NULL)
        out = std::nullopt;
    else
        out = sqlconvert::toText(variantOf(st, index, type));
}

void read(sqlite3_stmt *st, int index, const char *column, QString &out)
{
    std::optional<QString> v;
    read(st, index, column, v);
    out = required(std::move(v), column);
}

void read(sqlite3_stmt *st, int index, const char *column, std::optional<bool> &out)
{
    const auto v = intAt(st, index, column);
    out = v ? std::optional<bool>(*v != 0) : std::nullopt;
}

void read(sqlite3_stmt *st, int index, const char *column, bool &out)
{
    out = required(intAt(st, index, column), column) != 0;
}

void read(sqlite3_stmt *st, int index, const char *column, std::optional<QDateTime> &out)
{
    const auto v = intAt(st, index, column);
    out = v ? std::optional<QDateTime>(QDateTime::fromSecsSinceEpoch(*v)) : std::nullopt;
}

void read(sqlite3_stmt *st, int index, const char *column, QDateTime &out)
{
    out = QDateTime::fromSecsSinceEpoch(required(intAt(st, index, column), column));
}
} // namespace sqlcolumn
