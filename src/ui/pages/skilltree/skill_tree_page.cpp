#include "ui/pages/skilltree/skill_tree_page.h"
#include "models/user_roles.h"

#include "app/app_context.h"
#include "core/errors.h"
#include "core/json_depth.h"
#include "db/app_database.h"
#include "l10n/app_localizations.h"
#include "platform/timer_source.h"
#include "services/shell/app_services.h"
#include "state/auth_controller.h"
#include "ui/models/record_list_model.h"
#include "ui/pages/skilltree/skill_tree_detail_panel.h"
#include "ui/pages/skilltree/progress_display.h"

#include <nlohmann/json.hpp>

#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

bool isBlank(const QString &text) { return text.trimmed().isEmpty(); }

// The "levelLimit" rule: integers as they are, other numbers truncated toward
// zero, texts trimmed and read as an integer; anything else is no value.
std::optional<qint64> readInt(const nlohmann::json &value)
{
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(n);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        // Outside the integer range the number names no level or year.
        if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18)
            return std::nullopt;
        return qint64(d);
    }
    if (value.is_string()) {
        bool ok = false;
        const qint64 n = QString::fromStdString(value.get<std::string>()).trimmed().toLongLong(&ok);
        if (ok)
            return n;
    }
    return std::nullopt;
}

// The "expanded" rule: the text items, trimmed, blank ones dropped.
QStringList readStringList(const nlohmann::json &value)
{
    QStringList out;
    if (!value.is_array())
        return out;
    for (const auto &item : value) {
        if (!item.is_string())
            continue;
        const QString id = QString::fromStdString(item.get<std::string>()).trimmed();
        if (!id.isEmpty())
            out << id;
    }
    return out;
}

bool lessByCodeUnits(const SkillNodePtr &a, const SkillNodePtr &b) { return a->id < b->id; }
} // namespace

// ---- OrderedIdSet ----------------------------------------------------------------

OrderedIdSet::OrderedIdSet(std::initializer_list<QString> ids)
{
    for (const QString &id : ids)
        insert(id);
}

void OrderedIdSet::insert(const QString &id)
{
    if (m_index.contains(id))
        return;
    m_index.insert(id);
    m_order.append(id);
}

void OrderedIdSet::remove(const QString &id)
{
    if (!m_index.remove(id))
        return;
    m_order.removeOne(id);
}

// ---- construction ----------------------------------------------------------------

SkillTreePage::SkillTreePage(QObject *parent) : SkillTreePage(TimerSource::system(), parent) {}

SkillTreePage::SkillTreePage(TimerSource &timers, QObject *parent)
    : QObject(parent), m_timers(timers),
      m_searchMatches(new RecordListModel({"nodeId", "title"}, "nodeId", this))
{
    m_detail = new SkillTreeDetailPanel(*this);
    if (AppLocalizations *l = AppContext::l10n())
        connect(l, &AppLocalizations::languageChanged, this, [this] {
            emit stateChanged();
            m_detail->refresh();
        });
}

SkillTreePage::~SkillTreePage()
{
    // Closing saves at once what a pending save would have written.
    m_saveTimer.reset();
    _saveViewState();
    m_disposed = true;
    m_progressWatch.reset();
    delete m_detail;
    m_detail = nullptr;
}

AppLocalizations *SkillTreePage::l10n() const { return AppContext::l10n(); }

QString SkillTreePage::_text(const char *key) const
{
    const QString name = QString::fromLatin1(key);
    AppLocalizations *l = AppContext::l10n();
    return l ? l->text(name) : name;
}

AppDatabase *SkillTreePage::_database() const
{
    AppServices *services = AppContext::services();
    return services ? &services->database() : nullptr;
}

void SkillTreePage::setCourseVersionId(qint64 id)
{
    if (m_initialized || m_courseVersionId == id)
        return;
    m_courseVersionId = id;
    emit parametersChanged();
}

