// A whole tutoring session through the service container: a loaded course,
// a signed-in student with an API key for the provider stand-in, and three
// turns whose answers stream in pieces cut at odd byte positions.
#include "db/app_database.h"
#include "llm/llm_hash.h"
#include "services/shell/app_services.h"
#include "services/tutoring/course_service.h"
#include "services/shell/log_crypto_service.h"
#include "services/shell/secure_storage_service.h"
#include "services/tutoring/session_service.h"
#include "services/shell/settings_repository.h"
#include "support/fake_key_holder.h"
#include "support/fake_provider_chat.h"
#include "support/fake_provider_server.h"
#include "support/task_runner.h"

#include <QElapsedTimer>
#include <QtTest>

#include <nlohmann/json.hpp>

using nlohmann::ordered_json;

namespace {
// The three replies are sent in this order, one per turn. Checks further down compare their exact
// text, their parsed form and values copied out of them, so an edit here usually needs a matching
// edit in the expected strings.
const char *kLearnFinished = R"({"teacher_message":"Halves and quarters: 1/2 = 2/4.","understanding":"good","control":{"mode":"REVIEW","step":"NEW","turn_finished":true,"help_bias":"UNCHANGED","allowed_actions":["TRY_QUESTION","SUMMARIZE"],"recommended_action":"TRY_QUESTION"}})";
// Grading and evidence are null because this turn only asks a question. It therefore adds nothing
// to the graded review count checked at the end.
const char *kReviewInit = R"({"teacher_message":"Q1: 1/2 + 1/4 = ?","control":{"mode":"REVIEW","step":"CONTINUE","turn_finished":false,"help_bias":"UNCHANGED","allowed_actions":[],"recommended_action":null},"difficulty_level":"easy","grading":null,"error_book_update":null,"evidence":null,"mastery_level":"NOT_PASS","question":{"type_id":"FRAC"}})";
// The only reply with a grading object. Its control object, evidence and mastery level all
// reappear in the stored session state.
const char *kReviewCont = R"({"teacher_message":"Right: 3/4.","control":{"mode":"REVIEW","step":"NEW","turn_finished":true,"help_bias":"UNCHANGED","allowed_actions":["NEXT_QUESTION","SUMMARIZE","PAUSE"],"recommended_action":"NEXT_QUESTION"},"answer_state":"FINAL_ANSWER","difficulty_action":"HOLD","recommended_level":"easy","grading":{"is_correct":true},"error_book_update":null,"evidence":{"a":1,"c":1},"mastery_level":"PASS_EASY"})";

// The server-sent events of an answer in three deltas, cut into pieces of
// 1, 3, 5, 7, ... bytes, so cuts fall inside events and inside UTF-8 text.
ChatScript oddPieces(const QString &answer)
{
    // Integer division, so the last delta takes the remainder: 100 characters become 33, 33 and
    // 34.
    const qsizetype third = answer.size() / 3;
    QByteArray all = ChatScript::deltaEvent(answer.left(third)) + ChatScript::deltaEvent(answer.mid(third, third))
                     + ChatScript::deltaEvent(answer.mid(2 * third)) + "data: [DONE]\n\n";
    std::vector<ChatScript::Piece> pieces;
    int size = 1;
    // The step grows after each cut, so pieces start at the square offsets 0, 1, 4, 9, 16 and so
    // on. For the final piece mid() stops at the end of the data, so no byte is lost or repeated.
    for (qsizetype at = 0; at < all.size(); at += size, size += 2)
        pieces.push_back(ChatScript::Piece{all.mid(at, size)});
    return ChatScript::stream(std::move(pieces));
}

// Returns void because QVERIFY leaves the function with a plain return. The file is closed when f
// goes out of scope, so its content is on disk before the course loader reads it.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}
} // namespace

class TestSessionEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void wholeSession();
};

void TestSessionEndToEnd::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("brightlore.llm.info=false"));
}

// The crypto service is a process-wide instance that wholeSession activates and the service
// container does not own, so it has to be cleared separately. Qt Test runs this slot even when a
// check in the session failed.
void TestSessionEndToEnd::cleanupTestCase() { LogCryptoService::instance().clear(); }

