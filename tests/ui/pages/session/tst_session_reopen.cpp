// The study screens under real use: sessions of every length left and
// reopened the way a student does it (the skill tree, its session picker,
// the real session screen on a page stack) and the keyboard paths, with the
// real engine over a database file and the provider stand-in.
#include "ui/pages/page_fixture.h"

#include "db/app_database.h"
#include "services/tutoring/course_service.h"
#include "services/shell/secure_storage_service.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "support/fake_audio_recorder.h"
#include "support/fake_provider_chat.h"
#include "support/fake_provider_server.h"
#include "support/study_fixture.h"
#include "ui/pages/skilltree/skill_tree_detail_panel.h"
#include "ui/pages/skilltree/skill_tree_page.h"
#include "ui/pages/session/tutor_session_page.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

using namespace std::chrono_literals;

namespace {

// A long paragraph as students and tutors write them, in both languages.
const char *const kReopenParagraphEn =
    "When two fractions have different denominators, we first look for a common multiple of the "
    "denominators, rewrite each fraction with it, and only then add the numerators. Checking the "
    "result by estimating it first is a habit that catches most slips before they cost marks.";
const char *const kReopenParagraphZh =
    "当两个分数的分母不同时，我们先找出分母的公倍数，把每个分数都化成以它为分母的分数，然后再把分子相加。"
    "先估算结果再检验，这个习惯能在丢分之前发现大多数粗心的错误。";

// Message `i` of a session: tutor answers mix Markdown, inline and display
// math and long paragraphs; student messages are plain text. Both languages.
QString reopenMessageText(int i)
{
    const bool chinese = (i / 2) % 3 == 1;
    const QString paragraph = QString::fromUtf8(chinese ? kReopenParagraphZh : kReopenParagraphEn);
    if (i % 2 == 1)
        return i % 6 == 1 ? QStringLiteral("%1 — %2").arg(i).arg(paragraph)
                          : (chinese ? QStringLiteral("是 %1/4 吗？").arg(i) : QStringLiteral("Is it %1/4?").arg(i));
    switch ((i / 2) % 4) {
    case 0:
        return QStringLiteral("## Step %1\n\nWe add **fractions**: $\\frac{%1}{2}+\\frac{1}{4}=\\frac{2\\cdot %1+1}{4}$.\n\n"
                              "%2\n\n$$\\sum_{k=1}^{%1} k = \\frac{%1(%1+1)}{2}$$")
            .arg(i)
            .arg(paragraph);
    case 1:
        return QStringLiteral("第 %1 步：设 $x^2+y^2=r^2$，则\n\n$$\\int_0^1 x^2\\,dx=\\frac{1}{3}$$\n\n%2")
            .arg(i)
            .arg(paragraph);
    case 2:
        return QStringLiteral("- first: $a_%1 = %1$\n- second: *a list item* with `code`\n\n%2 %2")
            .arg(i)
            .arg(paragraph);
    default:
        return QStringLiteral("%1\n\n$$\\begin{pmatrix} 1 & %2 \\\\ 0 & 1 \\end{pmatrix}$$ and $\\sqrt{%2}$.")
            .arg(paragraph)
            .arg(i);
    }
}

// The student, a loaded course with four leaves and the provider stand-in
// as the configured model provider. Built once.
struct ReopenWorld {
    AppFixture f;
    FakeProviderServer provider;
    QTemporaryDir courseDir;
    qint64 studentId = 0;
    qint64 courseId = 0;
    QMap<int, std::pair<QString, qint64>> sessions; // size -> knowledge point, session

