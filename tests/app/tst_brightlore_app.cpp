/*
 * Runs the application's services, sign-in gate and QML frame together and checks what a user
 * gets: the page for a role, the language of the texts, and a way to rescue the data when the
 * database file vanishes under an open session. The table-driven tests take their rows from a slot
 * of the same name ending in _data. The window tests choose software rendering first, then load
 * the frame with the running application as its "app" property and find items by object name. Much
 * of the work finishes in the event loop, so results that arrive later are awaited with the QTRY
 * macros before the next step relies on them.
 */
#include "ui/pages/page_fixture.h"

#include "db/app_database.h"
#include "services/shell/log_crypto_service.h"
#include "services/shell/settings_repository.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"

#include <QQmlExpression>
#include <QSignalSpy>
#include <QtQml/QQmlExtensionPlugin>

// References the plugin class of the statically linked QML module so that the linker keeps it; the
// qrc:/qt/qml/Brightlore pages used below belong to that module.
Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

using Page = AuthGate::Page;

namespace {
// Only the role varies between callers; the id and the name are fixed filler that the page choice
// is not tested on.
User userWithRole(const QString &role)
{
    User u;
    u.id = 1;
    u.username = QStringLiteral("someone");
    u.role = role;
    return u;
}

// The database lives inside `dir`, which deletes its folder when destroyed, so the caller must
// keep `dir` alive longer than the returned services.
std::unique_ptr<AppServices> makeServices(QTemporaryDir &dir, TempSecureStorage &storage, const QString &backend)
{
    AppServicesOptions options;
    options.databasePath = dir.filePath(QStringLiteral("brightlore.db"));
    options.backendBaseUrl = backend;
    options.initialAdminPassword = QStringLiteral("admin-pw");
    // Captured by reference, so `storage` must still exist when the callback runs. The service is
    // moved out, which means one storage object can supply one set of services and no more.
    options.secureStorage = [&storage] { return std::move(storage.service); };
    return runTask(AppServices::create(options));
}
} // namespace

class TestBrightloreApp : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function and again before each data row. The log crypto
    // service is one instance for the whole process, so state left by one row would otherwise
    // reach the next.
    void init() { LogCryptoService::instance().clear(); }

    void routesByRole_data();
    void routesByRole();
    void gateFollowsSignInAndSignOut();
    void languageFromStoredLocaleOrSystem_data();
    void languageFromStoredLocaleOrSystem();
    void toolkitTextsFollowLanguage();
    void frameShowsGatePageAndPushedPages();
    void settingsPageOpensFromWelcomeAndGoesBack();
    void databaseGoneDialogSavesWhatIsOpen_data();
    void databaseGoneDialogSavesWhatIsOpen();
    void databaseGoneDialogComesBackUntilSaved_data();
    void databaseGoneDialogComesBackUntilSaved();
};

void TestBrightloreApp::routesByRole_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QString>("role");
    QTest::addColumn<Page>("page");
    QTest::addColumn<QString>("file");

    // With signedIn false no user is built at all, so the role text in this row is never used.
    QTest::newRow("nobody") << false << "" << Page::Welcome << "WelcomePage.qml";
    QTest::newRow("admin") << true << "admin" << Page::AdminHome << "AdminHomePage.qml";
    QTest::newRow("teacher") << true << "teacher" << Page::TeacherHome << "TeacherHomePage.qml";
    QTest::newRow("pending") << true << "teacher_pending" << Page::TeacherPending << "TeacherPendingPage.qml";
    // Rejected and pending teachers share one page; the page tells them apart by the role it is
    // handed, see gateFollowsSignInAndSignOut.
    QTest::newRow("rejected") << true << "teacher_rejected" << Page::TeacherPending << "TeacherPendingPage.qml";
    QTest::newRow("student") << true << "student" << Page::StudentHome << "StudentHomePage.qml";
    QTest::newRow("other word") << true << "parent" << Page::StudentHome << "StudentHomePage.qml";
    // Roles are matched exactly, without folding case or trimming. "ADMIN" and "admin " are
    // therefore unknown words and lead to the student home, never to the admin home.
    QTest::newRow("ADMIN in capitals") << true << "ADMIN" << Page::StudentHome << "StudentHomePage.qml";
    QTest::newRow("admin with blank") << true << "admin " << Page::StudentHome << "StudentHomePage.qml";
    QTest::newRow("empty role") << true << "" << Page::StudentHome << "StudentHomePage.qml";
}

