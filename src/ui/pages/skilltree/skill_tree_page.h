#pragma once

#include "db/tables.h"
#include "db/watch.h"
#include "models/skill_tree.h"

#include <QColor>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QSet>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

class AppDatabase;
class AppLocalizations;
class RecordListModel;
class SkillTreeDetailPanel;
class TimerHandle;
class TimerSource;

// Ids in the order they were added, with a fast membership test.
class OrderedIdSet {
public:
    OrderedIdSet() = default;
    OrderedIdSet(std::initializer_list<QString> ids);
    bool contains(const QString &id) const { return m_index.contains(id); }
    void insert(const QString &id);
    void remove(const QString &id);
    const QStringList &ids() const { return m_order; }
    qsizetype size() const { return m_order.size(); }
    bool operator==(const OrderedIdSet &other) const { return m_order == other.m_order; }

private:
    QStringList m_order;
    QSet<QString> m_index;
};

// The values the page keeps between openings, as read back from the stored
// view state; a missing member leaves the page's default.
struct TreeViewState {
    std::optional<qint64> levelLimit;
    std::optional<qint64> yearFilter;
    QStringList expanded;
    std::optional<QString> selectedId;
    std::optional<QString> searchQuery;
    std::optional<bool> showRaw;
};

// The skill tree of one course version: the outline as a graph coloured by
// one student's progress, narrowed by level, year and expanded branches, with
// a search and a detail panel of the selected node's neighbourhood. The view
// state is kept per course version and signed-in user.
//
// A teacher page shows a student's progress only while the signed-in teacher
// owns the course version and has that student assigned to it.
class SkillTreePage : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_NAMED_ELEMENT(SkillTreePageController)
    Q_PROPERTY(AppLocalizations *l10n READ l10n CONSTANT)
    Q_PROPERTY(qint64 courseVersionId READ courseVersionId WRITE setCourseVersionId NOTIFY parametersChanged)
    Q_PROPERTY(bool isTeacher READ isTeacher WRITE setIsTeacher NOTIFY parametersChanged)
    Q_PROPERTY(QVariant studentId READ studentIdValue WRITE setStudentIdValue NOTIFY parametersChanged)
    // "loading", "message" (load error or no nodes), "outline" (no knowledge
    // point: the outline text itself) or "tree".
    Q_PROPERTY(QString bodyKind READ bodyKind NOTIFY stateChanged)
    Q_PROPERTY(QString bodyText READ bodyText NOTIFY stateChanged)
    Q_PROPERTY(int maxDepth READ maxDepth NOTIFY stateChanged)
    Q_PROPERTY(int levelLimit READ levelLimit NOTIFY stateChanged)
    Q_PROPERTY(QVariantList levelOptions READ levelOptions NOTIFY stateChanged)
    Q_PROPERTY(QStringList yearOptions READ yearOptions NOTIFY stateChanged)
    Q_PROPERTY(int yearIndex READ yearIndex NOTIFY stateChanged)
    Q_PROPERTY(QString searchQuery READ searchQuery NOTIFY searchChanged)
    Q_PROPERTY(RecordListModel *searchMatches READ searchMatches CONSTANT)
    Q_PROPERTY(QVariantList graphNodes READ graphNodes NOTIFY graphChanged)
    Q_PROPERTY(int graphGeneration READ graphGeneration NOTIFY graphChanged)
    Q_PROPERTY(QVariantMap nodeColors READ nodeColors NOTIFY progressChanged)
    Q_PROPERTY(QString selectedId READ selectedIdText NOTIFY stateChanged)
    Q_PROPERTY(int unparsedCount READ unparsedCount NOTIFY stateChanged)
    Q_PROPERTY(QString unparsedText READ unparsedText NOTIFY stateChanged)
    Q_PROPERTY(bool showRaw READ showRaw NOTIFY stateChanged)
    Q_PROPERTY(bool bottomPanelVisible READ bottomPanelVisible NOTIFY stateChanged)
    Q_PROPERTY(bool restoring READ restoring NOTIFY restoringChanged)
    Q_PROPERTY(SkillTreeDetailPanel *detail READ detail CONSTANT)
