// Live speech on the session screen through its controller: the real engine
// and speech service over a real database file, the provider stand-in for
// answers and audio, a stand-in speaker and a hand-driven clock.
#include "ui/pages/page_fixture.h"

#include "db/app_database.h"
#include "llm/llm_log_repository.h"
#include "services/tutoring/course_service.h"
#include "services/shell/log_crypto_service.h"
#include "services/shell/secure_storage_service.h"
#include "services/tutoring/session_service.h"
#include "services/shell/settings_repository.h"
#include "services/speech/tts_service.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "support/fake_audio_player.h"
#include "support/fake_provider_chat.h"
#include "support/fake_provider_server.h"
#include "support/manual_timer_source.h"
#include "support/settings_update.h"
#include "support/study_fixture.h"
#include "ui/pages/session/tutor_live_speech.h"
#include "ui/pages/session/tutor_session_page.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtQml/QQmlExtensionPlugin>

// The page is loaded from the qrc path of the Brightlore QML module in pageView. This macro makes
// the linker keep the statically linked plugin of that module, which nothing else in the program
// refers to.
Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

using namespace std::chrono_literals;

namespace {
// The teacher_message here must match kLearnText letter for letter, because the tests compare both
// the stored row and the list with that constant. The rest of the JSON is control data that is
// expected neither on screen nor in the stored text.
const char *kLearnCont = R"({"teacher_message":"Let us add fractions: first find the common denominator, then add.","understanding":"ok","control":{"mode":"LEARN","step":"CONTINUE","turn_finished":false,"help_bias":"UNCHANGED","allowed_actions":[],"recommended_action":null}})";
const QString kLearnText = QStringLiteral("Let us add fractions: first find the common denominator, then add.");

QString str(const char *text) { return QString::fromUtf8(text); }

// n sentences of 20 code units each ("Sentence number 01. " ...), then `tail`.
QString sentences(int n, const QString &tail = {})
{
    QString text;
    // i % 10 keeps the number to one digit, so that sentence 11 is as long as sentence 1 and 160
    // sentences make exactly 3,200 code units. Tests that count on where a chunk is cut depend on
    // this length.
    for (int i = 0; i < n; ++i)
        text += QStringLiteral("This is sentence %1. ").arg(i % 10);
    return text + tail;
}

// The defaults describe the simplest case: the gate opens at once, no text runs ahead of the
// sound, and the answer is complete and has a known row.
struct AnswerOptions {
    // How long the first cut is held back, on the hand-driven clock. Zero or less means no wait.
    int delayMs = 0;
    // How much of the spoken time is revealed in advance when the sound starts. With 1000 of 2000
    // ms, half of the tokens show at once.
    int leadMs = 0;
    bool ended = true;
    bool idKnown = true; // false: the message id is left to the test
    QString stored;      // what the tutor message holds beforehand
};

// A screen with an answer under way, and the counts taken before it began.
struct Answer {
    qint64 session = 0;
    std::unique_ptr<ChatSessionPage> page;
    std::unique_ptr<QSignalSpy> committed;
    qint64 id = 0;
    // The world is shared by all tests, so the player and the provider keep counting from one to
    // the next. Tests therefore compare with these baselines, as in a.plays + 1, and not with
    // absolute numbers.
    int plays = 0;
    int requests = 0;
    TutorLiveSpeech &speech() { return page->liveSpeech(); }
};

// A student signed in, a loaded course, the provider stand-in for answers and
// speech, and a speaker that plays only when told. Built once.
struct World {
    // players and work must stand before f: the options callback handed to the constructor of f
    // uses both, and members are built in the order of their declaration.
    FakeAudioPlayerFactory players;
    QTemporaryDir work;
    AppFixture f;
    FakeProviderServer provider;
    // Time for the reveal, the gate and the fetch-ahead moves only when a test calls advance on
    // this clock. Network answers and spinFor still run in real time.
    ManualTimerSource clock;
    QTemporaryDir courseDir;
    CourseVersion version;
    CourseNode node;

    World()
        : f(QLocale(QLocale::English), [this](AppServicesOptions &options) {
              options.audioPlayers = players.factory();
              options.lastChunkFolder = work.filePath(QStringLiteral("last"));
          })
    {
        // Signs the student in before anything else, since newSession and commitLines both need a
        // current user.
        const StudyFixture::StudentCourse course = StudyFixture::signInWithFractionsCourse(
            f.server, *f.app->auth(), services(), courseDir.path(), provider.baseUrl());
        version = course.version;
        node = course.node;
        // The same successful answer without delay that init sets again before each test.
        provider.setSpeechAnswers({FakeProviderServer::SpeechAnswer{200, QByteArray("ID3 audio"), {}, 0ms, false}});
        configure();
    }

    AppServices &services() { return f.app->services(); }
    AppDatabase &db() { return services().database(); }
    // Needs a speaker to exist already, as primary() can be null. plays() is the one that copes
    // with that case.
    FakeAudioPlayer &player() { return *players.primary(); }

    // The default delay of 60 seconds is far longer than the clock moves in a normal turn, so
    // there it is the end of the answer that opens the gate and not the timer. Blank or empty
    // ttsModel makes speech output unavailable.
    void configure(int delayMs = 60000, int leadMs = 1000, const QString &ttsModel = QStringLiteral("tts-1"))
    {
        SettingsUpdate u =
            StudyFixture::speechSettings(*f.app->settings(), provider.baseUrl(), work, delayMs, leadMs);
        u.ttsModel = ttsModel;
        // No transcription model, so the microphone stays unavailable unless a test adds one, as
        // speechGoesAway does.
        u.sttModel = QString();
        u.timeoutSeconds = 5;
        u.maxTokens = 8000;
        f.app->settings()->update(u);
    }

    // A session with one answer in it, so that opening starts no turn.
    qint64 newSession()
    {
        const qint64 id = services().sessionService().createSession(version.id, node.kpKey,
                                                                     f.app->auth()->currentUser()->id);
        addMessage(id, QStringLiteral("Hello."));
        // stored() looks in this session alone. Once a test makes another session, messages of the
        // earlier one read as "<gone>".
        lastSession = id;
        return id;
    }

    // Writes straight to the database, past the engine and the screen. Empty content stands for an
    // answer whose row exists but whose text has not been written yet.
    qint64 addMessage(qint64 sessionId, const QString &content)
    {
        ChatMessagesCompanion row = ChatMessagesCompanion::insert(sessionId, QStringLiteral("assistant"), content);
        row.action = QStringLiteral("learn");
        return db().insert(row);
    }

    // The stored content of a message of the session last made.
    QString stored(qint64 messageId)
    {
        // A missing row gives "<gone>" and not an empty string, so that a comparison with
        // QString() proves that the row is there and still empty.
        const std::optional<ChatMessage> m = StudyFixture::findMessage(db(), lastSession, messageId);
        return m ? m->content : QStringLiteral("<gone>");
    }
    qint64 lastSession = 0;

    // The page gets the hand-driven clock through the callback, so its reveal stands still until a
    // test advances it. Pass live as false to begin with the switch off, for instance when no
    // speech model is set.
    std::unique_ptr<ChatSessionPage> open(qint64 sessionId, bool live = true)
    {
        return StudyFixture::openSessionScreen(sessionId, version, node, live, kHangLimitMs,
                                               [this](ChatSessionPage &page) { page.liveSpeech().setTimerSource(clock); });
    }

