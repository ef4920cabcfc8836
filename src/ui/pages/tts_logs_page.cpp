#include "ui/pages/tts_logs_page.h"

#include "app/app_context.h"
#include "services/app_services.h"
#include "services/errors.h"
#include "services/tts_log_repository.h"

#include <QLocale>

TtsLogsPage::TtsLogsPage(QObject *parent) : QObject(parent) { refresh(); }

AppLocalizations *TtsLogsPage::l10n() const { return AppContext::l10n(); }

void TtsLogsPage::refresh()
{
    m_entries.clear();
    m_error.clear();
    if (AppServices *services = AppContext::services()) {
        try {
            for (const TtsLogEntry &e : services->ttsLogRepository().loadEntries()) {
                QVariantMap m;
                m.insert(QStringLiteral("createdAt"),
                         QLocale().toString(e.createdAt, QStringLiteral("yyyy-MM-dd HH:mm:ss")));
                m.insert(QStringLiteral("event"), e.event);
                m.insert(QStringLiteral("message"), e.message);
                m.insert(QStringLiteral("statusCode"), e.statusCode ? QVariant(*e.statusCode) : QVariant());
                m.insert(QStringLiteral("model"), e.model.value_or(QString()));
                m.insert(QStringLiteral("voice"), e.voice.value_or(QString()));
                m.insert(QStringLiteral("textSnippet"), e.textSnippet.value_or(QString()));
                m.insert(QStringLiteral("sessionId"), e.sessionId ? QVariant(*e.sessionId) : QVariant());
                m_entries << m;
            }
        } catch (const std::exception &e) {
            m_entries.clear();
            m_error = describeError(e);
        }
    }
    emit changed();
}
