/*
 * Turns one column list into the C++ code for a table. A list macro receives the name of a BL_X_
 * macro and applies it to each column, so every expansion sees the same columns in the same order.
 * BL_DECLARE_TABLE expands a list in a header into a full row and a partial row, and
 * BL_DEFINE_TABLE expands it again in one source file for the function bodies. The positional path
 * relies on that shared order: selectColumns() names the columns, and readStatement() then reads
 * them back by counting up from its first index.
 */
#pragma once

// Each table is declared once as a column list macro:
//   C(field, "column", Kind, nullable, defaultSql)
// and the row type, the partial row, the table description (DDL, checks) and
// the reading and binding code are all generated from that one list.

#include "db/sql_types.h"

#include <QStringList>

// A forward declaration is enough because the macros only pass the statement pointer along. The
// file that expands BL_DEFINE_TABLE is the one that needs sqlcolumn::read declared.
struct sqlite3_stmt;

// Fills the default position of a column that has none with a null string. Of the BL_X_ macros
// only BL_X_COLINFO uses that position, so a default reaches the table description and never the
// C++ field.
#define BL_NODEF QString()
#define BL_NOW sqldefault::now()
// Defaults are SQL text rather than C++ values, and SQLite keeps booleans as the integers 0 and 1.
#define BL_FALSE QStringLiteral("0")
#define BL_TRUE QStringLiteral("1")
// The # operator takes the argument as written, so BL_INT(1000) gives the text 1000. Pass a
// literal number: the name of a constant or macro would end up in the SQL as that name.
#define BL_INT(n) QStringLiteral(#n)
// The lists pass the bare word, as in BL_TEXT("pending"), and leave its SQL form to
// sqldefault::text. The argument must be a string literal.
#define BL_TEXT(t) sqldefault::text(QStringLiteral(t))

// The braces value-initialise the field, so a fresh row holds zero, false or an empty optional
// instead of garbage. This is not the column default: a new AppSetting has enterToSend false
// although its column defaults to 1.
#define BL_X_FIELD(f, col, kind, nullable, def) typename FieldType<ColumnKind::kind, nullable>::type f{};
// Wraps the same type the row field has, which gives a nullable column three states: absent,
// present but null, and present with a value.
#define BL_X_SLOT(f, col, kind, nullable, def) Value<typename FieldType<ColumnKind::kind, nullable>::type> f;
// Keeps both names of the column, the SQL one and the C++ field. The trailing comma separates the
// entries and is allowed after the last one in a brace list.
#define BL_X_COLINFO(f, col, kind, nullable, def) ColumnInfo{QStringLiteral(col), QStringLiteral(#f), ColumnKind::kind, nullable, def},
// Looks the column up by name, so the order of the result does not matter here. With an empty
// prefix pin_hash is read as "pin_hash"; with prefix "u" it is read as "u.pin_hash". The "." joins
// the name at compile time, so col must be a literal.
#define BL_X_READ(f, col, kind, nullable, def) \
    r.f = sqlvalue::Reader<decltype(r.f)>::read(row, prefix.isEmpty() ? QStringLiteral(col) : prefix + QStringLiteral("." col));
// Reads by position, and i++ moves on once for each listed column. The query must therefore return
// exactly the order of selectColumns(), or values land in the wrong fields.
#define BL_X_READ_AT(f, col, kind, nullable, def) sqlcolumn::read(st, i++, col, r.f);
// Follows a literal 0 in columnCount, so three columns give 0 +1 +1 +1 = 3. It also tells where
// the next row type starts in a joined result: after a User at 0, the next begins at
// User::columnCount, which is 7.
#define BL_X_COUNT(f, col, kind, nullable, def) +1
// The field is named without a qualifier inside a member function, so a column field must not
// share the name of a local there, such as parts, or seed in hash().
#define BL_X_PRINT_FIELD(f, col, kind, nullable, def) parts << QStringLiteral(#f ": ") + sqlvalue::print(f);
#define BL_X_PRINT_SLOT(f, col, kind, nullable, def) parts << QStringLiteral(#f ": ") + f.toString();
// Skips absent slots, so such a column does not appear in the map at all. A present slot holding
// an empty optional still adds an entry, which keeps "set to null" apart from "not mentioned".
#define BL_X_TOCOL(f, col, kind, nullable, def) \
    if (f.present) m.emplace_back(QStringLiteral(col), sqlvalue::toVariant(f.value));
// Feeds each result into the next step, so the hash depends on column order and covers the same
// fields as the defaulted operator==.
#define BL_X_HASH(f, col, kind, nullable, def) seed = blHashCombine(seed, f);
// Assigns every slot, the id included when the table has one. A caller who wants a new id must
// clear that slot afterwards.
#define BL_X_TOCOMP(f, col, kind, nullable, def) c.f = f;

