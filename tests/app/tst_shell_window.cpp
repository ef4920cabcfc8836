#include "ui/pages/page_fixture.h"

#include "app/app_bootstrap.h"
#include "app/app_context.h"
#include "state/auth_controller.h"
#include "ui/pages/settings/app_settings_page.h"
#include "app/restart_widget.h"
#include "support/frame_grab.h"
#include "support/manual_timer_source.h"

#include <QQmlApplicationEngine>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

namespace {
// One installation (database file, key store, stand-in backend) for every
// start of the screens.
struct Installation {
    FakeBackendServer server;
    QTemporaryDir dir;
    TempSecureStorage storage;
    int starts = 0;
    int framesBeforeFirstStart = -1;
    int frames = 0;

    AppBootstrap::ServicesFactory factory()
    {
        return [this] {
            if (starts++ == 0)
                framesBeforeFirstStart = frames;
            AppServicesOptions options;
            options.databasePath = dir.filePath(QStringLiteral("brightlore.db"));
            options.backendBaseUrl = server.baseUrl();
            options.initialAdminPassword = QStringLiteral("admin-pw");
            options.secureStorage = [this] {
                storage.reopen(storage.keys);
                return std::move(storage.service);
            };
            return AppServices::create(options);
        };
    }
};

// The window as main builds it: Main.qml over a restart host.
struct ShellWindow {
    // The snack bar's display time runs only when a test moves it on: a
    // slow restart must not outlast the text it carries.
    ManualTimerSource snackTimers;
    Installation installation;
    AppLocalizations l10n;
    RestartHost host{installation.factory(), l10n};
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;

    ShellWindow()
    {
        SnackBarHost::instance().reset();
        SnackBarHost::instance().setTimerSource(snackTimers);
        // A warning from one of our QML files fails the test.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("^qrc:/qt/qml/Brightlore/")));
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine.rootContext()->setContextProperty(QStringLiteral("l10n"), &l10n);
        engine.rootContext()->setContextProperty(QStringLiteral("appHost"), &host);
        engine.rootContext()->setContextProperty(QStringLiteral("snackBarHost"), &SnackBarHost::instance());
        engine.rootContext()->setContextProperty(QStringLiteral("navigator"), &PageNavigator::instance());
        engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/Main.qml")));
        window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [this] { ++installation.frames; },
                         Qt::QueuedConnection);
        window->resize(1200, 800);
        window->show();
        window->requestActivate();
        host.startAfterFirstFrame(window);
    }
    ~ShellWindow()
    {
        SnackBarHost::instance().reset();
        SnackBarHost::instance().setTimerSource(TimerSource::system());
    }

    QQuickItem *item(const QString &name) const
    {
        QQuickItem *found = PageView::findItem(window->contentItem(), name);
        if (!found && window->property("overlay").value<QQuickItem *>())
            found = PageView::findItem(window->property("overlay").value<QQuickItem *>(), name);
        return found;
    }

    void waitForWelcome() const
    {
        QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("welcome_page")), kHangLimitMs);
    }

    // The snack bar's text while it is on screen, else "".
    QString snackText() const
    {
        QQuickItem *bar = item(QStringLiteral("snack_bar"));
        if (!bar || !bar->isVisible())
            return {};
        return item(QStringLiteral("snack_bar_text"))->property("text").toString();
    }

    // Whether the snack bar's own colour shows at its left end, undimmed,
    // once a frame drawn since the bar came shows it (its fade-in ends late
    // on a loaded machine).
    bool snackBarOnTop() const
    {
        QQuickItem *bar = item(QStringLiteral("snack_bar"));
        const QPointF p = bar->mapToScene(QPointF(8, bar->height() / 2));
        const auto barColour = [p](const QImage &image) {
            const QColor c = image.pixelColor((p * image.devicePixelRatio()).toPoint());
            return qAbs(c.red() - 0x32) <= 3 && qAbs(c.green() - 0x32) <= 3 && qAbs(c.blue() - 0x32) <= 3;
        };
        return barColour(grabFrameShowing(window, barColour));
    }
};

SettingsPage *settingsController(QQuickItem *page) { return page->findChild<SettingsPage *>(); }
} // namespace

