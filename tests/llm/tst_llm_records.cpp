// Model-call records and the LLM log on real database and log
// files.
#include "db/app_database.h"
#include "llm/llm_call_repository.h"
#include "llm/llm_log_repository.h"
#include "services/shell/log_crypto_service.h"
#include "services/shell/settings_repository.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <nlohmann/json.hpp>

using nlohmann::ordered_json;

namespace {
// A record whose numbers and encrypted texts all differ from one another, so that two swapped
// columns would show. Tests copy it and change just the fields they are about.
LlmCallInsert sampleCall(const QString &hash)
{
    LlmCallInsert c;
    c.action = QStringLiteral("learn");
    c.baseUrl = QStringLiteral("https://llm.invalid/v1");
    c.callHash = hash;
    c.courseVersionId = 3;
    c.kpKey = QStringLiteral("1.2");
    c.latencyMs = 420;
    c.mode = QStringLiteral("LIVE_RECORD");
    c.model = QStringLiteral("gpt-4.1");
    c.parseError = QStringLiteral("missing key");
    c.parseValid = false;
    c.promptName = QStringLiteral("learn_init");
    // Characters outside ASCII make the round trip prove that the text's encoding survives
    // encryption and decryption.
    c.renderedPrompt = QString::fromUtf8("Teach fractions 分数");
    c.responseJson = QStringLiteral("{\"a\":1}");
    c.responseText = QStringLiteral("{\"a\":1} answer");
    c.sessionId = 11;
    c.studentId = 7;
    c.teacherId = 2;
    return c;
}

// A file that is missing or cannot be opened gives the same empty list as an empty file, which
// lets a test check "nothing was written" without the file having to exist.
QList<QByteArray> fileLines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // Splitting "a\nb\n" gives "a", "b" and an empty piece after the final newline. Just that last
    // piece is dropped; an empty line in the middle would stay and count.
    QList<QByteArray> lines = f.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Needs ordered_json, which keeps the keys as they stand in the text. Plain nlohmann::json sorts
// them and would hide a changed order.
QStringList keysOf(const ordered_json &o)
{
    QStringList keys;
    for (auto it = o.begin(); it != o.end(); ++it)
        keys << QString::fromStdString(it.key());
    return keys;
}

// Leaves the optional values unset, so that a test can see how absent ones are written. The status
// is the parameter because tests use it to tell their lines apart once decrypted.
LlmLogLine minimalLine(const QString &status = QStringLiteral("ok"))
{
    LlmLogLine l;
    l.action = QStringLiteral("review");
    l.baseUrl = QStringLiteral("https://llm.invalid/v1");
    l.courseVersionId = 4;
    l.kpKey = std::nullopt;
    l.mode = QStringLiteral("LIVE");
    l.model = QStringLiteral("m");
    l.promptName = QStringLiteral("review_cont");
    l.sessionId = 9;
    l.status = status;
    l.teacherId = 2;
    return l;
}

// The settings row's llm_log_path set to `path` (blank stays blank in the
// row until the next load repairs it).
void setLogPath(AppDatabase &db, SettingsRepository &settings, const QString &path)
{
    // Comes before the UPDATE, which on a table without a row would change nothing and report no
    // error.
    settings.load();
    // Direct SQL stores the path exactly as given, blanks around it included, which
    // missingFolderIsCreated relies on.
    db.customStatement(QStringLiteral("UPDATE app_settings SET llm_log_path = ?"), {path});
}

// The exact key order of a log line, compared as a whole: a key added to the log must be added
// here at the same place. Names ending in _enc hold encrypted text, or null when the value is
// absent; an empty model is written as an empty text. kp_key is written plain.
const QStringList kLogKeys{"log_version",     "created_at",     "prompt_name_enc",  "model_enc",
                           "base_url_enc",    "mode_enc",       "status_enc",       "call_hash_enc",
                           "latency_ms",      "parse_valid",    "parse_error_enc",  "teacher_id",
                           "student_id",      "course_version_id", "session_id",    "kp_key",
                           "action_enc",      "attempt",        "retry_reason_enc", "backoff_ms",
                           "rendered_chars",  "response_chars", "db_write_ok",      "ui_commit_ok",
                           "owner_user_id",   "owner_role"};
} // namespace

