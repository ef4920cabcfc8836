/*
 * Feeds a chat's messages to a Qt view as a flat list. m_rows holds the messages with their
 * playback state, while m_derived caches at the same index the title, audio path and audio check,
 * each worked out when first asked for. Both vectors must therefore grow, shrink and reorder
 * together. A session can open with its newest rows behind m_unread blank ones, which
 * fillOpeningRows later replaces; after that, setRows compares lists so that only differences are
 * signalled. Changes to the set of rows end in noteStructureChanged, which renews the latest
 * student id.
 */
#include "ui/pages/session/tutor_session_page_messages.h"

#include "db/empty_tutor_answer.h"

#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <utility>

namespace {
// Counts the looks at the disk made by hasAudio, over all models in the process rather than per
// list.
std::atomic<qint64> g_audioChecks{0};

// The roles held by the row itself; the others are worked out from it.
constexpr int kStoredRoles[] = {ChatMessageListModel::MessageIdRole, ChatMessageListModel::RoleRole,
                                ChatMessageListModel::IsTutorRole,   ChatMessageListModel::ContentRole,
                                ChatMessageListModel::ActionRole,    ChatMessageListModel::PlayingRole,
                                ChatMessageListModel::PausedRole,    ChatMessageListModel::ProgressRole};
} // namespace

ChatMessageListModel::ChatMessageListModel(QObject *parent) : QAbstractListModel(parent) {}

// A list has no children, so a valid parent gets 0.
int ChatMessageListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ChatMessageListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    return valueOf(size_t(index.row()), role);
}

qint64 ChatMessageListModel::audioChecks()
{
    return g_audioChecks;
}

// Tells whether an empty tutor answer should read as cut off, as opposed to still being on its
// way. With m_answering set and m_answeringAfter at 40, an empty row 41 is still awaited, while an
// empty row 40 counts as interrupted.
bool ChatMessageListModel::showsInterrupted(size_t index) const
{
    const Row &row = m_rows[index];
    if (row.revealedContent || !isEmptyTutorAnswer(row.message))
        return false;
    // 0 stands for no running answer, so it must not be matched against a row's id.
    if (m_runningAnswer != 0 && row.message.id == m_runningAnswer)
        return false;
    // A row written since the running turn began is its answer on the way.
    return !(m_answering && row.message.id > m_answeringAfter);
}

// The text of a row depends on whether it is the running answer, so both the row that loses that
// standing and the one that gains it are announced. Blank opening rows are left out.
void ChatMessageListModel::setRunningAnswer(qint64 messageId)
{
    if (m_runningAnswer == messageId)
        return;
    const qint64 before = std::exchange(m_runningAnswer, messageId);
    for (size_t i = m_unread; i < m_rows.size(); ++i)
        if (m_rows[i].message.id == before || m_rows[i].message.id == messageId) {
            const QModelIndex changed = index(int(i));
            emit dataChanged(changed, changed, {ContentRole, Qt::DisplayRole});
        }
}

void ChatMessageListModel::setAnswering(bool answering)
{
    if (m_answering == answering)
        return;
    m_answering = answering;
    if (answering) {
        // Only rows written from now on can be the running turn's answer.
        m_answeringAfter = 0;
        // The highest id is searched for rather than taken from the last row, so the result does
        // not rest on the list's order: ids 12, 15, 14 give 15.
        for (const Row &row : m_rows)
            m_answeringAfter = std::max(m_answeringAfter, row.message.id);
        // No signal is needed on this path. The rows present have ids up to m_answeringAfter, so
        // showsInterrupted gives the same result for them as before.
        return;
    }
    // The turn is over: an answer row it left empty now reads as interrupted.
    for (size_t i = m_unread; i < m_rows.size(); ++i)
        if (m_rows[i].message.id > m_answeringAfter && showsInterrupted(i)) {
            const QModelIndex changed = index(int(i));
            emit dataChanged(changed, changed, {ContentRole, Qt::DisplayRole});
        }
}

