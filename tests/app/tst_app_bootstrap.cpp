#include "ui/pages/page_fixture.h"

#include "app/app_bootstrap.h"
#include "app/app_context.h"
#include "core/errors.h"
#include "db/app_database.h"
#include "services/shell/log_crypto_service.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "app/restart_widget.h"
#include "app/keyboard_activation.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QQmlApplicationEngine>
#include <QScopeGuard>
#include <QStandardPaths>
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

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A good database file with one user besides the administrator.
void writeDatabaseWith(const QString &path, const QString &user)
{
    QFile::remove(path);
    auto db = AppDatabase::openFile(path);
    db->createUser(user, QStringLiteral("x"), QStringLiteral("student"));
    db->close();
}

// Breaks the database at `path` the way `kind` says.
void breakDatabase(const QString &path, const QString &kind)
{
    if (kind == QLatin1String("damaged")) {
        // The schema page overwritten: SQLite finds the file malformed.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(100));
        file.write(QByteArray(3000, '\x5a'));
    } else if (kind == QLatin1String("not a database")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray("These are my notes, saved under the wrong name.\n").repeated(100));
    } else {
        SQLite::Database raw(path.toStdString(), SQLite::OPEN_READWRITE);
        raw.exec("PRAGMA user_version = 99");
    }
}

QStringList userNames(const QString &path)
{
    QStringList names;
    SQLite::Database raw(path.toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement st(raw, "SELECT username FROM users ORDER BY username");
    while (st.executeStep())
        names << QString::fromStdString(st.getColumn(0).getString());
    return names;
}
} // namespace

class TestAppBootstrap : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        // Enter presses a focused button, as in the program.
        KeyboardActivation::install();
    }
    void init() { LogCryptoService::instance().clear(); }

    void failureText_data();
    void failureText();
    void failureShownInWindow();
    void successShowsWelcomePage();
    void restartRebuildsServicesAndForgetsTheUser();
    void restartWithoutHostDoesNothing();
    void restartRebuildsScreens();
    void unusableDatabaseOffersWaysOut_data();
    void unusableDatabaseOffersWaysOut();
    void recoveryShownInWindow();
    void recoveryPickerByKeyboard_data();
    void recoveryPickerByKeyboard();
    void resetKeyStoreIsToldOnce();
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

void TestAppBootstrap::unusableDatabaseOffersWaysOut_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("choice");
    for (const char *kind : {"damaged", "not a database", "newer version"})
        for (const char *choice : {"restore previous", "restore backup", "start fresh"})
            QTest::addRow("%s, %s", kind, choice) << QString::fromLatin1(kind) << QString::fromLatin1(choice);
}

