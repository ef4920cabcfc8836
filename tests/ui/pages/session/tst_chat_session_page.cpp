// The tutoring session screen through its controller: a signed-in student,
// the real engine over a real database file and the provider stand-in.
#include "ui/pages/page_fixture.h"

#include "db/app_database.h"
#include "llm/llm_errors.h"
#include "services/tutoring/course_service.h"
#include "core/errors.h"
#include "services/tutoring/session_service.h"
#include "services/shell/settings_repository.h"
#include "services/shell/secure_storage_service.h"
#include "services/speech/stt_service.h"
#include "services/speech/tts_service.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "support/audio_fixtures.h"
#include "support/fake_audio_recorder.h"
#include "support/fake_provider_chat.h"
#include "support/fake_provider_server.h"
#include "support/sql_beside.h"
#include "support/statement_hold.h"
#include "support/study_fixture.h"
#include "app/snack_bar_host.h"
#include <QCoro/QCoroTimer>
#include "ui/pages/session/tutor_session_actions.h"
#include "ui/pages/session/tutor_session_page.h"
#include "ui/pages/session/tutor_turn_logic.h"
#include "ui/pages/settings/app_settings_page.h"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QJsonDocument>
#include <QJsonObject>
#include <QGuiApplication>
#include <QStyleHints>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimer>
#include <QEventLoop>
#include <QtQml/QQmlExtensionPlugin>

// Runs a Qt Test suite over the tutoring session screen on three levels: rule functions fed from
// data tables, the controller ChatSessionPage driven without a window, and the QML page drawn in a
// window. One World, built in initTestCase and held in a global, carries the signed-in app, the
// database and a scripted model provider, and tests that need a session create their own in it. A
// turn test stores rows, queues an answer, opens a screen, presses something and runs the event
// loop until the screen is idle, then compares screen, stored rows and request count. The teacher
// test must run last, because it replaces the signed-in user for the rest of the run.
Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

using namespace std::chrono_literals;
using Piece = ChatScript::Piece;

namespace {
// A complete Learn answer that leaves the turn open: step CONTINUE and turn_finished false, so
// tests that queue it expect the screen to read CONTINUE afterwards. In the raw string \\frac
// keeps both backslashes, and JSON decoding turns them into the single one that TeX needs.
const char *kLearnCont = R"({"teacher_message":"Let us add fractions: $\\frac{1}{2}+\\frac{1}{4}=\\frac{3}{4}$.","understanding":"ok","control":{"mode":"LEARN","step":"CONTINUE","turn_finished":false,"help_bias":"UNCHANGED","allowed_actions":[],"recommended_action":null}})";
// The Review counterpart, which also leaves the turn open. Its grading, evidence and
// error_book_update are null, so an answer made from it reports no mistake to the error book.
const char *kReviewCont = R"({"teacher_message":"Q1: 1/2+1/4?","control":{"mode":"REVIEW","step":"CONTINUE","turn_finished":false,"help_bias":"UNCHANGED","allowed_actions":[],"recommended_action":null},"difficulty_level":"easy","grading":null,"error_book_update":null,"evidence":null,"mastery_level":"NOT_PASS","question":{"type_id":"FRAC"}})";

// A Review answer that ends the turn: step NEW, turn_finished true, three allowed actions and
// SUMMARIZE recommended. storedControlDecidesTheNextPrompt reads these back as turn step NEW,
// three actions and a recommended summary.
const char *kReviewContOk = R"({"teacher_message":"Correct!","control":{"mode":"REVIEW","step":"NEW","turn_finished":true,"help_bias":"UNCHANGED","allowed_actions":["NEXT_QUESTION","SUMMARIZE","PAUSE"],"recommended_action":"SUMMARIZE"},"answer_state":"FINAL_ANSWER","difficulty_action":"HOLD","recommended_level":"easy","grading":{"is_correct":true},"error_book_update":{"type_id":"FRAC","mistake_tag":"none"},"evidence":{"a":1},"mastery_level":"PASS_EASY","next_action":"NONE"})";

QString str(const char *text) { return QString::fromUtf8(text); }

// Whether the page holds a visible item of that name (list rows come and go).
bool shownIn(const PageView &view, const QString &name)
{
    // findChild follows QObject ownership, which does not lead to the delegates a list view makes,
    // so a miss is looked up again with PageView::findItem. The cast also turns a hit that is no
    // visual item into a miss.
    auto *item = qobject_cast<QQuickItem *>(view.page->findChild<QObject *>(name));
    if (!item)
        item = PageView::findItem(view.page, name);
    // isVisible is the effective state: an item that is visible itself inside a hidden parent
    // counts as not shown. An absent item gives false too, so callers can poll this while the list
    // is still making its rows.
    return item && item->isVisible();
}

// The pointer onto the shown part of a message's row (its buttons are made
// for the row under the pointer); false when the row is not made.
bool pointAtRow(const PageView &view, qint64 messageId)
{
    auto *row = PageView::findItem(view.page, QStringLiteral("message_row_%1").arg(messageId));
    auto *list = view.find<QQuickItem>(QStringLiteral("chat_message_list"));
    if (!row || !list)
        return false;
    // A row may be partly scrolled out, and its own centre could then lie outside the list. Both
    // boxes are taken to scene coordinates and cut: with a list from y 100 to 700 and a row from
    // 60 to 160, the shown part is 100 to 160 and the pointer goes to y 130.
    const QRectF shown = row->mapRectToScene(QRectF(0, 0, row->width(), row->height()))
                             .intersected(list->mapRectToScene(QRectF(0, 0, list->width(), list->height())));
    if (shown.isEmpty())
        return false;
    // Two moves: the first into a window only enters it.
    const QPoint at = QPointF(shown.left() + 8, shown.center().y()).toPoint();
    // The first target lies one pixel to the right, so the second event is a real change of
    // position even when the pointer already rested on the wanted point.
    QTest::mouseMove(view.window.get(), at + QPoint(1, 0));
    QTest::mouseMove(view.window.get(), at);
    return true;
}

// Does nothing unless BRIGHTLORE_SCREENSHOT_DIR names a folder, so ordinary runs lose no time
// here. With the folder set, the name session_busy_en becomes session_busy_en.png in it.
void saveShot(const PageView &view, const QString &name)
{
    const QString folder = qEnvironmentVariable("BRIGHTLORE_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    // Lets running transitions finish before the picture is taken. Code around a call must allow
    // for these 400 ms: the transcription answer in pageView is delayed 600 ms so that the screen
    // is still transcribing after its shot.
    QTest::qWait(400);
    view.window->grabWindow().save(QStringLiteral("%1/%2.png").arg(folder, name));
}

// The screen with the engine's summary request scripted: the engine's own
// summary is tested with the engine.
class ScriptedSummaryPage : public ChatSessionPage {
public:
    // Handed back as a completed request when useEngine is off and failure is empty. Left unset,
    // it gives a default-built SessionSummaryOutcome.
    std::optional<SessionSummaryOutcome> outcome;
    // Non-empty text makes the summary request fail with a StateError of that text, and wins over
    // outcome. The dialog shows it behind the words "Bad state: ", as summaryFlow checks.
    QString failure;
    // The model name the screen passed with its latest summary request; unset when it passed none
    // or has not asked yet.
    std::optional<QString> lastOverride;
    // Counts the summary requests the screen makes, scripted and real ones alike, since the
    // override raises it before it chooses between them.
    int calls = 0;
    bool useEngine = false; // the real summary request of the engine

    // Press-to-talk stands in for the microphone: the start's answer (held
    // until `startGate` is set when gated), the transcription's answer or a
    // thrown error, and the calls made.
    SttStartResult startResult{true, false, std::nullopt};
    // When not empty, the start throws a StateError with this text. The gate is awaited first, so
    // a held start can also be made to fail once it is let go.
    QString startThrows;
    // Unset means the start answers at once. A test puts a fresh promise here before the press,
    // calls setValue to let the start go on, and resets the optional before a press that should
    // not wait.
    std::optional<SharedPromise<bool>> startGate;
    // Returned as it stands when transcribeThrows is empty. The tests fill its members in the
    // order text, message, a number and the path of the recorded take; the path is what becomes
    // the pending audio.
    SttTranscriptionResult transcript;
    QString transcribeThrows;
    std::optional<SharedPromise<bool>> transcribeGate; // holds the transcription while set
    // Names of the calls in the order the screen made them. Comparing the joined text, such as
    // "start transcribe" or "start cancel", checks the order and also that no further call was
    // made.
    QStringList sttCalls;

protected:
    QCoro::Task<SttStartResult> _sttStart() override
    {
        // Noted before the gate and before a possible throw. releaseBeforeTheTakeStarted depends
        // on that: it sees the start in the list while its answer is still held back.
        sttCalls << QStringLiteral("start");
        if (startGate)
            co_await startGate->future();
        if (!startThrows.isEmpty())
            throw StateError(startThrows);
        co_return startResult;
    }
    QCoro::Task<SttTranscriptionResult> _sttStopAndTranscribe() override
    {
        sttCalls << QStringLiteral("transcribe");
        // Makes the answer come in a later pass of the event loop. Without a suspension the whole
        // transcription would run inside the release of the button, and no test could see the
        // transcribing state.
        co_await QCoro::sleepFor(1ms);
        if (transcribeGate)
            co_await transcribeGate->future();
        if (!transcribeThrows.isEmpty())
            throw StateError(transcribeThrows);
        co_return transcript;
    }
    // Only notes the call and finishes without suspending. No recorder is involved, so what a test
    // sees after a cancel is the doing of the screen alone.
    QCoro::Task<void> _sttCancel() override
    {
        sttCalls << QStringLiteral("cancel");
        co_return;
    }
    // Replaces the one step that would ask the model, so the screen's own handling before and
    // after it runs as usual. The order of choice is engine, then failure, then outcome. The
    // handle is already settled in the two scripted cases, and onTrimmed is called in neither.
    QCoro::Task<RequestHandle<SessionSummaryOutcome>> _startSummarize(std::optional<QString> modelOverride,
                                                                       std::function<void()> onTrimmed) override
    {
        ++calls;
        lastOverride = modelOverride;
        if (useEngine)
            co_return co_await ChatSessionPage::_startSummarize(std::move(modelOverride), std::move(onTrimmed));
        if (!failure.isEmpty())
            co_return RequestHandle<SessionSummaryOutcome>::failed(std::make_exception_ptr(StateError(failure)));
        co_return RequestHandle<SessionSummaryOutcome>::completed(outcome.value_or(SessionSummaryOutcome{}));
    }
};

// One open screen; the model checker goes before the page.
struct Screen {
    // Owned here, so the screen ends with this object. Tests that leave by the back arrow use a
    // block or an optional to choose that moment.
    std::unique_ptr<ScriptedSummaryPage> page;
    // Watches the model's signals and reports a broken row count or index as a test failure. It
    // points at a model that belongs to the page, hence the fixed order in the destructor.
    std::unique_ptr<QAbstractItemModelTester> tester;
    Screen() = default;
    // The written destructor below keeps the compiler from supplying a move constructor, and
    // World::open returns a Screen by value. A moved-from Screen holds two null pointers, so its
    // destructor does nothing. There is no move assignment, which is why
    // turnLeftRunningOrFailedOnReopen refills its optional with emplace.
    Screen(Screen &&) = default;
    ~Screen()
    {
        tester.reset();
        page.reset();
    }
    // Const, yet it gives a page that can be changed: tests keep a const Screen and still press
    // buttons through it.
    ScriptedSummaryPage *operator->() const { return page.get(); }
};

// A student signed in through the stand-in backend, a loaded course and the
// provider stand-in as the configured model provider. Built once.
struct World {
    // Stands before f so that its null initialiser has run before f is constructed. Placed after
    // f, the initialiser would wipe a pointer that the factory had stored during that
    // construction.
    FakeAudioRecorder *recorder = nullptr; // owned by the speech-input service
    AppFixture f;
    FakeProviderServer provider;
    QTemporaryDir courseDir;
    qint64 studentId = 0;
    qint64 otherStudentId = 0;
    qint64 teacherId = 0;
    // The course version and, below it, the node that newSession and open use. Both are set once
    // in the constructor, so sessions made by newSession sit on the same knowledge point.
    CourseVersion version;
    CourseNode node;

    // The order matters: the app comes first, then the course and the sign-in through it, then the
    // ids read from the signed-in user, and last the settings. f receives a function that can
    // change the service options, which is the only place to slip in the fake recorder.
    World()
        : f(QLocale(QLocale::English), [this](AppServicesOptions &options) {
              // Hands ownership of the recorder to the caller and keeps a bare pointer, so that
              // pageView can set the sound the fake gives at stop. Should the factory run again,
              // the pointer follows the newest recorder.
              options.audioRecorder = [this] {
                  auto made = std::make_unique<FakeAudioRecorder>();
                  recorder = made.get();
                  return made;
              };
          })
    {
        // Passes a small outline, a lecture text for each of its three entries and 1.2 as the
        // chosen one, together with the provider's address. The version and node that come back
        // are what the screens are opened with.
        const StudyFixture::StudentCourse course = StudyFixture::signInWithCourse(
            f.server, *f.app->auth(), services(), courseDir.path(), "1 Numbers\n1.1 Counting\n1.2 Fractions\n",
            {{QStringLiteral("1"), "Numbers lecture"},
             {QStringLiteral("1.1"), "Counting lecture"},
             {QStringLiteral("1.2"), "Fractions lecture"}},
            QStringLiteral("1.2"), provider.baseUrl());
        // Dereferences the current user, so it must come after the sign-in above; with nobody
        // signed in there is no user to read.
        studentId = f.app->auth()->currentUser()->id;
        teacherId = course.teacherId;
        version = course.version;
        node = course.node;
        // A second student of the same teacher. Sessions made for this id do not belong to the
        // signed-in student, which is how tests reach the view-only screen without the read-only
        // flag.
        otherStudentId =
            db().createUser(QStringLiteral("someone"), QStringLiteral("h"), QStringLiteral("student"), teacherId);
        // An empty change still writes the settings below, so the first test starts from the same
        // state that init() restores before the later ones.
        configure([](SettingsUpdate &) {});
    }

    AppServices &services() { return f.app->services(); }
    AppDatabase &db() { return services().database(); }
    SettingsController &settings() { return *f.app->settings(); }

    // The stand-in as an OpenAI-style provider, then the change.
    void configure(const std::function<void(SettingsUpdate &)> &change)
    {
        // Begins again from the provider settings at each call, so the fields assigned below fall
        // back to the same values unless the change sets them. A call therefore does not add to
        // the one before: speechFollowsSettings asks only for enterToSend false in its last call
        // and loses the custom endpoint with it.
        SettingsUpdate u = StudyFixture::providerSettings(settings(), provider.baseUrl());
        u.ttsModel = QString();
        u.sttModel = QString();
        // A wait of five seconds at most, shorter than the ten that stalled() and the fifteen that
        // finish() allow by default.
        u.timeoutSeconds = 5;
        u.maxTokens = 8000;
        u.enterToSend = true;
        u.ttsAudioPath = QString();
        // Inside the fixture's own folder. takeGoesWithTheNextStudentMessageOnly looks in this
        // same logs folder for the saved student audio, so the name must match there.
        u.logDirectory = f.dir.filePath(QStringLiteral("logs"));
        // Runs after the defaults, so whatever the caller assigns wins over them.
        change(u);
        // Goes through the settings controller and not straight to the database, so screens that
        // are already open notice the change; several tests change the provider under an open
        // screen.
        settings().update(u);
    }

    // The session belongs to the signed-in student unless another id is given. A fresh session has
    // no messages, and opening one of the student's own without the read-only flag starts a turn
    // at once.
    qint64 newSession(std::optional<qint64> student = std::nullopt)
    {
        return services().sessionService().createSession(version.id, node.kpKey, student.value_or(studentId));
    }

    // Writes a row straight to the database, bypassing the screen and the engine, and returns its
    // id. It uses the same database object as the screens, so an open one follows the insert, as
    // messageRowsChangeInPlace checks. Student rows are usually given no action.
    qint64 addMessage(qint64 sessionId, const QString &role, const QString &content,
                      std::optional<QString> action = std::nullopt)
    {
        ChatMessagesCompanion row = ChatMessagesCompanion::insert(sessionId, role, content);
        row.action = action;
        return db().insert(row);
    }

    // Sets where the conversation stands: mode, step, help bias and actions. It must run before
    // open(), because the screen takes its control from the session while it loads.
    void storeControl(qint64 sessionId, const TutorControlState &control)
    {
        db().updateSessionContracts(sessionId, control.toJsonText(), QDateTime::currentDateTime());
    }

    // Reads the session row again at each call, so it shows what the screen wrote and not what it
    // holds in memory. The session must exist, as the row is dereferenced.
    std::optional<TutorControlState> storedControl(qint64 sessionId)
    {
        return TutorControlState::fromJsonText(db().getSession(sessionId)->controlStateJson);
    }

    // Opens the controller without any QML and returns once loading is over. For an empty session
    // of the student the automatic turn is already running by then, so its answer has to be queued
    // before the call.
    Screen open(qint64 sessionId, bool readOnly = false)
    {
        Screen screen;
        screen.page = std::make_unique<ScriptedSummaryPage>();
        // Attached before initState, so that it also sees the first filling of the list.
        screen.tester = std::make_unique<QAbstractItemModelTester>(
            screen.page->messages(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        screen->setSessionId(sessionId);
        screen->setCourseVersion(QVariant::fromValue(version));
        screen->setNode(QVariant::fromValue(node));
        screen->setReadOnly(readOnly);
        // The session, course, node and flag are set above, since the loading that starts here
        // depends on them.
        screen->initState();
        // Nothing is read before the first frame: the spinner shows.
        if (!screen->isLoading())
            qFatal("the screen did not start loading");
        spinUntil([&] { return !screen->isLoading(); });
        return screen;
    }

    // Runs the event loop until the screen is idle; a dialog on the way is
    // closed and its title and message kept.
    QStringList finish(const Screen &screen, int limitMs = 15000)
    {
        // Collects each closed error dialog as "title: message", so a caller can compare an exact
        // text or, more often, require an empty list and print what came up. On reaching the limit
        // it returns what it has, and the caller's next checks show that the screen is still busy.
        QStringList dialogs;
        QElapsedTimer t;
        t.start();
        // The dialog counts as well as the busy flag, because after a Stop the screen is idle at
        // once while the failure dialog is still to be closed.
        while ((screen->isSending() || !screen->dialogKind().isEmpty()) && t.elapsed() < limitMs) {
            // Only an error dialog is answered here. A rename or edit dialog left open would keep
            // the loop going to its time limit, so tests close those themselves.
            if (screen->dialogKind() == QLatin1String("error")) {
                dialogs << screen->dialogTitle() + QStringLiteral(": ") + screen->dialogMessage();
                screen->answerDialog(true);
            }
            // Handles what is waiting, for at most about 5 ms, and comes back, so the time limit
            // and the dialog are looked at again in short turns.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return dialogs;
    }

    // Another connection changes the file under the screen's database.
    void execOnFile(const QString &sql)
    {
        const QString error = execBesideTheProgram(f.dir.filePath(QStringLiteral("brightlore.db")), sql);
        // If the statement did not run, the test would go on to check a situation that was never
        // set up, so the whole run ends with the error text.
        if (!error.isEmpty())
            qFatal("%s", qPrintable(error));
    }

    // Runs the event loop (which sends the request) until the stand-in holds
    // a stalled answer.
    bool stalled()
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            // Waits only a millisecond at a time, because this same thread has to return to the
            // event loop that sends the request. A longer wait here would delay the very thing it
            // is waiting for. After ten seconds the function gives false.
            if (provider.chat().waitForStall(1ms))
                return true;
        }
        return false;
    }

    // Asks the stored record of model calls which prompt was used. Since each test works on a
    // session of its own, a hit cannot come from an earlier test.
    bool hasCall(qint64 sessionId, const QString &promptName)
    {
        return db().getLatestLlmCallForSession(sessionId, promptName).has_value();
    }
};

// Empty until initTestCase fills it, as the fixture needs the running application object.
// cleanupTestCase empties it again while that object still exists.
std::unique_ptr<World> world;

AppSetting settingsRow(const QString &providerId, const QString &baseUrl, const QString &tts, const QString &stt)
{
    AppSetting row;
    // A null string leaves the provider id out of the row, whereas an empty but non-null one would
    // be stored as an id. providerAndSpeech passes a null string for its rows without an id.
    row.providerId = providerId.isNull() ? std::nullopt : std::optional<QString>(providerId);
    row.baseUrl = baseUrl;
    row.model = QStringLiteral("m");
    row.ttsModel = tts;
    row.sttModel = stt;
    return row;
}

// Looks a key up in the table of texts by going through it from the start. It has the shape of the
// lookup function that the label and message rules take, so a test can choose the language without
// touching the app's locale.
QString en(const char *key)
{
    for (const TextEntry &e : AppLocalizations::allEntries())
        if (qstrcmp(e.key, key) == 0)
            return QString::fromUtf8(e.en);
    // An unknown key comes back as itself. messageActions makes use of this: a tooltip that still
    // begins with "chat" is a key without a text.
    return QString::fromLatin1(key);
}
// The same lookup in the Chinese column. cutAnswerNamedInTheScreensLanguage also builds its
// expected dialog texts with it.
QString zh(const char *key)
{
    for (const TextEntry &e : AppLocalizations::allEntries())
        if (qstrcmp(e.key, key) == 0)
            return QString::fromUtf8(e.zh);
    return QString::fromLatin1(key);
}
} // namespace

// Qt Test runs the private slots in the order of this list. A slot whose name ends in _data fills
// the table for the slot without that ending, which then runs once for every row, with init()
// before each of them.
class TestChatSessionPage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    // rules without a screen
    void promptNames_data();
    void promptNames();
    void inputLineEstimate_data();
    void inputLineEstimate();
    void labels_data();
    void labels();
    void providerAndSpeech_data();
    void providerAndSpeech();
    void modelItems();
    void modelOverride_data();
    void modelOverride();
    void summaryMessage_data();
    void summaryMessage();
    void summaryOutcomeHandle();
    void sendKeys_data();
    void sendKeys();

    // the screen
    void newSessionStartsOneTurn();
    void viewOnlyStartsNothing_data();
    void viewOnlyStartsNothing();
    void missingSession();
    void blankSendNeedsAMessage();
    void newTurnButtons_data();
    void newTurnButtons();
    void storedControlDecidesTheNextPrompt();
    void cutAnswerNamedInTheScreensLanguage_data();
    void cutAnswerNamedInTheScreensLanguage();
    void helpBiasChips();
    void busyControlsAndStop();
    void newTurnAfterStopKeepsItsBusyState();
    void stopAfterTheAnswerWasSaved_data();
    void stopAfterTheAnswerWasSaved();
    void failedControlWriteShowsDialogAndGoesOn();
    void historyTrimmedShowsPersistentNotice();
    void summaryFlow();
    void summaryRunsTheEngine();
    void summaryErrorDialogFallbacks_data();
    void summaryErrorDialogFallbacks();
    void speechFollowsSettings();
    void modelSelectorFollowsSavedConfigs();
    void providerChangedInSettingsReachesOpenSession_data();
    void providerChangedInSettingsReachesOpenSession();
    void messageRowsChangeInPlace();
    void answerCutShortIsNamedOnReopen();
    void turnLeftRunningOrFailedOnReopen_data();
    void turnLeftRunningOrFailedOnReopen();
    void savedAudioIsFound();
    void rename();
    void exitStampsTheEnd();
    void inputLinesScrollOnce();

    // message actions and the error-book strip
    void errorBookPreview_data();
    void errorBookPreview();
    void messageActions_data();
    void messageActions();
    void rowActionsFollowTheScreen();
    void copyPutsTheContentOnTheClipboard();
    void refreshAppendsAnAnswer();
    void refreshOfASummaryRunsTheSummary();
    void editReplacesFromTheMessage();
    void editAndRefreshFailures_data();
    void editAndRefreshFailures();
    void errorBookStripFollowsTheMessages();

    // press-to-talk
    void pressToTalk_data();
    void pressToTalk();
    void pressToTalkAutoSend_data();
    void pressToTalkAutoSend();
    void releaseBeforeTheTakeStarted();
    void appStatesDuringATake_data();
    void appStatesDuringATake();
    void sendKeysWhileTheMicrophoneIsBusy_data();
    void sendKeysWhileTheMicrophoneIsBusy();
    void takeGoesWithTheNextStudentMessageOnly();
    void draftNormalisation();

    // what the screen does per message
    void reopenReadsTheMessagesOnce_data();
    void reopenReadsTheMessagesOnce();
    void rowsWrittenDuringTheFirstReadAreKept_data();
    void rowsWrittenDuringTheFirstReadAreKept();
    void openingRowsAreFilledInPlace_data();
    void openingRowsAreFilledInPlace();
    void controlsAreDrawnWithoutAGpu();
    void microphoneIconShowsWhileRecording();
    void rowsOutOfSightLookForNoAudio();
    void aTurnRebuildsNoOtherRowsButtons();
    void rowActionsRestAtTheEndOfEveryRow_data();
    void rowActionsRestAtTheEndOfEveryRow();
    void rowButtonsFollowThePointerAndTheKeyboard_data();
    void rowButtonsFollowThePointerAndTheKeyboard();
    void rowsInReadingOrderByKeyboard_data();
    void rowsInReadingOrderByKeyboard();
    void waitingForTheModelRedrawsSeldom();
    void caretInTheMessageFieldComesToRest();

    // the page file
    void pageView();

    // last: signs the teacher in
    void teacherGetsTheReadOnlyView();
};

void TestChatSessionPage::initTestCase()
{
    // The offscreen platform has no GPU surface to rely on, so Qt Quick is told to draw in
    // software. The choice takes effect only if it is made before the first Quick window is
    // created, hence here and ahead of everything else.
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    world = std::make_unique<World>();
}

void TestChatSessionPage::cleanupTestCase()
{
    // An answer that is still held would leave the provider waiting while it is taken down, so it
    // is let go first.
    world->provider.chat().release();
    // Objects given to deleteLater are destroyed now, while the services they may refer to still
    // exist. After the reset below it would be too late.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    world.reset();
}

void TestChatSessionPage::init()
{
    // The snack bar host is one object for the whole process, so a message from the previous row
    // could otherwise still be showing when this one starts.
    SnackBarHost::instance().reset();
    world->configure([](SettingsUpdate &) {});
}

// ---- rules ------------------------------------------------------------------------------------

void TestChatSessionPage::promptNames_data()
{
    // Each row gives the action word, whether the turn continues, and the prompt name that must
    // come out.
    QTest::addColumn<QString>("word");
    QTest::addColumn<bool>("cont");
    QTest::addColumn<QString>("name");
    QTest::newRow("learn new") << "learn" << false << "learn_init";
    QTest::newRow("learn continue") << "learn" << true << "learn_cont";
    QTest::newRow("review new") << "review" << false << "review_init";
    QTest::newRow("review continue") << "review" << true << "review_cont";
    QTest::newRow("trimmed, any case") << "  ReView " << true << "review_cont";
    // The step adds an ending only to learn and review. The summary stays "summary" although the
    // turn continues, and the unknown word in the next row is only trimmed and lowered: "
    // Custom_Name " gives "custom_name".
    QTest::newRow("summary passes") << "summary" << true << "summary";
    QTest::newRow("other word lowered") << " Custom_Name " << false << "custom_name";
}

void TestChatSessionPage::promptNames()
{
    QFETCH(QString, word);
    QFETCH(bool, cont);
    QFETCH(QString, name);
    const TutorTurnStep step = cont ? TutorTurnStep::continueTurn : TutorTurnStep::newTurn;
    QCOMPARE(TutorTurnLogic::_resolvePromptNameForAction(word, step), name);
    // The function for a typed message takes the mode as an enum, so it can be compared only for
    // the rows spelled exactly learn or review. Both functions must agree there, or a button and a
    // typed message would use different prompts for the same step.
    if (word == QLatin1String("learn") || word == QLatin1String("review")) {
        const TutorMode mode = word == QLatin1String("review") ? TutorMode::review : TutorMode::learn;
        QCOMPARE(TutorTurnLogic::_resolvePromptNameForSend(mode, step), name);
    }
}

void TestChatSessionPage::inputLineEstimate_data()
{
    // The estimate is the number of line breaks plus one, held between 1 and 3. "a\n" has one
    // break and gives 2; "a\nb\nc\nd\ne" has four, which would make 5, and is capped at 3. The
    // empty text still needs one line.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("lines");
    QTest::newRow("empty") << "" << 1;
    QTest::newRow("one line") << "hello" << 1;
    QTest::newRow("trailing break") << "a\n" << 2;
    QTest::newRow("three") << "a\nb\nc" << 3;
    QTest::newRow("capped") << "a\nb\nc\nd\ne" << 3;
}

void TestChatSessionPage::inputLineEstimate()
{
    QFETCH(QString, text);
    QFETCH(int, lines);
    QCOMPARE(TutorTurnLogic::_estimateInputLineCount(text), lines);
}

void TestChatSessionPage::labels_data()
{
    // The role decides before the action: the student's row stays "Student" although it carries
    // the action learn. For the tutor, an action without a name of its own, such as edit, reads
    // like no action at all.
    QTest::addColumn<QString>("role");
    QTest::addColumn<QVariant>("action");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");
    QTest::newRow("student") << "user" << QVariant(QStringLiteral("learn")) << "Student" << "学生";
    QTest::newRow("summary") << "assistant" << QVariant(QStringLiteral("summary")) << "Summary" << "总结";
    QTest::newRow("learn") << "assistant" << QVariant(QStringLiteral("learn")) << "Tutor (Learn)" << "导师（学习）";
    QTest::newRow("review") << "assistant" << QVariant(QStringLiteral("review")) << "Tutor (Review)" << "导师（复习）";
    QTest::newRow("other action") << "assistant" << QVariant(QStringLiteral("edit")) << "Tutor (reply)"
                                  << "导师（回复）";
    QTest::newRow("no action") << "assistant" << QVariant() << "Tutor (reply)" << "导师（回复）";
}

void TestChatSessionPage::labels()
{
    QFETCH(QString, role);
    QFETCH(QVariant, action);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    ChatMessage message;
    message.role = role;
    // An invalid QVariant stands for a message without an action, which is not the same as one
    // with an empty action text.
    if (action.isValid())
        message.action = action.toString();
    QCOMPARE(TutorTurnLogic::_messageLabel(message, en), english);
    QCOMPARE(TutorTurnLogic::_messageLabel(message, zh), chinese);
}

void TestChatSessionPage::providerAndSpeech_data()
{
    // A row without settings still names a provider for the screen but offers no speech. Otherwise
    // speech needs both a provider that has it and a model name that is not blank, and the two
    // directions are judged apart.
    QTest::addColumn<bool>("hasRow");
    QTest::addColumn<QString>("providerId");
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<QString>("tts");
    QTest::addColumn<QString>("stt");
    QTest::addColumn<QString>("screenProvider");
    QTest::addColumn<bool>("ttsOk");
    QTest::addColumn<bool>("sttOk");
    QTest::newRow("no settings row") << false << "" << "" << "tts-1" << "whisper-1" << "openai" << false << false;
    // The stored id wins over the address: the row counts as openai although its URL is a local
    // one, and speech is offered with it.
    QTest::newRow("openai by id") << true << "openai" << "http://127.0.0.1:1/v1" << "tts-1" << "whisper-1"
                                  << "openai" << true << true;
    // A single space is no model name, so only reading aloud is lost; the microphone keeps its own
    // model.
    QTest::newRow("blank tts model") << true << "openai" << "https://api.openai.com/v1" << " " << "whisper-1"
                                     << "openai" << false << true;
    QTest::newRow("blank stt model") << true << "siliconflow" << "https://api.siliconflow.cn/v1" << "voice" << ""
                                     << "siliconflow" << true << false;
    // Model names alone are not enough. DeepSeek is given both and still gets no speech.
    QTest::newRow("deepseek") << true << "deepseek" << "https://api.deepseek.com" << "tts-1" << "whisper-1"
                              << "deepseek" << false << false;
    // The id matches no known provider, so the address decides. The trailing "/v1/" does not stop
    // it from being recognised as DeepSeek.
    QTest::newRow("found by base url") << true << "gone" << "https://api.deepseek.com/v1/" << "tts-1" << "whisper-1"
                                       << "deepseek" << false << false;
    QTest::newRow("custom endpoint") << true << "" << "http://tutor.example.net/v1/" << "tts-1" << "whisper-1"
                                     << "custom" << false << false;
    // The provider stays "custom", but the OpenAI host in the address is enough for speech,
    // whatever its letter case. The custom row before it differs only in its host and gets none.
    QTest::newRow("custom with openai domain") << true << "" << "https://API.OPENAI.COM/proxy" << "tts-1"
                                               << "whisper-1" << "custom" << true << true;
}

void TestChatSessionPage::providerAndSpeech()
{
    QFETCH(bool, hasRow);
    QFETCH(QString, providerId);
    QFETCH(QString, baseUrl);
    QFETCH(QString, tts);
    QFETCH(QString, stt);
    QFETCH(QString, screenProvider);
    QFETCH(bool, ttsOk);
    QFETCH(bool, sttOk);
    // Without a row the optional is empty, which is a different case from a row with blank fields.
    // An empty id in the table becomes a null string here, so that settingsRow leaves it out.
    const std::optional<AppSetting> row =
        hasRow ? std::optional<AppSetting>(settingsRow(providerId.isEmpty() ? QString() : providerId, baseUrl, tts, stt))
               : std::nullopt;
    const QList<LlmProvider> providers = LlmProviders::defaultProviders();
    const LlmProvider provider = TutorTurnLogic::resolveScreenProvider(row, providers);
    QCOMPARE(provider.id, screenProvider);
    // A custom provider is made from the settings: it carries the normalised address and knows no
    // models, so the selector has only the settings model and saved configurations to offer.
    if (screenProvider == QLatin1String("custom")) {
        QCOMPARE(provider.baseUrl, LlmProviders::normalizeBaseUrl(baseUrl));
        QVERIFY(provider.models.isEmpty());
    }
    QCOMPARE(TutorTurnLogic::ttsAvailable(row, provider), ttsOk);
    QCOMPARE(TutorTurnLogic::sttAvailable(row, provider), sttOk);
}

void TestChatSessionPage::modelItems()
{
    LlmProvider provider = LlmProvider::custom(QStringLiteral("http://h/v1"));
    provider.models = {QStringLiteral(" b-model "), QString(), QStringLiteral("a-model")};
    auto config = [](const QString &base, const QString &model) {
        ApiConfig c;
        c.baseUrl = base;
        c.model = model;
        return c;
    };
    // The first two configurations match the provider's address in spite of a trailing slash and a
    // leading blank; they add c-model and repeat a-model. x-model belongs to another address and
    // the last name is blank, so neither is taken. With the trimmed s-model from the settings, the
    // sorted result is a-model, b-model, c-model, s-model, each once.
    const std::vector<ApiConfig> configs{config(QStringLiteral("http://h/v1/"), QStringLiteral("c-model")),
                                         config(QStringLiteral(" http://h/v1"), QStringLiteral("a-model")),
                                         config(QStringLiteral("http://other/v1"), QStringLiteral("x-model")),
                                         config(QStringLiteral("http://h/v1"), QStringLiteral("  "))};
    const QStringList items = TutorTurnLogic::buildModelItems(provider, QStringLiteral(" s-model "), configs);
    QCOMPARE(items, (QStringList{"a-model", "b-model", "c-model", "s-model"}));

    // The chosen model while offered; else the settings model; a model that
    // is gone gives the first item, not the settings model.
    QCOMPARE(TutorTurnLogic::resolveCurrentModel(items, QStringLiteral("c-model"), QStringLiteral("s-model")),
             QStringLiteral("c-model"));
    QCOMPARE(TutorTurnLogic::resolveCurrentModel(items, std::nullopt, QStringLiteral(" s-model")),
             QStringLiteral("s-model"));
    QCOMPARE(TutorTurnLogic::resolveCurrentModel(items, QStringLiteral("x-model"), QStringLiteral("s-model")),
             QStringLiteral("a-model"));
    // With nothing to choose from, the settings model is used as it is, so a name is still shown.
    QCOMPARE(TutorTurnLogic::resolveCurrentModel({}, std::nullopt, QStringLiteral("s")), QStringLiteral("s"));
}

void TestChatSessionPage::modelOverride_data()
{
    // The first name that is not blank is taken, trimmed: the chosen model, then the one in the
    // settings. If both are blank the result is no override at all.
    QTest::addColumn<QVariant>("selected");
    QTest::addColumn<QString>("settingsModel");
    QTest::addColumn<QVariant>("result");
    QTest::newRow("chosen, trimmed") << QVariant(QStringLiteral(" m1 ")) << "m2" << QVariant(QStringLiteral("m1"));
    QTest::newRow("blank chosen") << QVariant(QStringLiteral("  ")) << " m2 " << QVariant(QStringLiteral("m2"));
    QTest::newRow("none chosen") << QVariant() << "m2" << QVariant(QStringLiteral("m2"));
    QTest::newRow("nothing") << QVariant() << "  " << QVariant();
}

void TestChatSessionPage::modelOverride()
{
    QFETCH(QVariant, selected);
    QFETCH(QString, settingsModel);
    QFETCH(QVariant, result);
    AppSetting row;
    row.model = settingsModel;
    const auto chosen = selected.isValid() ? std::optional<QString>(selected.toString()) : std::nullopt;
    const std::optional<QString> got = TutorTurnLogic::_resolveModelOverride(chosen, row);
    // Checked before the text, because an override with an empty name would not be the same as
    // having none.
    QCOMPARE(got.has_value(), result.isValid());
    if (got)
        QCOMPARE(*got, result.toString());
}

void TestChatSessionPage::summaryMessage_data()
{
    // The level sentence is left out when there is no level, while a progress of zero is still
    // reported. The numbers are written as qint64 because a value put into a row must have exactly
    // the type of its column.
    QTest::addColumn<qint64>("percent");
    QTest::addColumn<QVariant>("level");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");
    QTest::newRow("with level") << qint64(66) << QVariant(QStringLiteral("medium"))
                                << "Summary updated. Progress: 66%. Level: medium"
                                << "总结已更新。进度：66%。掌握等级：medium";
    QTest::newRow("without level") << qint64(33) << QVariant() << "Summary updated. Progress: 33%"
                                   << "总结已更新。进度：33%";
    QTest::newRow("zero") << qint64(0) << QVariant() << "Summary updated. Progress: 0%" << "总结已更新。进度：0%";
}

void TestChatSessionPage::summaryMessage()
{
    QFETCH(qint64, percent);
    QFETCH(QVariant, level);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    SessionSummaryOutcome outcome;
    outcome.litPercent = percent;
    if (level.isValid())
        outcome.questionLevel = level.toString();
    QCOMPARE(ChatSessionPage::_summaryMessage(outcome, en), english);
    QCOMPARE(ChatSessionPage::_summaryMessage(outcome, zh), chinese);
}

void TestChatSessionPage::summaryOutcomeHandle()
{
    // A type made inside the test, with the result fields that the conversion carries over. That
    // it is accepted shows the conversion does not depend on the engine's own result type; its int
    // percentage arrives as a qint64.
    struct EngineResult {
        bool success = true;
        int litPercent = 0;
        QString summaryText;
        std::optional<QString> questionLevel;
    };
    // A result that arrives later, with the engine's cancel kept.
    SharedPromise<EngineResult> later;
    // Counts how often a cancel on the outer handle reaches the function given with the inner one.
    int cancels = 0;
    const RequestHandle<SessionSummaryOutcome> handle =
        toSummaryOutcomeHandle(RequestHandle<EngineResult>(later.future(), [&] { ++cancels; }));
    QVERIFY(!handle.future().isFinished());
    // Cancelling only passes the wish on. The handle settles when the inner result arrives, here
    // by setValue below, so a request that still succeeds after a cancel is reported as a success.
    handle.cancel();
    QCOMPARE(cancels, 1);
    later.setValue(EngineResult{true, 66, QStringLiteral("ok"), QStringLiteral("medium")});
    // Checked right after setValue with no pass of the event loop between: the converted result is
    // there as soon as the inner one is.
    QVERIFY(handle.future().isFinished());
    QCOMPARE(handle.future().result().litPercent, qint64(66));
    QCOMPARE(handle.future().result().questionLevel.value_or(QString()), QStringLiteral("medium"));

    // A failure passes through unchanged.
    const RequestHandle<SessionSummaryOutcome> failed = toSummaryOutcomeHandle(
        RequestHandle<EngineResult>::failed(std::make_exception_ptr(StateError(QStringLiteral("Request cancelled.")))));
    QVERIFY(failed.future().isFailed());
    // Asking a failed future for its result throws again. Catching it by its type shows that the
    // error was neither wrapped nor replaced on the way, and its message is compared as well.
    try {
        failed.future().result();
        QFAIL("no failure");
    } catch (const StateError &e) {
        QCOMPARE(e.message(), QStringLiteral("Request cancelled."));
    }
}

void TestChatSessionPage::sendKeys_data()
{
    // Ctrl or Meta with Enter sends whatever the setting is; Enter alone sends only with
    // enter-to-send on. Shift always means a new line, even together with Ctrl. The keypad key
    // arrives with a modifier of its own, which must not count against it.
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("enterToSend");
    QTest::addColumn<bool>("bound");
    const int none = Qt::NoModifier;
    QTest::newRow("enter, enter-to-send on") << int(Qt::Key_Return) << none << true << true;
    QTest::newRow("keypad enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << true << true;
    QTest::newRow("enter, off") << int(Qt::Key_Return) << none << false << false;
    QTest::newRow("ctrl+enter, off") << int(Qt::Key_Return) << int(Qt::ControlModifier) << false << true;
    QTest::newRow("meta+enter") << int(Qt::Key_Return) << int(Qt::MetaModifier) << true << true;
    QTest::newRow("shift+enter") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << true << false;
    QTest::newRow("ctrl+shift+enter") << int(Qt::Key_Return) << int(Qt::ControlModifier | Qt::ShiftModifier) << true
                                      << false;
    QTest::newRow("a letter") << int(Qt::Key_A) << none << true << false;
}

void TestChatSessionPage::sendKeys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, enterToSend);
    QFETCH(bool, bound);
    World &w = *world;
    w.configure([&](SettingsUpdate &u) { u.enterToSend = enterToSend; });
    const qint64 session = w.newSession();
    // A stored message keeps the screen from starting a turn by itself. Without it the automatic
    // request would be counted along with the one the key is meant to send.
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hi"), QStringLiteral("learn"));
    const Screen screen = w.open(session);
    // The provider counts requests over the whole run, so tests remember the number and compare
    // the difference.
    const int requests = w.provider.chat().requestCount();
    // An answer is queued only when a request is expected. One left in the queue would be handed
    // to a later test.
    if (bound)
        w.provider.chat().queue(ChatScript::deltas({str(kLearnCont)}));
    screen->setInputText(QStringLiteral("my answer"));
    // The return value tells the caller whether the key was used up. For an unbound key it is
    // false, so the text field can insert the new line or letter itself.
    QCOMPARE(screen->handleInputKey(key, modifiers), bound);
    QCOMPARE(screen->isSending(), bound);
    { const QStringList shown = w.finish(screen); QVERIFY2(shown.isEmpty(), qPrintable(shown.join(QLatin1Char('|')))); }
    QCOMPARE(w.provider.chat().requestCount(), requests + (bound ? 1 : 0));
}

