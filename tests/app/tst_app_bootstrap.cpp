/*
 * Exercises the application's start from end to end: building the services, failing, restarting,
 * and recovering from a database file that cannot be used. A test hands a services factory to an
 * AppBootstrap, directly or through a RestartHost, calls start(), and waits for the status to
 * leave Starting for Running or Failed. A restart, or a way out taken from a failure, replaces the
 * bootstrap with a new one over the same files, so tests watch the old one through a QPointer and
 * then ask the host again. Installation holds what outlasts a start. Declaration order matters:
 * installation and texts first, then the host, then the QML engine, so that destruction runs the
 * other way.
 */
#include "ui/pages/page_fixture.h"

#include "support/backup_chooser_fixture.h"
#include "support/damaged_database.h"

#include "app/app_bootstrap.h"
#include "app/app_context.h"
#include "core/errors.h"
#include "db/app_database.h"
#include "db/database_errors.h"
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
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

// A statically linked QML plugin has to be named in the program that uses it, or the linker may
// drop it and the window's QML module would not be found.
Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

namespace {
// Services over one database file and key store for every start, as the
// installed program has.
struct Installation {
    FakeBackendServer server;
    QTemporaryDir dir;
    TempSecureStorage storage;
    // Counts calls of the factory, whether or not the services then come up. The tests read it to
    // tell a real rebuild (2) from a repeated start that is ignored (1).
    int starts = 0;

    AppBootstrap::ServicesFactory factory()
    {
        // The lambda keeps a pointer to this Installation, so the Installation must outlive every
        // host or bootstrap that holds the factory. The tests ensure it by declaring the
        // installation first.
        return [this] {
            ++starts;
            AppServicesOptions options;
            options.databasePath = dir.filePath(QStringLiteral("brightlore.db"));
            options.backendBaseUrl = server.baseUrl();
            options.initialAdminPassword = QStringLiteral("admin-pw");
            options.secureStorage = [this] {
                // The next line moves the service out of the storage, so a second start would find
                // it already taken. Reopening first, with the same keys, gives each start a
                // service of its own over one key store.
                storage.reopen(storage.keys);
                return std::move(storage.service);
            };
            return AppServices::create(options);
        };
    }
};

// Makes a factory whose task fails with whatever `thrower` throws. The function is held by value
// in the lambda, so a test may pass a temporary.
AppBootstrap::ServicesFactory failingWith(std::function<void()> thrower)
{
    return [thrower]() -> QCoro::Task<std::unique_ptr<AppServices>> {
        thrower();
        // This makes the lambda a coroutine, though it is not reached when `thrower` throws. The
        // exception is then stored in the task and comes out where the task is awaited; without
        // this line it would leave the factory call itself.
        co_return std::unique_ptr<AppServices>();
    };
}

// Returns once the status is anything but Starting, so callers still check which outcome it was.
// On a timeout the macro records the failure and returns from this helper only; the calling test
// goes on to its next line.
void waitUntilSettled(AppBootstrap *bootstrap)
{
    QTRY_VERIFY_WITH_TIMEOUT(bootstrap->status() != AppBootstrap::Starting, kHangLimitMs);
}

// A file that cannot be opened gives an empty array, the same as an empty file, so a comparison
// means something only against contents known not to be empty.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A good database file with one user besides the administrator.
void writeDatabaseWith(const QString &path, const QString &user) { BackupChooserFixture::writeDatabaseWith(path, user); }

// Breaks the database at `path` the way `kind` says.
void breakDatabase(const QString &path, const QString &kind)
{
    if (kind == QLatin1String("damaged")) {
        // The schema page overwritten: SQLite finds the file malformed.
        QFile file(path);
        // ReadWrite keeps the existing contents; WriteOnly alone would cut the file to nothing
        // before the seek.
        QVERIFY(file.open(QIODevice::ReadWrite));
        // SQLite's file header takes the first 100 bytes. Leaving it whole keeps the file
        // recognisable as a database, so the start reports damage and not a foreign file; bytes
        // 100 to 3099 are overwritten.
        QVERIFY(file.seek(100));
        file.write(QByteArray(3000, '\x5a'));
    } else if (kind == QLatin1String("not a database")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The line is 48 bytes long, so the file becomes 4800 bytes of plain text. It lacks
        // SQLite's header at the front, which is what sets this kind apart from "damaged".
        file.write(QByteArray("These are my notes, saved under the wrong name.\n").repeated(100));
    } else {
        // Any other kind lands here; the rows use "newer version". The file stays a valid database
        // and only its version number is raised. The connection closes at the end of this block,
        // before the caller reads the file's bytes.
        SQLite::Database raw(path.toStdString(), SQLite::OPEN_READWRITE);
        raw.exec("PRAGMA user_version = 99");
    }
}

QStringList userNames(const QString &path) { return BackupChooserFixture::userNames(path); }

// The users a way out leaves: the restored copy's beside the administrator
// the start makes, or the administrator alone in a fresh file.
QStringList usersAfter(const QString &choice)
{
    if (choice == QLatin1String("restore previous"))
        return {QStringLiteral("admin"), QStringLiteral("kept-at-last-restore")};
    if (choice == QLatin1String("restore backup"))
        return {QStringLiteral("admin"), QStringLiteral("from-the-backup")};
    // Reached by "start fresh" and also by the longer choices "save, then start fresh" and
    // "refused backup, then start fresh", which end in a fresh file as well.
    return {QStringLiteral("admin")};
}

// The database files set aside in a folder, their journal files left out.
QStringList setAside(const QString &folder)
{
    QStringList aside = QDir(folder).entryList({QStringLiteral("brightlore.db.unusable-*")}, QDir::Files);
    // The pattern above also matches the journal files that move along with a database: a name
    // ending in "-wal" or "-shm" is dropped, so one database set aside counts as one entry.
    aside.removeIf([](const QString &name) { return name.endsWith(QLatin1String("-wal")) || name.endsWith(QLatin1String("-shm")); });
    return aside;
}
} // namespace