void TestSessionEndToEnd::wholeSession()
{
    // Declaration order matters: locals are destroyed in reverse, so the services go first, while
    // the server, the temporary directory with the database and the storage helper still exist.
    FakeProviderServer server;
    QTemporaryDir dir;
    TempSecureStorage storage;
    std::unique_ptr<AppServices> services;
    {
        AppServicesOptions options;
        options.databasePath = dir.filePath("docs/brightlore.db");
        options.backendBaseUrl = QStringLiteral("https://backend.example.org");
        options.initialAdminPassword = QStringLiteral("first-admin");
        // Moves the storage out of the helper, so this factory can hand it over only once.
        options.secureStorage = [&] { return std::move(storage.service); };
        services = runTask(AppServices::create(options));
    }
    AppDatabase &db = services->database();
    const qint64 teacher = db.createUser("teacher", "h", "teacher");
    const qint64 student = db.createUser("student", "h", "student", teacher);
    // Must come before the turns and stay active until the log is read, because the status fields
    // are decrypted for the current user at the end.
    LogCryptoService::instance().activate(QStringLiteral("pw"), QStringLiteral("student"), student);

    SettingsUpdate u;
    u.baseUrl = server.baseUrl();
    u.providerId = QStringLiteral("openai");
    u.model = QStringLiteral("gpt-4.1");
    u.llmMode = QStringLiteral("LIVE_RECORD");
    u.timeoutSeconds = 5;
    u.maxTokens = 8000;
    u.logDirectory = dir.filePath("logs");
    // The returned settings are kept because the expected call hash and the log file path are
    // taken from them.
    const AppSetting settings = services->settingsRepository().update(u);
    // The key is filed under the same base URL as the settings use, which ties it to the local
    // server.
    runTask(services->secureStorage().writeApiKeyForBaseUrl(server.baseUrl(), QStringLiteral("sk-e2e")));

    // The node key links the files: 1.2 is listed in contents.txt and names both its lecture file
    // and the folder of its questions.
    const QString folder = dir.filePath("Fractions");
    writeFile(folder + "/contents.txt", "1 Numbers\n1.2 Fractions\n");
    writeFile(folder + "/1_lecture.txt", "Numbers");
    // Non-ASCII text, looked for again in the first request to show that it survives loading and
    // prompt building.
    writeFile(folder + "/1.2_lecture.txt", QString::fromUtf8("分数 lecture").toUtf8());
    writeFile(folder + "/1.2/easy/questions.txt", "Q: 1/2 + 1/4");
    const CourseLoadResult loaded = services->courseService().loadCourseFromFolder("Fractions", std::nullopt, folder, teacher);
    QVERIFY2(loaded.ok, qPrintable(loaded.message));
    const CourseVersion version = *loaded.courseVersion;
    const CourseNode node = *db.getCourseNodeByKey(version.id, "1.2");

    SessionService &engine = services->sessionService();
    const qint64 session = engine.createSession(version.id, "1.2", student);

    // Runs one turn to its end. The reply is queued before the action starts so the server has it
    // ready; the first runTask yields the handle, the second waits for the final result. Turns
    // therefore never overlap.
    const auto turn = [&](const QString &prompt, const QString &input, const char *answer) {
        server.chat().queue(oddPieces(QString::fromUtf8(answer)));
        TutorActionArgs args;
        args.courseVersion = version;
        args.node = node;
        args.sessionId = session;
        args.promptName = prompt;
        args.helpBias = "UNCHANGED";
        args.studentInput = input;
        args.persistWhileStreaming = true;
        const auto handle = runTask(engine.startTutorAction(args));
        return runTask(handle.future().toTask());
    };
    // The order of turns counts, since the third prompt must contain the question asked in the
    // second.
    const LlmCallResult learn = turn("learn", QString(), kLearnFinished);
    QCOMPARE(learn.responseText, QString::fromUtf8(kLearnFinished));
    const LlmCallResult reviewInit = turn("review_init", QString(), kReviewInit);
    const LlmCallResult reviewCont = turn("review", QStringLiteral("answer: 3/4"), kReviewCont);

    // Requests: the lecture reached learn_init, the easy questions the review.
    const auto requests = server.chat().requests();
    // Exactly one request per turn, so a retry or an extra call would fail here.
    QCOMPARE(requests.size(), size_t(3));
    const auto promptOf = [&](size_t i) {
        return QString::fromStdString(
            ordered_json::parse(requests[i].body.toStdString())["messages"][0]["content"].get<std::string>());
    };
    QVERIFY(promptOf(0).contains(QString::fromUtf8("分数 lecture")));
    QVERIFY(promptOf(1).contains("Q: 1/2 + 1/4"));
    QVERIFY(promptOf(2).contains(QStringLiteral("Q1: 1/2 + 1/4 = ?")));
    // The hash uses the resolved prompt name: the turn was started as "review" but is recorded as
    // review_cont, just as "learn" becomes learn_init.
    QCOMPARE(reviewCont.callHash, LlmHash::compute(settings.baseUrl, "gpt-4.1", "review_cont", promptOf(2)));

    // Messages.
    const auto messages = db.getMessagesForSession(session);
    // Only the third turn has student input, so the rows are 1 + 1 + 2 = 4, and index 3 is the
    // last reply.
    QCOMPARE(messages.size(), size_t(4));
    QStringList shown;
    for (const ChatMessage &m : messages)
        shown << m.role + ":" + m.action.value_or("") + ":" + m.content;
    QCOMPARE(shown, (QStringList{"assistant:learn:Halves and quarters: 1/2 = 2/4.",
                                 "assistant:review:Q1: 1/2 + 1/4 = ?", "user:review:answer: 3/4",
                                 "assistant:review:Right: 3/4."}));
    QCOMPARE(*messages[3].rawContent, QString::fromUtf8(kReviewCont));
    // The comparison is textual; ordered_json keeps the keys in the reply's order, where plain
    // json would sort them.
    QCOMPARE(*messages[3].parsedJson, QString::fromStdString(ordered_json::parse(kReviewCont).dump()));

    // Contract state, evidence and level.
    const ChatSession row = *db.getSession(session);
    QCOMPARE(*row.controlStateJson,
             QStringLiteral(R"({"version":1,"mode":"REVIEW","step":"NEW","turn_finished":true,"help_bias":"UNCHANGED","allowed_actions":["NEXT_QUESTION","SUMMARIZE","PAUSE"],"recommended_action":"NEXT_QUESTION"})"));
    // Three turns but one graded review, as only the last reply carries a grading.
    QCOMPARE(*row.evidenceStateJson,
             QStringLiteral(R"({"version":1,"policy":"REVIEW_ONLY","graded_review_count":1,"summary_consumed_review_count":0,"last_assessed_action":"REVIEW","last_mastery_level":"PASS_EASY","last_evidence":{"a":1,"c":1}})"));
    // The stored level is medium after PASS_EASY, although the reply recommends easy, so it is not
    // a copy of recommended_level.
    QCOMPARE(*db.getProgress(student, version.id, "1.2")->questionLevel, QStringLiteral("medium"));

    // One recorded call per turn, and its log lines.
    const auto calls = db.selectRows<LlmCall>({}, {}, "ORDER BY id");
    QCOMPARE(calls.size(), size_t(3));
    QStringList callPrompts;
    for (const LlmCall &c : calls)
        callPrompts << c.promptName + "/" + c.action.value_or("") + "/" + QString::number(c.sessionId.value_or(0));
    const QString s = QString::number(session);
    QCOMPARE(callPrompts, (QStringList{"learn_init/learn/" + s, "review_init/review/" + s, "review_cont/review/" + s}));
    QCOMPARE(calls[2].callHash, reviewCont.callHash);
    QCOMPARE(reviewInit.model, QStringLiteral("gpt-4.1"));

    QFile log(*settings.llmLogPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QStringList statuses;
    for (const QByteArray &line : log.readAll().split('\n')) {
        // A trailing newline makes split() yield an empty last element, which parse() would reject
        // with an exception.
        if (line.isEmpty())
            continue;
        const auto json = ordered_json::parse(line.toStdString());
        const auto status = LogCryptoService::instance().decryptForCurrentUser(
            QString::fromStdString(json["status_enc"].get<std::string>()));
        // A status that cannot be decrypted shows as "?", so the comparison below fails and shows
        // its position.
        statuses << status.value_or("?") + "/" + QString::number(json["session_id"].get<qint64>());
    }
    // Each turn writes two lines, ok and then persist, giving six in turn order.
    QCOMPARE(statuses, (QStringList{"ok/" + s, "persist/" + s, "ok/" + s, "persist/" + s, "ok/" + s, "persist/" + s}));
    // Deferred deletions are carried out now, while the server and services are still alive.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QTEST_MAIN(TestSessionEndToEnd)
#include "tst_session_end_to_end.moc"
