// The session screen under the sessions users have, with the real services
// over a database file:
// - BM_OpenSession: opening a session (mixed text, Markdown, inline and
//   display math, long paragraphs, both languages) from picking it to its
//   last row painted at the end, on the real page with its scroll bar.
// - BM_StreamFlush: one flush of a streaming answer into the last row of a
//   long session (the engine's write, the screen's update of the row), the
//   cost the user-interface thread pays every 80 ms while an answer streams.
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
const char *const kBenchParagraphEn =
    "When two fractions have different denominators, we first look for a common multiple of the "
    "denominators, rewrite each fraction with it, and only then add the numerators.";
const char *const kBenchParagraphZh =
    "当两个分数的分母不同时，我们先找出分母的公倍数，把每个分数都化成以它为分母的分数，然后再把分子相加。";

QString benchMessage(int i)
{
    const QString paragraph = QString::fromUtf8((i / 2) % 3 == 1 ? kBenchParagraphZh : kBenchParagraphEn);
    if (i % 2 == 1)
        return i % 6 == 1 ? paragraph : QStringLiteral("Is it %1/4?").arg(i);
    switch ((i / 2) % 3) {
    case 0:
        return QStringLiteral("## Step %1\n\nWe add **fractions**: $\\frac{%1}{2}+\\frac{1}{4}$.\n\n%2\n\n"
                              "$$\\sum_{k=1}^{%1} k = \\frac{%1(%1+1)}{2}$$")
            .arg(i)
            .arg(paragraph);
    case 1:
        return QStringLiteral("第 %1 步：设 $x^2+y^2=r^2$，则\n\n$$\\int_0^1 x^2\\,dx=\\frac{1}{3}$$\n\n%2").arg(i).arg(paragraph);
    default:
        return QStringLiteral("- first: $a_%1 = %1$\n- second: *a list item* with `code`\n\n%2").arg(i).arg(paragraph);
    }
}

struct BenchWorld {
    AppFixture f;
    qint64 sessionId = 0;
    qint64 lastMessageId = 0;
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
                const bool tutor = i % 2 == 0 || i == messages - 1;
                ChatMessagesCompanion row = ChatMessagesCompanion::insert(
                    sessionId, tutor ? QStringLiteral("assistant") : QStringLiteral("user"), benchMessage(tutor ? i - i % 2 : i));
                row.action = tutor ? std::optional<QString>(QStringLiteral("learn")) : std::nullopt;
                lastMessageId = db.insert(row);
            }
        });
    }
};

// The window and engine as the application has them.
struct BenchScreen {
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QQmlComponent> component;

    explicit BenchScreen(BenchWorld &w)
    {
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
        window.reset(qobject_cast<QQuickWindow *>(frame.create()));
        window->resize(1600, 900);
        window->show();
        component = std::make_unique<QQmlComponent>(
            &engine, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/ChatSessionPage.qml")));
        if (component->isError())
            qFatal("%s", qPrintable(component->errorString()));
    }

    QQuickItem *open(BenchWorld &w)
    {
        const QVariantMap properties{{"sessionId", w.sessionId},
                                     {"courseVersion", QVariant::fromValue(w.version)},
                                     {"node", QVariant::fromValue(w.node)},
                                     {"readOnly", false}};
        auto *page = qobject_cast<QQuickItem *>(component->createWithInitialProperties(properties));
        page->setParentItem(window->contentItem());
        page->setSize(window->size());
        return page;
    }
};

QQuickItem *benchItemAt(QQuickItem *list, int index)
{
    QQuickItem *item = nullptr;
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, index));
    return item;
}

// Until every row is listed, the list stands at its end with its last row
// in view; false after 20 s.
bool benchWaitForEnd(QQuickItem *page, int messages)
{
    auto *controller = page->property("controller").value<ChatSessionPage *>();
    auto *list = PageView::findItem(page, QStringLiteral("chat_message_list"));
    QElapsedTimer limit;
    limit.start();
    for (;;) {
        if (controller->messages()->rowCount() == messages && list->property("atYEnd").toBool()) {
            QQuickItem *last = benchItemAt(list, messages - 1);
            if (last && last->mapToItem(list, QPointF(0, last->height())).y() <= list->height() + 1)
                return true;
        }
        if (limit.elapsed() > 20000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
}
} // namespace

static void BM_OpenSession(benchmark::State &state)
{
    const int messages = int(state.range(0));
    BenchWorld w(messages);
    BenchScreen screen(w);
    for (auto _ : state) {
        QQuickItem *page = screen.open(w);
        if (!benchWaitForEnd(page, messages)) {
            state.SkipWithError("the list did not reach its end");
            break;
        }
        // The frame that shows it.
        screen.window->grabWindow();
        state.PauseTiming();
        delete page;
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["per_message_us"] =
        benchmark::Counter(double(messages), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OpenSession)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

static void BM_StreamFlush(benchmark::State &state)
{
    const int messages = int(state.range(0));
    BenchWorld w(messages);
    BenchScreen screen(w);
    QQuickItem *page = screen.open(w);
    if (!benchWaitForEnd(page, messages)) {
        state.SkipWithError("the list did not reach its end");
        return;
    }
    screen.window->grabWindow();
    auto *controller = page->property("controller").value<ChatSessionPage *>();
    AppDatabase &db = w.f.app->services().database();
    ChatMessageListModel *model = controller->messages();
    const QModelIndex last = model->index(messages - 1);
    QString text = QStringLiteral("Streaming: ");
    int flush = 0;
    // The write and the screen's part apart: the write waits on the disk.
    qint64 writeNs = 0;
    qint64 screenNs = 0;
    QElapsedTimer clock;
    for (auto _ : state) {
        // The engine's flush of the streamed text, then the screen's update.
        // About 40 characters a flush, as a model streams: a formula every
        // fourth flush and a new paragraph every eighth.
        ++flush;
        if (flush % 8 == 0)
            text += QStringLiteral("\n\n");
        else if (flush % 4 == 1)
            text += QStringLiteral("so that $x_{%1} = \\frac{%1}{2}$ holds ").arg(flush);
        else
            text += QStringLiteral("more words of the tutor's answer here, ");
        clock.start();
        db.updateChatMessageContent(w.lastMessageId, text);
        writeNs += clock.nsecsElapsed();
        clock.start();
        // Only the queued calls run here (the screen's read of the written
        // rows is one); frames are drawn between flushes, outside the timing.
        while (model->data(last, ChatMessageListModel::ContentRole).toString() != text)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        screenNs += clock.nsecsElapsed();
        state.PauseTiming();
        QCoreApplication::processEvents();
        if (flush % 8 == 0)
            screen.window->grabWindow();
        state.ResumeTiming();
    }
    state.counters["write_us"] = double(writeNs) / 1000.0 / double(std::max(flush, 1));
    state.counters["screen_us"] = double(screenNs) / 1000.0 / double(std::max(flush, 1));
    delete page;
}
BENCHMARK(BM_StreamFlush)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