// Reads nothing but the row passed in, which lets changeRow compare an old and a new row role by
// role. Roles that are worked out elsewhere yield an invalid value here.
QVariant ChatMessageListModel::storedValueOf(const Row &row, int role) const
{
    switch (role) {
    case MessageIdRole:
        return row.message.id;
    case RoleRole:
        return row.message.role;
    case IsTutorRole:
        return row.message.role == QLatin1String("assistant");
    case ContentRole:
    case Qt::DisplayRole:
        // A revealed text wins even when it is empty, since the optional is set; a reveal that has
        // just begun thus shows nothing instead of the full answer.
        return row.revealedContent.value_or(row.message.content);
    case ActionRole:
        return row.message.action.value_or(QString());
    case PlayingRole:
        return row.playing;
    case PausedRole:
        return row.paused;
    case ProgressRole:
        return row.progress;
    default:
        return {};
    }
}

// Answers a role in three stages: blank opening rows first, then the interrupted text, then cached
// or stored values. The first stage must come before the others, as those would call the look's
// callbacks with an empty message.
QVariant ChatMessageListModel::valueOf(size_t index, int role) const
{
    // A row not read yet shows nothing and looks for no audio.
    if (index < m_unread) {
        switch (role) {
        case TitleRole:
        case AudioPathRole:
            return QString();
        case HasAudioRole:
            return false;
        case ActionsRole:
            return QVariantList();
        default:
            return storedValueOf(m_rows[index], role);
        }
    }
    if ((role == ContentRole || role == Qt::DisplayRole) && m_look.interruptedText && showsInterrupted(index))
        return m_look.interruptedText();
    switch (role) {
    case TitleRole:
        return titleOf(index);
    case AudioPathRole:
        return audioPathOf(index);
    case HasAudioRole:
        return hasAudio(index);
    case ActionsRole:
        // Asking for the actions also settles hasAudio, so this role can cause a look at the disk.
        return m_look.actions ? m_look.actions(m_rows[index], hasAudio(index), m_latestStudent) : QVariantList();
    default:
        return storedValueOf(m_rows[index], role);
    }
}

// Works the title out once and keeps it until changeRow, relabel or a rebuilt list clears it. The
// reference points into m_derived and goes stale when that entry is reset or moved.
const QString &ChatMessageListModel::titleOf(size_t index) const
{
    Derived &derived = m_derived[index];
    if (!derived.title)
        derived.title = m_look.title ? m_look.title(m_rows[index].message) : QString();
    return *derived.title;
}

const QString &ChatMessageListModel::audioPathOf(size_t index) const
{
    Derived &derived = m_derived[index];
    if (!derived.audioPath)
        derived.audioPath = m_look.audioPath ? m_look.audioPath(m_rows[index].message) : QString();
    return *derived.audioPath;
}

// Remembers the result, found or not, so repainting does not touch the disk again. A file of zero
// bytes counts as no audio, and an empty path is settled without any look. A file saved later goes
// unnoticed until changeRow or recheckAudio clears the entry.
bool ChatMessageListModel::hasAudio(size_t index) const
{
    Derived &derived = m_derived[index];
    if (!derived.hasAudio) {
        const QString &path = audioPathOf(index);
        bool found = false;
        if (!path.isEmpty()) {
            ++g_audioChecks;
            const QFileInfo file(path);
            found = file.isFile() && file.size() > 0;
        }
        derived.hasAudio = found;
    }
    return *derived.hasAudio;
}

QString ChatMessageListModel::audioFileOf(int index) const
{
    // The signed comparison comes first: it turns away a negative index, such as the -1 from
    // indexOfId, before the cast to size_t would make it huge.
    if (index < int(m_unread) || size_t(index) >= m_rows.size() || !hasAudio(size_t(index)))
        return {};
    return audioPathOf(size_t(index));
}

