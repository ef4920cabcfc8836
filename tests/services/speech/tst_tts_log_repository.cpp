/*
 * Tests the encrypted speech log, a file with one JSON object per line, from writing to reading
 * back. LogFixture sets up a database with users, a course and a session, and points the log path
 * into its temporary folder. Who is signed in at LogCryptoService decides whether a line is
 * written, under which key, and which lines can be read later. The tests inspect the raw lines, or
 * add and damage some by hand, and then compare them with what loadEntries returns.
 */
#include "db/app_database.h"
#include "services/shell/log_crypto_service.h"
#include "services/shell/settings_repository.h"
#include "services/speech/tts_log_repository.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <QtTest>

#include <nlohmann/json.hpp>

using ordered_json = nlohmann::ordered_json;

namespace {

// A teacher's course with one student session, and a log file of its own.
struct LogFixture {
    // The order of these three members matters: `settings` and `repo` are built from the database
    // in `t`, and since members are destroyed in reverse, it outlives them both.
    TempDatabase t;
    SettingsRepository settings{*t.db};
    TtsLogRepository repo{settings, *t.db};
    QString logPath;
    qint64 teacher = 0;
    qint64 student = 0;
    qint64 otherStudent = 0;
    qint64 admin = 0;
    qint64 course = 0;
    qint64 session = 0;

    LogFixture()
    {
        settings.load();
        logPath = t.dir.filePath(QStringLiteral("logs/tts.jsonl"));
        // An UPDATE without a matching row changes nothing, so app_settings must already hold its
        // row at this point.
        t.db->customStatement(QStringLiteral("UPDATE app_settings SET tts_log_path = ?"), {logPath});
        teacher = t.db->createUser("t", "h", "teacher");
        student = t.db->createUser("s", "h", "student");
        otherStudent = t.db->createUser("s2", "h", "student");
        admin = t.db->createUser("a", "h", "admin");
        course = t.db->createCourseVersion(teacher, "Maths", QStringLiteral("/c"), 1, "1 Intro");
        session = t.db->insert(ChatSessionsCompanion::insert(student, course, QStringLiteral("1.1")));
    }
    // The crypto service is one instance for the whole process. Without this call, a user signed
    // in by one test would still be signed in for the next, and nobodySignedInWritesNothing would
    // fail.
    ~LogFixture() { LogCryptoService::instance().clear(); }

    // A further call switches to another user, or to the same user under another password, in the
    // middle of a test.
    void signIn(const QString &role, qint64 id, const QString &password = QStringLiteral("pw"))
    {
        LogCryptoService::instance().activate(password, role, id);
    }

    QList<QByteArray> lines() const
    {
        // A file that cannot be opened gives an empty list, just like an empty file. The test for
        // "nothing written" relies on that, as there may be no file at all.
        QFile f(logPath);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QList<QByteArray> out;
        for (const QByteArray &l : f.readAll().split('\n')) {
            // Each line ends in a line break, so split() yields an empty last element that is no
            // log line.
            if (!l.isEmpty())
                out.append(l);
        }
        return out;
    }

    void appendRaw(const QByteArray &line)
    {
        // QFile creates a missing file but not a missing folder; both tests that call this write
        // through the repository first. A failed QVERIFY leaves only this helper, so the test goes
        // on but is marked as failed.
        QFile f(logPath);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Append));
        f.write(line + '\n');
    }

    // A negative id selects the fixture's session. 0 cannot serve as the default because tests
    // pass it as a real value, meaning a line without a session.
    void write(const QString &message, qint64 sessionId = -1)
    {
        runTask(repo.appendEvent({.baseUrl = QStringLiteral("https://api.example"),
                                  .event = QStringLiteral("response"),
                                  .message = message,
                                  .model = QStringLiteral("tts-1"),
                                  .sessionId = sessionId < 0 ? session : sessionId,
                                  .statusCode = 200,
                                  .textLength = 5,
                                  .textSnippet = QStringLiteral("hello"),
                                  .voice = QStringLiteral("alloy")}));
    }
};

