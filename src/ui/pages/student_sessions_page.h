#pragma once

#include "db/session_queries.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QQmlEngine>
#include <QQmlParserStatus>
#include <QVariant>

#include <optional>
#include <vector>

class AppLocalizations;
class RecordListModel;

// One entry of the course drop-down.
struct CourseFilterOption {
    qint64 courseVersionId = 0;
    QString name;
    bool operator==(const CourseFilterOption &) const = default;
};

// The tutoring sessions of one student on this device, newest first, with a
// course filter and deletion. Only the student's own teacher sees and deletes
// them: a teacher whose student it is, or who has the student assigned to one
// of their course versions.
//
// The deletion dialog is announced through dialogKind ("delete") and answered
// with answerDialog(true); anything else is a "no".
class StudentSessionsPage : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_NAMED_ELEMENT(StudentSessionsPageController)
    Q_PROPERTY(AppLocalizations *l10n READ l10n CONSTANT)
    Q_PROPERTY(qint64 studentId READ studentId WRITE setStudentId NOTIFY studentChanged)
    Q_PROPERTY(QVariant initialCourseVersionId READ initialCourseVersionId WRITE setInitialCourseVersionId NOTIFY
                   studentChanged)
    Q_PROPERTY(QString studentName READ studentName NOTIFY studentChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    Q_PROPERTY(RecordListModel *rows READ rows CONSTANT)
    Q_PROPERTY(RecordListModel *courseOptions READ courseOptions CONSTANT)
    Q_PROPERTY(int selectedOptionIndex READ selectedOptionIndex NOTIFY changed)
    Q_PROPERTY(QString dialogKind READ dialogKind NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogTitle READ dialogTitle NOTIFY dialogChanged)
public:
    static constexpr int kSummaryPreviewLength = 220;

    explicit StudentSessionsPage(QObject *parent = nullptr);
    ~StudentSessionsPage() override;

    AppLocalizations *l10n() const;
    qint64 studentId() const { return m_studentId; }
    void setStudentId(qint64 id);
    QVariant initialCourseVersionId() const;
    void setInitialCourseVersionId(const QVariant &id);
    QString studentName() const { return m_studentName; }
    bool loading() const { return m_loading; }
    // Shown in place of the list: empty while there are rows.
    QString emptyText() const;
    RecordListModel *rows() const { return m_rows; }
    // "All courses" first (id 0), then the options in their order.
    RecordListModel *courseOptions() const { return m_options; }
    int selectedOptionIndex() const;
    QString dialogKind() const { return m_dialogKind; }
    QString dialogTitle() const { return m_dialogTitle; }
    std::optional<qint64> selectedCourseVersionId() const { return m_selected; }

    void classBegin() override {}
    void componentComplete() override { initialize(); }
    // Reads the student and starts the first load.
    void initialize();

    // Index 0 is "All courses".
    Q_INVOKABLE void selectOption(int index);
    Q_INVOKABLE void confirmDelete(qint64 sessionId);
    Q_INVOKABLE void answerDialog(const QVariant &value);

    void _loadSessions();
    QCoro::Task<> _confirmDelete(StudentSessionInfo row);
    static std::vector<CourseFilterOption> _buildCourseOptions(const std::vector<StudentSessionInfo> &rows);
    static std::optional<qint64> _resolveSelectedCourseVersionId(const std::vector<CourseFilterOption> &options,
                                                                 std::optional<qint64> selected);
    static QString _summaryPreview(const std::optional<QString> &text);
    static QString _formatDate(const QDateTime &time);

signals:
    void studentChanged();
    void changed();
    void dialogChanged();
    void dialogAnswered();

private:
    bool _teacherMayRead() const;
    void _finishLoad(quint64 generation);
    void _rebuild();
    QString _rowTitle(const StudentSessionInfo &row) const;
    QString _text(const char *key) const;
    QCoro::Task<QVariant> _askDialog(QString kind, QString title);

    qint64 m_studentId = 0;
    std::optional<qint64> m_initialCourseVersionId;
    QString m_studentName;
    std::optional<qint64> m_studentTeacherId;
    bool m_initialized = false;

    bool m_loading = false;
    quint64 m_loadGeneration = 0;
    std::vector<StudentSessionInfo> m_sessions;
    std::vector<CourseFilterOption> m_optionList;
    std::optional<QString> m_loadError;
    std::optional<qint64> m_selected;

    RecordListModel *m_rows = nullptr;
    RecordListModel *m_options = nullptr;

    QString m_dialogKind;
    QString m_dialogTitle;
    QVariant m_dialogAnswer;
    bool m_dialogAnswered = false;
    bool m_disposed = false;
};