// ---- the screen ----------------------------------------------------------------------------------

void TestChatSessionPage::providerChangedInSettingsReachesOpenSession_data()
{
    // The first three rows change one thing each, so a failure names the setting that did not
    // reach the session; the later ones change several together.
    QTest::addColumn<bool>("newAddress"); // the environment's provider entry moved to another stand-in
    QTest::addColumn<bool>("newKey");
    QTest::addColumn<bool>("newModel");
    QTest::newRow("address") << true << false << false;
    QTest::newRow("key") << false << true << false;
    QTest::newRow("model") << false << false << true;
    QTest::newRow("address, key and model") << true << true << true;
    // As the stand-ins are run: the environment also names the old model.
    QTest::newRow("address and model, the old model suggested") << true << false << true;
}

// A session stays open while the provider's address, key or model is changed
// and saved on the Settings page; its next turn goes where Settings now says,
// with the key and model saved there.
void TestChatSessionPage::providerChangedInSettingsReachesOpenSession()
{
    QFETCH(bool, newAddress);
    QFETCH(bool, newKey);
    QFETCH(bool, newModel);

    World &w = *world;
    // A second provider at another address. With newAddress set, the request count on each of the
    // two shows which one the open session asked.
    FakeProviderServer moved;
    // The model list that both addresses return. The Settings page offers only names it has been
    // given, so it must hold both models used below.
    const QByteArray models = R"({"data":[{"id":"m-one"},{"id":"m-two"}]})";
    w.provider.setModelsAnswer(200, models);
    moved.setModelsAnswer(200, models);
    // Recognised by the end of the row's name. The variable goes on naming m-one while m-two is
    // saved, so the saved choice has to win over the suggested one.
    if (QByteArray(QTest::currentDataTag()).endsWith("suggested"))
        qputenv("OPENAI_MODEL", "m-one");
    // Environment variables belong to the process and the provider is shared, so both are put back
    // even when a check ends the test early.
    const auto restore = qScopeGuard([&w] {
        qunsetenv("OPENAI_BASE_URL");
        qunsetenv("OPENAI_MODEL");
        w.provider.setModelsAnswer(404, R"({"error":"no answer set"})");
    });
    // What a user does in Settings > APIs: the environment's provider, a key,
    // "Test API key" for the model list, a model, "Save API Config".
    const auto saveInSettings = [&w](const QString &key, const QString &model) {
        // A Settings page of its own for each save, gone when the function returns. The open
        // session must therefore learn of the change from what was stored.
        SettingsPage settings;
        QTRY_VERIFY(settings.isReady());
        // "env" stands for the provider entry read from OPENAI_BASE_URL, so the address in force
        // is whatever the variable holds at this moment.
        settings.selectProvider(QStringLiteral("env"));
        drainEvents(); // the stored key of the address is read into the field first
        settings.setApiKey(key);
        // Testing the key is what fetches the model list, so it has to come before the model is
        // picked.
        runTask(settings._testApiKey());
        QVERIFY(settings.textModelOptions().contains(model));
        settings.selectTextModel(model);
        runTask(settings._saveApiConfig());
        drainEvents();
        QCOMPARE(w.settings().settings()->model, model);
        // The saved configuration's card is titled by the provider it now reaches.
        QStringList titles;
        // A card belongs to the address when its body begins with "Base URL: ", the address and a
        // line break. The break keeps a longer address with the same beginning from matching.
        for (const QVariant &config : settings.savedConfigs())
            if (config.toMap().value("body").toString().startsWith(QStringLiteral("Base URL: ") + settings.baseUrl()
                                                                    + QLatin1Char('\n')))
                titles << config.toMap().value("title").toString();
        // Several saved configurations can share the address, for instance with another key or
        // model. After removing repeats, a single title must remain.
        titles.removeDuplicates();
        QCOMPARE(titles, QStringList{QStringLiteral("Env (OPENAI_BASE_URL)")});
    };
    // Set before the first save, which reads the address from the environment.
    qputenv("OPENAI_BASE_URL", w.provider.baseUrl().toUtf8());
    saveInSettings(QStringLiteral("key-one"), QStringLiteral("m-one"));

    // The session is empty, so opening it sends the first turn by itself and uses the answer
    // queued next. That request must carry key-one and m-one before anything is changed.
    const qint64 session = w.newSession();
    w.provider.chat().queue(ChatScript::deltas({str(kLearnCont)}));
    const Screen screen = w.open(session);
    { const QStringList shown = w.finish(screen); QVERIFY2(shown.isEmpty(), qPrintable(shown.join(QLatin1Char('|')))); }
    // Gives an empty request when none has arrived, so the comparison that follows fails with
    // readable values and does not reach into an empty list.
    const auto lastCall = [](FakeProviderServer &server) {
        const std::vector<ChatRequest> requests = server.chat().requests();
        return requests.empty() ? ChatRequest{} : requests.back();
    };
    QCOMPARE(lastCall(w.provider).headers.value("authorization"), QStringLiteral("Bearer key-one"));
    QCOMPARE(QJsonDocument::fromJson(lastCall(w.provider).body).object().value("model").toString(),
             QStringLiteral("m-one"));

    // From here the environment points to the other provider, while the open screen has not been
    // told anything yet.
    if (newAddress)
        qputenv("OPENAI_BASE_URL", moved.baseUrl().toUtf8());
    const QString key = newKey ? QStringLiteral("key-two") : QStringLiteral("key-one");
    const QString model = newModel ? QStringLiteral("m-two") : QStringLiteral("m-one");
    saveInSettings(key, model);

    // Only the provider that should be asked gets an answer in its queue.
    FakeProviderServer &target = newAddress ? moved : w.provider;
    const int oldAddressCalls = w.provider.chat().requestCount();
    target.chat().queue(ChatScript::deltas({str(kLearnCont)}));
    screen->setInputText(QStringLiteral("go on"));
    screen->pressSend();
    { const QStringList shown = w.finish(screen); QVERIFY2(shown.isEmpty(), qPrintable(shown.join(QLatin1Char('|')))); }
    // One request more at the address in force and none at the other. With a new address the old
    // count must not move, as an extra request there would mean the session had kept its old
    // provider.
    QCOMPARE(w.provider.chat().requestCount(), oldAddressCalls + (newAddress ? 0 : 1));
    QCOMPARE(moved.chat().requestCount(), newAddress ? 1 : 0);
    QCOMPARE(lastCall(target).headers.value("authorization"), QStringLiteral("Bearer ") + key);
    QCOMPARE(QJsonDocument::fromJson(lastCall(target).body).object().value("model").toString(), model);
    // The selector of the open screen follows the saved model too, so what it shows is what the
    // request used.
    QCOMPARE(screen->selectedModel().value_or(QString()), model);
}

// Checks both halves of the automatic start: an empty session begins exactly one Learn turn, and
// the same session, opened again once it has a message, begins none.
void TestChatSessionPage::newSessionStartsOneTurn()
{
    World &w = *world;
    const qint64 session = w.newSession();
    const int before = w.provider.chat().requestCount();
    // Queued before the screen opens, because opening already sends the request.
    w.provider.chat().queue(ChatScript::deltas({str(kLearnCont)}));
    {
        const Screen screen = w.open(session);
        QVERIFY(screen->isSending());
        QVERIFY(screen->autoStarted());
        { const QStringList shown = w.finish(screen); QVERIFY2(shown.isEmpty(), qPrintable(shown.join(QLatin1Char('|')))); }
        QCOMPARE(w.provider.chat().requestCount(), before + 1);
        QVERIFY(w.hasCall(session, QStringLiteral("learn_init")));
        const std::vector<ChatMessage> messages = w.db().getMessagesForSession(session);
        // One row only: the automatic turn stores the tutor's answer but no student message, as
        // the student has typed nothing.
        QCOMPARE(messages.size(), size_t(1));
        QCOMPARE(messages[0].role, QStringLiteral("assistant"));
        // The answer moved the turn on and the screen follows.
        QCOMPARE(screen->turnStepText(), QStringLiteral("CONTINUE"));
        QVERIFY(!screen->learnHighlighted());
        // The row reaches the list a little after it is stored, so the model is waited for and not
        // compared at once.
        spinUntil([&] { return screen->messages()->rowCount() == 1; });
        QCOMPARE(screen->messages()->rowCount(), 1);
        QVERIFY(!screen->hasActiveRequest());
    }
    // Opened again, now with a message: nothing starts.
    const Screen again = w.open(session);
    QCOMPARE(again->turnStepText(), QStringLiteral("CONTINUE"));
    // A start that should not happen leaves no event to wait for. The short pause gives it time to
    // show before the counts are compared.
    QTest::qWait(50);
    QVERIFY(!again->isSending());
    QCOMPARE(w.provider.chat().requestCount(), before + 1);
}

void TestChatSessionPage::viewOnlyStartsNothing_data()
{
    // Two independent ways into the view-only screen: the caller asks for it, or the session
    // belongs to another student while the caller asks for nothing.
    QTest::addColumn<bool>("flag");
    QTest::addColumn<bool>("ownSession");
    QTest::newRow("opener asks for read-only") << true << true;
    QTest::newRow("not the session's student, flag off") << false << false;
}

void TestChatSessionPage::viewOnlyStartsNothing()
{
    QFETCH(bool, flag);
    QFETCH(bool, ownSession);
    World &w = *world;
    const qint64 session = ownSession ? w.newSession() : w.newSession(w.otherStudentId);
    const int before = w.provider.chat().requestCount();
    // Kept to be compared at the end, so that even a rewrite of the control state would be
    // noticed.
    const std::optional<QString> control = w.db().getSession(session)->controlStateJson;
    const Screen screen = w.open(session, flag);
    QVERIFY(screen->viewOnly());
    QVERIFY(!screen->inputShown());
    QVERIFY(!screen->canRename());
    QTest::qWait(50);
    QVERIFY(!screen->isSending());
    QVERIFY(!screen->autoStarted());
    QCOMPARE(screen->messages()->rowCount(), 0);
    // Neither a key nor Learn nor the chips send or store anything.
    screen->setInputText(QStringLiteral("typed"));
    // The key counts as handled although nothing is sent, so it does not fall through to the text
    // field either.
    QVERIFY(screen->handleInputKey(Qt::Key_Return, Qt::NoModifier));
    screen->startNewLearnTurn();
    screen->setHelpBiasChip(QStringLiteral("EASIER"), true);
    runTask(screen->_sendMessage(true));
    QTest::qWait(50);
    QCOMPARE(w.provider.chat().requestCount(), before);
    QVERIFY(w.db().getMessagesForSession(session).empty());
    // The help chip pressed above would have changed this text if the screen had let it through.
    QCOMPARE(w.db().getSession(session)->controlStateJson, control);
}

void TestChatSessionPage::missingSession()
{
    World &w = *world;
    const int before = w.provider.chat().requestCount();
    // An id the database does not hold. Loading must still come to an end, with the title made
    // from the number and no input offered.
    const Screen screen = w.open(987654);
    QVERIFY(screen->sessionMissing());
    QVERIFY(!screen->inputShown());
    QCOMPARE(screen->title(), QStringLiteral("Session 987654"));
    runTask(screen->_sendMessage(true));
    QCOMPARE(w.provider.chat().requestCount(), before);
}

void TestChatSessionPage::blankSendNeedsAMessage()
{
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hello"), QStringLiteral("learn"));
    const std::optional<QString> control = w.db().getSession(session)->controlStateJson;
    const Screen screen = w.open(session);
    const int before = w.provider.chat().requestCount();
    screen->setInputText(QStringLiteral("   "));
    // The dialog is up as soon as the call returns, so its texts can be compared without running
    // the event loop.
    screen->pressSend();
    QCOMPARE(screen->dialogKind(), QStringLiteral("error"));
    QCOMPARE(screen->dialogTitle(), QStringLiteral("Message required"));
    QCOMPARE(screen->dialogMessage(), QStringLiteral("Please enter a message before sending."));
    QVERIFY(!screen->isSending());
    screen->answerDialog(true);
    QTest::qWait(20);
    // Refusing a blank message leaves no trace: no request, no student row and no new control
    // state.
    QCOMPARE(w.provider.chat().requestCount(), before);
    QCOMPARE(w.db().getMessagesForSession(session).size(), size_t(1));
    QCOMPARE(w.db().getSession(session)->controlStateJson, control);
}

void TestChatSessionPage::newTurnButtons_data()
{
    // The prompt is the opening one in every row, because these buttons begin a new turn whatever
    // the stored step says. Text in the input goes along as the student's message; blank text adds
    // no row.
    QTest::addColumn<bool>("review");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("prompt");
    QTest::newRow("learn with text") << false << "what is a half?" << "learn_init";
    QTest::newRow("learn blank") << false << "" << "learn_init";
    QTest::newRow("review blank") << true << "  " << "review_init";
    QTest::newRow("review with text") << true << "ready" << "review_init";
}

void TestChatSessionPage::newTurnButtons()
{
    QFETCH(bool, review);
    QFETCH(QString, input);
    QFETCH(QString, prompt);
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hello"), QStringLiteral("learn"));
    // The stored control is mid-turn in the other mode; the button starts afresh.
    TutorControlState control = TutorControlState::defaultForMode(review ? TutorMode::learn : TutorMode::review);
    // Mid-turn in the other mode and with a summary recommended: three things the button has to
    // replace. The checks below find the new mode, the opening prompt and no recommendation.
    control.step = TutorTurnStep::continueTurn;
    control.recommendedAction = TutorFinishedAction::summarize;
    w.storeControl(session, control);
    const Screen screen = w.open(session);
    QVERIFY(screen->summaryRecommended());
    // A take waiting from press-to-talk is used up without being attached.
    screen->setPendingSttAudioPath(QStringLiteral("/nonexistent/take.wav"));
    screen->setInputText(input);
    w.provider.chat().queue(ChatScript::deltas({str(review ? kReviewCont : kLearnCont)}));
    if (review)
        screen->startNewReviewTurn();
    else
        screen->startNewLearnTurn();
    // Busy as soon as the press returns, and the recommendation is gone before any answer has
    // come.
    QVERIFY(screen->isSending());
    QVERIFY(!screen->summaryRecommended());
    { const QStringList shown = w.finish(screen); QVERIFY2(shown.isEmpty(), qPrintable(shown.join(QLatin1Char('|')))); }
    QVERIFY(w.hasCall(session, prompt));
    const std::vector<ChatMessage> messages = w.db().getMessagesForSession(session);
    const bool withText = !input.trimmed().isEmpty();
    // With text there are three rows: the stored greeting, the student's message and the answer.
    // Without it, the greeting and the answer.
    QCOMPARE(messages.size(), size_t(withText ? 3 : 2));
    if (withText) {
        QCOMPARE(messages[1].role, QStringLiteral("user"));
        QCOMPARE(messages[1].content, input.trimmed());
    }
    QCOMPARE(screen->inputText(), QString());
    QVERIFY(!screen->pendingSttAudioPath().has_value());
    QCOMPARE(screen->modeText(), review ? QStringLiteral("REVIEW") : QStringLiteral("LEARN"));
}

