#pragma once

#include "services/bundles/marketplace_records.h"
#include "ui/pages/signed_in_page.h"

#include <QCoro/QCoroTask>
#include <QVariantList>

#include <functional>
#include <memory>

class MarketplaceApiService;

// What the admin home and the subject admin page share: their own backend
// client, the loading flag and error text, the pending teacher registrations
// and course uploads, and approving or rejecting them. English only.
class ApprovalPageBase : public SignedInPage {
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
    Q_PROPERTY(QVariantList teacherRequests READ teacherRequests NOTIFY listsChanged)
    Q_PROPERTY(QVariantList courseUploads READ courseUploads NOTIFY listsChanged)
public:
    // Shown in place of the content when the signed-in role may not use the page.
    static inline const QString kNotAvailable = QStringLiteral("Not available for this account.");

    bool loading() const { return m_loading; }
    QString errorText() const { return m_error; }
    QVariantList teacherRequests() const;
    QVariantList courseUploads() const;

    Q_INVOKABLE void reload() { _load(false); }
    Q_INVOKABLE void decideTeacher(qint64 requestId, bool approve);
    Q_INVOKABLE void decideCourse(qint64 requestId, bool approve);

    static QString _labelSummary(const QList<SubjectLabelSummary> &labels);

signals:
    void stateChanged();
    void listsChanged();

protected:
    // `requiredRole`: the only role the page sends requests for; `adminFamily`:
    // the administrator's paths (and the users and labels lists) or the
    // subject admin's.
    ApprovalPageBase(QString requiredRole, bool adminFamily, QObject *parent);
    ~ApprovalPageBase() override;

    bool mayAct() const;
    // Runs one action, then a reload; a failure of either goes to the snack bar.
    QCoro::Task<> runAction(std::function<QCoro::Task<>(MarketplaceApiService &)> action);
    QCoro::Task<> _load(bool afterAction);
    void _showError(const QString &text);
    static QString _plainFailure(const QString &failure);

    QList<AdminUserSummary> m_users;
    QList<AdminSubjectLabelSummary> m_labels;

private:
    MarketplaceApiService *api();

    QString m_requiredRole;
    bool m_adminFamily;
    std::shared_ptr<MarketplaceApiService> m_api;
    bool m_loading = true;
    QString m_error;
    quint64 m_loadGeneration = 0;
    QList<TeacherRegistrationApprovalRequest> m_registrations;
    QList<CourseUploadApprovalRequest> m_uploads;
};