    ReopenWorld()
        : f(QLocale(QLocale::English), [](AppServicesOptions &options) {
              options.audioRecorder = [] { return std::make_unique<FakeAudioRecorder>(); };
          })
    {
        StudyFixture::signInPupil(f.server, *f.app->auth());
        studentId = f.app->auth()->currentUser()->id;
        AppDatabase &db = f.app->services().database();
        const qint64 teacher = db.createUser(QStringLiteral("teacher"), QStringLiteral("h"), QStringLiteral("teacher"));
        QList<std::pair<QString, QByteArray>> lectures;
        for (const char *kp : {"1", "1.1", "1.2", "1.3", "1.4"})
            lectures.append({QString::fromLatin1(kp), "Lecture"});
        courseId = StudyFixture::loadMathsCourse(f.app->services(), courseDir.path(),
                                                 "1 Numbers\n1.1 Counting\n1.2 Fractions\n1.3 Decimals\n1.4 Percent\n",
                                                 lectures, teacher)
                       .id;
        db.assignStudent(courseId, studentId);
        StudyFixture::storeProviderKey(f.app->services(), provider.baseUrl());
        SettingsUpdate u = StudyFixture::providerSettings(*f.app->settings(), provider.baseUrl());
        u.sttModel = QStringLiteral("whisper-1");
        u.enterToSend = true;
        u.timeoutSeconds = 5;
        f.app->settings()->update(u);

        const QList<std::pair<int, QString>> plan{
            {2, QStringLiteral("1.1")}, {15, QStringLiteral("1.2")}, {60, QStringLiteral("1.3")}, {1000, QStringLiteral("1.4")}};
        for (const auto &[size, kp] : plan) {
            const qint64 session = db.insert(ChatSessionsCompanion::insert(studentId, courseId, kp));
            db.transaction([&, size = size] {
                for (int i = 0; i < size; ++i) {
                    // The last message is a tutor answer, as after a turn.
                    const int shape = i == size - 1 ? 0 : (size % 2 == 0 ? i : i + 1);
                    const bool tutor = shape % 2 == 0;
                    ChatMessagesCompanion row = ChatMessagesCompanion::insert(
                        session, tutor ? QStringLiteral("assistant") : QStringLiteral("user"),
                        reopenMessageText(i == size - 1 ? 0 : shape));
                    row.action = tutor ? std::optional<QString>(QStringLiteral("learn")) : std::nullopt;
                    db.insert(row);
                }
            });
            sessions.insert(size, {kp, session});
        }
    }
};

std::unique_ptr<ReopenWorld> reopenWorld;


QQuickItem *reopenItemAt(QQuickItem *list, int index)
{
    QQuickItem *item = nullptr;
    // Direct: frames may call it from the render thread while ours waits.
    QMetaObject::invokeMethod(list, "itemAtIndex", Qt::DirectConnection, Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, index));
    return item;
}

// Runs the event loop until `done` holds, at most `limitMs`; gives up early
// when the process grows by more than `growthLimitKiB` meanwhile. A layout
// that never settles can hold one turn of the event loop for good: a watch
// beside it ends the run then.
bool reopenWaitFor(const std::function<bool()> &done, int limitMs, qint64 growthLimitKiB, QString *why)
{
    const qint64 startKiB = residentKiB();
    std::mutex mutex;
    std::condition_variable finished;
    bool over = false;
    std::thread watch([&] {
        std::unique_lock lock(mutex);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs) + 30s;
        while (!over) {
            if (finished.wait_for(lock, 200ms, [&] { return over; }))
                return;
            const qint64 grown = residentKiB() - startKiB;
            if (std::chrono::steady_clock::now() > until || grown > 2 * growthLimitKiB)
                qFatal("the event loop did not come back: %lld MiB more after %d ms", grown / 1024, limitMs);
        }
    });
    const auto stopWatch = qScopeGuard([&] {
        {
            std::lock_guard lock(mutex);
            over = true;
        }
        finished.notify_all();
        watch.join();
    });
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limitMs) {
            *why = QStringLiteral("not within %1 ms").arg(limitMs);
            return false;
        }
        const qint64 grown = residentKiB() - startKiB;
        if (grown > growthLimitKiB) {
            *why = QStringLiteral("memory grew by %1 MiB while waiting").arg(grown / 1024);
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A page stack that shows a pushed page at once, without sliding it in.
const QByteArray kImmediateStackQml = R"(
import QtQuick
import QtQuick.Controls
StackView {
    initialItem: Item {}
    Connections {
        target: navigator
        function onPushRequested(page, properties) { push(page, properties, StackView.Immediate) }
    }
    function popNow() { pop(StackView.Immediate) }
}
)";

