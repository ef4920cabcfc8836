#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

struct sqlite3_stmt;

// Column kinds of the schema and how values of each kind are written and read.
enum class ColumnKind { Id, Integer, Text, Boolean, Time };

// Row field type of a column kind; nullable columns hold std::optional.
template <ColumnKind K> struct KindType;
template <> struct KindType<ColumnKind::Id> { using type = qint64; };
template <> struct KindType<ColumnKind::Integer> { using type = qint64; };
template <> struct KindType<ColumnKind::Text> { using type = QString; };
template <> struct KindType<ColumnKind::Boolean> { using type = bool; };
template <> struct KindType<ColumnKind::Time> { using type = QDateTime; };

template <ColumnKind K, bool Nullable> struct FieldType { using type = typename KindType<K>::type; };
template <ColumnKind K> struct FieldType<K, true> { using type = std::optional<typename KindType<K>::type>; };

// Ordered column-name → bound-value pairs (a null QVariant binds SQL NULL).
using ColumnMap = std::vector<std::pair<QString, QVariant>>;

// The column names of one result, shared by all of its rows. A name given
// twice finds its last column.
class SqlColumnNames {
public:
    SqlColumnNames() = default;
    explicit SqlColumnNames(QStringList names);
    // The position of a column, or -1.
    int indexOf(const QString &name) const { return m_index.value(name, -1); }
    const QStringList &names() const { return m_names; }
    int size() const { return int(m_names.size()); }

private:
    QStringList m_names;
    QHash<QString, int> m_index;
};

// One result row: the values in result column order, as SQLite returned
// them, found by name through the result's shared column names. A row read
// from a statement keeps its values in one block: integers and reals in
// place, texts and bytes as SQLite gave them (UTF-8) packed after them; a
// text becomes a QString only when it is read.
class SqlRow {
public:
    SqlRow() = default;
    // The current row of `st`, whose result columns are `columns`.
    static SqlRow fromStatement(std::shared_ptr<const SqlColumnNames> columns, sqlite3_stmt *st);

    // Sets a column's value, adding the column when the row has none of that name.
    void set(const QString &column, const QVariant &value);
    bool contains(const QString &column) const { return find(column) != nullptr; }
    QVariant value(const QString &column) const;
    bool isNull(const QString &column) const;

    // Typed reads by kind rules: integers accept reals (truncated) and texts
    // (parsed); booleans read 0 as false and any other number as true; times
    // read whole seconds since the epoch as a UTC date-time.
    qint64 readInt(const QString &column) const;
    std::optional<qint64> readIntOrNull(const QString &column) const;
    QString readText(const QString &column) const;
    std::optional<QString> readTextOrNull(const QString &column) const;
    bool readBool(const QString &column) const;
    std::optional<bool> readBoolOrNull(const QString &column) const;
    QDateTime readTime(const QString &column) const;
    std::optional<QDateTime> readTimeOrNull(const QString &column) const;

private:
    // One value. Text and Blob cells name their bytes by offset into the
    // block after the row's cells; a Variant cell names a value set by hand.
    struct Cell {
        enum Type : quint8 { Null, Integer, Real, Text, Blob, Variant };
        // Left uninitialised: a row's block is sized, then every cell written.
        Cell() noexcept {}
        Type type;
        quint32 size;
        union {
            qint64 integer;
            double real;
            quint64 at;
        };
    };
    static_assert(sizeof(Cell) == 16);

    // The cell of a column, or null when the row has no such column.
    const Cell *find(const QString &column) const
    {
        if (!m_columns)
            return nullptr;
        const int i = m_columns->indexOf(column);
        return i < 0 || i >= m_count ? nullptr : &m_cells[size_t(i)];
    }
    const char *bytesOf(const Cell &cell) const;
    QVariant variantOf(const Cell &cell) const;

    std::shared_ptr<const SqlColumnNames> m_columns;
    // m_count cells, then the texts' and bytes' block in whole cells.
    std::vector<Cell> m_cells;
    int m_count = 0;
    std::vector<QVariant> m_set;
};

// The conversions of a stored value by kind rules, shared by the readers by
// name (SqlRow) and by position (column_reader.h).
namespace sqlconvert {
[[noreturn]] void missingValue(const QString &column);
std::optional<qint64> toInt(const QVariant &v, const QString &column);
qint64 parseInt(const QString &text, const QString &column);
std::optional<QString> toText(const QVariant &v);
} // namespace sqlconvert