void TestBrightloreApp::routesByRole()
{
    QFETCH(bool, signedIn);
    QFETCH(QString, role);
    QFETCH(Page, page);
    QFETCH(QString, file);

    // The first branch is spelled out as an optional because a plain User and nullopt have no
    // common type for the conditional operator.
    const std::optional<User> user = signedIn ? std::optional<User>(userWithRole(role)) : std::nullopt;
    QCOMPARE(AuthGate::pageFor(user), page);
    // The same resource is written in two ways: QUrl needs the qrc: scheme, while QFile below
    // needs the ":/" prefix.
    QCOMPARE(AuthGate::urlOf(page), QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/") + file));
    // Every page the gate can choose exists in the module.
    QVERIFY(QFile::exists(QStringLiteral(":/qt/qml/Brightlore/pages/") + file));
}

void TestBrightloreApp::gateFollowsSignInAndSignOut()
{
    AppFixture f;
    // The account must be known to the test server before the login; its role is what the gate
    // later sees.
    f.server.addAccount("penny", "pw", "teacher_pending");
    AuthGate gate(f.app->auth());
    // Connected before the first login, so the counts below start from the welcome page: 1 after
    // signing in, still 1 after the refresh, 2 after signing out.
    QSignalSpy changed(&gate, &AuthGate::pageChanged);
    QCOMPARE(gate.page(), Page::Welcome);

    QVERIFY(runTask(f.app->auth()->login(QStringLiteral("penny"), QStringLiteral("pw"))));
    QCOMPARE(gate.page(), Page::TeacherPending);
    // The role travels to the page as a property, since the page's address alone does not say
    // whether the teacher is pending or rejected.
    QCOMPARE(gate.pageProperties().value(QStringLiteral("role")).toString(), QStringLiteral("teacher_pending"));
    QCOMPARE(changed.count(), 1);

    // A notification that changes neither page nor role does not rebuild the page.
    f.app->auth()->refreshCurrentUser();
    QCOMPARE(changed.count(), 1);

    runTask(f.app->auth()->logout());
    QCOMPARE(gate.page(), Page::Welcome);
    QCOMPARE(changed.count(), 2);

    // The local administrator (backend refuses the name) gets the admin home.
    QVERIFY(runTask(f.app->auth()->login(QStringLiteral("admin"), QStringLiteral("admin-pw"))));
    QCOMPARE(gate.page(), Page::AdminHome);
}

void TestBrightloreApp::languageFromStoredLocaleOrSystem_data()
{
    // The column is an optional so that a row can tell "nothing stored" from "only blanks stored";
    // both must end at the system's language.
    QTest::addColumn<std::optional<QString>>("stored");
    QTest::addColumn<QString>("system");
    QTest::addColumn<QString>("expected");

    // The stored value is trimmed before use: " zh " counts as "zh" and wins over the English
    // system.
    QTest::newRow("stored zh with blanks") << std::optional<QString>(QStringLiteral(" zh ")) << "en_US" << "zh";
    QTest::newRow("stored en over Chinese system") << std::optional<QString>(QStringLiteral("en")) << "zh_CN"
                                                   << "en";
    QTest::newRow("blank stored: system") << std::optional<QString>(QStringLiteral("   ")) << "zh_CN" << "zh";
    QTest::newRow("none stored: system") << std::optional<QString>() << "zh_CN" << "zh";
    // Only the language part of the system locale counts, so zh_TW gives the same "zh" as zh_CN. A
    // language without texts of its own, as fr_FR in the next row, falls back to English.
    QTest::newRow("traditional Chinese system") << std::optional<QString>() << "zh_TW" << "zh";
    QTest::newRow("French system: English") << std::optional<QString>() << "fr_FR" << "en";
    QTest::newRow("British system") << std::optional<QString>() << "en_GB" << "en";
}

void TestBrightloreApp::languageFromStoredLocaleOrSystem()
{
    QFETCH(std::optional<QString>, stored);
    QFETCH(QString, system);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    TempSecureStorage storage;
    auto services = makeServices(dir, storage, QStringLiteral("http://127.0.0.1:9"));
    // Must be stored before the services are moved into the application below; after that move
    // `services` is empty.
    services->settingsRepository().updateLocale(stored);
    AppLocalizations l10n;
    // Declared after l10n, so it is destroyed first and the localizations outlive the application
    // that uses them.
    BrightloreApp app(std::move(services), l10n, QLocale(system));
    // Before the settings row has arrived the system's language applies.
    QCOMPARE(l10n.languageCode(), BrightloreApp::activeLocale(std::nullopt, QLocale(system)).name().left(2));
    // The settings row arrives through the event loop. In the row " zh " over en_US the language
    // is "en" at the check above and "zh" once this wait ends.
    QTRY_VERIFY(app.settings()->hasSettings());
    QCOMPARE(l10n.languageCode(), expected);
    // Checks a real text as well as the code, so that a changed language code with the old texts
    // still loaded would fail.
    QCOMPARE(l10n.text(QStringLiteral("appTitle")),
             expected == QLatin1String("zh") ? QStringLiteral("晓光学伴") : QStringLiteral("Brightlore"));
}

void TestBrightloreApp::toolkitTextsFollowLanguage()
{
    AppFixture f;
    // Looks the text up as Qt's own dialogs do. Without a matching translation, translate()
    // returns the source text, so "Cancel" is the result when no Chinese catalogue is active.
    const QString english = QCoreApplication::translate("QPlatformTheme", "Cancel");
    QCOMPARE(english, QStringLiteral("Cancel"));
    f.app->settings()->updateLocale(QStringLiteral("zh"));
    QCOMPARE(f.l10n.languageCode(), QStringLiteral("zh"));
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
    // Clears the stored choice, which brings back the language from the start of the test. The
    // check that follows shows that the Chinese toolkit texts are gone again, not just outvoted in
    // the application's own texts.
    f.app->settings()->updateLocale(std::nullopt);
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
}

void TestBrightloreApp::frameShowsGatePageAndPushedPages()
{
    // Qt wants the graphics API chosen before a window is constructed, so this stands ahead of
    // PageView.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    AppFixture f;
    // The view gets a plain pointer and does not own the application. Being declared after the
    // fixture, it is destroyed first, while the object it points to still lives.
    PageView view(f.l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/AppFrame.qml")),
                  {{QStringLiteral("app"), QVariant::fromValue<QObject *>(f.app.get())}});
    auto *gatePage = view.find(QStringLiteral("gate_page"));
    // Reads the loaded item afresh on each call, because signing in or out replaces it. While no
    // page is loaded the result is an empty string, which makes a comparison fail instead of
    // crashing.
    auto currentPage = [&] {
        auto *item = gatePage->property("item").value<QObject *>();
        return item ? item->objectName() : QString();
    };
    QCOMPARE(currentPage(), QStringLiteral("welcome_page"));

    QVERIFY(runTask(f.app->auth()->login(QStringLiteral("admin"), QStringLiteral("admin-pw"))));
    QCOMPARE(currentPage(), QStringLiteral("admin_home_page"));
    QCOMPARE(view.find(QStringLiteral("home_title"))->property("text").toString(), QStringLiteral("Admin - admin"));

    // A page pushed on top stays above the gate's page.
    auto *stack = view.find(QStringLiteral("page_stack"));
    // Goes through the shared navigator, as pages do, and not through the stack directly; the
    // depth of 2 shows that the frame listens to it.
    PageNavigator::instance().push(QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/StartupScreen.qml")));
    QTRY_COMPARE(stack->property("depth").toInt(), 2);

    // Signing out from the admin home returns to the welcome page.
    QQmlExpression pop(qmlContext(stack), stack, QStringLiteral("pop()"));
    pop.evaluate();
    QTRY_COMPARE(stack->property("depth").toInt(), 1);
    // The depth falls to 1 while the transition may still be running, and a click during it can be
    // lost. Waiting for the stack to be idle makes the click reach the button.
    QTRY_VERIFY(!stack->property("busy").toBool());
    view.click(QStringLiteral("sign_out"));
    QTRY_COMPARE(currentPage(), QStringLiteral("welcome_page"));
    QVERIFY(!f.app->auth()->isSignedIn());
}

void TestBrightloreApp::settingsPageOpensFromWelcomeAndGoesBack()
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    AppFixture f;
    QStringList warnings;
    // A message handler is a plain function pointer, so the lambda cannot capture the list. It
    // reaches the list through this static pointer, which must be set before the handler is
    // installed.
    static QStringList *sink = nullptr;
    sink = &warnings;
    // Installed before the view is made, so warnings from loading the frame count as well as those
    // from opening and closing the settings page.
    const auto previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
        if (type == QtWarningMsg && msg.contains(QStringLiteral(".qml")))
            sink->append(msg);
    });
    PageView view(f.l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/AppFrame.qml")),
                  {{QStringLiteral("app"), QVariant::fromValue<QObject *>(f.app.get())}});
    auto *stack = view.find(QStringLiteral("page_stack"));
    view.click(QStringLiteral("open_settings"));
    QTRY_COMPARE(stack->property("depth").toInt(), 2);
    QTRY_VERIFY(stack->findChild<QObject *>(QStringLiteral("settings_page")));
    auto *settingsPage = stack->findChild<QObject *>(QStringLiteral("settings_page"));
    // The page took its services from the running application: the stored settings show.
    auto *timeout = settingsPage->findChild<QObject *>(QStringLiteral("settings_timeout"));
    QVERIFY(timeout);
    // Compared as text, so the check holds whether the control keeps a number or a string; the
    // wait covers settings that arrive after the page opens.
    QTRY_COMPARE(timeout->property("value").toString(), QStringLiteral("60"));
    QTRY_VERIFY(!stack->property("busy").toBool());
    view.click(QStringLiteral("settings_back"));
    QTRY_COMPARE(stack->property("depth").toInt(), 1);
    // Put back before the list is checked, because a failing QVERIFY2 returns from the function at
    // once.
    qInstallMessageHandler(previous);
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'\n')));
}