void SkillTreePage::setIsTeacher(bool on)
{
    if (m_initialized || m_isTeacher == on)
        return;
    m_isTeacher = on;
    emit parametersChanged();
}

QVariant SkillTreePage::studentIdValue() const { return m_studentId ? QVariant(*m_studentId) : QVariant(); }

void SkillTreePage::setStudentIdValue(const QVariant &value)
{
    if (m_initialized)
        return;
    bool ok = false;
    const qint64 id = value.toLongLong(&ok);
    m_studentId = (value.isValid() && !value.isNull() && ok) ? std::optional<qint64>(id) : std::nullopt;
    emit parametersChanged();
}

void SkillTreePage::initialize()
{
    if (m_initialized)
        return;
    m_initialized = true;
    _readSignedInUser();
    if (AuthController *auth = AppContext::auth())
        connect(auth, &AuthController::changed, this, [this] {
            if (m_signedIn)
                return; // held for the page's life once known
            _readSignedInUser();
            if (m_signedIn) {
                _watchProgress();
                m_detail->refresh();
            }
        });
    _watchProgress(); // nothing to show yet: every node counts 0
    // Neither load is awaited: whichever ends first is shown first.
    QPointer<SkillTreePage> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self && self->shown())
                self->_loadTree();
        },
        Qt::QueuedConnection);
    if (m_isTeacher)
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self && self->shown())
                    self->_loadTeacherAssignment();
            },
            Qt::QueuedConnection);
}

void SkillTreePage::_readSignedInUser()
{
    AuthController *auth = AppContext::auth();
    if (!auth || !auth->currentUser())
        return;
    m_userId = auth->currentUser()->id;
    m_userRole = auth->currentUser()->role;
    m_signedIn = true;
}

void SkillTreePage::attachView(QQuickItem *item) { m_viewItem = item; }

// ---- who may see and change a student's tree ----------------------------------

bool SkillTreePage::_teacherMayAct(qint64 studentId) const
{
    AuthController *auth = AppContext::auth();
    AppDatabase *db = _database();
    if (!auth || !db || !auth->currentUser() || !m_userId)
        return false;
    const User &viewer = *auth->currentUser();
    // The page's reader, still signed in, and a teacher.
    if (viewer.id != *m_userId || viewer.role != kTeacherRole)
        return false;
    const std::optional<CourseVersion> course = db->getCourseVersionById(m_courseVersionId);
    if (!course || course->teacherId != viewer.id)
        return false;
    for (const StudentCourseAssignment &a : db->getAssignmentsForCourse(m_courseVersionId))
        if (a.studentId == studentId)
            return true;
    return false;
}

void SkillTreePage::_loadTeacherAssignment()
{
    std::optional<qint64> student;
    try {
        if (m_studentId) {
            student = m_studentId;
        } else if (AppDatabase *db = _database()) {
            std::vector<StudentCourseAssignment> rows = db->getAssignmentsForCourse(m_courseVersionId);
            // The earliest assignment stands for the course.
            std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
                return std::pair(a.assignedAt, a.id) < std::pair(b.assignedAt, b.id);
            });
            if (!rows.empty())
                student = rows.front().studentId;
        }
        // Only a student the teacher may read is shown; anyone else's tree
        // stays grey.
        if (student && !_teacherMayAct(*student))
            student.reset();
    } catch (const std::exception &) {
        student.reset();
    }
    if (!shown())
        return;
    _setResolvedStudent(student);
}

void SkillTreePage::_setResolvedStudent(std::optional<qint64> student)
{
    m_resolvedStudent = student;
    _watchProgress();
    emit stateChanged();
    m_detail->refresh();
}

std::optional<qint64> SkillTreePage::progressOwner() const
{
    if (m_signedIn && m_userRole == kStudentRole)
        return m_userId;
    if (m_isTeacher && m_resolvedStudent)
        return m_resolvedStudent;
    return std::nullopt;
}