// Qt Test runs the slots in the order declared and feeds each test from the slot of the same name
// with "_data", where there is one. The tests share process-wide objects (log key, snack bar,
// navigator, restart handler), so a test must not rely on the state another one left there.
class TestAppBootstrap : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The graphics API can only be chosen before the first window is created, hence here and
        // not in a test. The software renderer needs no graphics hardware.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        // Enter presses a focused button, as in the program.
        KeyboardActivation::install();
    }
    // Runs before every test and every data row. Signing in activates the log key for the whole
    // process, so without this a key could carry over into the next test.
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
    void damagedWhileRunningOffersWaysOut_data();
    void damagedWhileRunningOffersWaysOut();
    void resetKeyStoreIsToldOnce();
};

// The window as the program loads it, with its context objects.
template <typename Host>
void loadMainWindow(QQmlApplicationEngine &engine, AppLocalizations &l10n, Host &host)
{
    // The import path and the context properties are set before load(), because the window's
    // bindings are evaluated while it loads. The engine does not own `l10n` and `host`; both must
    // outlive it.
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.rootContext()->setContextProperty(QStringLiteral("l10n"), &l10n);
    engine.rootContext()->setContextProperty(QStringLiteral("appHost"), &host);
    engine.rootContext()->setContextProperty(QStringLiteral("snackBarHost"), &SnackBarHost::instance());
    engine.rootContext()->setContextProperty(QStringLiteral("navigator"), &PageNavigator::instance());
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/Main.qml")));
}

// The same window, shown; null when it did not load.
template <typename Host>
QQuickWindow *showMainWindow(QQmlApplicationEngine &engine, AppLocalizations &l10n, Host &host)
{
    loadMainWindow(engine, l10n, host);
    // A failed load leaves the list of root objects empty, and a root of another type casts to
    // null. Either way the caller gets null and has to check it.
    auto *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (window)
        window->show();
    return window;
}