QString decrypt(const ordered_json &value)
{
    const auto plain = LogCryptoService::instance().decryptForCurrentUser(QString::fromStdString(value.get<std::string>()));
    return plain.value_or(QStringLiteral("<none>"));
}

QStringList messagesOf(const std::vector<TtsLogEntry> &entries)
{
    QStringList out;
    for (const TtsLogEntry &e : entries)
        out.append(e.message);
    return out;
}

// Turns JSON null into an invalid QVariant, so that QCOMPARE can handle "no id" and an id in one
// comparison.
QVariant idOrNull(const ordered_json &value)
{
    return value.is_null() ? QVariant() : QVariant(value.get<qint64>());
}

} // namespace

class TestTtsLogRepository : public QObject {
    Q_OBJECT
private slots:
    void writtenLines_data();
    void writtenLines();
    void nobodySignedInWritesNothing();
    void errorLinesAndOrder();
    void readersSeeTheirOwnLines();
    void badLinesAreSkipped_data();
    void badLinesAreSkipped();
    void unreadableFileFailsTheRead();
};

void TestTtsLogRepository::writtenLines_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("sessionKind"); // "session", "zero", "vanished"
    QTest::addColumn<int>("messageLength");
    QTest::addColumn<QString>("snippet"); // null: absent
    QTest::addColumn<QString>("voice");
    // The two limits are 800 units for the message and 8000 for the snippet. This row exceeds
    // both; the next one meets them exactly and must lose nothing.
    QTest::newRow("cuts") << "student" << "session" << 1000 << QString(9000, QLatin1Char('s')) << "alloy";
    QTest::newRow("limits kept") << "student" << "session" << 800 << QString(8000, QLatin1Char('s')) << "alloy";
    // QString() is null and means no snippet was given, while the empty literal in the next row is
    // a snippet of length 0. Both store a null snippet, but the first stores a null length and the
    // second stores 0.
    QTest::newRow("empty voice, no snippet") << "student" << "session" << 10 << QString() << "";
    QTest::newRow("empty snippet") << "student" << "session" << 10 << QStringLiteral("") << "alloy";
    QTest::newRow("teacher, session 0") << "teacher" << "zero" << 10 << QStringLiteral("x") << "alloy";
    QTest::newRow("student, session 0") << "student" << "zero" << 10 << QStringLiteral("x") << "alloy";
    QTest::newRow("student, vanished session") << "student" << "vanished" << 10 << QStringLiteral("x") << "alloy";
    QTest::newRow("teacher, vanished session") << "teacher" << "vanished" << 10 << QStringLiteral("x") << "alloy";
}