// A reopened Review session in the middle of a turn must go on with the continuing prompt. The
// first request is made to fail, to show that a failure loses neither the typed text nor the place
// in the turn.
void TestChatSessionPage::storedControlDecidesTheNextPrompt()
{
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Q1"), QStringLiteral("review"));
    TutorControlState control = TutorControlState::defaultForMode(TutorMode::review);
    control.step = TutorTurnStep::continueTurn;
    w.storeControl(session, control);
    const Screen screen = w.open(session);
    QCOMPARE(screen->modeText(), QStringLiteral("REVIEW"));
    QCOMPARE(screen->turnStepText(), QStringLiteral("CONTINUE"));
    QVERIFY(!screen->reviewHighlighted());
    // A plain HTTP 400 with a body. The dialog shows status and body, so the expected text below
    // holds both.
    w.provider.chat().queue(ChatScript::whole(400, R"({"error":"boom"})"));
    screen->setInputText(QStringLiteral("3/4"));
    screen->pressSend();
    const QStringList dialogs = w.finish(screen, 20000);
    // The failed turn used the stored step, keeps the input and the control.
    QCOMPARE(dialogs.size(), 1);
    QCOMPARE(dialogs[0], QStringLiteral("Request failed: HTTP 400: {\"error\":\"boom\"}"));
    // The text stays in the field after a failure; the second press below sends it without typing
    // it again.
    QCOMPARE(screen->inputText(), QStringLiteral("3/4"));
    QCOMPARE(screen->turnStepText(), QStringLiteral("CONTINUE"));
    QVERIFY(!screen->isSending());
    // The student message stays; the control was stored before the request.
    QCOMPARE(w.db().getMessagesForSession(session)[1].content, QStringLiteral("3/4"));
    QCOMPARE(w.storedControl(session)->step, TutorTurnStep::continueTurn);

    // Sent again, the answer finishes the turn and recommends the summary.
    w.provider.chat().queue(ChatScript::deltas({str(kReviewContOk)}));
    screen->pressSend();
    { const QStringList shown = w.finish(screen); QVERIFY2(shown.isEmpty(), qPrintable(shown.join(QLatin1Char('|')))); }
    // The step was still CONTINUE after the failure, so the second attempt uses review_cont as
    // well and not the opening prompt.
    QVERIFY(w.hasCall(session, QStringLiteral("review_cont")));
    QCOMPARE(screen->turnStepText(), QStringLiteral("NEW"));
    QVERIFY(screen->summaryRecommended());
    // The step is NEW again, but with the summary recommended it is that button and not Review
    // that should stand out.
    QVERIFY(!screen->reviewHighlighted());
    QCOMPARE(screen->allowedActions().size(), size_t(3));
}

void TestChatSessionPage::cutAnswerNamedInTheScreensLanguage_data()
{
    // The reason an answer was cut arrives as a code from the provider; the dialog has to name it
    // in the interface language. The English row takes its sentence from the exception itself, the
    // Chinese rows from the table of texts.
    QTest::addColumn<QString>("language");
    QTest::addColumn<QByteArray>("finishReason");
    QTest::addColumn<QString>("dialog");
    QTest::newRow("token limit, English")
        << "en" << QByteArray("length")
        << "Request failed: " + LlmAnswerCutException::messageFor(LlmAnswerCutException::Cause::TokenLimit);
    QTest::newRow("token limit, Chinese") << "zh" << QByteArray("length")
                                          << zh("chatRequestFailed") + ": " + zh("msgAnswerCutAtTokenLimit");
    QTest::newRow("content filter, Chinese") << "zh" << QByteArray("content_filter")
                                             << zh("chatRequestFailed") + ": " + zh("msgAnswerStoppedByFilter");
}

void TestChatSessionPage::cutAnswerNamedInTheScreensLanguage()
{
    QFETCH(QString, language);
    QFETCH(QByteArray, finishReason);
    QFETCH(QString, dialog);
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hello"), QStringLiteral("learn"));
    w.f.l10n.setLocale(QLocale(language));
    const Screen screen = w.open(session);
    // The first 40 characters of a good answer, then an event that gives only the finish reason,
    // then the end mark. The text is broken JSON, yet the dialog must speak of the cut and not of
    // bad JSON.
    w.provider.chat().queue(ChatScript::stream(
        {Piece{ChatScript::deltaEvent(str(kLearnCont).left(40))},
         Piece{R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":")" + finishReason + "\"}]}\n\n"},
         Piece{"data: [DONE]\n\n"}}));
    const int before = w.provider.chat().requestCount();
    screen->setInputText(QStringLiteral("go on"));
    screen->pressSend();
    const QStringList dialogs = w.finish(screen, 20000);
    // Put back before the comparisons, since a failed one returns from the test and would leave
    // the language changed for those that follow.
    w.f.l10n.setLocale(QLocale(QLocale::English));
    // Comparing the whole list also proves that there was just one dialog.
    QCOMPARE(dialogs, QStringList{dialog});
    // The cut answer is not asked for again.
    QCOMPARE(w.provider.chat().requestCount(), before + 1);
    QCOMPARE(screen->inputText(), QStringLiteral("go on"));
}

void TestChatSessionPage::helpBiasChips()
{
    // Choosing a help level is stored at once and makes no request. It also withdraws the finished
    // turn's offers, so the session is prepared here with an allowed action and a recommendation
    // to lose.
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hello"), QStringLiteral("learn"));
    TutorControlState control = TutorControlState::defaultForMode(TutorMode::learn);
    control.allowedActions = {TutorFinishedAction::nextQuestion};
    control.recommendedAction = TutorFinishedAction::summarize;
    w.storeControl(session, control);
    const Screen screen = w.open(session);
    const int before = w.provider.chat().requestCount();
    QVERIFY(screen->summaryRecommended());

    screen->setHelpBiasChip(QStringLiteral("EASIER"), true);
    QCOMPARE(screen->helpBiasText(), QStringLiteral("EASIER"));
    QVERIFY(screen->allowedActions().empty());
    QVERIFY(!screen->summaryRecommended());
    // The stored copy is read as well as the screen, since a choice kept only in memory would be
    // lost if the student left now.
    QCOMPARE(w.storedControl(session)->helpBias, TutorHelpBias::easier);
    QVERIFY(w.storedControl(session)->allowedActions.empty());

    screen->setHelpBiasChip(QStringLiteral("HARDER"), true);
    QCOMPARE(w.storedControl(session)->helpBias, TutorHelpBias::harder);
    // Switching the active chip off returns to UNCHANGED, in the store too; it does not bring back
    // the level chosen before it.
    screen->setHelpBiasChip(QStringLiteral("HARDER"), false);
    QCOMPARE(screen->helpBiasText(), QStringLiteral("UNCHANGED"));
    QCOMPARE(w.storedControl(session)->helpBias, TutorHelpBias::unchanged);
    QTest::qWait(30);
    QCOMPARE(w.provider.chat().requestCount(), before);

    // The bias goes with the next turn's stored control.
    screen->setHelpBiasChip(QStringLiteral("EASIER"), true);
    w.provider.chat().queue(ChatScript::deltas({str(kLearnCont)}));
    screen->setInputText(QStringLiteral("again"));
    screen->pressSend();
    w.finish(screen);
    const auto body = w.provider.chat().requests().back().body;
    QVERIFY(!body.isEmpty());
}

// The answer is held halfway, which keeps the turn busy for as long as the checks need. Every
// other way to start something is then tried, and after that the send button ends the turn.
void TestChatSessionPage::busyControlsAndStop()
{
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hello"), QStringLiteral("learn"));
    const Screen screen = w.open(session);
    // The third member of the piece makes the provider hold the answer here until release().
    // stalled() waits for that point, so what follows does not depend on timing.
    w.provider.chat().queue(ChatScript::stream({Piece{ChatScript::deltaEvent(QStringLiteral("{\"teacher")), 0ms, true}}));
    screen->setInputText(QStringLiteral("slow one"));
    screen->pressSend();
    QVERIFY(screen->isSending());
    QVERIFY(w.stalled());
    QVERIFY(screen->hasActiveRequest());
    // While busy nothing else starts.
    const int requests = w.provider.chat().requestCount();
    // Each of these would change the mode, the help level or the number of requests if the busy
    // check did not stop it.
    screen->startNewReviewTurn();
    screen->setHelpBiasChip(QStringLiteral("EASIER"), true);
    runTask(screen->_requestSummary());
    QCOMPARE(screen->calls, 0);
    QCOMPARE(screen->modeText(), QStringLiteral("LEARN"));
    QCOMPARE(screen->helpBiasText(), QStringLiteral("UNCHANGED"));
    // Enter is used up while the screen is busy but does not act like the Stop button. Otherwise a
    // second Enter pressed in haste would cancel the turn just sent.
    QVERIFY(screen->handleInputKey(Qt::Key_Return, Qt::NoModifier));
    QCOMPARE(w.provider.chat().requestCount(), requests);

    // Stop ends the busy state at once; the failure dialog follows.
    screen->pressSend();
    QVERIFY(!screen->isSending());
    QVERIFY(!screen->hasActiveRequest());
    // The busy flag falls inside the press, whereas the dialog comes only when the cancelled
    // request reports back, so it has to be waited for.
    spinUntil([&] { return !screen->dialogKind().isEmpty(); });
    QCOMPARE(screen->dialogTitle(), QStringLiteral("Request failed"));
    QVERIFY2(screen->dialogMessage().contains(QStringLiteral("cancel"), Qt::CaseInsensitive),
             qPrintable(screen->dialogMessage()));
    QCOMPARE(screen->inputText(), QStringLiteral("slow one"));
    screen->answerDialog(true);
    // Lets the held answer go only after the dialog was closed. Whatever still arrives from it
    // must not make the screen busy again.
    w.provider.chat().release();
    QTest::qWait(20);
    QVERIFY(!screen->isSending());
}

// Two turns overlap in their ends: the first is stopped and its dialog is still to come while the
// second already runs. The tidying up after the first must not touch the busy state, the request
// or the text of the second.
void TestChatSessionPage::newTurnAfterStopKeepsItsBusyState()
{
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hello"), QStringLiteral("learn"));
    const Screen screen = w.open(session);
    // The first answer stalls; the second comes slowly so it is still
    // running when the first one's dialog is closed.
    w.provider.chat().queue(ChatScript::stream({Piece{ChatScript::deltaEvent(QStringLiteral("{")), 0ms, true}}));
    // Held back by 600 ms before its first byte, so that the second turn is still waiting when the
    // first one's dialog is closed.
    ChatScript second = ChatScript::deltas({str(kLearnCont)});
    second.headDelay = 600ms;
    w.provider.chat().queue(second);
    screen->setInputText(QStringLiteral("first"));
    screen->pressSend();
    QVERIFY(w.stalled());
    screen->pressSend(); // Stop
    QVERIFY(!screen->isSending());
    screen->setInputText(QStringLiteral("second"));
    screen->pressSend();
    QVERIFY(screen->isSending());
    spinUntil([&] { return screen->dialogKind() == QLatin1String("error"); });
    QCOMPARE(screen->dialogTitle(), QStringLiteral("Request failed"));
    // Closing the stopped run's dialog leaves the running turn busy and stoppable.
    screen->answerDialog(true);
    QTest::qWait(20);
    // The first run has finished completely by now. If it cleared the shared busy state without
    // checking whose it was, this would be false.
    QVERIFY(screen->isSending());
    spinUntil([&] { return screen->hasActiveRequest(); });
    QVERIFY(screen->hasActiveRequest());
    QCOMPARE(screen->inputText(), QStringLiteral("second"));
    { const QStringList shown = w.finish(screen); QVERIFY2(shown.isEmpty(), qPrintable(shown.join(QLatin1Char('|')))); }
    QVERIFY(!screen->isSending());
    // The second turn's text is cleared by its own success; before that it had survived the end of
    // the first.
    QCOMPARE(screen->inputText(), QString());
    QCOMPARE(screen->turnStepText(), QStringLiteral("CONTINUE"));
    w.provider.chat().release();
}

void TestChatSessionPage::stopAfterTheAnswerWasSaved_data()
{
    // The notice is a text of the interface, so it is checked in both languages, with the language
    // set before the screen is opened.
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("notice");
    QTest::newRow("English") << "en" << QStringLiteral("The answer had already been saved when Stop was pressed.");
    QTest::newRow("Chinese") << "zh" << QStringLiteral("按下停止时，回答已经保存。");
}

void TestChatSessionPage::stopAfterTheAnswerWasSaved()
{
    QFETCH(QString, language);
    QFETCH(QString, notice);
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hello"), QStringLiteral("learn"));
    w.f.l10n.setLocale(QLocale(language));
    // Puts English back however the test ends, as the checks below may return early.
    const auto english = qScopeGuard([&] { w.f.l10n.setLocale(QLocale(QLocale::English)); });
    const Screen screen = w.open(session);
    // A long answer, so that "whole" means something.
    QString message;
    while (message.size() < 200000)
        message += QStringLiteral("Adding fractions: 1/2 + 1/4 = 3/4. 分数相加要先通分。\n");
    // Takes the well-formed Learn answer and exchanges only its message, so the control part still
    // moves the turn to CONTINUE.
    QJsonObject answer = QJsonDocument::fromJson(QByteArray(kLearnCont)).object();
    answer[QStringLiteral("teacher_message")] = message;
    const QString text = QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
    std::vector<Piece> events;
    // Sent in steps of 2000 characters, which makes at least a hundred events for a text of
    // 200000, as a long answer would stream in.
    for (qsizetype at = 0; at < text.size(); at += 2000)
        events.push_back(Piece{ChatScript::deltaEvent(text.mid(at, 2000))});
    events.push_back(Piece{"data: [DONE]\n\n"});
    w.provider.chat().queue(ChatScript::stream(std::move(events)));
    QSignalSpy snacks(&SnackBarHost::instance(), &SnackBarHost::shown);

    // Stop lands with the answer's row written and its commit held: the
    // answer counts as saved.
    StatementHold hold(w.db(), "COMMIT", "UPDATE \"chat_messages\"");
    screen->setInputText(QStringLiteral("go on"));
    screen->pressSend();
    // The answer is long, so this wait is given up to two minutes.
    spinUntil([&] { return hold.reached(); }, 120000);
    QVERIFY(hold.reached());
    QVERIFY(screen->isSending());
    QVERIFY(screen->hasActiveRequest());
    // Stop falls exactly between writing the answer's row and committing it. The commit goes on
    // only after the release below, so the order of the two is fixed and not left to luck.
    screen->pressSend(); // Stop
    QVERIFY(!screen->isSending());
    hold.release();

    // The turn ends as it would have without the press, and the screen says
    // the press came too late.
    spinUntil([&] { return snacks.size() > 0 || !screen->dialogKind().isEmpty(); }, 120000);
    QVERIFY2(screen->dialogKind().isEmpty(), qPrintable(screen->dialogTitle() + ": " + screen->dialogMessage()));
    // One notice and no dialog: the turn counts as finished, and the late press is only mentioned.
    QCOMPARE(snacks.size(), 1);
    QCOMPARE(snacks[0][0].toString(), notice);
    QVERIFY(!hold.rolledBack());
    const std::vector<ChatMessage> stored = w.db().getMessagesForSession(session);
    QCOMPARE(stored.back().role, QStringLiteral("assistant"));
    // The shown message is the trimmed text, so the line break at its end is gone, while the raw
    // content keeps every character of the JSON as it was sent.
    QCOMPARE(stored.back().content, message.trimmed());
    QCOMPARE(stored.back().rawContent.value_or(QString()), text);
    QVERIFY(stored.back().parsedJson.has_value());
    // The control the answer carried is restored.
    spinUntil([&] { return screen->turnStepText() == QLatin1String("CONTINUE"); });
    QCOMPARE(screen->turnStepText(), QStringLiteral("CONTINUE"));
    QVERIFY(!screen->isSending());
}

void TestChatSessionPage::failedControlWriteShowsDialogAndGoesOn()
{
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hello"), QStringLiteral("learn"));
    const Screen screen = w.open(session);
    // A trigger added from a second connection refuses changes to this session's control state and
    // nothing else. The write that precedes the request therefore fails with a known text, while
    // messages can still be stored.
    w.execOnFile(QStringLiteral("CREATE TRIGGER lock_control BEFORE UPDATE OF control_state_json ON chat_sessions "
                                "WHEN NEW.id = %1 BEGIN SELECT RAISE(ABORT, 'control is locked'); END;")
                     .arg(session));
    const int before = w.provider.chat().requestCount();
    w.provider.chat().queue(ChatScript::deltas({str(kLearnCont)}));
    screen->setInputText(QStringLiteral("hi"));
    screen->pressSend();
    // The write happens within the press, before any waiting, so the dialog is already there.
    QCOMPARE(screen->dialogKind(), QStringLiteral("error"));
    QCOMPARE(screen->dialogTitle(), QStringLiteral("Failed to save tutor state"));
    QVERIFY2(screen->dialogMessage().contains(QStringLiteral("control is locked")),
             qPrintable(screen->dialogMessage()));
    QTest::qWait(30);
    QCOMPARE(w.provider.chat().requestCount(), before); // waits for the dialog
    // Removed before the dialog is answered. The turn goes on from that moment and has to store
    // the control of its answer.
    w.execOnFile(QStringLiteral("DROP TRIGGER lock_control;"));
    screen->answerDialog(true);
    { const QStringList shown = w.finish(screen); QVERIFY2(shown.isEmpty(), qPrintable(shown.join(QLatin1Char('|')))); }
    QCOMPARE(w.provider.chat().requestCount(), before + 1);
    // The greeting, the student's message and the answer: the failed write has cost the turn
    // nothing.
    QCOMPARE(w.db().getMessagesForSession(session).size(), size_t(3));
}

void TestChatSessionPage::historyTrimmedShowsPersistentNotice()
{
    World &w = *world;
    // A limit of one token leaves no room for the four messages of 400 characters each, so the
    // history has to be cut.
    w.configure([](SettingsUpdate &u) { u.maxTokens = 1; });
    const qint64 session = w.newSession();
    for (int i = 0; i < 4; ++i)
        w.addMessage(session, i % 2 ? QStringLiteral("user") : QStringLiteral("assistant"),
                     QString(400, QLatin1Char('x')), QStringLiteral("learn"));
    const Screen screen = w.open(session);
    QVERIFY(screen->persistentMessage().isEmpty());
    w.provider.chat().queue(ChatScript::deltas({str(kLearnCont)}));
    screen->setInputText(QStringLiteral("go"));
    screen->pressSend();
    w.finish(screen);
    QCOMPARE(screen->persistentMessage(), QStringLiteral("Max tokens too small. Prompt history was truncated."));
    // The notice stays until it is closed by hand, unlike a snack bar, which is why it has a text
    // property of its own to check.
    screen->closePersistentMessage();
    QVERIFY(screen->persistentMessage().isEmpty());
}

// Follows one session from a failed summary to a good one and then to another failure, with the
// model's part scripted. The banner for the earlier failure must go with the success and not come
// back.
void TestChatSessionPage::summaryFlow()
{
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Done"), QStringLiteral("review"));
    // Only the status is set, so the update leaves the other columns of the session alone.
    ChatSessionsCompanion failed;
    failed.status = QStringLiteral("summary_failed");
    w.db().update(failed, QStringLiteral("\"id\" = ?"), {session});
    TutorControlState control = TutorControlState::defaultForMode(TutorMode::review);
    control.allowedActions = {TutorFinishedAction::summarize, TutorFinishedAction::pause};
    control.recommendedAction = TutorFinishedAction::summarize;
    w.storeControl(session, control);
    const Screen screen = w.open(session);
    QVERIFY(screen->summaryFailed());
    QVERIFY(screen->summaryRecommended());
    QSignalSpy snacks(&SnackBarHost::instance(), &SnackBarHost::shown);

    screen->outcome = SessionSummaryOutcome{66, QStringLiteral("medium")};
    // The last name in the list, checked to differ from the settings model. If they were equal,
    // the override would look right even when the selection was ignored.
    const QString picked = screen->modelItems().last();
    QVERIFY(picked != QStringLiteral("gpt-4.1"));
    screen->selectModel(picked);
    runTask(screen->_requestSummary());
    QCOMPARE(screen->calls, 1);
    QCOMPARE(screen->lastOverride.value_or(QString()), picked);
    QVERIFY(!screen->summaryFailed());
    QVERIFY(!screen->isSending());
    QCOMPARE(snacks.size(), 1);
    QCOMPARE(snacks[0][0].toString(), QStringLiteral("Summary updated. Progress: 66%. Level: medium"));
    // The control was stored finished, with its allowed actions.
    const TutorControlState stored = *w.storedControl(session);
    // Asking for the summary closes the turn: finished is set, the two allowed actions stay, and
    // the recommendation is dropped because it has been followed.
    QVERIFY(stored.turnFinished);
    QCOMPARE(stored.allowedActions.size(), size_t(2));
    QVERIFY(!stored.recommendedAction.has_value());

    // A failed summary shows its dialog and does not bring the banner back.
    screen->failure = QStringLiteral("Structured summary payload is missing parsed JSON.");
    (void)screen->_requestSummary();
    // The failing request was started without waiting for its end. It waits for its own dialog to
    // be answered, so running it to completion at that point would never return.
    spinUntil([&] { return !screen->dialogKind().isEmpty(); });
    QCOMPARE(screen->dialogTitle(), QStringLiteral("Summary failed"));
    QCOMPARE(screen->dialogMessage(), QStringLiteral("Bad state: Structured summary payload is missing parsed JSON."));
    screen->answerDialog(true);
    spinUntil([&] { return !screen->isSending(); });
    QVERIFY(!screen->summaryFailed());
    // Still the single notice of the first summary; a failure is told by its dialog alone.
    QCOMPARE(snacks.size(), 1);
}

// The same button with the real summary request behind it, so that the joint between screen and
// engine is covered as well. Here the provider must see exactly one request.
void TestChatSessionPage::summaryRunsTheEngine()
{
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Done"), QStringLiteral("review"));
    const Screen screen = w.open(session);
    // Set after opening: nothing asks for a summary while the screen loads, because the session
    // already has a message.
    screen->useEngine = true;
    QSignalSpy snacks(&SnackBarHost::instance(), &SnackBarHost::shown);
    const int requests = w.provider.chat().requestCount();
    // The control the engine is to read from the summary answer. It is placed unquoted into the
    // JSON below, as an object and not as a string.
    const QString finished = QStringLiteral(
        R"({"version":1,"mode":"REVIEW","step":"NEW","turn_finished":true,"help_bias":"UNCHANGED","allowed_actions":["NEXT_QUESTION","LEARN","PAUSE"],"recommended_action":"NEXT_QUESTION"})");
    w.provider.chat().queue(ChatScript::answer(
        QStringLiteral("{\"teacher_message\":\"Well done.\",\"control\":") + finished
        + QStringLiteral(",\"mastery_level\":\"PASS_MEDIUM\",\"next_step\":\"Practise more.\"}")));

    (void)screen->_requestSummary();
    // A failure would wait on its dialog: show its text instead of timing out.
    QTRY_VERIFY_WITH_TIMEOUT(!screen->isSending() || !screen->dialogKind().isEmpty(), 20000);
    QVERIFY2(screen->dialogKind().isEmpty(),
             qPrintable(screen->dialogMessage() + QStringLiteral(" / ") + screen->dialogDetails()));
    QCOMPARE(w.provider.chat().requestCount(), requests + 1);
    QCOMPARE(snacks.size(), 1);
    // Only the beginning is compared, as the percentage depends on the progress stored for this
    // student by then.
    QVERIFY2(snacks[0][0].toString().startsWith(QStringLiteral("Summary updated. Progress: ")),
             qPrintable(snacks[0][0].toString()));
    // The engine stored its summary message, which the list shows.
    const std::vector<ChatMessage> stored = w.db().getMessagesForSession(session);
    QVERIFY(std::any_of(stored.begin(), stored.end(),
                        [](const ChatMessage &m) { return m.action.value_or(QString()) == QLatin1String("summary"); }));
    QTRY_COMPARE(screen->messages()->rowCount(), int(stored.size()));
}

void TestChatSessionPage::summaryErrorDialogFallbacks_data()
{
    // The details are the first text that is not empty among the recorded call's response, the
    // session's raw summary and the progress entry's. The message is the call's parse error, or a
    // general sentence if there is none. Calls under both names, summary and summarize, are
    // recognised.
    QTest::addColumn<QString>("sessionRaw");
    QTest::addColumn<QString>("progressRaw");
    QTest::addColumn<QString>("callPrompt");
    QTest::addColumn<QString>("callResponse");
    QTest::addColumn<QString>("callParseError");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("details");
    const QString invalid = QStringLiteral("Schema validation failed or response was invalid.");
    QTest::newRow("nothing stored") << "" << "" << "" << "" << "" << invalid << "";
    QTest::newRow("session raw first") << "S-raw" << "P-raw" << "" << "" << "" << invalid << "S-raw";
    QTest::newRow("progress raw") << "" << "P-raw" << "" << "" << "" << invalid << "P-raw";
    QTest::newRow("summary call") << "S-raw" << "" << "summary" << "answer text" << "bad json" << "bad json"
                                   << "answer text";
    QTest::newRow("summarize call, no parse error") << "S-raw" << "" << "summarize" << "answer" << "" << invalid
                                                    << "answer";
    // The two parts fall back separately: the parse error "broken" is still the message, while the
    // empty response lets the session's S-raw through as the details.
    QTest::newRow("empty response falls back") << "S-raw" << "" << "summarize" << "" << "broken" << "broken"
                                                << "S-raw";
}

void TestChatSessionPage::summaryErrorDialogFallbacks()
{
    QFETCH(QString, sessionRaw);
    QFETCH(QString, progressRaw);
    QFETCH(QString, callPrompt);
    QFETCH(QString, callResponse);
    QFETCH(QString, callParseError);
    QFETCH(QString, message);
    QFETCH(QString, details);
    World &w = *world;
    const qint64 session = w.newSession();
    // A fresh knowledge point per row, so progress rows do not carry over.
    const QString kp = QStringLiteral("1.%1").arg(session + 100);
    // The session number is raised by 100 so that the key cannot meet the real nodes: session 2
    // would otherwise give "1.2", the node the other tests use.
    CourseNode node = w.node;
    node.kpKey = kp;
    ChatSessionsCompanion change;
    // The session is moved to the same key as the node, so that the progress entry written below
    // is the one that belongs to it.
    change.kpKey = kp;
    if (!sessionRaw.isEmpty())
        change.summaryRawResponse = OptText(sessionRaw);
    w.db().update(change, QStringLiteral("\"id\" = ?"), {session});
    if (!progressRaw.isEmpty()) {
        ProgressEntriesCompanion progress = ProgressEntriesCompanion::insert(w.studentId, w.version.id, kp);
        progress.summaryRawResponse = OptText(progressRaw);
        w.db().insert(progress);
    }
    if (!callPrompt.isEmpty()) {
        LlmCallsCompanion call = LlmCallsCompanion::insert(QStringLiteral("h%1").arg(session), callPrompt,
                                                           QStringLiteral("p"), QStringLiteral("m"),
                                                           QStringLiteral("b"), QStringLiteral("LIVE_RECORD"));
        call.sessionId = OptInt(session);
        // Stored even when it is empty, because one row is about a call whose response is there
        // but blank. The parse error is left unset in that case, as an absent one is what the rows
        // mean.
        call.responseText = OptText(callResponse);
        if (!callParseError.isEmpty())
            call.parseError = OptText(callParseError);
        w.db().insert(call);
    }
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("x"), QStringLiteral("learn"));
    // Built by hand because World::open sets the shared node, and this screen has to get the
    // changed copy.
    Screen screen;
    screen.page = std::make_unique<ScriptedSummaryPage>();
    screen->setSessionId(session);
    screen->setCourseVersion(QVariant::fromValue(w.version));
    screen->setNode(QVariant::fromValue(node));
    screen->initState();
    spinUntil([&] { return !screen->isLoading(); });
    screen->showSummaryDetails();
    QCOMPARE(screen->dialogKind(), QStringLiteral("error"));
    QCOMPARE(screen->dialogTitle(), QStringLiteral("Summary failed"));
    QCOMPARE(screen->dialogMessage(), message);
    QCOMPARE(screen->dialogDetails(), details);
    screen->answerDialog(true);
}