    // What the list shows for a row.
    static QString shown(const ChatSessionPage &page, qint64 messageId)
    {
        // Reads the list model and not the database, because during speech the two differ on
        // purpose: the row holds the whole answer or nothing while the list shows the part
        // revealed so far.
        const ChatMessageListModel *model = page.messages();
        for (int i = 0; i < model->rowCount(); ++i) {
            const QModelIndex index = model->index(i);
            if (model->data(index, ChatMessageListModel::MessageIdRole).toLongLong() == messageId)
                return model->data(index, ChatMessageListModel::ContentRole).toString();
        }
        return QStringLiteral("<no row>");
    }

    int plays() const
    {
        // Counts each "play" since the player's call list was last cleared. Before there is a
        // speaker the count is 0.
        FakeAudioPlayer *p = players.primary();
        return p ? int(p->calls.count(QStringLiteral("play"))) : 0;
    }
    // n is a total, so callers add to a baseline. The condition is checked again after spinning,
    // because spinUntil also returns when its time runs out; the result is then false.
    bool waitForPlays(int n)
    {
        spinUntil([&] { return plays() >= n; });
        return plays() >= n;
    }
    int speechRequests() const { return StudyFixture::speechRequests(provider); }

    // Lines "ui_commit" of the LLM log for a session.
    int commitLines(qint64 sessionId)
    {
        // A log that does not exist yet counts as no lines, which is what the tests expect before
        // the first commit.
        QFile file(LlmLogRepository::logFilePath(f.app->settings()->settings()->llmLogPath));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        int n = 0;
        // The piece after the last line break is empty and parses to an empty object. Its
        // session_id reads as 0, which matches no real session, so it is passed over.
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value(QStringLiteral("session_id")).toInteger() != sessionId)
                continue;
            // The status is encrypted for the signed-in user, so this works only while the same
            // student is signed in. A value that cannot be decrypted gives no status and is not
            // counted.
            const std::optional<QString> status =
                LogCryptoService::instance().decryptForCurrentUser(o.value(QStringLiteral("status_enc")).toString());
            // A line counts only if the write succeeded and the answer had text. A commit logged
            // as failed or empty therefore makes the tests fail with a count that is too low.
            if (status == QStringLiteral("ui_commit") && o.value(QStringLiteral("ui_commit_ok")).toBool()
                && o.value(QStringLiteral("response_chars")).toInt() > 0)
                ++n;
        }
        return n;
    }

    // An answer handed to the speech by hand on a new screen: an empty tutor
    // message, the counts taken before, then `text` (and its end, if `ended`).
    Answer startAnswer(const QString &text, const AnswerOptions &o = AnswerOptions())
    {
        // Settings come before the screen is opened, so that the speech starts with the delay and
        // lead asked for. They replace what init configured.
        configure(o.delayMs, o.leadMs);
        Answer a;
        a.session = newSession();
        a.page = open(a.session);
        a.committed = std::make_unique<QSignalSpy>(&a.speech(), &TutorLiveSpeech::committed);
        a.id = addMessage(a.session, o.stored);
        // The counts must be taken before the text is handed over: with no delay a long text is
        // cut at once and its request may go out during _handleTtsChunk.
        a.requests = speechRequests();
        a.plays = plays();
        // The same order as in a real turn: prepare drops the state of an earlier answer, then the
        // message id, then the text, then the end. An id reported before the prepare would belong
        // to the earlier answer.
        a.speech()._prepareTts();
        if (o.idKnown)
            a.speech()._handleAssistantMessageCreated(a.id);
        a.speech()._handleTtsChunk(text);
        // The end opens the gate and releases text that is too short to be cut by itself. Without
        // it "Short." stays unspoken, as the gate test shows.
        if (o.ended)
            a.speech()._flushTts();
        // The page is moved by pointer, so a reference from speech() taken by the caller stays
        // valid until the Answer goes.
        return a;
    }

    // Runs a turn of the screen with the stand-in answering `answer`; returns
    // the tutor's new message id once the first chunk is handed to the speaker.
    qint64 speakTurn(ChatSessionPage &page, const char *answer = kLearnCont)
    {
        // Taken before sending, so that a chunk played by an earlier turn does not end the wait
        // below.
        const int before = plays();
        // Must be queued before pressSend, or the request would find no scripted answer.
        provider.chat().queue(ChatScript::deltas({str(answer)}));
        page.setInputText(QStringLiteral("How do I add fractions?"));
        page.pressSend();
        // Two conditions have to hold together, as the request can finish before the audio is
        // loaded. An error dialog also ends the wait, so that a failed turn is reported at once
        // and not after the full time limit.
        spinUntil([&] { return (!page.isSending() && plays() > before) || !page.dialogKind().isEmpty(); });
        if (!page.dialogKind().isEmpty())
            qWarning("dialog: %s", qPrintable(page.dialogMessage()));
        // The newest tutor message is the one with the highest id, whatever order the rows come
        // in. The result is 0 if the session has none.
        qint64 tutor = 0;
        for (const ChatMessage &m : db().getMessagesForSession(page.sessionId()))
            if (m.role == QLatin1String("assistant"))
                tutor = std::max(tutor, m.id);
        return tutor;
    }
};

// Built in initTestCase and not here, since its parts need the application object that QTEST_MAIN
// creates. cleanupTestCase resets it for the same reason, while that object still exists.
std::unique_ptr<World> world;
} // namespace

// Qt Test runs the slots in the order declared here and repeats init for each data row. The first
// two tests check the static rules for tokens and duration, the next ones drive the speech through
// the page controller, and pageView loads the real page. All share one world, so each makes its
// own session and compares counts with its own baselines.
class TestLiveSpeech : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void revealTokens_data();
    void revealTokens();
    void revealDuration_data();
    void revealDuration();

    void aTurnIsRevealedOnScreenAndCommittedOnce();
    void leadAndSteps_data();
    void leadAndSteps();
    void gate_data();
    void gate();
    void pauseHoldsTheReveal();
    void stopShowsTheRestAndCommits();
    void unspokenTextShowsAtOnce();
    void lateMessageIdGetsTheRevealedText();
    void switchOffMidSpeech_data();
    void switchOffMidSpeech();
    void fetchAheadAtHalfFollowsAtOnce();
    void lateFetchAheadPlaysAtOnce();
    void droppedFetchAheadLeavesNoFile();
    void earlierAnswerReportsAreIgnored();
    void closingMidSpeechKeepsTheFullAnswer();
    void answerIsStoredAfterTheScreenWasLeft();
    void switchFollowsAvailability();
    void speechGoesAway_data();
    void speechGoesAway();
    void refreshEndsTheEarlierSpeech();
    void speakerIsReadyBeforeTheFirstChunk();

    void pageView();
};

void TestLiveSpeech::initTestCase()
{
    // There is no graphics device on the offscreen platform, so the page is drawn by the software
    // renderer. The choice has to be made before the first window exists.
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    world = std::make_unique<World>();
}

void TestLiveSpeech::cleanupTestCase()
{
    // Pages and replies that were marked for deferred deletion are destroyed now, while the
    // services they may still refer to are alive.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    world.reset();
}

void TestLiveSpeech::init()
{
    // Undoes what the test before may have left: another delay, lead or model, slow speech
    // answers, or another audio length.
    world->configure();
    world->provider.setSpeechAnswers({FakeProviderServer::SpeechAnswer{200, QByteArray("ID3 audio"), {}, 0ms, false}});
    world->player().knownDuration = 1500ms;
}

// ---- rules -----------------------------------------------------------------------------------------

