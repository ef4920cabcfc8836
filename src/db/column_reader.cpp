#include "db/column_reader.h"

#include "db/sql_types.h"

#include <sqlite3.h>

namespace sqlcolumn {
namespace {
// A column's value object: the calls on it skip the per-call connection
// checks of the column functions. The connection has one thread, so the
// object may be read directly until the next step.
sqlite3_value *at(sqlite3_stmt *st, int index) { return sqlite3_column_value(st, index); }

// Text and bytes are asked for before their length, as SQLite asks.
QString textOf(sqlite3_value *v)
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(v));
    return QString::fromUtf8(text ? text : "", sqlite3_value_bytes(v));
}

QVariant variantOf(sqlite3_value *v, int type)
{
    switch (type) {
    case SQLITE_INTEGER:
        return QVariant::fromValue<qlonglong>(sqlite3_value_int64(v));
    case SQLITE_FLOAT:
        return sqlite3_value_double(v);
    case SQLITE_TEXT:
        return textOf(v);
    case SQLITE_BLOB: {
        const void *blob = sqlite3_value_blob(v);
        return QByteArray(static_cast<const char *>(blob), sqlite3_value_bytes(v));
    }
    default:
        return QVariant();
    }
}

std::optional<qint64> intOf(sqlite3_value *v, const char *column)
{
    const int type = sqlite3_value_type(v);
    if (type == SQLITE_INTEGER)
        return sqlite3_value_int64(v);
    if (type == SQLITE_NULL)
        return std::nullopt;
    if (type == SQLITE_TEXT)
        return sqlconvert::parseInt(textOf(v), QLatin1String(column));
    return sqlconvert::toInt(variantOf(v, type), QLatin1String(column));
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
    sqlite3_value *v = at(st, index);
    return variantOf(v, sqlite3_value_type(v));
}

void read(sqlite3_stmt *st, int index, const char *column, std::optional<qint64> &out)
{
    out = intOf(at(st, index), column);
}

void read(sqlite3_stmt *st, int index, const char *column, qint64 &out)
{
    out = required(intOf(at(st, index), column), column);
}

void read(sqlite3_stmt *st, int index, const char *column, std::optional<QString> &out)
{
    Q_UNUSED(column);
    sqlite3_value *v = at(st, index);
    const int type = sqlite3_value_type(v);
    if (type == SQLITE_TEXT)
        out = textOf(v);
    else if (type == SQLITE_NULL)
        out = std::nullopt;
    else
        out = sqlconvert::toText(variantOf(v, type));
}

void read(sqlite3_stmt *st, int index, const char *column, QString &out)
{
    std::optional<QString> v;
    read(st, index, column, v);
    out = required(std::move(v), column);
}

void read(sqlite3_stmt *st, int index, const char *column, std::optional<bool> &out)
{
    const auto v = intOf(at(st, index), column);
    out = v ? std::optional<bool>(*v != 0) : std::nullopt;
}

void read(sqlite3_stmt *st, int index, const char *column, bool &out)
{
    out = required(intOf(at(st, index), column), column) != 0;
}

void read(sqlite3_stmt *st, int index, const char *column, std::optional<QDateTime> &out)
{
    const auto v = intOf(at(st, index), column);
    out = v ? std::optional<QDateTime>(QDateTime::fromSecsSinceEpoch(*v, Qt::UTC)) : std::nullopt;
}

void read(sqlite3_stmt *st, int index, const char *column, QDateTime &out)
{
    out = QDateTime::fromSecsSinceEpoch(required(intOf(at(st, index), column), column), Qt::UTC);
}
} // namespace sqlcolumn
