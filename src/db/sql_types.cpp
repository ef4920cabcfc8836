/*
 * Copies SQLite result rows into compact cells, converts those cells to typed values by column
 * name, and turns column and table declarations into SQL text. A row is filled in one pass over
 * the statement's current values and then stands apart from the statement. Typed reads start with
 * a name lookup and handle the usual cell types directly, passing other cells through a QVariant.
 * The readers without OrNull build on their OrNull counterparts and throw where those return
 * nothing. The declaration half shares no state with the rows; it also checks a partial row's
 * values before they are written.
 */
#include "db/sql_types.h"

#include "core/errors.h"

#include <sqlite3.h>

#include <cstring>

namespace sqlconvert {
// Reached for a NULL and also for a name the row lacks, since the OrNull readers return nullopt
// for both.
void missingValue(const QString &column)
{
    throw StateError(QStringLiteral("Column %1 holds no value but is not nullable.").arg(column));
}

std::optional<qint64> toInt(const QVariant &v, const QString &column)
{
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    switch (v.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
        // The cast drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
        return static_cast<qint64>(v.toDouble());
    case QMetaType::QString:
        return parseInt(v.toString(), column);
    default:
        return v.toLongLong();
    }
}

qint64 parseInt(const QString &text, const QString &column)
{
    bool ok = false;
    // Surrounding spaces are accepted, so " 42 " gives 42; an empty text, "4.5" or a number beyond
    // 64 bits leaves ok false and throws.
    const qint64 n = text.trimmed().toLongLong(&ok);
    if (!ok)
        throw FormatException(QStringLiteral("Invalid integer in column %1: %2").arg(column, text));
    return n;
}

std::optional<QString> toText(const QVariant &v)
{
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    if (v.typeId() == QMetaType::QByteArray)
        return QString::fromUtf8(v.toByteArray());
    return v.toString();
}
} // namespace sqlconvert

using sqlconvert::missingValue;
using sqlconvert::toInt;

SqlColumnNames::SqlColumnNames(QStringList names) : m_names(std::move(names))
{
    m_index.reserve(m_names.size());
    // Later inserts overwrite earlier ones: for id, name, id the index holds id at 2, while
    // m_names keeps three entries so that positions still match the cells.
    for (int i = 0; i < m_names.size(); ++i)
        m_index.insert(m_names.at(i), i);
}

// The statement must stand on a row, and must not be stepped or reset during the call, because the
// value pointers gathered in the first pass are read again in the second.
SqlRow SqlRow::fromStatement(std::shared_ptr<const SqlColumnNames> columns, sqlite3_stmt *st)
{
    SqlRow row;
    const int count = sqlite3_column_count(st);
    // The values first, with the size of their texts and bytes, then one
    // block for all of them: one allocation a row, whatever its texts.
    constexpr int kOnStack = 32;
    sqlite3_value *onStack[kOnStack];
    std::vector<sqlite3_value *> onHeap;
    sqlite3_value **values = onStack;
    if (count > kOnStack) {
        onHeap.resize(size_t(count));
        values = onHeap.data();
    }
    std::size_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        values[i] = sqlite3_column_value(st, i);
        const int type = sqlite3_value_type(values[i]);
        // Text is asked for before its length, as SQLite asks.
        if (type == SQLITE_TEXT) {
            // Called for its effect, not its result: it brings the value to UTF-8, so the byte
            // count below is that of the form copied later.
            sqlite3_value_text(values[i]);
            bytes += std::size_t(sqlite3_value_bytes(values[i]));
        } else if (type == SQLITE_BLOB) {
            sqlite3_value_blob(values[i]);
            bytes += std::size_t(sqlite3_value_bytes(values[i]));
        }
    }
    // The byte count is rounded up to whole 16-byte cells: 3 columns with 20 bytes of text need
    // (20 + 15) / 16 = 2 extra cells, 5 in total.
    row.m_cells.resize(size_t(count) + (bytes + sizeof(Cell) - 1) / sizeof(Cell));
    row.m_count = count;
    char *block = reinterpret_cast<char *>(row.m_cells.data() + count);
    std::size_t used = 0;
    for (int i = 0; i < count; ++i) {
        Cell &cell = row.m_cells[size_t(i)];
        sqlite3_value *v = values[i];
        cell.size = 0;
        switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER:
            cell.type = Cell::Integer;
            cell.integer = sqlite3_value_int64(v);
            break;
        case SQLITE_FLOAT:
            cell.type = Cell::Real;
            cell.real = sqlite3_value_double(v);
            break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
            const bool text = sqlite3_value_type(v) == SQLITE_TEXT;
            const void *data = text ? static_cast<const void *>(sqlite3_value_text(v)) : sqlite3_value_blob(v);
            cell.type = text ? Cell::Text : Cell::Blob;
            cell.size = quint32(sqlite3_value_bytes(v));
            // An offset rather than a pointer, so it stays valid when the row is copied or its
            // vector reallocates. Texts of 5 and 3 bytes get offsets 0 and 5, with no terminator
            // between them.
            cell.at = used;
            // SQLite may give a null pointer for an empty blob, which memcpy must not receive even
            // for zero bytes.
            if (cell.size)
                std::memcpy(block + used, data, cell.size);
            used += cell.size;
            break;
        }
        default:
            cell.type = Cell::Null;
            cell.integer = 0;
            break;
        }
    }
    row.m_columns = std::move(columns);
    return row;
}