template <typename T> inline size_t blHashCombine(size_t seed, const T &v) { return qHashMulti(seed, v); }
// More specialised than the template above, so overload resolution picks it for nullable fields.
template <typename T> inline size_t blHashCombine(size_t seed, const std::optional<T> &v)
{
    // Hashes the presence flag before the value, so an empty optional and one holding 0 feed
    // different input: (seed, false) against (seed, true, 0).
    return v ? qHashMulti(seed, true, *v) : qHashMulti(seed, false);
}

// Declares the row type Row and the partial row Companion of one table.
// Extra members of the partial row (its insert form) follow the list macro.
#define BL_DECLARE_TABLE(Row, Companion, LIST, ...)                                   \
    struct Companion;                                                                 \
    struct Row {                                                                      \
        LIST(BL_X_FIELD)                                                              \
        using CompanionType = Companion;                                              \
        static const TableInfo &table();                                              \
        static Row fromRow(const SqlRow &row, const QString &prefix = QString());     \
        /* Result columns from `first` on are selectColumns(), in order. */           \
        static Row fromStatement(sqlite3_stmt *st, int first = 0);                    \
        /* The same into this row (a row of a result array, read in place). */        \
        void readStatement(sqlite3_stmt *st, int first = 0);                          \
        /* The quoted column names in declaration order, comma-separated. */          \
        static const QString &selectColumns();                                        \
        static constexpr int columnCount = 0 LIST(BL_X_COUNT);                        \
        QString toString() const;                                                     \
        size_t hash() const;                                                          \
        Companion toCompanion() const;                                                \
        bool operator==(const Row &) const = default;                                 \
    };                                                                                \
    inline size_t qHash(const Row &r, size_t seed = 0) { return r.hash() ^ seed; }    \
    struct Companion {                                                                \
        LIST(BL_X_SLOT)                                                               \
        using RowType = Row;                                                          \
        static const TableInfo &table() { return Row::table(); }                      \
        ColumnMap toColumns() const;                                                  \
        QString toString() const;                                                     \
        bool operator==(const Companion &) const = default;                           \
        __VA_ARGS__                                                                   \
    };

// Defines what BL_DECLARE_TABLE declared; PK and UNIQUES are brace lists.
#define BL_DEFINE_TABLE(Row, Companion, LIST, TABLE_NAME, PK, UNIQUES)                 \
    const TableInfo &Row::table()                                                     \
    {                                                                                 \
        static const TableInfo info{QStringLiteral(TABLE_NAME), QStringLiteral(#Row), \
                                    QStringLiteral(#Companion), {LIST(BL_X_COLINFO)}, \
                                    QStringList PK, std::vector<QStringList> UNIQUES};\
        return info;                                                                  \
    }                                                                                 \
    Row Row::fromRow(const SqlRow &row, const QString &prefix)                        \
    {                                                                                 \
        Row r;                                                                        \
        LIST(BL_X_READ)                                                               \
        return r;                                                                     \
    }                                                                                 \
    Row Row::fromStatement(sqlite3_stmt *st, int first)                               \
    {                                                                                 \
        Row r;                                                                        \
        r.readStatement(st, first);                                                   \
        return r;                                                                     \
    }                                                                                 \
    void Row::readStatement(sqlite3_stmt *st, int first)                              \
    {                                                                                 \
        Row &r = *this;                                                               \
        int i = first;                                                                \
        LIST(BL_X_READ_AT)                                                            \
    }                                                                                 \
    const QString &Row::selectColumns()                                               \
    {                                                                                 \
        static const QString columns = table().selectList();                          \
        return columns;                                                               \
    }                                                                                 \
    QString Row::toString() const                                                     \
    {                                                                                 \
        QStringList parts;                                                            \
        LIST(BL_X_PRINT_FIELD)                                                        \
        return QStringLiteral(#Row "(") + parts.join(QStringLiteral(", ")) + u')';    \
    }                                                                                 \
    size_t Row::hash() const                                                          \
    {                                                                                 \
        size_t seed = 0;                                                              \
        LIST(BL_X_HASH)                                                               \
        return seed;                                                                  \
    }                                                                                 \
    Companion Row::toCompanion() const                                                \
    {                                                                                 \
        Companion c;                                                                  \
        LIST(BL_X_TOCOMP)                                                             \
        return c;                                                                     \
    }                                                                                 \
    ColumnMap Companion::toColumns() const                                            \
    {                                                                                 \
        ColumnMap m;                                                                  \
        m.reserve(Row::columnCount);                                                  \
        LIST(BL_X_TOCOL)                                                              \
        return m;                                                                     \
    }                                                                                 \
    QString Companion::toString() const                                               \
    {                                                                                 \
        QStringList parts;                                                            \
        LIST(BL_X_PRINT_SLOT)                                                         \
        return QStringLiteral(#Companion "(") + parts.join(QStringLiteral(", ")) + u')'; \
    }