// The screen is opened once and the settings are changed twice under it. Availability, tooltips,
// model list and input hint must follow each change without opening it again.
void TestChatSessionPage::speechFollowsSettings()
{
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hello"), QStringLiteral("learn"));
    w.configure([](SettingsUpdate &u) {
        u.ttsModel = QStringLiteral("tts-1");
        u.sttModel = QStringLiteral("whisper-1");
    });
    const Screen screen = w.open(session);
    QVERIFY(screen->ttsAvailable());
    QVERIFY(screen->sttAvailable());
    // An empty tooltip means nothing stands in the way; the reason appears in its place when
    // speech is unavailable.
    QCOMPARE(screen->ttsTooltip(), QString());
    QCOMPARE(screen->micTooltip(), QStringLiteral("Record voice"));
    // A settings row of an endpoint no provider knows: no speech, and the
    // selector offers only the settings model.
    w.configure([](SettingsUpdate &u) {
        // Without an id and with an address no provider has, the screen falls back to a custom
        // provider. Both speech models are set, so it is the endpoint and not a blank name that
        // switches speech off.
        u.providerId = std::nullopt;
        u.baseUrl = QStringLiteral("http://127.0.0.1:9/custom/v1");
        u.model = QStringLiteral("local-model");
        u.ttsModel = QStringLiteral("tts-1");
        u.sttModel = QStringLiteral("whisper-1");
    });
    QCOMPARE(screen->provider().id, QStringLiteral("custom"));
    QVERIFY(!screen->ttsAvailable());
    QVERIFY(!screen->sttAvailable());
    QCOMPARE(screen->ttsTooltip(), QStringLiteral("TTS requires the OpenAI or SiliconFlow API."));
    QCOMPARE(screen->micTooltip(), QStringLiteral("STT requires the OpenAI or SiliconFlow API."));
    QCOMPARE(screen->modelItems(), QStringList{QStringLiteral("local-model")});
    QCOMPARE(screen->currentModel(), QStringLiteral("local-model"));
    // Enter-to-send decides the hint.
    QCOMPARE(screen->inputHint(), QStringLiteral("Type here (Enter to send, Shift+Enter for new line)"));
    // configure starts from its defaults again, so enter-to-send is the only thing that differs
    // from them now.
    w.configure([](SettingsUpdate &u) { u.enterToSend = false; });
    QCOMPARE(screen->inputHint(), QStringLiteral("Type here (Ctrl/Cmd+Enter to send)"));
}

void TestChatSessionPage::modelSelectorFollowsSavedConfigs()
{
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hello"), QStringLiteral("learn"));
    const Screen screen = w.open(session);
    // The model is chosen some time after loading ends, so it is waited for.
    spinUntil([&] { return screen->selectedModel().has_value(); });
    QCOMPARE(screen->selectedModel().value_or(QString()), QStringLiteral("gpt-4.1"));
    const QStringList plain = screen->modelItems();
    QVERIFY(plain.contains(QStringLiteral("gpt-4.1")));

    const QString openAiBase = LlmProviders::findById(LlmProviders::fromEnvironment(), QStringLiteral("openai"))->baseUrl;
    // The extra slash shows that addresses are compared in a normalised form. The second
    // configuration belongs to another address and must stay out of the list.
    const qint64 mine = w.db().insertApiConfig(QStringLiteral("h1"), openAiBase + QStringLiteral("/"),
                                               QStringLiteral("zz-custom"), QString(), QString());
    const qint64 other = w.db().insertApiConfig(QStringLiteral("h2"), QStringLiteral("http://elsewhere/v1"),
                                                QStringLiteral("aa-elsewhere"), QString(), QString());
    spinUntil([&] { return screen->modelItems().contains(QStringLiteral("zz-custom")); });
    QVERIFY(screen->modelItems().contains(QStringLiteral("zz-custom")));
    // Both rows were written before the wait above, so the absence is checked when the list has
    // already taken up a change.
    QVERIFY(!screen->modelItems().contains(QStringLiteral("aa-elsewhere")));
    screen->selectModel(QStringLiteral("zz-custom"));
    QCOMPARE(screen->currentModel(), QStringLiteral("zz-custom"));
    QCOMPARE(screen->_resolveModelOverride().value_or(QString()), QStringLiteral("zz-custom"));
    // The configuration goes: the first item of the sorted list takes over.
    w.db().deleteApiConfigById(mine);
    spinUntil([&] { return !screen->modelItems().contains(QStringLiteral("zz-custom")); });
    QCOMPARE(screen->currentModel(), screen->modelItems().first());
    QCOMPARE(screen->selectedModel().value_or(QString()), screen->modelItems().first());
    // Saved configurations are not tied to a session. This one is removed so that it does not
    // remain for the later tests.
    w.db().deleteApiConfigById(other);
}

void TestChatSessionPage::answerCutShortIsNamedOnReopen()
{
    // The program ended during a turn: the tutor's row was written empty
    // before the model was asked and never filled.
    World &w = *world;
    // An answer row with empty content is all such a turn leaves behind. The screen is opened
    // read-only below, so nothing new can start while the row is looked at.
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("What is 1/2 + 1/4?"), QStringLiteral("learn"));
    w.addMessage(session, QStringLiteral("user"), QStringLiteral("3/4"), QStringLiteral("learn"));
    const qint64 cut = w.addMessage(session, QStringLiteral("assistant"), QString(), QStringLiteral("learn"));
    const Screen screen = w.open(session, true);
    ChatMessageListModel *model = screen->messages();
    spinUntil([&] { return model->rowCount() == 3; });
    QCOMPARE(model->data(model->index(2), ChatMessageListModel::MessageIdRole).toLongLong(), cut);
    // Shown as an answer that never arrived, in the screen's language, never blank.
    QCOMPARE(model->data(model->index(2), ChatMessageListModel::ContentRole).toString(),
             QStringLiteral("(No answer arrived for this turn.)"));
    // The label is worked out when the row is read and is not stored, so a change of language
    // shows at once for a row that already exists.
    world->f.l10n.setLocale(QLocale(QLocale::Chinese));
    QCOMPARE(model->data(model->index(2), ChatMessageListModel::ContentRole).toString(),
             QStringLiteral("（此轮未收到回答。）"));
    world->f.l10n.setLocale(QLocale(QLocale::English));
    // The answers that did arrive read as stored; a filled row reads as filled.
    QCOMPARE(model->data(model->index(0), ChatMessageListModel::ContentRole).toString(),
             QStringLiteral("What is 1/2 + 1/4?"));
    // Filling the row in the database replaces the label by the text. The label depends only on
    // the row being empty with no turn working on it.
    w.db().updateChatMessageContent(cut, QStringLiteral("Right: 3/4."));
    spinUntil([&] {
        return model->data(model->index(2), ChatMessageListModel::ContentRole).toString() == QStringLiteral("Right: 3/4.");
    });
}

void TestChatSessionPage::turnLeftRunningOrFailedOnReopen_data()
{
    // "answers", "fails" (both left running), "left at once" (left before the
    // turn's context is built, then answered), "no key" (fails at once)
    QTest::addColumn<QString>("turn");
    QTest::addColumn<QString>("shown"); // the answer row in the end; its start

    const QString none = QStringLiteral("(No answer arrived for this turn.)");
    QTest::newRow("left running, then answered") << "answers" << "Let us add fractions";
    QTest::newRow("left before the context was built") << "left at once" << "Let us add fractions";
    QTest::newRow("left running, then failed") << "fails" << none;
    // No model was asked: nothing claims an answer was cut short.
    QTest::newRow("first turn without an API key") << "no key" << none;
}

// Leaving the screen by the back arrow ends nothing: the turn goes on, and
// the screen opened again meanwhile shows its answer row as on the way (no
// label) until the turn ends; an answer row a turn left empty says no answer
// arrived, never that one was interrupted.
void TestChatSessionPage::turnLeftRunningOrFailedOnReopen()
{
    QFETCH(QString, turn);
    QFETCH(QString, shown);
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hello"), QStringLiteral("learn"));
    // No key is stored for this address, so the turn ends before any request is sent, and the
    // request count checked below must not move.
    if (turn == QLatin1String("no key"))
        w.configure([](SettingsUpdate &u) { u.baseUrl = QStringLiteral("http://127.0.0.1:9/v1"); });
    // The answer is cut after nine characters, which is exactly {"teacher, so the part that comes
    // later begins with _message. The first part is held by the provider until release().
    const QString rest = str(kLearnCont).mid(9);
    std::vector<Piece> pieces{Piece{ChatScript::deltaEvent(str(kLearnCont).left(9)), 0ms, true}};
    if (turn == QLatin1String("answers") || turn == QLatin1String("left at once")) {
        pieces.push_back(Piece{ChatScript::deltaEvent(rest)});
        pieces.push_back(Piece{QByteArray("data: [DONE]\n\n")});
    } else {
        pieces.push_back(Piece{ChatScript::deltaEvent(QStringLiteral("_mess")), 0ms, false, true});
    }
    // Without a key nothing will ask, and a queued answer would be left for another test.
    if (turn != QLatin1String("no key"))
        w.provider.chat().queue(ChatScript::stream(pieces));
    const int requestsBefore = w.provider.chat().requestCount();

    // An optional, so that the screen can be destroyed and built again in the middle of the test.
    std::optional<Screen> screen(w.open(session));
    (*screen)->setInputText(QStringLiteral("1/2 + 1/4?"));
    (*screen)->pressSend();
    if (turn == QLatin1String("left at once")) {
        // The page goes while the context is still built on a worker.
        screen.reset();
        // No screen exists at this point, and still the request reaches the provider: the turn is
        // not carried by the page that started it.
        QVERIFY(w.stalled());
        screen.emplace(w.open(session));
    } else if (turn != QLatin1String("no key")) {
        QVERIFY(w.stalled());
        // Here the page goes only after the request has been sent, which covers the other moment
        // at which a student may leave.
        screen.reset(); // the back arrow
        screen.emplace(w.open(session));
    } else {
        w.finish(*screen);
    }
    ChatMessageListModel *model = (*screen)->messages();
    spinUntil([&] { return model->rowCount() == 3; });
    QCOMPARE(model->rowCount(), 3);
    // Reads through the model each time, so the waits below see the row change from empty to its
    // final text.
    const auto answerRow = [&] { return model->data(model->index(2), ChatMessageListModel::ContentRole).toString(); };
    QCOMPARE(model->data(model->index(2), ChatMessageListModel::IsTutorRole).toBool(), true);
    if (turn != QLatin1String("no key")) {
        // The answer is on its way: no words of a missing answer.
        QCOMPARE(answerRow(), QString());
        // The reopened screen did not send this turn, yet it has to show the rest of the answer
        // when it arrives.
        w.provider.chat().release();
    } else {
        QCOMPARE(w.provider.chat().requestCount(), requestsBefore);
    }
    spinUntil([&] { return answerRow().startsWith(shown); });
    QVERIFY2(answerRow().startsWith(shown), qPrintable(answerRow()));
    QVERIFY(!answerRow().contains(QStringLiteral("interrupted")));
    // The note that an answer is under way is gone once the turn has ended, also after a failure.
    // If it stayed, an empty row would be shown as still on its way for good.
    QVERIFY(!w.services().sessionService().runningAnswer(session));
}

// Streaming writes the same row many times, so the list must change it in place. A reset would
// rebuild the rows and lose the reader's position; the spies count exactly that.
void TestChatSessionPage::messageRowsChangeInPlace()
{
    World &w = *world;
    const qint64 session = w.newSession();
    const qint64 first = w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hi"),
                                      QStringLiteral("learn"));
    const qint64 second = w.addMessage(session, QStringLiteral("user"), QStringLiteral("1/2?"));
    const Screen screen = w.open(session);
    ChatMessageListModel *model = screen->messages();
    spinUntil([&] { return model->rowCount() == 2; });
    QCOMPARE(model->rowCount(), 2);
    QCOMPARE(model->latestStudentMessageId(), second);
    QVERIFY(model->data(model->index(0), ChatMessageListModel::TitleRole)
                .toString()
                .startsWith(QStringLiteral("Tutor (Learn) - ")));
    // The time varies, so only the length is compared: "Student - " followed by a time written as
    // 00:00:00.
    QCOMPARE(model->data(model->index(1), ChatMessageListModel::TitleRole).toString().size(),
             QStringLiteral("Student - 00:00:00").size());

    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    QSignalSpy scrolls(screen.page.get(), &ChatSessionPage::scrollToBottomRequested);
    // The engine writes the tutor's row empty before the answer comes; the updates below then play
    // the part of the stream.
    const qint64 third = w.addMessage(session, QStringLiteral("assistant"), QString(), QStringLiteral("learn"));
    spinUntil([&] { return model->rowCount() == 3; });
    QCOMPARE(inserted.size(), 1);
    for (const QString &text : {QStringLiteral("Stre"), QStringLiteral("Streaming $x^2$")}) {
        w.db().updateChatMessageContent(third, text);
        spinUntil([&] { return model->data(model->index(2), ChatMessageListModel::ContentRole).toString() == text; });
    }
    // One more flush tells the view of the text alone: a row told that its
    // buttons changed rebuilds them and is laid out again at passing widths.
    QSignalSpy flushed(model, &QAbstractItemModel::dataChanged);
    const QString longer = QStringLiteral("Streaming $x^2$ and more");
    w.db().updateChatMessageContent(third, longer);
    spinUntil([&] { return model->data(model->index(2), ChatMessageListModel::ContentRole).toString() == longer; });
    QCOMPARE(flushed.size(), 1);
    // The third argument of dataChanged lists the roles that changed. An empty list means all of
    // them, so it has to be ruled out too, or the buttons would be told after all.
    const QList<int> roles = flushed[0][2].value<QList<int>>();
    QVERIFY2(!roles.isEmpty() && !roles.contains(ChatMessageListModel::ActionsRole),
             "a flush must name only the roles it changed");
    QVERIFY(roles.contains(ChatMessageListModel::ContentRole));
    QCOMPARE(reset.size(), 0);
    QCOMPARE(inserted.size(), 1);
    for (const QList<QVariant> &signal : changed)
        QCOMPARE(signal[0].toModelIndex().row(), 2);
    // At least one signal for each of the two texts, and all of them for row 2. The number is not
    // fixed, because one write may be reported more than once.
    QVERIFY(changed.size() >= 2);
    QVERIFY(scrolls.size() >= 3);
    // The flag is false for scrolling caused by messages, whereas inputLinesScrollOnce finds it
    // true when the input grows.
    QVERIFY(!scrolls.last()[0].toBool());

    // A deletion removes just that row.
    w.db().deleteWhere<ChatMessage>(QStringLiteral("\"id\" = ?"), {second});
    spinUntil([&] { return model->rowCount() == 2; });
    QCOMPARE(model->data(model->index(0), ChatMessageListModel::MessageIdRole).toLongLong(), first);
    // Zero stands for no student message. The deleted row was the only one, and no other takes
    // over Edit.
    QCOMPARE(model->latestStudentMessageId(), 0);
    QCOMPARE(reset.size(), 0);

    // Labels follow the language.
    world->f.l10n.setLocale(QLocale(QLocale::Chinese));
    QVERIFY(model->data(model->index(0), ChatMessageListModel::TitleRole)
                .toString()
                .startsWith(QStringLiteral("导师（学习） - ")));
    world->f.l10n.setLocale(QLocale(QLocale::English));
}

void TestChatSessionPage::savedAudioIsFound()
{
    World &w = *world;
    QTemporaryDir ttsDir;
    // The folder is stored with blanks around it, as it might be pasted, and the audio must still
    // be found in the trimmed path.
    w.configure([&](SettingsUpdate &u) { u.ttsAudioPath = QStringLiteral("  ") + ttsDir.path() + QStringLiteral(" "); });
    const qint64 session = w.newSession();
    const qint64 spoken = w.addMessage(session, QStringLiteral("user"), QStringLiteral("voice"));
    const qint64 emptyTake = w.addMessage(session, QStringLiteral("user"), QStringLiteral("empty"));
    const qint64 answer = w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("a"), QStringLiteral("learn"));
    const qint64 silent = w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("b"), QStringLiteral("learn"));
    // Student audio lies where the speech service saves it.
    const QString base = w.services().sttService().resolveAudioBaseDirectory();
    const QString voice = SttService::buildMessageAudioPath(base, spoken);
    QDir().mkpath(QFileInfo(voice).path());
    StudyFixture::writeFileOrDie(voice, "ID3 audio");
    // An empty file is a recording that never got its sound, and the row must not offer to play
    // it.
    StudyFixture::writeFileOrDie(SttService::buildMessageAudioPath(base, emptyTake), "");
    StudyFixture::writeFileOrDie(TtsService::buildMessageAudioPath(ttsDir.path(), answer), "ID3");
    // Opened after the files are in place.
    const Screen screen = w.open(session);
    spinUntil([&] { return screen->messages()->rowCount() == 4; });
    ChatMessageListModel *model = screen->messages();
    QCOMPARE(model->data(model->index(0), ChatMessageListModel::HasAudioRole).toBool(), true);
    QCOMPARE(model->data(model->index(1), ChatMessageListModel::HasAudioRole).toBool(), false);
    QCOMPARE(model->data(model->index(2), ChatMessageListModel::HasAudioRole).toBool(), true);
    QCOMPARE(model->data(model->index(3), ChatMessageListModel::HasAudioRole).toBool(), false);
    QCOMPARE(screen->audioPathFor(spoken), voice);
    QCOMPARE(screen->audioPathFor(silent), QString());
    // The student's audio lies in the log folder that all tests share, so both files are removed
    // by hand. The temporary folder for the tutor's audio clears itself away.
    QFile::remove(voice);
    QFile::remove(SttService::buildMessageAudioPath(base, emptyTake));
}

void TestChatSessionPage::rename()
{
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hello"), QStringLiteral("learn"));
    const Screen screen = w.open(session);
    const QString original = w.db().getSession(session)->title.value_or(QString());
    // A session without a stored title shows "Session" and its number, so the expected text
    // depends on what the new session was given.
    QCOMPARE(screen->title(), original.isEmpty() ? QStringLiteral("Session %1").arg(session) : original);

    // What the dialog answers, and what the screen and the database must hold afterwards. The
    // screen shows a fallback where the database holds no title, so the two are kept apart.
    struct Case {
        QVariant answer;
        QString title;
        std::optional<QString> stored;
    };
    const QString fallback = QStringLiteral("Session %1").arg(session);
    // The cases build on one another and must stay in this order. The first stores the trimmed
    // name, the second cancels with an invalid value and must find that name unchanged, the third
    // clears it with blanks.
    for (const Case &c : {Case{QStringLiteral("  Fractions, day 2 "), QStringLiteral("Fractions, day 2"),
                               QStringLiteral("Fractions, day 2")},
                          Case{QVariant(), QStringLiteral("Fractions, day 2"), QStringLiteral("Fractions, day 2")},
                          Case{QStringLiteral("   "), fallback, std::nullopt}}) {
        screen->renameSession();
        QCOMPARE(screen->dialogKind(), QStringLiteral("rename"));
        screen->answerDialog(c.answer);
        QTRY_COMPARE(screen->title(), c.title);
        QTRY_COMPARE(w.db().getSession(session)->title, c.stored);
    }
}

void TestChatSessionPage::exitStampsTheEnd()
{
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hello"), QStringLiteral("learn"));
    {
        // Leaving by the back arrow closes nothing.
        const Screen screen = w.open(session);
    }
    // The session stays open in the database, so the student can come back and go on with it.
    QVERIFY(!w.db().getSession(session)->endedAt.has_value());
    const Screen screen = w.open(session);
    QSignalSpy left(screen.page.get(), &ChatSessionPage::leaveRequested);
    screen->exitSession();
    // The request to leave comes after some asynchronous work. By then the end time must already
    // be stored, since the screen may be gone right after the signal.
    QVERIFY(left.wait(2000));
    QVERIFY(w.db().getSession(session)->endedAt.has_value());
}

void TestChatSessionPage::inputLinesScrollOnce()
{
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hello"), QStringLiteral("learn"));
    const Screen screen = w.open(session);
    // What the opening set going has run before the spy starts.
    drainEvents();
    QSignalSpy scrolls(screen.page.get(), &ChatSessionPage::scrollToBottomRequested);
    // The estimated heights are 1, 2, 3, 3 and 3 lines. Only the steps from 1 to 2 and from 2 to 3
    // make the input taller and cover the end of the list, so two scrolls are asked for, not five.
    for (const QString &text : {QStringLiteral("a"), QStringLiteral("a\nb"), QStringLiteral("a\nb\nc"),
                                QStringLiteral("a\nb\nc\nd"), QStringLiteral("a\nb\nc\nd\ne")})
        screen->setInputText(text);
    QCOMPARE(scrolls.size(), 2); // the second and the third line
    for (const QList<QVariant> &s : scrolls)
        QVERIFY(s[0].toBool());
    QCOMPARE(screen->inputLineCount(), 3);
    screen->setInputText(QString());
    QCOMPARE(screen->inputLineCount(), 1);
}

// ---- message actions and the error-book strip -------------------------------------------------------

namespace {
// Builds the smallest answer that reports a mistake. A null note leaves the member out, while an
// empty string writes it as empty; the two are separate cases in the tests for notes.
QString update(const QString &tag, const QString &note = QString())
{
    QJsonObject entry{{QStringLiteral("mistake_tag"), tag}};
    if (!note.isNull())
        entry.insert(QStringLiteral("mistake_note"), note);
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("teacher_message"), QStringLiteral("ok")},
                                  {QStringLiteral("error_book_update"), entry}})
            .toJson(QJsonDocument::Compact));
}

// "role\taction\tfield\ttext": field is parsed, parsedOverContent (another
// tag in the content), raw (parsed blank) or content.
ChatMessage fixtureMessage(const QString &line, qint64 id)
{
    // One line of text describes a whole message, which keeps the tables below readable. The last
    // field is taken from the third tab to the end, so an answer may contain tabs itself.
    ChatMessage m;
    m.id = id;
    m.role = line.section(QLatin1Char('\t'), 0, 0);
    const QString action = line.section(QLatin1Char('\t'), 1, 1);
    if (!action.isEmpty())
        m.action = action;
    const QString field = line.section(QLatin1Char('\t'), 2, 2);
    const QString text = line.section(QLatin1Char('\t'), 3);
    m.content = QStringLiteral("shown text");
    if (field == QLatin1String("parsed")) {
        m.parsedJson = text;
    } else if (field == QLatin1String("parsedOverContent")) {
        m.parsedJson = text;
        // The content carries another mistake under the tag "content". If the wrong source were
        // read, that tag would turn up in the result.
        m.content = update(QStringLiteral("content"));
    } else if (field == QLatin1String("raw")) {
        // Blanks only, to show that a parsed text without substance counts as absent and the raw
        // answer is used.
        m.parsedJson = QStringLiteral("  ");
        m.rawContent = text;
    } else
        m.content = text;
    return m;
}

// The usual case in short form: a tutor's answer in a Review turn with its parsed JSON.
QString review(const QString &tag, const QString &note = QString())
{
    return QStringLiteral("assistant\treview\tparsed\t") + update(tag, note);
}

// A row's buttons as "name" or "name-" when disabled; those that wait for
// a running request are off while `busy`.
QString actionNames(const QVariantList &actions, bool busy = false)
{
    QStringList names;
    for (const QVariant &a : actions) {
        // The model's actions carry two facts: whether a button is allowed at all, and whether it
        // has to wait for a running turn. The page combines them with its busy state, and this
        // does the same, so refresh reads "refresh-" while a turn runs.
        const QVariantMap map = a.toMap();
        const bool enabled = map.value(QStringLiteral("enabled")).toBool()
                             && !(busy && map.value(QStringLiteral("waitsForIdle")).toBool());
        names << map.value(QStringLiteral("name")).toString() + (enabled ? QString() : QStringLiteral("-"));
    }
    return names.join(QLatin1Char(' '));
}

QVariantList rowActionList(const ChatMessageListModel &model, int index)
{
    return model.data(model.index(index), ChatMessageListModel::ActionsRole).toList();
}

QString rowActions(const Screen &screen, qint64 messageId)
{
    const ChatMessageListModel &model = *screen->messages();
    const int index = model.indexOfId(messageId);
    // A row that is not listed gives a text no set of buttons can have, so waiting for certain
    // buttons also waits for the row itself.
    return index < 0 ? QStringLiteral("<no row>") : actionNames(rowActionList(model, index), screen->isSending());
}

// Differs from World::addMessage in storing the parsed JSON too, which is where the error-book
// strip looks first.
qint64 addAnswer(World &w, qint64 sessionId, const QString &action, const QString &content, const QString &parsed)
{
    ChatMessagesCompanion row = ChatMessagesCompanion::insert(sessionId, QStringLiteral("assistant"), content);
    row.action = action;
    row.parsedJson = parsed;
    return w.db().insert(row);
}
} // namespace

void TestChatSessionPage::errorBookPreview_data()
{
    // Each message is written in the format of fixtureMessage, and the expected lines are in the
    // order the strip shows them.
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("expected"); // "tag x count: note"
    // sign comes three times and units twice; carry and order come once each. Only three places
    // are given, and the tag seen first wins a tie, so carry is shown and order is left out. The
    // later units report has no note and does not erase "cm".
    QTest::newRow("most reported first, the fourth tag left out")
        << QStringList{review("sign", "watch the minus"), review("carry"), review("sign"), review("units", "cm"),
                       review("sign"), review("order"), review("units")}
        << QStringList{"sign x3: watch the minus", "units x2: cm", "carry x1: No note."};
    // The first report has no note, the second brings one with blanks around it, the third an
    // empty one. The trimmed second note is kept, because an empty note does not replace a real
    // one.
    QTest::newRow("a note arrives later and stays")
        << QStringList{review("sign"), review("sign", " later note "), review("sign", "")}
        << QStringList{"sign x3: later note"};
    QTest::newRow("blank tag adds nothing") << QStringList{review("   ", "note")} << QStringList{};
    // One report from a Learn answer, one typed by the student and one from an answer without an
    // action. None of them is a marked Review answer, so none is counted.
    QTest::newRow("only tutor review answers count")
        << QStringList{QStringLiteral("assistant\tlearn\tparsed\t") + update("learned"),
                       QStringLiteral("user\treview\tcontent\t") + update("typed"),
                       QStringLiteral("assistant\t\tparsed\t") + update("none")}
        << QStringList{};
    QTest::newRow("raw answer when parsed is blank, around a fence")
        << QStringList{QStringLiteral("assistant\treview\traw\t```json\n") + update("fence", "n") + "\n```"}
        << QStringList{"fence x1: n"};
    QTest::newRow("content as the last source")
        << QStringList{QStringLiteral("assistant\treview\tcontent\tSee: ") + update("plain")}
        << QStringList{"plain x1: No note."};
    QTest::newRow("parsed JSON wins over the content")
        << QStringList{QStringLiteral("assistant\treview\tparsedOverContent\t") + update("parsed")}
        << QStringList{"parsed x1: No note."};
    // Text in braces that is no JSON, no braces at all, and a closing brace before the opening
    // one. In the last, even the stretch from the first brace to the last, {"a":1} and }, is not
    // valid JSON.
    QTest::newRow("undecodable answers add nothing")
        << QStringList{QStringLiteral("assistant\treview\tcontent\t{not json}"),
                       QStringLiteral("assistant\treview\tcontent\tno braces"),
                       QStringLiteral("assistant\treview\tcontent\t} \"mistake_tag\" {"),
                       QStringLiteral("assistant\treview\tcontent\t{\"a\":1} and }")}
        << QStringList{};
    // Of these four only the second counts: its tag is a text, and the number given as its note is
    // treated as no note. A tag that is a number, or an update that is no object, adds nothing.
    QTest::newRow("non-text members count as missing")
        << QStringList{QStringLiteral("assistant\treview\tparsed\t{\"error_book_update\":{\"mistake_tag\":5}}"),
                       QStringLiteral("assistant\treview\tparsed\t{\"error_book_update\":{\"mistake_tag\":\"t\","
                                      "\"mistake_note\":7}}"),
                       QStringLiteral("assistant\treview\tparsed\t{\"error_book_update\":\"t\"}"),
                       QStringLiteral("assistant\treview\tparsed\t{\"error_book_update\":null}")}
        << QStringList{"t x1: No note."};
    QTest::newRow("the key spaced out, escaped, or only nested")
        << QStringList{QStringLiteral("assistant\treview\tparsed\t{\"error_book_update\" \n :\t {\"mistake_tag\":\"spaced\"}}"),
                       QStringLiteral("assistant\treview\tparsed\t{\"error\\u005fbook_update\":{\"mistake_tag\":\"escaped\"}}"),
                       QStringLiteral("assistant\treview\tparsed\t{\"evidence\":{\"error_book_update\":{\"mistake_tag\":\"nested\"}},"
                                      "\"error_book_update\":null}"),
                       QStringLiteral("assistant\treview\tparsed\t{\"teacher_message\":\"no mistake\",\"error_book_update\":null}")}
        << QStringList{"spaced x1: No note.", "escaped x1: No note."};
}

