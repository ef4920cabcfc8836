#include <QDirIterator>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

// Every QML file of the module must compile, so a broken import or a type
// error fails here instead of on a user's screen.
class TestQmlFiles : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QQuickStyle::setStyle(QStringLiteral("Material")); }
    void compiles_data();
    void compiles();
};

void TestQmlFiles::compiles_data()
{
    QTest::addColumn<QString>("url");
    QDirIterator it(QStringLiteral(":/qt/qml/Brightlore"), {QStringLiteral("*.qml")}, QDir::Files,
                    QDirIterator::Subdirectories);
    int found = 0;
    while (it.hasNext()) {
        const QString path = it.next();
        QTest::newRow(qPrintable(path)) << QStringLiteral("qrc") + path;
        ++found;
    }
    QVERIFY(found > 0);
}

void TestQmlFiles::compiles()
{
    QFETCH(QString, url);
    QQmlEngine engine;
    // The module's own QML types are found through its qmldir in the resources.
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine, QUrl(url));
    QTRY_VERIFY(!component.isLoading());
    QVERIFY2(!component.isError(), qPrintable(component.errorString()));
}

QTEST_MAIN(TestQmlFiles)
#include "tst_qml_files.moc"
