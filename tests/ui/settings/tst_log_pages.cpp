/*
 * Checks which log records the signed-in user gets to see, once through the LLM log page and once
 * through the TTS log page. Each test signs in against a fake backend, plants records by database
 * insert or as a file of JSON lines, then builds a page and compares its entries. Both share the
 * single LogCryptoService: encrypting a record activates its owner's key, and the key activated
 * last is the one in force when a page reads. So the order in which records are made matters as
 * much as their content.
 */
#include "security/password_hasher.h"
#include "services/log_crypto_service.h"
#include "services/tts_log_repository.h"
#include "settings_world.h"
#include "support/fake_backend_server.h"
#include "ui/pages/llm_logs_page.h"
#include "ui/pages/tts_logs_page.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {
LogCryptoService &crypto() { return LogCryptoService::instance(); }

// Leaves this user's key active after returning. A page built afterwards decrypts with that key
// until something activates another or clears it.
QString encryptAs(const QString &text, const QString &password, const QString &role, qint64 userId)
{
    crypto().activate(password, role, userId);
    return crypto().encryptForCurrentUser(text);
}

// Passing std::nullopt for teacher or student leaves that side of the call unset, which is how the
// test separates calls seen by a teacher from those of a student.
void addCall(AppDatabase &db, const QString &hash, const QString &prompt, std::optional<qint64> teacher,
             std::optional<qint64> student)
{
    auto c = LlmCallsCompanion::insert(hash, QStringLiteral("learn_init"), prompt, QStringLiteral("model-x"),
                                       QStringLiteral("https://llm.invalid/v1"), QStringLiteral("LIVE_RECORD"));
    c.teacherId = teacher;
    c.studentId = student;
    // The response holds the same text as the prompt, so both parts of a record are readable or
    // unreadable together.
    c.responseText = OptText(prompt);
    db.insert(c);
}

QStringList prompts(const QVariantList &entries)
{
    QStringList out;
    for (const QVariant &e : entries)
        out << e.toMap().value("renderedPrompt").toString();
    return out;
}
} // namespace

// The log pages list only what the signed-in user may read.
class TestLogPages : public QObject {
    Q_OBJECT
private slots:
    // The service is a singleton, so a key left active by one test would carry over into the next.
    void init() { crypto().clear(); }
    void cleanup() { crypto().clear(); }
    void llmLogShowsOwnDecryptableCalls();
    void ttsLogReadsOwnLinesNewestFirst();
};

void TestLogPages::llmLogShowsOwnDecryptableCalls()
{
    FakeBackendServer backend;
    backend.addAccount("tina", "tp", "teacher");
    SettingsWorld world(backend.baseUrl());
    AppDatabase &db = world.db();
    QVERIFY(runTask(world.auth->login(QStringLiteral("tina"), QStringLiteral("tp"))));
    const qint64 tina = world.auth->currentUser()->id;
    const qint64 other = db.createUser(QStringLiteral("olga"), PasswordHasher::make("op"), QStringLiteral("teacher"));

    addCall(db, QStringLiteral("h1"), encryptAs("mine", "op", "teacher", other), other, std::nullopt);
    // The row names tina as its teacher but is encrypted under olga's key, so ownership alone must
    // not be enough to list it.
    addCall(db, QStringLiteral("h2"), encryptAs("not mine", "op", "teacher", other), tina, std::nullopt);
    // This call also puts tina's key back in force. The rows after it encrypt nothing, so her key
    // is still active when the page is built.
    addCall(db, QStringLiteral("h3"), encryptAs("first", "tp", "teacher", tina), tina, std::nullopt);
    addCall(db, QStringLiteral("h4"), QStringLiteral("plain old record"), tina, std::nullopt);
    // Readable plain text with tina's id on the student side only; a teacher's page must still
    // leave it out.
    addCall(db, QStringLiteral("h5"), QStringLiteral("student side"), std::nullopt, tina);
    addCall(db, QStringLiteral("h6"), QStringLiteral("enc:v1:%%%"), tina, std::nullopt); // damaged

    LlmLogsPage page;
    // Another teacher's key, another teacher's calls and damaged texts stay out.
    QStringList shown = prompts(page.entries());
    // Sorting keeps the comparison independent of the order in which the page lists its calls.
    shown.sort();
    QCOMPARE(shown, (QStringList{"first", "plain old record"}));
    QCOMPARE(page.errorText(), QString());

    // Refresh picks up new records.
    addCall(db, QStringLiteral("h7"), encryptAs("second", "tp", "teacher", tina), tina, std::nullopt);
    // Attached after construction, so the count covers the signal of the explicit refresh alone.
    QSignalSpy changed(&page, &LlmLogsPage::changed);
    page.refresh();
    QCOMPARE(changed.count(), 1);
    // The two calls shown before plus h7.
    QCOMPARE(page.entries().size(), 3);

    // Nobody signed in, or the administrator: nothing.
    runTask(world.auth->logout());
    page.refresh();
    QVERIFY(page.entries().isEmpty());
    QVERIFY(runTask(world.auth->login(QStringLiteral("admin"), QStringLiteral("admin pw"))));
    page.refresh();
    QVERIFY(page.entries().isEmpty());
}