QHash<int, QByteArray> ChatMessageListModel::roleNames() const
{
    return {{MessageIdRole, "messageId"}, {RoleRole, "messageRole"}, {IsTutorRole, "isTutor"},
            {TitleRole, "title"},         {ContentRole, "content"},  {ActionRole, "action"},
            {AudioPathRole, "audioPath"}, {HasAudioRole, "hasAudio"}, {PlayingRole, "playing"},
            {PausedRole, "paused"},       {ProgressRole, "progress"}, {ActionsRole, "actions"}};
}

// Call this after the rows have changed, with the latest student id and the size from before. Both
// are needed because countChanged also fires when only the newest student message differs: ten
// rows before and after, but the latest id going from 31 to 35, still signals.
void ChatMessageListModel::noteStructureChanged(qint64 latestBefore, size_t sizeBefore)
{
    m_latestStudent = 0;
    for (const Row &row : m_rows)
        if (row.message.role == QLatin1String("user"))
            m_latestStudent = std::max(m_latestStudent, row.message.id);
    if (m_rows.size() != sizeBefore || m_latestStudent != latestBefore)
        emit countChanged();
}

// Searches from the end, where the newest rows are, and stops short of the blank opening rows,
// whose ids mean nothing yet. Returns -1 when no row matches.
int ChatMessageListModel::indexOfId(qint64 messageId) const
{
    for (int i = int(m_rows.size()) - 1; i >= int(m_unread); --i)
        if (m_rows[size_t(i)].message.id == messageId)
            return i;
    return -1;
}

void ChatMessageListModel::updateRow(int index, const std::function<void(Row &)> &change)
{
    if (index < int(m_unread) || size_t(index) >= m_rows.size())
        return;
    // The change is made on a copy because changeRow needs the old row intact to find which roles
    // differ. Editing the stored row directly would leave the view untold.
    Row copy = m_rows[size_t(index)];
    change(copy);
    replaceRow(index, std::move(copy));
}

void ChatMessageListModel::replaceRow(int index, Row row)
{
    if (index < int(m_unread) || size_t(index) >= m_rows.size())
        return;
    changeRow(size_t(index), std::move(row));
}

// Replaces one row in place and signals just the roles that changed, so the view need not redraw
// the rest. An equal row returns early and keeps its cached audio check.
void ChatMessageListModel::changeRow(size_t index, Row row)
{
    Row &old = m_rows[index];
    if (old == row)
        return;
    QList<int> roles;
    for (const int role : kStoredRoles)
        if (storedValueOf(old, role) != storedValueOf(row, role))
            roles << role;
    // Qt::DisplayRole gives the same text as ContentRole but is not in kStoredRoles, so it is
    // added by hand.
    if (roles.contains(ContentRole))
        roles << Qt::DisplayRole;
    // Two degrees of sameness: id and role decide whether the audio path still holds, while action
    // and creation time also count for the title. A new action on the same message therefore
    // clears the title but keeps the path.
    const bool sameMessage = old.message.id == row.message.id && old.message.role == row.message.role;
    const bool sameLabel = sameMessage && old.message.action == row.message.action
                           && old.message.createdAt == row.message.createdAt;
    bool buttons = !sameLabel || old.playing != row.playing || old.paused != row.paused;
    Derived &derived = m_derived[index];
    if (!sameLabel) {
        derived.title.reset();
        roles << TitleRole;
    }
    // A row that was looked at looks for its audio again: speech may have
    // saved it meanwhile. One file, whatever the session's length.
    const std::optional<bool> hadAudio = derived.hasAudio;
    if (!sameMessage) {
        derived.audioPath.reset();
        roles << AudioPathRole;
    }
    // Cleared before the new row goes in, and asked for again only afterwards, because audioPathOf
    // reads the message from m_rows.
    derived.hasAudio.reset();
    old = std::move(row);
    // An unset hadAudio means nobody has asked about this row, so the disk is spared. If it was
    // false and speech has since saved the file, hasAudio now gives true, and both the audio role
    // and the buttons are announced.
    if (hadAudio && hasAudio(index) != *hadAudio) {
        roles << HasAudioRole;
        buttons = true;
    } else if (!sameMessage) {
        roles << HasAudioRole;
    }
    if (buttons)
        roles << ActionsRole;
    if (!roles.isEmpty())
        emit dataChanged(this->index(int(index)), this->index(int(index)), roles);
}