void TestChatSessionPage::errorBookPreview()
{
    QFETCH(QStringList, messages);
    QFETCH(QStringList, expected);
    std::vector<ChatMessage> rows;
    // The ids count from 1 in the order of the table, the way stored messages would.
    for (qsizetype i = 0; i < messages.size(); ++i)
        rows.push_back(fixtureMessage(messages[i], i + 1));
    QStringList got;
    for (const auto &item : TutorSessionActions::_buildErrorBookPreview(rows))
        got << QStringLiteral("%1 x%2: %3").arg(item.mistakeTag).arg(item.count).arg(item.mistakeNote);
    QCOMPARE(got, expected);
}

void TestChatSessionPage::messageActions_data()
{
    // The buttons come in a fixed order: those for audio, then copy, then refresh for a tutor's
    // answer or edit for the student's newest message. A minus marks a button that is there but
    // switched off.
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("latestStudent");
    QTest::addColumn<bool>("hasAudio");
    QTest::addColumn<bool>("playing");
    QTest::addColumn<bool>("paused");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("sending");
    QTest::addColumn<QString>("expected");
    QTest::newRow("learn answer") << "assistant" << "learn" << false << false << false << false << false << false
                                  << "copy refresh";
    QTest::newRow("review answer while busy") << "assistant" << "review" << false << false << false << false << false
                                              << true << "copy refresh-";
    QTest::newRow("summary answer") << "assistant" << "summary" << false << false << false << false << false << false
                                    << "copy refresh";
    // Refresh is offered for learn, review and summary only. For any other action, or none, there
    // is no request that could be repeated.
    QTest::newRow("answer of another action") << "assistant" << "pause" << false << false << false << false << false
                                              << false << "copy";
    QTest::newRow("answer without action") << "assistant" << "" << false << false << false << false << false << false
                                           << "copy";
    QTest::newRow("latest student message") << "user" << "" << true << false << false << false << false << false
                                            << "copy edit";
    QTest::newRow("latest student message while busy")
        << "user" << "" << true << true << false << false << false << true << "play copy edit-";
    QTest::newRow("older student message") << "user" << "" << false << false << false << false << false << false
                                           << "copy";
    QTest::newRow("audio idle") << "assistant" << "learn" << false << true << false << false << false << false
                                << "play copy refresh";
    // While a turn runs, only what would start another is switched off. Listening and copying go
    // on.
    QTest::newRow("audio playing while busy")
        << "assistant" << "learn" << false << true << true << false << false << true << "pause stop copy refresh-";
    QTest::newRow("audio paused") << "assistant" << "learn" << false << true << false << true << false << false
                                  << "resume stop copy refresh";
    // A reader who may not change the session can still listen and copy; only refresh is left out,
    // and it is absent rather than switched off.
    QTest::newRow("read-only answer playing") << "assistant" << "learn" << false << true << true << false << true
                                              << false << "pause stop copy";
    QTest::newRow("read-only latest student message") << "user" << "" << true << false << false << false << true
                                                      << false << "copy";
}

void TestChatSessionPage::messageActions()
{
    QFETCH(QString, role);
    QFETCH(QString, action);
    QFETCH(bool, latestStudent);
    QFETCH(bool, hasAudio);
    QFETCH(bool, playing);
    QFETCH(bool, paused);
    QFETCH(bool, readOnly);
    QFETCH(bool, sending);
    QFETCH(QString, expected);
    ChatMessage message;
    message.id = 7;
    message.role = role;
    if (!action.isEmpty())
        message.action = action;
    TutorSessionActions::MessageActionContext context;
    // The message has id 7, so 7 makes it the newest student message and 3 says that another one
    // is.
    context.latestStudentMessageId = latestStudent ? 7 : 3;
    context.hasAudio = hasAudio;
    context.playing = playing;
    context.paused = paused;
    context.readOnly = readOnly;
    context.isSending = sending;
    // With en() as the lookup, a button whose text is not in the table would show its key, which
    // the check on the tooltip catches.
    const auto actions = TutorSessionActions::_buildMessageActions(message, context, en);
    QStringList names;
    for (const auto &a : actions) {
        names << a.name + (a.enabled ? QString() : QStringLiteral("-"));
        // Every button has its text.
        QVERIFY2(!a.tooltip.isEmpty() && !a.tooltip.startsWith(QLatin1String("chat")), qPrintable(a.tooltip));
    }
    QCOMPARE(names.join(QLatin1Char(' ')), expected);
}

// The same rules as in the table, now through the list of a running screen: Edit moves on with new
// messages, and a turn switches buttons off and on again.
void TestChatSessionPage::rowActionsFollowTheScreen()
{
    World &w = *world;
    const qint64 session = w.newSession();
    const qint64 answer = w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hi"), QStringLiteral("learn"));
    const qint64 older = w.addMessage(session, QStringLiteral("user"), QStringLiteral("first"));
    const qint64 latest = w.addMessage(session, QStringLiteral("user"), QStringLiteral("second"));
    {
        const Screen screen = w.open(session);
        spinUntil([&] { return screen->messages()->rowCount() == 3; });
        QCOMPARE(rowActions(screen, answer), QStringLiteral("copy refresh"));
        QCOMPARE(rowActions(screen, older), QStringLiteral("copy"));
        QCOMPARE(rowActions(screen, latest), QStringLiteral("copy edit"));
        // Edit moves to a newer student message as soon as it is stored.
        const qint64 newer = w.addMessage(session, QStringLiteral("user"), QStringLiteral("third"));
        spinUntil([&] { return rowActions(screen, newer) == QLatin1String("copy edit"); });
        QCOMPARE(rowActions(screen, newer), QStringLiteral("copy edit"));
        QCOMPARE(rowActions(screen, latest), QStringLiteral("copy"));
        // Busy: Edit and Refresh wait, Copy does not; a press of a disabled
        // button runs nothing.
        w.provider.chat().queue(ChatScript::stream({Piece{ChatScript::deltaEvent(QStringLiteral("{")), 0ms, true}}));
        // The fourth student message starts a turn that is held, so the busy state lasts until it
        // is stopped below.
        screen->setInputText(QStringLiteral("fourth"));
        screen->pressSend();
        QVERIFY(w.stalled());
        spinUntil([&] { return rowActions(screen, answer) == QLatin1String("copy refresh-"); });
        QCOMPARE(rowActions(screen, answer), QStringLiteral("copy refresh-"));
        const int requests = w.provider.chat().requestCount();
        // Calls the action directly, as a click arriving just after the button went off would. The
        // screen has to check for itself, since the look of the button does not stop the call.
        screen->runMessageAction(answer, QStringLiteral("refresh"));
        QTest::qWait(20);
        QCOMPARE(w.provider.chat().requestCount(), requests);
        screen->pressSend(); // stop
        // The held answer must be released as well as the turn stopped, or the provider would
        // still be occupied for the next test.
        w.provider.chat().release();
        w.finish(screen);
        QVERIFY(!rowActions(screen, answer).contains(QLatin1Char('-')));
    }
    const Screen readOnly = w.open(session, true);
    // Three rows from the start, the one added later and the one sent from the screen. The stopped
    // turn may have left a row of its own, hence no exact number.
    spinUntil([&] { return readOnly->messages()->rowCount() >= 4; });
    for (int i = 0; i < readOnly->messages()->rowCount(); ++i)
        QCOMPARE(actionNames(rowActionList(*readOnly->messages(), i)), QStringLiteral("copy"));
}

void TestChatSessionPage::copyPutsTheContentOnTheClipboard()
{
    World &w = *world;
    const qint64 session = w.newSession();
    // Markdown, TeX and an HTML tag in one text. The clipboard must get the stored text and not
    // what the page displays, and it must work in a read-only screen.
    const QString text = QStringLiteral("**Half** of $\\frac{1}{2}$ <b>is</b> a quarter");
    const qint64 answer = w.addMessage(session, QStringLiteral("assistant"), text, QStringLiteral("learn"));
    const Screen screen = w.open(session, true);
    spinUntil([&] { return screen->messages()->rowCount() == 1; });
    // Emptied first, so that text left there by an earlier test cannot pass for the result.
    QGuiApplication::clipboard()->clear();
    screen->runMessageAction(answer, QStringLiteral("copy"));
    QCOMPARE(QGuiApplication::clipboard()->text(), text);
}

void TestChatSessionPage::refreshAppendsAnAnswer()
{
    World &w = *world;
    const qint64 session = w.newSession();
    // A Learn answer, while the newest answer in the session belongs to Review. The prompt used
    // afterwards shows which of the two decided the mode.
    const qint64 older = w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Q1?"), QStringLiteral("learn"));
    w.addMessage(session, QStringLiteral("user"), QStringLiteral("1/2"));
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Next"), QStringLiteral("review"));
    std::vector<qint64> before;
    for (const ChatMessage &m : w.db().getMessagesForSession(session))
        before.push_back(m.id);
    const Screen screen = w.open(session);
    spinUntil([&] { return screen->messages()->rowCount() == 3; });
    screen->setInputText(QStringLiteral("kept"));
    w.provider.chat().queue(ChatScript::deltas({str(kLearnCont)}));
    // Nothing is taken from the input field, whose text has to be the same at the end.
    screen->runMessageAction(older, QStringLiteral("refresh"));
    QVERIFY(screen->isSending());
    { const QStringList shown = w.finish(screen); QVERIFY2(shown.isEmpty(), qPrintable(shown.join(QLatin1Char('|')))); }
    // The older answer's own mode picks the continuing prompt.
    QVERIFY(w.hasCall(session, QStringLiteral("learn_cont")));
    const std::vector<ChatMessage> after = w.db().getMessagesForSession(session);
    // One row more, and the ids before it unchanged: refreshing adds an answer at the end and
    // replaces none.
    QCOMPARE(after.size(), before.size() + 1);
    for (size_t i = 0; i < before.size(); ++i)
        QCOMPARE(after[i].id, before[i]);
    QCOMPARE(after.back().role, QStringLiteral("assistant"));
    QCOMPARE(screen->inputText(), QStringLiteral("kept"));
    QVERIFY(!screen->hasActiveRequest());
}

// Refresh on a summary must take the route of the summary button. The scripted request counts one
// call, and the provider is not asked for a tutor answer.
void TestChatSessionPage::refreshOfASummaryRunsTheSummary()
{
    World &w = *world;
    const qint64 session = w.newSession();
    const qint64 summary =
        w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Summary"), QStringLiteral("summary"));
    const Screen screen = w.open(session);
    spinUntil([&] { return screen->messages()->rowCount() == 1; });
    screen->outcome = SessionSummaryOutcome{80, std::nullopt};
    const int requests = w.provider.chat().requestCount();
    screen->runMessageAction(summary, QStringLiteral("refresh"));
    w.finish(screen);
    QCOMPARE(screen->calls, 1);
    QCOMPARE(w.provider.chat().requestCount(), requests);
}

// Editing removes the message and everything after it, then sends the new text as a new message.
// The refusals are tried first, and each has to leave all five rows in place.
void TestChatSessionPage::editReplacesFromTheMessage()
{
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hi"), QStringLiteral("learn"));
    const qint64 older = w.addMessage(session, QStringLiteral("user"), QStringLiteral("first"));
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Ok"), QStringLiteral("learn"));
    const qint64 latest = w.addMessage(session, QStringLiteral("user"), QStringLiteral("second"));
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hmm"), QStringLiteral("learn"));
    const Screen screen = w.open(session);
    spinUntil([&] { return screen->messages()->rowCount() == 5; });
    // A recorded take is waiting for the next message. Editing an old one must not use it up.
    screen->setPendingSttAudioPath(QStringLiteral("/tmp/take.wav"));
    const int requests = w.provider.chat().requestCount();

    // Only the latest student message can be edited.
    screen->runMessageAction(older, QStringLiteral("edit"));
    QCOMPARE(screen->dialogKind(), QString());

    // A blank text does nothing.
    screen->runMessageAction(latest, QStringLiteral("edit"));
    QCOMPARE(screen->dialogKind(), QStringLiteral("edit"));
    QCOMPARE(screen->dialogTitle(), QStringLiteral("Edit"));
    // The dialog's message carries the text to be edited, which the page puts into its field.
    QCOMPARE(screen->dialogMessage(), QStringLiteral("second"));
    screen->answerDialog(QStringLiteral("   "));
    QTest::qWait(20);
    QVERIFY(!screen->isSending());
    QCOMPARE(w.db().getMessagesForSession(session).size(), size_t(5));
    // Cancel neither.
    screen->runMessageAction(latest, QStringLiteral("edit"));
    // An invalid value is how a cancelled dialog answers, as in rename().
    screen->answerDialog(QVariant());
    QTest::qWait(20);
    QCOMPARE(w.db().getMessagesForSession(session).size(), size_t(5));
    QCOMPARE(w.provider.chat().requestCount(), requests);

    w.provider.chat().queue(ChatScript::deltas({str(kLearnCont)}));
    screen->runMessageAction(latest, QStringLiteral("edit"));
    screen->answerDialog(QStringLiteral("  second, better  "));
    { const QStringList shown = w.finish(screen); QVERIFY2(shown.isEmpty(), qPrintable(shown.join(QLatin1Char('|')))); }
    QVERIFY(w.hasCall(session, QStringLiteral("learn_cont")));
    const std::vector<ChatMessage> after = w.db().getMessagesForSession(session);
    // Five again: three rows are kept, two are deleted, and the new message and its answer take
    // their place.
    QCOMPARE(after.size(), size_t(5));
    QVERIFY(after[1].id == older);
    // The edited message and the answer written straight after it have neighbouring ids. Both must
    // be gone, so a row that was merely rewritten would be found here.
    for (const ChatMessage &m : after)
        QVERIFY(m.id < latest || m.id > latest + 1);
    QCOMPARE(after[3].role, QStringLiteral("user"));
    QCOMPARE(after[3].content, QStringLiteral("second, better"));
    QCOMPARE(after[4].role, QStringLiteral("assistant"));
    // The take waits for the next message the student sends.
    QCOMPARE(screen->pendingSttAudioPath(), std::optional<QString>(QStringLiteral("/tmp/take.wav")));
    spinUntil([&] { return rowActions(screen, after[3].id) == QLatin1String("copy edit"); });
    QCOMPARE(rowActions(screen, after[3].id), QStringLiteral("copy edit"));
    screen->setPendingSttAudioPath(std::nullopt);
}

void TestChatSessionPage::editAndRefreshFailures_data()
{
    // Each action names itself in the title of its dialog, so the student can tell which one
    // failed.
    QTest::addColumn<bool>("edit");
    QTest::addColumn<QString>("title");
    QTest::newRow("edit") << true << "Edit failed";
    QTest::newRow("refresh") << false << "Refresh failed";
}

void TestChatSessionPage::editAndRefreshFailures()
{
    QFETCH(bool, edit);
    QFETCH(QString, title);
    World &w = *world;
    const qint64 session = w.newSession();
    const qint64 answer = w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hi"), QStringLiteral("learn"));
    const qint64 student = w.addMessage(session, QStringLiteral("user"), QStringLiteral("typed"));
    const Screen screen = w.open(session);
    spinUntil([&] { return screen->messages()->rowCount() == 2; });
    // One refused request is enough for both cases; the row decides which action runs into it.
    w.provider.chat().queue(ChatScript::whole(400, R"({"error":"boom"})"));
    if (edit) {
        screen->runMessageAction(student, QStringLiteral("edit"));
        screen->answerDialog(QStringLiteral("retyped"));
    } else {
        screen->runMessageAction(answer, QStringLiteral("refresh"));
    }
    const QStringList shown = w.finish(screen);
    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown[0].startsWith(title + QStringLiteral(": ")), qPrintable(shown[0]));
    QVERIFY(!screen->isSending());
    // After the failure nothing is left running, so the screen can be used again at once.
    QVERIFY(!screen->hasActiveRequest());
    const std::vector<ChatMessage> after = w.db().getMessagesForSession(session);
    QCOMPARE(after.front().id, answer);
    // A failed Edit leaves the edited message deleted.
    QCOMPARE(std::any_of(after.begin(), after.end(), [&](const ChatMessage &m) { return m.id == student; }), !edit);
}

void TestChatSessionPage::errorBookStripFollowsTheMessages()
{
    World &w = *world;
    const qint64 session = w.newSession();
    // Stored before the screen opens, so the strip has to find it among the first rows; the second
    // report below arrives while the screen is open.
    addAnswer(w, session, QStringLiteral("review"), QStringLiteral("Check the sign."), update(QStringLiteral("sign")));
    const Screen screen = w.open(session);
    spinUntil([&] { return screen->errorBookItems().size() == 1; });
    QCOMPARE(screen->errorBookItems().size(), 1);
    QVariantMap item = screen->errorBookItems()[0].toMap();
    QCOMPARE(item.value(QStringLiteral("label")).toString(), QStringLiteral("sign x1"));
    QCOMPARE(item.value(QStringLiteral("note")).toString(), QStringLiteral("No note."));
    addAnswer(w, session, QStringLiteral("review"), QStringLiteral("Again."),
              update(QStringLiteral("sign"), QStringLiteral("<b>minus</b> first")));
    spinUntil([&] { return screen->errorBookItems()[0].toMap().value(QStringLiteral("count")).toInt() == 2; });
    item = screen->errorBookItems()[0].toMap();
    QCOMPARE(item.value(QStringLiteral("label")).toString(), QStringLiteral("sign x2"));
    // The note is passed on as plain text with its tags in it. The strip gets the same characters
    // the answer contained.
    QCOMPARE(item.value(QStringLiteral("note")).toString(), QStringLiteral("<b>minus</b> first"));
}


// ---- press-to-talk ---------------------------------------------------------------------------------

namespace {
// The cancel bubble in the coordinates of the pointer: from 100 up to, but not including, 144 in
// both directions. A release on the corner at 100 counts as inside and one at x 144 as outside,
// which two rows below check.
const QRectF kBubble(100, 100, 44, 44);
// A point well clear of the bubble, where letting go means "transcribe".
const QPointF kAway(300, 300);

// A screen where the microphone is offered.
Screen openWithMicrophone(World &w, qint64 session, bool autoSend = false)
{
    // Set before the screen opens, and auto-send is written each time, so a row never depends on
    // what an earlier one chose.
    w.configure([autoSend](SettingsUpdate &u) {
        u.sttModel = QStringLiteral("whisper-1");
        u.sttAutoSend = autoSend;
    });
    return w.open(session);
}

// All the signs of a take are off. The tests wait for this state before they compare texts, since
// the draft is filled only when the transcription is through.
bool idle(const Screen &screen)
{
    return !screen->sttPressActive() && !screen->sttRecording() && !screen->sttTranscribing()
           && !screen->sttCancelHover() && !screen->micBusy();
}
} // namespace

void TestChatSessionPage::pressToTalk_data()
{
    // A row chooses how the start and the transcription behave, where the finger is lifted, and
    // what must then be in the draft, in the snack bar and in the list of service calls.
    QTest::addColumn<QString>("start");      // started, denied, refused, throws
    QTest::addColumn<QString>("transcribe"); // text, error, silent, throws
    QTest::addColumn<QPointF>("release");
    QTest::addColumn<QString>("draft");
    QTest::addColumn<QString>("expectedDraft");
    QTest::addColumn<QString>("expectedMessage");
    QTest::addColumn<bool>("pendingTake");
    QTest::addColumn<QString>("calls");
    // The draft loses the blank and line break at its end and the transcript its outer blanks, and
    // one blank joins them: "one half \n" and "  plus a third " give "one half plus a third".
    QTest::newRow("transcript appended with one blank")
        << "started" << "text" << kAway << "one half \n" << "one half plus a third" << "" << true
        << "start transcribe";
    QTest::newRow("transcript into an empty draft")
        << "started" << "text" << kAway << "   " << "plus a third" << "" << true << "start transcribe";
    // Letting go on the bubble cancels: the transcription is never asked for, and the draft keeps
    // even its trailing blank.
    QTest::newRow("released on the bubble's top-left corner discards")
        << "started" << "text" << kBubble.topLeft() << "draft " << "draft " << "" << false << "start cancel";
    QTest::newRow("released past the bubble's right edge transcribes")
        << "started" << "text" << QPointF(kBubble.right(), kBubble.top() + 1) << "a" << "a plus a third" << ""
        << true << "start transcribe";
    QTest::newRow("take too short") << "started" << "silent" << kAway << "draft" << "draft"
                                    << "Recording too short or silent." << false << "start transcribe";
    QTest::newRow("transcription throws") << "started" << "throws" << kAway << "draft" << "draft"
                                          << "Transcription failed. Check TTS logs. (Bad state: network down)" << false
                                          << "start transcribe";
    QTest::newRow("transcription fails without a message")
        << "started" << "error" << kAway << "draft" << "draft" << "Transcription failed. Check TTS logs." << false
        << "start transcribe";
    // The first of three ways in which no recording begins. Only the start was called, so there is
    // nothing to stop or cancel, and the draft stays as it was.
    QTest::newRow("microphone permission refused") << "denied" << "text" << kAway << "draft" << "draft"
                                                   << "Microphone permission denied." << false << "start";
    QTest::newRow("start refused with the service's message")
        << "refused" << "text" << kAway << "draft" << "draft" << "No recorder." << false << "start";
    QTest::newRow("start throws") << "throws" << "text" << kAway << "draft" << "draft"
                                  << "Transcription failed. Check TTS logs. (Bad state: no device)" << false << "start";
}

void TestChatSessionPage::pressToTalk()
{
    QFETCH(QString, start);
    QFETCH(QString, transcribe);
    QFETCH(QPointF, release);
    QFETCH(QString, draft);
    QFETCH(QString, expectedDraft);
    QFETCH(QString, expectedMessage);
    QFETCH(bool, pendingTake);
    QFETCH(QString, calls);
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hi"), QStringLiteral("learn"));
    const Screen screen = openWithMicrophone(w, session);
    QVERIFY(screen->sttAvailable());
    screen->setInputText(draft);
    // An earlier take waiting to be sent is replaced or dropped by the press.
    screen->setPendingSttAudioPath(QStringLiteral("/tmp/older-take.wav"));
    if (start == QLatin1String("denied"))
        screen->startResult = SttStartResult{false, true, std::nullopt};
    else if (start == QLatin1String("refused"))
        screen->startResult = SttStartResult{false, false, QStringLiteral("No recorder.")};
    else if (start == QLatin1String("throws"))
        screen->startThrows = QStringLiteral("no device");
    // "text" gives words with blanks around them and the path of the new take. "silent" gives only
    // a message. "error" gives blank words and no message, for which the screen has to find its
    // general sentence.
    if (transcribe == QLatin1String("text"))
        screen->transcript = SttTranscriptionResult{QStringLiteral("  plus a third "), std::nullopt, 200,
                                                    QStringLiteral("/tmp/new-take.wav")};
    else if (transcribe == QLatin1String("silent"))
        screen->transcript = SttTranscriptionResult{std::nullopt, QStringLiteral("Recording too short or silent."),
                                                    std::nullopt, std::nullopt};
    else if (transcribe == QLatin1String("error"))
        screen->transcript = SttTranscriptionResult{QStringLiteral("  "), std::nullopt, 500, std::nullopt};
    else
        screen->transcribeThrows = QStringLiteral("network down");
    // Both spies exist before the press, because a refused start may report at once.
    QSignalSpy shown(&SnackBarHost::instance(), &SnackBarHost::shown);
    QSignalSpy focus(screen.page.get(), &ChatSessionPage::inputFocusRequested);

    screen->sttPointerDown();
    // Waits for either outcome, recording or the press given up, so rows with a failing start do
    // not run into the time limit.
    spinUntil([&] { return screen->sttRecording() || !screen->sttPressActive(); });
    if (start == QLatin1String("started")) {
        QVERIFY(screen->sttRecording());
        QVERIFY(screen->sttPressActive());
        QVERIFY(screen->micBusy());
        // Onto the bubble and off again keeps the take.
        screen->sttPointerMove(kBubble.center(), kBubble);
        QVERIFY(screen->sttCancelHover());
        screen->sttPointerMove(kAway, kBubble);
        QVERIFY(!screen->sttCancelHover());
        // A second press while held is ignored.
        screen->sttPointerDown();
        screen->sttPointerUp(release, kBubble);
        spinUntil([&] { return idle(screen); });
    }
    // Checked for the failed starts too. They get no release at all, so the screen must have come
    // to rest by itself.
    QVERIFY(idle(screen));
    QCOMPARE(screen->sttCalls.join(QLatin1Char(' ')), calls);
    QCOMPARE(screen->inputText(), expectedDraft);
    QStringList messages;
    for (const QList<QVariant> &m : shown)
        messages << m[0].toString();
    QCOMPARE(messages.join(QLatin1Char('|')), expectedMessage);
    // The older take set above must be gone in every row: replaced by the new one after a success,
    // dropped otherwise.
    QCOMPARE(screen->pendingSttAudioPath().has_value(), pendingTake);
    if (pendingTake)
        QCOMPARE(*screen->pendingSttAudioPath(), QStringLiteral("/tmp/new-take.wav"));
    // Every end but a start that threw gives the input the focus.
    QCOMPARE(focus.isEmpty(), start == QLatin1String("throws"));
    screen->setPendingSttAudioPath(std::nullopt);
}

void TestChatSessionPage::pressToTalkAutoSend_data()
{
    QTest::addColumn<bool>("busy");
    QTest::newRow("idle: sent at once") << false;
    QTest::newRow("turn running: only appended") << true;
}

void TestChatSessionPage::pressToTalkAutoSend()
{
    QFETCH(bool, busy);
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hi"), QStringLiteral("learn"));
    const Screen screen = openWithMicrophone(w, session, true);
    // A transcription that succeeds; whether it is also sent depends on whether a turn is running
    // when it arrives.
    screen->transcript =
        SttTranscriptionResult{QStringLiteral("three quarters"), std::nullopt, 200, QStringLiteral("/tmp/take.wav")};
    screen->sttPointerDown();
    spinUntil([&] { return screen->sttRecording(); });
    if (busy) {
        // Starts a turn while the recording goes on and leaves it held, so the transcript arrives
        // at a busy screen. The task is not awaited, since it ends only after the release below.
        w.provider.chat().queue(ChatScript::stream({Piece{ChatScript::deltaEvent(QStringLiteral("{")), 0ms, true}}));
        (void)screen->_sendMessage(true);
        QVERIFY(w.stalled());
    } else {
        w.provider.chat().queue(ChatScript::deltas({str(kLearnCont)}));
    }
    const int requests = w.provider.chat().requestCount();
    screen->sttPointerUp(kAway, kBubble);
    spinUntil([&] { return !screen->sttTranscribing(); });
    if (busy) {
        // The words stay in the field for the student to send later; a second request next to the
        // running one must not go out.
        QCOMPARE(screen->inputText(), QStringLiteral("three quarters"));
        QTest::qWait(30);
        QCOMPARE(w.provider.chat().requestCount(), requests);
        screen->pressSend();
        w.provider.chat().release();
        w.finish(screen);
    } else {
        // The sending follows the end of the transcription by itself, so the test waits for the
        // request before it counts.
        spinUntil([&] { return w.provider.chat().requestCount() > requests; });
        QCOMPARE(w.provider.chat().requestCount(), requests + 1);
        w.finish(screen);
        const std::vector<ChatMessage> messages = w.db().getMessagesForSession(session);
        QCOMPARE(messages[1].role, QStringLiteral("user"));
        QCOMPARE(messages[1].content, QStringLiteral("three quarters"));
        // The send took the take with it.
        QVERIFY(!screen->pendingSttAudioPath());
    }
    screen->setPendingSttAudioPath(std::nullopt);
}