// ---- progress ----------------------------------------------------------------

void SkillTreePage::_watchProgress()
{
    const std::optional<qint64> owner = progressOwner();
    if (m_watching && owner == m_watchedOwner)
        return;
    m_watching = true;
    m_watchedOwner = owner;
    m_progressWatch.reset();
    _applyProgress({}); // until the first delivery
    AppDatabase *db = _database();
    if (!owner || !db)
        return;
    QPointer<SkillTreePage> self(this);
    m_progressWatch = db->watchProgressForCourse(*owner, m_courseVersionId)
                          .listen([self](const std::vector<ProgressEntry> &rows) {
                              if (self && self->shown())
                                  self->_applyProgress(rows);
                          });
}

void SkillTreePage::_applyProgress(const std::vector<ProgressEntry> &rows)
{
    m_progressRows = rows;
    m_percents.clear();
    m_storedPercents.clear();
    for (const ProgressEntry &row : rows) {
        m_percents.insert(row.kpKey, resolveProgressDisplayPercent(row.lit, row.litPercent, row.questionLevel));
        m_storedPercents.insert(row.kpKey, row.lit ? 100 : int(std::clamp<qint64>(row.litPercent, 0, 100)));
    }
    m_fractions.clear();
    m_nodeColors.clear();
    if (m_tree) {
        m_fractions = _calculateNodeProgress(*m_tree->root, m_percents);
        m_nodeColors.insert(kSkillTreeRootId, nodeColor(kSkillTreeRootId));
        for (const SkillNodePtr &node : m_tree->nodes)
            m_nodeColors.insert(node->id, nodeColor(node->id));
    }
    emit progressChanged();
    m_detail->refresh();
}

QColor SkillTreePage::nodeColor(const QString &id) const
{
    return resolveProgressDisplayColor(m_fractions.value(id, 0.0));
}

QHash<QString, double> SkillTreePage::_calculateNodeProgress(const SkillNode &root, const QHash<QString, int> &percents)
{
    QHash<QString, double> fractions;
    // Post-order: each node's leaf count and percent sum from its children.
    struct Sum {
        qint64 percent = 0;
        qint64 leaves = 0;
    };
    std::function<Sum(const SkillNode &)> visit = [&](const SkillNode &node) -> Sum {
        Sum sum;
        if (_isLeafNode(node)) {
            sum.percent = std::clamp(percents.value(node.id, 0), 0, 100);
            sum.leaves = 1;
            fractions.insert(node.id, double(sum.percent) / 100.0);
            return sum;
        }
        for (const SkillNodePtr &child : node.children) {
            const Sum part = visit(*child);
            sum.percent += part.percent;
            sum.leaves += part.leaves;
        }
        fractions.insert(node.id, sum.leaves == 0 ? 0.0 : double(sum.percent) / (100.0 * double(sum.leaves)));
        return sum;
    };
    visit(root);
    return fractions;
}

// ---- loading -----------------------------------------------------------------

