// The session screen under the sessions users have (mixed text, Markdown,
// inline and display math, long paragraphs, a third in Chinese, review
// answers with their parsed JSON), with the real services over a database
// file, each beside its baseline in the same run: a bare ListView of plain
// Text showing the same texts, read the same way and pushed on the same
// page stack.
// - BM_Reopen: from pushing the page until the first frame that draws its list
//   at its end, the last row in view, is on screen, after a first opening
//   (untimed); the resident
//   memory it added (rss_mib).
// - BM_Flush: one flush of a streaming answer into the last row, on the
//   main thread from the engine's write to the frame that shows it
//   (main_us: the thread's CPU time; the wall time besides).
// - BM_Waiting: the process's CPU time while the page waits for the model
//   (cpu_percent of one core, frames drawn per second), beside the same
//   page idle with the keyboard in the message field.
// - BM_ReopenRounds, BM_FlushRounds: the same figures as medians of
//   interleaved rounds, the screen and the bare list alternating (which goes
//   first alternates too), so that a machine whose load changes during the
//   run weighs on both alike; the load average (load1) stands beside them.
//   A reopening's main-thread CPU time (app_cpu_ms, bare_cpu_ms) stands
//   beside its wall time: frames come at the display's pace, so the wall
//   time moves in steps of a frame while the page's own cost does not; of
//   the screen's, the part spent making the page (app_push_cpu_ms). The
//   screen makes its turn controls after that frame; the frame that shows
//   them too comes at app_controls_ms.
// Run with the software backend (QT_QUICK_BACKEND=software, set here unless
// BRIGHTLORE_BENCH_RENDERER=opengl asks for the default OpenGL one: Mesa's
// llvmpipe under Xvfb) and the platform of the session: offscreen, or xcb
// under Xvfb. Under llvmpipe Qt picks the threaded render loop, as for the
// application; QSG_RENDER_LOOP=basic or threaded chooses one, and the rounds
// say which drew (threaded_loop). A ratio is printed only when its baseline
// did work.
#include "ui/pages/page_fixture.h"

#include "app/redraw_pacing.h"
#include "db/app_database.h"
#include "services/tutoring/session_service.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "support/fake_provider_chat.h"
#include "support/bench_ratio.h"
#include "support/fake_provider_server.h"
#include "support/settings_update.h"
#include "support/study_fixture.h"
#include "ui/pages/session/tutor_session_page.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>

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

double threadCpuUs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

double processCpuUs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The one-minute load average, as uptime gives it.
double loadAverage()
{
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The texts of a session as a bare list shows them, read as the screen reads them.
class BareMessages : public QAbstractListModel {
public:
    BareMessages(AppDatabase &db, qint64 sessionId)
    {
        for (ChatMessage &message : db.getMessagesForSession(sessionId))
            m_texts.push_back(std::move(message.content));
    }
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_texts.size()); }
    QVariant data(const QModelIndex &index, int role) const override
    {
        return role == Qt::DisplayRole && index.isValid() ? QVariant(m_texts[size_t(index.row())]) : QVariant();
    }
    // Not "text": a delegate's required property of that name would take the
    // place of the Text's own, and the list would show empty rows.
    QHash<int, QByteArray> roleNames() const override { return {{Qt::DisplayRole, "message"}}; }
    void setLast(const QString &text)
    {
        m_texts.back() = text;
        emit dataChanged(index(int(m_texts.size()) - 1), index(int(m_texts.size()) - 1), {Qt::DisplayRole});
    }

private:
    std::vector<QString> m_texts;
};

const QByteArray kBarePageQml = R"(
import QtQuick
import QtQuick.Controls
Page {
    property var messages: null
    ListView {
        objectName: "bare_list"
        anchors.fill: parent
        clip: true
        model: messages
        ScrollBar.vertical: ScrollBar { }
        delegate: Text {
            required property string message
            width: ListView.view.width
            padding: 16
            text: message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 16
        }
        onCountChanged: Qt.callLater(positionViewAtEnd)
        onContentHeightChanged: Qt.callLater(positionViewAtEnd)
    }
}
)";

