/*
 * Builds resource URLs from page names and requests pages by signal, leaving the push itself to
 * whoever is connected.
 */
#include "app/page_navigator.h"

#include <QFile>

PageNavigator &PageNavigator::instance()
{
    static PageNavigator navigator;
    return navigator;
}

QUrl PageNavigator::pageUrl(const QString &name)
{
    return QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/%1.qml").arg(name));
}

void PageNavigator::pushNamed(const QString &name, const QVariantMap &properties, const QString &fallbackTitle)
{
    // QFile takes the ":/" form of the "qrc:/" path in pageUrl(), so both must change together.
    if (QFile::exists(QStringLiteral(":/qt/qml/Brightlore/pages/%1.qml").arg(name))) {
        emit pushRequested(pageUrl(name), properties);
        return;
    }
    emit pushRequested(pageUrl(QStringLiteral("PendingPage")),
                                     {{QStringLiteral("pageTitle"), fallbackTitle}});
}