void ChatMessageListModel::insertRowAt(int index, Row row)
{
    // Keeps insertions out of the blank rows at the front, whose number m_unread must stay exact.
    // With 30 unread of 50 rows, index 5 becomes 30 and index 99 becomes 50.
    index = std::clamp(index, int(m_unread), int(m_rows.size()));
    const qint64 latestBefore = m_latestStudent;
    const size_t sizeBefore = m_rows.size();
    beginInsertRows({}, index, index);
    m_rows.insert(m_rows.begin() + index, std::move(row));
    m_derived.insert(m_derived.begin() + index, Derived{});
    endInsertRows();
    noteStructureChanged(latestBefore, sizeBefore);
}

void ChatMessageListModel::removeRowAt(int index)
{
    if (index < int(m_unread) || size_t(index) >= m_rows.size())
        return;
    const qint64 latestBefore = m_latestStudent;
    const size_t sizeBefore = m_rows.size();
    beginRemoveRows({}, index, index);
    m_rows.erase(m_rows.begin() + index);
    m_derived.erase(m_derived.begin() + index);
    endRemoveRows();
    noteStructureChanged(latestBefore, sizeBefore);
}

// Shows the newest rows at once while reserving the full length. With a total of 200 and 20 rows
// given, m_unread is 180: indexes 0 to 179 are blank and 180 to 199 are real. It applies only to
// an empty list; otherwise setRows takes over.
void ChatMessageListModel::setOpeningRows(size_t total, std::vector<Row> newest)
{
    if (!m_rows.empty() || total == 0)
        return setRows(std::move(newest));
    // The total may be lower than the number of rows handed in; without this the subtraction below
    // would wrap around.
    total = std::max(total, newest.size());
    const qint64 latestBefore = m_latestStudent;
    beginInsertRows({}, 0, int(total) - 1);
    m_unread = total - newest.size();
    m_rows.reserve(total);
    m_rows.resize(m_unread);
    std::move(newest.begin(), newest.end(), std::back_inserter(m_rows));
    m_derived.assign(m_rows.size(), Derived{});
    endInsertRows();
    noteStructureChanged(latestBefore, 0);
}

// Takes the complete list, not just the missing part, and puts it in place of the blank rows. When
// the sizes agree nothing is inserted or removed, so the rows already in sight keep their indexes.
void ChatMessageListModel::fillOpeningRows(std::vector<Row> rows)
{
    if (m_unread == 0)
        return setRows(std::move(rows));
    // Set to 0 before any row is touched, so that the rows count as read when the view asks for
    // them during the signals below.
    const size_t unread = std::exchange(m_unread, 0);
    const qint64 latestBefore = m_latestStudent;
    const size_t before = m_rows.size();
    // Another count: a row was written or deleted between the two reads.
    if (rows.size() != m_rows.size()) {
        beginResetModel();
        m_rows = std::move(rows);
        m_derived.assign(m_rows.size(), Derived{});
        endResetModel();
        noteStructureChanged(latestBefore, before);
        return;
    }
    // The cached entries of these rows need no reset: while a row is unread, valueOf answers
    // without filling them.
    std::move(rows.begin(), rows.begin() + qsizetype(unread), m_rows.begin());
    // The rows in sight are told only of what changed. The others of every
    // role: the newest student message, and with it the Edit button, may be
    // among them.
    emit dataChanged(index(0), index(int(unread) - 1));
    for (size_t i = unread; i < rows.size(); ++i)
        changeRow(i, std::move(rows[i]));
    noteStructureChanged(latestBefore, before);
}