const QByteArray kStackQml = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
ApplicationWindow {
    property alias stack: stack
    font.family: "Microsoft YaHei UI"
    Material.primary: Material.Teal
    Material.accent: Material.Teal
    StackView { id: stack; anchors.fill: parent; initialItem: Item {} }
    function pushPage(page, properties) { return stack.push(page, properties, StackView.Immediate) }
    function popPage() { stack.pop(StackView.Immediate) }
}
)";

// A session of the sizes asked for, made once.
struct BenchSession {
    qint64 id = 0;
    qint64 lastMessageId = 0;
};

// One running application (its services are the process's) with a student
// signed in and one session per size.
struct BenchWorld {
    AppFixture f;
    FakeProviderServer provider;
    CourseVersion version;
    CourseNode node;
    qint64 student = 0;
    std::map<int, BenchSession> sessions;

    BenchWorld()
    {
        f.server.addAccount("pupil", "pw", "student");
        if (!runTask(f.app->auth()->login(QStringLiteral("pupil"), QStringLiteral("pw"))))
            qFatal("login failed");
        AppDatabase &db = f.app->services().database();
        student = f.app->auth()->currentUser()->id;
        const qint64 teacher = db.createUser(QStringLiteral("t"), QStringLiteral("h"), QStringLiteral("teacher"));
        version.id = db.createCourseVersion(teacher, QStringLiteral("Maths"), std::nullopt, 2, QString());
        version = *db.getCourseVersionById(version.id);
        node.courseVersionId = version.id;
        node.kpKey = QStringLiteral("1.2");
        node.title = QStringLiteral("Fractions");
        SettingsUpdate u = StudyFixture::providerSettings(*f.app->settings(), provider.baseUrl());
        u.timeoutSeconds = 600;
        f.app->settings()->update(u);
    }

    const BenchSession &session(int messages)
    {
        BenchSession &made = sessions[messages];
        if (made.id)
            return made;
        AppDatabase &db = f.app->services().database();
        made.id = db.insert(ChatSessionsCompanion::insert(student, version.id, node.kpKey));
        db.transaction([&] {
            for (int i = 0; i < messages; ++i) {
                const bool tutor = i % 2 == 0 || i == messages - 1;
                const QString content = benchMessage(tutor ? i - i % 2 : i);
                ChatMessagesCompanion row = ChatMessagesCompanion::insert(
                    made.id, tutor ? QStringLiteral("assistant") : QStringLiteral("user"), content);
                if (tutor) {
                    // A third are review answers as the engine stores them,
                    // the answer in their JSON; every third reports a mistake.
                    const bool review = (i / 2) % 3 == 2;
                    row.action = review ? QStringLiteral("review") : QStringLiteral("learn");
                    if (review) {
                        const QString mistake = (i / 6) % 3 == 0
                            ? QStringLiteral(R"({"mistake_tag":"tag %1","mistake_note":"note"})").arg(i % 5)
                            : QStringLiteral("null");
                        row.parsedJson = QStringLiteral(R"({"teacher_message":%1,"control":{"mode":"REVIEW","step":"CONTINUE"},"error_book_update":%2})")
                                             .arg(QString::fromUtf8(QJsonDocument(QJsonArray{content}).toJson(QJsonDocument::Compact)).mid(1).chopped(1), mistake);
                    }
                }
                made.lastMessageId = db.insert(row);
            }
        });
        return made;
    }
    int storedCount(int messages)
    {
        return int(f.app->services().database().getMessagesForSession(session(messages).id).size());
    }
};

// Waits for the next event, at most 2 ms: a wait that polled instead would
// count its own spinning as the main thread's CPU time, and a page that waits
// for the display's next frame would seem to cost what the wait does.
struct EventWait {
    QTimer wake;
    EventWait() { wake.start(2); }
    void next() { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); }
};

// The window and engine as the application has them, a page stack in it.
struct BenchScreen {
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    QQuickItem *stack = nullptr;
    std::unique_ptr<QQmlComponent> chat;
    std::unique_ptr<QQmlComponent> bare;
    int frames = 0;