void SkillTreePage::_loadTree()
{
    AppDatabase *db = _database();
    std::optional<CourseVersion> course;
    try {
        if (!db)
            throw StateError(QStringLiteral("Services are not ready."));
        course = db->getCourseVersionById(m_courseVersionId);
    } catch (const std::exception &e) {
        m_errorText = describeError(e);
        m_loading = false;
        emit stateChanged();
        return;
    }
    if (!course) {
        m_errorText = QStringLiteral("Course not found.");
        m_loading = false;
        emit stateChanged();
        return;
    }
    if (isBlank(course->sourcePath.value_or(QString()))) {
        m_errorText = QStringLiteral("Course not loaded. Load the folder first.");
        m_loading = false;
        emit stateChanged();
        return;
    }
    try {
        SkillTreeParseResult tree = SkillTreeParser().parse(course->textbookText);
        const QString subject = course->subject.trimmed();
        if (!subject.isEmpty())
            tree.root->title = subject;
        const int maxDepth = _calculateMaxDepth(tree);
        const auto yearRange = _calculateYearRange(tree);

        // Defaults, then what the stored view state holds, then reconciled
        // with this outline.
        m_tree = std::move(tree); // _expandedForLevel reads the tree
        qint64 levelLimit = std::min(2, maxDepth);
        std::optional<qint64> yearFilter;
        bool showRaw = false;
        QString searchQuery;
        std::optional<QString> selectedId;
        OrderedIdSet expanded = _expandedForLevel(levelLimit);
        if (const std::optional<TreeViewState> state = _loadViewState()) {
            if (state->levelLimit)
                levelLimit = *state->levelLimit;
            if (state->yearFilter)
                yearFilter = state->yearFilter;
            if (!state->expanded.isEmpty()) {
                expanded = OrderedIdSet();
                for (const QString &id : state->expanded)
                    expanded.insert(id);
            }
            if (state->selectedId)
                selectedId = state->selectedId;
            if (state->searchQuery)
                searchQuery = *state->searchQuery;
            if (state->showRaw)
                showRaw = *state->showRaw;
        }
        levelLimit = std::clamp<qint64>(levelLimit, 1, maxDepth);
        if (!yearRange || !yearFilter || *yearFilter < yearRange->first || *yearFilter > yearRange->second)
            yearFilter.reset();
        OrderedIdSet kept;
        for (const QString &id : expanded.ids())
            if (id == kSkillTreeRootId || m_tree->nodes.contains(id))
                kept.insert(id);
        kept.insert(kSkillTreeRootId);
        if (selectedId && *selectedId != kSkillTreeRootId && !m_tree->nodes.contains(*selectedId))
            selectedId.reset();

        // The restored search text reaches the field without counting as
        // the user's change.
        m_restoring = true;
        emit restoringChanged();
        emit searchFieldReset(searchQuery);
        m_outlineText = course->textbookText;
        m_maxDepth = maxDepth;
        m_yearRange = yearRange;
        m_levelLimit = levelLimit;
        m_yearFilter = yearFilter;
        m_showRaw = showRaw;
        m_searchQuery = searchQuery;
        m_selectedId = selectedId;
        m_expanded = kept;
        _buildGraphForLevel();
        ++m_graphGeneration;
        m_loading = false;
    } catch (const std::exception &e) {
        m_tree.reset();
        m_errorText = QStringLiteral("Failed to parse contents.txt: ") + describeError(e);
        m_loading = false;
        emit stateChanged();
        return;
    }
    // Rows that arrived before the tree now colour it.
    _applyProgress(std::vector<ProgressEntry>(m_progressRows));
    _rebuildSearchMatches();
    emit searchChanged();
    emit graphChanged();
    emit stateChanged();
    m_detail->refresh();
    _endRestoringAfterFrame();
}

void SkillTreePage::_endRestoringAfterFrame()
{
    QPointer<SkillTreePage> self(this);
    const auto end = [self] {
        if (!self || !self->shown() || !self->m_restoring)
            return;
        self->m_restoring = false;
        emit self->restoringChanged();
    };
    QQuickWindow *window = m_viewItem ? m_viewItem->window() : nullptr;
    if (!window) {
        QMetaObject::invokeMethod(this, end, Qt::QueuedConnection);
        return;
    }
    // Frames may be swapped on the render thread; end on ours.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(window, &QQuickWindow::frameSwapped, this, [this, end, connection] {
        disconnect(*connection);
        QMetaObject::invokeMethod(this, end, Qt::QueuedConnection);
    });
    window->update();
}

std::optional<TreeViewState> SkillTreePage::_loadViewState()
{
    AppDatabase *db = _database();
    if (!m_signedIn || !m_userId || !db)
        return std::nullopt;
    const std::optional<ProgressEntry> row = db->getProgress(*m_userId, m_courseVersionId, AppDatabase::treeViewStateKey());
    if (!row || !row->summaryText)
        return std::nullopt;
    return _parseViewState(*row->summaryText);
}

