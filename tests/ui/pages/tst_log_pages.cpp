/*
 * Tests the two log pages: the one listing stored language-model calls and the one listing speech
 * log lines. The model-call tests insert rows into the database of a LogWorld, build a page, wait
 * for it to load and compare its entries, groups and detail lines. The speech tests feed hand-made
 * entries straight to the grouping function, and one writes a log file for the page to read. Texts
 * are encrypted for whichever user the shared crypto service has active at that moment, so a user
 * must be activated or signed in before a text is encrypted, and the viewer must be signed in
 * before the page loads.
 */
#include "security/password_hasher.h"
#include "services/shell/log_crypto_service.h"
#include "services/speech/tts_log_repository.h"
#include "ui/pages/settings/settings_world.h"
#include "support/fake_backend_server.h"
#include "ui/pages/llm_logs_page.h"
#include "ui/pages/tts_logs_page.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {
// One instance serves the whole process. The user set by an activate or a sign-in stays in force
// until something replaces or clears it, which is why init() and cleanup() both clear it.
LogCryptoService &crypto() { return LogCryptoService::instance(); }

// The tests fill this by position, {prompt, teacher, student, response}, so the order of the
// fields matters. Leaving out the fourth gives "answer", while passing std::nullopt there stores a
// missing response.
struct Call {
    QString prompt;
    std::optional<qint64> teacher;
    std::optional<qint64> student;
    std::optional<QString> response = QStringLiteral("answer");
    QDateTime at = QDateTime(QDate(2026, 3, 1), QTime(9, 5, 7));
};

// Stores prompt and response exactly as given. Callers encrypt them beforehand, under the key the
// row is meant to carry, or pass plain text on purpose.
void addCall(AppDatabase &db, const Call &call)
{
    // Gives the rows different call hashes, h1, h2 and so on. The count runs on across tests and
    // databases, so no test may expect a particular value.
    static int n = 0;
    auto c = LlmCallsCompanion::insert(QStringLiteral("h%1").arg(++n), QStringLiteral("learn_init"), call.prompt,
                                       QStringLiteral("model-x"), QStringLiteral("https://llm.invalid/v1"),
                                       QStringLiteral("LIVE_RECORD"));
    c.teacherId = call.teacher;
    c.studentId = call.student;
    c.responseText = call.response;
    c.createdAt = call.at;
    db.insert(c);
}

// Processes events until loading() turns false, for any page type that has such a method. A
// timeout records a failure and returns from this helper.
template <typename Page>
void waitLoaded(Page &page)
{
    QTRY_VERIFY_WITH_TIMEOUT(!page.loading(), kHangLimitMs);
}

// Sorted, so comparisons don't depend on the page's order. Expected lists must therefore be
// written in sorted order too.
QStringList prompts(const LlmLogsPage &page)
{
    QStringList out;
    for (const LlmLogEntry &e : page.entries())
        out << e.renderedPrompt;
    out.sort();
    return out;
}

QStringList texts(const QVariantList &lines)
{
    QStringList out;
    for (const QVariant &line : lines)
        out << line.toMap().value("text").toString();
    return out;
}

// Teacher tina and student sam, known to the backend and signed in once so
// that both have local rows.
struct LogWorld {
    // Declared before the world that is built on its address, so it is destroyed after it.
    FakeBackendServer backend;
    // Held by pointer so that both accounts exist on the backend before the world is built.
    std::unique_ptr<SettingsWorld> world;
    // Local row ids, read from the signed-in user. They are the ids that the log rows refer to.
    qint64 tina = 0, sam = 0;
    LogWorld()
    {
        backend.addAccount("tina", "tp", "teacher");
        backend.addAccount("sam", "sp", "student");
        world = std::make_unique<SettingsWorld>(backend.baseUrl());
        signIn("sam", "sp");
        sam = world->auth->currentUser()->id;
        signIn("tina", "tp");
        tina = world->auth->currentUser()->id;
        // Leaves nobody signed in, so a test picks its own viewer with signIn().
        runTask(world->auth->logout());
    }
    // Switches users: whoever is signed in is logged out first. A refused login ends the whole
    // run, because the callers go on to use the current user without checking.
    void signIn(const QString &name, const QString &password)
    {
        if (world->auth->isSignedIn())
            runTask(world->auth->logout());
        if (!runTask(world->auth->login(name, password)))
            qFatal("sign-in failed");
    }
    AppDatabase &db() { return world->db(); }
};