    explicit BenchScreen(BenchWorld &w)
    {
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine.rootContext()->setContextProperty(QStringLiteral("l10n"), &w.f.l10n);
        engine.rootContext()->setContextProperty(QStringLiteral("navigator"), &PageNavigator::instance());
        engine.rootContext()->setContextProperty(QStringLiteral("snackBarHost"), &SnackBarHost::instance());
        BrightloreApp::installFonts();
        QQmlComponent frame(&engine);
        frame.setData(kStackQml, QUrl());
        window.reset(qobject_cast<QQuickWindow *>(frame.create()));
        if (!window)
            qFatal("%s", qPrintable(frame.errorString()));
        stack = window->property("stack").value<QQuickItem *>();
        // As the application's engine has it: what a page makes in the
        // background is made between the window's frames.
        engine.setIncubationController(window->incubationController());
        window->resize(1600, 900);
        window->show();
        QObject::connect(window.get(), &QQuickWindow::frameSwapped, window.get(), [this] { ++frames; });
        chat = std::make_unique<QQmlComponent>(&engine,
                                               QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/ChatSessionPage.qml")));
        bare = std::make_unique<QQmlComponent>(&engine);
        bare->setData(kBarePageQml, QUrl(QStringLiteral("qrc:/bench/BarePage.qml")));
        if (chat->isError() || bare->isError())
            qFatal("%s %s", qPrintable(chat->errorString()), qPrintable(bare->errorString()));
    }

    QQuickItem *push(QQmlComponent &page, const QVariantMap &properties)
    {
        QVariant item;
        QMetaObject::invokeMethod(window.get(), "pushPage", Q_RETURN_ARG(QVariant, item),
                                  Q_ARG(QVariant, QVariant::fromValue<QObject *>(&page)), Q_ARG(QVariant, properties));
        return item.value<QQuickItem *>();
    }
    void pop()
    {
        QMetaObject::invokeMethod(window.get(), "popPage");
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QQuickItem *pushChat(BenchWorld &w, qint64 sessionId)
    {
        return push(*chat, {{"sessionId", sessionId},
                            {"courseVersion", QVariant::fromValue(w.version)},
                            {"node", QVariant::fromValue(w.node)},
                            {"readOnly", false}});
    }
    // Draws a frame now and waits for it to be shown.
    bool presentFrame()
    {
        const int before = frames;
        window->update();
        QElapsedTimer limit;
        limit.start();
        EventWait wait;
        while (frames == before) {
            if (limit.elapsed() > 20000)
                return false;
            wait.next();
        }
        return true;
    }
};

// Whether the last frame was drawn on a render thread of its own (the
// threaded render loop) rather than the main thread (the basic loop).
std::atomic<bool> g_threadedLoop{false};

// Also called from the render thread of the threaded render loop, while the
// scene is synchronized and the main thread waits: a direct call there (a
// queued one cannot return the item).
QQuickItem *benchItemAt(QQuickItem *list, int index)
{
    QQuickItem *item = nullptr;
    QMetaObject::invokeMethod(list, "itemAtIndex", Qt::DirectConnection, Q_RETURN_ARG(QQuickItem *, item),
                              Q_ARG(int, index));
    return item;
}

// Until every row is listed, the list stands at its end with its last row
// in view; false after 20 s.
bool benchWaitForEnd(QQuickItem *list, int messages)
{
    QElapsedTimer limit;
    limit.start();
    EventWait wait;
    for (;;) {
        if (list->property("count").toInt() == messages && list->property("atYEnd").toBool()) {
            QQuickItem *last = benchItemAt(list, messages - 1);
            if (last && last->height() > 0 && last->mapToItem(list, QPointF(0, last->height())).y() <= list->height() + 1)
                return true;
        }
        if (limit.elapsed() > 20000) {
            QQuickItem *last = benchItemAt(list, messages - 1);
            qWarning("list of %d rows (%d wanted), at its end: %d, last row %s", list->property("count").toInt(),
                     messages, list->property("atYEnd").toBool(),
                     last ? qPrintable(QStringLiteral("%1 high, bottom at %2 of %3")
                                           .arg(last->height())
                                           .arg(last->mapToItem(list, QPointF(0, last->height())).y())
                                           .arg(list->height()))
                          : "not made");
            return false;
        }
        wait.next();
    }
}

// Until a frame that draws the list standing at its end with every row
// listed and its last row in view is on screen; false after 20 s. The list is
// read as the frame draws it (before the scene is synchronized), so a frame
// drawn while the list was still on its way does not count, and neither page
// pays for a frame beyond the one that shows it.
bool benchWaitForShownEnd(BenchScreen &screen, QQuickItem *list, int messages)
{
    auto atEnd = [&] {
        if (list->property("count").toInt() != messages || !list->property("atYEnd").toBool())
            return false;
        QQuickItem *last = benchItemAt(list, messages - 1);
        return last && last->height() > 0
               && last->mapToItem(list, QPointF(0, last->height())).y() <= list->height() + 1;
    };
    bool drawing = false;
    bool shown = false;
    QQuickWindow *window = screen.window.get();
    const auto sync = QObject::connect(
        window, &QQuickWindow::beforeSynchronizing, window, [&] { drawing = atEnd(); }, Qt::DirectConnection);
    const auto swap = QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [&] {
            shown = shown || drawing;
            g_threadedLoop = QThread::currentThread() != QCoreApplication::instance()->thread();
        },
        Qt::DirectConnection);
    QElapsedTimer limit;
    limit.start();
    EventWait wait;
    while (!shown && limit.elapsed() <= 20000) {
        // A list that stands at its end asks for no frame of its own.
        if (atEnd())
            window->update();
        wait.next();
    }
    QObject::disconnect(sync);
    QObject::disconnect(swap);
    if (!shown)
        benchWaitForEnd(list, messages); // tells what the list shows
    return shown;
}

// The screen makes its turn controls after the frame that first shows the
// list: until a frame that shows them too; false after 20 s.
bool benchWaitForControls(BenchScreen &screen, QQuickItem *page)
{
    QElapsedTimer limit;
    limit.start();
    EventWait wait;
    while (!PageView::findItem(page, QStringLiteral("chat_controls"))) {
        if (limit.elapsed() > 20000)
            return false;
        wait.next();
    }
    return screen.presentFrame();
}

enum class Kind { app, bare };

// The bare page and its model, or the real page.
struct Opened {
    QQuickItem *page = nullptr;
    QQuickItem *list = nullptr;
    std::unique_ptr<BareMessages> model;
};

Opened benchOpen(Kind kind, BenchWorld &w, BenchScreen &screen, int messages)
{
    const qint64 sessionId = w.session(messages).id;
    Opened opened;
    if (kind == Kind::app) {
        opened.page = screen.pushChat(w, sessionId);
        opened.list = PageView::findItem(opened.page, QStringLiteral("chat_message_list"));
    } else {
        opened.model = std::make_unique<BareMessages>(w.f.app->services().database(), sessionId);
        opened.page = screen.push(*screen.bare, {{"messages", QVariant::fromValue<QObject *>(opened.model.get())}});
        opened.list = PageView::findItem(opened.page, QStringLiteral("bare_list"));
    }
    return opened;
}

std::unique_ptr<BenchWorld> &benchWorld()
{
    static std::unique_ptr<BenchWorld> world;
    return world;
}

std::unique_ptr<BenchScreen> &benchScreenHolder()
{
    static std::unique_ptr<BenchScreen> screen;
    return screen;
}

BenchWorld &world()
{
    if (!benchWorld())
        benchWorld() = std::make_unique<BenchWorld>();
    return *benchWorld();
}

BenchScreen &screenOf(BenchWorld &w)
{
    if (!benchScreenHolder())
        benchScreenHolder() = std::make_unique<BenchScreen>(w);
    return *benchScreenHolder();
}
} // namespace