void TestTtsLogRepository::writtenLines()
{
    QFETCH(QString, role);
    QFETCH(QString, sessionKind);
    QFETCH(int, messageLength);
    QFETCH(QString, snippet);
    QFETCH(QString, voice);
    LogFixture f;
    const qint64 owner = role == QLatin1String("teacher") ? f.teacher : f.student;
    f.signIn(role, owner);
    // The database holds a single session, so 9999 matches none.
    const qint64 sessionId = sessionKind == QLatin1String("session") ? f.session : sessionKind == QLatin1String("zero") ? 0 : 9999;
    QString message;
    // The running alphabet makes each position checkable: a message cut at the wrong end or in the
    // wrong place would not equal left(800).
    for (int i = 0; i < messageLength; ++i)
        message += QChar(u'a' + i % 26);
    // One second of slack on both sides keeps rounding of the stored time from failing the range
    // check.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    runTask(f.repo.appendEvent({.baseUrl = QStringLiteral("https://api.example/v1"),
                                .event = QStringLiteral("response"),
                                .message = message,
                                .model = QStringLiteral("tts-1"),
                                .sessionId = sessionId,
                                .statusCode = 201,
                                .textLength = snippet.isNull() ? std::nullopt : std::optional<qint64>(snippet.size()),
                                .textSnippet = snippet.isNull() ? std::nullopt : std::optional(snippet),
                                .voice = voice}));
    const QList<QByteArray> lines = f.lines();
    QCOMPARE(lines.size(), 1);
    const ordered_json row = ordered_json::parse(lines[0].toStdString());
    // ordered_json keeps the members as they stand in the file, so this comparison fixes their
    // order as well as their names. A plain nlohmann::json would sort them.
    QStringList keys;
    for (const auto &item : row.items())
        keys.append(QString::fromStdString(item.key()));
    QCOMPARE(keys, (QStringList{"log_version", "created_at", "event", "message_enc", "status_code", "base_url_enc",
                                "model_enc", "voice_enc", "text_snippet_enc", "session_id", "teacher_id", "student_id",
                                "course_version_id", "owner_user_id", "owner_role", "text_length"}));
    QCOMPARE(row["log_version"].get<int>(), 2);
    const QString created = QString::fromStdString(row["created_at"].get<std::string>());
    const QDateTime createdAt = QDateTime::fromString(created, Qt::ISODateWithMs);
    // Local time means that the text carries no zone: a trailing Z would be parsed as UTC, and an
    // offset as a fixed offset.
    QVERIFY2(createdAt.isValid() && createdAt.timeSpec() == Qt::LocalTime, qPrintable(created));
    QVERIFY(createdAt >= before && createdAt <= QDateTime::currentDateTime().addSecs(1));
    QCOMPARE(row["event"].get<std::string>(), "response");
    QVERIFY(QString::fromStdString(row["message_enc"].get<std::string>()).startsWith(QLatin1String("enc:v1:")));
    QCOMPARE(decrypt(row["message_enc"]), message.left(800));
    QCOMPARE(row["status_code"].get<int>(), 201);
    QCOMPARE(decrypt(row["base_url_enc"]), QStringLiteral("https://api.example/v1"));
    QCOMPARE(decrypt(row["model_enc"]), QStringLiteral("tts-1"));
    // An empty voice is stored as a plain empty string and not encrypted, so there is nothing to
    // decrypt.
    if (voice.isEmpty())
        QCOMPARE(row["voice_enc"].get<std::string>(), "");
    else
        QCOMPARE(decrypt(row["voice_enc"]), voice);
    if (snippet.isEmpty())
        QVERIFY(row["text_snippet_enc"].is_null());
    else
        QCOMPARE(decrypt(row["text_snippet_enc"]), snippet.left(8000));
    // The length is stored as passed in and not recomputed from the shortened snippet: the first
    // row keeps 8000 units of text but a length of 9000.
    QCOMPARE(idOrNull(row["text_length"]), snippet.isNull() ? QVariant() : QVariant(qint64(snippet.size())));
    QCOMPARE(row["session_id"].get<qint64>(), sessionId);
    QCOMPARE(row["owner_user_id"].get<qint64>(), owner);
    QCOMPARE(row["owner_role"].get<std::string>(), role.toStdString());

    // With a known session, teacher, student and course come from the database, whoever writes.
    // Otherwise only the writer's own id is filled in: a teacher with session 0 gives teacher_id =
    // owner, while student and course stay null.
    const bool known = sessionKind == QLatin1String("session");
    const bool asTeacher = role == QLatin1String("teacher");
    QCOMPARE(idOrNull(row["teacher_id"]), known ? QVariant(f.teacher) : asTeacher ? QVariant(owner) : QVariant());
    QCOMPARE(idOrNull(row["student_id"]), known ? QVariant(f.student) : !asTeacher ? QVariant(owner) : QVariant());
    QCOMPARE(idOrNull(row["course_version_id"]), known ? QVariant(f.course) : QVariant());

    // And it reads back for its writer.
    const auto entries = f.repo.loadEntries();
    QCOMPARE(entries.size(), size_t(1));
    QCOMPARE(entries[0].message, message.left(800));
    // The empty voice comes back as a present but empty value, whereas an empty snippet comes back
    // as absent.
    QCOMPARE(entries[0].voice, std::optional(voice));
    QCOMPARE(entries[0].textSnippet.has_value(), !snippet.isEmpty());
}