// Builds an entry on a fixed day. A null snippet leaves the field unset, which is a different case
// from a blank one such as "  ".
TtsLogEntry ttsEntry(const char *time, const char *snippet, std::optional<qint64> session = 1,
                     const char *event = "response", std::optional<qint64> status = std::nullopt)
{
    TtsLogEntry e;
    const QString text = QString::fromLatin1(time);
    // A dot in the time selects the format with milliseconds: "10:02:00.900" needs it, "10:00:05"
    // does not.
    const QString format = text.contains(QLatin1Char('.')) ? QStringLiteral("HH:mm:ss.zzz") : QStringLiteral("HH:mm:ss");
    e.createdAt = QDateTime(QDate(2026, 3, 1), QTime::fromString(text, format));
    // Qt::ISODate drops milliseconds, so for 10:02:00.900 this text ends in 10:02:00 while
    // createdAt keeps the fraction.
    e.createdAtText = e.createdAt.toString(Qt::ISODate);
    e.event = QString::fromLatin1(event);
    if (snippet)
        e.textSnippet = QString::fromUtf8(snippet);
    e.sessionId = session;
    e.statusCode = status;
    return e;
}
} // namespace

class TestLogPages : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this before every data row as well. The shared role world therefore survives
    // from row to row of llmRoleFilter and is dropped as soon as another test starts.
    void init()
    {
        crypto().clear();
        if (QLatin1String(QTest::currentTestFunction()) != QLatin1String("llmRoleFilter"))
            m_roleWorld.reset();
    }
    // Needed when llmRoleFilter is the last test to run, for instance when it is selected alone,
    // since no later init() then drops the world.
    void cleanupTestCase() { m_roleWorld.reset(); }
    void cleanup() { crypto().clear(); }
    void llmRoleFilter_data();
    void llmRoleFilter();
    void llmGroupsAndDetails();
    void llmLabelsOfAStudent();
    void ttsGrouping_data();
    void ttsGrouping();
    void ttsGroupSummaryAndStatus();
    void ttsPageReadsOwnLines();

private:
    LogWorld &roleWorld();
    // The records of the role filter, built once: its rows differ only in who
    // signs in, and each build costs several slow key derivations.
    std::unique_ptr<LogWorld> m_roleWorld;
};

void TestLogPages::llmRoleFilter_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QStringList>("shown");
    // Tina gets the rows that name her as teacher and whose texts open with her key or were stored
    // plain. A prompt or response under another user's key keeps a row out, and so does being
    // named as its student.
    QTest::newRow("teacher") << "tina" << QStringList{"first", "no response", "plain old record"};
    // This row names tina as its teacher as well, but its prompt is under sam's key, so it belongs
    // in his list and not in hers.
    QTest::newRow("student") << "sam" << QStringList{"sam's call"};
    QTest::newRow("administrator") << "admin" << QStringList{};
    // An empty name means that no one signs in. The load must still end, with no error and no
    // entries.
    QTest::newRow("nobody") << "" << QStringList{};
}