std::optional<TreeViewState> SkillTreePage::_parseViewState(const QString &text)
{
    if (isBlank(text))
        return std::nullopt;
    const std::string utf8 = text.toStdString();
    const nlohmann::json json = JsonDepth::problem(utf8).empty() ? nlohmann::json::parse(utf8, nullptr, false)
                                                                  : nlohmann::json(nlohmann::json::value_t::discarded);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    TreeViewState state;
    if (const auto it = json.find("levelLimit"); it != json.end())
        state.levelLimit = readInt(*it);
    if (const auto it = json.find("yearFilter"); it != json.end())
        state.yearFilter = readInt(*it);
    if (const auto it = json.find("expanded"); it != json.end())
        state.expanded = readStringList(*it);
    if (const auto it = json.find("selectedId"); it != json.end() && it->is_string()) {
        const QString id = QString::fromStdString(it->get<std::string>()).trimmed();
        if (!id.isEmpty())
            state.selectedId = id;
    }
    if (const auto it = json.find("searchQuery"); it != json.end() && it->is_string())
        state.searchQuery = QString::fromStdString(it->get<std::string>());
    if (const auto it = json.find("showRaw"); it != json.end() && it->is_boolean())
        state.showRaw = it->get<bool>();
    return state;
}

QString SkillTreePage::_encodeViewState(qint64 levelLimit, std::optional<qint64> yearFilter,
                                        const QStringList &expanded, const std::optional<QString> &selectedId,
                                        const QString &searchQuery, bool showRaw)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["version"] = 1;
    json["levelLimit"] = levelLimit;
    json["yearFilter"] = yearFilter ? nlohmann::ordered_json(*yearFilter) : nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json ids = nlohmann::ordered_json::array();
    for (const QString &id : expanded)
        ids.push_back(id.toStdString());
    json["expanded"] = std::move(ids);
    json["selectedId"] =
        selectedId ? nlohmann::ordered_json(selectedId->toStdString()) : nlohmann::ordered_json(nullptr);
    json["searchQuery"] = searchQuery.toStdString();
    json["showRaw"] = showRaw;
    return QString::fromStdString(json.dump());
}

int SkillTreePage::_nodeDepth(const SkillNode &node)
{
    if (node.id == kSkillTreeRootId)
        return 0;
    return int(node.id.split(QLatin1Char('.')).size());
}

int SkillTreePage::_calculateMaxDepth(const SkillTreeParseResult &tree)
{
    int depth = 1;
    for (const SkillNodePtr &node : tree.nodes)
        depth = std::max(depth, int(node->id.split(QLatin1Char('.')).size()));
    return depth;
}

std::optional<std::pair<qint64, qint64>> SkillTreePage::_calculateYearRange(const SkillTreeParseResult &tree)
{
    std::optional<std::pair<qint64, qint64>> range;
    for (const SkillNodePtr &node : tree.nodes) {
        if (!node->yearStart || !node->yearEnd)
            continue;
        if (!range)
            range = std::pair(*node->yearStart, *node->yearEnd);
        else
            range = std::pair(std::min(range->first, *node->yearStart), std::max(range->second, *node->yearEnd));
    }
    return range;
}

bool SkillTreePage::_isLeafNode(const SkillNode &node) { return !node.isPlaceholder && node.children.isEmpty(); }

int SkillTreePage::_nodeSizeFor(const SkillNode &node)
{
    const int depth = _nodeDepth(node);
    if (depth == 0)
        return 30;
    return std::max(5, 35 - 5 * depth);
}

SkillNodePtr SkillTreePage::_nodeById(const QString &id) const
{
    if (!m_tree)
        return nullptr;
    if (id == kSkillTreeRootId)
        return m_tree->root;
    return m_tree->nodes.value(id);
}