void TestTtsLogRepository::nobodySignedInWritesNothing()
{
    LogFixture f;
    // Without a signed-in user there is no key to encrypt with. The write is dropped quietly, and
    // reading returns an empty list and does not throw.
    f.write(QStringLiteral("dropped"));
    f.write(QString());
    QVERIFY(f.lines().isEmpty());
    QVERIFY(f.repo.loadEntries().empty());
}

void TestTtsLogRepository::errorLinesAndOrder()
{
    LogFixture f;
    f.signIn(QStringLiteral("student"), f.student);
    f.write(QStringLiteral("first"));
    // The event passed in is "response", but the entry must read "error": appendError sets the
    // event itself. The missing status code must come back as absent and not as 0.
    runTask(f.repo.appendError({.baseUrl = QStringLiteral("b"),
                                .event = QStringLiteral("response"),
                                .message = QStringLiteral("TTS request failed: timeout"),
                                .model = QStringLiteral("m"),
                                .sessionId = f.session,
                                .statusCode = std::nullopt,
                                .textLength = std::nullopt,
                                .textSnippet = std::nullopt,
                                .voice = QString()}));
    f.write(QStringLiteral("third"));
    const auto entries = f.repo.loadEntries();
    // The latest line comes first.
    QCOMPARE(messagesOf(entries),
             (QStringList{QStringLiteral("third"), QStringLiteral("TTS request failed: timeout"), QStringLiteral("first")}));
    QCOMPARE(entries[1].event, QStringLiteral("error"));
    QVERIFY(!entries[1].statusCode);
    QCOMPARE(entries[0].statusCode, std::optional<qint64>(200));
    QCOMPARE(entries[0].sessionId, std::optional<qint64>(f.session));
}

void TestTtsLogRepository::readersSeeTheirOwnLines()
{
    LogFixture f;
    f.signIn(QStringLiteral("student"), f.student);
    f.write(QStringLiteral("student line"));
    // Written before lines carried their owner: no version, no event.
    f.appendRaw(QStringLiteral("{\"session_id\": %1, \"error_message\": \"legacy failure\", \"created_at\": "
                               "\"2024-05-01T10:00:00.000\"}")
                    .arg(f.session)
                    .toUtf8());
    // With neither an owner nor a session, this line cannot be tied to anybody, so none of the
    // readers below gets to see it.
    f.appendRaw("{\"session_id\": 0, \"message\": \"legacy without session\"}");

    const auto own = f.repo.loadEntries();
    // The legacy line is dated 2024 but was appended last and is listed first, so the order
    // follows the position in the file and not created_at.
    QCOMPARE(messagesOf(own), (QStringList{QStringLiteral("legacy failure"), QStringLiteral("student line")}));
    QCOMPARE(own[0].event, QStringLiteral("error"));
    QCOMPARE(own[0].createdAt, QDateTime(QDate(2024, 5, 1), QTime(10, 0)));

    // The teacher's student wrote under another key: only the legacy line shows.
    f.signIn(QStringLiteral("teacher"), f.teacher);
    // The legacy line is readable because its session belongs to this teacher's course.
    QCOMPARE(messagesOf(f.repo.loadEntries()), QStringList{QStringLiteral("legacy failure")});
    f.write(QStringLiteral("teacher line"), 0);
    QCOMPARE(messagesOf(f.repo.loadEntries()),
             (QStringList{QStringLiteral("teacher line"), QStringLiteral("legacy failure")}));

    // The other student has no part in the session, and the admin role opens neither foreign
    // encrypted lines nor legacy ones.
    f.signIn(QStringLiteral("student"), f.otherStudent);
    QVERIFY(f.repo.loadEntries().empty());
    f.signIn(QStringLiteral("admin"), f.admin);
    QVERIFY(f.repo.loadEntries().empty());
}