void TestAppBootstrap::failureText_data()
{
    QTest::addColumn<AppBootstrap::ServicesFactory>("factory");
    QTest::addColumn<QString>("text");

    // The two kinds of exception differ in the text shown: a StateError gets "Bad state: " between
    // the prefix and its message, an AppException only the prefix.
    QTest::newRow("state error") << failingWith([] { throw StateError(QStringLiteral("Database is closed.")); })
                                 << "Failed to start app: Bad state: Database is closed.";
    QTest::newRow("other failure") << failingWith([] { throw AppException(QStringLiteral("Disk full.")); })
                                   << "Failed to start app: Disk full.";
    // No admin password configured anywhere: the installation must supply one.
    QTest::newRow("no admin password") << AppBootstrap::ServicesFactory([] {
        // The administrator password is left out of the options, and failureText() clears the
        // environment variable too. The expected text speaks of the password and not of the
        // unusable folder, so the row also fixes which of the two is reported.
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

    // A value set in the environment of whoever runs the tests would supply the password, and the
    // "no admin password" row would not fail as expected.
    qunsetenv("BRIGHTLORE_INITIAL_ADMIN_PASSWORD");
    AppLocalizations l10n;
    AppBootstrap bootstrap(factory, l10n);
    // A new bootstrap already reports Starting, before start() is called. Waiting for it to settle
    // without calling start() would therefore only run into the time limit.
    QCOMPARE(bootstrap.status(), AppBootstrap::Starting);
    bootstrap.start();
    waitUntilSettled(&bootstrap);
    QCOMPARE(bootstrap.status(), AppBootstrap::Failed);
    // Only the beginning is compared, so a row need not spell out whatever may follow its text.
    QVERIFY2(bootstrap.errorText().startsWith(text), qPrintable(bootstrap.errorText()));
    QVERIFY(!bootstrap.app());
}

void TestAppBootstrap::failureShownInWindow()
{
    AppLocalizations l10n;
    RestartHost host(failingWith([] { throw StateError(QStringLiteral("Schema upgrade failed.")); }), l10n);
    QQmlApplicationEngine engine;
    // The window is loaded before host.start(), so that the spinner can be seen first and the
    // error screen has to replace it in a window already open.
    loadMainWindow(engine, l10n, host);
    QCOMPARE(engine.rootObjects().size(), 1);
    QObject *window = engine.rootObjects().first();
    QCOMPARE(window->property("title").toString(), QStringLiteral("Brightlore"));
    // Before the services are asked for, the spinner shows.
    QVERIFY(window->findChild<QObject *>(QStringLiteral("startup_spinner")));

    host.start();
    waitUntilSettled(host.bootstrap());
    auto *content = window->findChild<QObject *>(QStringLiteral("app_content"));
    QVERIFY(content);
    // The screen is looked up again on each call, because the item inside the content changes with
    // the status. An item not there yet gives null, which lets the wait below poll again.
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
    // The global context must point at this very application's objects, not merely at some
    // objects, so the addresses are compared.
    QCOMPARE(AppContext::services(), &app->services());
    QCOMPARE(AppContext::auth(), app->auth());
    QCOMPARE(AppContext::settings(), app->settings());
    QCOMPARE(AppContext::l10n(), &l10n);
    // A second start of the same bootstrap does not build services again.
    host.bootstrap()->start();
    host.start();
    // Gives a start that was only queued the chance to run before the calls are counted.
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
    // QPointers turn null when their object is destroyed, which is how the end of the old
    // bootstrap and its database is seen below. `first` is a plain pointer and must not be used
    // once the restart has run.
    QPointer<AppBootstrap> firstBootstrap = host.bootstrap();
    BrightloreApp *first = firstBootstrap->app();
    // Settings may arrive after the status has become Running. The locale is changed further down,
    // so the test first waits until there are settings to change.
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
    // The restart forgets the sign-in as a whole: the log key was active a few lines above and
    // must be off again, though it lives outside the tree being rebuilt.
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
        // The host is built but not started, so the factory has not run. Leaving the block
        // destroys the host before restartApp() is called, and a count of 0 then shows that
        // nothing was built on its behalf.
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
    QQuickWindow *window = showMainWindow(engine, l10n, host);
    QVERIFY(window);
    host.start();

    auto welcome = [window]() -> QQuickItem * {
        return PageView::findItem(window->contentItem(), QStringLiteral("welcome_page"));
    };
    QTRY_VERIFY_WITH_TIMEOUT(welcome(), kHangLimitMs);
    QPointer<QQuickItem> firstPage = welcome();
    auto *field = firstPage->findChild<QObject *>(QStringLiteral("login_username"));
    field->setProperty("text", QStringLiteral("typed before the restart"));
    // The typed text and this extra page are the two traces the restart has to wipe; the checks on
    // the empty field and the stack depth of 1 look for them.
    PageNavigator::instance().push(QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/StartupScreen.qml")));

    RestartWidget::restartApp();
    // The old page must be gone before a new one is looked for, or welcome() could still return
    // the old page and the checks would run on it.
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
    // Three kinds of broken file times three ways out make nine rows, named for example "damaged,
    // restore backup".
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
    // Taken after the breaking and before the start. It is the reference for two checks: that the
    // failed start left the file alone, and that the copy set aside is the same byte for byte.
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
    // The old bootstrap must be gone first. It has already settled as Failed, so waiting on it
    // would return at once and the status check would see the old failure instead of the new
    // start.
    QTRY_VERIFY_WITH_TIMEOUT(!before, kHangLimitMs);
    waitUntilSettled(host.bootstrap());
    QCOMPARE(host.bootstrap()->status(), AppBootstrap::Running);

    const QStringList users = userNames(db);
    QCOMPARE(users, usersAfter(choice));
    // Nothing is deleted: the file in the way is kept beside, as it was,
    // and so are the copies it was restored from.
    // (Its journal files, when it has them, go with it under the same name.)
    const QStringList aside = setAside(installation.dir.path());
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
    // No ".previous" copy is written beside the file, which is why the view must hide that one way
    // out further down.
    writeDatabaseWith(db, QStringLiteral("today"));
    breakDatabase(db, QStringLiteral("not a database"));
    const QByteArray broken = fileBytes(db);
    AppLocalizations l10n;
    RestartHost host(installation.factory(), l10n);
    QQmlApplicationEngine engine;
    QQuickWindow *window = showMainWindow(engine, l10n, host);
    QVERIFY(window);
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
    // The failure text may not exist at the first poll, so its presence is tested before its
    // visibility.
    QTRY_VERIFY_WITH_TIMEOUT(find("startup_recovery_failure") && find("startup_recovery_failure")->isVisible(),
                             kHangLimitMs);
    QVERIFY(find("startup_recovery_failure")->property("text").toString().contains(QStringLiteral("cannot be restored")));
    QCOMPARE(fileBytes(db), broken);
    QVERIFY(QDir(installation.dir.path()).entryList({QStringLiteral("brightlore.db.unusable-*")}, QDir::Files).isEmpty());
}

void TestAppBootstrap::recoveryPickerByKeyboard_data() { BackupChooserFixture::addKeyRows(); }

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
    // Made before the window, so that the documents folder already is the fixture's when the
    // chooser opens in it. The next line confirms that the redirection took effect.
    BackupChooserFixture backups;
    QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation), backups.documents);

    AppLocalizations l10n;
    l10n.setLocale(QLocale(language));
    RestartHost host(installation.factory(), l10n);
    QQmlApplicationEngine engine;
    QQuickWindow *window = showMainWindow(engine, l10n, host);
    QVERIFY(window);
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
    // Qt Quick Controls sets visualFocus only when the focus came by way of the keyboard. Active
    // focus alone would leave the user without a visible mark on the button.
    QVERIFY(window->activeFocusItem()->property("visualFocus").toBool());
    QTest::keyClick(window, Qt::Key_Space);
    QObject *chooser = nullptr;
    // The assignment inside the condition repeats the search at each poll, so a chooser created
    // only when the button is pressed is still found.
    QTRY_VERIFY_WITH_TIMEOUT((chooser = window->findChild<QObject *>(QStringLiteral("startup_backup_chooser")))
                                 && chooser->property("opened").toBool(),
                             kHangLimitMs);
    QCOMPARE(chooser->property("currentFolder").toUrl(), QUrl::fromLocalFile(backups.documents));
    auto *list = chooser->findChild<QQuickItem *>(QStringLiteral("file_chooser_list"));
    auto *accept = chooser->findChild<QQuickItem *>(QStringLiteral("file_chooser_accept"));
    auto *reject = chooser->findChild<QQuickItem *>(QStringLiteral("file_chooser_reject"));
    QVERIFY(list && accept && reject);
    QCOMPARE(chooser->property("title").toString(), l10n.text(QStringLiteral("dbRecoveryPickBackup")));
    QCOMPARE(accept->property("text").toString(), l10n.text(QStringLiteral("chooserOpen")));
    QCOMPARE(reject->property("text").toString(), l10n.text(QStringLiteral("chooserCancel")));
    QTRY_VERIFY(list->hasActiveFocus());

    const QUrl chosen = BackupChooserFixture::pressKeys(window, chooser, keys);
    QVERIFY(!chosen.isEmpty());
    // Checks that the keys picked the file this row means, before the restore is judged. A wrong
    // pick then shows up here and not as a wrong list of users at the end.
    QCOMPARE(userNames(chosen.toLocalFile()), QStringList{restored});

    QTRY_VERIFY_WITH_TIMEOUT(!failed, kHangLimitMs);
    waitUntilSettled(host.bootstrap());
    QCOMPARE(host.bootstrap()->status(), AppBootstrap::Running);
    QCOMPARE(userNames(db), (QStringList{QStringLiteral("admin"), restored}));
}

