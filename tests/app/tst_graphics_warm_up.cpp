#include "app/app.h"
#include "app/graphics_warm_up.h"

#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

namespace {
// The libraries Qt reports loading (its plugin debugging messages).
QStringList loadedLibraries;
QtMessageHandler previousHandler = nullptr;

void recordLoads(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && qstrcmp(context.category, "qt.core.library") == 0) {
        if (message.endsWith(QLatin1String("loaded library")))
            loadedLibraries.append(message);
        return;
    }
    previousHandler(type, context, message);
}

QStringList qmlPluginLoads()
{
    const QString qmlFolder = QLibraryInfo::path(QLibraryInfo::QmlImportsPath);
    QStringList found;
    for (const QString &line : std::as_const(loadedLibraries))
        if (line.contains(qmlFolder))
            found.append(line);
    return found;
}
} // namespace

// While the graphics driver loads, the dynamic loader's lock is taken: the
// window's types must then load no library of their own, or the QML loader
// thread waits for the driver.
class TestGraphicsWarmUp : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        QLoggingCategory::setFilterRules(QStringLiteral("qt.core.library.debug=true"));
        previousHandler = qInstallMessageHandler(recordLoads);
    }
    void cleanupTestCase()
    {
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(previousHandler);
    }

    void windowTypesLoadNoPluginAfterTheWarmUp()
    {
        GraphicsWarmUp::loadWindowPlugins();
        // The list names files that exist: each was loaded here.
        QCOMPARE(qmlPluginLoads().size(), 8);
        loadedLibraries.clear();

        // As the window loads them: its frame and the first page too.
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        for (const QUrl &url : {QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/Main.qml")),
                                QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/AppFrame.qml")),
                                AuthGate::urlOf(AuthGate::Page::Welcome)}) {
            QQmlComponent component(&engine, url);
            QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        }
        QVERIFY2(qmlPluginLoads().isEmpty(), qPrintable(qmlPluginLoads().join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(TestGraphicsWarmUp)
#include "tst_graphics_warm_up.moc"