public:
    static constexpr std::chrono::milliseconds kSaveDelay{400};
    static constexpr int kMaxSearchChips = 12;
    static constexpr int kMaxYearOptions = 1000;

    explicit SkillTreePage(QObject *parent = nullptr);
    explicit SkillTreePage(TimerSource &timers, QObject *parent = nullptr);
    ~SkillTreePage() override;

    AppLocalizations *l10n() const;
    qint64 courseVersionId() const { return m_courseVersionId; }
    void setCourseVersionId(qint64 id);
    bool isTeacher() const { return m_isTeacher; }
    void setIsTeacher(bool on);
    std::optional<qint64> studentId() const { return m_studentId; }
    QVariant studentIdValue() const;
    void setStudentIdValue(const QVariant &value);

    bool loading() const { return m_loading; }
    QString bodyKind() const;
    QString bodyText() const;
    int maxDepth() const { return m_maxDepth; }
    int levelLimit() const { return int(m_levelLimit); }
    QVariantList levelOptions() const;
    QStringList yearOptions() const;
    int yearIndex() const;
    QString searchQuery() const { return m_searchQuery; }
    RecordListModel *searchMatches() const { return m_searchMatches; }
    QVariantList graphNodes() const { return m_graphNodes; }
    int graphGeneration() const { return m_graphGeneration; }
    QVariantMap nodeColors() const { return m_nodeColors; }
    QString selectedIdText() const { return m_selectedId.value_or(QString()); }
    int unparsedCount() const { return m_tree ? int(m_tree->unparsedLines.size()) : 0; }
    QString unparsedText() const;
    bool showRaw() const { return m_showRaw; }
    bool bottomPanelVisible() const;
    bool restoring() const { return m_restoring; }
    SkillTreeDetailPanel *detail() const { return m_detail; }

    // Read-only views for the detail panel and the tests.
    const std::optional<SkillTreeParseResult> &tree() const { return m_tree; }
    const OrderedIdSet &expanded() const { return m_expanded; }
    std::optional<qint64> yearFilter() const { return m_yearFilter; }
    std::optional<std::pair<qint64, qint64>> yearRange() const { return m_yearRange; }
    const QHash<QString, int> &percents() const { return m_percents; }
    const QHash<QString, int> &storedPercents() const { return m_storedPercents; }
    double fraction(const QString &id) const { return m_fractions.value(id, 0.0); }
    QColor nodeColor(const QString &id) const;
    std::optional<qint64> progressOwner() const;
    std::optional<qint64> signedInUserId() const { return m_userId; }
    QString signedInRole() const { return m_userRole; }
    bool shown() const { return !m_disposed; }

    void classBegin() override {}
    void componentComplete() override { initialize(); }
    // Reads the signed-in user and starts loading (and, for a teacher page,
    // resolving the student); neither is awaited.
    void initialize();
    // Restoring ends after the first frame that `item`'s window draws once
    // the restored state is applied; without a window, on the next turn of
    // the event loop.
    Q_INVOKABLE void attachView(QQuickItem *item);

    // The search field's text changed.
    Q_INVOKABLE void setSearchText(const QString &text);
    Q_INVOKABLE void chooseLevel(int level);
    // 0 is "All years", then the years of the tree's range in order.
    Q_INVOKABLE void chooseYearIndex(int index);
    Q_INVOKABLE void selectNodeById(const QString &id);
    // Opens or closes a branch without selecting it (the arrow keys).
    Q_INVOKABLE void setNodeExpanded(const QString &id, bool expanded);
    Q_INVOKABLE void toggleRaw();

    // The signed-in teacher owns this course version and has the student
    // assigned to it; checked against the live sign-in.
    bool _teacherMayAct(qint64 studentId) const;

    void _loadTree();
    void _loadTeacherAssignment();
    std::optional<TreeViewState> _loadViewState();
    static std::optional<TreeViewState> _parseViewState(const QString &text);
    static QString _encodeViewState(qint64 levelLimit, std::optional<qint64> yearFilter, const QStringList &expanded,
                                    const std::optional<QString> &selectedId, const QString &searchQuery,
                                    bool showRaw);
    static int _calculateMaxDepth(const SkillTreeParseResult &tree);
    static std::optional<std::pair<qint64, qint64>> _calculateYearRange(const SkillTreeParseResult &tree);
    static int _nodeDepth(const SkillNode &node);
    static int _nodeSizeFor(const SkillNode &node);
    static bool _isLeafNode(const SkillNode &node);
    void _scheduleViewStateSave();
    void _saveViewState();
    OrderedIdSet _expandedForLevel(qint64 level) const;
    void _selectNode(const SkillNode &node);
    void _toggleNodeExpansion(const SkillNode &node);
    void _collapseNode(const SkillNode &node);
    void _restoreNodeExpansion(const SkillNode &node);
    static QStringList _collectBranchDescendantIds(const SkillNode &node);
    void _expandToNode(const QString &id);
    void _buildGraphForLevel();
    bool _passesFilters(const SkillNode &node) const;
    bool _isWithinExpandedPath(const SkillNode &node) const;
    bool _hasMatchingDescendant(const SkillNode &node) const;
    static QHash<QString, double> _calculateNodeProgress(const SkillNode &root, const QHash<QString, int> &percents);
    SkillNodePtr _nodeById(const QString &id) const;
    QList<SkillNodePtr> _searchMatchesFor(const QString &query) const;

