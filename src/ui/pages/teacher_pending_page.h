#pragma once

#include "ui/pages/signed_in_page.h"

#include <QQmlEngine>

// What a teacher sees while the account waits for approval or after it was
// rejected. English only. The page never asks the backend again: a decision
// takes effect at the next sign-in.
class TeacherPendingPage : public SignedInPage {
    Q_OBJECT
    QML_NAMED_ELEMENT(TeacherPendingPageController)
    Q_PROPERTY(QString role READ role WRITE setRole NOTIFY roleChanged)
    Q_PROPERTY(QString title READ title NOTIFY roleChanged)
    Q_PROPERTY(QString greeting READ greeting NOTIFY textsChanged)
    Q_PROPERTY(QString explanation READ explanation NOTIFY roleChanged)
public:
    explicit TeacherPendingPage(QObject *parent = nullptr);

    QString role() const { return m_role; }
    void setRole(const QString &role);

    bool isRejected() const { return m_role == QLatin1String("teacher_rejected"); }
    QString title() const;
    QString greeting() const;
    QString explanation() const;

signals:
    void roleChanged();
    void textsChanged();

private:
    QString m_role;
};