void TestChatSessionPage::releaseBeforeTheTakeStarted()
{
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hi"), QStringLiteral("learn"));
    const Screen screen = openWithMicrophone(w, session);
    // Holds the answer to the start, as when the system is still asking for permission to use the
    // microphone.
    screen->startGate = SharedPromise<bool>();
    screen->transcript =
        SttTranscriptionResult{QStringLiteral("half"), std::nullopt, 200, QStringLiteral("/tmp/take.wav")};
    screen->sttPointerDown();
    screen->sttPointerUp(kAway, kBubble);
    QVERIFY(!screen->sttPressActive());
    // Lifting the finger this early neither transcribes nor cancels, as there is no take yet.
    QCOMPARE(screen->sttCalls, QStringList{QStringLiteral("start")});
    screen->startGate->setValue(true);
    spinUntil([&] { return screen->sttRecording(); });
    // The take goes on and shows as recording until the next press and release.
    QVERIFY(screen->sttRecording());
    QVERIFY(screen->micBusy());
    // The gate has served the first start; without it the second press is answered at once.
    screen->startGate.reset();
    screen->sttPointerDown();
    spinUntil([&] { return screen->sttRecording() && screen->sttPressActive(); });
    screen->sttPointerUp(kAway, kBubble);
    spinUntil([&] { return idle(screen); });
    QCOMPARE(screen->inputText(), QStringLiteral("half"));
    screen->setPendingSttAudioPath(std::nullopt);
}

void TestChatSessionPage::appStatesDuringATake_data()
{
    // The state the application changes to during the recording, and whether that ends it. Only
    // inactive and suspended do.
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("cancels");
    QTest::newRow("inactive") << int(Qt::ApplicationInactive) << true;
    QTest::newRow("suspended") << int(Qt::ApplicationSuspended) << true;
    QTest::newRow("hidden") << int(Qt::ApplicationHidden) << false;
    QTest::newRow("active") << int(Qt::ApplicationActive) << false;
}

void TestChatSessionPage::appStatesDuringATake()
{
    QFETCH(int, state);
    QFETCH(bool, cancels);
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hi"), QStringLiteral("learn"));
    const Screen screen = openWithMicrophone(w, session);
    screen->setInputText(QStringLiteral("draft"));
    screen->transcript =
        SttTranscriptionResult{QStringLiteral("half"), std::nullopt, 200, QStringLiteral("/tmp/take.wav")};
    screen->sttPointerDown();
    spinUntil([&] { return screen->sttRecording(); });
    screen->_handleAppStateChanged(Qt::ApplicationState(state));
    if (cancels) {
        // Cancelling is asynchronous, so the state is polled. Afterwards the list of calls must
        // read "start cancel", with no transcription in it.
        QTRY_VERIFY_WITH_TIMEOUT(idle(screen), kHangLimitMs);
        QTRY_COMPARE(screen->sttCalls.join(QLatin1Char(' ')), QStringLiteral("start cancel"));
        // The finger lifted afterwards finds nothing to finish.
        screen->sttPointerUp(kAway, kBubble);
        QTest::qWait(10);
        QCOMPARE(screen->inputText(), QStringLiteral("draft"));
        QVERIFY(!screen->pendingSttAudioPath());
    } else {
        // Nothing stops the take.
        QTest::qWait(10);
        // The take goes on through the change and ends in the ordinary way: "draft" and "half"
        // joined by a blank.
        QVERIFY(screen->sttRecording());
        screen->sttPointerUp(kAway, kBubble);
        spinUntil([&] { return idle(screen); });
        QCOMPARE(screen->inputText(), QStringLiteral("draft half"));
    }
    screen->setPendingSttAudioPath(std::nullopt);
}

void TestChatSessionPage::sendKeysWhileTheMicrophoneIsBusy_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("modifiers");
    // Four situations with two keys each make eight rows. Both keys would send if the screen were
    // idle and its own, because enter-to-send is switched on below.
    for (const char *state : {"pressed", "recording", "transcribing", "read-only"}) {
        QTest::addRow("%s, enter", state) << QString::fromLatin1(state) << int(Qt::NoModifier);
        QTest::addRow("%s, ctrl+enter", state) << QString::fromLatin1(state) << int(Qt::ControlModifier);
    }
}

void TestChatSessionPage::sendKeysWhileTheMicrophoneIsBusy()
{
    QFETCH(QString, state);
    QFETCH(int, modifiers);
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hi"), QStringLiteral("learn"));
    w.configure([](SettingsUpdate &u) {
        u.sttModel = QStringLiteral("whisper-1");
        u.enterToSend = true;
    });
    const Screen screen = w.open(session, state == QLatin1String("read-only"));
    screen->setInputText(QStringLiteral("my answer"));
    screen->transcript =
        SttTranscriptionResult{QStringLiteral("half"), std::nullopt, 200, QStringLiteral("/tmp/take.wav")};
    // Each gate stops the take at the stage the row is about: a start that has no answer yet, or a
    // transcription that is still running.
    if (state == QLatin1String("pressed"))
        screen->startGate = SharedPromise<bool>();
    if (state == QLatin1String("transcribing"))
        screen->transcribeGate = SharedPromise<bool>();
    if (state != QLatin1String("read-only")) {
        screen->sttPointerDown();
        if (state == QLatin1String("pressed")) {
            // Pressed but not yet recording: the short stage between the touch and the
            // microphone's answer.
            QVERIFY(screen->sttPressActive() && !screen->sttRecording());
        } else {
            spinUntil([&] { return screen->sttRecording(); });
            QVERIFY(screen->sttRecording());
        }
        if (state == QLatin1String("transcribing")) {
            screen->sttPointerUp(kAway, kBubble);
            spinUntil([&] { return screen->sttTranscribing(); });
            QVERIFY(screen->sttTranscribing());
        }
    }
    const int requests = w.provider.chat().requestCount();
    // Whether the key counts as handled is not the question here, only that nothing is sent and
    // the text is kept.
    screen->handleInputKey(Qt::Key_Return, modifiers);
    QTest::qWait(20);
    QVERIFY(!screen->isSending());
    QCOMPARE(w.provider.chat().requestCount(), requests);
    QCOMPARE(screen->inputText(), QStringLiteral("my answer"));
    // Let the take end so the next row starts idle.
    if (screen->startGate)
        screen->startGate->setValue(true);
    if (screen->transcribeGate)
        screen->transcribeGate->setValue(true);
    // These two rows still have a take under way. It is ended on the bubble, so it is discarded
    // and leaves no text or file behind.
    if (state == QLatin1String("pressed") || state == QLatin1String("recording")) {
        spinUntil([&] { return screen->sttRecording(); });
        // Only a press that is no longer held needs a new one before it can be released.
        if (!screen->sttPressActive())
            screen->sttPointerDown();
        screen->sttPointerUp(kBubble.center(), kBubble);
    }
    spinUntil([&] { return idle(screen); });
    QVERIFY(idle(screen));
    screen->setPendingSttAudioPath(std::nullopt);
    w.configure([](SettingsUpdate &) {});
}

void TestChatSessionPage::takeGoesWithTheNextStudentMessageOnly()
{
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hi"), QStringLiteral("learn"));
    const Screen screen = openWithMicrophone(w, session);
    QTemporaryDir takes;
    // A real sound file, because sending this take makes the speech service work on it and store
    // it for the message.
    const QByteArray wav = AudioFixtures::wav(AudioFixtures::shapedSamples(16000, 0.5, 0.2));
    // Records one take from press to rest, with the given words and a file of its own as the
    // result.
    auto takeInto = [&](const QString &name, const QString &text) {
        const QString path = takes.filePath(name);
        QVERIFY(AudioFixtures::writeFile(path, wav));
        screen->transcript = SttTranscriptionResult{text, std::nullopt, 1000, path};
        screen->sttPointerDown();
        spinUntil([&] { return screen->sttRecording(); });
        screen->sttPointerUp(kAway, kBubble);
        spinUntil([&] { return idle(screen); });
    };
    // Two takes before a send: both texts stay, only the second recording waits.
    takeInto(QStringLiteral("first.wav"), QStringLiteral("one half"));
    takeInto(QStringLiteral("second.wav"), QStringLiteral("plus a third"));
    QCOMPARE(screen->inputText(), QStringLiteral("one half plus a third"));
    QCOMPARE(screen->pendingSttAudioPath(), std::optional<QString>(takes.filePath(QStringLiteral("second.wav"))));

    const QString audioFolder = w.f.dir.filePath(QStringLiteral("logs"));
    auto audioOf = [&](qint64 messageId) { return SttService::buildMessageAudioPath(audioFolder, messageId); };
    w.provider.chat().queue(ChatScript::deltas({str(kLearnCont)}));
    screen->pressSend();
    { const QStringList shown = w.finish(screen); QVERIFY2(shown.isEmpty(), qPrintable(shown.join(QLatin1Char('|')))); }
    std::vector<ChatMessage> messages = w.db().getMessagesForSession(session);
    // The greeting, the spoken message and the answer.
    QCOMPARE(messages.size(), size_t(3));
    const qint64 spoken = messages[1].id;
    QCOMPARE(messages[1].content, QStringLiteral("one half plus a third"));
    QTRY_VERIFY(QFileInfo(audioOf(spoken)).size() > 0);
    // The take that was sent is moved out of its place. The first recording was replaced before
    // sending, and the screen does not touch its file.
    QVERIFY(!QFile::exists(takes.filePath(QStringLiteral("second.wav"))));
    QVERIFY(QFile::exists(takes.filePath(QStringLiteral("first.wav"))));
    QVERIFY(!screen->pendingSttAudioPath());

    // The next typed message goes without audio.
    screen->setInputText(QStringLiteral("and then?"));
    w.provider.chat().queue(ChatScript::deltas({str(kLearnCont)}));
    screen->pressSend();
    { const QStringList shown = w.finish(screen); QVERIFY2(shown.isEmpty(), qPrintable(shown.join(QLatin1Char('|')))); }
    messages = w.db().getMessagesForSession(session);
    QCOMPARE(messages.size(), size_t(5));
    QCOMPARE(messages[3].content, QStringLiteral("and then?"));
    QVERIFY(QFileInfo(audioOf(spoken)).size() > 0);
    QTest::qWait(50);
    // The audio of the earlier message is still there, and the typed one has none: a take goes
    // with one message only.
    QVERIFY(!QFile::exists(audioOf(messages[3].id)));
}

void TestChatSessionPage::draftNormalisation()
{
    using TutorTurnLogic::DraftValue;
    // The selection from 0 to 2 gives way to a caret at the end, position 3, where the transcript
    // will be added.
    QCOMPARE(TutorTurnLogic::normalizeDraftForSttRecording(DraftValue{QStringLiteral("abc"), 0, 2}),
             (DraftValue{QStringLiteral("abc"), 3, 3}));
    QCOMPARE(TutorTurnLogic::normalizeDraftForSttRecording(DraftValue{QStringLiteral("一二 "), 1, 1}),
             (DraftValue{QStringLiteral("一二 "), 3, 3}));
    // An empty draft is already in its normal form and comes back unchanged.
    QCOMPARE(TutorTurnLogic::normalizeDraftForSttRecording(DraftValue{}), DraftValue{});
}

// ---- the page file ----------------------------------------------------------------------------------

void TestChatSessionPage::pageView()
{
    // One session is prepared with every kind of row the page draws: a formula, plain student
    // text, and three reports for the error book. Two others give the empty read-only view and the
    // banner for a failed summary.
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"),
                 QStringLiteral("Adding fractions: $\\frac{1}{2}+\\frac{1}{4}=\\frac{3}{4}$.\n\n$$\\sum_{k=1}^{n} k = "
                                "\\frac{n(n+1)}{2}$$"),
                 QStringLiteral("learn"));
    w.addMessage(session, QStringLiteral("user"), QStringLiteral("So 1/2 + 1/3 = 5/6?"));
    // This tag is reported twice and "sign" once. The first chip must therefore read "common
    // denominator x2", and a second chip must follow it.
    addAnswer(w, session, QStringLiteral("review"), QStringLiteral("Yes! **Correct**: $\\frac{5}{6}$."),
              update(QStringLiteral("common denominator"), QStringLiteral("Find the common denominator first.")));
    addAnswer(w, session, QStringLiteral("review"), QStringLiteral("Check the <b>sign</b>."),
              update(QStringLiteral("sign"), QStringLiteral("<b>minus</b> before plus")));
    addAnswer(w, session, QStringLiteral("review"), QStringLiteral("Again the denominator."),
              update(QStringLiteral("common denominator")));
    // Belongs to the other student, so the page is view-only although the read-only flag below is
    // false.
    const qint64 emptySession = w.newSession(w.otherStudentId);
    const qint64 failedSession = w.newSession();
    w.addMessage(failedSession, QStringLiteral("assistant"), QStringLiteral("Summary time."), QStringLiteral("review"));
    ChatSessionsCompanion failed;
    failed.status = QStringLiteral("summary_failed");
    w.db().update(failed, QStringLiteral("\"id\" = ?"), {failedSession});

    // The values the page needs when it is created. They are its initial properties, so they are
    // there before its controller begins to load.
    auto properties = [&](qint64 id, bool readOnly) {
        return QVariantMap{{"sessionId", id},
                           {"courseVersion", QVariant::fromValue(w.version)},
                           {"node", QVariant::fromValue(w.node)},
                           {"readOnly", readOnly}};
    };
    const QUrl url(QStringLiteral("qrc:/qt/qml/Brightlore/pages/ChatSessionPage.qml"));
    // The whole tour runs twice in the same database. The second pass finds the message typed in
    // the first, which is why row counts are compared with "at least".
    for (const QString &language : {QStringLiteral("en"), QStringLiteral("zh")}) {
        w.f.l10n.setLocale(QLocale(language));
        {
            PageView view(w.f.l10n, url, properties(session, false), QSize(1280, 800));
            auto *controller = view.page->property("controller").value<ChatSessionPage *>();
            QVERIFY(controller);
            spinUntil([&] { return controller->messages()->rowCount() >= 3; });
            const qint64 tutorId = controller->messages()->rows()[0].message.id;
            const qint64 studentId = controller->messages()->rows()[1].message.id;
            // The rows' delegates are made by the list as it lays out.
            QTRY_VERIFY(shownIn(view, QStringLiteral("msg_%1").arg(tutorId)));
            QTRY_VERIFY(shownIn(view, QStringLiteral("msg_%1").arg(studentId)));
            // Tutor answers go through the math view, student text stays plain.
            QVERIFY(view.find(QStringLiteral("msg_%1").arg(tutorId))->property("controller").isValid());
            QVERIFY(!view.find(QStringLiteral("msg_%1").arg(studentId))->property("controller").isValid());
            QVERIFY(view.find<QQuickItem>(QStringLiteral("chat_input"))->isVisible());
            QVERIFY(view.find<QQuickItem>(QStringLiteral("learn_button"))->isVisible());
            QVERIFY(!view.find<QQuickItem>(QStringLiteral("chat_empty"))->isVisible());
            QCOMPARE(view.find(QStringLiteral("chat_title"))->property("text").toString(), controller->title());
            // Row buttons and the error-book strip.
            spinUntil([&] { return view.find<QQuickItem>(QStringLiteral("error_book_strip"))->isVisible(); });
            QVERIFY(view.find<QQuickItem>(QStringLiteral("error_book_strip"))->isVisible());
            auto *chipText = view.find(QStringLiteral("error_book_chip_0"))->property("contentItem").value<QQuickItem *>();
            QVERIFY(chipText);
            QCOMPARE(chipText->property("text").toString(), QStringLiteral("common denominator x2"));
            QVERIFY(view.find<QQuickItem>(QStringLiteral("error_book_chip_1"))->isVisible());
            // Scrolls to the beginning, as the list makes delegates only for rows in or near its
            // view.
            QMetaObject::invokeMethod(view.find(QStringLiteral("chat_message_list")), "positionViewAtBeginning");
            QTRY_VERIFY(pointAtRow(view, tutorId));
            QTRY_VERIFY(shownIn(view, QStringLiteral("message_refresh_%1").arg(tutorId)));
            QVERIFY(pointAtRow(view, studentId));
            QTRY_VERIFY(shownIn(view, QStringLiteral("message_copy_%1").arg(studentId)));
            saveShot(view, QStringLiteral("session_math_wide_") + language);
            // Edit sits on the newest student message only (the second pass
            // has the one typed below in the first).
            const qint64 latestStudent = controller->messages()->latestStudentMessageId();
            // Found through the id and not by position, since the newest student message is a
            // different row in the second pass.
            QString latestText;
            for (const auto &row : controller->messages()->rows())
                if (row.message.id == latestStudent)
                    latestText = row.message.content;
            QMetaObject::invokeMethod(view.find(QStringLiteral("chat_message_list")), "positionViewAtEnd");
            QTRY_VERIFY(pointAtRow(view, latestStudent));
            QTRY_VERIFY(shownIn(view, QStringLiteral("message_edit_%1").arg(latestStudent)));
            // Clicked where it stands: scrolled, the row would leave the pointer.
            auto *edit = view.find<QQuickItem>(QStringLiteral("message_edit_%1").arg(latestStudent));
            QTest::mouseClick(view.window.get(), Qt::LeftButton, {},
                              edit->mapToScene(QPointF(edit->width() / 2, edit->height() / 2)).toPoint());
            // Waits for the dialog to have finished opening; while it is still coming in, the
            // click on Cancel could miss its target.
            spinUntil([&] { return view.find(QStringLiteral("chat_edit_dialog"))->property("opened").toBool(); });
            QCOMPARE(view.find(QStringLiteral("edit_field"))->property("text").toString(), latestText);
            saveShot(view, QStringLiteral("session_edit_") + language);
            view.click(QStringLiteral("edit_cancel"));
            spinUntil([&] { return controller->dialogKind().isEmpty(); });
            QCOMPARE(controller->dialogKind(), QString());

            // Typing and the send key through the window.
            view.click(QStringLiteral("chat_input"));
            // Real key events through the window, so the way from the text field to the
            // controller's text is covered too.
            QTest::keyClick(view.window.get(), 'h');
            QTest::keyClick(view.window.get(), 'i');
            QCOMPARE(controller->inputText(), QStringLiteral("hi"));

            // Busy: a stalled answer.
            w.provider.chat().queue(
                ChatScript::stream({Piece{ChatScript::deltaEvent(QStringLiteral("{")), 0ms, true}}));
            // The turn has to be started with the real key, because this also checks that the
            // field passes Return on and does not insert a line.
            QTest::keyClick(view.window.get(), Qt::Key_Return);
            QVERIFY(controller->isSending());
            QVERIFY(w.stalled());
            QVERIFY(view.find<QQuickItem>(QStringLiteral("chat_busy_bar"))->isVisible());
            QVERIFY(!view.find<QQuickItem>(QStringLiteral("learn_button"))->isEnabled());
            // The send button stays on while the others are off: it now stands for Stop, and the
            // click below uses it that way.
            QVERIFY(view.find<QQuickItem>(QStringLiteral("chat_send_button"))->isEnabled());
            saveShot(view, QStringLiteral("session_busy_") + language);
            view.click(QStringLiteral("chat_send_button"));
            QVERIFY(!controller->isSending());
            spinUntil([&] { return view.find(QStringLiteral("chat_error_dialog"))->property("visible").toBool(); });
            QVERIFY(view.find(QStringLiteral("chat_error_dialog"))->property("visible").toBool());
            saveShot(view, QStringLiteral("session_error_dialog_") + language);
            view.click(QStringLiteral("chat_error_close"));
            spinUntil([&] { return controller->dialogKind().isEmpty(); });
            QCOMPARE(controller->dialogKind(), QString());
            // Lets the held answer go so that the provider is free for what follows.
            w.provider.chat().release();

            view.click(QStringLiteral("rename_button"));
            spinUntil([&] { return view.find(QStringLiteral("chat_rename_dialog"))->property("opened").toBool(); });
            saveShot(view, QStringLiteral("session_rename_") + language);
            view.click(QStringLiteral("rename_cancel"));
            spinUntil([&] { return controller->dialogKind().isEmpty(); });
            QCOMPARE(controller->dialogKind(), QString());

            // Press-to-talk with the hand on the button: the bubble sits 8
            // pixels above it, turns red under the pointer, and a release
            // elsewhere transcribes.
            // A settings change puts the stored language back; this pass keeps its own.
            w.configure([](SettingsUpdate &u) { u.sttModel = QStringLiteral("whisper-1"); });
            w.f.l10n.setLocale(QLocale(language));
            QTRY_VERIFY(controller->sttAvailable());
            // The fake recorder delivers this sound when the recording stops; the service needs
            // one that is neither too short nor silent.
            w.recorder->wavAtStop = AudioFixtures::wav(AudioFixtures::shapedSamples(16000 * 2, 0.5, 0.2));
            FakeProviderServer::TranscriptionAnswer heard;
            heard.body = QByteArrayLiteral("{\"text\":\"three quarters\"}");
            // Leaves time to look at the transcribing state. The picture taken in that state alone
            // waits 400 ms.
            heard.delay = 600ms;
            w.provider.setTranscriptionAnswer(heard);
            controller->setInputText(QStringLiteral("one half "));
            auto *field = view.find<QQuickItem>(QStringLiteral("chat_input"));
            // The field gets the keyboard and its caret is put at the start, so both changes made
            // by the recording can be seen: the caret at the end and the focus gone.
            field->forceActiveFocus();
            field->setProperty("cursorPosition", 0);
            // The take lasts two seconds whatever the machine's pace.
            qint64 takeClock = 1000;
            // The clock refers to a local variable, so it is replaced by the real one further
            // down, before the variable goes out of scope.
            w.services().sttService().setClock([&takeClock] { return takeClock; });
            auto *mic = view.find<QQuickItem>(QStringLiteral("chat_mic_button"));
            // The distances are measured in scene coordinates, because the button and the field
            // need not share a parent.
            QCOMPARE(mic->mapToScene(QPointF(0, 0)).x() - field->mapToScene(QPointF(field->width(), 0)).x(), 8.0);
            QCOMPARE(mic->size(), QSizeF(40, 40));
            auto *send = view.find<QQuickItem>(QStringLiteral("chat_send_button"));
            QCOMPARE(send->mapToScene(QPointF(0, 0)).x() - mic->mapToScene(QPointF(40, 0)).x(), 4.0);
            const QPoint micCentre = mic->mapToScene(QPointF(mic->width() / 2, mic->height() / 2)).toPoint();
            // Pressed and held: the recording lasts until the release further down.
            QTest::mousePress(view.window.get(), Qt::LeftButton, {}, micCentre);
            QTRY_VERIFY(controller->sttRecording());
            // The caret went to the end and the input let go of the keyboard.
            QTRY_COMPARE(field->property("cursorPosition").toInt(), 9);
            QVERIFY(!field->hasActiveFocus());
            auto *bubble = view.find<QQuickItem>(QStringLiteral("stt_cancel_bubble"));
            QTRY_VERIFY(bubble->isVisible());
            QCOMPARE(bubble->size(), QSizeF(44, 44));
            const QPointF bubbleBottom = bubble->mapToScene(QPointF(22, 44));
            const QPointF micTop = mic->mapToScene(QPointF(mic->width() / 2, 0));
            // The middle of the bubble's lower edge lies exactly eight pixels above the middle of
            // the microphone's upper edge, so the finger has to move only a little to cancel.
            QCOMPARE(bubbleBottom, micTop - QPointF(0, 8));
            QVERIFY(!controller->sttCancelHover());
            QTRY_COMPARE(bubble->property("color").value<QColor>(), QColor(QStringLiteral("#fef7ff")));
            saveShot(view, QStringLiteral("session_recording_") + language);
            const QPoint bubbleCentre = bubble->mapToScene(QPointF(22, 22)).toPoint();
            QTest::mouseMove(view.window.get(), bubbleCentre);
            QTRY_VERIFY(controller->sttCancelHover());
            // The error colours, after the 150 ms change.
            QTRY_COMPARE(bubble->property("color").value<QColor>(), QColor(QStringLiteral("#f9dedc")));
            saveShot(view, QStringLiteral("session_recording_hover_") + language);
            QTest::mouseMove(view.window.get(), micCentre);
            QTRY_VERIFY(!controller->sttCancelHover());
            // Two seconds pass on the take's clock before the button is let go, whatever time the
            // pictures have taken.
            takeClock += 2000;
            QTest::mouseRelease(view.window.get(), Qt::LeftButton, {}, micCentre);
            QTRY_VERIFY(controller->sttTranscribing());
            QVERIFY(!bubble->isVisible());
            QVERIFY(!view.find<QQuickItem>(QStringLiteral("chat_input"))->isEnabled());
            saveShot(view, QStringLiteral("session_transcribing_") + language);
            QTRY_VERIFY_WITH_TIMEOUT(!controller->sttTranscribing(), 10000);
            // "one half " already ends in a blank, so the joined text has only one. It is 23
            // characters long, and that is where the caret must stand.
            QCOMPARE(controller->inputText(), QStringLiteral("one half three quarters"));
            QTRY_COMPARE(field->property("cursorPosition").toInt(), 23);
            QTRY_VERIFY(field->hasActiveFocus());
            // From here on the service reads the real time again.
            w.services().sttService().setClock([] { return QDateTime::currentMSecsSinceEpoch(); });
            controller->setPendingSttAudioPath(std::nullopt);
            controller->setInputText(QString());
            // Takes the speech model away again. Since a change of settings also restores the
            // stored language, the language of this pass is set once more after it.
            w.configure([](SettingsUpdate &) {});
            w.f.l10n.setLocale(QLocale(language));
        }
        {
            // 480 pixels wide, below the limit for the compact layout.
            PageView view(w.f.l10n, url, properties(session, false), QSize(480, 800));
            auto *controller = view.page->property("controller").value<ChatSessionPage *>();
            spinUntil([&] { return controller->messages()->rowCount() >= 3; });
            QVERIFY(view.find<QQuickItem>(QStringLiteral("chat_message_list"))->property("compact").toBool());
            // Narrow: the buttons go under the content.
            const qint64 firstId = controller->messages()->rows()[0].message.id;
            QTRY_VERIFY(shownIn(view, QStringLiteral("msg_%1").arg(firstId)));
            // Scrolled to the start as a reader would: the list stops following its end.
            view.find(QStringLiteral("chat_message_list"))->setProperty("followsEnd", false);
            QMetaObject::invokeMethod(view.find(QStringLiteral("chat_message_list")), "positionViewAtBeginning");
            QTRY_VERIFY(pointAtRow(view, firstId));
            QTRY_VERIFY(shownIn(view, QStringLiteral("message_copy_%1").arg(firstId)));
            auto *content = view.find<QQuickItem>(QStringLiteral("msg_%1").arg(firstId));
            auto *copy = view.find<QQuickItem>(QStringLiteral("message_copy_%1").arg(firstId));
            // Compared with one pixel of tolerance first; the exact distance is waited for below,
            // when the layout has settled.
            QVERIFY(copy->mapToScene(QPointF(0, 0)).y()
                    >= content->mapToScene(QPointF(0, content->height())).y() - 1);
            // 8 pixels below the content, the last button at its right edge.
            auto *refresh = view.find<QQuickItem>(QStringLiteral("message_refresh_%1").arg(firstId));
            QTRY_COMPARE(copy->mapToScene(QPointF(0, 0)).y() - content->mapToScene(QPointF(0, content->height())).y(),
                         8.0);
            QCOMPARE(refresh->mapToScene(QPointF(refresh->width(), 0)).x(),
                     content->mapToScene(QPointF(content->width(), 0)).x());
            QCOMPARE(refresh->mapToScene(QPointF(0, 0)).x() - copy->mapToScene(QPointF(copy->width(), 0)).x(), 4.0);
            saveShot(view, QStringLiteral("session_math_compact_") + language);
        }
        {
            PageView view(w.f.l10n, url, properties(emptySession, false));
            auto *controller = view.page->property("controller").value<ChatSessionPage *>();
            spinUntil([&] { return !controller->isLoading(); });
            QTRY_VERIFY(shownIn(view, QStringLiteral("chat_empty")));
            QVERIFY(!view.find<QQuickItem>(QStringLiteral("chat_input_row"))->isVisible());
            QVERIFY(!view.find<QQuickItem>(QStringLiteral("rename_button"))->isVisible());
            saveShot(view, QStringLiteral("session_read_only_") + language);
        }
        {
            PageView view(w.f.l10n, url, properties(failedSession, false));
            auto *controller = view.page->property("controller").value<ChatSessionPage *>();
            spinUntil([&] { return !controller->isLoading(); });
            QTRY_VERIFY(shownIn(view, QStringLiteral("summary_banner")));
            // Shown by hand, so that the picture holds the banner and the lasting notice together.
            controller->_showPersistentMessage(w.f.l10n.text(QStringLiteral("chatHistoryTruncated")));
            saveShot(view, QStringLiteral("session_banner_") + language);
        }
        {
            // An id without a session, to see the page's own view for it.
            PageView view(w.f.l10n, url, properties(876543, false));
            auto *controller = view.page->property("controller").value<ChatSessionPage *>();
            spinUntil([&] { return !controller->isLoading(); });
            QTRY_VERIFY(controller->sessionMissing());
            saveShot(view, QStringLiteral("session_missing_") + language);
        }
    }
    w.f.l10n.setLocale(QLocale(QLocale::English));

    // The first frame, drawn before the event loop reads the row: the spinner.
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.rootContext()->setContextProperty(QStringLiteral("l10n"), &w.f.l10n);
    // The window is made by hand here. The event loop must not run between creating the page and
    // taking the picture, or the loading state would already be over.
    QQmlComponent frame(&engine);
    frame.setData("import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Controls.Material\n"
                  "ApplicationWindow { width: 1280; height: 800; font.family: \"Microsoft YaHei UI\";"
                  " Material.primary: Material.Teal; Material.accent: Material.Teal }",
                  QUrl());
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(frame.create()));
    QQmlComponent component(&engine, url);
    std::unique_ptr<QQuickItem> page(
        qobject_cast<QQuickItem *>(component.createWithInitialProperties(properties(session, false))));
    QVERIFY(page);
    page->setParentItem(window->contentItem());
    page->setSize(QSizeF(1280, 800));
    // The controller has started but has read nothing, which shows that creating the page does not
    // wait for the database.
    QVERIFY(page->property("controller").value<ChatSessionPage *>()->isLoading());
    QVERIFY(PageView::findItem(page.get(), QStringLiteral("chat_loading"))->isVisible());
    const QImage first = window->grabWindow();
    if (const QString folder = qEnvironmentVariable("BRIGHTLORE_SCREENSHOT_DIR"); !folder.isEmpty())
        first.save(folder + QStringLiteral("/session_loading.png"));
    // The page goes before the window and the engine it was made with.
    page.reset();
}

