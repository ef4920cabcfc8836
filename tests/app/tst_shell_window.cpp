#include "ui/pages/page_fixture.h"

#include "app/app_bootstrap.h"
#include "app/app_context.h"
#include "app/main_window.h"
#include "state/auth_controller.h"
#include "ui/pages/settings/app_settings_page.h"
#include "app/restart_widget.h"
#include "db/app_database.h"
#include "services/shell/settings_repository.h"
#include "support/frame_grab.h"
#include "support/manual_timer_source.h"

#include <QCoroSignal>
#include <QQmlApplicationEngine>
#include <QtQml/QQmlExtensionPlugin>

#include <optional>

Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

namespace {
// Opened by the test: services that wait for it are built only then, as
// behind a key store that asks to be unlocked.
class Gate : public QObject {
    Q_OBJECT
public:
    bool isOpen = false;
    void open()
    {
        isOpen = true;
        emit opened();
    }
signals:
    void opened();
};

// One installation (database file, key store, stand-in backend) for every
// start of the screens.
struct Installation {
    FakeBackendServer server;
    QTemporaryDir dir;
    TempSecureStorage storage;
    Gate keyStore;
    int starts = 0;
    int framesBeforeFirstStart = -1;
    int frames = 0;

    AppBootstrap::ServicesFactory factory()
    {
        return [this]() -> QCoro::Task<std::unique_ptr<AppServices>> {
            if (starts++ == 0)
                framesBeforeFirstStart = frames;
            if (!keyStore.isOpen)
                co_await qCoro(&keyStore, &Gate::opened);
            AppServicesOptions options;
            options.databasePath = dir.filePath(QStringLiteral("brightlore.db"));
            options.backendBaseUrl = server.baseUrl();
            options.initialAdminPassword = QStringLiteral("admin-pw");
            options.secureStorage = [this] {
                storage.reopen(storage.keys);
                return std::move(storage.service);
            };
            co_return co_await AppServices::create(options);
        };
    }
};

// The window as main builds it: Main.qml over a restart host, the services
// asked for before the window is made.
struct ShellWindow {
    // The snack bar's display time runs only when a test moves it on: a
    // slow restart must not outlast the text it carries.
    ManualTimerSource snackTimers;
    Installation installation;
    AppLocalizations l10n;
    RestartHost host{installation.factory(), l10n};
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;

    bool openedOnSpinner = false;
    // What the first frame showed: the language in use and the sign-in
    // button's text.
    QString firstFrameLanguage;
    QString firstFrameLoginText;
    // How far the tab indicator was from the chosen tab; unset without tabs.
    std::optional<qreal> firstFrameTabIndicatorOffset;

    explicit ShellWindow(QSize size = QSize(1200, 800), bool keyStoreWaits = false, bool firstStart = false,
                         const QString &storedLocale = {})
    {
        installation.keyStore.isOpen = !keyStoreWaits;
        if (!storedLocale.isEmpty()) {
            const auto db = AppDatabase::openFile(installation.dir.filePath(QStringLiteral("brightlore.db")));
            SettingsRepository(*db).updateLocale(storedLocale);
        }
        SnackBarHost::instance().reset();
        SnackBarHost::instance().setTimerSource(snackTimers);
        // A warning from one of our QML files fails the test.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("^qrc:/qt/qml/Brightlore/")));
        window = MainWindow::load(engine, host, l10n, firstStart, QRect(QPoint(0, 0), size));
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [this] { ++installation.frames; },
                         Qt::QueuedConnection);
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [this] {
            if (!firstFrameLanguage.isEmpty())
                return;
            firstFrameLanguage = l10n.languageCode();
            if (QQuickItem *login = item(QStringLiteral("login_button")))
                firstFrameLoginText = login->property("text").toString();
            // A page laid out before the window had its size moves its tab
            // indicator into place over the next frames.
            if (QQuickItem *tabs = item(QStringLiteral("welcome_tabs"))) {
                const auto *list = tabs->property("contentItem").value<QQuickItem *>();
                const auto *indicator = list ? list->property("highlightItem").value<QQuickItem *>() : nullptr;
                const auto *current = list ? list->property("currentItem").value<QQuickItem *>() : nullptr;
                if (indicator && current)
                    firstFrameTabIndicatorOffset = indicator->x() - current->x();
            }
        });
        openedOnSpinner = host.startAndShow(window, firstStart, [this] {
            window->show();
            window->requestActivate();
        });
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

