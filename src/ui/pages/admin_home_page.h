#pragma once

#include "ui/pages/approval_page_base.h"

#include <QQmlEngine>

// The administrator's console: users, teacher registrations, course uploads
// and subject labels with their subject admins, all from the backend.
// English only.
class AdminHomePage : public ApprovalPageBase {
    Q_OBJECT
    QML_NAMED_ELEMENT(AdminHomePageController)
    Q_PROPERTY(QString title READ title NOTIFY userChanged)
    Q_PROPERTY(QVariantList users READ users NOTIFY listsChanged)
    Q_PROPERTY(QVariantList subjectLabels READ subjectLabels NOTIFY listsChanged)
public:
    explicit AdminHomePage(QObject *parent = nullptr);

    QString title() const;
    QVariantList users() const;
    QVariantList subjectLabels() const;

    Q_INVOKABLE void deleteTeacher(qint64 userId);
    // A name blank after trimming sends nothing.
    Q_INVOKABLE void createSubjectLabel(const QString &name);
    Q_INVOKABLE void editSubjectLabel(qint64 labelId, const QString &name, bool isActive);
    // The loaded users whose role is exactly "teacher", in list order.
    Q_INVOKABLE QVariantList assignCandidates() const;
    // False, with "No active teachers available." in the snack bar, when
    // there is nobody to choose; the page then opens no dialog.
    Q_INVOKABLE bool prepareAssign();
    Q_INVOKABLE void assignSubjectAdmin(qint64 labelId, qint64 userId);
    Q_INVOKABLE void removeSubjectAdmin(qint64 labelId, qint64 userId);
};