void TestChatSessionPage::teacherGetsTheReadOnlyView()
{
    World &w = *world;
    const qint64 session = w.newSession();
    w.f.server.addAccount("mentor", "pw", "teacher");
    // The teacher takes the student's place in the shared app, and nobody signs the student in
    // again. Tests that need the student have to come earlier.
    runTask(w.f.app->auth()->logout());
    QVERIFY(runTask(w.f.app->auth()->login(QStringLiteral("mentor"), QStringLiteral("pw"))));
    const int before = w.provider.chat().requestCount();
    // The opener forgot the flag: the screen is read-only all the same.
    const Screen screen = w.open(session, false);
    QVERIFY(screen->viewOnly());
    QVERIFY(!screen->inputShown());
    QTest::qWait(50);
    QVERIFY(!screen->autoStarted());
    // An empty session of a student would start a turn when its owner opens it. With a teacher
    // looking on, no request goes out and no row is stored.
    QCOMPARE(w.provider.chat().requestCount(), before);
    QVERIFY(w.db().getMessagesForSession(session).empty());
}

namespace {
// Counts the reads of one session's messages on the screen's connection.
struct MessageReads {
    sqlite3 *handle = nullptr;
    int count = 0;
    explicit MessageReads(AppDatabase &db) : handle(db.connection().getHandle())
    {
        // SQLite reports every statement that begins on this connection. A connection has room for
        // one such function, so only one counter can be in place at a time.
        sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &MessageReads::onStatement, this);
    }
    // Takes the function away again, because SQLite holds a pointer to this object.
    ~MessageReads() { sqlite3_trace_v2(handle, 0, nullptr, nullptr); }
    static int onStatement(unsigned, void *context, void *statement, void *)
    {
        // The text is the statement as it was prepared, with a question mark where the session id
        // goes, so it can be recognised whatever the id is. Reads through other connections are
        // not seen here.
        const QByteArray sql(sqlite3_sql(static_cast<sqlite3_stmt *>(statement)));
        if (sql.startsWith("SELECT") && sql.contains("FROM \"chat_messages\"") && sql.contains("\"session_id\" = ?"))
            ++static_cast<MessageReads *>(context)->count;
        return 0;
    }
};

// The address of the page inside the program's resources, used by the tests that look at the drawn
// page.
const QUrl kSessionPageUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/ChatSessionPage.qml"));

// The session screen of the signed-in student's own session.
QVariantMap sessionPageProperties(World &w, qint64 session)
{
    return {{"sessionId", session},
            {"courseVersion", QVariant::fromValue(w.version)},
            {"node", QVariant::fromValue(w.node)},
            {"readOnly", false}};
}

// A long session as the engine stores it: answers with their parsed JSON.
qint64 longSession(World &w, int messages)
{
    const qint64 session = w.newSession();
    // One transaction for all the rows: much quicker than a commit for each of up to two thousand,
    // and readers see either none or all of them.
    w.db().transaction([&] {
        for (int i = 0; i < messages; ++i) {
            // Even positions are the tutor's and odd ones the student's. With 30 messages, index
            // 28 is the newest answer and 29 the newest student message, which the tests for the
            // buttons count on.
            const bool tutor = i % 2 == 0;
            ChatMessagesCompanion row = ChatMessagesCompanion::insert(
                session, tutor ? QStringLiteral("assistant") : QStringLiteral("user"),
                tutor ? QStringLiteral("Step %1: $\\frac{%1}{2}$ and **more**.").arg(i) : QStringLiteral("Is it %1?").arg(i));
            if (tutor) {
                row.action = OptText(QStringLiteral("learn"));
                row.parsedJson = OptText(QStringLiteral("{\"teacher_message\":\"Step %1\"}").arg(i));
            }
            w.db().insert(row);
        }
    });
    return session;
}
} // namespace

void TestChatSessionPage::reopenReadsTheMessagesOnce_data()
{
    // The sizes cover both ways of loading, a short session read in one go and a long one listed
    // in two steps, and also the session with nothing in it.
    QTest::addColumn<int>("messages");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("importedLate");
    QTest::newRow("a session with messages") << 40 << false << false;
    // Opens with its newest rows, then lists the others.
    QTest::newRow("a long session") << 300 << false << false;
    // The last row written is the oldest: the newest rows read first are not
    // the session's last ones.
    QTest::newRow("a long session, an old row imported last") << 300 << false << true;
    QTest::newRow("an empty session, read-only") << 0 << true << false;
}

// Opening reads the session's messages once, on a worker thread while the
// page is made, also to see whether it is empty: the page's own connection
// reads none of them.
void TestChatSessionPage::reopenReadsTheMessagesOnce()
{
    QFETCH(int, messages);
    QFETCH(bool, readOnly);
    QFETCH(bool, importedLate);
    World &w = *world;
    const qint64 session = messages ? longSession(w, messages) : w.newSession();
    if (importedLate) {
        ChatMessagesCompanion row =
            ChatMessagesCompanion::insert(session, QStringLiteral("user"), QStringLiteral("from another device"));
        // A time long before the others, so the row sorts to the front although it has the highest
        // id. Choosing the newest rows by id would give the wrong ones.
        row.createdAt = QDateTime::fromSecsSinceEpoch(1'000'000);
        w.db().insert(row);
        ++messages;
    }
    const int requests = w.provider.chat().requestCount();
    // Starts counting before the screen is opened, so the reads of the opening itself are
    // included.
    MessageReads reads(w.db());
    const Screen screen = w.open(session, readOnly);
    // The list is there once loading is over.
    QCOMPARE(screen->messages()->rowCount(), messages);
    // Restoring the control and the automatic-start check are over too.
    drainEvents();
    QTRY_COMPARE(screen->messages()->unreadRows(), size_t(0));
    // Compared before the stored rows are fetched for the check below, since that fetch uses this
    // same connection and would be counted.
    QCOMPARE(reads.count, 0);
    QCOMPARE(screen->messages()->rowCount(), messages);
    QVERIFY(!screen->autoStarted());
    QCOMPARE(w.provider.chat().requestCount(), requests);
    // In the stored order, as a fresh read gives it.
    const std::vector<ChatMessage> stored = w.db().getMessagesForSession(session);
    const auto &rows = screen->messages()->rows();
    QCOMPARE(rows.size(), stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        QCOMPARE(rows[i].message.id, stored[i].id);
        QCOMPARE(rows[i].message.content, stored[i].content);
    }
}

void TestChatSessionPage::rowsWrittenDuringTheFirstReadAreKept_data()
{
    QTest::addColumn<int>("messages");
    QTest::newRow("read in one go") << 40;
    QTest::newRow("newest rows first") << 300;
}

// A message written while the first read is still on its way (a sync, another
// window's turn) is in the list afterwards, whichever of the two came first.
void TestChatSessionPage::rowsWrittenDuringTheFirstReadAreKept()
{
    // The screen is put together by hand, because World::open returns only when loading is over,
    // and the writes must fall into the time before that.
    QFETCH(int, messages);
    World &w = *world;
    const qint64 session = longSession(w, messages);
    Screen screen;
    screen.page = std::make_unique<ScriptedSummaryPage>();
    screen.tester = std::make_unique<QAbstractItemModelTester>(screen.page->messages(),
                                                               QAbstractItemModelTester::FailureReportingMode::QtTest);
    screen->setSessionId(session);
    screen->setCourseVersion(QVariant::fromValue(w.version));
    screen->setNode(QVariant::fromValue(w.node));
    screen->initState();
    // initState has returned and the rows are not there yet, so the two writes below meet the
    // first read on its way.
    QVERIFY(screen->isLoading());
    const qint64 added = w.db().insert(
        ChatMessagesCompanion::insert(session, QStringLiteral("user"), QStringLiteral("written meanwhile")));
    // An insert followed by a change of the same row. Keeping only the insert would leave the old
    // text in the list.
    w.db().updateChatMessageContent(added, QStringLiteral("changed meanwhile"));
    spinUntil([&] { return !screen->isLoading(); });
    QTRY_COMPARE(screen->messages()->rowCount(), messages + 1);
    QTRY_COMPARE(screen->messages()->unreadRows(), size_t(0));
    drainEvents();
    const auto &rows = screen->messages()->rows();
    QCOMPARE(rows.size(), size_t(messages + 1));
    // Last in the list and with its changed text, listed once: the row count above allows for no
    // second copy.
    QCOMPARE(rows.back().message.id, added);
    QCOMPARE(rows.back().message.content, QStringLiteral("changed meanwhile"));
    QCOMPARE(screen->messages()->latestStudentMessageId(), added);
    // In the stored order, as a fresh read gives it.
    const std::vector<ChatMessage> stored = w.db().getMessagesForSession(session);
    for (size_t i = 0; i < stored.size(); ++i)
        QCOMPARE(rows[i].message.id, stored[i].id);
}

namespace {
// A row for testing the model without a database. Only the fields that the order, the role and the
// shown text depend on are filled.
ChatMessageListModel::Row messageRow(qint64 id, const QString &role, qint64 createdAt)
{
    ChatMessageListModel::Row row;
    row.message.id = id;
    row.message.sessionId = 1;
    row.message.role = role;
    row.message.content = QStringLiteral("message %1").arg(id);
    row.message.createdAt = QDateTime::fromSecsSinceEpoch(createdAt);
    return row;
}
} // namespace

void TestChatSessionPage::openingRowsAreFilledInPlace_data()
{
    // What happens to the stored rows between the two reads, whether the model may start afresh,
    // and whether the rows in sight must stay untouched.
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<bool>("reset");
    QTest::addColumn<bool>("sightUntouched");
    QTest::newRow("nothing") << "" << false << true;
    QTest::newRow("nothing, the newest student message further back") << "tutor only" << false << true;
    QTest::newRow("a row written") << "write" << true << false;
    QTest::newRow("an old row imported") << "import" << true << false;
    QTest::newRow("a row deleted") << "delete" << true << false;
    // One row less and one more leave the count at 200, so there is no reset. The last rows are no
    // longer the same ones, however, and are told so.
    QTest::newRow("a row deleted, another written") << "replace" << false << false;
}

// A long session lists its count with its newest rows; the rest, read later,
// fills in the rows above without touching those in sight, and the list
// starts afresh only when the count changed between the two reads.
void TestChatSessionPage::openingRowsAreFilledInPlace()
{
    QFETCH(QString, meanwhile);
    QFETCH(bool, reset);
    QFETCH(bool, sightUntouched);
    const bool tutorOnly = meanwhile == QLatin1String("tutor only");
    std::vector<ChatMessageListModel::Row> all;
    for (qint64 id = 1; id <= 200; ++id) {
        // Even ids are student messages. In the tutor-only row they end at 100, so none is among
        // the newest 64, ids 137 to 200, and the newest student message becomes known only with
        // the second read.
        const bool student = id % 2 == 0 && (!tutorOnly || id <= 100);
        all.push_back(messageRow(id, student ? QStringLiteral("user") : QStringLiteral("assistant"), 1000 + id));
    }
    const std::vector<ChatMessageListModel::Row> newest(all.end() - 64, all.end());

    ChatMessageListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    int looksForAudio = 0;
    // The four functions through which the model asks the screen: the label, the audio path, the
    // buttons and the words for an absent answer. The second one counts its calls.
    model.setLook({[](const ChatMessage &m) { return m.role; },
                   [&](const ChatMessage &m) {
                       ++looksForAudio;
                       return QStringLiteral("/nonexistent/%1.wav").arg(m.id);
                   },
                   [](const ChatMessageListModel::Row &, bool, qint64) { return QVariantList{QStringLiteral("copy")}; },
                   [] { return QStringLiteral("(interrupted)"); }});
    // 200 rows are announced and 64 delivered, which leaves 136 that are listed but not read. The
    // scroll bar has its final length from the start.
    model.setOpeningRows(all.size(), newest);
    QCOMPARE(model.rowCount(), 200);
    QCOMPARE(model.unreadRows(), size_t(136));
    QCOMPARE(model.data(model.index(199), ChatMessageListModel::ContentRole).toString(), all.back().message.content);
    QCOMPARE(model.latestStudentMessageId(), tutorOnly ? 0 : 200);
    // A row not read yet shows nothing, offers nothing and looks for no audio.
    const QModelIndex blank = model.index(10);
    QCOMPARE(model.data(blank, ChatMessageListModel::ContentRole).toString(), QString());
    QCOMPARE(model.data(blank, ChatMessageListModel::TitleRole).toString(), QString());
    QVERIFY(model.data(blank, ChatMessageListModel::ActionsRole).toList().isEmpty());
    QCOMPARE(model.data(blank, ChatMessageListModel::HasAudioRole).toBool(), false);
    QCOMPARE(model.audioFileOf(10), QString());
    // Looking for audio costs a file system call, so a row without content must not cause one.
    QCOMPARE(looksForAudio, 0);
    // The id of an unread row is not known yet, so it cannot be found.
    QCOMPARE(model.indexOfId(all[10].message.id), -1);

    std::vector<ChatMessageListModel::Row> read = all;
    if (meanwhile == QLatin1String("write"))
        read.push_back(messageRow(201, QStringLiteral("user"), 5000));
    else if (meanwhile == QLatin1String("import"))
        read.insert(read.begin(), messageRow(201, QStringLiteral("user"), 10));
    else if (meanwhile == QLatin1String("delete"))
        read.erase(read.begin() + 150);
    else if (meanwhile == QLatin1String("replace")) {
        read.erase(read.begin() + 150);
        read.push_back(messageRow(201, QStringLiteral("user"), 5000));
    }
    // The spies are made after the opening rows, so they see only what the second read causes.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removals(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    // Takes the complete list. With the same count it fills the rows in place; with another count
    // the model has to reset.
    model.setRows(read);

    QCOMPARE(model.unreadRows(), size_t(0));
    QCOMPARE(size_t(model.rowCount()), read.size());
    for (size_t i = 0; i < read.size(); ++i) {
        QCOMPARE(model.rows()[i].message.id, read[i].message.id);
        QCOMPARE(model.data(model.index(int(i)), ChatMessageListModel::ContentRole).toString(),
                 read[i].message.content);
    }
    QCOMPARE(model.data(model.index(10), ChatMessageListModel::ActionsRole).toList().size(), 1);
    // The rows in sight keep their delegates: nothing is reset or moved,
    // and when the newest rows are still the last ones, none is told that
    // it changed.
    QCOMPARE(resets.count(), reset ? 1 : 0);
    // Even a changed list is never patched by inserting or removing rows here; it is either filled
    // in or reset.
    QCOMPARE(inserts.count() + removals.count(), 0);
    if (sightUntouched) {
        // The change signals must end before row 136, where the rows that were delivered first
        // begin. One that reached further would make the list renew rows the reader is looking at.
        for (const QList<QVariant> &change : std::as_const(changes)) {
            const int first = change.at(0).toModelIndex().row();
            const int last = change.at(1).toModelIndex().row();
            QVERIFY2(last < 136, qPrintable(QStringLiteral("rows %1 to %2").arg(first).arg(last)));
        }
    }
    // The Edit button follows the newest student message, read only now.
    const qint64 latest = tutorOnly ? 100 : (meanwhile == QLatin1String("") || meanwhile == QLatin1String("delete") ? 200 : 201);
    QCOMPARE(model.latestStudentMessageId(), latest);
    if (tutorOnly) {
        // The newest student message, id 100, is row 99 and was unread before. It now gets Edit,
        // so a signal has to cover it and name the buttons; an empty list of roles counts as
        // naming all of them.
        const int row = model.indexOfId(latest);
        const bool told = std::any_of(changes.begin(), changes.end(), [&](const QList<QVariant> &change) {
            const auto roles = change.at(2).value<QList<int>>();
            return change.at(0).toModelIndex().row() <= row && change.at(1).toModelIndex().row() >= row
                   && (roles.isEmpty() || roles.contains(ChatMessageListModel::ActionsRole));
        });
        QVERIFY(told);
    }
}

// The rows in sight look for their saved audio; a long session's other rows
// cost no file system call, and the screen's rows none before they are shown.
void TestChatSessionPage::rowsOutOfSightLookForNoAudio()
{
    World &w = *world;
    QTemporaryDir ttsDir;
    w.configure([&](SettingsUpdate &u) { u.ttsAudioPath = ttsDir.path(); });
    const auto restore = qScopeGuard([&] { w.configure([](SettingsUpdate &) {}); });
    const int messages = 2000;
    const qint64 session = longSession(w, messages);
    // The counter belongs to the class and runs through all tests, so only differences from this
    // value mean anything.
    const qint64 checks = ChatMessageListModel::audioChecks();
    {
        const Screen screen = w.open(session);
        QTRY_COMPARE(screen->messages()->rowCount(), messages);
        // The controller alone, with no page drawing it, has listed two thousand messages without
        // a single look at the disk.
        QCOMPARE(ChatMessageListModel::audioChecks(), checks);
    }
    PageView view(w.f.l10n, kSessionPageUrl, sessionPageProperties(w, session), QSize(1280, 800));
    auto *controller = view.page->property("controller").value<ChatSessionPage *>();
    auto *list = view.find<QQuickItem>(QStringLiteral("chat_message_list"));
    QTRY_COMPARE(controller->messages()->rowCount(), messages);
    // The page has to stand at its end before the looks are counted, as it comes to rest there
    // after loading.
    QTRY_VERIFY(list->property("atYEnd").toBool());
    QVERIFY(waitForNextFrame(view.window.get()));
    const qint64 looked = ChatMessageListModel::audioChecks() - checks;
    // More than none, since the visible rows do show whether they have audio, and far fewer than
    // the two thousand listed.
    QVERIFY2(looked > 0 && looked < 100, qPrintable(QString::number(looked)));
}

// The controls row as software rendering draws it (the tests' offscreen
// windows render that way, as a machine without a GPU does): a highlighted
// button in the tertiary-container colour, the other raised buttons filled,
// the model field outlined and the speech switch's handle drawn. The style's
// shadow layers left all of these blank there.
void TestChatSessionPage::controlsAreDrawnWithoutAGpu()
{
    // Colours are read from a picture of the window, because an item can be present, visible and
    // of the right size and still paint nothing.
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hello."), QStringLiteral("learn"));
    PageView view(w.f.l10n, kSessionPageUrl, sessionPageProperties(w, session), QSize(1280, 800));
    auto *controller = view.page->property("controller").value<ChatSessionPage *>();
    QTRY_VERIFY(!controller->isLoading());
    // These two decide which button should stand out in the picture, so they are made sure of
    // before any colour is compared.
    QVERIFY(controller->learnHighlighted());
    QVERIFY(!controller->summaryRecommended());
    QVERIFY(waitForNextFrame(view.window.get()));
    const QImage shot = view.window->grabWindow();
    // A pixel of an item, at a fraction of its size.
    auto pixel = [&](const QString &name, qreal fx, qreal fy) {
        // Fractions of the item's size keep the sampling point right when a label or a font
        // changes the width.
        auto *item = view.find<QQuickItem>(name);
        const QPointF at = item->mapToScene(QPointF(item->width() * fx, item->height() * fy));
        return shot.pixelColor(at.toPoint());
    };
    // Two pixels inside the upper right corner of the row of controls, to have the colour of the
    // page beside them for comparison.
    auto *flow = view.find<QQuickItem>(QStringLiteral("chat_controls"));
    const QColor page = shot.pixelColor(flow->mapToScene(QPointF(flow->width() - 2, 2)).toPoint());
    // Left of the label, inside the background (the buttons are inset above and below).
    const QColor learn = pixel(QStringLiteral("learn_button"), 0, 0.5);
    const QColor review = pixel(QStringLiteral("review_button"), 0, 0.5);
    const QColor summary = pixel(QStringLiteral("summary_button"), 0, 0.5);
    QCOMPARE(learn, QColor(QStringLiteral("#ffd8e4")));
    QVERIFY2(review != page, qPrintable(review.name()));
    // The two buttons that are not highlighted must share one fill, whatever it is. That it is not
    // the page's colour was checked just before.
    QCOMPARE(summary, review);
    // The field's outline, at its left edge.
    auto *field = view.find<QQuickItem>(QStringLiteral("model_selector"));
    const QPointF edge = field->mapToScene(QPointF(0, field->height() / 2));
    QCOMPARE(shot.pixelColor(edge.toPoint()), QColor(QStringLiteral("#79747e")));
    // The switch's handle (off: at its left end) stands out from the track.
    auto *indicator = view.find<QQuickItem>(QStringLiteral("tts_switch"))->property("indicator").value<QQuickItem *>();
    auto *handle = indicator->property("handle").value<QQuickItem *>();
    // The middle of the handle, compared with the track near its other end and with the page. The
    // handle is at the left, so three pixels from the right the track is bare.
    const QColor handleFill =
        shot.pixelColor(handle->mapToScene(QPointF(handle->width() / 2, handle->height() / 2)).toPoint());
    const QColor track = shot.pixelColor(indicator->mapToScene(QPointF(indicator->width() - 3, indicator->height() / 2)).toPoint());
    QVERIFY2(handleFill != track && handleFill != page,
             qPrintable(QStringLiteral("%1 %2 %3").arg(handleFill.name(), track.name(), page.name())));
    const QColor handleEdge = shot.pixelColor(handle->mapToScene(QPointF(0.5, handle->height() / 2)).toPoint());
    QVERIFY2(handleEdge != handleFill, qPrintable(handleEdge.name()));
    // The highlighted button's label is in its container's ink.
    auto *learnButton = view.find<QQuickItem>(QStringLiteral("learn_button"));
    // The label's letters have soft edges, so no exact colour can be asked for. Pixels within 16
    // steps of the ink in each channel are counted, and ten of them are enough to say the text is
    // there in that colour.
    const QRect learnBox = learnButton->mapRectToScene(QRectF(0, 0, learnButton->width(), learnButton->height())).toRect();
    const QColor learnInk(QStringLiteral("#31111d"));
    int inked = 0;
    for (int y = learnBox.top(); y <= learnBox.bottom(); ++y)
        for (int x = learnBox.left(); x <= learnBox.right(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            inked += std::abs(c.red() - learnInk.red()) <= 16 && std::abs(c.green() - learnInk.green()) <= 16
                     && std::abs(c.blue() - learnInk.blue()) <= 16;
        }
    QVERIFY2(inked >= 10, qPrintable(QString::number(inked)));
    // Every colour role the page declares is set: one the engine left unset
    // draws nothing where it is used.
    const QMetaObject *meta = view.page->metaObject();
    // Goes through the page's colour properties by their type, so a colour role added later is
    // covered without a change here.
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty role = meta->property(i);
        if (role.metaType() == QMetaType::fromType<QColor>())
            QVERIFY2(role.read(view.page).value<QColor>().isValid(), role.name());
    }
}

// The microphone's icon is drawn over its disc in the ink of the button's
// state, at rest and while a take is recorded; so is the cancel bubble's
// while the pointer is over it.
void TestChatSessionPage::microphoneIconShowsWhileRecording()
{
    World &w = *world;
    const qint64 session = w.newSession();
    w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Hello."), QStringLiteral("learn"));
    w.configure([](SettingsUpdate &u) { u.sttModel = QStringLiteral("whisper-1"); });
    // The speech model is taken away again even if a comparison fails and ends the test.
    const auto restore = qScopeGuard([&] { w.configure([](SettingsUpdate &) {}); });
    PageView view(w.f.l10n, kSessionPageUrl, sessionPageProperties(w, session), QSize(1280, 800));
    auto *controller = view.page->property("controller").value<ChatSessionPage *>();
    QTRY_VERIFY(!controller->isLoading());
    QTRY_VERIFY(controller->sttAvailable());
    auto *mic = view.find<QQuickItem>(QStringLiteral("chat_mic_button"));
    // The disc's colour beside the icon, and how many pixels of the icon's
    // box are drawn in the ink; empty when both are as asked.
    auto drawn = [&](QQuickItem *disc, const QColor &fill, const QColor &ink, int side, int atLeast) -> QString {
        // A new picture at every call, so that waiting on the result sees the colours change.
        const QImage shot = view.window->grabWindow();
        const QPoint centre = disc->mapToScene(QPointF(disc->width() / 2, disc->height() / 2)).toPoint();
        // Left of the icon, inside the round edge (the bubble's shadow falls
        // on the microphone's top).
        const QColor beside = shot.pixelColor(disc->mapToScene(QPointF(4, disc->height() / 2)).toPoint());
        if (beside != fill)
            return QStringLiteral("disc %1").arg(beside.name());
        // Counts the pixels in the ink's colour within a square around the centre, allowing 24
        // steps in each channel for soft edges. The answer is empty when disc and icon are right
        // and otherwise names what was found, which the failed comparison then prints.
        int inked = 0;
        for (int y = centre.y() - side / 2; y < centre.y() + side / 2; ++y)
            for (int x = centre.x() - side / 2; x < centre.x() + side / 2; ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (std::abs(c.red() - ink.red()) <= 24 && std::abs(c.green() - ink.green()) <= 24
                    && std::abs(c.blue() - ink.blue()) <= 24)
                    ++inked;
            }
        return inked >= atLeast ? QString() : QStringLiteral("%1 pixels in %2").arg(inked).arg(ink.name());
    };
    const QColor restingDisc(QStringLiteral("#e6e0e9"));
    const QColor restingInk(QStringLiteral("#49454f"));
    const QColor errorDisc(QStringLiteral("#f9dedc"));
    const QColor errorInk(QStringLiteral("#410e0b"));
    // The microphone's outline fills about a fifth of its 24-pixel box.
    QTRY_COMPARE(drawn(mic, restingDisc, restingInk, 24, 60), QString());

    // Kept as a point in the window for the press. The release later happens over the bubble,
    // which makes it a cancel.
    const QPoint at = mic->mapToScene(QPointF(mic->width() / 2, mic->height() / 2)).toPoint();
    QTest::mousePress(view.window.get(), Qt::LeftButton, {}, at);
    QTRY_VERIFY(controller->sttRecording());
    // In the error colours once their change has run.
    QTRY_COMPARE(drawn(mic, errorDisc, errorInk, 24, 60), QString());

    // Over the cancel bubble its cross turns to the error ink; let go there
    // and the take is thrown away.
    auto *bubble = view.find<QQuickItem>(QStringLiteral("stt_cancel_bubble"));
    const QPoint bubbleCentre = bubble->mapToScene(QPointF(bubble->width() / 2, bubble->height() / 2)).toPoint();
    QTest::mouseMove(view.window.get(), bubbleCentre);
    QTRY_VERIFY(controller->sttCancelHover());
    // The cross is thinner and its box smaller, 20 pixels, so twelve pixels in the ink are enough
    // here.
    QTRY_COMPARE(drawn(bubble, errorDisc, errorInk, 20, 12), QString());
    QTest::mouseRelease(view.window.get(), Qt::LeftButton, {}, bubbleCentre);
    // The colours at rest must come back as well, so the last comparison repeats the first one.
    QTRY_VERIFY(!controller->sttRecording() && !controller->micBusy());
    QTRY_COMPARE(drawn(mic, restingDisc, restingInk, 24, 60), QString());
}

