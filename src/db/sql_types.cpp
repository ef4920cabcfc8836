#include "db/sql_types.h"

#include "core/errors.h"

namespace sqlconvert {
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

bool SqlRow::isNull(const QString &column) const
{
    const QVariant v = m_values.value(column);
    return !v.isValid() || v.isNull();
}

std::optional<qint64> SqlRow::readIntOrNull(const QString &column) const
{
    return toInt(value(column), column);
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
    return sqlconvert::toText(value(column));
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
    return QDateTime::fromSecsSinceEpoch(*v);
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
    return kind == ColumnKind::Text ? QStringLiteral("TEXT") : QStringLiteral("INTEGER");
}

QString ColumnInfo::definition() const
{
    QString def = u'"' + name + u'"' + u' ' + sqlType(kind);
    def += nullable ? QStringLiteral(" NULL") : QStringLiteral(" NOT NULL");
    if (hasDefault())
        def += QStringLiteral(" DEFAULT ") + defaultSql;
    if (kind == ColumnKind::Id)
        def += QStringLiteral(" PRIMARY KEY AUTOINCREMENT");
    else if (kind == ColumnKind::Boolean)
        def += QStringLiteral(" CHECK (\"%1\" IN (0, 1))").arg(name);
    return def;
}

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
    Q_ASSERT(c);
    return QStringLiteral("ALTER TABLE \"") + name + QStringLiteral("\" ADD COLUMN ") + c->definition() + u';';
}

std::vector<std::pair<QString, QString>> TableInfo::validateIntegrity(const ColumnMap &values, bool isInserting) const
{
    std::vector<std::pair<QString, QString>> problems;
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
            problems.emplace_back(c.field, QStringLiteral("This value was required, but isn't present"));
        }
    }
    return problems;
}