void TestLiveSpeech::revealTokens_data()
{
    // A token is a run of characters without blanks, a single white space character, or a single
    // ideograph. The rows fix where one kind ends and the next begins.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("tokens");
    QTest::newRow("empty") << "" << QStringList{};
    // Two words and one blank give three tokens. The comma and the full stop add none, which
    // matters since tokens are also the unit of time.
    QTest::newRow("words keep their punctuation")
        << "Hello, world." << QStringList{"Hello,", " ", "world."};
    QTest::newRow("every blank and break its own token")
        << "a  b\n\nc" << QStringList{"a", " ", " ", "b", "\n", "\n", "c"};
    // The comma and the full stop are outside the ideograph ranges and would extend a word. Here
    // each has an ideograph or the end of the text beside it, so it becomes a token of its own.
    QTest::newRow("ideographs one by one, CJK punctuation joins")
        << QString::fromUtf8("你好，世界。") << QStringList{u"你"_qs, u"好"_qs, u"，"_qs, u"世"_qs, u"界"_qs, u"。"_qs};
    QTest::newRow("mixed") << QString::fromUtf8("x中y 2") << QStringList{"x", u"中"_qs, "y", " ", "2"};
    // The first six are the first and last characters of the three ranges, and U+33FF lies just
    // below the first of them.
    QTest::newRow("range bounds") << QString::fromUtf8("\u3400\u4DBF\uF900\uFAFF\u4E00\u9FFF\u33FF")
                                  << QStringList{u"\u3400"_qs, u"\u4DBF"_qs, u"\uF900"_qs, u"\uFAFF"_qs,
                                                 u"\u4E00"_qs, u"\u9FFF"_qs, u"\u33FF"_qs};
    // U+20000 lies outside the three ranges; a surrogate pair is one code point.
    QTest::newRow("surrogate pairs stay whole")
        << QString::fromUtf8("😀a 𠀀b") << QStringList{QString::fromUtf8("😀a"), " ", QString::fromUtf8("𠀀b")};
    // An ideographic space must split words just as an ordinary one does, and must itself be kept
    // for display.
    QTest::newRow("ideographic space is white space") << QString::fromUtf8("a\u3000b")
                                                      << QStringList{"a", QString::fromUtf8("\u3000"), "b"};
}

void TestLiveSpeech::revealTokens()
{
    QFETCH(QString, text);
    QFETCH(QStringList, tokens);
    const QStringList got = TutorLiveSpeech::_tokenizeForStreaming(text);
    QCOMPARE(got, tokens);
    // No character may be lost or added, because the screen shows the first tokens joined
    // together. With all of them shown the text has to equal the answer.
    QCOMPARE(got.join(QString()), text);
}

void TestLiveSpeech::revealDuration_data()
{
    // A positive reported length is used as it is, however short. Otherwise the time is estimated
    // from the spoken tokens.
    QTest::addColumn<int>("reportedMs"); // -1: none reported
    QTest::addColumn<int>("spokenTokens");
    QTest::addColumn<int>("durationMs");
    QTest::newRow("reported") << 4000 << 7 << 4000;
    QTest::newRow("reported 1 ms") << 1 << 7 << 1;
    // 5 tokens at 220 ms make 1100 ms.
    QTest::newRow("none: 220 per token") << -1 << 5 << 1100;
    // 1 token would give 220 ms, which is raised to the minimum of 400.
    QTest::newRow("none: at least 400") << -1 << 1 << 400;
    // A reported 0 would leave no time to spread the tokens over, so it is replaced by the
    // estimate of 2 times 220, or 440 ms.
    QTest::newRow("zero counts as none") << 0 << 2 << 440;
    // The minimum does not apply when there is nothing to speak: the result is 0 and not 400.
    QTest::newRow("nothing spoken") << -1 << 0 << 0;
}

void TestLiveSpeech::revealDuration()
{
    QFETCH(int, reportedMs);
    QFETCH(int, spokenTokens);
    QFETCH(int, durationMs);
    // Only -1 becomes an absent value. A 0 is passed on as a reported length, so that its row
    // tests the rule for zero and not the one for none.
    const auto reported =
        reportedMs < 0 ? std::nullopt : std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(reportedMs));
    QCOMPARE(TutorLiveSpeech::_resolveDurationMs(reported, spokenTokens), durationMs);
}

// ---- through the screen ---------------------------------------------------------------------------

void TestLiveSpeech::aTurnIsRevealedOnScreenAndCommittedOnce()
{
    World &w = *world;
    // With the lead of 1000 ms from init, a third of the text shows when the sound starts and two
    // seconds are left to step through.
    w.player().knownDuration = 3000ms;
    const qint64 session = w.newSession();
    auto page = w.open(session);
    QSignalSpy committed(&page->liveSpeech(), &TutorLiveSpeech::committed);
    QVERIFY(!page->ttsPauseEnabled());
    const qint64 answer = w.speakTurn(*page);
    TutorLiveSpeech &speech = page->liveSpeech();

    // Handed to the speaker, not yet sounding: preparing, nothing revealed;
    // the stored row holds the whole answer, never a part of it.
    QVERIFY(page->ttsPreparingShown());
    QVERIFY(page->ttsStopEnabled());
    QVERIFY(!page->ttsPauseEnabled());
    QCOMPARE(w.stored(answer), kLearnText);
    QCOMPARE(World::shown(*page, answer), QString());
    // The pause button does nothing before the chunk sounds.
    page->toggleLiveTtsPause();
    QVERIFY(!page->ttsPaused());

    // The first position report is what marks the chunk as sounding and starts the reveal. How far
    // the reveal has come after that depends on the clock, not on the player's position.
    w.player().advanceTo(100);
    QVERIFY(speech.ttsPlaying());
    QVERIFY(!page->ttsPreparingShown());
    QVERIFY(page->ttsPauseEnabled());
    const QStringList tokens = TutorLiveSpeech::_tokenizeForStreaming(kLearnText);
    // The text has 11 words and 10 blanks, so 21 tokens, and 1000 / 3000 of them are 7. The
    // fraction is rounded down.
    const int atOnce = int(std::floor(1000.0 / 3000.0 * tokens.size()));
    QCOMPARE(speech.wordTokensShown(), atOnce);
    // Gives the list time to take over the revealed text. No further token falls due: 1080 / 3000
    // of 21 is 7.56, which is still 7.
    w.clock.advance(80ms);
    QCOMPARE(World::shown(*page, answer), tokens.mid(0, atOnce).join(QString()));

    QString last = World::shown(*page, answer);
    // Twenty steps bring the clock to 880 ms after the start. With the lead that is 1880 / 3000 of
    // 21, or 13 tokens, so the text is still incomplete when the loop ends.
    for (int step = 0; step < 20; ++step) {
        w.clock.advance(40ms);
        spinFor(1);
        const QString now = World::shown(*page, answer);
        // At each step the list must hold a beginning of the answer that does not shrink, while
        // the database keeps the full text. A part written to the row would be all that remains if
        // the screen closed now.
        QVERIFY(kLearnText.startsWith(now));
        QVERIFY(now.size() >= last.size());
        last = now;
        QCOMPARE(w.stored(answer), kLearnText);
    }
    QVERIFY(last.size() < kLearnText.size());
    QCOMPARE(committed.count(), 0);
    QCOMPARE(w.commitLines(session), 0);

    // The chunk ends: the rest shows, the final write and one "ui_commit".
    w.player().complete();
    // The final write and the log line come after complete() returns, through the event loop,
    // hence the waiting comparison.
    QTRY_COMPARE(committed.count(), 1);
    QCOMPARE(w.commitLines(session), 1);
    QCOMPARE(w.stored(answer), kLearnText);
    QCOMPARE(World::shown(*page, answer), kLearnText);
    QVERIFY(!page->ttsStopEnabled());
    // Nothing writes or logs again for this answer.
    w.clock.advance(500ms);
    spinFor(20);
    QCOMPARE(committed.count(), 1);
    QCOMPARE(w.commitLines(session), 1);
    QCOMPARE(w.speechRequests() > 0, true);
}