// Builds the world on the first call and returns the same one afterwards, in whatever state the
// previous row left it. The caller therefore has to end an earlier sign-in itself.
LogWorld &TestLogPages::roleWorld()
{
    if (m_roleWorld)
        return *m_roleWorld;
    m_roleWorld = std::make_unique<LogWorld>();
    LogWorld &w = *m_roleWorld;
    AppDatabase &db = w.db();
    // Olga has a local row but no backend account. She never signs in and is there to own a key
    // that differs from tina's and sam's.
    const qint64 other = db.createUser(QStringLiteral("olga"), PasswordHasher::make("op"), QStringLiteral("teacher"));
    const qint64 tina = w.tina, sam = w.sam;
    // One key derivation per user: they are slow on purpose.
    crypto().activate(QStringLiteral("op"), QStringLiteral("teacher"), other);
    // Captures no user: the key is the one active when it is called. forTina below has the same
    // body and differs just by the activate before it.
    const auto forOlga = [](const char *t) { return crypto().encryptForCurrentUser(QString::fromUtf8(t)); };
    // All of olga's texts are made here, before the next activate replaces her key.
    const QString olgas = forOlga("olga's"), foreignKey = forOlga("foreign key"), x = forOlga("x");
    crypto().activate(QStringLiteral("sp"), QStringLiteral("student"), sam);
    const QString samsCall = crypto().encryptForCurrentUser(QStringLiteral("sam's call"));
    crypto().activate(QStringLiteral("tp"), QStringLiteral("teacher"), tina);
    const auto forTina = [](const char *t) { return crypto().encryptForCurrentUser(QString::fromUtf8(t)); };
    addCall(db, {olgas, other, std::nullopt});
    // The teacher column names tina, but the prompt is under olga's key: a matching id alone must
    // not show the row.
    addCall(db, {foreignKey, tina, std::nullopt});
    addCall(db, {forTina("first"), tina, std::nullopt});
    // Plain text without the "enc:v1:" prefix is expected in tina's list. The damaged record below
    // has the prefix but cannot be opened, and it is left out.
    addCall(db, {QStringLiteral("plain old record"), tina, std::nullopt});
    addCall(db, {QStringLiteral("student side"), std::nullopt, tina});
    addCall(db, {QStringLiteral("enc:v1:%%%"), tina, std::nullopt}); // damaged
    // The explicit std::nullopt replaces the default "answer". A missing response must not hide a
    // readable prompt.
    addCall(db, {forTina("no response"), tina, std::nullopt, std::nullopt});
    // The reverse of the missing response: the prompt opens with tina's key, but the response is
    // under olga's, and that keeps the row out.
    addCall(db, {forTina("foreign response"), tina, std::nullopt, x});
    addCall(db, {samsCall, tina, sam});
    // Tina's key was the last one active. Without this it would still be in force after the build.
    crypto().clear();
    return w;
}

void TestLogPages::llmRoleFilter()
{
    QFETCH(QString, user);
    QFETCH(QStringList, shown);

    LogWorld &w = roleWorld();
    // What an earlier row signed in ends before this row's user comes in.
    if (w.world->auth->isSignedIn())
        runTask(w.world->auth->logout());
    crypto().clear();
    if (user == QLatin1String("admin"))
        w.signIn(QStringLiteral("admin"), QStringLiteral("admin pw"));
    else if (!user.isEmpty())
        w.signIn(user, user == QLatin1String("tina") ? QStringLiteral("tp") : QStringLiteral("sp"));

    LlmLogsPage page;
    // The page starts loading in its constructor. Were loading() false here, waitLoaded() would
    // return at once and the checks would see an unfilled page.
    QVERIFY(page.loading());
    waitLoaded(page);
    QCOMPARE(page.errorText(), QString());
    QCOMPARE(prompts(page), shown);
    QCOMPARE(page.empty(), shown.isEmpty());
}

