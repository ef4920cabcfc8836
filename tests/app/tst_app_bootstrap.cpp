#include "ui/pages/page_fixture.h"

#include "app/app_bootstrap.h"
#include "app/app_context.h"
#include "core/errors.h"
#include "db/app_database.h"
#include "services/log_crypto_service.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "ui/widgets/restart_widget.h"

#include <QQmlApplicationEngine>
#include <QSignalSpy>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

namespace {
// Services over one database file and key store for every start, as the
// installed program has.
struct Installation {
    FakeBackendServer server;
    QTemporaryDir dir;
    TempSecureStorage storage;
    int starts = 0;

    AppBootstrap::ServicesFactory factory()
    {
        return [this] {
            ++starts;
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

AppBootstrap::ServicesFactory failingWith(std::function<void()> thrower)
{
    return [thrower]() -> QCoro::Task<std::unique_ptr<AppServices>> {
        thrower();
        co_return std::unique_ptr<AppServices>();
    };
}

void waitUntilSettled(AppBootstrap *bootstrap)
{
    QTRY_VERIFY_WITH_TIMEOUT(bootstrap->status() != AppBootstrap::Starting, kHangLimitMs);
}
} // namespace

class TestAppBootstrap : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }
    void init() { LogCryptoService::instance().clear(); }