void TestLiveSpeech::leadAndSteps_data()
{
    // 11 tokens ("one two three four five x"); the reveal ticks every 40 ms.
    QTest::addColumn<int>("leadMs");
    QTest::addColumn<int>("reportedMs"); // -1: the player reports none
    QTest::addColumn<int>("durationMs");
    QTest::addColumn<int>("atOnce");
    QTest::addColumn<int>("endsAfter"); // ms after the audio started
    // The lead covers 1000 / 2000 of 11 tokens, which is 5.5 and gives 5. The other half of the
    // time is left, so the last token shows 1000 ms after the start.
    QTest::newRow("half led") << 1000 << 2000 << 2000 << 5 << 1000;
    QTest::newRow("no lead") << 0 << 2000 << 2000 << 0 << 2000;
    // A lead longer than the audio is limited to the whole text: all 11 tokens show at once and
    // not 27. endsAfter is then a single tick.
    QTest::newRow("lead past the duration") << 5000 << 2000 << 2000 << 11 << 40;
    // The estimate is 11 times 220, or 2420 ms, blanks included. That is no multiple of 40, so the
    // last token waits for the next tick at 2440.
    QTest::newRow("no duration: 220 ms a spoken token") << 0 << -1 << 2420 << 0 << 2440;
}

void TestLiveSpeech::leadAndSteps()
{
    QFETCH(int, leadMs);
    QFETCH(int, reportedMs);
    QFETCH(int, durationMs);
    QFETCH(int, atOnce);
    QFETCH(int, endsAfter);
    World &w = *world;
    w.player().knownDuration = reportedMs < 0 ? std::nullopt
                                              : std::optional<std::chrono::milliseconds>(reportedMs * 1ms);
    AnswerOptions o;
    o.leadMs = leadMs;
    Answer a = w.startAnswer(QStringLiteral("one two three four five x"), o);
    TutorLiveSpeech &speech = a.speech();
    QVERIFY(w.waitForPlays(a.plays + 1));
    w.player().advanceTo(100);
    QCOMPARE(speech.wordTokenCount(), 11);
    QCOMPARE(speech.wordDurationMs(), durationMs);
    QCOMPARE(speech.wordTokensShown(), atOnce);
    // Goes to one tick before the planned end. When everything is shown at once this is an advance
    // of 0 ms, and the checks for a partial text below do not apply.
    w.clock.advance(std::chrono::milliseconds(endsAfter - 40));
    if (endsAfter > 40) {
        QVERIFY(speech.wordTokensShown() > atOnce);
        QVERIFY(speech.wordTokensShown() < 11);
    }
    // The last tick must complete the text. A reveal that ran slow would still be short of 11
    // here.
    w.clock.advance(40ms);
    QCOMPARE(speech.wordTokensShown(), 11);
    QCOMPARE(speech.displayBuffer(), QStringLiteral("one two three four five x"));
    // Without a duration nothing is fetched ahead.
    QCOMPARE(speech.prefetchInProgress() || speech.hasPrefetchedAudio(), false);
    w.player().complete();
    QTRY_VERIFY(speech.finalWriteDone());
}

void TestLiveSpeech::gate_data()
{
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<bool>("longText");
    QTest::addColumn<bool>("endEarly");
    QTest::addColumn<bool>("inFlightAtOnce");
    // The long text has 3,200 code units of whole sentences and a tail without a sentence end,
    // enough for a first chunk to be cut before the answer is complete.
    QTest::newRow("no delay: a long text is cut at once") << 0 << true << false << true;
    QTest::newRow("negative delay counts as none") << -5 << true << false << true;
    QTest::newRow("delay holds a long text") << 5000 << true << false << false;
    // An open gate alone is not enough: a text below the size of a first chunk is held, as more
    // may follow.
    QTest::newRow("no delay: a short text waits for the end") << 0 << false << false << false;
    QTest::newRow("the end opens the gate early") << 5000 << false << true << true;
}

void TestLiveSpeech::gate()
{
    QFETCH(int, delayMs);
    QFETCH(bool, longText);
    QFETCH(bool, endEarly);
    QFETCH(bool, inFlightAtOnce);
    World &w = *world;
    AnswerOptions o;
    o.delayMs = delayMs;
    o.leadMs = 1000;
    // The end is left to the test, because it opens the gate by itself and would hide the effect
    // of the delay.
    o.ended = false;
    Answer a = w.startAnswer(longText ? sentences(160, QStringLiteral("Tail words here")) : QStringLiteral("Short."), o);
    TutorLiveSpeech &speech = a.speech();
    QVERIFY(a.page->ttsPreparingShown());
    if (endEarly)
        speech._flushTts();
    QCOMPARE(speech.ttsChunkInFlight(), inFlightAtOnce);
    // Checks both sides of the limit: one millisecond before it nothing may have changed, and at
    // the limit the held text is cut. If the end has opened the gate already, the chunk in flight
    // stays the only one.
    if (delayMs > 0) {
        w.clock.advance(std::chrono::milliseconds(delayMs - 1));
        QCOMPARE(speech.ttsChunkInFlight(), inFlightAtOnce);
        w.clock.advance(1ms);
        // Opening late cuts what collected; an open gate's timer does nothing.
        QCOMPARE(speech.ttsChunkInFlight(), inFlightAtOnce || longText);
    }
    // When a chunk is in flight its request is waited for with the full limit. Otherwise 200 ms of
    // real time are allowed to pass to show that no request goes out.
    spinUntil([&] { return w.speechRequests() > a.requests; }, speech.ttsChunkInFlight() ? kHangLimitMs : 200);
    QCOMPARE(w.speechRequests(), a.requests + (speech.ttsChunkInFlight() ? 1 : 0));
    (void)runTask(speech._stopLiveTts());
}

void TestLiveSpeech::pauseHoldsTheReveal()
{
    World &w = *world;
    w.player().knownDuration = 2000ms;
    Answer a = w.startAnswer(QStringLiteral("a b c d e f g h i j")); // 19 tokens
    TutorLiveSpeech &speech = a.speech();
    QVERIFY(w.waitForPlays(a.plays + 1));
    w.player().advanceTo(100);
    w.clock.advance(1000ms);
    const int half = speech.wordTokensShown();
    // The lead is 0, so after 1000 of 2000 ms 9.5 of the 19 tokens are due, rounded down to 9.
    QCOMPARE(half, 9);
    a.page->toggleLiveTtsPause();
    QVERIFY(a.page->ttsPaused());
    QVERIFY(w.player().calls.endsWith(QStringLiteral("pause")));
    // More than twice the length of the audio. If the pause did not stop the reveal, the whole
    // text would show here.
    w.clock.advance(5000ms);
    QCOMPARE(speech.wordTokensShown(), half);
    a.page->toggleLiveTtsPause();
    QVERIFY(!a.page->ttsPaused());
    // It goes on from the same token and ends 5 seconds later than planned.
    w.clock.advance(960ms);
    QVERIFY(speech.wordTokensShown() > half);
    QVERIFY(speech.wordTokensShown() < 19);
    w.clock.advance(40ms);
    QCOMPARE(speech.wordTokensShown(), 19);
    w.player().complete();
    QTRY_VERIFY(speech.finalWriteDone());
}

