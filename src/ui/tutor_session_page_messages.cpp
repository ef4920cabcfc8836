#include "ui/tutor_session_page_messages.h"

#include <QSet>

ChatMessageListModel::ChatMessageListModel(QObject *parent) : QAbstractListModel(parent) {}

int ChatMessageListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ChatMessageListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row &row = m_rows[size_t(index.row())];
    switch (role) {
    case MessageIdRole:
        return row.message.id;
    case RoleRole:
        return row.message.role;
    case IsTutorRole:
        return row.message.role == QLatin1String("assistant");
    case TitleRole:
        return row.title;
    case ContentRole:
    case Qt::DisplayRole:
        return row.revealedContent.value_or(row.message.content);
    case ActionRole:
        return row.message.action.value_or(QString());
    case AudioPathRole:
        return row.audioPath;
    case HasAudioRole:
        return row.hasAudio;
    case PlayingRole:
        return row.playing;
    case PausedRole:
        return row.paused;
    case ProgressRole:
        return row.progress;
    case ActionsRole:
        return row.actions;
    default:
        return {};
    }
}

QHash<int, QByteArray> ChatMessageListModel::roleNames() const
{
    return {{MessageIdRole, "messageId"}, {RoleRole, "messageRole"}, {IsTutorRole, "isTutor"},
            {TitleRole, "title"},         {ContentRole, "content"},  {ActionRole, "action"},
            {AudioPathRole, "audioPath"}, {HasAudioRole, "hasAudio"}, {PlayingRole, "playing"},
            {PausedRole, "paused"},       {ProgressRole, "progress"}, {ActionsRole, "actions"}};
}

qint64 ChatMessageListModel::latestStudentMessageId() const
{
    qint64 latest = 0;
    for (const Row &row : m_rows)
        if (row.message.role == QLatin1String("user"))
            latest = std::max(latest, row.message.id);
    return latest;
}

void ChatMessageListModel::setRows(std::vector<Row> rows)
{
    const size_t before = m_rows.size();
    const qint64 latestBefore = latestStudentMessageId();
    QSet<qint64> wanted;
    for (const Row &row : rows)
        wanted.insert(row.message.id);
    // Rows that went away, from the end so the indexes stay right.
    for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
        if (wanted.contains(m_rows[size_t(i)].message.id))
            continue;
        beginRemoveRows({}, i, i);
        m_rows.erase(m_rows.begin() + i);
        endRemoveRows();
    }
    // What is left keeps its order among the new rows unless a time changed;
    // then the list starts afresh.
    size_t kept = 0;
    for (const Row &row : rows) {
        if (kept < m_rows.size() && m_rows[kept].message.id == row.message.id)
            ++kept;
    }
    if (kept != m_rows.size()) {
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
    } else {
        for (size_t i = 0; i < rows.size(); ++i) {
            if (i < m_rows.size() && m_rows[i].message.id == rows[i].message.id) {
                if (!(m_rows[i] == rows[i])) {
                    m_rows[i] = std::move(rows[i]);
                    emit dataChanged(index(int(i)), index(int(i)));
                }
                continue;
            }
            beginInsertRows({}, int(i), int(i));
            m_rows.insert(m_rows.begin() + qsizetype(i), std::move(rows[i]));
            endInsertRows();
        }
    }
    if (m_rows.size() != before || latestStudentMessageId() != latestBefore)
        emit countChanged();
}

void ChatMessageListModel::updateEach(const std::function<void(Row &)> &change)
{
    for (size_t i = 0; i < m_rows.size(); ++i) {
        Row copy = m_rows[i];
        change(copy);
        if (!(copy == m_rows[i])) {
            m_rows[i] = std::move(copy);
            emit dataChanged(index(int(i)), index(int(i)));
        }
    }
}
