#pragma once

#include "app/app.h"
#include "app/keyboard_focus_return.h"
#include "app/list_tab_order.h"
#include "app/page_navigator.h"
#include "app/snack_bar_host.h"
#include "l10n/app_localizations.h"
#include "services/shell/app_services.h"
#include "support/fake_backend_server.h"
#include "support/fake_key_holder.h"
#include "support/frame_grab.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>

#include <cstddef>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#define BRIGHTLORE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIGHTLORE_TEST_ASAN 1
#endif
#endif
#ifdef BRIGHTLORE_TEST_ASAN
// The sanitizer's runtime has it; GCC ships no header declaring it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// The running application of one start, as the root builds it: real services
// over a fresh database file and key store, talking to the stand-in backend.
struct AppFixture {
    FakeBackendServer server;
    QTemporaryDir dir;
    TempSecureStorage storage;
    AppLocalizations l10n;
    std::unique_ptr<BrightloreApp> app;

    // `adjust` puts stand-ins into the services (speakers, for one).
    explicit AppFixture(const QLocale &system = QLocale(QLocale::English),
                        const std::function<void(AppServicesOptions &)> &adjust = {})
    {
        AppServicesOptions options;
        options.databasePath = dir.filePath(QStringLiteral("brightlore.db"));
        options.backendBaseUrl = server.baseUrl();
        options.initialAdminPassword = QStringLiteral("admin-pw");
        options.secureStorage = [this] { return std::move(storage.service); };
        if (adjust)
            adjust(options);
        app = std::make_unique<BrightloreApp>(runTask(AppServices::create(options)), l10n, system);
        drainEvents(); // the settings row arrives
        SnackBarHost::instance().reset();
    }

    // Signs in an account the stand-in holds (with the tests' password).
    void signIn(const char *name)
    {
        if (!runTask(app->auth()->login(QString::fromLatin1(name), QStringLiteral("pw"))))
            qFatal("sign-in failed");
    }
};

// The window loses the keyboard to another and gets it back (Alt+Tab).
inline void leaveAndReturn(QQuickWindow *window)
{
    QWindow other;
    other.resize(100, 100);
    other.show();
    other.requestActivate();
    QTRY_VERIFY_WITH_TIMEOUT(!window->isActive(), kHangLimitMs);
    window->requestActivate();
    QTRY_VERIFY_WITH_TIMEOUT(window->isActive(), kHangLimitMs);
}

// One page file shown in a window the way the root shows it, with the
// context objects the pages bind to.
struct PageView {
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    QQuickItem *page = nullptr;