    void failureText_data();
    void failureText();
    void failureShownInWindow();
    void successShowsWelcomePage();
    void restartRebuildsServicesAndForgetsTheUser();
    void restartWithoutHostDoesNothing();
    void restartRebuildsScreens();
};

void TestAppBootstrap::failureText_data()
{
    QTest::addColumn<AppBootstrap::ServicesFactory>("factory");
    QTest::addColumn<QString>("text");

    QTest::newRow("state error") << failingWith([] { throw StateError(QStringLiteral("Database is closed.")); })
                                 << "Failed to start app: Bad state: Database is closed.";
    QTest::newRow("other failure") << failingWith([] { throw AppException(QStringLiteral("Disk full.")); })
                                   << "Failed to start app: Disk full.";
    // No admin password configured anywhere: the installation must supply one.
    QTest::newRow("no admin password") << AppBootstrap::ServicesFactory([] {
        AppServicesOptions options;
        options.databasePath = QStringLiteral("/nonexistent-folder/never-created.db");
        options.backendBaseUrl = QStringLiteral("http://127.0.0.1:9");
        return AppServices::create(options);
    }) << "Failed to start app: Bad state: No initial administrator password is configured.";
}

void TestAppBootstrap::failureText()
{
    QFETCH(AppBootstrap::ServicesFactory, factory);
    QFETCH(QString, text);

    qunsetenv("BRIGHTLORE_INITIAL_ADMIN_PASSWORD");
    AppLocalizations l10n;
    AppBootstrap bootstrap(factory, l10n);
    QCOMPARE(bootstrap.status(), AppBootstrap::Starting);
    bootstrap.start();
    waitUntilSettled(&bootstrap);
    QCOMPARE(bootstrap.status(), AppBootstrap::Failed);
    QVERIFY2(bootstrap.errorText().startsWith(text), qPrintable(bootstrap.errorText()));
    QVERIFY(!bootstrap.app());
}

void TestAppBootstrap::failureShownInWindow()
{
    AppLocalizations l10n;
    RestartHost host(failingWith([] { throw StateError(QStringLiteral("Schema upgrade failed.")); }), l10n);
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.rootContext()->setContextProperty(QStringLiteral("l10n"), &l10n);
    engine.rootContext()->setContextProperty(QStringLiteral("appHost"), &host);
    engine.rootContext()->setContextProperty(QStringLiteral("snackBarHost"), &SnackBarHost::instance());
    engine.rootContext()->setContextProperty(QStringLiteral("navigator"), &PageNavigator::instance());
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/Main.qml")));
    QCOMPARE(engine.rootObjects().size(), 1);
    QObject *window = engine.rootObjects().first();
    QCOMPARE(window->property("title").toString(), QStringLiteral("Brightlore"));
    // Before the services are asked for, the spinner shows.
    QVERIFY(window->findChild<QObject *>(QStringLiteral("startup_spinner")));

    host.start();
    waitUntilSettled(host.bootstrap());
    auto *content = window->findChild<QObject *>(QStringLiteral("app_content"));
    QVERIFY(content);
    auto shownError = [content]() -> QObject * {
        auto *screen = content->property("item").value<QObject *>();
        return screen ? screen->findChild<QObject *>(QStringLiteral("startup_error")) : nullptr;
    };
    QTRY_VERIFY_WITH_TIMEOUT(shownError(), kHangLimitMs);
    QCOMPARE(shownError()->property("text").toString(),
             QStringLiteral("Failed to start app: Bad state: Schema upgrade failed."));
    QVERIFY(shownError()->property("visible").toBool());
}

void TestAppBootstrap::successShowsWelcomePage()
{
    Installation installation;
    AppLocalizations l10n;
    RestartHost host(installation.factory(), l10n);
    host.start();
    waitUntilSettled(host.bootstrap());
    QCOMPARE(host.bootstrap()->status(), AppBootstrap::Running);
    BrightloreApp *app = host.bootstrap()->app();
    QVERIFY(app);
    QCOMPARE(AppContext::services(), &app->services());
    QCOMPARE(AppContext::auth(), app->auth());
    QCOMPARE(AppContext::settings(), app->settings());
    QCOMPARE(AppContext::l10n(), &l10n);
    // A second start of the same bootstrap does not build services again.
    host.bootstrap()->start();
    host.start();
    drainEvents();
    QCOMPARE(installation.starts, 1);
}

void TestAppBootstrap::restartRebuildsServicesAndForgetsTheUser()
{
    Installation installation;
    AppLocalizations l10n;
    RestartHost host(installation.factory(), l10n, nullptr);
    host.start();
    waitUntilSettled(host.bootstrap());
    QPointer<AppBootstrap> firstBootstrap = host.bootstrap();
    BrightloreApp *first = firstBootstrap->app();
    QTRY_VERIFY_WITH_TIMEOUT(first->settings()->hasSettings(), kHangLimitMs);
    QPointer<AppDatabase> firstDatabase = &first->services().database();

    // Signed in, with the log key active, and a language stored.
    QVERIFY(runTask(first->auth()->login(QStringLiteral("admin"), QStringLiteral("admin-pw"))));
    QVERIFY(LogCryptoService::instance().isActive());
    first->settings()->updateLocale(QStringLiteral("zh"));
    QCOMPARE(l10n.languageCode(), QStringLiteral("zh"));

    QSignalSpy rebuilt(&host, &RestartHost::bootstrapChanged);
    RestartWidget::restartApp();
    // The rebuild waits for the next turn of the event loop.
    QCOMPARE(rebuilt.count(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(rebuilt.count() > 0, kHangLimitMs);
    QVERIFY(!LogCryptoService::instance().isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!firstBootstrap, kHangLimitMs); // the old tree is gone
    QTRY_VERIFY_WITH_TIMEOUT(!firstDatabase, kHangLimitMs);  // with its database connection
    waitUntilSettled(host.bootstrap());
    QCOMPARE(host.bootstrap()->status(), AppBootstrap::Running);
    QCOMPARE(installation.starts, 2);

    BrightloreApp *second = host.bootstrap()->app();
    QVERIFY(!second->auth()->isSignedIn());
    QCOMPARE(AppContext::auth(), second->auth());
    QCOMPARE(AppContext::services(), &second->services());
    // The new connection reads the same file again: the stored language returns.
    QTRY_VERIFY_WITH_TIMEOUT(second->settings()->hasSettings(), kHangLimitMs);
    QCOMPARE(second->settings()->settings()->locale, std::optional<QString>(QStringLiteral("zh")));
    QCOMPARE(l10n.languageCode(), QStringLiteral("zh"));
    QVERIFY(second->services().database().findUserByUsername(QStringLiteral("admin")));
}

void TestAppBootstrap::restartWithoutHostDoesNothing()
{
    Installation installation;
    AppLocalizations l10n;
    {
        RestartHost host(installation.factory(), l10n);
    }
    // The host that installed the handler is gone: nothing happens.
    RestartWidget::restartApp();
    drainEvents();
    QCOMPARE(installation.starts, 0);
}

void TestAppBootstrap::restartRebuildsScreens()
{
    Installation installation;
    AppLocalizations l10n;
    RestartHost host(installation.factory(), l10n);
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.rootContext()->setContextProperty(QStringLiteral("l10n"), &l10n);
    engine.rootContext()->setContextProperty(QStringLiteral("appHost"), &host);
    engine.rootContext()->setContextProperty(QStringLiteral("snackBarHost"), &SnackBarHost::instance());
    engine.rootContext()->setContextProperty(QStringLiteral("navigator"), &PageNavigator::instance());
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/Main.qml")));
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    window->show();
    host.start();

    auto welcome = [window]() -> QQuickItem * {
        return PageView::findItem(window->contentItem(), QStringLiteral("welcome_page"));
    };
    QTRY_VERIFY_WITH_TIMEOUT(welcome(), kHangLimitMs);
    QPointer<QQuickItem> firstPage = welcome();
    auto *field = firstPage->findChild<QObject *>(QStringLiteral("login_username"));
    field->setProperty("text", QStringLiteral("typed before the restart"));
    PageNavigator::instance().push(QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/StartupScreen.qml")));

    RestartWidget::restartApp();
    QTRY_VERIFY_WITH_TIMEOUT(!firstPage, kHangLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(welcome(), kHangLimitMs);
    // A fresh page on a fresh stack: nothing typed survives, nothing pushed stays.
    QCOMPARE(welcome()->findChild<QObject *>(QStringLiteral("login_username"))->property("text").toString(),
             QString());
    auto *stack = PageView::findItem(window->contentItem(), QStringLiteral("page_stack"));
    QVERIFY(stack);
    QCOMPARE(stack->property("depth").toInt(), 1);
    QCOMPARE(installation.starts, 2);
}

QTEST_MAIN(TestAppBootstrap)
#include "tst_app_bootstrap.moc"
