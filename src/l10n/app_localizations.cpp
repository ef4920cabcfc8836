#include "l10n/app_localizations.h"

#include "services/errors.h"

#include <QHash>

const std::vector<TextEntry> &AppLocalizations::allEntries()
{
    static const std::vector<TextEntry> all = [] {
        std::vector<TextEntry> entries;
        for (const auto *table : {&shellTexts(), &settingsTexts()})
            entries.insert(entries.end(), table->begin(), table->end());
        return entries;
    }();
    return all;
}

AppLocalizations::AppLocalizations(QObject *parent) : QObject(parent)
{
    setLocale(QLocale(QLocale::English));
}

QString AppLocalizations::text(const QString &key) const
{
    const auto it = m_strings.constFind(key);
    return it == m_strings.constEnd() ? key : it->toString();
}

bool AppLocalizations::isSupported(const QLocale &locale)
{
    // QLocale maps deprecated language codes to their current ones.
    const QString code = QLocale::languageToCode(locale.language());
    return code == QLatin1String("en") || code == QLatin1String("zh");
}

QString AppLocalizations::lookupAppLocalizations(const QLocale &locale)
{
    const QString code = QLocale::languageToCode(locale.language());
    if (code == QLatin1String("en") || code == QLatin1String("zh"))
        return code;
    throw StateError(QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"%1\".")
                         .arg(locale.name()));
}

QLocale AppLocalizations::resolveLocale(const QString &storedLocale, const QLocale &system)
{
    const QString stored = storedLocale.trimmed();
    // A stored language is the choice even when we lack it: then English.
    if (!stored.isEmpty()) {
        const QLocale locale(stored);
        return isSupported(locale) ? locale : QLocale(QLocale::English);
    }
    if (isSupported(system))
        return system;
    return QLocale(QLocale::English);
}

void AppLocalizations::setLocale(const QLocale &locale)
{
    const QString language = isSupported(locale) ? lookupAppLocalizations(locale) : QStringLiteral("en");
    const bool chinese = language == QLatin1String("zh");
    QVariantMap strings;
    for (const TextEntry &e : allEntries())
        strings.insert(QString::fromUtf8(e.key), QString::fromUtf8(chinese ? e.zh : e.en));
    const bool changed = language != m_language || strings != m_strings;
    m_language = language;
    m_strings = std::move(strings);
    if (changed)
        emit languageChanged();
}