static void BM_Reopen(benchmark::State &state, Kind kind)
{
    const int messages = int(state.range(0));
    BenchWorld &w = world();
    BenchScreen &screen = screenOf(w);
    w.session(messages);
    // A session is reopened: the page's types and the answers' formulas are
    // known from an earlier opening, untimed.
    {
        Opened first = benchOpen(kind, w, screen, messages);
        if (!first.list || !benchWaitForEnd(first.list, messages) || !screen.presentFrame()
            || (kind == Kind::app && !benchWaitForControls(screen, first.page))) {
            state.SkipWithError("the list did not reach its end");
            return;
        }
        screen.pop();
    }
    double grownKiB = 0;
    double allReadMs = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const qint64 before = residentKiB();
        state.ResumeTiming();
        QElapsedTimer opening;
        opening.start();
        Opened opened = benchOpen(kind, w, screen, messages);
        if (!opened.list || !benchWaitForShownEnd(screen, opened.list, messages)) {
            state.SkipWithError("the list did not reach its end");
            screen.pop();
            break;
        }
        state.PauseTiming();
        // The turn controls come after that frame; untimed here (the rounds
        // below time them), and so is a long session's reading of the rows
        // above its newest ones.
        if (kind == Kind::app && !benchWaitForControls(screen, opened.page)) {
            state.SkipWithError("the turn controls were not shown");
            screen.pop();
            break;
        }
        if (auto *rows = qobject_cast<ChatMessageListModel *>(opened.list->property("model").value<QObject *>()))
            while (rows->unreadRows() > 0 && opening.elapsed() < 20000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        allReadMs += double(opening.nsecsElapsed()) / 1e6;
        grownKiB += double(residentKiB() - before);
        ++runs;
        screen.pop();
        state.ResumeTiming();
    }
    state.counters["per_message_us"] =
        benchmark::Counter(double(messages), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["rss_mib"] = runs ? grownKiB / runs / 1024.0 : 0;
    state.counters["all_read_ms"] = runs ? allReadMs / runs : 0;
}

// About 40 characters a flush, as a model streams: a formula every fourth
// flush and a new paragraph every eighth.
void appendFlush(QString &text, int flush)
{
    if (flush % 8 == 0)
        text += QStringLiteral("\n\n");
    else if (flush % 4 == 1)
        text += QStringLiteral("so that $x_{%1} = \\frac{%1}{2}$ holds ").arg(flush);
    else
        text += QStringLiteral("more words of the tutor's answer here, ");
}
BENCHMARK_CAPTURE(BM_Reopen, app, Kind::app)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK_CAPTURE(BM_Reopen, bare, Kind::bare)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

static void BM_Flush(benchmark::State &state, Kind kind)
{
    const int messages = int(state.range(0));
    BenchWorld &w = world();
    BenchScreen &screen = screenOf(w);
    const BenchSession session = w.session(messages);
    Opened opened = benchOpen(kind, w, screen, messages);
    if (!opened.list || !benchWaitForEnd(opened.list, messages) || !screen.presentFrame()
        || (kind == Kind::app && !benchWaitForControls(screen, opened.page))) {
        state.SkipWithError("the list did not reach its end");
        screen.pop();
        return;
    }
    AppDatabase &db = w.f.app->services().database();
    ChatMessageListModel *model = nullptr;
    if (kind == Kind::app)
        model = opened.page->property("controller").value<ChatSessionPage *>()->messages();
    QString text = QStringLiteral("Streaming: ");
    int flush = 0;
    double mainUs = 0;
    for (auto _ : state) {
        appendFlush(text, ++flush);
        const double cpu = threadCpuUs();
        db.updateChatMessageContent(session.lastMessageId, text);
        if (model) {
            const QModelIndex last = model->index(messages - 1);
            while (model->data(last, ChatMessageListModel::ContentRole).toString() != text)
                QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        } else {
            opened.model->setLast(text);
        }
        if (!screen.presentFrame()) {
            state.SkipWithError("no frame");
            break;
        }
        mainUs += threadCpuUs() - cpu;
    }
    state.counters["main_us"] = mainUs / std::max(flush, 1);
    screen.pop();
    // The streamed text goes; the next run starts from the stored answer.
    db.updateChatMessageContent(session.lastMessageId, benchMessage(messages - 1 - (messages - 1) % 2));
    drainEvents();
}
BENCHMARK_CAPTURE(BM_Flush, app, Kind::app)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();
BENCHMARK_CAPTURE(BM_Flush, bare, Kind::bare)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();

// One reopening, timed from the push to the frame that shows the list's end;
// negative when the list did not reach it. `cpuMs` gets the main thread's CPU
// time meanwhile: what the page itself costs, whatever the frames' pace;
// `processCpuMs` the whole process's, the renderer's threads and the
// readers' too: what a busy machine has to find room for.
double benchReopenMs(Kind kind, BenchWorld &w, BenchScreen &screen, int messages, double *cpuMs = nullptr,
                     double *pushCpuMs = nullptr, double *controlsMs = nullptr, double *processCpuMs = nullptr)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QElapsedTimer opening;
    opening.start();
    const double cpuBefore = threadCpuUs();
    const double processBefore = processCpuUs();
    Opened opened = benchOpen(kind, w, screen, messages);
    if (pushCpuMs)
        *pushCpuMs = (threadCpuUs() - cpuBefore) / 1e3;
    const bool shown = opened.list && benchWaitForShownEnd(screen, opened.list, messages);
    const double ms = double(opening.nsecsElapsed()) / 1e6;
    if (cpuMs)
        *cpuMs = (threadCpuUs() - cpuBefore) / 1e3;
    if (processCpuMs)
        *processCpuMs = (processCpuUs() - processBefore) / 1e3;
    // The screen makes its turn controls after that frame: until the frame
    // that shows them too.
    if (shown && kind == Kind::app) {
        const bool controls = benchWaitForControls(screen, opened.page);
        if (controlsMs)
            *controlsMs = controls ? double(opening.nsecsElapsed()) / 1e6 : -1;
    }
    // The rest of a long session is read before the next round.
    if (auto *rows = opened.list ? qobject_cast<ChatMessageListModel *>(opened.list->property("model").value<QObject *>())
                                 : nullptr)
        while (rows->unreadRows() > 0 && opening.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    screen.pop();
    return shown ? ms : -1;
}

constexpr int kRounds = 9;

static void BM_ReopenRounds(benchmark::State &state)
{
    const int messages = int(state.range(0));
    BenchWorld &w = world();
    BenchScreen &screen = screenOf(w);
    w.session(messages);
    std::vector<double> app, bare, appCpu, bareCpu, appPushCpu, appControls, appProcess, bareProcess;
    const double loadBefore = loadAverage();
    for (auto _ : state) {
        // Both known first (types, formulas), untimed.
        benchReopenMs(Kind::app, w, screen, messages);
        benchReopenMs(Kind::bare, w, screen, messages);
        for (int round = 0; round < kRounds; ++round) {
            const Kind first = round % 2 ? Kind::bare : Kind::app;
            const Kind second = round % 2 ? Kind::app : Kind::bare;
            double firstCpu = 0;
            double secondCpu = 0;
            double pushCpu = 0;
            double controls = 0;
            double firstProcess = 0;
            double secondProcess = 0;
            const double a = benchReopenMs(first, w, screen, messages, &firstCpu, first == Kind::app ? &pushCpu : nullptr,
                                           &controls, &firstProcess);
            const double b = benchReopenMs(second, w, screen, messages, &secondCpu, second == Kind::app ? &pushCpu : nullptr,
                                           &controls, &secondProcess);
            if (a < 0 || b < 0 || controls < 0) {
                state.SkipWithError("the list did not reach its end");
                return;
            }
            (first == Kind::app ? app : bare).push_back(a);
            (second == Kind::app ? app : bare).push_back(b);
            (first == Kind::app ? appCpu : bareCpu).push_back(firstCpu);
            (second == Kind::app ? appCpu : bareCpu).push_back(secondCpu);
            (first == Kind::app ? appProcess : bareProcess).push_back(firstProcess);
            (second == Kind::app ? appProcess : bareProcess).push_back(secondProcess);
            appPushCpu.push_back(pushCpu);
            appControls.push_back(controls);
        }
    }
    state.counters["app_ms"] = median(app);
    state.counters["bare_ms"] = median(bare);
    state.counters["app_cpu_ms"] = median(appCpu);
    state.counters["app_push_cpu_ms"] = median(appPushCpu);
    state.counters["app_controls_ms"] = median(appControls);
    state.counters["bare_cpu_ms"] = median(bareCpu);
    state.counters["app_process_cpu_ms"] = median(appProcess);
    state.counters["bare_process_cpu_ms"] = median(bareProcess);
    state.counters["load1"] = (loadBefore + loadAverage()) / 2;
    state.counters["threaded_loop"] = g_threadedLoop ? 1 : 0;
    setRatioCounter(state, "ratio", median(app), median(bare));
    setRatioCounter(state, "cpu_ratio", median(appCpu), median(bareCpu));
}
BENCHMARK(BM_ReopenRounds)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Flushes into the last row of an open page: the main thread's CPU time and
// the wall time of each, from the write to the frame that shows it.
bool benchFlushes(Kind kind, BenchWorld &w, BenchScreen &screen, int messages, int count, std::vector<double> &mainUs,
                  std::vector<double> &wallUs)
{
    const BenchSession session = w.session(messages);
    Opened opened = benchOpen(kind, w, screen, messages);
    if (!opened.list || !benchWaitForEnd(opened.list, messages) || !screen.presentFrame()
        || (kind == Kind::app && !benchWaitForControls(screen, opened.page))) {
        screen.pop();
        return false;
    }
    AppDatabase &db = w.f.app->services().database();
    ChatMessageListModel *model = nullptr;
    if (kind == Kind::app)
        model = opened.page->property("controller").value<ChatSessionPage *>()->messages();
    QString text = QStringLiteral("Streaming: ");
    bool ok = true;
    for (int flush = 1; flush <= count && ok; ++flush) {
        appendFlush(text, flush);
        const double cpu = threadCpuUs();
        QElapsedTimer wall;
        wall.start();
        // The bare list writes the same text as the engine does.
        db.updateChatMessageContent(session.lastMessageId, text);
        if (model) {
            const QModelIndex last = model->index(messages - 1);
            while (model->data(last, ChatMessageListModel::ContentRole).toString() != text)
                QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        } else {
            opened.model->setLast(text);
        }
        ok = screen.presentFrame();
        mainUs.push_back(threadCpuUs() - cpu);
        wallUs.push_back(double(wall.nsecsElapsed()) / 1e3);
    }
    // The bare list's last row shows the text it was given (a baseline of empty rows measures nothing).
    if (ok && kind == Kind::bare) {
        QQuickItem *last = nullptr;
        QMetaObject::invokeMethod(opened.list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, last), Q_ARG(int, messages - 1));
        ok = last && last->property("contentWidth").toReal() > 0;
    }
    screen.pop();
    db.updateChatMessageContent(session.lastMessageId, benchMessage(messages - 1 - (messages - 1) % 2));
    drainEvents();
    return ok;
}

