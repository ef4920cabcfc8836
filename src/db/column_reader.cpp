/*
 * Converts SQLite values to integers and texts by their stored type, not the column's declared
 * one. Matching types are read directly; the rest go through a QVariant to the shared sqlconvert
 * rules.
 */
#include "db/column_reader.h"

#include "db/sql_types.h"

#include <QVariant>

namespace sqlcolumn::detail {
namespace {
QVariant variantOf(sqlite3_value *v)
{
    switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
        return QVariant::fromValue<qlonglong>(sqlite3_value_int64(v));
    case SQLITE_FLOAT:
        return sqlite3_value_double(v);
    case SQLITE_TEXT:
        return utf8(v);
    case SQLITE_BLOB: {
        const void *blob = sqlite3_value_blob(v);
        // The bytes are copied because SQLite's pointer does not outlast the value.
        return QByteArray(static_cast<const char *>(blob), sqlite3_value_bytes(v));
    }
    default:
        return QVariant();
    }
}
} // namespace

// NULL gives nullopt, not 0. Text is parsed as a number, while floats and blobs take the QVariant
// path; the column name is handed along to both conversions.
std::optional<qint64> intOf(sqlite3_value *v, const char *column)
{
    switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
        return sqlite3_value_int64(v);
    case SQLITE_NULL:
        return std::nullopt;
    case SQLITE_TEXT:
        return sqlconvert::parseInt(utf8(v), QLatin1String(column));
    default:
        return sqlconvert::toInt(variantOf(v), QLatin1String(column));
    }
}

std::optional<QString> textOf(sqlite3_value *v)
{
    switch (sqlite3_value_type(v)) {
    case SQLITE_TEXT:
        return utf8(v);
    case SQLITE_NULL:
        return std::nullopt;
    default:
        return sqlconvert::toText(variantOf(v));
    }
}

void missing(const char *column)
{
    sqlconvert::missingValue(QLatin1String(column));
}
} // namespace sqlcolumn::detail