void TestTtsLogRepository::badLinesAreSkipped_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("array") << "array";
    QTest::newRow("not json") << "not json";
    QTest::newRow("wrong member type") << "wrong type";
    QTest::newRow("damaged encrypted member") << "damaged";
    QTest::newRow("written under an earlier password") << "old password";
    QTest::newRow("no message") << "no message";
}

void TestTtsLogRepository::badLinesAreSkipped()
{
    QFETCH(QString, kind);
    LogFixture f;
    // The same student writes under "old" and then signs in with "pw". The line names the right
    // owner, but the new key cannot decrypt it. This is the one case where the bad line comes
    // before the good ones.
    if (kind == QLatin1String("old password")) {
        f.signIn(QStringLiteral("student"), f.student, QStringLiteral("old"));
        f.write(QStringLiteral("bad"));
    }
    f.signIn(QStringLiteral("student"), f.student);
    f.write(QStringLiteral("before"));
    if (kind == QLatin1String("array")) {
        f.appendRaw("[1, 2]");
    } else if (kind == QLatin1String("not json")) {
        // The object is cut off in the middle. appendRaw still ends the line, so the damage cannot
        // spread to the line written next.
        f.appendRaw("{\"log_version\": 2, ");
    } else if (kind == QLatin1String("wrong type") || kind == QLatin1String("damaged")
               || kind == QLatin1String("no message")) {
        f.write(QStringLiteral("bad"));
        // The bad line is first written properly, then taken off the end, changed in one respect
        // and put back. Whatever makes it unreadable is therefore that single change.
        QList<QByteArray> lines = f.lines();
        ordered_json row = ordered_json::parse(lines.takeLast().toStdString());
        if (kind == QLatin1String("wrong type")) {
            // A number in quotes is not converted: the whole line is skipped, not just this
            // member.
            row["status_code"] = "200";
        } else if (kind == QLatin1String("no message")) {
            row.erase("message_enc");
        } else {
            std::string enc = row["message_enc"].get<std::string>();
            // An A becomes B and anything else becomes A, so the character is certain to change
            // while the length stays the same. The damage shows only when the text is decrypted.
            enc[enc.size() - 6] = enc[enc.size() - 6] == 'A' ? 'B' : 'A';
            row["message_enc"] = enc;
        }
        // `file` is closed at the end of this block, so its content is on disk before the
        // repository appends "after".
        QFile file(f.logPath);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        for (const QByteArray &l : lines)
            file.write(l + '\n');
        file.write(QByteArray::fromStdString(row.dump()) + '\n');
    }
    f.write(QStringLiteral("after"));
    // The good lines on both sides must survive, newest first; a reader that stopped at the bad
    // line would lose one of them.
    QCOMPARE(messagesOf(f.repo.loadEntries()), (QStringList{QStringLiteral("after"), QStringLiteral("before")}));
}

void TestTtsLogRepository::unreadableFileFailsTheRead()
{
    LogFixture f;
    f.signIn(QStringLiteral("student"), f.student);
    // Creates a folder at the path of the log file itself, so opening it as a file fails. That
    // must reach the caller as an exception and not look like an empty log.
    QVERIFY(QDir().mkpath(f.logPath));
    QVERIFY_THROWS_EXCEPTION(std::exception, f.repo.loadEntries());
}

// Creates a QCoreApplication but needs no display, unlike the chunker tests, which run without any
// application object.
QTEST_GUILESS_MAIN(TestTtsLogRepository)
#include "tst_tts_log_repository.moc"