// Conversion of row field values to bound values, and to printed forms.
namespace sqlvalue {
inline QVariant toVariant(qint64 v) { return QVariant::fromValue<qlonglong>(v); }
inline QVariant toVariant(const QString &v) { return QVariant(v); }
inline QVariant toVariant(bool v) { return QVariant::fromValue<qlonglong>(v ? 1 : 0); }
inline QVariant toVariant(const QDateTime &v) { return QVariant::fromValue<qlonglong>(v.toSecsSinceEpoch()); }
template <typename T> QVariant toVariant(const std::optional<T> &v) { return v ? toVariant(*v) : QVariant(); }

inline QString print(qint64 v) { return QString::number(v); }
inline QString print(const QString &v) { return v; }
inline QString print(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }
// Printed in local time, whatever the value's own zone.
inline QString print(const QDateTime &v) { return v.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")); }
template <typename T> QString print(const std::optional<T> &v) { return v ? print(*v) : QStringLiteral("null"); }

// Reads a field of the given type from a result row (nullable types accept NULL).
template <typename T> struct Reader;
template <> struct Reader<qint64> { static qint64 read(const SqlRow &r, const QString &c) { return r.readInt(c); } };
template <> struct Reader<QString> { static QString read(const SqlRow &r, const QString &c) { return r.readText(c); } };
template <> struct Reader<bool> { static bool read(const SqlRow &r, const QString &c) { return r.readBool(c); } };
template <> struct Reader<QDateTime> { static QDateTime read(const SqlRow &r, const QString &c) { return r.readTime(c); } };
template <> struct Reader<std::optional<qint64>> { static std::optional<qint64> read(const SqlRow &r, const QString &c) { return r.readIntOrNull(c); } };
template <> struct Reader<std::optional<QString>> { static std::optional<QString> read(const SqlRow &r, const QString &c) { return r.readTextOrNull(c); } };
template <> struct Reader<std::optional<bool>> { static std::optional<bool> read(const SqlRow &r, const QString &c) { return r.readBoolOrNull(c); } };
template <> struct Reader<std::optional<QDateTime>> { static std::optional<QDateTime> read(const SqlRow &r, const QString &c) { return r.readTimeOrNull(c); } };
} // namespace sqlvalue

// A slot of a partial row: absent, or present with a value (for a nullable
// column the value may be std::nullopt, which writes NULL).
template <typename T>
struct Value {
    bool present = false;
    T value{};

    Value() = default;
    template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U &&>>>
    Value(U &&v) : present(true), value(std::forward<U>(v)) {}
    static Value absent() { return Value(); }

    bool operator==(const Value &o) const { return present == o.present && (!present || value == o.value); }
    QString toString() const
    {
        return present ? QStringLiteral("Value(") + sqlvalue::print(value) + QStringLiteral(")")
                       : QStringLiteral("Value.absent()");
    }
};

// One column of a table declaration.
struct ColumnInfo {
    QString name;        // SQL column name
    QString field;       // row field name (lower camel case)
    ColumnKind kind;
    bool nullable;
    QString defaultSql;  // empty: no default
    bool hasDefault() const { return !defaultSql.isEmpty(); }
    QString definition() const;   // column definition in statement form
};

// A table declaration: the single source of its DDL, reading, binding and checks.
struct TableInfo {
    QString name;
    QString rowType;
    QString companionType;
    std::vector<ColumnInfo> columns;
    QStringList primaryKey;               // only for tables without an id column
    std::vector<QStringList> uniqueKeys;

    bool hasIdColumn() const { return !columns.empty() && columns.front().kind == ColumnKind::Id; }
    const ColumnInfo *column(const QString &name) const;
    QString createStatement() const;
    // The quoted column names in column order, comma-separated; with a
    // qualifier each name is prefixed by it ("t"."id").
    QString selectList(const QString &qualifier = QString()) const;
    QString addColumnStatement(const QString &column) const;
    // Problems of a partial row by field name, in column order.
    std::vector<std::pair<QString, QString>> validateIntegrity(const ColumnMap &columns, bool isInserting) const;
    QStringList keyColumns() const { return hasIdColumn() ? QStringList{columns.front().name} : primaryKey; }
};

namespace sqldefault {
inline QString now() { return QStringLiteral("(CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER))"); }
inline QString text(const QString &t) { return QLatin1Char('\'') + QString(t).replace(QLatin1String("'"), QLatin1String("''")) + QLatin1Char('\''); }
}

// A value bound to a statement by its type, without a QVariant on the way:
// integers (booleans as 0 and 1, times as whole seconds since the epoch),
// texts (converted to UTF-8 when bound; the text must outlive the call it
// is passed to) and SQL NULL.
class SqlArg {
public:
    enum class Kind { Null, Integer, Text };

    SqlArg(std::nullopt_t) {}
    SqlArg(qint64 value) : m_kind(Kind::Integer), m_integer(value) {}
    SqlArg(int value) : SqlArg(qint64(value)) {}
    SqlArg(bool value) : SqlArg(qint64(value ? 1 : 0)) {}
    SqlArg(const QDateTime &value) : SqlArg(value.toSecsSinceEpoch()) {}
    SqlArg(const QString &value) : m_kind(Kind::Text), m_text(&value) {}
    template <typename T>
    SqlArg(const std::optional<T> &value) : SqlArg(value ? SqlArg(*value) : SqlArg(std::nullopt))
    {
    }

    Kind kind() const { return m_kind; }
    qint64 integer() const { return m_integer; }
    const QString &text() const { return *m_text; }

private:
    Kind m_kind = Kind::Null;
    qint64 m_integer = 0;
    const QString *m_text = nullptr;
};

// Modes of an insert: plain (a key clash fails), INSERT OR IGNORE,
// INSERT OR REPLACE, and insert-or-update on the key columns.
enum class InsertMode { Plain, OrIgnore, OrReplace, OrUpdate };
