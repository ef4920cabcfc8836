#include "db/column_reader.h"

#include "db/sql_types.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

namespace sqlcolumn {
namespace {
QVariant variantOf(const SQLite::Column &c, int type)
{
    switch (type) {
    case SQLITE_INTEGER:
        return QVariant::fromValue<qlonglong>(c.getInt64());
    case SQLITE_FLOAT:
        return c.getDouble();
    case SQLITE_TEXT:
        return QString::fromUtf8(c.getText(), c.getBytes());
    case SQLITE_BLOB:
        return QByteArray(static_cast<const char *>(c.getBlob()), c.getBytes());
    default:
        return QVariant();
    }
}

std::optional<qint64> intAt(SQLite::Statement &st, int index, const char *column)
{
    const SQLite::Column c = st.getColumn(index);
    const int type = c.getType();
    if (type == SQLITE_INTEGER)
        return c.getInt64();
    if (type == SQLITE_NULL)
        return std::nullopt;
    if (type == SQLITE_TEXT)
        return sqlconvert::parseInt(QString::fromUtf8(c.getText(), c.getBytes()), QLatin1String(column));
    return sqlconvert::toInt(variantOf(c, type), QLatin1String(column));
}

template <typename T>
T required(std::optional<T> v, const char *column)
{
    if (!v)
        sqlconvert::missingValue(QLatin1String(column));
    return std::move(*v);
}
} // namespace

QVariant value(SQLite::Statement &st, int index)
{
    const SQLite::Column c = st.getColumn(index);
    return variantOf(c, c.getType());
}

void read(SQLite::Statement &st, int index, const char *column, std::optional<qint64> &out)
{
    out = intAt(st, index, column);
}

void read(SQLite::Statement &st, int index, const char *column, qint64 &out)
{
    out = required(intAt(st, index, column), column);
}

void read(SQLite::Statement &st, int index, const char *column, std::optional<QString> &out)
{
    Q_UNUSED(column);
    const SQLite::Column c = st.getColumn(index);
    const int type = c.getType();
    if (type == SQLITE_TEXT)
        out = QString::fromUtf8(c.getText(), c.getBytes());
    else
        out = sqlconvert::toText(variantOf(c, type));
}

void read(SQLite::Statement &st, int index, const char *column, QString &out)
{
    std::optional<QString> v;
    read(st, index, column, v);
    out = required(std::move(v), column);
}

void read(SQLite::Statement &st, int index, const char *column, std::optional<bool> &out)
{
    const auto v = intAt(st, index, column);
    out = v ? std::optional<bool>(*v != 0) : std::nullopt;
}

void read(SQLite::Statement &st, int index, const char *column, bool &out)
{
    out = required(intAt(st, index, column), column) != 0;
}

void read(SQLite::Statement &st, int index, const char *column, std::optional<QDateTime> &out)
{
    const auto v = intAt(st, index, column);
    out = v ? std::optional<QDateTime>(QDateTime::fromSecsSinceEpoch(*v)) : std::nullopt;
}

void read(SQLite::Statement &st, int index, const char *column, QDateTime &out)
{
    out = QDateTime::fromSecsSinceEpoch(required(intAt(st, index, column), column));
}
} // namespace sqlcolumn
