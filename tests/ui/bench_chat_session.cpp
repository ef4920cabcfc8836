// Opening a tutoring session of 1,000 messages (tutor answers with math) on
// the session screen: from pushing the page to its list laid out at the end,
// with the real services over a database file.
#include "ui/pages/page_fixture.h"

#include "db/app_database.h"
#include "services/session_service.h"
#include "state/auth_controller.h"
#include "ui/tutor_session_page.h"

#include <QElapsedTimer>
#include <QtQml/QQmlExtensionPlugin>

#include <benchmark/benchmark.h>

Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

namespace {
struct BenchWorld {
    AppFixture f;
    qint64 sessionId = 0;
    CourseVersion version;
    CourseNode node;

    explicit BenchWorld(int messages)
    {
        f.server.addAccount("pupil", "pw", "student");
        if (!runTask(f.app->auth()->login(QStringLiteral("pupil"), QStringLiteral("pw"))))
            qFatal("login failed");
        AppDatabase &db = f.app->services().database();
        const qint64 student = f.app->auth()->currentUser()->id;
        const qint64 teacher = db.createUser(QStringLiteral("t"), QStringLiteral("h"), QStringLiteral("teacher"));
        version.id = db.createCourseVersion(teacher, QStringLiteral("Maths"), std::nullopt, 2, QString());
        version = *db.getCourseVersionById(version.id);
        node.courseVersionId = version.id;
        node.kpKey = QStringLiteral("1.2");
        node.title = QStringLiteral("Fractions");
        ChatSessionsCompanion session = ChatSessionsCompanion::insert(student, version.id, node.kpKey);
        sessionId = db.insert(session);
        db.transaction([&] {
            for (int i = 0; i < messages; ++i) {
                const bool tutor = i % 2 == 0;
                ChatMessagesCompanion row = ChatMessagesCompanion::insert(
                    sessionId, tutor ? QStringLiteral("assistant") : QStringLiteral("user"),
                    tutor ? QStringLiteral("Step %1: $\\frac{%1}{2}+\\frac{1}{4}=\\frac{2\\cdot %1+1}{4}$, and "
                                           "$$\\sum_{k=1}^{%1} k = \\frac{%1(%1+1)}{2}$$")
                                .arg(i)
                          : QStringLiteral("Is it %1/4?").arg(i));
                row.action = tutor ? std::optional<QString>(QStringLiteral("learn")) : std::nullopt;
                db.insert(row);
            }
        });
    }
};
} // namespace

static void BM_OpenSession(benchmark::State &state)
{
    const int messages = int(state.range(0));
    BenchWorld w(messages);
    // The window and engine stand as in the application; each iteration
    // pushes the page anew.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.rootContext()->setContextProperty(QStringLiteral("l10n"), &w.f.l10n);
    engine.rootContext()->setContextProperty(QStringLiteral("navigator"), &PageNavigator::instance());
    engine.rootContext()->setContextProperty(QStringLiteral("snackBarHost"), &SnackBarHost::instance());
    BrightloreApp::installFonts();
    QQmlComponent frame(&engine);
    frame.setData("import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Controls.Material\n"
                  "ApplicationWindow { font.family: \"Microsoft YaHei UI\"; Material.primary: Material.Teal;"
                  " Material.accent: Material.Teal }",
                  QUrl());
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(frame.create()));
    window->resize(1280, 800);
    window->show();
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/ChatSessionPage.qml")));
    if (component.isError())
        qFatal("%s", qPrintable(component.errorString()));
    const QVariantMap properties{{"sessionId", w.sessionId},
                                 {"courseVersion", QVariant::fromValue(w.version)},
                                 {"node", QVariant::fromValue(w.node)},
                                 {"readOnly", false}};
    for (auto _ : state) {
        auto *page = qobject_cast<QQuickItem *>(component.createWithInitialProperties(properties));
        page->setParentItem(window->contentItem());
        page->setSize(window->size());
        auto *controller = page->property("controller").value<ChatSessionPage *>();
        auto *list = PageView::findItem(page, QStringLiteral("chat_message_list"));
        // Until every row is listed, the list stands at its end and a frame
        // with it has been drawn.
        QElapsedTimer limit;
        limit.start();
        while (controller->messages()->rowCount() < messages || !list->property("atYEnd").toBool()
               || list->property("contentHeight").toReal() <= list->height()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            if (limit.elapsed() > 20000) {
                state.SkipWithError("the list did not reach its end");
                break;
            }
        }
        window->grabWindow();
        state.PauseTiming();
        delete page;
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * messages);
}
BENCHMARK(BM_OpenSession)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
