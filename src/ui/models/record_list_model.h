#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QList>
#include <QQmlEngine>
#include <QVariantMap>

// A list of flat records for a ListView: each record is a map whose keys are
// the roles. Replacing the records keeps the rows when the same keys come
// back in the same order (only changed rows report a change), so a view keeps
// its scroll position and delegates across refreshes.
class RecordListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    // `keyRole` names the role that identifies a record.
    RecordListModel(QList<QByteArray> roles, QByteArray keyRole, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setRecords(QList<QVariantMap> records);
    const QList<QVariantMap> &records() const { return m_records; }
    Q_INVOKABLE QVariantMap get(int row) const { return row >= 0 && row < m_records.size() ? m_records[row] : QVariantMap(); }

signals:
    void countChanged();

private:
    QList<QByteArray> m_roles;
    QByteArray m_keyRole;
    QList<QVariantMap> m_records;
};
