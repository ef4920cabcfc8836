#pragma once

#include "db/tables.h"
#include "services/bundles/marketplace_records.h"
#include "ui/pages/page_dialog.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QSet>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

class AppServices;
class AuthController;
class MarketplaceApiService;

// Three actions of a course card on the teacher home: the bundle versions
// page, deleting the course (server and local) after a typed confirmation,
// and choosing its subject labels on the server. The home owns one and hands
// it what it holds: its message card, its cached server courses and labels,
// its marketplace refresh and its client.
//
// The two dialogs are announced through dialogKind ("deleteCourse",
// "subjectLabels") and answered with answerDialog: the typed text for the
// deletion (it must still match the phrase), true for the labels; anything
// else is a cancel.
//
// Only a signed-in "teacher" may act, and only on course versions of their
// own; anything else sends nothing and shows nothing.
class TeacherCourseActions : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the teacher home page.")
    Q_PROPERTY(QString dialogKind READ dialogKind NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogTitle READ dialogTitle NOTIFY dialogChanged)
    Q_PROPERTY(QString confirmationPhrase READ confirmationPhrase NOTIFY dialogChanged)
    Q_PROPERTY(QVariantList labelChoices READ labelChoices NOTIFY selectionChanged)
    Q_PROPERTY(bool canSaveLabels READ canSaveLabels NOTIFY selectionChanged)
public:
    using MessageSink = std::function<void(const QString &text, bool isError)>;
    using RemoteCourseFinder = std::function<std::optional<TeacherCourseSummary>(const QString &courseName)>;
    using LabelsSource = std::function<QList<SubjectLabelSummary>()>;
    using Refresh = std::function<QCoro::Task<>()>;
    using PagePusher = std::function<void(const QString &pageName, const QVariantMap &properties)>;

    // Services and the signed-in user from the running app.
    explicit TeacherCourseActions(QObject *parent = nullptr);
    TeacherCourseActions(AppServices *services, AuthController *auth, QObject *parent = nullptr);
    ~TeacherCourseActions() override;

    // What the host hands over. Without a client one is made over the app's
    // key store; without a finder or labels nothing is matched or offered;
    // without a pusher pages go to the window's navigator.
    void setMarketplaceApi(std::shared_ptr<MarketplaceApiService> api);
    void setMessageSink(MessageSink sink) { m_sink = std::move(sink); }
    void setRemoteCourseFinder(RemoteCourseFinder finder) { m_finder = std::move(finder); }
    void setSubjectLabels(LabelsSource labels) { m_labels = std::move(labels); }
    void setRefresh(Refresh refresh) { m_refresh = std::move(refresh); }
    void setPagePusher(PagePusher pusher) { m_pusher = std::move(pusher); }

    Q_INVOKABLE void openBundleVersions(qint64 courseId);
    Q_INVOKABLE void deleteCourse(qint64 courseId);
    Q_INVOKABLE void editSubjectLabels(qint64 courseId);

    QString dialogKind() const { return m_dialog->kind(); }
    QString dialogTitle() const { return m_dialog->title(); }
    QString confirmationPhrase() const { return m_phrase; }
    // {labelId, name, checked} per offered label, in the cached order.
    QVariantList labelChoices() const;
    bool canSaveLabels() const { return !m_selection.isEmpty(); }
    QList<qint64> selectedLabelIds() const;

    // True while the typed text, trimmed at both ends, is the phrase exactly.
    Q_INVOKABLE bool confirmationMatches(const QString &typed) const;
    Q_INVOKABLE void setLabelChecked(qint64 labelId, bool checked);
    Q_INVOKABLE void answerDialog(const QVariant &value);

    QCoro::Task<> _openBundleVersionsPage(CourseVersion course);
    QCoro::Task<> _confirmDeleteCourse(CourseVersion course);
    QCoro::Task<> _editCourseSubjectLabels(CourseVersion course);

    // The course-name rules of the home's matching.
    static QString _stripVersionSuffix(const QString &name);
    static QString _normalizeCourseName(const QString &name);
    // The first course whose subject gives the same key as `courseName`.
    static std::optional<TeacherCourseSummary> _matchRemoteCourse(const QList<TeacherCourseSummary> &courses,
                                                                  const QString &courseName);
    static QString _confirmationPhrase(const QString &subject);

signals:
    // Every outcome, whether or not a sink is set.
    void message(const QString &text, bool isError);
    void dialogChanged();
    void selectionChanged();

private:
    std::optional<CourseVersion> ownCourse(qint64 courseId) const;
    MarketplaceApiService *api();
    void show(const QString &text, bool isError);
    QString text(const char *key) const;
    void run(QCoro::Task<> task);
    bool live() const { return !m_disposed; }

    AppServices *m_services = nullptr;
    QPointer<AuthController> m_auth;
    std::shared_ptr<MarketplaceApiService> m_api;
    MessageSink m_sink;
    RemoteCourseFinder m_finder;
    LabelsSource m_labels;
    Refresh m_refresh;
    PagePusher m_pusher;

    QString m_phrase;
    QList<SubjectLabelSummary> m_offered;
    QSet<qint64> m_selection;
    QList<qint64> m_initialOrder; // the matched course's label ids
    bool m_disposed = false;
    std::shared_ptr<PageDialog> m_dialog = std::make_shared<PageDialog>();
};
