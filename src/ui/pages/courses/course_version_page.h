#pragma once

#include "db/tables.h"
#include "services/tutoring/course_service.h"
#include "ui/pages/page_dialog.h"
#include "ui/pages/signed_in_page.h"

#include <QCoro/QCoroTask>
#include <QQmlEngine>
#include <QQmlParserStatus>
#include <QVariant>

#include <memory>
#include <optional>

class AppLocalizations;


// The page on which a teacher loads a course folder into a new course
// version or reloads the folder of an existing one.
//
// The reload choice is asked through dialogKind: "reloadChoice" (answered
// "override", "delete" or anything else for Cancel), "confirmDelete" and
// "deletedNodes" (answered true to go on; dialogText holds the list).
class CourseVersionPage : public SignedInPage, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_NAMED_ELEMENT(CourseVersionPageController)
    Q_PROPERTY(AppLocalizations *l10n READ l10n CONSTANT)
    Q_PROPERTY(qint64 teacherId READ teacherId WRITE setTeacherId NOTIFY paramsChanged)
    Q_PROPERTY(qint64 courseVersionId READ courseVersionId WRITE setCourseVersionId NOTIFY paramsChanged)
    Q_PROPERTY(QString folderText READ folderText NOTIFY stateChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(QString courseName READ courseName NOTIFY stateChanged)
    Q_PROPERTY(bool hasLoadedVersion READ hasLoadedVersion NOTIFY stateChanged)
    Q_PROPERTY(bool canViewTree READ canViewTree NOTIFY stateChanged)
    Q_PROPERTY(QString loadButtonText READ loadButtonText NOTIFY stateChanged)
    Q_PROPERTY(QString bannerTitle READ bannerTitle NOTIFY stateChanged)
    Q_PROPERTY(QString bannerMessage READ bannerMessage NOTIFY stateChanged)
    Q_PROPERTY(QString dialogKind READ dialogKind NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogText READ dialogText NOTIFY dialogChanged)
public:
    explicit CourseVersionPage(QObject *parent = nullptr);
    ~CourseVersionPage() override;

    void classBegin() override {}
    void componentComplete() override { start(); }

    AppLocalizations *l10n() const;
    qint64 teacherId() const { return m_teacherId; }
    void setTeacherId(qint64 id);
    // 0: a new course.
    qint64 courseVersionId() const { return m_courseVersionId.value_or(0); }
    void setCourseVersionId(qint64 id);
    QString folderText() const { return m_folderText; }
    bool loading() const { return m_loading; }
    bool busy() const { return m_busy; }
    QString courseName() const { return m_courseName.value_or(QString()); }
    bool hasLoadedVersion() const { return m_loaded.has_value(); }
    const std::optional<CourseVersion> &loadedVersion() const { return m_loaded; }
    bool canViewTree() const;
    QString loadButtonText() const;
    QString bannerTitle() const { return m_bannerTitle; }
    QString bannerMessage() const { return m_bannerMessage; }
    QString dialogKind() const { return m_dialog->kind(); }
    QString dialogText() const { return m_dialog->text(); }

    // Reads the stored version once the parameters are set.
    Q_INVOKABLE void start();
    // The folder picker's answer: a local path or file URL; blank or empty
    // (cancel) changes nothing.
    Q_INVOKABLE void folderPicked(const QVariant &folder);
    // A path typed or pasted into the folder field: taken as a picked one
    // (a file URL as well); a cleared field leaves no folder.
    Q_INVOKABLE void folderTyped(const QString &text);
    // A picker that could not open.
    Q_INVOKABLE void folderPickerFailed(const QString &error);
    Q_INVOKABLE void loadCourse();
    Q_INVOKABLE void viewTree();
    Q_INVOKABLE void closeBanner();
    Q_INVOKABLE void answerDialog(const QVariant &value);

    void _load();
    void _browseFolder(const QString &path);
    QCoro::Task<> _loadCourse();
    QCoro::Task<std::optional<CourseReloadMode>> _resolveReloadMode(CourseLoadPreview preview);
    void _showErrorDialog(const QString &title, const QString &message);
    void _showMessage(const QString &text);
    // The deleted-nodes dialog's text for these entries.
    static QString _deletedNodesText(const std::vector<CourseReloadEntry> &entries, const QString &intro);

signals:
    void paramsChanged();
    void stateChanged();
    void dialogChanged();

private:
    bool _shown() const { return !m_disposed; }
    // The signed-in teacher when it is the page's teacher.
    std::optional<User> _teacher() const;
    QString _text(const char *key) const;

    qint64 m_teacherId = 0;
    std::optional<qint64> m_courseVersionId;
    bool m_started = false;
    QString m_folderText;
    bool m_loading = true;
    bool m_busy = false;
    std::optional<CourseVersion> m_loaded;
    std::optional<QString> m_courseName;
    QString m_bannerTitle;
    QString m_bannerMessage;

    bool m_disposed = false;
    std::shared_ptr<PageDialog> m_dialog = std::make_shared<PageDialog>();
};