// Follows the page's tree from teacher to student to date to entry, then passes an entry's "index"
// to detailLines(). Three calls feed it: two without a student, on either side of midnight, and
// one with sam that has every optional detail checked below.
void TestLogPages::llmGroupsAndDetails()
{
    LogWorld w;
    AppDatabase &db = w.db();
    w.signIn(QStringLiteral("tina"), QStringLiteral("tp"));
    // Signing in has already activated tina's key, so no activate is needed before encrypting.
    Call late{crypto().encryptForCurrentUser("late"), w.tina, std::nullopt};
    late.at = QDateTime(QDate(2026, 3, 1), QTime(23, 59, 59));
    addCall(db, late);
    Call early{crypto().encryptForCurrentUser("early"), w.tina, std::nullopt};
    // Two seconds after the late call but on the next day, so the two must land under different
    // dates: grouping goes by calendar day, not by distance in time.
    early.at = QDateTime(QDate(2026, 3, 2), QTime(0, 0, 1));
    addCall(db, early);
    auto c = LlmCallsCompanion::insert(QStringLiteral("hash-9"), QStringLiteral("review_init"),
                                       crypto().encryptForCurrentUser("the prompt"), QStringLiteral("gpt-x"),
                                       QStringLiteral("https://llm.invalid/v1"), QStringLiteral("LIVE"));
    c.teacherId = w.tina;
    c.studentId = w.sam;
    // False shows as ERROR in the subtitle. Rows from addCall() leave the field unset and show
    // UNKNOWN.
    c.parseValid = false;
    c.parseError = crypto().encryptForCurrentUser("bad json");
    c.kpKey = QStringLiteral("1.2");
    c.action = QStringLiteral("hint");
    c.latencyMs = 850;
    c.createdAt = QDateTime(QDate(2026, 3, 1), QTime(9, 5, 7));
    db.insert(c);

    LlmLogsPage page;
    waitLoaded(page);
    const QVariantList teachers = page.groups();
    QCOMPARE(teachers.size(), 1);
    const QVariantMap teacher = teachers.at(0).toMap();
    QCOMPARE(teacher.value("label").toString(), QStringLiteral("Teacher: tina"));
    const QVariantList students = teacher.value("students").toList();
    QCOMPARE(students.size(), 2);
    // Newest first: the two calls without a student, on two days.
    const QVariantMap none = students.at(0).toMap();
    QCOMPARE(none.value("label").toString(), QStringLiteral("Student: None"));
    const QVariantList dates = none.value("dates").toList();
    QCOMPARE(dates.size(), 2);
    QCOMPARE(dates.at(0).toMap().value("label").toString(), QStringLiteral("2026-03-02"));
    QCOMPARE(dates.at(1).toMap().value("label").toString(), QStringLiteral("2026-03-01"));
    const QVariantMap lateRow = dates.at(1).toMap().value("entries").toList().at(0).toMap();
    QCOMPARE(lateRow.value("title").toString(), QStringLiteral("23:59:59 • learn_init"));
    QCOMPARE(lateRow.value("subtitle").toString(), QStringLiteral("model-x • LIVE_RECORD • UNKNOWN"));
    QCOMPARE(students.at(1).toMap().value("label").toString(), QStringLiteral("Student: sam"));

    // A NULL latency shows 0; no KP or action lines without them.
    const QStringList lateLines = texts(page.detailLines(lateRow.value("index").toInt()));
    QCOMPARE(lateLines.at(0), QStringLiteral("Time: 2026-03-01T23:59:59.000"));
    QCOMPARE(lateLines.at(5), QStringLiteral("Latency: 0 ms"));
    QVERIFY(!lateLines.join('\n').contains("KP: "));
    // Nine lines come first, Time to Student, at positions 0 to 8. A KP and an action line would
    // push the prompt heading from 9 to 11.
    QCOMPARE(lateLines.mid(9), (QStringList{"Rendered prompt:", "late", "Response:", "answer"}));

    const QVariantMap hintRow =
        students.at(1).toMap().value("dates").toList().at(0).toMap().value("entries").toList().at(0).toMap();
    QCOMPARE(hintRow.value("subtitle").toString(), QStringLiteral("gpt-x • LIVE • ERROR"));
    // This call stored no response, so its heading is followed by an empty line. The parse error
    // section appears here because the row has one; the late call's lines end with its response.
    QCOMPARE(texts(page.detailLines(hintRow.value("index").toInt())),
             (QStringList{"Time: 2026-03-01T09:05:07.000", "Prompt: review_init", "Mode: LIVE", "Model: gpt-x",
                          "Base URL: https://llm.invalid/v1", "Latency: 850 ms", "Call hash: hash-9", "Teacher: tina",
                          "Student: sam", "KP: 1.2", "Action: hint", "Rendered prompt:", "the prompt", "Response:", "",
                          "Parse error:", "bad json"}));

    // Chinese texts.
    w.world->l10n.setLocale(QLocale(QLocale::Chinese));
    // The new language is checked after a reload. waitLoaded() can wait for that reload only if
    // refresh() has already set loading() when it returns.
    page.refresh();
    waitLoaded(page);
    QCOMPARE(page.groups().at(0).toMap().value("students").toList().at(0).toMap().value("label").toString(),
             QStringLiteral("学生：无"));
    // The index was taken before the refresh. It still fits because the same rows load in the same
    // order.
    QCOMPARE(texts(page.detailLines(lateRow.value("index").toInt())).at(5), QStringLiteral("耗时：0 毫秒"));
}

