#include "ui/pages/page_fixture.h"

#include "app/keyboard_activation.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest/quicktest.h>

Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

// What the QML tests cannot do themselves.
class TestSupport : public QObject {
    Q_OBJECT
public:
    explicit TestSupport(AuthController *auth) : m_auth(auth) {}
    Q_INVOKABLE void signOut() { runTask(m_auth->logout()); }
    Q_INVOKABLE void clearMessages() { SnackBarHost::instance().reset(); }
    // A folder of the test's own, gone when the test ends.
    Q_INVOKABLE QString scratchFolder() const { return m_scratch.path(); }
    Q_INVOKABLE bool fileExists(const QString &path) const { return QFileInfo::exists(path); }

private:
    AuthController *m_auth;
    QTemporaryDir m_scratch;
};

// Keyboard use of the pages, as Qt Quick tests (keyboard/tst_*.qml) over the
// running application's objects: real services on a fresh database and the
// stand-in backend.
class KeyboardSetup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable()
    {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        BrightloreApp::installFonts();
        KeyboardActivation::install();
    }
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        if (!m_app) {
            m_app = std::make_unique<AppFixture>();
            m_support = std::make_unique<TestSupport>(m_app->app->auth());
        }
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlContext *context = engine->rootContext();
        context->setContextProperty(QStringLiteral("l10n"), &m_app->l10n);
        context->setContextProperty(QStringLiteral("navigator"), &PageNavigator::instance());
        context->setContextProperty(QStringLiteral("snackBarHost"), &SnackBarHost::instance());
        context->setContextProperty(QStringLiteral("testAuth"), m_app->app->auth());
        context->setContextProperty(QStringLiteral("testSupport"), m_support.get());
    }
    void cleanupTestCase()
    {
        m_support.reset();
        m_app.reset();
    }

private:
    std::unique_ptr<AppFixture> m_app;
    std::unique_ptr<TestSupport> m_support;
};

int main(int argc, char **argv)
{
    QTEST_SET_MAIN_SOURCE_PATH
    // __FILE__ may be relative to the build folder (the compiler cache rewrites
    // paths), so the source root comes from the test's environment when set.
    const QString root = qEnvironmentVariable("BRIGHTLORE_SOURCE_DIR");
    const QString folder = root.isEmpty() ? QFileInfo(QStringLiteral(__FILE__)).absolutePath()
                                          : root + QStringLiteral("/tests/qml");
    const QByteArray dir = (folder + QStringLiteral("/keyboard")).toUtf8();
    KeyboardSetup setup;
    return quick_test_main_with_setup(argc, argv, "shell_keyboard", dir.constData(), &setup);
}

#include "tst_shell_keyboard.moc"