// ---- view state saving -------------------------------------------------------

void SkillTreePage::_scheduleViewStateSave()
{
    if (!m_signedIn || m_restoring)
        return;
    m_saveTimer.reset();
    QPointer<SkillTreePage> self(this);
    m_saveTimer = m_timers.start(kSaveDelay, false, [self] {
        if (self)
            self->_saveViewState();
    });
}

void SkillTreePage::_saveViewState()
{
    if (!m_signedIn || !m_userId || m_restoring || !m_tree)
        return;
    AppDatabase *db = _database();
    if (!db)
        return;
    try {
        db->upsertTreeViewState(*m_userId, m_courseVersionId,
                                _encodeViewState(m_levelLimit, m_yearFilter, m_expanded.ids(), m_selectedId,
                                                 m_searchQuery, m_showRaw));
    } catch (const std::exception &e) {
        // Losing a view state only costs the user the last arrangement.
        qWarning("Skill tree view state not saved: %s", e.what());
    }
}

// ---- user changes ------------------------------------------------------------

void SkillTreePage::setSearchText(const QString &text)
{
    const QString query = text.trimmed();
    if (m_restoring) {
        m_searchQuery = query;
        return;
    }
    if (query == m_searchQuery)
        return; // the selection moved, nothing else
    m_searchQuery = query;
    _rebuildSearchMatches();
    emit searchChanged();
    _scheduleViewStateSave();
}

QList<SkillNodePtr> SkillTreePage::_searchMatchesFor(const QString &query) const
{
    QList<SkillNodePtr> matches;
    if (!m_tree || query.isEmpty())
        return matches;
    const QString lower = query.toLower();
    for (const SkillNodePtr &node : m_tree->nodes) {
        if (node->isPlaceholder)
            continue;
        if (node->id.contains(query) || node->title.toLower().contains(lower))
            matches.append(node);
    }
    std::stable_sort(matches.begin(), matches.end(), lessByCodeUnits);
    return matches;
}

void SkillTreePage::_rebuildSearchMatches()
{
    QList<QVariantMap> records;
    const QList<SkillNodePtr> matches = _searchMatchesFor(m_searchQuery);
    for (qsizetype i = 0; i < matches.size() && i < kMaxSearchChips; ++i)
        records.append({{QStringLiteral("nodeId"), matches[i]->id}, {QStringLiteral("title"), matches[i]->title}});
    m_searchMatches->setRecords(std::move(records));
}

void SkillTreePage::chooseLevel(int level)
{
    if (!m_tree || level < 1 || level > m_maxDepth)
        return;
    m_levelLimit = level;
    m_expanded = _expandedForLevel(level);
    _buildGraphForLevel();
    ++m_graphGeneration;
    emit graphChanged();
    emit stateChanged();
    m_detail->refresh();
    _scheduleViewStateSave();
}

void SkillTreePage::chooseYearIndex(int index)
{
    if (!m_tree)
        return;
    if (index <= 0 || !m_yearRange) {
        m_yearFilter.reset();
    } else {
        const qint64 year = m_yearRange->first + index - 1;
        if (year > m_yearRange->second)
            return;
        m_yearFilter = year;
    }
    _buildGraphForLevel();
    ++m_graphGeneration;
    emit graphChanged();
    emit stateChanged();
    _scheduleViewStateSave();
}

void SkillTreePage::toggleRaw()
{
    if (!m_tree)
        return;
    m_showRaw = !m_showRaw;
    emit stateChanged();
    _scheduleViewStateSave();
}

void SkillTreePage::selectNodeById(const QString &id)
{
    if (const SkillNodePtr node = _nodeById(id))
        _selectNode(*node);
}

