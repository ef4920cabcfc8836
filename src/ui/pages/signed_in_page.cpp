/*
 * Serves the signed-in user's name and role straight from the AuthController and keeps no copy, so
 * forwarding its changed signal is enough to refresh bindings.
 */
#include "ui/pages/signed_in_page.h"

#include "app/app_context.h"
#include "state/auth_controller.h"

SignedInPage::SignedInPage(QObject *parent) : QObject(parent), m_auth(AppContext::auth())
{
    if (m_auth)
        connect(m_auth, &AuthController::changed, this, &SignedInPage::userChanged);
}

QString SignedInPage::userName() const
{
    // Signed out, or without a controller, the name is empty.
    if (!m_auth || !m_auth->currentUser())
        return {};
    return m_auth->currentUser()->username;
}

QString SignedInPage::userRole() const
{
    if (!m_auth || !m_auth->currentUser())
        return {};
    return m_auth->currentUser()->role;
}

QCoro::Task<> SignedInPage::logout()
{
    QPointer<AuthController> auth = m_auth;
    if (auth)
        co_await auth->logout();
}
