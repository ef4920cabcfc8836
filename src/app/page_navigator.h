#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QUrl>
#include <QVariantMap>

// Lets a page that is not itself an item of the window's page stack (the
// role gate's page sits inside a loader) push a full page onto it.
class PageNavigator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The page navigator is provided by the root.")
public:
    static PageNavigator &instance();

    Q_INVOKABLE void push(const QUrl &page, const QVariantMap &properties = {})
    {
        emit pushRequested(page, properties);
    }
    // Pushes the page file `name`.qml with these initial properties; a page
    // this build does not have yet shows a bare page titled `fallbackTitle`.
    Q_INVOKABLE void pushNamed(const QString &name, const QVariantMap &properties,
                               const QString &fallbackTitle = {});
    static QUrl pageUrl(const QString &name);

signals:
    void pushRequested(const QUrl &page, const QVariantMap &properties);

private:
    PageNavigator() = default;
};