// Each test that needs a database opens its own TempDatabase, so records and log files do not
// carry over from one test to the next. What the tests share are the crypto services below: after
// initTestCase their sign-in state must not change, and a test that signs in midway makes its own
// service.
class TestLlmRecords : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void recordRoundTripIsEncryptedInTheFile();
    void sameHashIsReplaced();
    void anotherUserGetsNone();
    void nullJsonAndParseErrorStayNull();
    void plainStoredTextsComeBackUnchanged();
    void signedOutInsertFails();
    void signedOutFindFails();
    void unknownHashGivesNone();
    void logLineHasTheKeysInOrder();
    void logLineEveryValue();
    void backToBackAppendsKeepOrder();
    void signedOutWritesNothingAndCompletes();
    void blankPathIsTheWorkingFolder();
    void missingFolderIsCreated();
    void unwritablePathDropsTheLine();
    void emptyModelIsNotEncrypted();
    void timestampForm_data();
    void timestampForm();

private:
    LogCryptoService m_alice;   // user 7, student
    LogCryptoService m_bob;     // user 8, student
    LogCryptoService m_nobody;  // never signed in
};

// Qt runs this once before the tests. The two users get different passwords and ids, so that one
// cannot read the other's records.
void TestLlmRecords::initTestCase()
{
    m_alice.activate(QStringLiteral("alice-pw"), QStringLiteral("student"), 7);
    // The capital and the trailing blank are deliberate: logLineEveryValue expects the owner role
    // of this user to come out as "student".
    m_bob.activate(QStringLiteral("bob-pw"), QStringLiteral("Student "), 8);
}

// Looks at one record from two sides: the raw row shows what is encrypted in the file, and
// findByHash shows that the reader gets the original texts back.
void TestLlmRecords::recordRoundTripIsEncryptedInTheFile()
{
    TempDatabase t;
    LlmCallRepository repo(*t.db, m_alice);
    const LlmCallInsert call = sampleCall(QStringLiteral("h1"));
    const qint64 id = repo.insert(call);
    QVERIFY(id > 0);

    // In the file: the four texts encrypted, the rest plain.
    t.reopen();
    // Read through the database and not the repository, which would decrypt the texts and hide how
    // they are stored.
    const LlmCall stored = *t.db->selectSingleRow<LlmCall>(QStringLiteral("id = ?"), {id});
    // The prefix marks a text as encrypted. That it can be decrypted to the right content is
    // checked further down through findByHash.
    for (const QString &text : {stored.renderedPrompt, *stored.responseText, *stored.responseJson, *stored.parseError})
        QVERIFY2(text.startsWith(QStringLiteral("enc:v1:")), qPrintable(text));
    // The hash has to stay plain, as the lookup by hash and the replacing of a record with the
    // same hash work on this column.
    QCOMPARE(stored.callHash, QStringLiteral("h1"));
    QCOMPARE(stored.promptName, QStringLiteral("learn_init"));
    QCOMPARE(stored.model, QStringLiteral("gpt-4.1"));
    QCOMPARE(stored.baseUrl, QStringLiteral("https://llm.invalid/v1"));
    QCOMPARE(stored.parseValid, OptBool(false));
    QCOMPARE(stored.latencyMs, OptInt(420));
    QCOMPARE(stored.teacherId, OptInt(2));
    QCOMPARE(stored.studentId, OptInt(7));
    QCOMPARE(stored.courseVersionId, OptInt(3));
    QCOMPARE(stored.sessionId, OptInt(11));
    QCOMPARE(stored.kpKey, OptText(QStringLiteral("1.2")));
    QCOMPARE(stored.action, OptText(QStringLiteral("learn")));
    QCOMPARE(stored.mode, QStringLiteral("LIVE_RECORD"));

    // A new repository for the reopened database; repo was built on the reference taken before
    // reopen().
    LlmCallRepository reader(*t.db, m_alice);
    const auto found = reader.findByHash(QStringLiteral("h1"));
    QVERIFY(found);
    QCOMPARE(found->id, id);
    QCOMPARE(found->renderedPrompt, call.renderedPrompt);
    QCOMPARE(found->responseText, OptText(call.responseText));
    QCOMPARE(found->responseJson, call.responseJson);
    QCOMPARE(found->parseError, call.parseError);
    // The insert carries no creation time, so the stored row is the one source to compare with.
    QCOMPARE(found->createdAt, stored.createdAt);
}

