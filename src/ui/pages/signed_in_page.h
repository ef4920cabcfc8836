#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

class AuthController;

// What every page of a signed-in user shares: the user's name and role,
// following the sign-in state, and sign-out.
class SignedInPage : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString userName READ userName NOTIFY userChanged)
    Q_PROPERTY(QString userRole READ userRole NOTIFY userChanged)
public:
    explicit SignedInPage(QObject *parent = nullptr);

    QString userName() const;
    QString userRole() const;

    // The role gate then shows the welcome page.
    Q_INVOKABLE void signOut() { logout(); }
    QCoro::Task<> logout();

signals:
    void userChanged();

protected:
    QPointer<AuthController> m_auth;
};
