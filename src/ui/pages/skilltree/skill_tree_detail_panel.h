#pragma once

#include "db/tables.h"
#include "models/skill_tree.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QQmlEngine>

#include <coroutine>
#include <optional>
#include <vector>

class AppDatabase;
class RecordListModel;
class SkillTreePage;

// Holds a coroutine until open() and resumes it from the event loop, so the
// flow never goes on (or ends) inside the call that answered it.
class ResumeGate {
public:
    struct Waiter {
        ResumeGate *gate;
        bool await_ready() const noexcept { return gate->m_open; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { gate->m_waiting = handle; }
        void await_resume() const noexcept {}
    };
    void arm()
    {
        m_open = false;
        m_waiting = {};
    }
    Waiter wait() { return Waiter{this}; }
    void open();

private:
    bool m_open = true;
    std::coroutine_handle<> m_waiting;
};

// The skill tree's detail panel: a row for each knowledge point around the
// selection, coloured by progress; a tap selects the row's node and opens a
// tutoring session on it (the student's own, or the viewed student's
// read-only for a teacher); a teacher viewing a student's tree lights or
// un-lights the leaves below the selected node.
//
// The session picker, the confirmation and the error dialog are announced
// through their *Visible properties and answered with the matching calls;
// a picker or dialog closed any other way counts as dismissed.
class SkillTreeDetailPanel : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(SkillTreeDetailPanelController)
    QML_UNCREATABLE("The detail panel belongs to its skill-tree page.")
    Q_PROPERTY(RecordListModel *rows READ rows CONSTANT)
    Q_PROPERTY(int selectedRow READ selectedRow NOTIFY rowsChanged)
    Q_PROPERTY(bool litButtonsShown READ litButtonsShown NOTIFY rowsChanged)
    Q_PROPERTY(bool selectedFullyLit READ selectedFullyLit NOTIFY rowsChanged)
    Q_PROPERTY(bool pickerVisible READ pickerVisible NOTIFY pickerChanged)
    Q_PROPERTY(bool pickerOffersNew READ pickerOffersNew NOTIFY pickerChanged)
    Q_PROPERTY(RecordListModel *pickerSessions READ pickerSessions CONSTANT)
    Q_PROPERTY(bool confirmVisible READ confirmVisible NOTIFY confirmChanged)
    Q_PROPERTY(QString confirmText READ confirmText NOTIFY confirmChanged)
    Q_PROPERTY(bool errorVisible READ errorVisible NOTIFY errorChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorChanged)
public:
    // What the session picker ended with.
    struct PickerOutcome {
        enum Kind { Dismissed, Session, NewSession } kind = Dismissed;
        qint64 sessionId = 0;
    };

    explicit SkillTreeDetailPanel(SkillTreePage &page);
    ~SkillTreeDetailPanel() override;

    RecordListModel *rows() const { return m_rows; }
    int selectedRow() const;
    bool litButtonsShown() const;
    bool selectedFullyLit() const;
    bool pickerVisible() const { return m_pickerVisible; }
    bool pickerOffersNew() const { return m_pickerOffersNew; }
    RecordListModel *pickerSessions() const { return m_pickerSessions; }
    bool confirmVisible() const { return m_confirmVisible; }
    QString confirmText() const { return m_confirmText; }
    bool errorVisible() const { return m_errorVisible; }
    QString errorMessage() const { return m_errorMessage; }
    // True while a row tap's flow has not ended.
    bool tapRunning() const { return m_tapRunning; }

    // A row was tapped: selects its node and opens a session on it.
    Q_INVOKABLE void tapRow(const QString &id);
    Q_INVOKABLE void pressLit(const QString &id);
    Q_INVOKABLE void pressAll(const QString &id);
    Q_INVOKABLE void pickSession(qint64 sessionId);
    // "Start new session" in the picker: asks to confirm first.
    Q_INVOKABLE void requestNewSession();
    Q_INVOKABLE void dismissPicker();
    Q_INVOKABLE void answerConfirm(bool yes);
    Q_INVOKABLE void closeError();

    // Recomputes the rows (selection, expansion or progress changed).
    void refresh();

    QList<SkillNodePtr> _detailNodesForSelection(const SkillNode &selected) const;
    QList<SkillNodePtr> _pathToNode(const SkillNode &node) const;
    static QString _nodeDisplayText(const SkillNode &node);
    QCoro::Task<> _handleNodeTap(SkillNodePtr node);
    QCoro::Task<PickerOutcome> _showSessionPicker(std::vector<ChatSession> sessions, bool isStudent);
    QCoro::Task<bool> _confirmNewSession(int count);
    void _openSession(const CourseVersion &course, const CourseNode &node, bool readOnly, qint64 sessionId);
    QCoro::Task<> _showLeafError(QString message);
    // Whether every leaf below `node` (or `node` itself, a leaf) is lit, by
    // the leaves' stored progress (lit, else the stored percent above 99).
    static bool _isNodeFullyLit(const SkillNode &node, const QHash<QString, int> &storedPercents);
    static QList<SkillNodePtr> _collectLeafNodes(const SkillNodePtr &node);
    // Lights every affected leaf unless all of them are lit already, then
    // un-lights them; one transaction. False when the teacher may not.
    bool _toggleNodeLit(AppDatabase &db, bool wholeSubtree, const QHash<QString, int> &storedPercents,
                        const SkillNodePtr &node, qint64 studentId);

signals:
    void rowsChanged();
    void pickerChanged();
    void confirmChanged();
    void errorChanged();

private:
    void _pressLit(const QString &id, bool all);
    void _presentError(const QString &message);
    void _finishPicker(PickerOutcome outcome);
    QCoro::Task<> _askNewSession();
    QString _text(const char *key) const;
    bool _shown() const;

    SkillTreePage &m_page;
    RecordListModel *m_rows = nullptr;
    RecordListModel *m_pickerSessions = nullptr;

    bool m_tapRunning = false;
    bool m_pickerVisible = false;
    bool m_pickerOffersNew = false;
    int m_pickerCount = 0;
    PickerOutcome m_pickerOutcome;
    bool m_pickerDone = true;
    bool m_confirming = false;
    bool m_confirmVisible = false;
    QString m_confirmText;
    bool m_confirmAnswer = false;
    bool m_confirmDone = true;
    ResumeGate m_pickerGate;
    ResumeGate m_confirmGate;
    ResumeGate m_errorGate;
    bool m_errorVisible = false;
    QString m_errorMessage;
    bool m_disposed = false;
};