void TestAppBootstrap::unusableDatabaseOffersWaysOut()
{
    QFETCH(QString, kind);
    QFETCH(QString, choice);
    Installation installation;
    const QString db = installation.dir.filePath(QStringLiteral("brightlore.db"));
    writeDatabaseWith(db, QStringLiteral("today"));
    writeDatabaseWith(db + QStringLiteral(".previous"), QStringLiteral("kept-at-last-restore"));
    const QString backup = installation.dir.filePath(QStringLiteral("picked backup.db"));
    writeDatabaseWith(backup, QStringLiteral("from-the-backup"));
    breakDatabase(db, kind);
    const QByteArray broken = fileBytes(db);

    AppLocalizations l10n;
    RestartHost host(installation.factory(), l10n);
    host.start();
    waitUntilSettled(host.bootstrap());
    AppBootstrap *failed = host.bootstrap();
    QCOMPARE(failed->status(), AppBootstrap::Failed);
    // The file and the cause are named, and every way out is offered.
    QVERIFY2(failed->errorText().contains(db), qPrintable(failed->errorText()));
    const QString cause = kind == QLatin1String("damaged")          ? QStringLiteral("is damaged")
                          : kind == QLatin1String("not a database") ? QStringLiteral("is not a database")
                                                                    : QStringLiteral("newer version of Brightlore");
    QVERIFY2(failed->errorText().contains(cause), qPrintable(failed->errorText()));
    QVERIFY(failed->recoveryOffered());
    QVERIFY(failed->fileAtFault());
    QCOMPARE(failed->databasePath(), db);
    QCOMPARE(failed->previousPath(), db + QStringLiteral(".previous"));
    QCOMPARE(fileBytes(db), broken);

    QPointer<AppBootstrap> before = failed;
    if (choice == QLatin1String("restore previous"))
        failed->restorePrevious();
    else if (choice == QLatin1String("restore backup"))
        failed->restoreBackup(QUrl::fromLocalFile(backup));
    else
        failed->startFresh();
    QTRY_VERIFY_WITH_TIMEOUT(!before, kHangLimitMs);
    waitUntilSettled(host.bootstrap());
    QCOMPARE(host.bootstrap()->status(), AppBootstrap::Running);

    const QStringList users = userNames(db);
    if (choice == QLatin1String("restore previous"))
        QCOMPARE(users, (QStringList{QStringLiteral("admin"), QStringLiteral("kept-at-last-restore")}));
    else if (choice == QLatin1String("restore backup"))
        QCOMPARE(users, (QStringList{QStringLiteral("admin"), QStringLiteral("from-the-backup")}));
    else
        QCOMPARE(users, QStringList{QStringLiteral("admin")});
    // Nothing is deleted: the file in the way is kept beside, as it was,
    // and so are the copies it was restored from.
    // (Its journal files, when it has them, go with it under the same name.)
    QStringList aside =
        QDir(installation.dir.path()).entryList({QStringLiteral("brightlore.db.unusable-*")}, QDir::Files);
    aside.removeIf([](const QString &name) { return name.endsWith(QLatin1String("-wal")) || name.endsWith(QLatin1String("-shm")); });
    QCOMPARE(aside.size(), 1);
    QCOMPARE(fileBytes(installation.dir.filePath(aside.first())), broken);
    QCOMPARE(userNames(db + QStringLiteral(".previous")), QStringList{QStringLiteral("kept-at-last-restore")});
    QCOMPARE(userNames(backup), QStringList{QStringLiteral("from-the-backup")});
}

void TestAppBootstrap::recoveryShownInWindow()
{
    // The ways out on screen, in the system's language; a refused backup says
    // why and leaves everything as it was.
    Installation installation;
    const QString db = installation.dir.filePath(QStringLiteral("brightlore.db"));
    writeDatabaseWith(db, QStringLiteral("today"));
    breakDatabase(db, QStringLiteral("not a database"));
    const QByteArray broken = fileBytes(db);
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
    waitUntilSettled(host.bootstrap());
    auto find = [window](const char *name) {
        return PageView::findItem(window->contentItem(), QString::fromLatin1(name));
    };
    QTRY_VERIFY_WITH_TIMEOUT(find("startup_recovery"), kHangLimitMs);
    QVERIFY(find("startup_recovery_error")->property("text").toString().contains(db));
    // No earlier copy: that way is not offered; the others are.
    QVERIFY(!find("startup_restore_previous")->isVisible());
    QVERIFY(find("startup_restore_backup")->isVisible());
    QVERIFY(find("startup_start_fresh")->isVisible());
    QCOMPARE(find("startup_start_fresh")->property("text").toString(),
             l10n.text(QStringLiteral("dbRecoveryStartFresh")));

    const QString notABackup = installation.dir.filePath(QStringLiteral("notes.txt"));
    QFile notes(notABackup);
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.write("not a backup");
    notes.close();
    host.bootstrap()->restoreBackup(QUrl::fromLocalFile(notABackup));
    QTRY_VERIFY_WITH_TIMEOUT(find("startup_recovery_failure") && find("startup_recovery_failure")->isVisible(),
                             kHangLimitMs);
    QVERIFY(find("startup_recovery_failure")->property("text").toString().contains(QStringLiteral("cannot be restored")));
    QCOMPARE(fileBytes(db), broken);
    QVERIFY(QDir(installation.dir.path()).entryList({QStringLiteral("brightlore.db.unusable-*")}, QDir::Files).isEmpty());
}

