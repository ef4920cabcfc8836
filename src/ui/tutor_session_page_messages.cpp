/*
 * Feeds a QML message list from a vector of rows and reports as little change as it can. setRows
 * merges a whole new delivery into the present rows, while the single-row methods touch one index.
 * Content changes pass through changeRow, which compares the old and new row role by role before
 * it signals. Insertions and removals end in noteStructureChanged, which brings the newest student
 * id up to date and signals the count. Both ways rely on the begin/end calls enclosing each change
 * of the vector.
 */
#include "ui/tutor_session_page_messages.h"

#include <QSet>

#include <algorithm>

ChatMessageListModel::ChatMessageListModel(QObject *parent) : QAbstractListModel(parent) {}

int ChatMessageListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ChatMessageListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    return valueOf(m_rows[size_t(index.row())], role);
}

QVariant ChatMessageListModel::valueOf(const Row &row, int role)
{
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
        // A set revealedContent wins even when it is an empty string; only an unset one falls back
        // to the stored text.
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

// Callers must read both values before they change the rows. The id is compared as well as the
// size, because replacing one student message by another keeps the count but changes
// latestStudentMessageId, which shares this signal.
void ChatMessageListModel::noteStructureChanged(qint64 latestBefore, size_t sizeBefore)
{
    m_latestStudent = 0;
    for (const Row &row : m_rows)
        if (row.message.role == QLatin1String("user"))
            m_latestStudent = std::max(m_latestStudent, row.message.id);
    if (m_rows.size() != sizeBefore || m_latestStudent != latestBefore)
        emit countChanged();
}

int ChatMessageListModel::indexOfId(qint64 messageId) const
{
    for (int i = int(m_rows.size()) - 1; i >= 0; --i)
        if (m_rows[size_t(i)].message.id == messageId)
            return i;
    return -1;
}

void ChatMessageListModel::updateRow(int index, const std::function<void(Row &)> &change)
{
    if (index < 0 || size_t(index) >= m_rows.size())
        return;
    // The change is made on a copy so that changeRow still has the old row to compare with.
    Row copy = m_rows[size_t(index)];
    change(copy);
    replaceRow(index, std::move(copy));
}

void ChatMessageListModel::replaceRow(int index, Row row)
{
    if (index < 0 || size_t(index) >= m_rows.size())
        return;
    changeRow(size_t(index), std::move(row));
}

// A row can differ without any role differing: when the stored content grows behind a set
// revealedContent, ContentRole keeps its value, so the row is stored and no signal goes out.
void ChatMessageListModel::changeRow(size_t index, Row row)
{
    if (m_rows[index] == row)
        return;
    QList<int> roles;
    const QHash<int, QByteArray> names = roleNames();
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        if (valueOf(m_rows[index], it.key()) != valueOf(row, it.key()))
            roles << it.key();
    // DisplayRole is not in roleNames, so the loop above cannot find it; it shows the same text as
    // ContentRole.
    if (roles.contains(ContentRole))
        roles << Qt::DisplayRole;
    m_rows[index] = std::move(row);
    if (!roles.isEmpty())
        emit dataChanged(this->index(int(index)), this->index(int(index)), roles);
}

void ChatMessageListModel::insertRowAt(int index, Row row)
{
    // Out-of-range positions are pulled in rather than refused: -1 inserts at the front, anything
    // past the end appends.
    index = std::clamp(index, 0, int(m_rows.size()));
    const qint64 latestBefore = m_latestStudent;
    const size_t sizeBefore = m_rows.size();
    beginInsertRows({}, index, index);
    m_rows.insert(m_rows.begin() + index, std::move(row));
    endInsertRows();
    noteStructureChanged(latestBefore, sizeBefore);
}

void ChatMessageListModel::removeRowAt(int index)
{
    if (index < 0 || size_t(index) >= m_rows.size())
        return;
    const qint64 latestBefore = m_latestStudent;
    const size_t sizeBefore = m_rows.size();
    beginRemoveRows({}, index, index);
    m_rows.erase(m_rows.begin() + index);
    endRemoveRows();
    noteStructureChanged(latestBefore, sizeBefore);
}

void ChatMessageListModel::setRows(std::vector<Row> rows)
{
    const size_t before = m_rows.size();
    const qint64 latestBefore = m_latestStudent;
    if (m_rows.empty()) {
        // A session opening: one insertion of every row.
        if (!rows.empty()) {
            beginInsertRows({}, 0, int(rows.size()) - 1);
            m_rows = std::move(rows);
            endInsertRows();
        }
        noteStructureChanged(latestBefore, before);
        return;
    }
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
    // Counts how many remaining rows turn up in the same order. With 2, 3, 5 left and 2, 3, 4, 5
    // wanted, kept reaches 3 and the merge goes ahead; with 3, 2, 5 wanted it stops at 1 and the
    // model is reset.
    for (const Row &row : rows) {
        if (kept < m_rows.size() && m_rows[kept].message.id == row.message.id)
            ++kept;
    }
    if (kept != m_rows.size()) {
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
    } else {
        // Before each pass the first i rows already match the new list. In the example, index 2
        // holds 5 where 4 is wanted, so 4 is inserted and 5 moves to index 3, where the next pass
        // finds it.
        for (size_t i = 0; i < rows.size(); ++i) {
            if (i < m_rows.size() && m_rows[i].message.id == rows[i].message.id) {
                changeRow(i, std::move(rows[i]));
                continue;
            }
            beginInsertRows({}, int(i), int(i));
            m_rows.insert(m_rows.begin() + qsizetype(i), std::move(rows[i]));
            endInsertRows();
        }
    }
    noteStructureChanged(latestBefore, before);
}

void ChatMessageListModel::updateEach(const std::function<void(Row &)> &change)
{
    for (size_t i = 0; i < m_rows.size(); ++i) {
        Row copy = m_rows[i];
        change(copy);
        changeRow(i, std::move(copy));
    }
}