// A page stack in a window of `size`, its QML in a file of its own.
struct StackWindow {
    QTemporaryDir dir;
    PageView view;
    QQuickItem *stack;

    StackWindow(ReopenWorld &w, const QByteArray &qml, QSize size)
        : view(w.f.l10n, written(dir, qml), {}, size), stack(view.page)
    {
    }

    static QUrl written(const QTemporaryDir &dir, const QByteArray &qml)
    {
        const QString file = dir.filePath(QStringLiteral("Stack.qml"));
        StudyFixture::writeFileOrDie(file, qml);
        return QUrl::fromLocalFile(file);
    }
};

// The page's two layouts: wide, and compact with the turn controls wrapped
// onto several rows.
void addWindowRows()
{
    QTest::addColumn<QSize>("window");
    QTest::addRow("1600x900") << QSize(1600, 900);
    QTest::addRow("compact") << QSize(480, 800);
}

// Asks the navigator for the session screen of `sessionId`, a session of the
// knowledge point `kp`, on an immediate stack (kImmediateStackQml): the
// screen is on top at once, before any event is handled. Null when it is not.
QQuickItem *pushedSessionPage(ReopenWorld &w, QQuickItem *stack, const QString &kp, qint64 sessionId,
                              const QString &title)
{
    const CourseVersion version = *w.f.app->services().database().getCourseVersionById(w.courseId);
    CourseNode node;
    node.courseVersionId = version.id;
    node.kpKey = kp;
    node.title = title;
    PageNavigator::instance().pushNamed(QStringLiteral("ChatSessionPage"),
                                        {{QStringLiteral("sessionId"), sessionId},
                                         {QStringLiteral("courseVersion"), QVariant::fromValue(version)},
                                         {QStringLiteral("node"), QVariant::fromValue(node)},
                                         {QStringLiteral("readOnly"), false}});
    if (stack->property("depth").toInt() != 2)
        return nullptr;
    auto *chat = stack->property("currentItem").value<QQuickItem *>();
    return chat && chat->objectName() == QLatin1String("chat_session_page") ? chat : nullptr;
}

// Asks for `count` frames one after another and waits for each.
void drawFrames(QQuickWindow *window, int count)
{
    std::atomic<int> frames{0};
    const auto counter = QObject::connect(window, &QQuickWindow::afterRendering, window, [&] { ++frames; },
                                          Qt::DirectConnection);
    for (int i = 0; i < count && QTest::qWaitFor([&] { return frames > i; }, 5000); ++i)
        window->update();
    QObject::disconnect(counter);
}

} // namespace

class TestSessionReopen : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        reopenWorld = std::make_unique<ReopenWorld>();
    }
    void cleanupTestCase() { reopenWorld.reset(); }

    void reopensAtTheEnd_data();
    void reopensAtTheEnd();
    void controlsFollowTheFirstFrame_data();
    void controlsFollowTheFirstFrame();
    void makesOnlyTheLastRows_data();
    void makesOnlyTheLastRows();
    void sendWaitsForPressToTalk();
    void escapeGoesBack();
};

void TestSessionReopen::reopensAtTheEnd_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QSize>("window");
    QTest::addColumn<bool>("chinese");
    for (const int size : {2, 15, 60, 1000}) {
        QTest::addRow("%d messages, 1600x900", size) << size << QSize(1600, 900) << (size % 2 == 1);
        QTest::addRow("%d messages, compact", size) << size << QSize(480, 800) << (size % 2 == 0);
    }
}