void TestLiveSpeech::stopShowsTheRestAndCommits()
{
    World &w = *world;
    w.player().knownDuration = 4000ms;
    // Three chunks: 3,200 code units, 5,200 more, then a tail.
    const QString first = sentences(160);
    const QString second = sentences(260);
    const QString text = first + second + QStringLiteral("Tail words here");
    AnswerOptions o;
    o.ended = false;
    // The answer is left open so that more text can arrive while the first chunk is already being
    // fetched.
    Answer a = w.startAnswer(first, o);
    TutorLiveSpeech &speech = a.speech();
    QVERIFY(speech.ttsChunkInFlight());
    // With one chunk in flight the new text is cut and queued behind it. The end then releases the
    // tail, which has no sentence end, as a chunk of its own.
    speech._handleTtsChunk(second);
    speech._handleTtsChunk(QStringLiteral("Tail words here"));
    speech._flushTts();
    QVERIFY(w.waitForPlays(a.plays + 1));
    w.player().advanceTo(100);
    w.player().complete();
    // The second chunk sounds; the tail waits in the queue.
    QTRY_COMPARE(speech.queuedChunks(), 1);
    QVERIFY(w.waitForPlays(a.plays + 2));
    w.player().advanceTo(100);
    // A quarter of the 4000 ms. This must stay below the halfway point, where the tail would be
    // fetched ahead and the count of two requests below would no longer hold.
    w.clock.advance(1000ms);
    QVERIFY(speech.displayBuffer().size() < first.size() + second.size());
    QVERIFY(a.page->ttsStopEnabled());
    a.page->stopLiveTts();
    // The rest of the second chunk at once; the tail is never spoken.
    QCOMPARE(speech.displayBuffer(), first + second);
    QTRY_COMPARE(a.committed->count(), 1);
    // The stored answer and the list include the tail although it was neither spoken nor part of
    // the display buffer. Stopping the sound must not shorten the answer.
    QCOMPARE(w.stored(a.id), text);
    QTRY_COMPARE(World::shown(*a.page, a.id), text);
    QCOMPARE(w.commitLines(a.session), 1);
    spinFor(50);
    // One request for each of the two chunks that sounded, and none for the queued tail.
    QCOMPARE(w.speechRequests(), a.requests + 2);
    QVERIFY(!a.page->ttsStopEnabled());
}

void TestLiveSpeech::unspokenTextShowsAtOnce()
{
    // A thematic break has no spoken form: shown, never spoken, committed.
    World &w = *world;
    Answer a = w.startAnswer(QStringLiteral("---"));
    TutorLiveSpeech &speech = a.speech();
    // Checked without waiting: with no audio to follow, the text has to appear during the call
    // itself and leave no chunk outstanding, or the final write would wait for a sound that does
    // not come.
    QCOMPARE(speech.displayBuffer(), QStringLiteral("---"));
    QCOMPARE(speech.ttsOutstandingChunks(), 0);
    QTRY_COMPARE(a.committed->count(), 1);
    QCOMPARE(w.stored(a.id), QStringLiteral("---"));
    spinFor(30);
    QCOMPARE(w.speechRequests(), a.requests);
}

void TestLiveSpeech::lateMessageIdGetsTheRevealedText()
{
    World &w = *world;
    w.player().knownDuration = 2000ms;
    AnswerOptions o;
    o.idKnown = false;
    Answer a = w.startAnswer(QStringLiteral("a b c d e f g h i j"), o);
    TutorLiveSpeech &speech = a.speech();
    QVERIFY(w.waitForPlays(a.plays + 1));
    w.player().advanceTo(100);
    w.clock.advance(1000ms);
    const QString revealed = speech.displayBuffer();
    QVERIFY(!revealed.isEmpty());
    // Nothing revealed in a row whose id is not known yet (the screen runs no
    // turn of its own here, so its empty row reads as an answer that never arrived).
    QCOMPARE(World::shown(*a.page, a.id), QStringLiteral("(No answer arrived for this turn.)"));
    // From here on the text collected without a row goes to the list. It may have grown by a token
    // during the 80 ms, so the check is for its beginning and not for equality.
    speech._handleAssistantMessageCreated(a.id);
    w.clock.advance(80ms);
    QVERIFY(World::shown(*a.page, a.id).startsWith(revealed));
    // The part revealed goes to the list alone. The row stays empty until the final write.
    QCOMPARE(w.stored(a.id), QString());
    w.player().complete();
    QTRY_VERIFY(speech.finalWriteDone());
    QCOMPARE(w.stored(a.id), QStringLiteral("a b c d e f g h i j"));
}

void TestLiveSpeech::switchOffMidSpeech_data()
{
    QTest::addColumn<bool>("answerEnded");
    QTest::newRow("after the answer ended") << true;
    QTest::newRow("before the answer ended") << false;
}

void TestLiveSpeech::switchOffMidSpeech()
{
    // Off stops speech; an ended answer is written and committed at once,
    // and the list shows what is stored again.
    QFETCH(bool, answerEnded);
    World &w = *world;
    w.player().knownDuration = 2000ms;
    const QString text = sentences(160, QStringLiteral("Tail words here"));
    AnswerOptions o;
    o.ended = answerEnded;
    // Different from the answer, so that the test can tell whether the list shows the stored row
    // again or still the revealed text.
    o.stored = QStringLiteral("stored");
    Answer a = w.startAnswer(text, o);
    TutorLiveSpeech &speech = a.speech();
    QVERIFY(w.waitForPlays(a.plays + 1));
    w.player().advanceTo(100);
    // A quarter of the audio, so part of the answer is still hidden when the switch is turned off.
    w.clock.advance(500ms);
    QVERIFY(World::shown(*a.page, a.id).size() < text.size());
    a.page->setLiveTtsEnabled(false);
    QVERIFY(!a.page->ttsStopEnabled());
    QVERIFY(speech.ttsStopped());
    // If the end has come, the text is complete and the speech may write it, including the tail
    // that did not sound. Before the end it holds only a part, which must not replace what is
    // stored.
    if (answerEnded) {
        QTRY_COMPARE(a.committed->count(), 1);
        QCOMPARE(w.stored(a.id), text);
        QTRY_COMPARE(World::shown(*a.page, a.id), text);
    } else {
        // Text and the end that still come are ignored.
        speech._handleTtsChunk(QStringLiteral(" more"));
        speech._flushTts();
        spinFor(30);
        QCOMPARE(a.committed->count(), 0);
        QCOMPARE(World::shown(*a.page, a.id), QStringLiteral("stored"));
    }
    a.page->setLiveTtsEnabled(true);
}

void TestLiveSpeech::fetchAheadAtHalfFollowsAtOnce()
{
    // A long answer in one piece: the tail after the last sentence end is
    // requested halfway through the first chunk and sounds right after it.
    World &w = *world;
    w.player().knownDuration = 1000ms;
    const QString text = sentences(160, QStringLiteral("Tail words here"));
    // The text is cut into 3,200 code units of sentences and the 15 of the tail, so there are two
    // chunks and one of them waits while the first plays.
    Answer a = w.startAnswer(text);
    TutorLiveSpeech &speech = a.speech();
    QVERIFY(w.waitForPlays(a.plays + 1));
    w.player().advanceTo(100);
    const int requests = w.speechRequests();
    // Half of 1000 ms is 500, so at 499 nothing may have been requested. The short spin gives a
    // request sent too early time to show up in the count.
    w.clock.advance(499ms);
    spinFor(20);
    QVERIFY(!speech.prefetchInProgress() && !speech.hasPrefetchedAudio());
    QCOMPARE(w.speechRequests(), requests);
    w.clock.advance(1ms);
    QTRY_VERIFY(speech.hasPrefetchedAudio());
    QCOMPARE(w.speechRequests(), requests + 1);
    // The audio is already held when the first chunk ends, so the second starts without a new
    // request. A rising count here would mean that the held file was dropped and fetched twice.
    w.player().complete();
    QVERIFY(w.waitForPlays(a.plays + 2));
    // The held audio plays: nothing is requested again.
    QCOMPARE(w.speechRequests(), requests + 1);
    QVERIFY(!speech.finalWriteDone());
    w.player().advanceTo(100);
    w.player().complete();
    QTRY_COMPARE(a.committed->count(), 1);
    QCOMPARE(w.stored(a.id), text);
    QCOMPARE(w.commitLines(a.session), 1);
}