void TestLogPages::llmLabelsOfAStudent()
{
    LogWorld w;
    w.signIn(QStringLiteral("sam"), QStringLiteral("sp"));
    // No user has the id 9999, so the label falls back to the number. The row below has no teacher
    // id at all and gets "Unknown".
    addCall(w.db(), {crypto().encryptForCurrentUser("orphan"), 9999, w.sam});
    addCall(w.db(), {crypto().encryptForCurrentUser("no teacher"), std::nullopt, w.sam});
    LlmLogsPage page;
    waitLoaded(page);
    QStringList labels;
    for (const QVariant &t : page.groups())
        labels << t.toMap().value("label").toString();
    labels.sort();
    QCOMPARE(labels, (QStringList{"Teacher: #9999", "Teacher: Unknown"}));

    // An unreadable database fails the load with its text.
    w.db().execute(QStringLiteral("DROP TABLE llm_calls"), {}, {QStringLiteral("llm_calls")});
    page.refresh();
    waitLoaded(page);
    QVERIFY(!page.errorText().isEmpty());
    // Two entries were showing before the failed reload, so they must be dropped and not left
    // beside the error.
    QVERIFY(page.empty());
}

// Entries are listed newest first, and the sizes are those of the resulting groups in the same
// order.
void TestLogPages::ttsGrouping_data()
{
    QTest::addColumn<std::vector<TtsLogEntry>>("entries");
    QTest::addColumn<QList<int>>("sizes");

    QTest::newRow("three within the window of the newest")
        << std::vector<TtsLogEntry>{ttsEntry("10:01:30", "hi"), ttsEntry("10:00:05", "hi"), ttsEntry("10:00:00", "hi")}
        << QList<int>{3};
    // Measured from 10:02:01, the next two are 31 and 116 seconds away and join. 10:00:00 is 121
    // seconds away and starts a new group, although its neighbour is just 5 seconds from it.
    QTest::newRow("the window runs from the group's first entry")
        << std::vector<TtsLogEntry>{ttsEntry("10:02:01", "hi"), ttsEntry("10:01:30", "hi"), ttsEntry("10:00:05", "hi"),
                                    ttsEntry("10:00:00", "hi")}
        << QList<int>{3, 1};
    QTest::newRow("exactly 120 seconds joins")
        << std::vector<TtsLogEntry>{ttsEntry("10:02:00", "hi"), ttsEntry("10:00:00", "hi")} << QList<int>{2};
    // Cut to whole seconds this would be 120 and would join, so the fraction has to count.
    QTest::newRow("120.9 seconds stay apart")
        << std::vector<TtsLogEntry>{ttsEntry("10:02:00.900", "hi"), ttsEntry("10:00:00.000", "hi")} << QList<int>{1, 1};
    // Equal blank texts a second apart still don't join: without a real snippet nothing shows that
    // two lines belong to the same speech.
    QTest::newRow("blank and missing snippets stay alone")
        << std::vector<TtsLogEntry>{ttsEntry("10:00:03", "  "), ttsEntry("10:00:02", "  "), ttsEntry("10:00:01", nullptr),
                                    ttsEntry("10:00:00", nullptr)}
        << QList<int>{1, 1, 1, 1};
    QTest::newRow("two sessions")
        << std::vector<TtsLogEntry>{ttsEntry("10:00:01", "hi", 1), ttsEntry("10:00:00", "hi", 2)} << QList<int>{1, 1};
    // Two unset sessions count as equal, and " hi " matches "hi", so surrounding spaces are
    // ignored.
    QTest::newRow("no session twice joins")
        << std::vector<TtsLogEntry>{ttsEntry("10:00:01", "hi", std::nullopt), ttsEntry("10:00:00", " hi ", std::nullopt)}
        << QList<int>{2};
    // The two "hi" lines are within the window, but a group takes in neighbours only, so "bye"
    // separates them.
    QTest::newRow("another text in between")
        << std::vector<TtsLogEntry>{ttsEntry("10:00:02", "hi"), ttsEntry("10:00:01", "bye"), ttsEntry("10:00:00", "hi")}
        << QList<int>{1, 1, 1};
}