// A second insert with a known hash replaces the row instead of updating it in place or failing.
void TestLlmRecords::sameHashIsReplaced()
{
    TempDatabase t;
    LlmCallRepository repo(*t.db, m_alice);
    const qint64 first = repo.insert(sampleCall(QStringLiteral("same")));
    LlmCallInsert later = sampleCall(QStringLiteral("same"));
    later.responseText = QStringLiteral("later answer");
    later.latencyMs = 9;
    const qint64 second = repo.insert(later);
    // The replacement gets a new id. An id kept from the first insert therefore no longer names a
    // row, while the hash still finds the record.
    QVERIFY(second != first);
    const auto rows = t.db->selectRows<LlmCall>();
    QCOMPARE(rows.size(), size_t(1));
    QCOMPARE(rows.front().id, second);
    // Both changed fields must come from the later call, which rules out that the old row's
    // content was kept under the new id.
    QCOMPARE(repo.findByHash(QStringLiteral("same"))->responseText, OptText(QStringLiteral("later answer")));
    QCOMPARE(repo.findByHash(QStringLiteral("same"))->latencyMs, OptInt(9));
}

// A record of another user looks the same as no record: the lookup gives nullopt and does not
// throw.
void TestLlmRecords::anotherUserGetsNone()
{
    TempDatabase t;
    LlmCallRepository(*t.db, m_alice).insert(sampleCall(QStringLiteral("mine")));
    QCOMPARE(LlmCallRepository(*t.db, m_bob).findByHash(QStringLiteral("mine")), std::nullopt);
    // Alice still finds the record, so Bob's empty result came neither from a failed insert nor
    // from his lookup removing the row.
    QVERIFY(LlmCallRepository(*t.db, m_alice).findByHash(QStringLiteral("mine")));
}

// Absent optional values must be stored as NULL and not as an encrypted empty text, and must come
// back as absent.
void TestLlmRecords::nullJsonAndParseErrorStayNull()
{
    TempDatabase t;
    LlmCallRepository repo(*t.db, m_alice);
    LlmCallInsert call = sampleCall(QStringLiteral("nulls"));
    call.responseJson = std::nullopt;
    call.parseError = std::nullopt;
    // parse_valid has three states: true, false and null. Null must not be read back as false.
    call.parseValid = std::nullopt;
    call.studentId = std::nullopt;
    call.kpKey = std::nullopt;
    repo.insert(call);
    const LlmCall stored = *t.db->selectSingleRow<LlmCall>(QStringLiteral("call_hash = ?"), {QStringLiteral("nulls")});
    // An empty optional differs from one that holds an empty string, so this comparison tells NULL
    // from a stored blank or encrypted text.
    QCOMPARE(stored.responseJson, OptText());
    QCOMPARE(stored.parseError, OptText());
    QCOMPARE(stored.parseValid, OptBool());
    QCOMPARE(stored.studentId, OptInt());
    const auto found = repo.findByHash(QStringLiteral("nulls"));
    QVERIFY(found);
    QCOMPARE(found->responseJson, OptText());
    QCOMPARE(found->parseError, OptText());
    QCOMPARE(found->parseValid, OptBool());
    // The text that was present is still decrypted when its neighbours are null.
    QCOMPARE(found->responseText, OptText(call.responseText));
}