void TestLiveSpeech::lateFetchAheadPlaysAtOnce()
{
    World &w = *world;
    w.player().knownDuration = 1000ms;
    const QString text = sentences(160, QStringLiteral("Tail words here"));
    // The second request (the tail, fetched ahead) answers late.
    w.provider.setSpeechAnswers({FakeProviderServer::SpeechAnswer{200, QByteArray("ID3 one"), {}, 0ms, false},
                                 FakeProviderServer::SpeechAnswer{200, QByteArray("ID3 two"), {}, 400ms, false}});
    Answer a = w.startAnswer(text);
    TutorLiveSpeech &speech = a.speech();
    QVERIFY(w.waitForPlays(a.plays + 1));
    w.player().advanceTo(100);
    w.clock.advance(500ms); // the window opens: the tail is fetched ahead
    QVERIFY(speech.prefetchInProgress());
    // Now no chunk is in flight and the queue has given its last one to the fetch. The pending
    // fetch alone has to hold back the final write, or the answer would be committed before its
    // last words were spoken.
    w.player().complete();
    // The first chunk is over while the tail is still on its way: no final
    // write without the last words.
    QTRY_VERIFY(!speech.ttsChunkInFlight());
    QVERIFY(!speech.finalWriteDone());
    QVERIFY(w.waitForPlays(a.plays + 2));
    QVERIFY(speech.ttsChunkInFlight());
    w.player().advanceTo(100);
    w.player().complete();
    QTRY_COMPARE(a.committed->count(), 1);
    QCOMPARE(speech.displayBuffer(), text);
    QCOMPARE(w.stored(a.id), text);
    QCOMPARE(w.commitLines(a.session), 1);
}

void TestLiveSpeech::droppedFetchAheadLeavesNoFile()
{
    World &w = *world;
    w.player().knownDuration = 1000ms;
    Answer a = w.startAnswer(sentences(160, QStringLiteral("Tail words here")));
    TutorLiveSpeech &speech = a.speech();
    QVERIFY(w.waitForPlays(a.plays + 1));
    w.player().advanceTo(100);
    w.clock.advance(500ms);
    QTRY_VERIFY(speech.hasPrefetchedAudio());
    // The path has to be read before the stop, which clears it together with the held audio.
    const QString file = speech.prefetchedFile();
    QVERIFY(QFile::exists(file));
    a.page->stopLiveTts();
    // The file must be gone as soon as the stop returns, hence no waiting comparison. The later
    // check makes sure that the dropped chunk does not start after all.
    QVERIFY(!speech.hasPrefetchedAudio());
    QVERIFY(!QFile::exists(file));
    spinFor(20);
    QCOMPARE(w.plays(), a.plays + 1);
}

void TestLiveSpeech::earlierAnswerReportsAreIgnored()
{
    World &w = *world;
    Answer a = w.startAnswer(QStringLiteral("Alpha answer."));
    TutorLiveSpeech &speech = a.speech();
    const qint64 first = a.id;
    QVERIFY(w.waitForPlays(a.plays + 1));
    w.player().advanceTo(100);
    QVERIFY(speech.ttsPlaying());

    // The next answer begins while the first still sounds.
    const qint64 second = w.addMessage(a.session, QString());
    // Starting the next answer ends the first one, including its right to write or commit.
    speech._prepareTts();
    QVERIFY(!speech.ttsPlaying());
    speech._handleAssistantMessageCreated(second);
    // Too short to be cut and not yet ended, so the new answer has nothing in flight. The reports
    // that follow can only concern the old chunk and must not count as progress of the new one.
    speech._handleTtsChunk(QStringLiteral("Beta answer."));
    // Late reports of the first answer's chunk.
    w.player().advanceTo(400);
    w.player().complete();
    spinFor(30);
    QVERIFY(!speech.displayBuffer().contains(QStringLiteral("Alpha")));
    QCOMPARE(a.committed->count(), 0);
    // Beta is released only now, after the late reports, so that its play and its commit can be
    // told apart from those of the first answer.
    speech._flushTts();
    QVERIFY(w.waitForPlays(a.plays + 2));
    w.player().advanceTo(100);
    w.player().complete();
    QTRY_COMPARE(a.committed->count(), 1);
    QCOMPARE(speech.displayBuffer(), QStringLiteral("Beta answer."));
    QCOMPARE(w.stored(second), QStringLiteral("Beta answer."));
    QCOMPARE(w.stored(first), QString());
    // The first answer's row shows none of its late text; left empty, it
    // reads as an answer that never arrived.
    QCOMPARE(World::shown(*a.page, first), QStringLiteral("(No answer arrived for this turn.)"));
    QCOMPARE(w.commitLines(a.session), 1);
}

void TestLiveSpeech::closingMidSpeechKeepsTheFullAnswer()
{
    World &w = *world;
    w.player().knownDuration = 3000ms;
    const qint64 session = w.newSession();
    qint64 answer = 0;
    {
        // The inner scope destroys the page in the middle of the chunk, 1400 / 3000 of 21 tokens
        // in, which is 9.
        auto page = w.open(session);
        answer = w.speakTurn(*page);
        w.player().advanceTo(100);
        w.clock.advance(400ms);
        QVERIFY(World::shown(*page, answer).size() < kLearnText.size());
    }
    // Reports after the screen closed change nothing and log nothing.
    w.player().complete();
    w.clock.advance(1000ms);
    spinFor(30);
    // In a turn run by the engine the whole text was stored before it was spoken, so closing loses
    // nothing. The missing log line shows that the final write of the speech did not run.
    QCOMPARE(w.stored(answer), kLearnText);
    QCOMPARE(w.commitLines(session), 0);
}