void TestLogPages::ttsGrouping()
{
    QFETCH(std::vector<TtsLogEntry>, entries);
    QFETCH(QList<int>, sizes);
    QList<int> got;
    // The grouping function is static, so neither a page nor a log file is needed.
    for (const TtsLogGroup &g : TtsLogsPage::_groupEntries(entries))
        got << int(g.entries.size());
    QCOMPARE(got, sizes);
}

void TestLogPages::ttsGroupSummaryAndStatus()
{
    // Newest first, as the reader delivers them.
    const auto groups = TtsLogsPage::_groupEntries({ttsEntry("10:00:09", "hi", 1, "response"),
                                                    ttsEntry("10:00:05", "hi", 1, "error", 200),
                                                    ttsEntry("10:00:00", "hi", 1, "error")});
    QCOMPARE(groups.size(), size_t(1));
    const TtsLogGroup &g = groups.front();
    // Read from oldest to newest, although the entries came in newest first. The two errors are
    // named once.
    QCOMPARE(g.eventSummary(), QStringLiteral("error → response"));
    QCOMPARE(g.statusCode(), std::optional<qint64>(200)); // the newest has none
    // The ordered entries start with the oldest, 10:00:00, while the group's own time is that of
    // its newest, 10:00:09.
    QCOMPARE(g.orderedEntries().front().createdAt.time(), QTime(10, 0, 0));
    QCOMPARE(g.time.time(), QTime(10, 0, 9));
    QCOMPARE(g.snippet, std::optional<QString>(QStringLiteral("hi")));

    const auto none = TtsLogsPage::_groupEntries({ttsEntry("10:00:00", "x", 1, "error")});
    QVERIFY(!none.front().statusCode());
}

