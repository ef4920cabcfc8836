/*
 * Lists the nodes around the skill tree's selection, lets a teacher mark leaves lit or unlit, and
 * carries a tap on a row through to a chat session page. Selection, node lookup and stored
 * percents are read from the owning page. The tap flow is a coroutine that suspends on gates for
 * the session picker, the new-session confirmation and the error dialog. It arms a gate before
 * showing the dialog, and the handler that closes the dialog opens the gate. Since the panel can
 * be destroyed during a wait, code that goes on afterwards checks for that before it uses members.
 */
#include "ui/pages/skilltree/skill_tree_detail_panel.h"
#include "models/user_roles.h"

#include "app/app_context.h"
#include "app/page_navigator.h"
#include "core/errors.h"
#include "db/app_database.h"
#include "l10n/app_localizations.h"
#include "services/shell/app_services.h"
#include "services/tutoring/session_service.h"
#include "ui/models/record_list_model.h"
#include "ui/pages/skilltree/skill_tree_page.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>

namespace {

// An id without a stored percent counts as 0, and 99 is not yet lit; it takes 100.
bool storedLit(const QHash<QString, int> &storedPercents, const QString &id) { return storedPercents.value(id, 0) > 99; }
} // namespace

void ResumeGate::open()
{
    m_open = true;
    // The handle is taken out before it is posted, so a second open() cannot resume the same
    // coroutine again. The resume is queued, so the caller finishes its own work first, and it is
    // queued on the application object, so it still runs when the panel is destroyed in between.
    if (const std::coroutine_handle<> handle = std::exchange(m_waiting, {}))
        QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

// The page is the parent as well as the data source, and both models belong to the panel. The
// field names given here must match the keys that refresh() and _showSessionPicker() put into
// their records.
SkillTreeDetailPanel::SkillTreeDetailPanel(SkillTreePage &page)
    : QObject(&page), m_page(page),
      m_rows(new RecordListModel({"nodeId", "idLabel", "text", "fill", "selected", "leaf"}, "nodeId", this)),
      m_pickerSessions(new RecordListModel({"sessionId", "title"}, "sessionId", this))
{
}

SkillTreeDetailPanel::~SkillTreeDetailPanel()
{
    // Flows still waiting on a sheet or dialog end as dismissed.
    m_disposed = true;
    m_pickerDone = true;
    m_confirmDone = true;
    // Opening a gate only queues the resume, so a waiting flow goes on after destruction has
    // finished, when its QPointer is already null.
    m_pickerGate.open();
    m_confirmGate.open();
    m_errorGate.open();
}

QString SkillTreeDetailPanel::_text(const char *key) const
{
    const QString name = QString::fromLatin1(key);
    AppLocalizations *l = AppContext::l10n();
    // Without localizations the key itself is shown.
    return l ? l->text(name) : name;
}

bool SkillTreeDetailPanel::_shown() const { return !m_disposed && m_page.shown(); }

// ---- rows --------------------------------------------------------------------

QList<SkillNodePtr> SkillTreeDetailPanel::_pathToNode(const SkillNode &node) const
{
    QList<SkillNodePtr> path;
    // Swaps the reference for the page's own shared pointer; an id the page does not know gives an
    // empty path.
    SkillNodePtr current = m_page._nodeById(node.id);
    if (!current)
        return path;
    // Remembers the ids passed on the way up, so parent links that form a circle end the walk
    // instead of looping forever.
    QSet<QString> visited{current->id};
    path.append(current);
    while (current->parentId) {
        const QString parentId = *current->parentId;
        if (visited.contains(parentId))
            break;
        const SkillNodePtr parent = m_page._nodeById(parentId);
        if (!parent)
            break;
        visited.insert(parentId);
        path.append(parent);
        current = parent;
    }
    std::reverse(path.begin(), path.end());
    // A walk that broke off early still starts at the root: if the parent of "1.2.3" is unknown,
    // the path is the root, then "1.2.3".
    const SkillNodePtr root = m_page._nodeById(kSkillTreeRootId);
    if (root && (path.isEmpty() || path.first() != root))
        path.prepend(root);
    return path;
}

QList<SkillNodePtr> SkillTreeDetailPanel::_detailNodesForSelection(const SkillNode &selected) const
{
    QList<SkillNodePtr> rows = _pathToNode(selected);
    // Guards against double rows: the selected node is on its own path and also among its parent's
    // children.
    QSet<QString> listed;
    for (const SkillNodePtr &n : rows)
        listed.insert(n->id);
    const auto addAll = [&](const QList<SkillNodePtr> &nodes) {
        for (const SkillNodePtr &n : nodes)
            if (!listed.contains(n->id)) {
                listed.insert(n->id);
                rows.append(n);
            }
    };
    // A node with a parent brings in its siblings; one without brings in its own children,
    // expanded or not.
    if (selected.parentId) {
        if (const SkillNodePtr parent = m_page._nodeById(*selected.parentId))
            addAll(parent->children);
    } else {
        addAll(selected.children);
    }
    if (!selected.children.isEmpty() && m_page.expanded().contains(selected.id))
        addAll(selected.children);
    // Code-unit order: "math" sorts after every numeric id.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const SkillNodePtr &a, const SkillNodePtr &b) { return a->id < b->id; });
    // Compared as text, "1.10" comes before "1.2", and "1" before "1.1", because a prefix sorts
    // first.
    return rows;
}

QString SkillTreeDetailPanel::_nodeDisplayText(const SkillNode &node)
{
    const QString raw = node.rawLine.trimmed();
    if (!raw.isEmpty()) {
        QString rest = raw;
        // The id has its own label in the row, so it is cut from the front of the text: id "1.2"
        // with the line "1.2  Fractions" gives "Fractions".
        if (rest.startsWith(node.id)) {
            rest = rest.mid(node.id.size());
            qsizetype i = 0;
            while (i < rest.size() && rest.at(i).isSpace())
                ++i;
            rest = rest.mid(i);
        }
        rest = rest.trimmed();
        // A line that holds just the id leaves nothing to show, so the title stands in.
        return rest.isEmpty() ? node.title : rest;
    }
    return node.title.isEmpty() ? node.id : node.title;
}

void SkillTreeDetailPanel::refresh()
{
    if (m_disposed)
        return;
    // The list is rebuilt whole; with no selection, or one the page cannot find, it ends up empty.
    QList<QVariantMap> records;
    const std::optional<QString> selectedId =
        m_page.selectedIdText().isEmpty() ? std::nullopt : std::optional<QString>(m_page.selectedIdText());
    const SkillNodePtr selected = selectedId ? m_page._nodeById(*selectedId) : nullptr;
    if (selected) {
        for (const SkillNodePtr &node : _detailNodesForSelection(*selected))
            records.append({{QStringLiteral("nodeId"), node->id},
                            {QStringLiteral("idLabel"), node->id == kSkillTreeRootId ? QString() : node->id},
                            {QStringLiteral("text"), _nodeDisplayText(*node)},
                            {QStringLiteral("fill"), m_page.nodeColor(node->id)},
                            {QStringLiteral("selected"), node->id == selected->id},
                            {QStringLiteral("leaf"), SkillTreePage::_isLeafNode(*node)}});
    }
    m_rows->setRecords(std::move(records));
    emit rowsChanged();
}

int SkillTreeDetailPanel::selectedRow() const
{
    // The selection is read now, while the rows date from the last refresh(), so a node selected
    // since then may be absent and give -1.
    const QString selected = m_page.selectedIdText();
    const QList<QVariantMap> &records = m_rows->records();
    for (qsizetype i = 0; i < records.size(); ++i)
        if (records[i].value(QStringLiteral("nodeId")).toString() == selected)
            return int(i);
    return -1;
}

bool SkillTreeDetailPanel::litButtonsShown() const
{
    // The owner of a teacher page is only ever a student the teacher may
    // change; anyone else opening the page with the teacher flag gets none.
    return m_page.isTeacher() && m_page.signedInRole() == kTeacherRole && m_page.progressOwner().has_value()
           && m_page._nodeById(m_page.selectedIdText()) != nullptr;
}

bool SkillTreeDetailPanel::selectedFullyLit() const
{
    const SkillNodePtr node = m_page._nodeById(m_page.selectedIdText());
    // A null node, when nothing is selected, makes this false.
    return node && _isNodeFullyLit(*node, m_page.storedPercents());
}

// ---- lit buttons -------------------------------------------------------------

QList<SkillNodePtr> SkillTreeDetailPanel::_collectLeafNodes(const SkillNodePtr &node)
{
    // Depth first in child order; a leaf passed in yields just itself.
    QList<SkillNodePtr> leaves;
    if (!node)
        return leaves;
    // Held in a std::function because the visitor has to call itself by name.
    std::function<void(const SkillNodePtr &)> visit = [&](const SkillNodePtr &n) {
        if (SkillTreePage::_isLeafNode(*n)) {
            leaves.append(n);
            return;
        }
        for (const SkillNodePtr &child : n->children)
            visit(child);
    };
    visit(node);
    return leaves;
}

bool SkillTreeDetailPanel::_isNodeFullyLit(const SkillNode &node, const QHash<QString, int> &storedPercents)
{
    if (SkillTreePage::_isLeafNode(node))
        return storedLit(storedPercents, node.id);
    // A branch is judged by its leaves and not by a percent stored under its own id: leaves at
    // 100, 100 and 0 make it not fully lit.
    QList<SkillNodePtr> leaves;
    for (const SkillNodePtr &child : node.children)
        leaves.append(_collectLeafNodes(child));
    // Needed because all_of is true for an empty range, which would show a branch without leaves
    // as lit.
    if (leaves.isEmpty())
        return false;
    return std::all_of(leaves.begin(), leaves.end(),
                       [&](const SkillNodePtr &leaf) { return storedLit(storedPercents, leaf->id); });
}

bool SkillTreeDetailPanel::_toggleNodeLit(AppDatabase &db, bool wholeSubtree, const QHash<QString, int> &storedPercents,
                                          const SkillNodePtr &node, qint64 studentId)
{
    // Asked again at the moment of writing: the sign-in or the assignment
    // may have changed since the page was opened.
    if (!m_page._teacherMayAct(studentId))
        return false;
    QList<SkillNodePtr> affected;
    if (wholeSubtree)
        affected = _collectLeafNodes(node);
    else if (SkillTreePage::_isLeafNode(*node))
        affected = {node};
    // Nothing to change counts as success, since the caller reads false as a refusal and reports a
    // missing student.
    if (affected.isEmpty())
        return true;
    // The whole set gets one new state, decided from the percents passed in: leaves at 100, 0 and
    // 100 all become lit, and just a set that is fully lit is switched off.
    const bool allLit = std::all_of(affected.begin(), affected.end(),
                                    [&](const SkillNodePtr &leaf) { return storedLit(storedPercents, leaf->id); });
    const bool lit = !allLit;
    const qint64 courseVersionId = m_page.courseVersionId();
    // Grouped in one transaction so that the leaves of a branch change together.
    db.transaction([&] {
        for (const SkillNodePtr &leaf : affected)
            db.setProgressLit(studentId, courseVersionId, leaf->id, lit, lit ? 100 : 0);
    });
    return true;
}

void SkillTreeDetailPanel::pressLit(const QString &id) { _pressLit(id, false); }

void SkillTreeDetailPanel::pressAll(const QString &id) { _pressLit(id, true); }

void SkillTreeDetailPanel::_pressLit(const QString &id, bool all)
{
    const SkillNodePtr node = m_page._nodeById(id);
    const std::optional<qint64> owner = m_page.progressOwner();
    AppServices *services = AppContext::services();
    // A press that arrives while the buttons are not on offer is dropped without a message.
    if (!node || !litButtonsShown() || !owner || !services)
        return;
    // "lit" takes the whole subtree of a branch, the leaf itself otherwise.
    const bool wholeSubtree = all || !SkillTreePage::_isLeafNode(*node);
    QString failure;
    try {
        if (!_toggleNodeLit(services->database(), wholeSubtree, m_page.storedPercents(), node, *owner))
            failure = _text("treeNoAssignedStudent");
    } catch (const std::exception &e) {
        failure = describeError(e);
    }
    // Shown without arming the gate, since no flow waits for this dialog to close.
    if (!failure.isEmpty())
        _presentError(failure);
}

// ---- dialogs -----------------------------------------------------------------

void SkillTreeDetailPanel::_presentError(const QString &message)
{
    // A new error replaces the text of one that is still open.
    m_errorMessage = message;
    m_errorVisible = true;
    emit errorChanged();
}

QCoro::Task<> SkillTreeDetailPanel::_showLeafError(QString message)
{
    // Armed before the dialog appears, so that closing it finds the gate ready; closeError() then
    // lets the waiting flow go on.
    m_errorGate.arm();
    _presentError(message);
    co_await m_errorGate.wait();
}

void SkillTreeDetailPanel::closeError()
{
    if (!m_errorVisible)
        return;
    m_errorVisible = false;
    emit errorChanged();
    // When no flow waits, as after a failed lit button, this resumes nothing.
    m_errorGate.open();
}

QCoro::Task<SkillTreeDetailPanel::PickerOutcome> SkillTreeDetailPanel::_showSessionPicker(
    std::vector<ChatSession> sessions, bool isStudent)
{
    QPointer<SkillTreeDetailPanel> self(this);
    QList<QVariantMap> records;
    for (const ChatSession &session : sessions) {
        // A missing title and one of blanks are treated alike: both get the fallback text with the
        // session id in it.
        const QString title = session.title.value_or(QString()).trimmed();
        records.append({{QStringLiteral("sessionId"), session.id},
                        {QStringLiteral("title"),
                         title.isEmpty() ? _text("treeSessionFallback").arg(session.id) : title}});
    }
    m_pickerSessions->setRecords(std::move(records));
    // A teacher may pick from existing sessions but is not offered a new one.
    m_pickerOffersNew = isStudent;
    m_pickerCount = int(sessions.size());
    // The last sheet's outcome and done flag are reset before the new sheet becomes visible, so an
    // old answer cannot be taken for this one.
    m_pickerOutcome = {};
    m_pickerDone = false;
    m_pickerGate.arm();
    m_pickerVisible = true;
    emit pickerChanged();
    co_await m_pickerGate.wait();
    // The null test has to come first, because the members are gone once the panel is. The caller
    // then gets the default outcome, the same one that dismissPicker() passes on.
    if (!self || self->m_disposed)
        co_return PickerOutcome{};
    co_return m_pickerOutcome;
}

void SkillTreeDetailPanel::_finishPicker(PickerOutcome outcome)
{
    // The first answer wins. The flow resumes a little later through the event loop, and a second
    // tap in that gap must not overwrite the outcome.
    if (m_pickerDone)
        return;
    m_pickerDone = true;
    m_pickerOutcome = outcome;
    m_pickerVisible = false;
    emit pickerChanged();
    m_pickerGate.open();
}

void SkillTreeDetailPanel::pickSession(qint64 sessionId)
{
    if (m_pickerDone || m_confirming)
        return;
    // Only an id listed on the sheet is accepted; any other leaves the sheet open.
    for (const QVariantMap &r : m_pickerSessions->records())
        if (r.value(QStringLiteral("sessionId")).toLongLong() == sessionId) {
            _finishPicker({PickerOutcome::Session, sessionId});
            return;
        }
}

void SkillTreeDetailPanel::dismissPicker()
{
    if (m_confirming)
        return; // the sheet stays while the confirmation is asked
    _finishPicker({});
}

void SkillTreeDetailPanel::requestNewSession()
{
    // The m_confirming test also keeps a second press from asking the question twice.
    if (m_pickerDone || !m_pickerOffersNew || m_confirming)
        return;
    // The task is not awaited; the coroutine carries on by itself and delivers its result through
    // _finishPicker().
    _askNewSession();
}

QCoro::Task<> SkillTreeDetailPanel::_askNewSession()
{
    QPointer<SkillTreeDetailPanel> self(this);
    m_confirming = true;
    const bool yes = co_await _confirmNewSession(m_pickerCount);
    if (!self || self->m_disposed)
        co_return;
    m_confirming = false;
    // Only a sheet that is still open closes with the request.
    if (yes && !m_pickerDone)
        _finishPicker({PickerOutcome::NewSession, 0});
}

QCoro::Task<bool> SkillTreeDetailPanel::_confirmNewSession(int count)
{
    QPointer<SkillTreeDetailPanel> self(this);
    // A count of one has its own wording without a number; other counts are filled into the
    // general text.
    m_confirmText = count == 1 ? _text("treeConfirmNewSessionTextOne") : _text("treeConfirmNewSessionText").arg(count);
    // Starts as a no, so a new session needs an explicit yes.
    m_confirmAnswer = false;
    m_confirmDone = false;
    m_confirmGate.arm();
    m_confirmVisible = true;
    emit confirmChanged();
    co_await m_confirmGate.wait();
    if (!self || self->m_disposed)
        co_return false;
    co_return m_confirmAnswer;
}

void SkillTreeDetailPanel::answerConfirm(bool yes)
{
    // Each question takes one answer; a repeated click is ignored.
    if (m_confirmDone)
        return;
    m_confirmDone = true;
    m_confirmAnswer = yes;
    m_confirming = false; // the sheet answers again at once
    m_confirmVisible = false;
    emit confirmChanged();
    m_confirmGate.open();
}

// ---- the tap flow ------------------------------------------------------------

void SkillTreeDetailPanel::tapRow(const QString &id)
{
    const SkillNodePtr node = m_page._nodeById(id);
    // One tap flow runs at a time, because the picker state and the gates are shared by all of
    // them. A tap during an open sheet or dialog of an earlier flow is ignored.
    if (!node || m_tapRunning)
        return;
    _handleNodeTap(node);
}

QCoro::Task<> SkillTreeDetailPanel::_handleNodeTap(SkillNodePtr node)
{
    QPointer<SkillTreeDetailPanel> self(this);
    m_tapRunning = true;
    // Clears the flag on whichever way the coroutine ends, early returns included; the QPointer
    // covers a panel deleted during a wait.
    struct Running {
        QPointer<SkillTreeDetailPanel> panel;
        ~Running()
        {
            if (panel)
                panel->m_tapRunning = false;
        }
    } running{self};

    // Selecting comes before the role check, so a tap moves the selection even for a user who
    // cannot open a session.
    m_page._selectNode(*node);
    const QString role = m_page.signedInRole();
    const bool isStudent = m_page.m_signedIn && role == kStudentRole;
    const bool isTeacher = m_page.m_signedIn && role == kTeacherRole;
    if (!isStudent && !isTeacher)
        co_return;

    // A student opens their own sessions, a teacher those of the student whose progress is shown.
    const std::optional<qint64> student = isStudent ? m_page.signedInUserId() : m_page.progressOwner();
    if (!student || (isTeacher && !m_page._teacherMayAct(*student))) {
        co_await _showLeafError(_text("treeNoAssignedStudent"));
        co_return;
    }

    QString failure;
    try {
        AppServices *services = AppContext::services();
        if (!services)
            throw StateError(QStringLiteral("Services are not ready."));
        AppDatabase &db = services->database();
        const qint64 courseVersionId = m_page.courseVersionId();
        const std::optional<CourseVersion> course = db.getCourseVersionById(courseVersionId);
        const std::optional<CourseNode> courseNode = db.getCourseNodeByKey(courseVersionId, node->id);
        if (!_shown())
            co_return;
        // Both records are required because the chat page receives them as arguments.
        if (!course || !courseNode) {
            // English in both languages.
            failure = QStringLiteral("Unable to open session for ") + node->id
                      + QStringLiteral(". Course data is missing.");
        } else {
            std::vector<ChatSession> sessions = db.getSessionsForNode(courseVersionId, node->id, *student);
            if (!_shown())
                co_return;
            std::optional<qint64> sessionId;
            bool createNew = false;
            // With no sessions there is nothing to pick: a student gets a new one without being
            // asked, a teacher just a message.
            if (sessions.empty()) {
                if (isTeacher)
                    failure = _text("treeNoSessionsYet");
                else
                    createNew = true;
            } else {
                const PickerOutcome outcome = co_await _showSessionPicker(std::move(sessions), isStudent);
                // The panel may have gone while the sheet was open, so self is tested before
                // _shown() is called on it. A dismissed sheet ends the flow silently.
                if (!self || !_shown() || outcome.kind == PickerOutcome::Dismissed)
                    co_return;
                if (outcome.kind == PickerOutcome::NewSession)
                    createNew = true;
                else
                    sessionId = outcome.sessionId;
            }
            // Without a failure, either createNew is set or sessionId already holds the picked id,
            // so there is an id to open below.
            if (failure.isEmpty()) {
                if (createNew)
                    sessionId = services->sessionService().createSession(courseVersionId, node->id, *student);
                // A session created just before is not removed when the page has left the screen;
                // it is merely not opened.
                if (!_shown())
                    co_return;
                // A teacher's reading right is asked again right before opening.
                if (isTeacher && !m_page._teacherMayAct(*student))
                    failure = _text("treeNoAssignedStudent");
                else
                    _openSession(*course, *courseNode, isTeacher, *sessionId);
            }
        }
    } catch (const std::exception &e) {
        // C++ does not allow co_await inside a catch handler, so the text is kept and the dialog
        // shown after the try block.
        failure = describeError(e);
    }
    if (!failure.isEmpty() && self && _shown())
        co_await _showLeafError(failure);
}

void SkillTreeDetailPanel::_openSession(const CourseVersion &course, const CourseNode &node, bool readOnly,
                                        qint64 sessionId)
{
    // The course and node travel as whole values, so the chat page is handed the records already
    // looked up here. The read-only flag is set for teachers.
    PageNavigator::instance().pushNamed(QStringLiteral("ChatSessionPage"),
                                        {{QStringLiteral("sessionId"), sessionId},
                                         {QStringLiteral("courseVersion"), QVariant::fromValue(course)},
                                         {QStringLiteral("node"), QVariant::fromValue(node)},
                                         {QStringLiteral("readOnly"), readOnly}},
                                        node.title);
}