// Texts without the "enc:v1:" prefix pass through the reader as they are, so a row holding plain
// texts stays readable.
void TestLlmRecords::plainStoredTextsComeBackUnchanged()
{
    TempDatabase t;
    // Inserted past the repository, whose insert would encrypt the texts.
    auto row = LlmCallsCompanion::insert(QStringLiteral("plain"), QStringLiteral("learn_init"), QStringLiteral("prompt"),
                                         QStringLiteral("m"), QStringLiteral("u"), QStringLiteral("LIVE_RECORD"));
    row.responseText = OptText(QStringLiteral("answer"));
    row.responseJson = OptText();
    t.db->insert(row);
    const auto found = LlmCallRepository(*t.db, m_alice).findByHash(QStringLiteral("plain"));
    QVERIFY(found);
    QCOMPARE(found->renderedPrompt, QStringLiteral("prompt"));
    QCOMPARE(found->responseText, OptText(QStringLiteral("answer")));
}

// Without a signed-in user a record cannot be encrypted, so the insert throws.
void TestLlmRecords::signedOutInsertFails()
{
    TempDatabase t;
    LlmCallRepository repo(*t.db, m_nobody);
    QVERIFY_THROWS_EXCEPTION(StateError, repo.insert(sampleCall(QStringLiteral("x"))));
    // The failure has to leave no row at all, neither a partial one nor one with plain texts.
    QVERIFY(t.db->selectRows<LlmCall>().empty());
}

// Being signed out is an error here, unlike being signed in as someone else, which gives nullopt.
void TestLlmRecords::signedOutFindFails()
{
    TempDatabase t;
    // The record is stored first, so that the lookup fails on one that exists and not on an
    // unknown hash.
    LlmCallRepository(*t.db, m_alice).insert(sampleCall(QStringLiteral("x")));
    QVERIFY_THROWS_EXCEPTION(StateError, LlmCallRepository(*t.db, m_nobody).findByHash(QStringLiteral("x")));
}

// The same result as for another user's record, so a caller cannot tell the two cases apart.
void TestLlmRecords::unknownHashGivesNone()
{
    TempDatabase t;
    QCOMPARE(LlmCallRepository(*t.db, m_alice).findByHash(QStringLiteral("nope")), std::nullopt);
}

// Checks the form of a line whose optional values are absent: keys, order, nulls, and which values
// are encrypted.
void TestLlmRecords::logLineHasTheKeysInOrder()
{
    TempDatabase t;
    SettingsRepository settings(*t.db);
    // The "logs" folder does not exist yet; the append creates it.
    const QString path = QDir(t.dir.path()).filePath(QStringLiteral("logs/llm.jsonl"));
    setLogPath(*t.db, settings, path);
    LlmLogRepository log(settings, m_alice);
    // runTask returns once the append has finished, so the file can be read on the next line.
    runTask(log.appendEntry(minimalLine()));

    const auto lines = fileLines(path);
    QCOMPARE(lines.size(), 1);
    QVERIFY(!lines[0].contains(' ')); // compact
    const ordered_json o = ordered_json::parse(lines[0].toStdString());
    // Stands before the lookups by key because o is const, and operator[] on a const json must not
    // be given a key that is missing. A mismatch ends the test here.
    QCOMPARE(keysOf(o), kLogKeys);
    QVERIFY(o["log_version"] == 2);
    // An absent value is written as null and its key is kept, so lines have the same keys whatever
    // is filled in.
    for (const char *key : {"call_hash_enc", "latency_ms", "parse_valid", "parse_error_enc", "student_id", "kp_key",
                            "attempt", "retry_reason_enc", "backoff_ms", "rendered_chars", "response_chars",
                            "db_write_ok", "ui_commit_ok"})
        QVERIFY2(o[key].is_null(), key);
    QVERIFY(o["teacher_id"] == 2);
    QVERIFY(o["course_version_id"] == 4);
    QVERIFY(o["session_id"] == 9);
    // The owner comes from the signed-in user and not from the line: student_id is null here, yet
    // the owner is 7.
    QVERIFY(o["owner_user_id"] == 7);
    QVERIFY(o["owner_role"] == "student");
    for (const char *key : {"prompt_name_enc", "model_enc", "base_url_enc", "mode_enc", "status_enc", "action_enc"})
        QVERIFY2(QString::fromStdString(o[key].get<std::string>()).startsWith(QStringLiteral("enc:v1:")), key);
    QCOMPARE(m_alice.decryptForCurrentUser(QString::fromStdString(o["status_enc"].get<std::string>())),
             OptText(QStringLiteral("ok")));
    QCOMPARE(m_alice.decryptForCurrentUser(QString::fromStdString(o["prompt_name_enc"].get<std::string>())),
             OptText(QStringLiteral("review_cont")));
    // The time has no zone suffix, and its fraction has either three or six digits; timestampForm
    // covers when each is used.
    const QString createdAt = QString::fromStdString(o["created_at"].get<std::string>());
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}(\\d{3})?$"))
                 .match(createdAt)
                 .hasMatch(),
             qPrintable(createdAt));
}

