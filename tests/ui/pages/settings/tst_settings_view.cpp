#include "app/snack_bar_host.h"
#include "security/pin_hasher.h"
#include "services/shell/log_crypto_service.h"
#include "settings_world.h"
#include "support/fake_backend_server.h"
#include "support/frame_grab.h"

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

namespace {
const char *kHost = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
ApplicationWindow {
    width: 1280; height: 860; visible: true
    Material.theme: Material.Light
    StackView {
        id: stack
        objectName: "stack"
        anchors.fill: parent
        initialItem: Page { objectName: "home" }
    }
    function openSettings() { stack.push("qrc:/qt/qml/Brightlore/pages/SettingsPage.qml") }
    function back() { stack.pop() }
}
)";

QQuickItem *find(QObject *root, const char *name)
{
    return root->findChild<QQuickItem *>(QString::fromLatin1(name));
}
} // namespace

// The settings page and the log pages as the root shows them: pushed onto a
// StackView without arguments, in both languages, without QML warnings.
// With BRIGHTLORE_SHOT_DIR set, each view is saved there as a PNG.
class TestSettingsView : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    void bothTabsInBothLanguages();
};

void TestSettingsView::bothTabsInBothLanguages()
{
    FakeBackendServer backend;
    backend.addAccount("tina", "teach pw", "teacher");
    SettingsWorld world(backend.baseUrl());
    QVERIFY(runTask(world.auth->login(QStringLiteral("tina"), QStringLiteral("teach pw"))));
    world.db().insertApiConfig(PinHasher::hash("k"), QStringLiteral("https://api.deepseek.com/v1"),
                               QStringLiteral("deepseek-chat"), QString(), QString());
    world.db().insertApiConfig(PinHasher::hash("k2"), QStringLiteral("https://api.openai.com/v1"),
                               QStringLiteral("gpt-4.1"), QStringLiteral("gpt-4o-mini-tts"),
                               QStringLiteral("whisper-1"));

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QStringList warnings;
    connect(&engine, &QQmlEngine::warnings, this, [&](const QList<QQmlError> &list) {
        for (const QQmlError &e : list)
            warnings << e.toString();
    });
    engine.loadData(kHost);
    QCOMPARE(engine.rootObjects().size(), 1);
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QMetaObject::invokeMethod(window, "openSettings");

    QQuickItem *page = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((page = find(window, "settings_page")) != nullptr, kHangLimitMs);
    QQuickItem *tabs = find(page, "settings_tabs");
    QVERIFY(tabs);
    QTRY_VERIFY_WITH_TIMEOUT(tabs->isVisible(), kHangLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(find(page, "settings_timeout_field")->property("text").toString() == QStringLiteral("60"), kHangLimitMs);

    const QString shotDir = qEnvironmentVariable("BRIGHTLORE_SHOT_DIR");
    if (!shotDir.isEmpty())
        QDir().mkpath(shotDir);
    const auto shoot = [&](const QString &name) {
        const QImage image = grabFrameShowing(window, frameHasContent);
        if (!shotDir.isEmpty())
            QVERIFY(image.save(QDir(shotDir).filePath(name + QStringLiteral(".png"))));
        QVERIFY2(frameHasContent(image), qPrintable(name));
    };

    for (const QString &lang : {QStringLiteral("en"), QStringLiteral("zh")}) {
        world.l10n.setLocale(QLocale(lang));
        tabs->setProperty("currentIndex", 0);
        QQuickItem *general = find(page, "settings_general_scroll");
        auto *flick = general->property("contentItem").value<QQuickItem *>();
        flick->setProperty("contentY", 0);
        shoot(QStringLiteral("settings_general_top_") + lang);
        flick->setProperty("contentY",
                           qMax(0.0, flick->property("contentHeight").toReal() - flick->height()));
        shoot(QStringLiteral("settings_general_bottom_") + lang);
        tabs->setProperty("currentIndex", 1);
        shoot(QStringLiteral("settings_apis_") + lang);
        QCOMPARE(find(page, "settings_test_key")->property("text").toString(),
                 lang == QLatin1String("en") ? QStringLiteral("Test API key") : QStringLiteral("测试 API key"));
    }

    // An outcome text goes to the window's snack-bar host.
    SnackBarHost::instance().reset();
    QMetaObject::invokeMethod(find(page, "settings_save_general"), "clicked");
    QTRY_COMPARE_WITH_TIMEOUT(SnackBarHost::instance().current(), QStringLiteral("设置已保存。"), kHangLimitMs);

    // The dialogs, over the page.
    auto *controller = page->findChild<SettingsPage *>();
    QVERIFY(controller);
    tabs->setProperty("currentIndex", 0);
    QMetaObject::invokeMethod(find(page, "settings_change_password"), "clicked");
    QObject *passwordDialog = page->findChild<QObject *>(QStringLiteral("settings_password_dialog"));
    QTRY_VERIFY_WITH_TIMEOUT(passwordDialog->property("opened").toBool(), kHangLimitMs);
    shoot(QStringLiteral("settings_password_dialog_zh"));
    QMetaObject::invokeMethod(passwordDialog, "close");
    QTRY_VERIFY_WITH_TIMEOUT(!passwordDialog->property("visible").toBool(), kHangLimitMs);

    // Switching study mode off asks for the teacher's password.
    runTask(controller->_handleStudyModeToggle(true));
    QVERIFY(world.lock->isEnabled());
    controller->setStudyMode(false);
    QObject *pinDialog = page->findChild<QObject *>(QStringLiteral("settings_pin_dialog"));
    QTRY_VERIFY_WITH_TIMEOUT(pinDialog->property("opened").toBool(), kHangLimitMs);
    shoot(QStringLiteral("settings_pin_dialog_zh"));
    page->findChild<QObject *>(QStringLiteral("settings_pin_field"))->setProperty("text", QStringLiteral("teach pw"));
    QMetaObject::invokeMethod(pinDialog, "accept");
    QTRY_VERIFY_WITH_TIMEOUT(!world.lock->isEnabled(), kHangLimitMs);
    QVERIFY(!world.settings->settings()->studyModeEnabled);

    // The log pages open from the General tab and come back.
    {
        auto c = LlmCallsCompanion::insert(QStringLiteral("h1"), QStringLiteral("learn_init"),
                                           LogCryptoService::instance().encryptForCurrentUser("Explain fractions."),
                                           QStringLiteral("deepseek-chat"), QStringLiteral("https://api.deepseek.com/v1"),
                                           QStringLiteral("LIVE_RECORD"));
        c.teacherId = world.auth->currentUser()->id;
        c.responseText = OptText(LogCryptoService::instance().encryptForCurrentUser(
            QStringLiteral("A fraction names equal parts of a whole.")));
        c.latencyMs = OptInt(850);
        c.action = OptText(QStringLiteral("learn"));
        world.db().insert(c);
    }
    QObject *stack = window->findChild<QObject *>(QStringLiteral("stack"));
    for (const char *button : {"settings_view_llm_logs", "settings_view_tts_logs"}) {
        QMetaObject::invokeMethod(find(page, button), "clicked");
        QTRY_COMPARE_WITH_TIMEOUT(stack->property("depth").toInt(), 3, kHangLimitMs);
        const QString logPage = stack->property("currentItem").value<QObject *>()->objectName();
        QVERIFY(logPage == QLatin1String("llm_logs_page") || logPage == QLatin1String("tts_logs_page"));
        shoot(logPage + QStringLiteral("_zh"));
        QMetaObject::invokeMethod(window, "back");
        QTRY_COMPARE_WITH_TIMEOUT(stack->property("depth").toInt(), 2, kHangLimitMs);
    }
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

QTEST_MAIN(TestSettingsView)
#include "tst_settings_view.moc"