void TestBrightloreApp::databaseGoneDialogSavesWhatIsOpen_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("save");
    QTest::addColumn<QString>("saved"); // %1: the new file
    const QString enTitle = QStringLiteral("The database file is gone");
    const QString enSave = QStringLiteral("Save to new file");
    const QString enSaved = QStringLiteral("Saved to %1. Restart the application and restore this file.");
    // The second column is a keyword for the test body: "delete" and "folder" have their own
    // branches, and another word means replacement by a second database.
    QTest::newRow("English, file deleted") << "en" << "delete" << enTitle << enSave << enSaved;
    QTest::newRow("English, another file moved over it") << "en" << "replace" << enTitle << enSave << enSaved;
    QTest::newRow("Chinese, folder removed")
        << "zh" << "folder" << QStringLiteral("数据库文件不见了") << QStringLiteral("另存为新文件")
        << QStringLiteral("已保存到 %1。请重新启动程序并恢复该文件。");
}

// The database file deleted or replaced while a session is open: the next
// write is refused, the window says so in the user's language, and what is
// open is saved to a new file that opens as a database with every message.
void TestBrightloreApp::databaseGoneDialogSavesWhatIsOpen()
{
    QFETCH(QString, language);
    QFETCH(QString, change);
    QFETCH(QString, title);
    QFETCH(QString, save);
    QFETCH(QString, saved);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    AppFixture f;
    if (language == QLatin1String("zh"))
        f.app->settings()->updateLocale(QStringLiteral("zh"));
    QCOMPARE(f.l10n.languageCode(), language);

    // A long session with math, as a student leaves it.
    AppDatabase &db = f.app->services().database();
    const QString path = f.dir.filePath(QStringLiteral("brightlore.db"));
    const qint64 session = db.insert(ChatSessionsCompanion::insert(1, 1, QStringLiteral("1.2")));
    // One transaction commits the 300 messages together instead of one by one.
    db.transaction([&] {
        // Even turns are the user's and odd ones the assistant's. arg(i) fills all three places of
        // %1, so turn 7 reads "turn 7: $\frac{7}{2} + x_{7}$"; the last turn is 299, which the
        // check on the saved copy relies on.
        for (int i = 0; i < 300; ++i)
            db.insert(ChatMessagesCompanion::insert(session, i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                                    QStringLiteral("turn %1: $\\frac{%1}{2} + x_{%1}$").arg(i)));
    });

    PageView view(f.l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/AppFrame.qml")),
                  {{QStringLiteral("app"), QVariant::fromValue<QObject *>(f.app.get())}});
    // Climbs to the topmost visual item, so that the search below also covers items that lie
    // beside the page, such as those of a dialog.
    QQuickItem *root = view.window->contentItem();
    while (root->parentItem())
        root = root->parentItem();
    // Searches the page's QObject children first and then the visual tree, since an item can be
    // shown in a window without being a QObject child of the page. The result is null when neither
    // has the name, and nothing is cached, because the dialog appears only later.
    const auto find = [&](const QString &name) -> QObject * {
        if (QObject *o = view.page->findChild<QObject *>(name))
            return o;
        return PageView::findItem(root, name);
    };
    // Made only once needed: hidden, its bold title would still load a face
    // of the UI font.
    QVERIFY(!find(QStringLiteral("database_lost_dialog")));

    if (change == QLatin1String("delete")) {
        // On Unix a deleted file stays readable through a handle that is already open, even though
        // its name is gone.
        QVERIFY(QFile::remove(path));
    } else if (change == QLatin1String("folder")) {
        QVERIFY(QDir(f.dir.path()).removeRecursively());
    } else {
        const QString other = f.dir.filePath(QStringLiteral("other.db"));
        // The temporary database object is destroyed at the end of this statement, so the second
        // file is closed before it is moved.
        AppDatabase(other).createUser(QStringLiteral("someone"), QStringLiteral("h"), QStringLiteral("student"));
        // The system's rename replaces an existing file, whereas QFile::rename refuses to when the
        // target exists.
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
    }
    // The next turn is refused rather than written where nobody reads it.
    bool refused = false;
    // The refusal comes as an exception; catching it here lets the test go on to the dialog.
    try {
        db.insert(ChatMessagesCompanion::insert(session, QStringLiteral("user"), QStringLiteral("lost turn")));
    } catch (const std::exception &) {
        refused = true;
    }
    QVERIFY(refused);
    QTRY_VERIFY(find(QStringLiteral("database_lost_dialog")));
    QObject *dialog = find(QStringLiteral("database_lost_dialog"));
    QTRY_VERIFY(dialog->property("visible").toBool());
    QCOMPARE(dialog->property("title").toString(), title);
    // Cast to an item because visibility, size, focus and position are needed below, not just
    // properties.
    auto *button = qobject_cast<QQuickItem *>(find(QStringLiteral("database_lost_save")));
    QVERIFY(button);
    QCOMPARE(button->property("text").toString(), save);
    auto *field = find(QStringLiteral("database_lost_path"));
    QVERIFY(field);
    // The offered file is a new one beside the user's files.
    QVERIFY(field->property("text").toString().startsWith(QDir::homePath()));
    QVERIFY(!QFile::exists(field->property("text").toString()));

    // A separate folder, because the "folder" row has removed the fixture's own. "rescued" does
    // not exist yet, so saving has to create it.
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("rescued/saved.db"));
    field->setProperty("text", target);
    // An opening dialog may not be laid out yet; with a width of 0 the centre computed for the
    // click would be wrong.
    QTRY_VERIFY(button->isVisible() && button->width() > 0);
    // Save has the keyboard from the start; one row saves by it alone.
    QTRY_VERIFY(button->hasActiveFocus());
    waitForNextFrame(view.window.get());
    if (change == QLatin1String("folder")) {
        QTest::keyClick(view.window.get(), Qt::Key_Space);
    } else {
        // Mouse events take window coordinates. For a button of 120 by 40 the local centre is (60,
        // 20), which mapToScene then shifts by the button's place in the window.
        const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
        QTest::mouseClick(view.window.get(), Qt::LeftButton, {}, centre.toPoint());
    }
    auto *outcome = find(QStringLiteral("database_lost_outcome"));
    QVERIFY(outcome);
    // The text appears once the save has finished, so this wait also guards the opening of the
    // copy below.
    QTRY_COMPARE(outcome->property("text").toString(), saved.arg(target));

    AppDatabase copy(target);
    const std::vector<ChatMessage> messages = copy.getMessagesForSession(session);
    // 300 and not 301: the refused "lost turn" must not turn up in the copy.
    QCOMPARE(messages.size(), size_t(300));
    QCOMPARE(messages.back().content, QStringLiteral("turn 299: $\\frac{299}{2} + x_{299}$"));
}