static void BM_FlushRounds(benchmark::State &state)
{
    const int messages = int(state.range(0));
    BenchWorld &w = world();
    BenchScreen &screen = screenOf(w);
    std::vector<double> appMain, appWall, bareMain, bareWall;
    const double loadBefore = loadAverage();
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const bool appFirst = round % 2 == 0;
            for (int turn = 0; turn < 2; ++turn) {
                const bool app = (turn == 0) == appFirst;
                if (!benchFlushes(app ? Kind::app : Kind::bare, w, screen, messages, 20, app ? appMain : bareMain,
                                  app ? appWall : bareWall)) {
                    state.SkipWithError("no frame");
                    return;
                }
            }
        }
    }
    state.counters["app_main_us"] = median(appMain);
    state.counters["bare_main_us"] = median(bareMain);
    state.counters["app_wall_us"] = median(appWall);
    state.counters["bare_wall_us"] = median(bareWall);
    state.counters["load1"] = (loadBefore + loadAverage()) / 2;
    state.counters["threaded_loop"] = g_threadedLoop ? 1 : 0;
    setRatioCounter(state, "main_ratio", median(appMain), median(bareMain));
    setRatioCounter(state, "wall_ratio", median(appWall), median(bareWall));
}
BENCHMARK(BM_FlushRounds)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