void TestLogPages::ttsLogReadsOwnLinesNewestFirst()
{
    FakeBackendServer backend;
    backend.addAccount("sam", "sp", "student");
    SettingsWorld world(backend.baseUrl());
    AppDatabase &db = world.db();
    QVERIFY(runTask(world.auth->login(QStringLiteral("sam"), QStringLiteral("sp"))));
    const qint64 sam = world.auth->currentUser()->id;
    const qint64 teacher = db.createUser(QStringLiteral("tom"), PasswordHasher::make("x"), QStringLiteral("teacher"));
    const qint64 course = db.createCourseVersion(teacher, QStringLiteral("Maths"), std::nullopt, 1, QString());
    const qint64 session = db.insert(ChatSessionsCompanion::insert(sam, course, QStringLiteral("1.1")));

    // Builds one log line under the owner's key and leaves that key active. Compact JSON contains
    // no line breaks, so each record stays on a single line of the file.
    const auto line = [&](const QString &message, const QString &password, qint64 owner, const QString &role) {
        crypto().activate(password, role, owner);
        QJsonObject o;
        o.insert("log_version", 2);
        o.insert("created_at", "2026-01-02T03:04:05");
        o.insert("event", "response");
        o.insert("message_enc", crypto().encryptForCurrentUser(message));
        o.insert("status_code", 200);
        o.insert("base_url_enc", crypto().encryptForCurrentUser("https://api.openai.com/v1"));
        o.insert("model_enc", crypto().encryptForCurrentUser("tts-1"));
        o.insert("voice_enc", "");
        o.insert("text_snippet_enc", crypto().encryptForCurrentUser("hello"));
        o.insert("session_id", session);
        o.insert("teacher_id", teacher);
        o.insert("student_id", sam);
        o.insert("course_version_id", course);
        o.insert("owner_user_id", owner);
        o.insert("owner_role", role);
        o.insert("text_length", 5);
        return QJsonDocument(o).toJson(QJsonDocument::Compact);
    };
    QByteArray file;
    file += line("older", "sp", sam, "student") + "\n";
    file += line("teacher's line", "x", teacher, "teacher") + "\r\n"; // relevant but not decryptable
    // An old-style record with no owner, event or encrypted fields; the session id is what ties it
    // to sam. The second line feed leaves a blank line, which must not become an entry or an
    // error.
    file += R"({"session_id":)" + QByteArray::number(session) + R"(,"error_message":"legacy failure"})" + "\n\n";
    file += line("newest", "sp", sam, "student") + "\n";
    // The page has to read under sam's key, whichever key building the lines left active.
    crypto().activate(QStringLiteral("sp"), QStringLiteral("student"), sam);

    // The log directory must change before the path is resolved, so that the file lands inside the
    // temporary directory. The check on the path confirms it.
    SettingsUpdate u = updateFrom(*world.settings->settings());
    u.logDirectory = world.dir.filePath(QStringLiteral("logs"));
    world.settings->update(u);
    const QString path = world.services->ttsLogRepository().resolveFile();
    QVERIFY(path.startsWith(world.dir.path()));
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(file);
    out.close();

    TtsLogsPage page;
    QCOMPARE(page.errorText(), QString());
    // Of the four records written, the teacher's line drops out.
    QCOMPARE(page.entries().size(), 3);
    const QVariantMap newest = page.entries().at(0).toMap();
    QCOMPARE(newest.value("message").toString(), QStringLiteral("newest"));
    QCOMPARE(newest.value("model").toString(), QStringLiteral("tts-1"));
    QCOMPARE(newest.value("textSnippet").toString(), QStringLiteral("hello"));
    QCOMPARE(newest.value("statusCode").toInt(), 200);
    const QVariantMap legacy = page.entries().at(1).toMap();
    // The record carries no event of its own; having only an error_message, it is listed as an
    // "error" event with that text as its message.
    QCOMPARE(legacy.value("event").toString(), QStringLiteral("error"));
    QCOMPARE(legacy.value("message").toString(), QStringLiteral("legacy failure"));
    // The encrypted lines all carry the same created_at, so newest first here means the reverse of
    // their order in the file.
    QCOMPARE(page.entries().at(2).toMap().value("message").toString(), QStringLiteral("older"));

    // A line that is not an object is skipped; the others still show.
    QVERIFY(out.open(QIODevice::Append));
    // Valid JSON, but an array and not an object, so this exercises the check on the record's
    // shape and not the JSON parser.
    out.write("[1,2]\n");
    out.close();
    page.refresh();
    QCOMPARE(page.entries().size(), 3);
    QCOMPARE(page.errorText(), QString());

    // The administrator reads no lines.
    runTask(world.auth->logout());
    QVERIFY(world.services->ttsLogRepository().loadEntries().empty());
}

QTEST_MAIN(TestLogPages)
#include "tst_log_pages.moc"