void TestLiveSpeech::answerIsStoredAfterTheScreenWasLeft()
{
    // A free-form answer streamed in pieces, which the engine leaves to the
    // screen to store: the whole text lands when the request completes, even
    // though the screen closed halfway.
    World &w = *world;
    const qint64 session = w.newSession();
    const qint64 answer = w.addMessage(session, QString());
    // The promise and the callbacks live outside the scope of the page on purpose: the request
    // goes on after the screen has closed and still calls them.
    SharedPromise<LlmCallResult> request;
    TutorActionArgs args;
    {
        auto page = w.open(session);
        page->liveSpeech()._prepareTts();
        page->liveSpeech().attachCallbacks(args);
        QVERIFY(args.onChunk && args.onAssistantMessageCreated);
        // The request is watched while the page is open. What it needs for storing must outlive
        // the page, since both the second piece and the result come later.
        page->liveSpeech().watchRequest(request.future());
        args.onAssistantMessageCreated(answer);
        args.onChunk(QStringLiteral("First part, "));
        QCOMPARE(w.stored(answer), QString());
    }
    // The page no longer exists. The piece is still collected, but not stored before the request
    // is known to have succeeded.
    args.onChunk(QStringLiteral("second part."));
    QCOMPARE(w.stored(answer), QString());
    // Storing happens inside this call, so the row can be compared directly, without running the
    // event loop.
    request.setValue(LlmCallResult{});
    QCOMPARE(w.stored(answer), QStringLiteral("First part, second part."));

    // A failed request stores nothing.
    const qint64 failedAnswer = w.addMessage(session, QString());
    SharedPromise<LlmCallResult> failed;
    TutorActionArgs again;
    auto page = w.open(session);
    page->liveSpeech()._prepareTts();
    page->liveSpeech().attachCallbacks(again);
    page->liveSpeech().watchRequest(failed.future());
    again.onAssistantMessageCreated(failedAnswer);
    again.onChunk(QStringLiteral("Half"));
    // The text so far is only half an answer, so the exception must leave the row empty even
    // though an id and a piece had arrived.
    failed.setException(std::make_exception_ptr(std::runtime_error("Request cancelled.")));
    QCOMPARE(w.stored(failedAnswer), QString());
    (void)runTask(page->liveSpeech()._stopLiveTts());
}

void TestLiveSpeech::switchFollowsAvailability()
{
    World &w = *world;
    const qint64 session = w.newSession();
    // Without a speech model the switch cannot be turned on, so the page is opened with it off.
    w.configure(60000, 1000, QString());
    auto page = w.open(session, false);
    QVERIFY(!page->ttsAvailable());
    QVERIFY(!page->ttsSwitchEnabled());
    QCOMPARE(page->ttsTooltip(), QStringLiteral("TTS requires the OpenAI or SiliconFlow API."));
    page->setLiveTtsEnabled(true);
    QVERIFY(!page->liveTtsEnabled());

    // The open page has to follow a change of the settings without being opened again.
    w.configure();
    QTRY_VERIFY(page->ttsSwitchEnabled());
    QCOMPARE(page->ttsTooltip(), QString());
    page->setLiveTtsEnabled(true);
    QVERIFY(page->liveTtsEnabled());
    // Busy: the switch is disabled.
    w.provider.chat().queue(ChatScript::deltas({str(kLearnCont)}));
    page->setInputText(QStringLiteral("hi"));
    page->pressSend();
    QVERIFY(!page->ttsSwitchEnabled());
    spinUntil([&] { return !page->isSending(); });
    (void)runTask(page->liveSpeech()._stopLiveTts());
    // Speech output gone: the switch turns off by itself.
    w.configure(60000, 1000, QStringLiteral(" "));
    QTRY_VERIFY(!page->liveTtsEnabled());
    QVERIFY(!page->ttsSwitchEnabled());
}

void TestLiveSpeech::speechGoesAway_data()
{
    QTest::addColumn<QString>("providerId"); // empty: none stored
    QTest::addColumn<QString>("baseUrl");    // empty: the stand-in
    QTest::addColumn<QString>("ttsModel");
    QTest::addColumn<QString>("sttModel");
    QTest::addColumn<bool>("speechOut");
    QTest::addColumn<bool>("speechIn");
    QTest::newRow("blank speech model: only the switch goes")
        << "openai" << "" << " " << "whisper-1" << false << true;
    QTest::newRow("blank transcription model: only the microphone goes")
        << "openai" << "" << "tts-1" << "" << true << false;
    QTest::newRow("another provider: both go")
        << "deepseek" << "https://api.deepseek.com" << "tts-1" << "whisper-1" << false << false;
    // No provider id and an address that is not recognised: both models are set, but that does not
    // make speech available.
    QTest::newRow("an unknown endpoint: both go")
        << "" << "http://127.0.0.1:9/custom/v1" << "tts-1" << "whisper-1" << false << false;
    // Without a provider id the address decides. This one is recognised, so speech works in both
    // directions.
    QTest::newRow("siliconflow by its address keeps both")
        << "" << "https://api.siliconflow.cn/v1" << "voice" << "asr" << true << true;
}

void TestLiveSpeech::speechGoesAway()
{
    QFETCH(QString, providerId);
    QFETCH(QString, baseUrl);
    QFETCH(QString, ttsModel);
    QFETCH(QString, sttModel);
    QFETCH(bool, speechOut);
    QFETCH(bool, speechIn);
    World &w = *world;
    const qint64 session = w.newSession();
    w.configure();
    // Starts from a state where both directions work, which configure() alone does not give
    // because it clears the transcription model.
    SettingsUpdate both = updateFrom(*w.f.app->settings()->settings());
    both.sttModel = QStringLiteral("whisper-1");
    w.f.app->settings()->update(both);
    auto page = w.open(session, false);
    QTRY_VERIFY(page->sttAvailable());
    page->setLiveTtsEnabled(true);
    QVERIFY(page->liveTtsEnabled());
    // Read again from the current settings, so that only the fields of this row differ from the
    // working state.
    SettingsUpdate u = updateFrom(*w.f.app->settings()->settings());
    u.providerId = providerId.isEmpty() ? std::nullopt : std::optional<QString>(providerId);
    if (!baseUrl.isEmpty())
        u.baseUrl = baseUrl;
    u.ttsModel = ttsModel;
    u.sttModel = sttModel;
    w.f.app->settings()->update(u);
    // Where the microphone stays available this holds at once, perhaps before the change has
    // arrived. The checks on speech output therefore wait for themselves.
    QTRY_COMPARE(page->micTooltip(), speechIn ? QStringLiteral("Record voice")
                                              : QStringLiteral("STT requires the OpenAI or SiliconFlow API."));
    QCOMPARE(page->sttAvailable(), speechIn);
    // Gone speech output turns the switch off; otherwise it stays as it was.
    QTRY_COMPARE(page->liveTtsEnabled(), speechOut);
    QCOMPARE(page->ttsSwitchEnabled(), speechOut);
    QCOMPARE(page->ttsTooltip(),
             speechOut ? QString() : QStringLiteral("TTS requires the OpenAI or SiliconFlow API."));
    page->setLiveTtsEnabled(false);
    w.configure();
}

void TestLiveSpeech::refreshEndsTheEarlierSpeech()
{
    // A new answer from Refresh ends the speech of the previous one and is
    // spoken itself.
    World &w = *world;
    const qint64 session = w.newSession();
    auto page = w.open(session);
    QSignalSpy committed(&page->liveSpeech(), &TutorLiveSpeech::committed);
    const qint64 firstAnswer = w.speakTurn(*page);
    w.player().advanceTo(100);
    QVERIFY(page->liveSpeech().ttsPlaying());
    // Taken while the first answer sounds, so that the wait below is for the chunk of the
    // refreshed one.
    const int before = w.plays();
    w.provider.chat().queue(ChatScript::deltas({str(kLearnCont)}));
    page->runMessageAction(firstAnswer, QStringLiteral("refresh"));
    // Checked directly after the action: the old speech has to end when the refresh begins, not
    // when the new answer arrives.
    QVERIFY(!page->liveSpeech().ttsPlaying());
    spinUntil([&] { return !page->isSending() && w.plays() > before; });
    QVERIFY(w.plays() > before);
    const qint64 refreshed = w.db().getMessagesForSession(session).back().id;
    QVERIFY(refreshed != firstAnswer);
    // Ending the speech early must not leave the earlier row with only the part revealed so far.
    QCOMPARE(World::shown(*page, firstAnswer), kLearnText);
    w.player().advanceTo(100);
    w.player().complete();
    // One commit for two answers: the first was replaced before it was complete and does not
    // report, so only the refreshed one does.
    QTRY_COMPARE(committed.count(), 1);
    QCOMPARE(w.commitLines(session), 1);
}