// The counterpart to the test above: the optional values are filled in, each checked for its own
// key, and the line is written by the other user.
void TestLlmRecords::logLineEveryValue()
{
    TempDatabase t;
    SettingsRepository settings(*t.db);
    const QString path = QDir(t.dir.path()).filePath(QStringLiteral("llm.jsonl"));
    setLogPath(*t.db, settings, path);
    LlmLogRepository log(settings, m_bob);
    LlmLogLine l = minimalLine(QStringLiteral("retry"));
    // In UTF-8 this is e7 ac ac, 31, e7 ab a0. The expected literal below is split before the "1"
    // because a hex escape takes in every hex digit that follows it.
    l.kpKey = QString::fromUtf8("第1章");
    l.attempt = 2;
    l.backoffMs = 250;
    l.callHash = QStringLiteral("abc");
    l.dbWriteOk = true;
    l.latencyMs = 1200;
    l.parseError = QStringLiteral("bad");
    l.parseValid = false;
    l.renderedChars = 300;
    l.responseChars = 40;
    l.retryReason = QStringLiteral("structured_parse_retry: x");
    l.studentId = 8;
    // Opposite to dbWriteOk, so that mixing up the two flags would be noticed.
    l.uiCommitOk = false;
    runTask(log.appendEntry(l));
    const auto lines = fileLines(path);
    QCOMPARE(lines.size(), 1);
    // Non-ASCII written as itself.
    QVERIFY(lines[0].contains("\"kp_key\":\"\xe7\xac\xac" "1\xe7\xab\xa0\""));
    const ordered_json o = ordered_json::parse(lines[0].toStdString());
    QVERIFY(o["attempt"] == 2);
    QVERIFY(o["backoff_ms"] == 250);
    QVERIFY(o["db_write_ok"] == true);
    QVERIFY(o["latency_ms"] == 1200);
    QVERIFY(o["parse_valid"] == false);
    QVERIFY(o["rendered_chars"] == 300);
    QVERIFY(o["response_chars"] == 40);
    QVERIFY(o["student_id"] == 8);
    QVERIFY(o["ui_commit_ok"] == false);
    QVERIFY(o["owner_user_id"] == 8);
    QVERIFY(o["owner_role"] == "student");
    auto plain = [&](const char *key) {
        return m_bob.decryptForCurrentUser(QString::fromStdString(o[key].get<std::string>())).value_or("<none>");
    };
    QCOMPARE(plain("call_hash_enc"), QStringLiteral("abc"));
    QCOMPARE(plain("parse_error_enc"), QStringLiteral("bad"));
    QCOMPARE(plain("retry_reason_enc"), QStringLiteral("structured_parse_retry: x"));
    QCOMPARE(plain("mode_enc"), QStringLiteral("LIVE"));
    QCOMPARE(plain("base_url_enc"), QStringLiteral("https://llm.invalid/v1"));
    QCOMPARE(plain("action_enc"), QStringLiteral("review"));
}