    PageView(AppLocalizations &l10n, const QUrl &url, const QVariantMap &properties = {},
             QSize size = QSize(1280, 800))
    {
        static const bool styled = [] {
            QQuickStyle::setStyle(QStringLiteral("Material"));
            return true;
        }();
        Q_UNUSED(styled);
        // A warning from one of our QML files (a failed binding, a missing
        // property) fails the test that shows the page.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("^qrc:/qt/qml/Brightlore/")));
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine.rootContext()->setContextProperty(QStringLiteral("l10n"), &l10n);
        engine.rootContext()->setContextProperty(QStringLiteral("navigator"), &PageNavigator::instance());
        engine.rootContext()->setContextProperty(QStringLiteral("snackBarHost"), &SnackBarHost::instance());
        QQmlComponent component(&engine, url);
        if (component.isError())
            qFatal("%s", qPrintable(component.errorString()));
        QObject *object = component.createWithInitialProperties(properties);
        page = qobject_cast<QQuickItem *>(object);
        if (!page)
            qFatal("%s", qPrintable(component.errorString()));
        // A window themed like the application's.
        BrightloreApp::installFonts();
        QQmlComponent frame(&engine);
        frame.setData(R"(
            import QtQuick
            import QtQuick.Controls
            import QtQuick.Controls.Material
            ApplicationWindow {
                font.family: "Microsoft YaHei UI"
                font.capitalization: Font.MixedCase
                Material.theme: Material.Light
                Material.primary: Material.Teal
                Material.accent: Material.Teal
            })",
                      QUrl());
        window.reset(qobject_cast<QQuickWindow *>(frame.create()));
        if (!window)
            qFatal("%s", qPrintable(frame.errorString()));
        ListTabOrder::install(window.get());
        KeyboardFocusReturn::install(window.get());
        window->resize(size);
        page->setParentItem(window->contentItem());
        page->setSize(size);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()))
            qFatal("window not exposed");
    }
    ~PageView()
    {
        delete page;
        window.reset();
    }

    template <typename T = QObject>
    T *find(const QString &objectName) const
    {
        T *found = page->findChild<T *>(objectName);
        if (!found)
            found = qobject_cast<T *>(findItem(page, objectName));
        if (!found)
            qFatal("no %s in the page", qPrintable(objectName));
        return found;
    }

    // Items made by repeaters are not QObject children of the page; the
    // item tree holds them.
    static QQuickItem *findItem(QQuickItem *root, const QString &objectName)
    {
        for (QQuickItem *child : root->childItems()) {
            if (child->objectName() == objectName)
                return child;
            if (QQuickItem *found = findItem(child, objectName))
                return found;
        }
        return nullptr;
    }

    // Scrolls the enclosing scrolling column, if any, so the item is in view.
    static void scrollIntoView(QQuickItem *item)
    {
        for (QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
            if (!p->property("contentY").isValid()
                || !p->property("contentHeight").isValid())
                continue;
            auto *content = p->property("contentItem").value<QQuickItem *>();
            if (!content)
                continue;
            const qreal y = item->mapToItem(content, QPointF(0, 0)).y();
            const qreal maxY = std::max<qreal>(0, p->property("contentHeight").toReal() - p->height());
            p->setProperty("contentY", std::clamp<qreal>(y - p->height() / 2, 0, maxY));
            return;
        }
    }

    // A real click in the middle of the item.
    void click(const QString &objectName) const
    {
        auto *item = find<QQuickItem>(objectName);
        // Layouts of a just-shown tab settle on the next frame.
        waitForNextFrame(window.get());
        scrollIntoView(item);
        waitForNextFrame(window.get());
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre.toPoint());
    }

    void type(const QString &objectName, const QString &text) const
    {
        find(objectName)->setProperty("text", text);
    }
};

// Resident set size of this process, in KiB.
inline qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// What a home page may hold idle above the bare window: 30 MB.
constexpr qint64 kIdleMemoryAimKiB = 30'000'000 / 1024;

// The memory a page's figure is read from, in KiB: the resident size, or
// under AddressSanitizer the bytes of live heap blocks. There the resident
// size also holds shadow memory and the quarantine of freed blocks, which
// put an idle home page 40 to 60 MB above a bare window.
inline qint64 heldMemoryKiB()
{
#ifdef BRIGHTLORE_TEST_ASAN
    return qint64(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    return residentKiB();
#endif
}

#ifdef BRIGHTLORE_TEST_ASAN
inline constexpr const char *kHeldMemoryKind = "live heap";
#else
inline constexpr const char *kHeldMemoryKind = "resident memory";
#endif

// Lets a shown page draw with its state settled before memory is read: two
// frames drawn after the call and the objects left for deletion gone.
// False if the window stopped drawing.
[[nodiscard]] inline bool settleForMeasurement(QQuickWindow *window)
{
    for (int i = 0; i < 2; ++i)
        if (!waitForNextFrame(window))
            return false;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    drainEvents();
    return true;
}

// Memory held while a bare Qt Quick page of the same style is shown, in
// KiB: the floor a page's memory figure is compared with.
inline qint64 bareWindowHeldKiB(AppLocalizations &l10n)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("Bare.qml")));
    if (!file.open(QIODevice::WriteOnly))
        return -1;
    file.write("import QtQuick\nimport QtQuick.Controls\nPage { Label { anchors.centerIn: parent; text: \"bare\" } }\n");
    file.close();
    PageView view(l10n, QUrl::fromLocalFile(file.fileName()));
    if (!settleForMeasurement(view.window.get()))
        return -1;
    return heldMemoryKiB();
}
