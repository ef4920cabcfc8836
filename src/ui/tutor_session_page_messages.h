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
        ActionsRole,  // the row's buttons: maps of name, icon, tooltip, enabled
    };

    // What the rows show besides the stored message.
    struct Row {
        ChatMessage message;
        QString title;
        QString audioPath;
        bool hasAudio = false;
        bool playing = false;
        bool paused = false;
        double progress = -1;
        QVariantList actions;
        // While live speech reveals the answer: the text shown in place of
        // the stored content.
        std::optional<QString> revealedContent;
        bool operator==(const Row &) const = default;
    };

    explicit ChatMessageListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Brings the rows to `rows`: rows of the same id stay and change in place,
    // the others are removed or inserted.
    void setRows(std::vector<Row> rows);
    const std::vector<Row> &rows() const { return m_rows; }
    // The id of the newest student message, 0 when none.
    qint64 latestStudentMessageId() const { return m_latestStudent; }
    // Re-evaluates every row's derived fields (labels after a language change).
    void updateEach(const std::function<void(Row &)> &change);

    // Single-row changes, so that a write costs the same whatever the length.
    // The row of a message id, searched from the newest; -1 when none.
    int indexOfId(qint64 messageId) const;
    // Changes the row at `index` (nothing when out of range); a change is
    // reported only when the row differs afterwards.
    void updateRow(int index, const std::function<void(Row &)> &change);
    void replaceRow(int index, Row row);
    void insertRowAt(int index, Row row);
    void removeRowAt(int index);

signals:
    void countChanged();

private:
    void noteStructureChanged(qint64 latestBefore, size_t sizeBefore);
    static QVariant valueOf(const Row &row, int role);
    // Replaces row `index` and names only the roles whose values changed: a
    // delegate told that every role changed rebuilds its action buttons, and
    // the row's text is laid out again for each width they pass through.
    void changeRow(size_t index, Row row);

    std::vector<Row> m_rows;
    qint64 m_latestStudent = 0;
};