void TestAppBootstrap::recoveryPickerByKeyboard_data()
{
    // Keys after the chooser opened: the arrows choose, Enter opens a folder
    // and accepts a file, Tab and Shift+Tab only move the focus.
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("restored");

    const QStringList toSecondBackup{"Down", "Down", "Down"};
    QTest::newRow("en, Enter on the file") << "en" << (toSecondBackup + QStringList{"Return"}) << "from-b";
    QTest::newRow("zh, Enter on the file") << "zh" << (toSecondBackup + QStringList{"Return"}) << "from-b";
    QTest::newRow("en, Tab to Open") << "en" << (toSecondBackup + QStringList{"Tab", "Return"}) << "from-b";
    QTest::newRow("en, Shift+Tab round to Open")
        << "en" << (toSecondBackup + QStringList{"Backtab", "Backtab", "Backtab", "Backtab", "Return"}) << "from-b";
    QTest::newRow("zh, Shift+Tab round to Open")
        << "zh" << (toSecondBackup + QStringList{"Backtab", "Backtab", "Backtab", "Backtab", "Return"}) << "from-b";
    QTest::newRow("zh, Enter opens a folder") << "zh" << QStringList{"Down", "Return", "Down", "Return"} << "from-d";
}

void TestAppBootstrap::recoveryPickerByKeyboard()
{
    // The recovery view by keyboard alone: it opens with a way out focused,
    // its chooser opens in the documents folder in the screens' language,
    // and the file chosen is the file restored.
    QFETCH(QString, language);
    QFETCH(QStringList, keys);
    QFETCH(QString, restored);

    Installation installation;
    const QString db = installation.dir.filePath(QStringLiteral("brightlore.db"));
    writeDatabaseWith(db, QStringLiteral("today"));
    breakDatabase(db, QStringLiteral("not a database"));

    // The documents folder, named the way the desktop names it; it holds
    // the backups (and a folder of older ones).
    QTemporaryDir home;
    const QString documents = home.filePath(QStringLiteral("Docs"));
    QVERIFY(QDir().mkpath(documents + QStringLiteral("/older")));
    {
        QFile dirs(home.filePath(QStringLiteral("user-dirs.dirs")));
        QVERIFY(dirs.open(QIODevice::WriteOnly));
        dirs.write("XDG_DOCUMENTS_DIR=\"" + documents.toUtf8() + "\"\n");
    }
    const QByteArray configBefore = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    const auto restoreConfig = qScopeGuard([&] {
        if (configBefore.isEmpty())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", configBefore);
    });
    QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation), documents);
    writeDatabaseWith(documents + QStringLiteral("/a-first.db"), QStringLiteral("from-a"));
    writeDatabaseWith(documents + QStringLiteral("/b-second.db"), QStringLiteral("from-b"));
    writeDatabaseWith(documents + QStringLiteral("/c-third.db"), QStringLiteral("from-c"));
    writeDatabaseWith(documents + QStringLiteral("/older/d-fourth.db"), QStringLiteral("from-d"));

    AppLocalizations l10n;
    l10n.setLocale(QLocale(language));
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
    QVERIFY(QTest::qWaitForWindowExposed(window));
    host.start();
    waitUntilSettled(host.bootstrap());
    QPointer<AppBootstrap> failed = host.bootstrap();
    auto find = [window](const char *name) {
        return PageView::findItem(window->contentItem(), QString::fromLatin1(name));
    };
    QTRY_VERIFY_WITH_TIMEOUT(find("startup_recovery"), kHangLimitMs);

    // A way out has the keyboard, shown: Space takes it.
    QTRY_VERIFY_WITH_TIMEOUT(window->activeFocusItem() == find("startup_restore_backup"), kHangLimitMs);
    QVERIFY(window->activeFocusItem()->property("visualFocus").toBool());
    QTest::keyClick(window, Qt::Key_Space);
    QObject *chooser = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((chooser = window->findChild<QObject *>(QStringLiteral("startup_backup_chooser")))
                                 && chooser->property("opened").toBool(),
                             kHangLimitMs);
    QCOMPARE(chooser->property("currentFolder").toUrl(), QUrl::fromLocalFile(documents));
    auto *list = chooser->findChild<QQuickItem *>(QStringLiteral("file_chooser_list"));
    auto *accept = chooser->findChild<QQuickItem *>(QStringLiteral("file_chooser_accept"));
    auto *reject = chooser->findChild<QQuickItem *>(QStringLiteral("file_chooser_reject"));
    QVERIFY(list && accept && reject);
    QCOMPARE(chooser->property("title").toString(), l10n.text(QStringLiteral("dbRecoveryPickBackup")));
    QCOMPARE(accept->property("text").toString(), l10n.text(QStringLiteral("chooserOpen")));
    QCOMPARE(reject->property("text").toString(), l10n.text(QStringLiteral("chooserCancel")));
    QTRY_VERIFY(list->hasActiveFocus());

    const QMap<QString, Qt::Key> named{{"Down", Qt::Key_Down}, {"Return", Qt::Key_Return}, {"Tab", Qt::Key_Tab},
                                       {"Backtab", Qt::Key_Backtab}};
    QUrl chosen;
    for (int i = 0; i < keys.size(); ++i) {
        const QString &key = keys[i];
        if (i == keys.size() - 1) {
            // What is chosen when the last key goes; moving the focus
            // before it changed nothing.
            chosen = chooser->property("selectedFile").toUrl();
            QCOMPARE(chosen.fileName().isEmpty(), false);
            if (keys.contains(QStringLiteral("Tab")) || keys.contains(QStringLiteral("Backtab")))
                QCOMPARE(window->activeFocusItem(), accept);
        }
        const int before = list->property("currentIndex").toInt();
        if (key == QLatin1String("Backtab"))
            QTest::keyClick(window, Qt::Key_Tab, Qt::ShiftModifier);
        else
            QTest::keyClick(window, named.value(key));
        if (key == QLatin1String("Tab") || key == QLatin1String("Backtab"))
            QCOMPARE(list->property("currentIndex").toInt(), before);
    }
    QCOMPARE(userNames(chosen.toLocalFile()), QStringList{restored});

    QTRY_VERIFY_WITH_TIMEOUT(!failed, kHangLimitMs);
    waitUntilSettled(host.bootstrap());
    QCOMPARE(host.bootstrap()->status(), AppBootstrap::Running);
    QCOMPARE(userNames(db), (QStringList{QStringLiteral("admin"), restored}));
}