// Lines must land in the file in the order of the appendEntry calls, whatever each one costs to
// prepare and whichever is awaited first.
void TestLlmRecords::backToBackAppendsKeepOrder()
{
    TempDatabase t;
    SettingsRepository settings(*t.db);
    const QString path = QDir(t.dir.path()).filePath(QStringLiteral("llm.jsonl"));
    setLogPath(*t.db, settings, path);
    LlmLogRepository log(settings, m_alice);
    // The first line has a long text to encrypt; neither is awaited before
    // the other starts.
    LlmLogLine first = minimalLine(QStringLiteral("first"));
    // Two MiB, 2,097,152 characters, take far longer to encrypt than the short lines after it. If
    // lines were written as they became ready, "second" and "third" could overtake this one.
    first.parseError = QString(2 * 1024 * 1024, u'x');
    auto a = log.appendEntry(first);
    auto b = log.appendEntry(minimalLine(QStringLiteral("second")));
    auto c = log.appendEntry(minimalLine(QStringLiteral("third")));
    // The last task is awaited first on purpose, so that the order of waiting cannot produce the
    // expected order by itself.
    runTask(std::move(c));
    runTask(std::move(a));
    runTask(std::move(b));
    QStringList statuses;
    for (const QByteArray &line : fileLines(path)) {
        const ordered_json o = ordered_json::parse(line.toStdString());
        statuses << *m_alice.decryptForCurrentUser(QString::fromStdString(o["status_enc"].get<std::string>()));
    }
    QCOMPARE(statuses, (QStringList{"first", "second", "third"}));
}

// The log gives way where the call repository throws: with nobody signed in, the line is dropped
// and the append still completes.
void TestLlmRecords::signedOutWritesNothingAndCompletes()
{
    TempDatabase t;
    SettingsRepository settings(*t.db);
    const QString path = QDir(t.dir.path()).filePath(QStringLiteral("llm.jsonl"));
    setLogPath(*t.db, settings, path);
    // A service of its own, since the test signs in halfway through and m_nobody has to stay
    // signed out for the other tests.
    LogCryptoService crypto;
    LlmLogRepository log(settings, crypto);
    runTask(log.appendEntry(minimalLine(QStringLiteral("dropped"))));
    // Holds both when the file was never created and when it is empty.
    QVERIFY(fileLines(path).isEmpty());
    // The sign-in happens after the log was built on this service, so the log has to look up the
    // user at each append and not once at construction.
    crypto.activate(QStringLiteral("pw"), QStringLiteral("teacher"), 3);
    runTask(log.appendEntry(minimalLine(QStringLiteral("written"))));
    const auto lines = fileLines(path);
    // One line and not two: the entry dropped while signed out was not held back to be written
    // later.
    QCOMPARE(lines.size(), 1);
    const ordered_json o = ordered_json::parse(lines[0].toStdString());
    QCOMPARE(crypto.decryptForCurrentUser(QString::fromStdString(o["status_enc"].get<std::string>())),
             OptText(QStringLiteral("written")));
    QVERIFY(o["owner_role"] == "teacher");
    QVERIFY(o["owner_user_id"] == 3);
}

void TestLlmRecords::blankPathIsTheWorkingFolder()
{
    QTemporaryDir work;
    const QString before = QDir::currentPath();
    // The current folder belongs to the whole process, so it is put back right after the two calls
    // and before the checks: a failing check leaves the function at once, and later tests would
    // then run in a deleted folder.
    QVERIFY(QDir::setCurrent(work.path()));
    const QString blank = LlmLogRepository::logFilePath(QStringLiteral("   "));
    const QString absent = LlmLogRepository::logFilePath(std::nullopt);
    QDir::setCurrent(before);
    // The path is made absolute when it is worked out, so it still points into the work folder
    // after the current folder has changed back.
    QVERIFY(QFileInfo(blank).isAbsolute());
    // Canonical on both sides, because the temporary folder may be reached through a symbolic
    // link, which would make equal folders differ as text.
    QCOMPARE(QDir(QFileInfo(blank).absolutePath()).canonicalPath(), QDir(work.path()).canonicalPath());
    QCOMPARE(QFileInfo(blank).fileName(), QStringLiteral("llm_logs.jsonl"));
    QCOMPARE(absent, blank);
    // A path that is not blank is just trimmed; its folder need not exist for this.
    QCOMPARE(LlmLogRepository::logFilePath(QStringLiteral("  /x/y.jsonl ")), QStringLiteral("/x/y.jsonl"));
}

