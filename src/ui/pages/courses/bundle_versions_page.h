#pragma once

#include "services/bundles/marketplace_records.h"
#include "ui/pages/page_dialog.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQmlParserStatus>
#include <QVariant>

#include <memory>
#include <optional>

class AuthController;
class MarketplaceApiService;

// The bundle versions a server course holds, newest first, and deleting one
// of them after a confirmation. Pushed by the teacher's course card with the
// remote course id and the course name; the first load starts when the page
// is complete. English only.
//
// The confirmation is announced through dialogKind ("deleteVersion") and
// answered with answerDialog(true); anything else is a cancel.
class BundleVersionsPage : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_NAMED_ELEMENT(BundleVersionsPageController)
    Q_PROPERTY(qint64 remoteCourseId READ remoteCourseId WRITE setRemoteCourseId NOTIFY inputsChanged)
    Q_PROPERTY(QString courseName READ courseName WRITE setCourseName NOTIFY inputsChanged)
    Q_PROPERTY(QString title READ title NOTIFY inputsChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
    Q_PROPERTY(QVariantList versions READ versions NOTIFY stateChanged)
    Q_PROPERTY(qint64 deletingId READ deletingId NOTIFY stateChanged)
    Q_PROPERTY(QString dialogKind READ dialogKind NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogText READ dialogText NOTIFY dialogChanged)
public:
    static inline const QString kNotAvailable = QStringLiteral("Not available for this account.");

    // The signed-in user from the running app; its own client over the app's key store.
    explicit BundleVersionsPage(QObject *parent = nullptr);
    // The same with a given client (the home's) and user.
    BundleVersionsPage(std::shared_ptr<MarketplaceApiService> api, AuthController *auth, qint64 remoteCourseId,
                       QString courseName, QObject *parent = nullptr);
    ~BundleVersionsPage() override;

    void classBegin() override {}
    // Queued, so that properties a push sets after creation are in place.
    void componentComplete() override;

    qint64 remoteCourseId() const { return m_remoteCourseId; }
    void setRemoteCourseId(qint64 id);
    QString courseName() const { return m_courseName; }
    void setCourseName(const QString &name);
    QString title() const { return QStringLiteral("Bundle Versions - ") + m_courseName; }
    bool loading() const { return m_loading; }
    QString errorText() const { return m_error; }
    // {bundleVersionId, version, title, subtitle} per version, in the server's order.
    QVariantList versions() const;
    qint64 deletingId() const { return m_deletingId.value_or(0); }
    QString dialogKind() const { return m_dialog->kind(); }
    QString dialogText() const { return m_dialog->text(); }

    // The first load, once.
    Q_INVOKABLE void start();
    Q_INVOKABLE void reload();
    Q_INVOKABLE void deleteVersion(qint64 bundleVersionId);
    Q_INVOKABLE void answerDialog(const QVariant &value);

    QCoro::Task<> _load();
    QCoro::Task<> _deleteVersion(TeacherBundleVersionSummary version);

    static QString _rowTitle(const TeacherBundleVersionSummary &version);
    static QString _rowSubtitle(const TeacherBundleVersionSummary &version);

signals:
    void inputsChanged();
    void stateChanged();
    void dialogChanged();

private:
    bool mayAct() const;
    MarketplaceApiService *api();

    std::shared_ptr<MarketplaceApiService> m_api;
    QPointer<AuthController> m_auth;
    qint64 m_remoteCourseId = 0;
    QString m_courseName;
    bool m_started = false;
    bool m_loading = true;
    QString m_error;
    QList<TeacherBundleVersionSummary> m_versions;
    std::optional<qint64> m_deletingId;
    quint64 m_loadGeneration = 0;
    bool m_disposed = false;
    std::shared_ptr<PageDialog> m_dialog = std::make_shared<PageDialog>();
};