const char *SqlRow::bytesOf(const Cell &cell) const
{
    // A non-null pointer keeps an empty text an empty QString instead of a null one.
    if (cell.size == 0)
        return "";
    return reinterpret_cast<const char *>(m_cells.data() + m_count) + cell.at;
}

QVariant SqlRow::variantOf(const Cell &cell) const
{
    switch (cell.type) {
    case Cell::Integer:
        return QVariant::fromValue<qlonglong>(cell.integer);
    case Cell::Real:
        return cell.real;
    case Cell::Text:
        return QString::fromUtf8(bytesOf(cell), qsizetype(cell.size));
    case Cell::Blob:
        // A blob of no bytes is read as SQLite gives it: no data at all.
        return cell.size ? QByteArray(bytesOf(cell), qsizetype(cell.size)) : QByteArray();
    case Cell::Variant:
        // For this type the cell's number is an index into m_set, not a byte offset.
        return m_set[size_t(cell.at)];
    case Cell::Null:
        break;
    }
    return QVariant();
}

QVariant SqlRow::value(const QString &column) const
{
    const Cell *cell = find(column);
    return cell ? variantOf(*cell) : QVariant();
}

void SqlRow::set(const QString &column, const QVariant &value)
{
    Cell cell;
    cell.type = Cell::Variant;
    cell.size = 0;
    // Taken before the push, so it is the index the new value gets. Setting a column again appends
    // another value and leaves the earlier one in m_set unreferenced.
    cell.at = m_set.size();
    m_set.push_back(value);
    if (const int i = m_columns ? m_columns->indexOf(column) : -1; i >= 0 && i < m_count) {
        m_cells[size_t(i)] = cell;
        return;
    }
    // A new column: this row gets names of its own (only rows built by hand
    // do). Its cell goes before the block, which moves up by one cell.
    QStringList names = m_columns ? m_columns->names() : QStringList();
    // Brings the names to one per cell, so the appended name lands at position m_count, where its
    // cell is inserted.
    names.resize(qsizetype(m_count));
    names << column;
    m_columns = std::make_shared<const SqlColumnNames>(std::move(names));
    // The insert and the increment belong together: bytesOf counts from the m_count-th cell, so
    // stored offsets stay right only when both have happened.
    m_cells.insert(m_cells.begin() + m_count, cell);
    ++m_count;
}

bool SqlRow::isNull(const QString &column) const
{
    const Cell *cell = find(column);
    if (!cell || cell->type == Cell::Null)
        return true;
    if (cell->type != Cell::Variant)
        return false;
    // A value set by hand may itself be null, which the cell type doesn't show.
    const QVariant &v = m_set[size_t(cell->at)];
    return !v.isValid() || v.isNull();
}

std::optional<qint64> SqlRow::readIntOrNull(const QString &column) const
{
    const Cell *cell = find(column);
    if (!cell)
        return std::nullopt;
    switch (cell->type) {
    case Cell::Integer:
        return cell->integer;
    case Cell::Null:
        return std::nullopt;
    case Cell::Real:
        return static_cast<qint64>(cell->real);
    case Cell::Text:
        return sqlconvert::parseInt(QString::fromUtf8(bytesOf(*cell), qsizetype(cell->size)), column);
    default:
        // Blobs and values set by hand arrive here.
        return toInt(variantOf(*cell), column);
    }
}

qint64 SqlRow::readInt(const QString &column) const
{
    const auto v = readIntOrNull(column);
    if (!v)
        missingValue(column);
    return *v;
}

std::optional<QString> SqlRow::readTextOrNull(const QString &column) const
{
    const Cell *cell = find(column);
    if (!cell || cell->type == Cell::Null)
        return std::nullopt;
    if (cell->type == Cell::Text)
        return QString::fromUtf8(bytesOf(*cell), qsizetype(cell->size));
    return sqlconvert::toText(variantOf(*cell));
}

QString SqlRow::readText(const QString &column) const
{
    const auto v = readTextOrNull(column);
    if (!v)
        missingValue(column);
    return *v;
}

std::optional<bool> SqlRow::readBoolOrNull(const QString &column) const
{
    const auto v = readIntOrNull(column);
    if (!v)
        return std::nullopt;
    // Works on the converted integer: a stored 0.4 is truncated to 0 and reads as false, and a
    // text such as "true" throws in parseInt.
    return *v != 0;
}

