/*
 * Serves a list of key-value records to a view, one row per record and one role per configured
 * name. setRecords compares the incoming keys with the held ones position by position, then either
 * resets the whole model or swaps in just the rows that differ.
 */
#include "ui/models/record_list_model.h"

RecordListModel::RecordListModel(QList<QByteArray> roles, QByteArray keyRole, QObject *parent)
    : QAbstractListModel(parent), m_roles(std::move(roles)), m_keyRole(std::move(keyRole))
{
}

int RecordListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_records.size());
}

QVariant RecordListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    // Undoes the numbering of roleNames: Qt::UserRole + 3 gives index 2, while a built-in role
    // such as Qt::DisplayRole comes out negative and yields an empty variant.
    const int at = role - Qt::UserRole - 1;
    if (at < 0 || at >= m_roles.size())
        return {};
    return m_records[index.row()].value(QString::fromLatin1(m_roles[at]));
}

QHash<int, QByteArray> RecordListModel::roleNames() const
{
    QHash<int, QByteArray> names;
    for (int i = 0; i < m_roles.size(); ++i)
        names.insert(Qt::UserRole + 1 + i, m_roles[i]);
    return names;
}

void RecordListModel::setRecords(QList<QVariantMap> records)
{
    const QString key = QString::fromLatin1(m_keyRole);
    // Order counts: keys 1, 2 against 2, 1 lead to a reset, though countChanged stays silent
    // because the size is still 2.
    bool sameKeys = records.size() == m_records.size();
    for (qsizetype i = 0; sameKeys && i < records.size(); ++i)
        sameKeys = records[i].value(key) == m_records[i].value(key);
    if (!sameKeys) {
        const bool countChanges = records.size() != m_records.size();
        beginResetModel();
        m_records = std::move(records);
        endResetModel();
        if (countChanges)
            emit countChanged();
        return;
    }
    for (qsizetype i = 0; i < records.size(); ++i) {
        if (records[i] == m_records[i])
            continue;
        m_records[i] = std::move(records[i]);
        emit dataChanged(index(int(i)), index(int(i)));
    }
}