void TestLlmRecords::missingFolderIsCreated()
{
    TempDatabase t;
    SettingsRepository settings(*t.db);
    const QString path = QDir(t.dir.path()).filePath(QStringLiteral("a/b/c/llm.jsonl"));
    // Three folder levels are missing, and the stored path has blanks at both ends. They have to
    // be trimmed before the folders are made, or the file would not be found under the plain path.
    setLogPath(*t.db, settings, QStringLiteral("  ") + path + QStringLiteral("  "));
    LlmLogRepository log(settings, m_alice);
    runTask(log.appendEntry(minimalLine()));
    QCOMPARE(fileLines(path).size(), 1);
}

// A log that cannot be written must not disturb the caller, nor the lines that come after it.
void TestLlmRecords::unwritablePathDropsTheLine()
{
    TempDatabase t;
    SettingsRepository settings(*t.db);
    // A file where the folder should be.
    const QString blocker = QDir(t.dir.path()).filePath(QStringLiteral("blocker"));
    // With a plain file of this name in place, no folder can be created there, so opening
    // "blocker/llm.jsonl" has to fail.
    QFile f(blocker);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    setLogPath(*t.db, settings, blocker + QStringLiteral("/llm.jsonl"));
    LlmLogRepository log(settings, m_alice);
    runTask(log.appendEntry(minimalLine())); // completes, no throw
    const QString good = QDir(t.dir.path()).filePath(QStringLiteral("good.jsonl"));
    // The same log object is kept while the setting changes, so the path must be read anew for
    // each append.
    setLogPath(*t.db, settings, good);
    runTask(log.appendEntry(minimalLine()));
    // Exactly one line: the dropped entry was not kept for a retry, and the failure did not block
    // the next append.
    QCOMPARE(fileLines(good).size(), 1);
}

// An empty value is written as an empty text, neither encrypted nor null, so a reader can see that
// there was no model without a key.
void TestLlmRecords::emptyModelIsNotEncrypted()
{
    TempDatabase t;
    SettingsRepository settings(*t.db);
    const QString path = QDir(t.dir.path()).filePath(QStringLiteral("llm.jsonl"));
    setLogPath(*t.db, settings, path);
    LlmLogRepository log(settings, m_alice);
    LlmLogLine l = minimalLine(QStringLiteral("cache_hit"));
    l.model = QString();
    l.mode = QStringLiteral("APP");
    runTask(log.appendEntry(l));
    // value(0) gives an empty array when no line was written; parsing that throws and fails the
    // test, where an index out of range would be undefined.
    const ordered_json o = ordered_json::parse(fileLines(path).value(0).toStdString());
    QVERIFY(o["model_enc"] == "");
}

void TestLlmRecords::timestampForm_data()
{
    QTest::addColumn<qint64>("micros");
    QTest::addColumn<QString>("suffix");
    // Built from local time because the expected texts are local wall-clock time, so the rows hold
    // in whatever zone the machine runs. Milliseconds times 1000 give the microseconds that
    // formatTimestamp takes.
    const qint64 base = QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9), Qt::LocalTime).toMSecsSinceEpoch() * 1000;
    // The fraction is written even when it is zero, and then has three digits.
    QTest::newRow("whole second") << base << "2026-03-05T14:07:09.000";
    QTest::newRow("milliseconds") << base + 45000 << "2026-03-05T14:07:09.045";
    // Six digits appear as soon as the microseconds are not a multiple of 1000: 45000 gives
    // ".045", 45007 gives ".045007", and 120 gives ".000120" with its leading zeros.
    QTest::newRow("microseconds") << base + 45007 << "2026-03-05T14:07:09.045007";
    QTest::newRow("microseconds only") << base + 120 << "2026-03-05T14:07:09.000120";
}

void TestLlmRecords::timestampForm()
{
    QFETCH(qint64, micros);
    QFETCH(QString, suffix);
    // Despite its name, the suffix column holds the whole expected text, and the comparison covers
    // all of it.
    QCOMPARE(LlmLogRepository::formatTimestamp(micros), suffix);
}

QTEST_GUILESS_MAIN(TestLlmRecords)
#include "tst_llm_records.moc"
