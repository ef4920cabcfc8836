#include "ui/pages/llm_logs_page.h"

#include "app/app_context.h"
#include "db/app_database.h"
#include "services/app_services.h"
#include "services/errors.h"
#include "services/log_crypto_service.h"
#include "state/auth_controller.h"

#include <QLocale>

LlmLogsPage::LlmLogsPage(QObject *parent) : QObject(parent) { refresh(); }

AppLocalizations *LlmLogsPage::l10n() const { return AppContext::l10n(); }

void LlmLogsPage::refresh()
{
    m_entries.clear();
    m_error.clear();
    AppServices *services = AppContext::services();
    AuthController *auth = AppContext::auth();
    const auto user = auth ? auth->currentUser() : std::nullopt;
    if (services && user) {
        const bool teacher = user->role == QLatin1String("teacher");
        const bool student = user->role == QLatin1String("student");
        const LogCryptoService &crypto = LogCryptoService::instance();
        try {
            for (const LlmLogEntry &e : services->database().getLlmLogEntries()) {
                if (!(teacher && e.teacherId == user->id) && !(student && e.studentId == user->id))
                    continue;
                std::optional<QString> prompt, response, parseError;
                try {
                    prompt = crypto.decryptForCurrentUser(e.renderedPrompt);
                    response = crypto.decryptForCurrentUser(e.responseText);
                    parseError = crypto.decryptForCurrentUser(e.parseError);
                } catch (const std::exception &) {
                    continue; // damaged text: not readable, not shown
                }
                if (!prompt || (e.responseText && !response) || (e.parseError && !parseError))
                    continue;
                QVariantMap m;
                m.insert(QStringLiteral("id"), e.id);
                m.insert(QStringLiteral("createdAt"),
                         QLocale().toString(e.createdAt, QStringLiteral("yyyy-MM-dd HH:mm:ss")));
                m.insert(QStringLiteral("promptName"), e.promptName);
                m.insert(QStringLiteral("model"), e.model);
                m.insert(QStringLiteral("action"), e.action.value_or(QString()));
                m.insert(QStringLiteral("latencyMs"), e.latencyMs ? QVariant(*e.latencyMs) : QVariant());
                m.insert(QStringLiteral("parseValid"), e.parseValid ? QVariant(*e.parseValid) : QVariant());
                m.insert(QStringLiteral("teacherName"), e.teacherName.value_or(QString()));
                m.insert(QStringLiteral("studentName"), e.studentName.value_or(QString()));
                m.insert(QStringLiteral("renderedPrompt"), *prompt);
                m.insert(QStringLiteral("responseText"), response.value_or(QString()));
                m.insert(QStringLiteral("parseError"), parseError.value_or(QString()));
                m_entries << m;
            }
        } catch (const std::exception &e) {
            m_entries.clear();
            m_error = describeError(e);
        }
    }
    emit changed();
}