    // Settings pushed over the current page; null when it never came.
    QQuickItem *openSettings() const
    {
        PageNavigator::instance().push(QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/SettingsPage.qml")));
        QQuickItem *page = nullptr;
        if (!QTest::qWaitFor([&] { return (page = item(QStringLiteral("settings_page"))) != nullptr; }, kHangLimitMs))
            return nullptr;
        return page;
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

// The window as the user meets it: the welcome page as its first frame, and the
// one snack-bar host that outlives pages, dialogs and restarts.
class TestShellWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    void firstFrameShowsTheWelcomePage_data();
    void firstFrameShowsTheWelcomePage();
    void firstFrameIsInTheStoredLanguage();
    void messageOutlivesPageChangeAndRestart();
    void messageIsDrawnAboveAnOpenDialog();
    void savedConfigIsClearOfItsMessage_data();
    void savedConfigIsClearOfItsMessage();
};

void TestShellWindow::firstFrameShowsTheWelcomePage_data()
{
    QTest::addColumn<bool>("keyStoreWaits");
    QTest::addColumn<bool>("firstStart");
    QTest::newRow("services at once") << false << false;
    QTest::newRow("key store waits") << true << false;
    QTest::newRow("first start") << false << true;
}

// Services built without waiting are there before the window shows, so its
// first frame is the welcome page. While they wait, and before a first start
// builds them, the spinner is drawn.
void TestShellWindow::firstFrameShowsTheWelcomePage()
{
    QFETCH(bool, keyStoreWaits);
    QFETCH(bool, firstStart);
    const bool spinnerFirst = keyStoreWaits || firstStart;
    ShellWindow shell(QSize(1200, 800), keyStoreWaits, firstStart);
    QCOMPARE(shell.openedOnSpinner, spinnerFirst);
    QCOMPARE(shell.installation.starts, firstStart ? 0 : 1);
    QCOMPARE(shell.item(QStringLiteral("welcome_page")) != nullptr, !spinnerFirst);
    QCOMPARE(shell.item(QStringLiteral("startup_spinner")) != nullptr, spinnerFirst);
    QVERIFY(QTest::qWaitForWindowExposed(shell.window));
    if (!spinnerFirst) {
        // The page was laid out once, at the window's size: the first frame
        // shows it as it stays.
        QTRY_VERIFY_WITH_TIMEOUT(!shell.firstFrameLanguage.isEmpty(), kHangLimitMs);
        QVERIFY(shell.firstFrameTabIndicatorOffset.has_value());
        QCOMPARE(*shell.firstFrameTabIndicatorOffset, 0.0);
    }
    if (keyStoreWaits) {
        // Frames come with the spinner until the key store answers.
        QTRY_VERIFY_WITH_TIMEOUT(shell.installation.frames >= 1, kHangLimitMs);
        QVERIFY(shell.item(QStringLiteral("startup_spinner"))->isVisible());
        QVERIFY(!shell.item(QStringLiteral("welcome_page")));
        shell.installation.keyStore.open();
    }
    shell.waitForWelcome();
    QCOMPARE(shell.installation.starts, 1);
    QCOMPARE(shell.installation.framesBeforeFirstStart >= 1, firstStart);
    // The welcome page opens with the user name field ready for typing.
    QTRY_VERIFY_WITH_TIMEOUT(shell.item(QStringLiteral("login_username"))
                                 && shell.item(QStringLiteral("login_username"))->hasActiveFocus(),
                             kHangLimitMs);
}

// The welcome page made before the stored language is read must not reach
// the screen: its first frame is already in that language.
void TestShellWindow::firstFrameIsInTheStoredLanguage()
{
    ShellWindow shell(QSize(1200, 800), false, false, QStringLiteral("zh"));
    QVERIFY(QTest::qWaitForWindowExposed(shell.window));
    QTRY_VERIFY_WITH_TIMEOUT(!shell.firstFrameLanguage.isEmpty(), kHangLimitMs);
    QCOMPARE(shell.firstFrameLanguage, QStringLiteral("zh"));
    QCOMPARE(shell.firstFrameLoginText, QStringLiteral("登录"));
}

void TestShellWindow::messageOutlivesPageChangeAndRestart()
{
    ShellWindow shell;
    shell.waitForWelcome();
    QQuickItem *page = shell.openSettings();
    QVERIFY(page);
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
    QQuickItem *page = shell.openSettings();
    QVERIFY(page);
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

void TestShellWindow::savedConfigIsClearOfItsMessage_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("1366x768") << QSize(1366, 768);
    QTest::newRow("1280x800") << QSize(1280, 800);
    QTest::newRow("1920x1080") << QSize(1920, 1080);
}

// "Config saved." speaks of the entry it added under Saved API Configs: the
// entry stands in view, and the message does not cover it.
void TestShellWindow::savedConfigIsClearOfItsMessage()
{
    QFETCH(QSize, size);
    ShellWindow shell(size);
    shell.waitForWelcome();
    QQuickItem *page = shell.openSettings();
    QVERIFY(page);
    SettingsPage *controller = settingsController(page);
    QTRY_VERIFY_WITH_TIMEOUT(controller->isReady(), kHangLimitMs);
    QCOMPARE(shell.window->size(), size);
    // The push has slid the page in.
    QTRY_COMPARE_WITH_TIMEOUT(page->mapToScene(QPointF(0, 0)).x(), 0.0, kHangLimitMs);

    auto clickOn = [&](QQuickItem *item) {
        QVERIFY(waitForNextFrame(shell.window));
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(shell.window, Qt::LeftButton, {}, centre.toPoint());
    };
    clickOn(shell.item(QStringLiteral("settings_tab_apis")));
    auto *scroll = shell.item(QStringLiteral("settings_apis_scroll"));
    QTRY_VERIFY_WITH_TIMEOUT(scroll->isVisible(), 20000);
    controller->setApiKey(QStringLiteral("sk-typed"));
    // Down to the button, as far as the page goes, as a user scrolls to it.
    auto *save = shell.item(QStringLiteral("settings_save_api_config"));
    auto *flick = scroll->property("contentItem").value<QQuickItem *>();
    QVERIFY(waitForNextFrame(shell.window));
    if (save->mapToItem(scroll, QPointF(0, save->height())).y() > scroll->height())
        flick->setProperty("contentY", std::max<qreal>(0, flick->property("contentHeight").toReal() - flick->height()));
    clickOn(save);
    QTRY_COMPARE_WITH_TIMEOUT(shell.snackText(), QStringLiteral("Config saved."), kHangLimitMs);
    QTRY_COMPARE_WITH_TIMEOUT(controller->savedConfigs().size(), 1, kHangLimitMs);
    const qint64 id = controller->savedConfigs().constFirst().toMap().value(QStringLiteral("id")).toLongLong();
    QQuickItem *card = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((card = shell.item(QStringLiteral("settings_saved_config_%1").arg(id))), kHangLimitMs);
    QQuickItem *bar = shell.item(QStringLiteral("snack_bar"));
    // Once laid out and drawn: the entry wholly within the page's view, and
    // no part of it under the message.
    auto overlap = [&]() -> QString {
        if (!waitForNextFrame(shell.window))
            return QStringLiteral("no frame");
        const QRectF entry = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
        const QRectF view = scroll->mapRectToScene(QRectF(0, 0, scroll->width(), scroll->height()));
        const QRectF message = bar->mapRectToScene(QRectF(0, 0, bar->width(), bar->height()));
        if (entry.isEmpty() || !view.contains(entry) || entry.intersects(message))
            return QStringLiteral("entry (%1,%2 %3x%4), view bottom %5, message (%6,%7 %8x%9)")
                .arg(entry.x()).arg(entry.y()).arg(entry.width()).arg(entry.height()).arg(view.bottom())
                .arg(message.x()).arg(message.y()).arg(message.width()).arg(message.height());
        return {};
    };
    QTRY_COMPARE_WITH_TIMEOUT(overlap(), QString(), 20000);
    QVERIFY(shell.snackBarOnTop());
}

QTEST_MAIN(TestShellWindow)
#include "tst_shell_window.moc"
