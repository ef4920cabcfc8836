#pragma once

// Reading the columns of the current result row by position, by the same
// kind rules as SqlRow's readers by name. `column` names the column in
// error messages. The engine's statement is read directly: no wrapper object
// per value. The values a column of its declared kind holds (an integer, a
// text, NULL) are read inline; any other goes through the kind rules.

#include <QDateTime>
#include <QString>

#include <sqlite3.h>

#include <optional>

namespace sqlcolumn {
namespace detail {
// The kind rules for a value of another type than the column's own.
std::optional<qint64> intOf(sqlite3_value *v, const char *column);
std::optional<QString> textOf(sqlite3_value *v);
[[noreturn]] void missing(const char *column);

// Text is asked for before its length, as SQLite asks. Keys, levels and
// names are short and mostly ASCII: those are widened here, in one pass.
inline QString utf8(sqlite3_value *v)
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(v));
    const int bytes = sqlite3_value_bytes(v);
    if (!text)
        return QString::fromUtf8("", 0);
    if (bytes <= 64) {
        unsigned char high = 0;
        for (int i = 0; i < bytes; ++i)
            high |= static_cast<unsigned char>(text[i]);
        if (high < 0x80) {
            QString out(bytes, Qt::Uninitialized);
            char16_t *to = reinterpret_cast<char16_t *>(out.data());
            for (int i = 0; i < bytes; ++i)
                to[i] = static_cast<unsigned char>(text[i]);
            return out;
        }
    }
    return QString::fromUtf8(text, bytes);
}

// A column's value object: the calls on it skip the per-call connection
// checks of the column functions. The connection has one thread, so the
// object may be read directly until the next step.
inline std::optional<qint64> integer(sqlite3_stmt *st, int index, const char *column)
{
    sqlite3_value *v = sqlite3_column_value(st, index);
    switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
        return sqlite3_value_int64(v);
    case SQLITE_NULL:
        return std::nullopt;
    default:
        return intOf(v, column);
    }
}

inline qint64 requiredInteger(sqlite3_stmt *st, int index, const char *column)
{
    const std::optional<qint64> v = integer(st, index, column);
    if (!v)
        missing(column);
    return *v;
}
} // namespace detail

inline void read(sqlite3_stmt *st, int index, const char *column, qint64 &out)
{
    out = detail::requiredInteger(st, index, column);
}

inline void read(sqlite3_stmt *st, int index, const char *column, std::optional<qint64> &out)
{
    out = detail::integer(st, index, column);
}

inline void read(sqlite3_stmt *st, int index, const char *column, bool &out)
{
    out = detail::requiredInteger(st, index, column) != 0;
}

inline void read(sqlite3_stmt *st, int index, const char *column, std::optional<bool> &out)
{
    const std::optional<qint64> v = detail::integer(st, index, column);
    out = v ? std::optional<bool>(*v != 0) : std::nullopt;
}

inline void read(sqlite3_stmt *st, int index, const char *column, QDateTime &out)
{
    out = QDateTime::fromSecsSinceEpoch(detail::requiredInteger(st, index, column), Qt::UTC);
}

inline void read(sqlite3_stmt *st, int index, const char *column, std::optional<QDateTime> &out)
{
    const std::optional<qint64> v = detail::integer(st, index, column);
    out = v ? std::optional<QDateTime>(QDateTime::fromSecsSinceEpoch(*v, Qt::UTC)) : std::nullopt;
}

inline void read(sqlite3_stmt *st, int index, const char *column, std::optional<QString> &out)
{
    Q_UNUSED(column);
    sqlite3_value *v = sqlite3_column_value(st, index);
    switch (sqlite3_value_type(v)) {
    case SQLITE_TEXT:
        out.emplace(detail::utf8(v));
        break;
    case SQLITE_NULL:
        out.reset();
        break;
    default:
        out = detail::textOf(v);
        break;
    }
}

inline void read(sqlite3_stmt *st, int index, const char *column, QString &out)
{
    sqlite3_value *v = sqlite3_column_value(st, index);
    switch (sqlite3_value_type(v)) {
    case SQLITE_TEXT:
        out = detail::utf8(v);
        break;
    case SQLITE_NULL:
        detail::missing(column);
    default: {
        std::optional<QString> text = detail::textOf(v);
        if (!text)
            detail::missing(column);
        out = std::move(*text);
        break;
    }
    }
}
} // namespace sqlcolumn