// Starting and ending a turn changes the Edit and Refresh buttons of the
// rows showing them, but rebuilds no row's buttons: they follow the busy state.
void TestChatSessionPage::aTurnRebuildsNoOtherRowsButtons()
{
    World &w = *world;
    // Thirty rows: index 28 is an answer with Refresh, index 29 the student message that has Edit
    // until the new one is sent.
    const qint64 session = longSession(w, 30);
    PageView view(w.f.l10n, kSessionPageUrl, sessionPageProperties(w, session), QSize(1280, 800));
    auto *controller = view.page->property("controller").value<ChatSessionPage *>();
    ChatMessageListModel *model = controller->messages();
    QTRY_COMPARE(model->rowCount(), 30);
    QTRY_VERIFY(view.find<QQuickItem>(QStringLiteral("chat_message_list"))->property("atYEnd").toBool());
    const qint64 answer = model->rows()[28].message.id;
    // The answer's buttons, made for the row with the keyboard: the turn's
    // new rows move the list under a pointer, never the focus.
    QTRY_VERIFY(PageView::findItem(view.page, QStringLiteral("message_row_%1").arg(answer)));
    PageView::findItem(view.page, QStringLiteral("message_row_%1").arg(answer))->forceActiveFocus(Qt::TabFocusReason);
    QTRY_VERIFY(PageView::findItem(view.page, QStringLiteral("message_refresh_%1").arg(answer)));
    // These pointers turn null when their button is destroyed. Comparing them after the start of
    // the turn shows whether the same buttons are still there or new ones were made.
    const QPointer<QQuickItem> refresh = PageView::findItem(view.page, QStringLiteral("message_refresh_%1").arg(answer));
    const QPointer<QQuickItem> copy = PageView::findItem(view.page, QStringLiteral("message_copy_%1").arg(answer));
    QVERIFY(copy && refresh->isEnabled());

    // Set up before the message is sent, so it records which rows are told of new buttons because
    // of the turn.
    QSignalSpy changes(model, &QAbstractItemModel::dataChanged);
    w.provider.chat().queue(ChatScript::stream({Piece{ChatScript::deltaEvent(QStringLiteral("{")), 0ms, true}}));
    const auto releaseProvider = qScopeGuard([&] { w.provider.chat().release(); });
    controller->setInputText(QStringLiteral("next"));
    controller->pressSend();
    QVERIFY(w.stalled());
    // The pointer is tested before it is used: a rebuilt button would have left it null.
    QTRY_VERIFY(refresh && !refresh->isEnabled());
    // The same buttons, turned off.
    QCOMPARE(PageView::findItem(view.page, QStringLiteral("message_refresh_%1").arg(answer)), refresh.data());
    QCOMPARE(PageView::findItem(view.page, QStringLiteral("message_copy_%1").arg(answer)), copy.data());
    // Only the rows whose buttons changed heard of it: the student message
    // that gave Edit to the new one, and the new one.
    QSet<int> rowsWithNewButtons;
    for (const QList<QVariant> &signal : changes)
        if (signal[2].value<QList<int>>().contains(ChatMessageListModel::ActionsRole))
            for (int r = signal[0].toModelIndex().row(); r <= signal[1].toModelIndex().row(); ++r)
                rowsWithNewButtons << r;
    // Row 29 loses Edit to row 30, the message just sent. The answer's row is new and not changed,
    // and no older row is named, so their buttons are left alone.
    QCOMPARE(rowsWithNewButtons, (QSet<int>{29, 30}));
    controller->pressSend(); // stop
    w.provider.chat().release();
    // Stopping brings the error dialog, which has to be out of the way before the pointer can
    // reach the rows again.
    QTRY_VERIFY(!controller->isSending());
    QTRY_COMPARE(controller->dialogKind(), QStringLiteral("error"));
    // Answered while on screen, not through it: the page takes it away (a
    // modal one left behind kept the pointer from the rows).
    QTRY_VERIFY(view.page->property("dialogOpen").toBool());
    controller->answerDialog(true);
    QTRY_VERIFY(!view.page->property("dialogOpen").toBool());
    // The error dialog took the pointer and the keyboard from the rows; back
    // over the row, its Refresh is on again.
    auto *list = view.find<QQuickItem>(QStringLiteral("chat_message_list"));
    // The list would otherwise return to its end after each scroll and move the row away from the
    // pointer.
    list->setProperty("followsEnd", false);
    // One attempt, repeated until it succeeds: bring the row into view if need be, put the pointer
    // on it, let the events run and look for a Refresh that is on. No single moment is certain, as
    // the list may still be moving.
    const auto refreshOn = [&] {
        if (!pointAtRow(view, answer)) // the turn's rows pushed it out of sight
            QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, 28), Q_ARG(int, 1 /* Center */));
        QCoreApplication::processEvents();
        auto *button = PageView::findItem(view.page, QStringLiteral("message_refresh_%1").arg(answer));
        return button && button->isEnabled();
    };
    QTRY_VERIFY_WITH_TIMEOUT(refreshOn(), 20000);
}

void TestChatSessionPage::rowActionsRestAtTheEndOfEveryRow_data()
{
    // Two window widths, one on each side of the 520 pixels below which the page uses its narrow
    // layout.
    QTest::addColumn<int>("width");
    QTest::newRow("wide") << 1280;
    QTest::newRow("narrow") << 420;
}

// Every row shows its actions at its end with no pointer over it and no
// keyboard in it, so a reader sees which messages have audio and touch finds
// them: each action's icon stands where its button would, beside the content
// of a wide row and under that of a narrow one, and a tap or a click on it
// runs it.
void TestChatSessionPage::rowActionsRestAtTheEndOfEveryRow()
{
    QFETCH(int, width);
    World &w = *world;
    QTemporaryDir ttsDir;
    w.configure([&](SettingsUpdate &u) { u.ttsAudioPath = ttsDir.path(); });
    const qint64 session = longSession(w, 30);
    // The files are written before the page is made, so the first look already finds them.
    const std::vector<ChatMessage> stored = w.db().getMessagesForSession(session);
    // The newest answer and the student message before it have their audio.
    const qint64 spokenAnswer = stored[28].id;
    const qint64 spokenQuestion = stored[27].id;
    StudyFixture::writeFileOrDie(TtsService::buildMessageAudioPath(ttsDir.path(), spokenAnswer), "ID3");
    const QString take =
        SttService::buildMessageAudioPath(w.services().sttService().resolveAudioBaseDirectory(), spokenQuestion);
    QDir().mkpath(QFileInfo(take).path());
    StudyFixture::writeFileOrDie(take, "ID3");
    // The student's audio folder is shared with other tests; the tutor's folder is temporary and
    // removes itself.
    const auto removeTake = qScopeGuard([&] { QFile::remove(take); });

    PageView view(w.f.l10n, kSessionPageUrl, sessionPageProperties(w, session), QSize(width, 800));
    auto *controller = view.page->property("controller").value<ChatSessionPage *>();
    ChatMessageListModel *model = controller->messages();
    QTRY_COMPARE(model->rowCount(), 30);
    auto *list = view.find<QQuickItem>(QStringLiteral("chat_message_list"));
    QTRY_VERIFY(list->property("atYEnd").toBool());
    QVERIFY(waitForNextFrame(view.window.get()));
    // No pointer over the list, no keyboard in a row.
    QCOMPARE(list->property("hoveredIndex").toInt(), -1);
    const bool compact = width < 520;

    int rowsSeen = 0;
    int rowsWithAudio = 0;
    qint64 newestAnswer = 0;
    qint64 newestQuestion = 0;
    for (int i = 0; i < model->rowCount(); ++i) {
        const ChatMessage &message = model->rows()[size_t(i)].message;
        const qint64 id = message.id;
        QQuickItem *row = PageView::findItem(view.page, QStringLiteral("message_row_%1").arg(id));
        if (!row || !row->isVisible())
            continue; // not made: beyond the list's reach
        ++rowsSeen;
        QVERIFY(!row->hasActiveFocus());
        (message.role == QLatin1String("assistant") ? newestAnswer : newestQuestion) = id;
        // No button is made, only the icons.
        QVERIFY(!PageView::findItem(row, QStringLiteral("message_copy_%1").arg(id)));
        QQuickItem *content = PageView::findItem(row, QStringLiteral("msg_%1").arg(id));
        QVERIFY(content);
        // Both the content and the icons are measured in the coordinates of their row, so a
        // scrolled list makes no difference.
        const QRectF text = content->mapRectToItem(row, QRectF(0, 0, content->width(), content->height()));
        const QVariantList actions = model->data(model->index(i), ChatMessageListModel::ActionsRole).toList();
        QVERIFY(!actions.isEmpty());
        const bool hasAudio = model->data(model->index(i), ChatMessageListModel::HasAudioRole).toBool();
        QCOMPARE(hasAudio, id == spokenAnswer || id == spokenQuestion);
        if (hasAudio) {
            ++rowsWithAudio;
            QCOMPARE(actions.first().toMap().value(QStringLiteral("name")).toString(), QStringLiteral("play"));
        }
        qreal end = 0;
        for (const QVariant &action : actions) {
            const QString name = action.toMap().value(QStringLiteral("name")).toString();
            QQuickItem *icon = PageView::findItem(row, QStringLiteral("message_icon_%1_%2").arg(name).arg(id));
            QVERIFY2(icon && icon->isVisible() && icon->width() > 0, qPrintable(name));
            const QRectF at = icon->mapRectToItem(row, QRectF(0, 0, icon->width(), icon->height()));
            // Under the text in a narrow window, to the right of it in a wide one; never on top of
            // it.
            QVERIFY2(compact ? at.top() >= text.bottom() : at.left() >= text.right(), qPrintable(name));
            QVERIFY(at.bottom() <= row->height());
            end = std::max(end, at.right());
        }
        // At the row's end: the last icon within its button's room of the margin.
        QVERIFY2(end <= row->width() - 16 && end >= row->width() - 16 - 36, qPrintable(QString::number(end)));
    }
    QVERIFY(rowsSeen >= 3);
    // Both rows with a recording are in view, and no other row claims to have one; the check
    // inside the loop compared each.
    QCOMPARE(rowsWithAudio, 2);
    QCOMPARE(newestAnswer, spokenAnswer);
    QVERIFY(newestQuestion != 0);

    // A tap on a resting icon runs its action: a finger's, and a click with
    // the pointer coming from elsewhere.
    QPointingDevice *finger = QTest::createTouchDevice();
    // Touch comes first, on the answer, as a finger leaves no hovering pointer behind. The mouse
    // then clicks the question, a row it was not over before.
    for (const bool touch : {true, false}) {
        const qint64 id = touch ? newestAnswer : newestQuestion;
        QString expected;
        for (const auto &r : model->rows())
            if (r.message.id == id)
                expected = r.message.content;
        SnackBarHost::instance().reset();
        QSignalSpy copied(&SnackBarHost::instance(), &SnackBarHost::shown);
        QGuiApplication::clipboard()->clear();
        // There is still no button, so the icon itself has to receive the tap.
        QVERIFY(!PageView::findItem(view.page, QStringLiteral("message_copy_%1").arg(id)));
        QQuickItem *copy = PageView::findItem(view.page, QStringLiteral("message_icon_copy_%1").arg(id));
        QVERIFY(copy);
        const QPoint at = copy->mapToScene(QPointF(copy->width() / 2, copy->height() / 2)).toPoint();
        if (touch) {
            QTest::touchEvent(view.window.get(), finger).press(0, at);
            QTest::touchEvent(view.window.get(), finger).release(0, at);
        } else {
            QTest::mouseClick(view.window.get(), Qt::LeftButton, {}, at);
        }
        QTRY_COMPARE(SnackBarHost::instance().current(), QStringLiteral("Copied to clipboard."));
        QCOMPARE(QGuiApplication::clipboard()->text(), expected);
        // Once: neither the icon and a button made under the finger, nor
        // the release a second time.
        QVERIFY(waitForNextFrame(view.window.get()));
        // Pressing makes the real button appear under the finger. If both it and the icon reacted,
        // the notice would be shown twice.
        QCOMPARE(copied.size(), 1);
    }
}

void TestChatSessionPage::rowButtonsFollowThePointerAndTheKeyboard_data()
{
    QTest::addColumn<int>("width");
    QTest::newRow("wide: buttons beside the content") << 1280;
    QTest::newRow("compact: buttons under the content") << 480;
}

// A row's buttons are made while the pointer is over it or the keyboard is
// in it, and only then; the row keeps its height either way, so the list
// does not move under the pointer. From the keyboard, Shift+Tab out of the
// input reaches a row, Tab its buttons, and Space runs one.
void TestChatSessionPage::rowButtonsFollowThePointerAndTheKeyboard()
{
    // The same course of events in both layouts, since the room kept for the buttons lies in a
    // different place in each.
    QFETCH(int, width);
    World &w = *world;
    const qint64 session = longSession(w, 30);
    PageView view(w.f.l10n, kSessionPageUrl, sessionPageProperties(w, session), QSize(width, 800));
    auto *controller = view.page->property("controller").value<ChatSessionPage *>();
    ChatMessageListModel *model = controller->messages();
    QTRY_COMPARE(model->rowCount(), 30);
    auto *list = view.find<QQuickItem>(QStringLiteral("chat_message_list"));
    QTRY_VERIFY(list->property("atYEnd").toBool());
    QCOMPARE(list->property("compact").toBool(), width < 520);
    // Looks for the copy button, which every row has. Finding it stands for "this row's buttons
    // exist".
    auto buttonsOf = [&](qint64 id) { return PageView::findItem(view.page, QStringLiteral("message_copy_%1").arg(id)); };
    auto rowOf = [&](qint64 id) { return PageView::findItem(view.page, QStringLiteral("message_row_%1").arg(id)); };
    QList<qint64> ids;
    for (const auto &row : model->rows())
        ids << row.message.id;
    QVERIFY(waitForNextFrame(view.window.get()));
    for (qint64 id : ids)
        QVERIFY2(!buttonsOf(id), qPrintable(QString::number(id)));

    const qint64 answer = ids[28];
    const qint64 last = ids[29];
    QVERIFY(rowOf(answer) && rowOf(last));
    // The heights and the scroll position before any button appears. They are compared again after
    // the pointer has visited two rows.
    const qreal answerHeight = rowOf(answer)->height();
    const qreal lastHeight = rowOf(last)->height();
    const qreal contentY = list->property("contentY").toReal();
    QVERIFY(pointAtRow(view, answer));
    QTRY_VERIFY(buttonsOf(answer) && buttonsOf(answer)->isVisible());
    QVERIFY(PageView::findItem(view.page, QStringLiteral("message_refresh_%1").arg(answer)));
    QVERIFY(!buttonsOf(last));
    QVERIFY(pointAtRow(view, last));
    QTRY_VERIFY(!buttonsOf(answer));
    QTRY_VERIFY(buttonsOf(last) && buttonsOf(last)->isVisible());
    QCOMPARE(rowOf(answer)->height(), answerHeight);
    QCOMPARE(rowOf(last)->height(), lastHeight);
    QCOMPARE(list->property("contentY").toReal(), contentY);
    // On one of the buttons, the pointer keeps them.
    const QPointer<QQuickItem> copyOfLast = buttonsOf(last);
    QPoint pointer = copyOfLast->mapToScene(QPointF(copyOfLast->width() / 2, copyOfLast->height() / 2)).toPoint();
    QTest::mouseMove(view.window.get(), pointer);
    QVERIFY(waitForNextFrame(view.window.get()));
    QVERIFY(waitForNextFrame(view.window.get()));
    QCOMPARE(buttonsOf(last), copyOfLast.data());
    // The list scrolled under a pointer that stays: the row now under it has them.
    QVERIFY(pointAtRow(view, answer));
    QTRY_VERIFY(buttonsOf(answer));
    // A fixed point in the window. From here on the list is moved and the pointer is not.
    pointer = rowOf(answer)->mapToScene(QPointF(8, rowOf(answer)->height() / 2)).toPoint();
    list->setProperty("followsEnd", false);
    // Scrolls up by the height of the answer, which brings another row under the resting pointer.
    // No mouse event announces this, so the page has to find out for itself.
    list->setProperty("contentY", contentY - rowOf(answer)->height());
    // Works out from the positions of the rows which one lies under the point, so the test need
    // not know how tall each of them is.
    const auto rowUnderPointer = [&]() -> qint64 {
        for (qint64 id : ids)
            if (QQuickItem *row = rowOf(id); row && row->isVisible()
                && row->mapRectToScene(QRectF(0, 0, row->width(), row->height())).contains(pointer))
                return id;
        return 0;
    };
    QTRY_VERIFY(rowUnderPointer() != 0 && rowUnderPointer() != answer);
    const qint64 under = rowUnderPointer();
    QTRY_VERIFY(!buttonsOf(answer));
    QTRY_VERIFY(buttonsOf(under) && buttonsOf(under)->isVisible());
    // Back to the end, with following switched on again, so the keyboard part starts from the
    // usual place.
    list->setProperty("contentY", contentY);
    list->setProperty("followsEnd", true);
    // The pointer leaves the list: no row keeps buttons.
    const QPointF outside = view.find<QQuickItem>(QStringLiteral("chat_input"))->mapToScene(QPointF(4, 4));
    QTest::mouseMove(view.window.get(), outside.toPoint());
    QTRY_VERIFY(!buttonsOf(last));

    // The keyboard.
    auto *input = view.find<QQuickItem>(QStringLiteral("chat_input"));
    input->forceActiveFocus();
    QTRY_VERIFY(input->hasActiveFocus());
    // Shift+Tab arrives from the platform as the Backtab key with Shift held, so it is sent that
    // way.
    QTest::keyClick(view.window.get(), Qt::Key_Backtab, Qt::ShiftModifier);
    QQuickItem *focused = view.window->activeFocusItem();
    QVERIFY(focused);
    QVERIFY2(focused->objectName().startsWith(QLatin1String("message_row_")), qPrintable(focused->objectName()));
    // The id is the part of the object's name after "message_row_".
    const qint64 focusedId = focused->objectName().mid(int(qstrlen("message_row_"))).toLongLong();
    QVERIFY(buttonsOf(focusedId) && buttonsOf(focusedId)->isVisible());
    // Tab goes into the row's buttons, which stay while one has the keyboard.
    QTest::keyClick(view.window.get(), Qt::Key_Tab);
    // The focus is now on the button and no longer on the row, yet the row has to keep its
    // buttons, or the focused one would be destroyed.
    QCOMPARE(view.window->activeFocusItem(), buttonsOf(focusedId));
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(view.window.get(), Qt::Key_Space);
    QString content;
    for (const auto &row : model->rows())
        if (row.message.id == focusedId)
            content = row.message.content;
    // Space runs the focused button, and the text copied is that of the row reached by keyboard.
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), content);
    QVERIFY(buttonsOf(focusedId));
    // The keyboard back in the input: the buttons go.
    input->forceActiveFocus();
    QTRY_VERIFY(!buttonsOf(focusedId));
}

void TestChatSessionPage::rowsInReadingOrderByKeyboard_data()
{
    // The long session checks that the order holds when rows are made only as they are scrolled
    // to.
    QTest::addColumn<int>("messages");
    QTest::newRow("a few rows") << 6;
    QTest::newRow("600 rows") << 600;
}

// Shift+Tab out of the input reaches the newest row, in view and ringed;
// each further Shift+Tab the row before it, scrolled into view, and Tab
// back the way it came.
void TestChatSessionPage::rowsInReadingOrderByKeyboard()
{
    QFETCH(int, messages);
    World &w = *world;
    const qint64 session = longSession(w, messages);
    PageView view(w.f.l10n, kSessionPageUrl, sessionPageProperties(w, session), QSize(1280, 800));
    auto *controller = view.page->property("controller").value<ChatSessionPage *>();
    ChatMessageListModel *model = controller->messages();
    QTRY_COMPARE(model->rowCount(), messages);
    auto *list = view.find<QQuickItem>(QStringLiteral("chat_message_list"));
    QTRY_VERIFY(list->property("atYEnd").toBool());
    QVERIFY(waitForNextFrame(view.window.get()));
    QList<qint64> ids;
    for (const auto &row : model->rows())
        ids << row.message.id;
    const QRectF listArea = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
    // Zero when the keyboard is somewhere else, so a comparison with a row's id fails there and
    // does not read a wrong name.
    const auto focusedRow = [&]() -> qint64 {
        QQuickItem *item = view.window->activeFocusItem();
        if (!item || !item->objectName().startsWith(QLatin1String("message_row_")))
            return 0;
        return item->objectName().mid(int(qstrlen("message_row_"))).toLongLong();
    };
    // A row counts as in view when some part of it lies inside the list, and one that has not been
    // made does not.
    const auto inView = [&](qint64 id) {
        QQuickItem *row = PageView::findItem(view.page, QStringLiteral("message_row_%1").arg(id));
        if (!row || !row->isVisible())
            return false;
        const QRectF box = row->mapRectToScene(QRectF(0, 0, row->width(), row->height()));
        return box.intersects(listArea);
    };

    auto *input = view.find<QQuickItem>(QStringLiteral("chat_input"));
    input->forceActiveFocus();
    QTRY_VERIFY(input->hasActiveFocus());
    QTest::keyClick(view.window.get(), Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(focusedRow(), ids.last());
    QTRY_VERIFY(inView(ids.last()));
    QVERIFY(view.window->activeFocusItem()->property("visualFocus").toBool());
    // Back through the rows, each scrolled into view, landing on the row
    // (Tab reaches its buttons from there).
    const int steps = qMin(messages - 1, 12);
    for (int i = 1; i <= steps; ++i) {
        QTest::keyClick(view.window.get(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(focusedRow(), ids[messages - 1 - i]);
        QTRY_VERIFY2(inView(ids[messages - 1 - i]), qPrintable(QString::number(i)));
    }
    // Forward again: into each row's buttons, then the next row, and from
    // the newest one back to the input.
    for (int i = messages - 1 - steps; i < messages; ++i) {
        QCOMPARE(focusedRow(), ids[i]);
        // The row is remembered before Tab is pressed, to tell whether the focus is still on
        // something inside it.
        QQuickItem *row = view.window->activeFocusItem();
        int presses = 0;
        // Passes through the row's buttons, however many it has, until the focus leaves it. The
        // limit of eight ends the test if it never does.
        do {
            QTest::keyClick(view.window.get(), Qt::Key_Tab);
            QVERIFY(++presses <= 8);
        } while (view.window->activeFocusItem() && row->isAncestorOf(view.window->activeFocusItem()));
        if (i + 1 < messages)
            QTRY_VERIFY2(inView(ids[i + 1]), qPrintable(QString::number(i)));
    }
    // After the newest row's last button, Tab returns to the input where the walk began.
    QVERIFY(input->hasActiveFocus());
    // From the first row Shift+Tab leaves the list for what comes before it.
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, 0), Q_ARG(int, 0 /* Beginning */));
    // Asked of the list after it was scrolled to the top, because only then is the first row sure
    // to have been made.
    QQuickItem *first = nullptr;
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, first), Q_ARG(int, 0));
    QVERIFY(first);
    first->forceActiveFocus(Qt::BacktabFocusReason);
    QCOMPARE(focusedRow(), ids.first());
    QTRY_VERIFY(inView(ids.first()));
    QTest::keyClick(view.window.get(), Qt::Key_Backtab, Qt::ShiftModifier);
    QVERIFY(view.window->activeFocusItem());
    // The focus has left the list altogether and has not wrapped round inside it.
    QVERIFY(!list->isAncestorOf(view.window->activeFocusItem()));
    // And Tab from there comes back in at the top row in view.
    QTest::keyClick(view.window.get(), Qt::Key_Tab);
    QCOMPARE(focusedRow(), ids.first());
}

// While the answer is awaited the window is redrawn only for the busy bar's
// steps, a few times a second, not at the rate frames can be made.
void TestChatSessionPage::waitingForTheModelRedrawsSeldom()
{
    World &w = *world;
    const qint64 session = longSession(w, 20);
    PageView view(w.f.l10n, kSessionPageUrl, sessionPageProperties(w, session), QSize(1280, 800));
    auto *controller = view.page->property("controller").value<ChatSessionPage *>();
    QTRY_COMPARE(controller->messages()->rowCount(), 20);
    // The answer is held, so the waiting lasts as long as the frames are counted.
    w.provider.chat().queue(ChatScript::stream({Piece{ChatScript::deltaEvent(QStringLiteral("{")), 0ms, true}}));
    // Ends the turn first and then lets the answer go, even if a check fails in between.
    const auto releaseProvider = qScopeGuard([&] {
        if (controller->isSending())
            controller->pressSend();
        w.provider.chat().release();
    });
    controller->setInputText(QStringLiteral("next"));
    controller->pressSend();
    QVERIFY(w.stalled());
    auto *bar = view.find<QQuickItem>(QStringLiteral("chat_busy_bar"));
    QTRY_VERIFY(bar->isVisible() && bar->property("moving").toBool());
    // The transitions of the controls going off at the send run their course.
    {
        // A real event loop, so animations and timers run as they do in use, for one second before
        // the counting starts.
        QEventLoop settle;
        QTimer::singleShot(1000, &settle, &QEventLoop::quit);
        settle.exec();
    }

    int frames = 0;
    QElapsedTimer clock;
    clock.start();
    // One signal for each frame that is put on the screen. The connection is cut before the result
    // is worked out, as the function refers to a local counter.
    const auto counting = connect(view.window.get(), &QQuickWindow::frameSwapped, this, [&frames] { ++frames; });
    QEventLoop loop;
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    loop.exec();
    disconnect(counting);
    // Uses the measured time and not the two seconds asked for: 20 frames in 2500 ms make 8 a
    // second, within the limit of 12.
    const double perSecond = frames * 1000.0 / double(clock.elapsed());
    QVERIFY2(perSecond <= 12, qPrintable(QStringLiteral("%1 frames a second").arg(perSecond)));

    // Once the turn has ended the bar is hidden and still.
    controller->pressSend();
    QTRY_VERIFY(!controller->isSending());
    QTRY_VERIFY(!bar->isVisible());
    QVERIFY(!bar->property("moving").toBool());
    QTRY_COMPARE(controller->dialogKind(), QStringLiteral("error"));
    controller->answerDialog(true);
}

// The caret in the message field blinks a few times after the keyboard comes
// or a key moves it, then stays lit; the field's own caret, which would blink
// behind it, is off. At rest the page asks for no frames: every frame redraws
// the whole window.
void TestChatSessionPage::caretInTheMessageFieldComesToRest()
{
    World &w = *world;
    const qint64 session = longSession(w, 20);
    PageView view(w.f.l10n, kSessionPageUrl, sessionPageProperties(w, session), QSize(1280, 800));
    auto *controller = view.page->property("controller").value<ChatSessionPage *>();
    QTRY_COMPARE(controller->messages()->rowCount(), 20);
    auto *input = view.find<QQuickItem>(QStringLiteral("chat_input"));
    view.click(QStringLiteral("chat_input"));
    QTRY_VERIFY(input->hasActiveFocus());
    QQuickItem *caret = nullptr;
    // The caret is made when it is needed, so it is looked up repeatedly and kept once it has been
    // found.
    QTRY_VERIFY((caret = PageView::findItem(view.page, QStringLiteral("chat_input_caret"))));
    QTRY_VERIFY(!input->property("cursorVisible").toBool());
    QVERIFY(caret->isVisible());

    // At rest means that the blinking has ended and the caret is fully drawn, not that it stopped
    // in its dark half.
    const auto resting = [caret] { return !caret->property("blinking").toBool() && caret->opacity() == 1.0; };
    QTRY_VERIFY_WITH_TIMEOUT(resting(), 30000);
    QVERIFY(caret->isVisible());
    QVERIFY(!input->property("cursorVisible").toBool());
    // Over two and a half blinks the field's own caret, or a caret that
    // went on blinking, would ask for at least four frames; a stray one from
    // elsewhere may come.
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    int frames = 0;
    const auto counting = connect(view.window.get(), &QQuickWindow::frameSwapped, this, [&frames] { ++frames; });
    {
        QEventLoop loop;
        // Two and a half blinks, which is 2500 ms for a blink of one second and also when blinking
        // is off.
        QTimer::singleShot(flash > 0 ? flash * 5 / 2 : 2500, &loop, &QEventLoop::quit);
        loop.exec();
    }
    disconnect(counting);
    QVERIFY2(frames <= 2, qPrintable(QStringLiteral("%1 frames at rest").arg(frames)));

    // A key wakes it, and it stands after the new letter.
    const qreal before = caret->x();
    QTest::keyClick(view.window.get(), 'h');
    QCOMPARE(controller->inputText(), QStringLiteral("h"));
    // With blinking switched off in the system the caret never blinks, so there is nothing to see
    // here.
    if (QGuiApplication::styleHints()->cursorFlashTime() > 0)
        QVERIFY(caret->property("blinking").toBool());
    QTRY_VERIFY(caret->x() > before);
    QTRY_VERIFY_WITH_TIMEOUT(resting(), 30000);
    QVERIFY(caret->isVisible());
}

// Creates the application object and runs the slots of the class. The include after it brings in
// the generated meta-object code, needed here because the class is declared in a source file and
// not in a header.
QTEST_MAIN(TestChatSessionPage)
#include "tst_chat_session_page.moc"