void SkillTreePage::setNodeExpanded(const QString &id, bool expanded)
{
    const SkillNodePtr node = _nodeById(id);
    if (!m_tree || !node || _isLeafNode(*node) || m_expanded.contains(id) == expanded)
        return;
    if (expanded)
        _restoreNodeExpansion(*node);
    else
        _collapseNode(*node);
    _buildGraphForLevel();
    ++m_graphGeneration;
    emit graphChanged();
    emit stateChanged();
    m_detail->refresh();
    _scheduleViewStateSave();
}

void SkillTreePage::_selectNode(const SkillNode &node)
{
    if (!m_tree)
        return;
    m_selectedId = node.id;
    _expandToNode(node.id);
    _toggleNodeExpansion(node);
    _buildGraphForLevel();
    ++m_graphGeneration;
    emit graphChanged();
    emit stateChanged();
    m_detail->refresh();
    _scheduleViewStateSave();
}

// ---- expansion ---------------------------------------------------------------

OrderedIdSet SkillTreePage::_expandedForLevel(qint64 level) const
{
    OrderedIdSet set{kSkillTreeRootId};
    if (!m_tree)
        return set;
    for (const SkillNodePtr &node : m_tree->nodes)
        if (!node->children.isEmpty() && _nodeDepth(*node) < level)
            set.insert(node->id);
    return set;
}

void SkillTreePage::_expandToNode(const QString &id)
{
    SkillNodePtr current = _nodeById(id);
    QSet<QString> visited;
    while (current && current->parentId) {
        const QString parentId = *current->parentId;
        if (visited.contains(parentId))
            break; // a malformed chain must not loop
        visited.insert(parentId);
        const SkillNodePtr parent = _nodeById(parentId);
        if (parent)
            _restoreNodeExpansion(*parent);
        else
            m_expanded.insert(parentId);
        current = parent;
    }
}

void SkillTreePage::_toggleNodeExpansion(const SkillNode &node)
{
    if (_isLeafNode(node))
        return;
    if (m_expanded.contains(node.id))
        _collapseNode(node);
    else
        _restoreNodeExpansion(node);
}

QStringList SkillTreePage::_collectBranchDescendantIds(const SkillNode &node)
{
    QStringList ids;
    std::function<void(const SkillNode &)> visit = [&](const SkillNode &n) {
        for (const SkillNodePtr &child : n.children) {
            if (child->children.isEmpty())
                continue;
            ids << child->id;
            visit(*child);
        }
    };
    visit(node);
    return ids;
}

void SkillTreePage::_collapseNode(const SkillNode &node)
{
    QStringList remembered;
    for (const QString &id : _collectBranchDescendantIds(node))
        if (m_expanded.contains(id))
            remembered << id;
    m_rememberedExpansions.insert(node.id, remembered);
    m_expanded.remove(node.id);
    for (const QString &id : std::as_const(remembered))
        m_expanded.remove(id);
}

void SkillTreePage::_restoreNodeExpansion(const SkillNode &node)
{
    m_expanded.insert(node.id);
    const QStringList remembered = m_rememberedExpansions.take(node.id);
    for (const QString &id : remembered)
        if (id == kSkillTreeRootId || (m_tree && m_tree->nodes.contains(id)))
            m_expanded.insert(id);
}

// ---- the graph ---------------------------------------------------------------

bool SkillTreePage::_isWithinExpandedPath(const SkillNode &node) const
{
    std::optional<QString> id = node.parentId;
    QSet<QString> visited;
    while (id) {
        if (visited.contains(*id))
            return true;
        visited.insert(*id);
        if (*id != kSkillTreeRootId && !m_expanded.contains(*id))
            return false;
        const SkillNodePtr parent = _nodeById(*id);
        if (!parent)
            return true;
        id = parent->parentId;
    }
    return true;
}

bool SkillTreePage::_hasMatchingDescendant(const SkillNode &node) const
{
    if (!m_yearFilter)
        return false;
    const qint64 year = *m_yearFilter;
    for (const SkillNodePtr &child : node.children) {
        if (child->yearStart && child->yearEnd && *child->yearStart <= year && year <= *child->yearEnd)
            return true;
        if (!child->children.isEmpty() && _hasMatchingDescendant(*child))
            return true;
    }
    return false;
}