void TestAppBootstrap::resetKeyStoreIsToldOnce()
{
    // A key store this user can no longer read is set aside at start; the
    // user hears of it once, in the screens' language.
    Installation installation;
    {
        QFile store(installation.storage.storePath());
        QVERIFY(store.open(QIODevice::WriteOnly | QIODevice::Truncate));
        store.write("BLSS2K not a store file at all");
    }
    SnackBarHost::instance().reset();
    AppLocalizations l10n;
    RestartHost host(installation.factory(), l10n);
    host.start();
    waitUntilSettled(host.bootstrap());
    QCOMPARE(host.bootstrap()->status(), AppBootstrap::Running);
    QTRY_COMPARE_WITH_TIMEOUT(SnackBarHost::instance().current(), l10n.text(QStringLiteral("secureStoreWasReset")),
                              kHangLimitMs);
    // Not again at the next start: the store is readable now.
    SnackBarHost::instance().reset();
    RestartWidget::restartApp();
    QTRY_COMPARE_WITH_TIMEOUT(installation.starts, 2, kHangLimitMs);
    waitUntilSettled(host.bootstrap());
    drainEvents();
    QVERIFY(SnackBarHost::instance().current().isEmpty());
    QVERIFY(SnackBarHost::instance().queued().isEmpty());
}

QTEST_MAIN(TestAppBootstrap)
#include "tst_app_bootstrap.moc"