void TestSessionReopen::reopensAtTheEnd()
{
    QFETCH(int, size);
    QFETCH(QSize, window);
    QFETCH(bool, chinese);
    QTest::failOnWarning(QRegularExpression(QStringLiteral("polish\\(\\) loop")));
    ReopenWorld &w = *reopenWorld;
    w.f.l10n.setLocale(chinese ? QLocale(QLocale::Chinese) : QLocale(QLocale::English));
    const auto englishAgain = qScopeGuard([&] { w.f.l10n.setLocale(QLocale(QLocale::English)); });
    const auto [kp, sessionId] = w.sessions.value(size);

    StackWindow shown(w, StudyFixture::kNavigatorStackQml, window);
    PageView &view = shown.view;
    auto *stack = shown.stack;
    PageNavigator::instance().pushNamed(QStringLiteral("SkillTreePage"), {{"courseVersionId", w.courseId}});
    QTRY_COMPARE(stack->property("depth").toInt(), 2);
    auto *treeItem = stack->property("currentItem").value<QQuickItem *>();
    auto *tree = treeItem->property("controller").value<SkillTreePage *>();
    QVERIFY(tree);
    QTRY_COMPARE(tree->bodyKind(), QStringLiteral("tree"));

    qint64 settledKiB = 0;
    for (int round = 0; round < 3; ++round) {
        // The knowledge point on the tree, its row (by the keyboard: Enter on
        // the focused row), the session in the sheet.
        tree->selectNodeById(kp);
        QTRY_VERIFY(PageView::findItem(treeItem, QStringLiteral("tree_row_") + kp));
        QQuickItem *row = PageView::findItem(treeItem, QStringLiteral("tree_row_") + kp);
        row->forceActiveFocus();
        QTRY_VERIFY(row->hasActiveFocus());
        QTest::keyClick(view.window.get(), Qt::Key_Return);
        QTRY_VERIFY2(tree->detail()->pickerVisible(),
                     qPrintable(QStringLiteral("error shown: %1 %2, selected %3")
                                    .arg(tree->detail()->errorVisible())
                                    .arg(tree->detail()->errorMessage())
                                    .arg(tree->selectedIdText())));
        auto *picker = treeItem->findChild<QObject *>(QStringLiteral("tree_session_picker"));
        QVERIFY(picker);
        QTRY_VERIFY(picker->property("opened").toBool());
        const QString tileName = QStringLiteral("tree_picker_session_%1").arg(sessionId);
        QTRY_VERIFY(PageView::findItem(view.window->contentItem(), tileName));
        QQuickItem *tile = PageView::findItem(view.window->contentItem(), tileName);
        // The sheet has slid in.
        QVERIFY(waitUntilSettled(view.window.get(), tile));
        QTest::mouseClick(view.window.get(), Qt::LeftButton, {},
                          tile->mapToScene(QPointF(tile->width() / 2, tile->height() / 2)).toPoint());

        // Shown, every row listed, at its end, the last message in full view:
        // as a frame shows it (read while the frame takes the scene, after
        // every layout), not between two events of the page's making.
        QQuickItem *chat = nullptr;
        QQuickItem *list = nullptr;
        QString why;
        const auto shownNow = [&] {
            chat = stack->property("currentItem").value<QQuickItem *>();
            if (!chat || chat->objectName() != QLatin1String("chat_session_page") || stack->property("busy").toBool())
                return false;
            list = PageView::findItem(chat, QStringLiteral("chat_message_list"));
            if (!list || list->property("count").toInt() != size || !list->property("atYEnd").toBool())
                return false;
            QQuickItem *last = reopenItemAt(list, size - 1);
            if (!last || last->height() <= 0)
                return false;
            const qreal bottom = last->mapToItem(list, QPointF(0, last->height())).y();
            // A session shorter than the list ends where its last row does.
            const bool filled = list->property("contentHeight").toReal() >= list->height();
            return bottom <= list->height() + 1 && (!filled || bottom >= list->height() - 24);
        };
        std::atomic<bool> framed{false};
        qreal contentY = 0;
        qreal contentHeight = 0;
        const auto framing = connect(
            view.window.get(), &QQuickWindow::beforeSynchronizing, this,
            [&] {
                if (framed || !shownNow())
                    return;
                contentY = list->property("contentY").toReal();
                contentHeight = list->property("contentHeight").toReal();
                framed = true;
            },
            Qt::DirectConnection);
        const bool shown = reopenWaitFor(
            [&] {
                if (!framed)
                    view.window->update();
                return framed.load();
            },
            30000, 600 * 1024, &why);
        disconnect(framing);
        QVERIFY2(shown, qPrintable(QStringLiteral("round %1: the reopened session was not shown at its end: %2")
                                       .arg(round)
                                       .arg(why)));
        QVERIFY(!tree->detail()->pickerVisible());
        QQuickItem *last = reopenItemAt(list, size - 1);
        QVERIFY(last->height() <= list->height());
        QVERIFY(last->mapToItem(list, QPointF(0, 0)).y() >= 0);

        // Settled: some frames later the list has not moved and no row has
        // changed its height.
        drawFrames(view.window.get(), 12);
        QCOMPARE(list->property("contentY").toReal(), contentY);
        QCOMPARE(list->property("contentHeight").toReal(), contentHeight);
        QVERIFY(list->property("atYEnd").toBool());
        if (round == 0 && (size == 15 || size == 1000) && !qEnvironmentVariableIsEmpty("BRIGHTLORE_SCREENSHOT_DIR"))
            view.window->grabWindow().save(QStringLiteral("%1/reopen_%2_%3x%4_%5.png")
                                               .arg(qEnvironmentVariable("BRIGHTLORE_SCREENSHOT_DIR"))
                                               .arg(size)
                                               .arg(window.width())
                                               .arg(window.height())
                                               .arg(chinese ? "zh" : "en"));

        // Back to the tree.
        QQuickItem *back = PageView::findItem(chat, QStringLiteral("back"));
        QVERIFY(back);
        QTest::mouseClick(view.window.get(), Qt::LeftButton, {},
                          back->mapToScene(QPointF(back->width() / 2, back->height() / 2)).toPoint());
        QTRY_COMPARE(stack->property("depth").toInt(), 2);
        QTRY_VERIFY(!stack->property("busy").toBool());
        QTRY_VERIFY(!tree->detail()->tapRunning());

        // Leaving and reopening holds no more memory each time.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const qint64 now = residentKiB();
        if (round == 1)
            settledKiB = now;
        else if (round == 2)
            QVERIFY2(now - settledKiB < 160 * 1024,
                     qPrintable(QStringLiteral("grew by %1 MiB from one reopening to the next")
                                    .arg((now - settledKiB) / 1024)));
    }
}

