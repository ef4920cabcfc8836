#include <QFileInfo>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest/quicktest.h>

Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

// The reusable views of qml/widgets, as Qt Quick tests (widgets/tst_*.qml).
class WidgetsSetup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() { QQuickStyle::setStyle(QStringLiteral("Material")); }
    void qmlEngineAvailable(QQmlEngine *engine) { engine->addImportPath(QStringLiteral("qrc:/qt/qml")); }
};

int main(int argc, char **argv)
{
    QTEST_SET_MAIN_SOURCE_PATH
    // __FILE__ may be relative to the build folder (the compiler cache rewrites
    // paths), so the source root comes from the test's environment when set.
    const QString root = qEnvironmentVariable("BRIGHTLORE_SOURCE_DIR");
    const QString folder = root.isEmpty() ? QFileInfo(QStringLiteral(__FILE__)).absolutePath()
                                          : root + QStringLiteral("/tests/qml");
    const QByteArray dir = (folder + QStringLiteral("/widgets")).toUtf8();
    WidgetsSetup setup;
    return quick_test_main_with_setup(argc, argv, "qml_widgets", dir.constData(), &setup);
}

#include "tst_qml_widgets.moc"