// Brings the list to the given rows with as few signals as the case allows: a fill after an
// opening, one insertion into an empty list, single removals and insertions, or a full reset when
// the order has changed.
void ChatMessageListModel::setRows(std::vector<Row> rows)
{
    if (m_unread > 0)
        return fillOpeningRows(std::move(rows));
    const size_t before = m_rows.size();
    const qint64 latestBefore = m_latestStudent;
    if (m_rows.empty()) {
        // A session opening: one insertion of every row.
        if (!rows.empty()) {
            beginInsertRows({}, 0, int(rows.size()) - 1);
            m_rows = std::move(rows);
            m_derived.assign(m_rows.size(), Derived{});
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
        m_derived.erase(m_derived.begin() + i);
        endRemoveRows();
    }
    // What is left keeps its order among the new rows unless a time changed;
    // then the list starts afresh.
    size_t kept = 0;
    // Checks that the remaining rows appear in the same order among the new ones. Remaining 3, 5,
    // 8 against new 3, 4, 5, 8, 9 brings kept to 3, so they can stay. Against 5, 3, 8 it stops at
    // 1, and the list is reset.
    for (const Row &row : rows) {
        if (kept < m_rows.size() && m_rows[kept].message.id == row.message.id)
            ++kept;
    }
    if (kept != m_rows.size()) {
        beginResetModel();
        m_rows = std::move(rows);
        m_derived.assign(m_rows.size(), Derived{});
        endResetModel();
    } else {
        // Since the order is known to agree, a mismatch at i can only mean a new row. In the first
        // example, id 4 is inserted at 1 before 5, and 9 goes in at the end.
        for (size_t i = 0; i < rows.size(); ++i) {
            if (i < m_rows.size() && m_rows[i].message.id == rows[i].message.id) {
                changeRow(i, std::move(rows[i]));
                continue;
            }
            beginInsertRows({}, int(i), int(i));
            m_rows.insert(m_rows.begin() + qsizetype(i), std::move(rows[i]));
            m_derived.insert(m_derived.begin() + qsizetype(i), Derived{});
            endInsertRows();
        }
    }
    noteStructureChanged(latestBefore, before);
}

void ChatMessageListModel::notifyAll(const QList<int> &roles)
{
    // An empty list has no last row; index(-1) would be invalid and must not be signalled.
    if (!m_rows.empty())
        emit dataChanged(index(0), index(int(m_rows.size()) - 1), roles);
}

// Drops the cached titles so that they are asked for again. The actions are announced too, as
// their tooltips are text as well, but they are not cached and need no reset.
void ChatMessageListModel::relabel()
{
    for (Derived &derived : m_derived)
        derived.title.reset();
    notifyAll({TitleRole, ActionsRole});
}

// Forgets the paths along with the checks. The disk is not read here but when the view next asks
// for one of these roles.
void ChatMessageListModel::recheckAudio()
{
    for (Derived &derived : m_derived) {
        derived.audioPath.reset();
        derived.hasAudio.reset();
    }
    notifyAll({AudioPathRole, HasAudioRole, ActionsRole});
}

// The same for a single message, which spares the other rows a new look at the disk. An id that is
// not among the rows read so far is ignored.
void ChatMessageListModel::recheckAudio(qint64 messageId)
{
    const int row = indexOfId(messageId);
    if (row < 0)
        return;
    m_derived[size_t(row)].audioPath.reset();
    m_derived[size_t(row)].hasAudio.reset();
    emit dataChanged(index(row), index(row), {AudioPathRole, HasAudioRole, ActionsRole});
}

// For changes the rows themselves do not hold, such as a turn starting: changeRow cannot notice
// those, so the buttons have to be announced from outside.
void ChatMessageListModel::buttonsChanged()
{
    notifyAll({ActionsRole});
}

void ChatMessageListModel::buttonsChanged(qint64 messageId)
{
    const int row = indexOfId(messageId);
    if (row >= 0)
        emit dataChanged(index(row), index(row), {ActionsRole});
}