void TestBrightloreApp::databaseGoneDialogComesBackUntilSaved_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("named"); // what a refused write says, %1: the file
    const QString enGone = QStringLiteral("The database file \"%1\" was deleted, moved or replaced while the "
                                          "application was running");
    // The expected texts are beginnings: the body fills in the path and compares with startsWith,
    // so the message may continue after them.
    QTest::newRow("English, another file moved over it") << "en" << "moved-over" << enGone;
    QTest::newRow("English, file deleted") << "en" << "deleted" << enGone;
    QTest::newRow("Chinese, another file moved over it")
        << "zh" << "moved-over" << QStringLiteral("应用运行时，数据库文件“%1”被删除、移动或替换");
    QTest::newRow("English, a copy put over it in place")
        << "en" << "copied-over"
        << QStringLiteral("The database file \"%1\" was overwritten by another copy while the application was running");
}

// The gone dialog closed with Esc comes back at the next refused write
// until what is open is saved, and every refused write names the file
// rather than the engine's "constraint failed". A copy put over the file in
// place is said as such, with nothing to save.
void TestBrightloreApp::databaseGoneDialogComesBackUntilSaved()
{
    QFETCH(QString, language);
    QFETCH(QString, change);
    QFETCH(QString, named);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    AppFixture f;
    if (language == QLatin1String("zh"))
        f.app->settings()->updateLocale(QStringLiteral("zh"));
    QCOMPARE(f.l10n.languageCode(), language);
    AppDatabase &db = f.app->services().database();
    const QString path = f.dir.filePath(QStringLiteral("brightlore.db"));
    const qint64 session = db.insert(ChatSessionsCompanion::insert(1, 1, QStringLiteral("1.2")));
    // The one message that was written before the loss; the saved copy must hold this and nothing
    // else.
    db.insert(ChatMessagesCompanion::insert(session, QStringLiteral("user"), QStringLiteral("kept")));

    PageView view(f.l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/AppFrame.qml")),
                  {{QStringLiteral("app"), QVariant::fromValue<QObject *>(f.app.get())}});
    QQuickItem *root = view.window->contentItem();
    while (root->parentItem())
        root = root->parentItem();
    const auto find = [&](const QString &name) -> QObject * {
        if (QObject *o = view.page->findChild<QObject *>(name))
            return o;
        return PageView::findItem(root, name);
    };

    const QString other = f.dir.filePath(QStringLiteral("other.db"));
    AppDatabase(other).createUser(QStringLiteral("someone"), QStringLiteral("h"), QStringLiteral("student"));
    if (change == QLatin1String("moved-over")) {
        // Moving puts a different file under the name, while the open connection still holds the
        // old one, whose content can be rescued.
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
    } else if (change == QLatin1String("deleted")) {
        QVERIFY(QFile::remove(path));
    } else {
        QFile source(other);
        QVERIFY(source.open(QIODevice::ReadOnly));
        QFile target(path);
        // Truncating and writing in place keeps the same file, so the open connection's own data
        // is overwritten. Both QFile objects close at the end of this branch, which flushes the
        // bytes before the next write is tried.
        QVERIFY(target.open(QIODevice::WriteOnly | QIODevice::Truncate));
        target.write(source.readAll());
    }
    QSignalSpy refusals(&db, &AppDatabase::writeRefusedAfterLoss);
    // Returns the refusal as the user would read it, in the current language, or an empty string
    // if the write went through.
    const auto writeTurn = [&] {
        QString said;
        try {
            db.insert(ChatMessagesCompanion::insert(session, QStringLiteral("user"), QStringLiteral("a turn")));
        } catch (const std::exception &e) {
            said = f.l10n.message(describeError(e));
        }
        return said;
    };
    // False both when the dialog has not been made yet and when it exists but is closed.
    const auto dialogShown = [&] {
        QObject *dialog = find(QStringLiteral("database_lost_dialog"));
        return dialog && dialog->property("visible").toBool();
    };

    // Two rounds are needed: the first shows the dialog and closes it, the second proves that
    // closing did not silence it.
    for (int turn = 0; turn < 2; ++turn) {
        // Taken before the write, so the wait below needs a new signal and is not satisfied by one
        // from the earlier round.
        const int before = refusals.count();
        const QString said = writeTurn();
        QVERIFY2(said.startsWith(named.arg(QDir::toNativeSeparators(path))), qPrintable(said));
        QVERIFY(!said.contains(QStringLiteral("constraint failed")));
        QTRY_VERIFY(refusals.count() > before);
        QTRY_VERIFY(dialogShown());
        QTest::keyClick(view.window.get(), Qt::Key_Escape);
        // Waits until the dialog is really closed; otherwise the next round could mistake the old
        // opening for a new one.
        QTRY_VERIFY(!dialogShown());
    }
    // The closed dialog's items still exist, so its text can be read after Esc.
    auto *text = find(QStringLiteral("database_lost_text"));
    QVERIFY(text);
    auto *save = qobject_cast<QQuickItem *>(find(QStringLiteral("database_lost_save")));
    QVERIFY(save);
    const bool overwritten = change == QLatin1String("copied-over");
    QCOMPARE(text->property("text").toString(),
             f.l10n.text(overwritten ? QStringLiteral("databaseOverwrittenText") : QStringLiteral("databaseLostText")));
    QCOMPARE(save->isVisible(), false); // the dialog is closed
    // The overwritten case ends here: the original content is no longer there to be saved, so the
    // steps below do not apply.
    if (overwritten) {
        QVERIFY(f.app->databaseOverwritten());
        return;
    }

    // Once saved, the dialog closed with Esc stays closed.
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("saved.db"));
    // Connected before the save starts, so its signal cannot be missed.
    QSignalSpy saved(f.app.get(), &BrightloreApp::databaseSaved);
    f.app->saveOpenDatabase(target);
    QTRY_COMPARE(saved.count(), 1);
    // The signal's first argument is the finished sentence for the user, with the path filled in,
    // not the bare path.
    QCOMPARE(saved.first().first().toString(), f.l10n.text(QStringLiteral("databaseLostSaved")).arg(target));
    QVERIFY(!f.app->savingDatabase());
    const int before = refusals.count();
    // Saving does not make the old database writable again; a non-empty text means that this write
    // was refused too.
    QVERIFY(!writeTurn().isEmpty());
    // Waits for the refusal to be announced first. Without this the next check could pass merely
    // because the dialog had not had its chance to open.
    QTRY_VERIFY(refusals.count() > before);
    QVERIFY(!dialogShown());
    AppDatabase copy(target);
    // Only "kept" is in the copy; the two turns refused before the save left nothing behind.
    QCOMPARE(copy.getMessagesForSession(session).size(), size_t(1));
}

// Supplies main() with an application object. The test class is declared in a .cpp file, so the
// moc output has to be included after it.
QTEST_MAIN(TestBrightloreApp)
#include "tst_brightlore_app.moc"