void TestSessionReopen::controlsFollowTheFirstFrame_data()
{
    addWindowRows();
}

// Shown at once (no sliding in): the first frame that shows the session has
// the list at its end and the input, but not the turn controls yet; they come
// after it, in room held for them, so that on a page opened before at this
// size the rows do not move when they come.
void TestSessionReopen::controlsFollowTheFirstFrame()
{
    QFETCH(QSize, window);
    ReopenWorld &w = *reopenWorld;
    const int size = 60;
    const auto [kp, sessionId] = w.sessions.value(size);

    StackWindow shown(w, kImmediateStackQml, window);
    PageView &view = shown.view;
    auto *stack = shown.stack;
    for (int opening = 0; opening < 2; ++opening) {
        QQuickItem *chat = pushedSessionPage(w, stack, kp, sessionId, QStringLiteral("Decimals"));
        QVERIFY(chat);
        auto *list = PageView::findItem(chat, QStringLiteral("chat_message_list"));
        QVERIFY(list);

        bool framed = false;
        bool controlsInFrame = false;
        bool inputInFrame = false;
        qreal lastBottom = 0;
        const auto lastRowBottom = [&]() -> std::optional<qreal> {
            QQuickItem *last = reopenItemAt(list, size - 1);
            if (!last || last->height() <= 0 || !list->property("atYEnd").toBool()
                || list->property("count").toInt() != size || list->height() <= 0)
                return std::nullopt;
            return last->mapToScene(QPointF(0, last->height())).y();
        };
        const auto framing = connect(
            view.window.get(), &QQuickWindow::beforeSynchronizing, this,
            [&] {
                if (framed)
                    return;
                const auto bottom = lastRowBottom();
                if (!bottom)
                    return;
                lastBottom = *bottom;
                controlsInFrame = PageView::findItem(chat, QStringLiteral("chat_controls")) != nullptr;
                QQuickItem *input = PageView::findItem(chat, QStringLiteral("chat_input"));
                inputInFrame = input && input->isVisible() && input->height() > 0;
                framed = true;
            },
            Qt::DirectConnection);
        QVERIFY(QTest::qWaitFor([&] {
            view.window->update();
            return framed;
        }, 20000));
        disconnect(framing);
        // The first opening at this size learns how tall the controls are.
        if (opening == 1)
            QVERIFY(!controlsInFrame);
        QVERIFY(inputInFrame);

        QTRY_VERIFY(PageView::findItem(chat, QStringLiteral("chat_controls")));
        QQuickItem *learn = PageView::findItem(chat, QStringLiteral("learn_button"));
        QVERIFY(learn);
        QTRY_VERIFY(learn->isVisible() && learn->height() > 0);
        // Some frames later, laid out with the controls.
        drawFrames(view.window.get(), 4);
        QVERIFY(lastRowBottom());
        if (opening == 1)
            QCOMPARE(*lastRowBottom(), lastBottom);
        // The controls sit below the input, inside the window.
        const QQuickItem *input = PageView::findItem(chat, QStringLiteral("chat_input"));
        QVERIFY(learn->mapToScene(QPointF(0, 0)).y() >= input->mapToScene(QPointF(0, input->height())).y());
        QVERIFY(learn->mapToScene(QPointF(0, learn->height())).y() <= window.height());

        QMetaObject::invokeMethod(stack, "popNow");
        QTRY_COMPARE(stack->property("depth").toInt(), 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void TestSessionReopen::makesOnlyTheLastRows_data()
{
    addWindowRows();
}

// A long session reopens at its end without a layout from its start first:
// of the session's first half only the first row is made (a list makes its
// current item wherever it stands), none laid out from the start only to be
// thrown away at the jump to the end.
void TestSessionReopen::makesOnlyTheLastRows()
{
    QFETCH(QSize, window);
    ReopenWorld &w = *reopenWorld;
    const int size = 1000;
    const auto [kp, sessionId] = w.sessions.value(size);
    StackWindow shown(w, kImmediateStackQml, window);
    PageView &view = shown.view;
    auto *stack = shown.stack;
    for (int opening = 0; opening < 2; ++opening) {
        // The page is made by the push; its rows come with the session's
        // read, from the event loop, after the watch below is in place.
        QQuickItem *chat = pushedSessionPage(w, stack, kp, sessionId, QStringLiteral("Percent"));
        QVERIFY(chat);
        auto *list = PageView::findItem(chat, QStringLiteral("chat_message_list"));
        QVERIFY(list);
        auto *content = list->property("contentItem").value<QQuickItem *>();
        QVERIFY(content);
        // Every row the list makes is put in its content as it is made, its
        // index already set, even one released in the same layout.
        QSet<int> made;
        const auto noteRows = [&] {
            for (QQuickItem *child : content->childItems()) {
                const QVariant index = child->property("index");
                if (index.isValid())
                    made.insert(index.toInt());
            }
        };
        noteRows();
        QVERIFY(made.isEmpty());
        const auto watch = connect(content, &QQuickItem::childrenChanged, this, noteRows, Qt::DirectConnection);
        QTRY_VERIFY_WITH_TIMEOUT(list->property("count").toInt() == size && list->property("atYEnd").toBool()
                                     && reopenItemAt(list, size - 1),
                                 20000);
        // Settled, the rows ahead of the view made too.
        drawFrames(view.window.get(), 4);
        disconnect(watch);
        QVERIFY(made.contains(size - 1));
        QList<int> early;
        for (const int index : std::as_const(made))
            if (index > 0 && index < size / 2)
                early.append(index);
        std::sort(early.begin(), early.end());
        QStringList earlyNames;
        for (const int index : std::as_const(early))
            earlyNames.append(QString::number(index));
        QVERIFY2(early.isEmpty(), qPrintable(QStringLiteral("opening %1 made rows %2 of %3")
                                                 .arg(opening)
                                                 .arg(earlyNames.join(QLatin1Char(',')))
                                                 .arg(size)));

        QMetaObject::invokeMethod(stack, "popNow");
        QTRY_COMPARE(stack->property("depth").toInt(), 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void TestSessionReopen::sendWaitsForPressToTalk()
{
    ReopenWorld &w = *reopenWorld;
    const auto [kp, sessionId] = w.sessions.value(2);
    AppDatabase &db = w.f.app->services().database();
    const QVariantMap properties{
        {"sessionId", sessionId},
        {"courseVersion", QVariant::fromValue(*db.getCourseVersionById(w.courseId))},
        {"node", QVariant::fromValue(*db.getCourseNodeByKey(w.courseId, kp))},
        {"readOnly", false}};
    PageView view(w.f.l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/ChatSessionPage.qml")), properties,
                  QSize(1280, 800));
    auto *controller = view.page->property("controller").value<ChatSessionPage *>();
    QTRY_VERIFY(!controller->isLoading());
    QTRY_VERIFY(controller->sttAvailable());
    auto *input = view.find<QQuickItem>(QStringLiteral("chat_input"));
    auto *send = view.find<QQuickItem>(QStringLiteral("chat_send_button"));
    const int requestsBefore = w.provider.chat().requestCount();
    const size_t messagesBefore = db.getMessagesForSession(sessionId).size();

    // Tab leaves the message field; Shift+Enter still makes a new line.
    input->forceActiveFocus();
    QTRY_VERIFY(input->hasActiveFocus());
    const auto typeText = [&](const char *text) {
        for (const char *c = text; *c; ++c)
            QTest::keyClick(view.window.get(), *c);
    };
    typeText("first");
    QTest::keyClick(view.window.get(), Qt::Key_Return, Qt::ShiftModifier);
    typeText("second");
    QCOMPARE(controller->inputText(), QStringLiteral("first\nsecond"));
    QTest::keyClick(view.window.get(), Qt::Key_Tab);
    QTRY_VERIFY(!input->hasActiveFocus());
    QCOMPARE(controller->inputText(), QStringLiteral("first\nsecond"));
    // The microphone comes first, then Send.
    QVERIFY(view.find<QQuickItem>(QStringLiteral("chat_mic_button"))->hasActiveFocus());
    QTest::keyClick(view.window.get(), Qt::Key_Tab);
    QVERIFY(send->hasActiveFocus());

    // While the microphone is held, neither the button nor Enter sends the
    // draft; the transcript is to join it first.
    QVERIFY(send->isEnabled());
    auto *mic = view.find<QQuickItem>(QStringLiteral("chat_mic_button"));
    const QPoint micCentre = mic->mapToScene(QPointF(mic->width() / 2, mic->height() / 2)).toPoint();
    QTest::mousePress(view.window.get(), Qt::LeftButton, {}, micCentre);
    QTRY_VERIFY(controller->micBusy());
    QTRY_VERIFY(controller->sttRecording());
    QVERIFY(!send->isEnabled());
    controller->pressSend();
    QVERIFY(!controller->isSending());
    input->forceActiveFocus();
    QTest::keyClick(view.window.get(), Qt::Key_Return);
    QVERIFY(!controller->isSending());

    // Let go over the cancel bubble: the take is discarded, Send is back.
    const QRectF bubble = [&] {
        QVariant box;
        QMetaObject::invokeMethod(view.page, "cancelBubbleBox", Q_RETURN_ARG(QVariant, box));
        return box.toRectF();
    }();
    QVERIFY(bubble.width() > 0);
    QTest::mouseMove(view.window.get(), bubble.center().toPoint());
    QTest::mouseRelease(view.window.get(), Qt::LeftButton, {}, bubble.center().toPoint());
    QTRY_VERIFY(!controller->micBusy());
    QVERIFY(send->isEnabled());
    QCOMPARE(w.provider.chat().requestCount(), requestsBefore);
    QCOMPARE(db.getMessagesForSession(sessionId).size(), messagesBefore);
    QCOMPARE(controller->inputText(), QStringLiteral("first\nsecond"));

    // The spinner shown while transcribing is 20 pixels.
    auto *spinner = view.find<QQuickItem>(QStringLiteral("chat_transcribing_spinner"));
    QCOMPARE(spinner->width(), 20.0);
    QCOMPARE(spinner->height(), 20.0);
}

void TestSessionReopen::escapeGoesBack()
{
    ReopenWorld &w = *reopenWorld;
    const auto [kp, sessionId] = w.sessions.value(15);
    StackWindow shown(w, StudyFixture::kNavigatorStackQml, QSize(1280, 800));
    PageView &view = shown.view;
    auto *stack = shown.stack;
    PageNavigator::instance().pushNamed(QStringLiteral("SkillTreePage"), {{"courseVersionId", w.courseId}});
    QTRY_COMPARE(stack->property("depth").toInt(), 2);
    auto *treeItem = stack->property("currentItem").value<QQuickItem *>();
    auto *tree = treeItem->property("controller").value<SkillTreePage *>();
    QTRY_COMPARE(tree->bodyKind(), QStringLiteral("tree"));
    tree->selectNodeById(kp);
    QTRY_VERIFY(PageView::findItem(treeItem, QStringLiteral("tree_row_tap_") + kp));
    tree->detail()->tapRow(kp);
    QTRY_VERIFY(tree->detail()->pickerVisible());
    tree->detail()->pickSession(sessionId);
    QTRY_COMPARE(stack->property("depth").toInt(), 3);
    QTRY_VERIFY(!stack->property("busy").toBool());
    auto *chat = stack->property("currentItem").value<QQuickItem *>();
    QCOMPARE(chat->objectName(), QStringLiteral("chat_session_page"));
    auto *controller = chat->property("controller").value<ChatSessionPage *>();
    QTRY_VERIFY(!controller->isLoading());

    // The session screen, then the skill tree: Esc goes back each time.
    QTRY_VERIFY(chat->hasActiveFocus() || PageView::findItem(chat, QStringLiteral("chat_input"))->hasActiveFocus());
    QTest::keyClick(view.window.get(), Qt::Key_Escape);
    QTRY_COMPARE(stack->property("depth").toInt(), 2);
    QTRY_VERIFY(!stack->property("busy").toBool());
    QTRY_VERIFY(!tree->detail()->tapRunning());
    QTRY_VERIFY(treeItem->hasActiveFocus() || treeItem->scopedFocusItem());
    QTest::keyClick(view.window.get(), Qt::Key_Escape);
    QTRY_COMPARE(stack->property("depth").toInt(), 1);
}

QTEST_MAIN(TestSessionReopen)
#include "tst_session_reopen.moc"