void TestLogPages::ttsPageReadsOwnLines()
{
    LogWorld w;
    w.signIn(QStringLiteral("sam"), QStringLiteral("sp"));
    AppDatabase &db = w.db();
    const qint64 sam = w.sam;
    const qint64 teacher = db.createUser(QStringLiteral("tom"), PasswordHasher::make("x"), QStringLiteral("teacher"));
    const qint64 course = db.createCourseVersion(teacher, QStringLiteral("Maths"), std::nullopt, 1, QString());
    const qint64 session = db.insert(ChatSessionsCompanion::insert(sam, course, QStringLiteral("1.1")));

    // Activates the owner's key before encrypting, so the line opens for that owner alone, and
    // leaves that owner active. Without a status the line becomes an "error" with no status_code
    // key; with one it is a "response".
    const auto line = [&](const char *at, const QString &message, std::optional<int> status, const QString &password,
                          qint64 owner, const QString &role) {
        crypto().activate(password, role, owner);
        QJsonObject o;
        o.insert("log_version", 2);
        o.insert("created_at", QString::fromLatin1(at));
        o.insert("event", status ? "response" : "error");
        o.insert("message_enc", crypto().encryptForCurrentUser(message));
        if (status)
            o.insert("status_code", *status);
        o.insert("base_url_enc", crypto().encryptForCurrentUser("https://api.openai.com/v1"));
        o.insert("model_enc", crypto().encryptForCurrentUser("tts-1"));
        // Stored empty and unencrypted; the expected details have no voice line.
        o.insert("voice_enc", "");
        o.insert("text_snippet_enc", crypto().encryptForCurrentUser("hello"));
        o.insert("session_id", session);
        o.insert("teacher_id", teacher);
        o.insert("student_id", sam);
        o.insert("owner_user_id", owner);
        o.insert("owner_role", role);
        return QJsonDocument(o).toJson(QJsonDocument::Compact);
    };
    QByteArray file;
    file += line("2026-01-02T03:04:05.123456", "first try", std::nullopt, "sp", sam, "student") + "\n";
    file += line("2026-01-02T03:04:06", "teacher's line", 200, "x", teacher, "teacher") + "\r\n"; // not readable
    file += line("2026-01-02T03:04:07", "spoken", 200, "sp", sam, "student") + "\n";
    // line() leaves its last owner active. Setting sam here keeps the page's load independent of
    // the order of the lines above.
    crypto().activate(QStringLiteral("sp"), QStringLiteral("student"), sam);
    // The path comes from the repository, so the test writes where the page will read.
    QFile out(w.world->services->ttsLogRepository().resolveFile());
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(file);
    out.close();

    TtsLogsPage page;
    waitLoaded(page);
    QCOMPARE(page.errorText(), QString());
    const QVariantList rows = page.rows();
    // Sam's two lines share session and snippet and are two seconds apart, so they form one row.
    // The teacher's line between them is left out without splitting them.
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.at(0).toMap().value("title").toString(), QStringLiteral("TTS error → response - 03:04:07"));
    QCOMPARE(rows.at(0).toMap().value("subtitle").toString(), QStringLiteral("Status: 200"));
    QCOMPARE(texts(page.detailLines(0)),
             (QStringList{"Time: 2026-01-02T03:04:07", "Event: error → response", "Status: 200", "Model: tts-1",
                          "Base URL: https://api.openai.com/v1", QStringLiteral("Session ID: %1").arg(session), "Message",
                          "[03:04:05] error (Unknown) first try", "[03:04:07] response (200) spoken", "Text snippet",
                          "hello"}));

    // The first entry's time as stored, fractional seconds kept.
    QVERIFY(out.open(QIODevice::WriteOnly));
    // Opening with WriteOnly empties the file first, so this is the one line left in it.
    out.write(line("2026-01-02T03:04:05.123456", "alone", std::nullopt, "sp", sam, "student") + "\n");
    out.close();
    page.refresh();
    waitLoaded(page);
    QCOMPARE(texts(page.detailLines(0)).at(0), QStringLiteral("Time: 2026-01-02T03:04:05.123456"));
    QCOMPARE(texts(page.detailLines(0)).at(2), QStringLiteral("Status: Unknown"));

    // The administrator reads no lines.
    w.signIn(QStringLiteral("admin"), QStringLiteral("admin pw"));
    // The file still holds sam's line; it must vanish from the page without counting as an error.
    page.refresh();
    waitLoaded(page);
    QVERIFY(page.rows().isEmpty());
    QCOMPARE(page.errorText(), QString());
}

QTEST_MAIN(TestLogPages)
#include "tst_log_pages.moc"