// ---- the page file ------------------------------------------------------------------------------------

void TestLiveSpeech::pageView()
{
    World &w = *world;
    // Long enough for a partly revealed text: after 1200 ms and the lead of 1000, 2200 / 6000 of
    // 21 gives 7 tokens.
    w.player().knownDuration = 6000ms;
    const QUrl url(QStringLiteral("qrc:/qt/qml/Brightlore/pages/ChatSessionPage.qml"));
    const QString folder = qEnvironmentVariable("BRIGHTLORE_SCREENSHOT_DIR");
    auto shot = [&](const PageView &view, const QString &name) {
        // Pictures are saved only when the environment names a folder. The checks run either way.
        if (folder.isEmpty())
            return;
        grabFrameShowing(view.window.get(), frameHasContent).save(QStringLiteral("%1/%2.png").arg(folder, name));
    };
    for (const QString &language : {QStringLiteral("en"), QStringLiteral("zh")}) {
        // Set before the page is created, so that it is built in this language.
        w.f.l10n.setLocale(QLocale(language));
        const qint64 session = w.newSession();
        PageView view(w.f.l10n, url,
                      QVariantMap{{"sessionId", session},
                                  {"courseVersion", QVariant::fromValue(w.version)},
                                  {"node", QVariant::fromValue(w.node)},
                                  {"readOnly", false}},
                      QSize(1280, 800));
        auto *controller = view.page->property("controller").value<ChatSessionPage *>();
        QVERIFY(controller);
        // The page makes its own controller here and World::open is not used, so the clock has to
        // be set by hand, before any speech begins.
        controller->liveSpeech().setTimerSource(w.clock);
        spinUntil([&] { return !controller->isLoading(); });
        auto *toggle = view.find<QQuickItem>(QStringLiteral("tts_switch"));
        QVERIFY(toggle->isVisible());
        QVERIFY(toggle->isEnabled());
        QVERIFY(!view.find<QQuickItem>(QStringLiteral("tts_preparing"))->isVisible());
        QVERIFY(!view.find<QQuickItem>(QStringLiteral("tts_pause_button"))->isEnabled());
        // Speech is turned on by a click, unlike in the tests above, to check that the control of
        // the page is connected to its controller.
        view.click(QStringLiteral("tts_switch"));
        QTRY_VERIFY(controller->liveTtsEnabled());

        const qint64 answer = w.speakTurn(*controller);
        QTRY_VERIFY(view.find<QQuickItem>(QStringLiteral("tts_preparing"))->isVisible());
        QVERIFY(view.find<QQuickItem>(QStringLiteral("tts_stop_button"))->isEnabled());
        // The notice stands level with the buttons of its row.
        auto middle = [&](const char *name) {
            auto *item = view.find<QQuickItem>(QString::fromLatin1(name));
            return item->mapToScene(QPointF(0, item->height() / 2)).y();
        };
        // Compares the vertical centres in scene coordinates, because the two items may differ in
        // height and parent.
        QTRY_COMPARE(middle("tts_preparing"), middle("summary_button"));
        shot(view, QStringLiteral("live_speech_preparing_") + language);

        w.player().advanceTo(100);
        w.clock.advance(1200ms);
        QTRY_VERIFY(!view.find<QQuickItem>(QStringLiteral("tts_preparing"))->isVisible());
        QVERIFY(view.find<QQuickItem>(QStringLiteral("tts_pause_button"))->isEnabled());
        QVERIFY(World::shown(*controller, answer).size() < kLearnText.size());
        shot(view, QStringLiteral("live_speech_speaking_") + language);

        view.click(QStringLiteral("tts_pause_button"));
        QTRY_VERIFY(controller->ttsPaused());
        shot(view, QStringLiteral("live_speech_paused_") + language);
        // The speech group at the compact width: every control still shown
        // inside the window.
        view.window->resize(480, 800);
        // The page is sized separately from its window, so both have to be changed, here and on
        // the way back.
        view.page->setSize(QSizeF(480, 800));
        QTRY_VERIFY(view.find<QQuickItem>(QStringLiteral("chat_message_list"))->property("compact").toBool());
        for (const char *name : {"tts_switch", "tts_pause_button", "tts_stop_button"}) {
            auto *item = view.find<QQuickItem>(QString::fromLatin1(name));
            QVERIFY2(item->isVisible(), name);
            auto box = [item] { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); };
            // The layout settles through the event loop, so the position is measured anew at each
            // try.
            QTRY_VERIFY2(box().left() >= 0 && box().right() <= 480, name);
        }
        shot(view, QStringLiteral("live_speech_paused_compact_") + language);
        view.window->resize(1280, 800);
        view.page->setSize(QSizeF(1280, 800));
        view.click(QStringLiteral("tts_pause_button"));
        QTRY_VERIFY(!controller->ttsPaused());
        view.click(QStringLiteral("tts_stop_button"));
        QTRY_VERIFY(controller->liveSpeech().finalWriteDone());
        QTRY_COMPARE(World::shown(*controller, answer), kLearnText);
        view.click(QStringLiteral("tts_switch"));
        QTRY_VERIFY(!controller->liveTtsEnabled());
    }
    // Other tests compare English tooltips and notices, so the language must not stay Chinese.
    w.f.l10n.setLocale(QLocale(QStringLiteral("en")));
}

// The speaker is set up when live speech is switched on and again as each
// answer starts, before its first chunk is loaded; without live speech, not.
void TestLiveSpeech::speakerIsReadyBeforeTheFirstChunk()
{
    World &w = *world;
    w.configure();
    const qint64 session = w.newSession();
    auto page = w.open(session, false);
    // Clearing the calls also sets plays() back to 0, which is why this test can wait for one play
    // without a baseline.
    w.player().calls.clear();
    // With the switch off, starting an answer must leave the speaker alone.
    page->liveSpeech()._prepareTts();
    QVERIFY(!w.player().calls.contains(QStringLiteral("prepare")));

    page->setLiveTtsEnabled(true);
    QCOMPARE(w.player().calls, QStringList{QStringLiteral("prepare")});
    // Removes the "prepare" from the switch, so that the one found below can only come from the
    // start of the answer.
    w.player().calls.clear();
    const qint64 answer = w.addMessage(session, QString());
    TutorLiveSpeech &speech = page->liveSpeech();
    speech._prepareTts();
    speech._handleAssistantMessageCreated(answer);
    speech._handleTtsChunk(kLearnText);
    // init's delay of 60 seconds still applies and the clock does not move, so it is the end that
    // releases the chunk.
    speech._flushTts();
    QVERIFY(w.waitForPlays(1));
    const QStringList calls = w.player().calls;
    // indexOf gives -1 if there was no "prepare" at all, which the check below rules out before it
    // compares the positions.
    const qsizetype prepared = calls.indexOf(QStringLiteral("prepare"));
    const auto firstLoad = std::find_if(calls.begin(), calls.end(), [](const QString &c) { return c.startsWith(u"load "); });
    QVERIFY2(prepared >= 0 && firstLoad != calls.end() && prepared < firstLoad - calls.begin(),
             qPrintable(calls.join(u',')));
    (void)page->liveSpeech()._stopLiveTts();
}

// Creates the application object, then runs the slots. The moc output has to be included after it
// because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(TestLiveSpeech)
#include "tst_live_speech.moc"