bool SqlRow::readBool(const QString &column) const
{
    const auto v = readBoolOrNull(column);
    if (!v)
        missingValue(column);
    return *v;
}

std::optional<QDateTime> SqlRow::readTimeOrNull(const QString &column) const
{
    const auto v = readIntOrNull(column);
    if (!v)
        return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(*v, Qt::UTC);
}

QDateTime SqlRow::readTime(const QString &column) const
{
    const auto v = readTimeOrNull(column);
    if (!v)
        missingValue(column);
    return *v;
}

static QString sqlType(ColumnKind kind)
{
    // Ids, booleans and times are stored as integers too.
    return kind == ColumnKind::Text ? QStringLiteral("TEXT") : QStringLiteral("INTEGER");
}

QString ColumnInfo::definition() const
{
    QString def = u'"' + name + u'"' + u' ' + sqlType(kind);
    def += nullable ? QStringLiteral(" NULL") : QStringLiteral(" NOT NULL");
    // The default is inserted as raw SQL, so a text default must already carry its quotes.
    if (hasDefault())
        def += QStringLiteral(" DEFAULT ") + defaultSql;
    // SQLite accepts AUTOINCREMENT only on an INTEGER PRIMARY KEY, which is what sqlType yields
    // for an id.
    if (kind == ColumnKind::Id)
        def += QStringLiteral(" PRIMARY KEY AUTOINCREMENT");
    else if (kind == ColumnKind::Boolean)
        def += QStringLiteral(" CHECK (\"%1\" IN (0, 1))").arg(name);
    return def;
}

// Names are compared case-sensitively. The pointer refers into columns and is valid only while
// that vector is unchanged.
const ColumnInfo *TableInfo::column(const QString &n) const
{
    for (const auto &c : columns)
        if (c.name == n)
            return &c;
    return nullptr;
}

static QString quotedList(const QStringList &names)
{
    QStringList q;
    for (const auto &n : names)
        q << u'"' + n + u'"';
    return q.join(QStringLiteral(", "));
}

QString TableInfo::createStatement() const
{
    QStringList parts;
    for (const auto &c : columns)
        parts << c.definition();
    // An id column already declares the primary key in its own definition, and SQLite allows one
    // per table.
    if (!hasIdColumn() && !primaryKey.isEmpty())
        parts << QStringLiteral("PRIMARY KEY (") + quotedList(primaryKey) + u')';
    for (const auto &key : uniqueKeys)
        parts << QStringLiteral("UNIQUE (") + quotedList(key) + u')';
    return QStringLiteral("CREATE TABLE IF NOT EXISTS \"") + name + QStringLiteral("\" (") +
           parts.join(QStringLiteral(", ")) + QStringLiteral(");");
}

QString TableInfo::selectList(const QString &qualifier) const
{
    QStringList names;
    for (const auto &c : columns)
        names << (qualifier.isEmpty() ? QString() : u'"' + qualifier + QStringLiteral("\".")) + u'"' + c.name + u'"';
    return names.join(QStringLiteral(", "));
}

QString TableInfo::addColumnStatement(const QString &columnName) const
{
    const ColumnInfo *c = column(columnName);
    // The name must be a declared column, as its definition is dereferenced next. SQLite itself
    // refuses to add a primary key column, or a NOT NULL one without a default.
    Q_ASSERT(c);
    return QStringLiteral("ALTER TABLE \"") + name + QStringLiteral("\" ADD COLUMN ") + c->definition() + u';';
}

std::vector<std::pair<QString, QString>> TableInfo::validateIntegrity(const ColumnMap &values, bool isInserting) const
{
    std::vector<std::pair<QString, QString>> problems;
    // Advances only on a match. With columns a, b, c and values a, c: a matches at 0, b is
    // searched for and not found, then c matches at 1.
    size_t next = 0;
    for (const auto &c : columns) {
        const QVariant *bound = nullptr;
        // Partial rows list their columns in column order; other maps are searched.
        if (next < values.size() && values[next].first == c.name) {
            bound = &values[next].second;
            ++next;
        } else {
            for (const auto &[name, v] : values)
                if (name == c.name)
                    bound = &v;
        }
        if (bound) {
            if (!c.nullable && (bound->isNull() || !bound->isValid()))
                problems.emplace_back(c.field, QStringLiteral(
                    "This column is not nullable and doesn't have a default value. Null fields thus can't be inserted."));
        } else if (isInserting && !c.nullable && !c.hasDefault() && c.kind != ColumnKind::Id) {
            // Reported only for inserts: an update leaves an absent column as stored. An absent id
            // is accepted because SQLite assigns it.
            problems.emplace_back(c.field, QStringLiteral("This value was required, but isn't present"));
        }
    }
    // An empty list means no problem was found; names in the map that match no column are not
    // reported.
    return problems;
}