void TestAppBootstrap::damagedWhileRunningOffersWaysOut_data()
{
    QTest::addColumn<QString>("language");
    // The test reads this text in parts: "save" or "refused" at the front adds a step, and the way
    // out taken last is matched as a whole. "save, then start fresh" runs the saving block,
    // matches neither restore, and so ends by starting fresh.
    QTest::addColumn<QString>("choice");
    QTest::newRow("en, save what reads, then set aside") << "en" << "save, then start fresh";
    QTest::newRow("zh, save what reads, then set aside") << "zh" << "save, then start fresh";
    QTest::newRow("en, restore previous by keyboard") << "en" << "restore previous";
    QTest::newRow("zh, restore a backup") << "zh" << "restore backup";
    QTest::newRow("zh, a refused backup, then start fresh") << "zh" << "refused backup, then start fresh";
}

// A page of the database found damaged while the application runs: the
// window says so in the user's language and offers the start-up screen's
// ways out over the running application, and saving what can still be read.
// Each way out starts again on the file now in place; the damaged file is
// kept beside it as it was.
void TestAppBootstrap::damagedWhileRunningOffersWaysOut()
{
    QFETCH(QString, language);
    QFETCH(QString, choice);

    Installation installation;
    const QString db = installation.dir.filePath(QStringLiteral("brightlore.db"));
    // Saving what reads takes a while on a file of some 15 MB: long enough
    // to see the window go on meanwhile.
    const bool saving = choice.startsWith(QLatin1String("save"));
    DamagedDatabase::write(db, 3, saving ? 100000 : 3000);
    writeDatabaseWith(db + QStringLiteral(".previous"), QStringLiteral("kept-at-last-restore"));
    const QString backup = installation.dir.filePath(QStringLiteral("backup.db"));
    writeDatabaseWith(backup, QStringLiteral("from-the-backup"));
    const DamagedDatabase::Page page = DamagedDatabase::leafOf(db, QStringLiteral("chat_messages"), 1);
    QVERIFY(page.rows > 0);
    // Counted while the file is still whole. It is the baseline for the saved copy, and could not
    // be had from the file once the page is overwritten.
    const qint64 messages = DamagedDatabase::rowCount(db, QStringLiteral("chat_messages"));

    AppLocalizations l10n;
    RestartHost host(installation.factory(), l10n);
    QQmlApplicationEngine engine;
    QQuickWindow *window = showMainWindow(engine, l10n, host);
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    host.start();
    waitUntilSettled(host.bootstrap());
    QPointer<AppBootstrap> running = host.bootstrap();
    QCOMPARE(running->status(), AppBootstrap::Running);
    BrightloreApp *app = running->app();
    QTRY_VERIFY_WITH_TIMEOUT(app->settings()->hasSettings(), kHangLimitMs);
    // The English rows store nothing; the check below confirms that the language was English
    // already.
    if (language == QLatin1String("zh"))
        app->settings()->updateLocale(QStringLiteral("zh"));
    QCOMPARE(l10n.languageCode(), language);
    QQuickItem *root = window->contentItem();
    // Climbs to the topmost item, so that the search also covers what is drawn over the page, such
    // as the dialog.
    while (root->parentItem())
        root = root->parentItem();
    const auto find = [&](const char *name) -> QQuickItem * {
        return PageView::findItem(root, QString::fromLatin1(name));
    };
    QVERIFY(!window->findChild<QObject *>(QStringLiteral("database_damaged_dialog")));

    // The disk damages a page of the messages; the next read of them meets it.
    DamagedDatabase::overwritePage(db, page.number);
    // Damage goes unnoticed until the page is read. The read both throws to its caller and sets
    // off the dialog awaited below.
    QVERIFY_THROWS_EXCEPTION(DatabaseUnusableError, app->services().database().getMessagesForSession(1));
    QObject *dialog = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((dialog = window->findChild<QObject *>(QStringLiteral("database_damaged_dialog")))
                                 && dialog->property("opened").toBool(),
                             kHangLimitMs);
    // Damage met while running does not change the status; it is told by a flag of its own. Code
    // that looks only at the status would not notice it.
    QCOMPARE(running->status(), AppBootstrap::Running);
    QVERIFY(running->damagedWhileRunning());
    QCOMPARE(running->databasePath(), db);
    QCOMPARE(find("startup_recovery_error")->property("text").toString(), l10n.text(QStringLiteral("dbDamagedText")));
    // Guards the line above: if the lookup gave back the key itself for a text it lacks, both
    // sides would match and prove nothing.
    QVERIFY(l10n.text(QStringLiteral("dbDamagedText")) != QStringLiteral("dbDamagedText"));
    QVERIFY(find("startup_restore_previous")->isVisible());
    QVERIFY(find("startup_restore_backup")->isVisible());
    QVERIFY(find("startup_start_fresh")->isVisible());
    QVERIFY(!find("startup_retry")->isVisible());
    // The first way out has the keyboard.
    QTRY_COMPARE_WITH_TIMEOUT(window->activeFocusItem(), find("startup_restore_previous"), kHangLimitMs);

    if (saving) {
        // The folder is deleted at the end of this block, so the checks on the saved copy have to
        // stay inside it. Lying outside the installation, the copy cannot be mixed up with the
        // files there.
        QTemporaryDir elsewhere;
        const QString target = elsewhere.filePath(QStringLiteral("saved.db"));
        find("database_damaged_path")->setProperty("text", target);
        // The copy is read on a worker thread: the window's thread goes on
        // handling events and drawing (the busy indicator turns) meanwhile.
        int ticksWhileSaving = 0;
        int framesWhileSaving = 0;
        QTimer ticker;
        // With an interval of 0 the timer fires whenever the event loop comes round, so a blocked
        // window thread would show as no ticks at all.
        ticker.setInterval(0);
        // Ticks and frames count only while the save is under way; those before and after it would
        // prove nothing about the window staying responsive.
        connect(&ticker, &QTimer::timeout, this, [&] { ticksWhileSaving += app->savingDatabase() ? 1 : 0; });
        connect(window, &QQuickWindow::frameSwapped, this, [&] { framesWhileSaving += app->savingDatabase() ? 1 : 0; });
        ticker.start();
        QQuickItem *save = find("database_damaged_save");
        QMetaObject::invokeMethod(save, "clicked");
        // Checked before the event loop turns again: the click itself must mark the save as
        // running and disable the button, so a second click cannot start another save.
        QVERIFY(app->savingDatabase());
        QVERIFY(!save->isEnabled());
        QVERIFY(find("database_damaged_busy")->isVisible());
        QVERIFY(find("database_damaged_outcome")->property("text").toString().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!find("database_damaged_outcome")->property("text").toString().isEmpty(),
                                 kHangLimitMs);
        ticker.stop();
        // The window outlives this block, but the handler writes to a counter declared in it. Left
        // connected, the next frame would write to a variable that no longer exists.
        disconnect(window, &QQuickWindow::frameSwapped, this, nullptr);
        QVERIFY2(ticksWhileSaving > 0 && framesWhileSaving > 0,
                 qPrintable(QStringLiteral("%1 ticks, %2 frames").arg(ticksWhileSaving).arg(framesWhileSaving)));
        QVERIFY(save->isEnabled());
        QVERIFY(!find("database_damaged_busy")->isVisible());
        const QString outcome = find("database_damaged_outcome")->property("text").toString();
        QCOMPARE(outcome, l10n.text(QStringLiteral("databaseLostSaved")).arg(target) + u' '
                              + l10n.salvageNote(page.rows, {}, false));
        QVERIFY2(outcome.contains(QString::number(page.rows)), qPrintable(outcome));
        QCOMPARE(DamagedDatabase::integrity(target), QStringLiteral("ok"));
        // Only the rows on the overwritten page may be missing. With 500 messages, 40 of them on
        // that page, the copy must hold 460.
        QCOMPARE(DamagedDatabase::rowCount(target, QStringLiteral("chat_messages")), messages - page.rows);
    }
    if (choice.startsWith(QLatin1String("refused"))) {
        // Refused before anything is closed or moved: the application runs on.
        running->restoreBackup(QUrl::fromLocalFile(db + QStringLiteral(".nothing-here")));
        QTRY_VERIFY_WITH_TIMEOUT(find("startup_recovery_failure")->isVisible(), kHangLimitMs);
        // The refusal must leave the application usable: its connection stays open, and a read
        // that does not touch the damaged page still works.
        QVERIFY(!app->services().database().isClosed());
        QVERIFY(running);
        QCOMPARE(app->services().database().select(QStringLiteral("SELECT * FROM chat_sessions")).size(), size_t(1));
    }
    if (choice == QLatin1String("restore previous"))
        QTest::keyClick(window, Qt::Key_Space);
    else if (choice == QLatin1String("restore backup"))
        running->restoreBackup(QUrl::fromLocalFile(backup));
    else
        QMetaObject::invokeMethod(find("startup_start_fresh"), "clicked");

    // From here on `app` points at a destroyed application; what follows goes through the host or
    // reads the files directly.
    QTRY_VERIFY_WITH_TIMEOUT(!running, kHangLimitMs);
    waitUntilSettled(host.bootstrap());
    QCOMPARE(host.bootstrap()->status(), AppBootstrap::Running);
    QVERIFY(!host.bootstrap()->damagedWhileRunning());
    const QStringList users = userNames(db);
    QCOMPARE(users, usersAfter(choice));
    // Nothing is deleted: the damaged file is kept beside, damage and all.
    const QStringList aside = setAside(installation.dir.path());
    QCOMPARE(aside.size(), 1);
    const QString kept = installation.dir.filePath(aside.first());
    // Only a page of the messages was overwritten, so the users can still be counted in the
    // damaged file.
    QCOMPARE(DamagedDatabase::rowCount(kept, QStringLiteral("users")), qint64(4));
    QVERIFY(DamagedDatabase::integrity(kept) != QStringLiteral("ok"));
}