// The window as the user meets it: the spinner before the services, and the
// one snack-bar host that outlives pages, dialogs and restarts.
class TestShellWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    void spinnerIsPaintedBeforeTheServicesAreBuilt();
    void messageOutlivesPageChangeAndRestart();
    void messageIsDrawnAboveAnOpenDialog();
};

void TestShellWindow::spinnerIsPaintedBeforeTheServicesAreBuilt()
{
    ShellWindow shell;
    QVERIFY(QTest::qWaitForWindowExposed(shell.window));
    shell.waitForWelcome();
    QCOMPARE(shell.installation.starts, 1);
    QVERIFY2(shell.installation.framesBeforeFirstStart >= 1,
             qPrintable(QString::number(shell.installation.framesBeforeFirstStart)));
    // The welcome page opens with the user name field ready for typing.
    QTRY_VERIFY_WITH_TIMEOUT(shell.item(QStringLiteral("login_username"))
                                 && shell.item(QStringLiteral("login_username"))->hasActiveFocus(),
                             kHangLimitMs);
}

void TestShellWindow::messageOutlivesPageChangeAndRestart()
{
    ShellWindow shell;
    shell.waitForWelcome();
    PageNavigator::instance().push(QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/SettingsPage.qml")));
    QQuickItem *page = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((page = shell.item(QStringLiteral("settings_page"))), kHangLimitMs);
    SettingsPage *controller = settingsController(page);
    QTRY_VERIFY_WITH_TIMEOUT(controller->isReady(), kHangLimitMs);

    // Saved, then straight back with Esc: the text stays on the welcome page.
    QTRY_VERIFY_WITH_TIMEOUT(shell.item(QStringLiteral("settings_timeout_field"))->hasActiveFocus(), kHangLimitMs);
    controller->saveGeneralSettings();
    QTest::keyClick(shell.window, Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!shell.item(QStringLiteral("settings_page")), kHangLimitMs);
    QCOMPARE(shell.snackText(), QStringLiteral("Settings saved."));

    // A text raised just before a restart is still showing on the new screens.
    SnackBarHost::instance().reset();
    QPointer<QQuickItem> firstWelcome = shell.item(QStringLiteral("welcome_page"));
    SnackBarHost::instance().show(QStringLiteral("Database restored. Restarting..."));
    RestartWidget::restartApp();
    QTRY_VERIFY_WITH_TIMEOUT(!firstWelcome, kHangLimitMs);
    shell.waitForWelcome();
    QCOMPARE(shell.installation.starts, 2);
    QCOMPARE(shell.snackText(), QStringLiteral("Database restored. Restarting..."));
    QVERIFY(shell.snackBarOnTop());
}

void TestShellWindow::messageIsDrawnAboveAnOpenDialog()
{
    ShellWindow shell;
    shell.waitForWelcome();
    PageNavigator::instance().push(QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/SettingsPage.qml")));
    QQuickItem *page = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((page = shell.item(QStringLiteral("settings_page"))), kHangLimitMs);
    SettingsPage *controller = settingsController(page);
    QTRY_VERIFY_WITH_TIMEOUT(controller->isReady(), kHangLimitMs);

    // A dialog over the page, then an outcome text.
    emit controller->dialogRequested(QStringLiteral("restoreConfirm"));
    QObject *dialog = page->findChild<QObject *>(QStringLiteral("settings_restore_confirm"));
    QTRY_VERIFY_WITH_TIMEOUT(dialog->property("opened").toBool(), kHangLimitMs);
    QPointer<QObject> alive(dialog);
    controller->saveGeneralSettings();
    QTRY_COMPARE_WITH_TIMEOUT(shell.snackText(), QStringLiteral("Settings saved."), kHangLimitMs);
    QVERIFY(shell.snackBarOnTop());
    // Beside the bar, the page lies under the dialog's dimming.
    const QImage image = shell.window->grabWindow();
    QVERIFY(image.pixelColor(4, image.height() / 2).lightness() < 200);
    // Esc closes the dialog, not the page.
    QTest::keyClick(shell.window, Qt::Key_Escape);
    QVERIFY(alive);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->property("visible").toBool(), kHangLimitMs);
    QVERIFY(shell.item(QStringLiteral("settings_page")));
}

QTEST_MAIN(TestShellWindow)
#include "tst_shell_window.moc"