signals:
    void parametersChanged();
    void stateChanged();
    void searchChanged();
    void graphChanged();
    void progressChanged();
    void restoringChanged();
    // Loading restored a search text: the view puts it into the field.
    void searchFieldReset(const QString &text);

private:
    friend class SkillTreeDetailPanel;

    void _readSignedInUser();
    void _watchProgress();
    void _applyProgress(const std::vector<ProgressEntry> &rows);
    void _rebuildSearchMatches();
    void _endRestoringAfterFrame();
    void _setResolvedStudent(std::optional<qint64> student);
    AppDatabase *_database() const;
    QString _text(const char *key) const;

    TimerSource &m_timers;
    qint64 m_courseVersionId = 0;
    bool m_isTeacher = false;
    std::optional<qint64> m_studentId;
    bool m_initialized = false;
    bool m_disposed = false;

    bool m_loading = true;
    std::optional<QString> m_errorText;
    std::optional<QString> m_outlineText;
    std::optional<SkillTreeParseResult> m_tree;
    int m_maxDepth = 1;
    std::optional<std::pair<qint64, qint64>> m_yearRange;
    qint64 m_levelLimit = 2;
    std::optional<qint64> m_yearFilter;
    OrderedIdSet m_expanded{kSkillTreeRootId};
    QHash<QString, QStringList> m_rememberedExpansions;
    std::optional<QString> m_selectedId;
    QString m_searchQuery;
    bool m_showRaw = false;
    QVariantList m_graphNodes;
    int m_graphGeneration = 0;
    QHash<QString, double> m_fractions;
    QHash<QString, int> m_percents;
    QHash<QString, int> m_storedPercents;
    QVariantMap m_nodeColors;

    std::optional<qint64> m_resolvedStudent;
    std::optional<qint64> m_userId;
    QString m_userRole;
    bool m_signedIn = false;
    bool m_restoring = false;
    std::unique_ptr<TimerHandle> m_saveTimer;

    Subscription m_progressWatch;
    std::vector<ProgressEntry> m_progressRows; // the latest delivery
    std::optional<qint64> m_watchedOwner;
    bool m_watching = false;
    QPointer<QQuickItem> m_viewItem;

    RecordListModel *m_searchMatches = nullptr;
    SkillTreeDetailPanel *m_detail = nullptr;
};