void TestAppBootstrap::resetKeyStoreIsToldOnce()
{
    // A key store this user can no longer read is set aside at start; the
    // user hears of it once, in the screens' language.
    Installation installation;
    {
        // The inner block closes the file, which writes out its contents before the first start
        // reads the store.
        QFile store(installation.storage.storePath());
        QVERIFY(store.open(QIODevice::WriteOnly | QIODevice::Truncate));
        store.write("BLSS2K not a store file at all");
    }
    // The snack bar host is shared by the whole process, so a message left from an earlier test
    // could be taken for this one.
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
    // Waits for the second call of the factory first. The old bootstrap is already Running, so
    // waiting for it to settle could return before the restart has begun.
    QTRY_COMPARE_WITH_TIMEOUT(installation.starts, 2, kHangLimitMs);
    waitUntilSettled(host.bootstrap());
    drainEvents();
    QVERIFY(SnackBarHost::instance().current().isEmpty());
    // A message might also be waiting behind another, so the queue is checked as well as the one
    // on show.
    QVERIFY(SnackBarHost::instance().queued().isEmpty());
}

// The test class is declared in a source file, so the code moc generates for it is included after
// it; without that its meta-object would be undefined and the program would not link.
QTEST_MAIN(TestAppBootstrap)
#include "tst_app_bootstrap.moc"
