#pragma once

#include "db/tables.h"

#include <QAbstractListModel>
#include <QQmlEngine>
#include <QVariantList>

#include <functional>
#include <optional>
#include <vector>

// The rows of the session screen's message list, one per stored message.
// A new delivery of the watched messages changes rows in place: a row whose
// text grew while an answer streams is the only one that changes.
//
// What a row shows besides its message (its title, its saved audio and its
// buttons) is worked out when a view asks for it, so a long session costs
// little more per message than its stored rows: the list creates only the
// rows in sight, and only those look for an audio file on the disk.
class ChatMessageListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    Q_PROPERTY(qint64 latestStudentMessageId READ latestStudentMessageId NOTIFY countChanged)
public:
    enum Role {
        MessageIdRole = Qt::UserRole + 1,
        RoleRole,
        IsTutorRole,
        TitleRole,
        ContentRole,
        ActionRole,
        AudioPathRole,
        HasAudioRole,
        PlayingRole,
        PausedRole,
        ProgressRole, // 0..1, or -1 without a known duration
        ActionsRole,  // the row's buttons: maps of name, icon, tooltip, enabled, waitsForIdle
    };

    // What the rows show besides the stored message.
    struct Row {
        ChatMessage message;
        bool playing = false;
        bool paused = false;
        double progress = -1;
        // While live speech reveals the answer: the text shown in place of
        // the stored content.
        std::optional<QString> revealedContent;
        bool operator==(const Row &) const = default;
    };

    // How a row's title, audio file and buttons follow from it.
    struct Look {
        std::function<QString(const ChatMessage &)> title;
        // The message's audio file, empty when it can have none.
        std::function<QString(const ChatMessage &)> audioPath;
        std::function<QVariantList(const Row &, bool hasAudio, qint64 latestStudentMessageId)> actions;
        // Shown for a tutor answer that never arrived (its row left empty by
        // a crash, a failed or a cancelled turn), never a blank message.
        std::function<QString()> interruptedText;
    };


    explicit ChatMessageListModel(QObject *parent = nullptr);

    void setLook(Look look) { m_look = std::move(look); }
    // While a turn runs, an empty tutor row written since it began is its
    // answer on the way, not an interrupted one.
    void setAnswering(bool answering);
    // The empty row of a turn that an earlier visit of the page started and
    // that still runs: its answer is on the way too (0: none).
    void setRunningAnswer(qint64 messageId);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Brings the rows to `rows`: rows of the same id stay and change in place,
    // the others are removed or inserted.
    void setRows(std::vector<Row> rows);
    const std::vector<Row> &rows() const { return m_rows; }

    // A long session opens with its newest rows: `total` rows are listed, of
    // which only the last `newest.size()` are known; the others are left
    // blank until fillOpeningRows brings them. Only on an empty list.
    void setOpeningRows(size_t total, std::vector<Row> newest);
    // The rows not yet known at the front of the list.
    size_t unreadRows() const { return m_unread; }
    // The whole session in place of the opening rows. Of the same count, the
    // rows in sight stay and change in place; otherwise the list starts
    // afresh.
    void fillOpeningRows(std::vector<Row> rows);
    // The id of the newest student message, 0 when none.
    qint64 latestStudentMessageId() const { return m_latestStudent; }

    // Single-row changes, so that a write costs the same whatever the length.
    // The row of a message id, searched from the newest; -1 when none.
    int indexOfId(qint64 messageId) const;
    // Changes the row at `index` (nothing when out of range); a change is
    // reported only when the row differs afterwards.
    void updateRow(int index, const std::function<void(Row &)> &change);
    void replaceRow(int index, Row row);
    void insertRowAt(int index, Row row);
    void removeRowAt(int index);

    // The title, audio file or buttons of the rows follow something new: a
    // language, the audio folders, the latest student message, the read-only
    // view. Rows in sight are asked again; the others when they come into sight.
    void relabel();
    void recheckAudio();
    void recheckAudio(qint64 messageId);
    void buttonsChanged();
    void buttonsChanged(qint64 messageId);

    // The row's audio file when it exists and holds a byte; empty otherwise.
    QString audioFileOf(int index) const;
    // Audio files looked for on the disk since start, for checking that rows
    // out of sight cost no file system call.
    static qint64 audioChecks();

signals:
    void countChanged();

private:
    // Worked out on first use; a row that changes forgets them.
    struct Derived {
        std::optional<QString> title;
        std::optional<QString> audioPath;
        std::optional<bool> hasAudio;
    };

    void noteStructureChanged(qint64 latestBefore, size_t sizeBefore);
    QVariant valueOf(size_t index, int role) const;
    QVariant storedValueOf(const Row &row, int role) const;
    bool showsInterrupted(size_t index) const;
    const QString &titleOf(size_t index) const;
    const QString &audioPathOf(size_t index) const;
    bool hasAudio(size_t index) const;
    // Replaces row `index` and names only the roles whose values changed: a
    // delegate told that every role changed rebuilds its action buttons, and
    // the row's text is laid out again for each width they pass through.
    void changeRow(size_t index, Row row);
    void notifyAll(const QList<int> &roles);

    Look m_look;
    bool m_answering = false;
    qint64 m_answeringAfter = 0;
    qint64 m_runningAnswer = 0;
    std::vector<Row> m_rows;
    size_t m_unread = 0;
    mutable std::vector<Derived> m_derived;
    qint64 m_latestStudent = 0;
};