bool SkillTreePage::_passesFilters(const SkillNode &node) const
{
    if (!m_yearFilter) {
        if (_nodeDepth(node) <= m_levelLimit)
            return true;
        return _isWithinExpandedPath(node);
    }
    const qint64 year = *m_yearFilter;
    if (node.yearStart && node.yearEnd && *node.yearStart <= year && year <= *node.yearEnd)
        return true;
    if (!node.children.isEmpty())
        return _hasMatchingDescendant(node);
    return false;
}

void SkillTreePage::_buildGraphForLevel()
{
    m_graphNodes.clear();
    if (!m_tree)
        return;
    QSet<QString> added;
    const auto addNode = [&](const SkillNode &node, const QString &parent) {
        if (added.contains(node.id))
            return;
        added.insert(node.id);
        const int size = _nodeSizeFor(node);
        // The square carries no text: its id and title are its accessible
        // name, and whether it is an open branch answers the arrow keys.
        const QString title = node.title.trimmed();
        QString label = node.id;
        if (!title.isEmpty())
            label = node.id == kSkillTreeRootId ? title : QString(node.id + QLatin1Char(' ') + title);
        const bool branch = !node.children.isEmpty();
        m_graphNodes.append(QVariantMap{{QStringLiteral("id"), node.id},
                                        {QStringLiteral("parent"), parent},
                                        {QStringLiteral("size"), size},
                                        {QStringLiteral("label"), label},
                                        {QStringLiteral("branch"), branch},
                                        {QStringLiteral("expanded"), branch && m_expanded.contains(node.id)}});
    };
    std::function<void(const SkillNode &)> visit = [&](const SkillNode &node) {
        for (const SkillNodePtr &child : node.children) {
            if (!_passesFilters(*child) || !_isWithinExpandedPath(*child))
                continue;
            addNode(*child, node.id);
            if (!child->children.isEmpty())
                visit(*child);
        }
    };
    addNode(*m_tree->root, QString());
    visit(*m_tree->root);
}

// ---- what the view shows -----------------------------------------------------

QString SkillTreePage::bodyKind() const
{
    if (m_loading)
        return QStringLiteral("loading");
    if (!m_tree)
        return QStringLiteral("message");
    if (m_tree->nodes.isEmpty())
        return QStringLiteral("outline");
    return QStringLiteral("tree");
}

QString SkillTreePage::bodyText() const
{
    if (m_loading)
        return {};
    if (!m_tree)
        return m_errorText ? *m_errorText : _text("treeNoNodes");
    if (m_tree->nodes.isEmpty())
        return m_outlineText.value_or(QString());
    return {};
}

QVariantList SkillTreePage::levelOptions() const
{
    QVariantList levels;
    for (int level = 1; level <= m_maxDepth; ++level)
        levels << level;
    return levels;
}

QStringList SkillTreePage::yearOptions() const
{
    QStringList options{_text("treeAllYears")};
    // An outline's typo ("Y1-99999999") must not build a list of millions.
    if (m_yearRange)
        for (qint64 year = m_yearRange->first; year <= m_yearRange->second && options.size() <= kMaxYearOptions;
             ++year)
            options << QStringLiteral("Y%1").arg(year);
    return options;
}

int SkillTreePage::yearIndex() const
{
    if (!m_yearFilter || !m_yearRange)
        return 0;
    return int(*m_yearFilter - m_yearRange->first) + 1;
}

QString SkillTreePage::unparsedText() const
{
    return m_tree ? m_tree->unparsedLines.join(QLatin1Char('\n')) : QString();
}

bool SkillTreePage::bottomPanelVisible() const
{
    if (!m_tree)
        return false;
    return !m_tree->unparsedLines.isEmpty() || (m_selectedId && _nodeById(*m_selectedId));
}