enum class Wait { model, field, page };

// Two seconds of the event loop on the open page a round, while it waits
// for the model, or idle with the keyboard in the message field or on the
// page.
static void BM_Waiting(benchmark::State &state, Wait wait)
{
    const bool waiting = wait == Wait::model;
    BenchWorld &w = world();
    BenchScreen &screen = screenOf(w);
    // Earlier runs left their turns in the session.
    const int messages = w.storedCount(60);
    Opened opened = benchOpen(Kind::app, w, screen, 60);
    if (!opened.list || !benchWaitForEnd(opened.list, messages) || !screen.presentFrame()
        || !benchWaitForControls(screen, opened.page)) {
        state.SkipWithError("the list did not reach its end");
        screen.pop();
        return;
    }
    auto *controller = opened.page->property("controller").value<ChatSessionPage *>();
    if (waiting) {
        w.provider.chat().queue(ChatScript::stream({ChatScript::Piece{ChatScript::deltaEvent(QStringLiteral("{")),
                                                                       std::chrono::milliseconds{0}, true}}));
        controller->setInputText(QStringLiteral("Is it 3/4?"));
        controller->pressSend();
        QElapsedTimer limit;
        limit.start();
        while (!w.provider.chat().waitForStall(std::chrono::milliseconds(1)) && limit.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!controller->isSending()) {
            state.SkipWithError("the turn did not start");
            screen.pop();
            return;
        }
    } else if (wait == Wait::field) {
        PageView::findItem(opened.page, QStringLiteral("chat_input"))->forceActiveFocus();
    } else {
        opened.page->forceActiveFocus();
    }
    // Settled first.
    for (int i = 0; i < 3; ++i)
        screen.presentFrame();
    double cpu = 0;
    double mainCpu = 0;
    int frames = 0;
    double seconds = 0;
    for (auto _ : state) {
        const double startCpu = processCpuUs();
        const double startMain = threadCpuUs();
        const int startFrames = screen.frames;
        QElapsedTimer clock;
        clock.start();
        // The event loop as the application runs it: asleep until something happens.
        QEventLoop loop;
        QTimer::singleShot(2000, &loop, &QEventLoop::quit);
        loop.exec();
        seconds += double(clock.nsecsElapsed()) / 1e9;
        cpu += processCpuUs() - startCpu;
        mainCpu += threadCpuUs() - startMain;
        frames += screen.frames - startFrames;
    }
    state.counters["cpu_percent"] = cpu / 1e4 / seconds;
    state.counters["main_percent"] = mainCpu / 1e4 / seconds;
    state.counters["fps"] = double(frames) / seconds;
    state.counters["load1"] = loadAverage();
    if (waiting) {
        controller->pressSend(); // stop
        w.provider.chat().release();
        QElapsedTimer limit;
        limit.start();
        while ((controller->isSending() || controller->dialogKind().isEmpty()) && limit.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        controller->answerDialog(true);
    }
    screen.pop();
}
BENCHMARK_CAPTURE(BM_Waiting, waiting_for_the_model, Wait::model)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// Ten seconds from the moment the keyboard comes to the field: the time a
// caret may blink after the last key.
BENCHMARK_CAPTURE(BM_Waiting, idle_in_the_message_field, Wait::field)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK_CAPTURE(BM_Waiting, idle, Wait::page)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char **argv)
{
    if (qgetenv("BRIGHTLORE_BENCH_RENDERER") != "opengl")
        qputenv("QT_QUICK_BACKEND", "software");
    QStandardPaths::setTestModeEnabled(true);
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // As the application starts: frames at the display's pace, a caret that
    // stops blinking.
    paceRedrawsToDisplay();
    CaretBlink::install();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    benchScreenHolder().reset();
    benchWorld().reset();
    return 0;
}
