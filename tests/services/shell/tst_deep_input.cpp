// Outside JSON nested far deeper than any format of ours, at each place that
// takes it in, on a 1 MiB stack (the main thread's size on Windows): a clean
// refusal, never a crash.
#include "core/errors.h"
#include "db/app_database.h"
#include "llm/prompt_repository.h"
#include "security/crypto_primitives.h"
#include "security/pin_hasher.h"
#include "services/bundles/course_bundle_service.h"
#include "services/tutoring/course_service.h"
#include "services/sync/enrollment_sync_service.h"
#include "services/bundles/marketplace_api_service.h"
#include "services/bundles/remote_student_identity_service.h"
#include "services/bundles/remote_teacher_identity_service.h"
#include "services/shell/secure_storage_service.h"
#include "services/sync/session_sync_api_service.h"
#include "services/sync/session_sync_service.h"
#include "services/tutoring/session_world.h"
#include "services/sync/sync_state_repository.h"
#include "services/sync/user_key_service.h"
#include "support/fake_backend_server.h"
#include "support/fake_key_holder.h"
#include "support/session_sync_fixture.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QThread>
#include <QtTest>

#include <zip.h>

#include <functional>

namespace {

// With 1 MiB of stack and 100,000 levels, a parser that recurses once per level has about 10 bytes
// for each call (1,048,576 / 100,000), so it would run out long before the end. The refusals below
// name a limit of 64 levels.
constexpr int kLevels = 100000;
// Serves as the remote course id in all three scenarios. They don't disturb each other, because
// each builds its own server or database.
constexpr qint64 kDeepCourse = 40;

// `{"head"..., "deep": [[[ ... ]]]}` with kLevels brackets.
QByteArray deepObject(const QByteArray &head)
{
    // `head` must be empty or end with a comma, because the "deep" key follows it directly. An
    // empty head gives `{"deep":[[...]]}`. The text is assembled as bytes, so the test itself
    // never builds a nested JSON value.
    return "{" + head + "\"deep\":" + QByteArray(kLevels, '[') + QByteArray(kLevels, ']') + "}";
}

// `count` must be a multiple of 4: the buffer starts uninitialised and is filled in whole 32-bit
// words, so a remainder would stay unset. The callers ask for 32 bytes (8 words) and 12 bytes (3
// words).
QByteArray randomBytesForTest(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), count / 4);
    return bytes;
}

// Seals any text for one recipient the way an uploading device does; the
// wire form (base64 of the envelope text) and its hash.
std::pair<std::string, std::string> sealTextFor(const QByteArray &plaintext, qint64 recipient,
                                                const QByteArray &recipientPublicKey)
{
    // The text is encrypted once under a random content key, and only that key is then encrypted
    // for the recipient. The 32 bytes select AES-256, and 12 bytes is the usual GCM nonce length.
    const QByteArray contentKey = randomBytesForTest(32);
    const QByteArray payloadNonce = randomBytesForTest(12);
    const CryptoPrimitives::Sealed payload = CryptoPrimitives::aesGcmEncrypt(contentKey, payloadNonce, plaintext);
    // A fresh private key is made for this one envelope and clamped as X25519 requires. Its public
    // half travels in the recipient entry, so the recipient can derive the same secret with their
    // own private key and unwrap the content key.
    const auto agreement = CryptoPrimitives::x25519WithPublicKey(CryptoPrimitives::clampX25519(randomBytesForTest(32)),
                                                                 recipientPublicKey);
    // There is no sensible outcome to report without a shared secret, so the whole test program
    // stops here instead of returning an envelope that nobody can open.
    if (!agreement)
        qFatal("no key agreement");
    // The wrap gets its own nonce. It is a separate encryption under a different key, and the
    // reader needs both nonces to undo the two steps.
    const QByteArray wrapNonce = randomBytesForTest(12);
    const CryptoPrimitives::Sealed wrap = CryptoPrimitives::aesGcmEncrypt(agreement->secret, wrapNonce, contentKey);
    EncryptedEnvelope envelope;
    envelope.payloadNonce = QString::fromLatin1(payloadNonce.toBase64());
    envelope.payloadCiphertext = QString::fromLatin1(payload.ciphertext.toBase64());
    envelope.payloadMac = QString::fromLatin1(payload.tag.toBase64());
    // The entry is filled by position: recipient id, the envelope's public key, then nonce,
    // ciphertext and tag of the wrapped content key. Swapping two of the strings would still
    // compile but leave the key impossible to unwrap.
    envelope.recipients.append({recipient, QString::fromLatin1(agreement->publicKey.toBase64()),
                                QString::fromLatin1(wrapNonce.toBase64()), QString::fromLatin1(wrap.ciphertext.toBase64()),
                                QString::fromLatin1(wrap.tag.toBase64())});
    const std::string text = envelope.toJson().dump();
    // The hash covers the JSON text before base64, not the wire form. Hashing the encoded string
    // instead would give a value that doesn't belong to the envelope text.
    return {QByteArray::fromStdString(text).toBase64().toStdString(),
            PinHasher::hash(QString::fromStdString(text)).toStdString()};
}

// Turns an exception into text that the scenarios can compare; an empty string means that the call
// returned normally. Only exceptions derived from std::exception are caught.
QString describedFailure(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::exception &e) {
        return describeError(e);
    }
    return QString();
}

// A session envelope whose payload nests 100k levels: refused, and recorded
// so that the next run does not fetch it again.
QString deepSyncPayload()
{
    SessionSyncFixture f("student", SessionSyncFixture::Download::Runs);
    f.addCourse(kDeepCourse);
    // Sealed for the fixture's own key pair, so decryption succeeds and the nesting is met only
    // when the decrypted payload is parsed. A badly sealed envelope would fail earlier, with a
    // different message than the one expected below.
    const auto [envelope, hash] =
        sealTextFor(deepObject("\"version\":1,\"session_sync_id\":\"deep-1\","), f.remoteUserId, f.userKeys.publicKey);
    // The listing around the envelope is shallow and ordinary. Its sync id and course match the
    // sealed payload or the course added above, so the depth is the one thing left to refuse.
    f.server.putSyncItem("session", {{"session_sync_id", "deep-1"},
                                     {"course_id", kDeepCourse},
                                     {"student_user_id", f.remoteUserId},
                                     {"chapter_key", "1"},
                                     {"updated_at", f.now.toString(Qt::ISODateWithMs).toStdString()},
                                     {"envelope", envelope},
                                     {"envelope_hash", hash}});
    const auto download = [&] { runTask(f.sync->_downloadRemoteData(f.user, f.remoteUserId, f.userKeys)); };
    // The exact wording is checked, because a failure for some other reason, such as a wrong key,
    // must not pass as the refusal.
    const QString first = describedFailure(download);
    if (!first.contains(QLatin1String("Payload is nested too deeply (more than 64 levels).")))
        return QStringLiteral("first run: ") + first;
    // The state is looked up by kind, remote user and item id. It has to exist although the item
    // was refused, since it is what keeps the next run from fetching the item again.
    if (!f.states->readItemStateNow(QStringLiteral("session_download"), f.remoteUserId, QStringLiteral("deep-1")))
        return QStringLiteral("no download state for the refused item");
    // Counted after the first run, so the comparison doesn't depend on how many fetches that run
    // needed.
    const size_t fetches = f.requestsTo("/api/sync/download-fetch").size();
    const QString second = describedFailure(download);
    // Two things must hold: the second run reports no failure, and the fetch count stays where it
    // was.
    if (!second.isEmpty() || f.requestsTo("/api/sync/download-fetch").size() != fetches)
        return QStringLiteral("second run fetched it again: ") + second;
    return QString();
}

// A course bundle whose prompt metadata nests 100k levels, installed by the
// student's enrolment sync.
QString deepPromptMetadata()
{
    QTemporaryDir home;
    FakeBackendServer server;
    const qint64 amy = server.addAccount("amy", "pw", "student");
    const qint64 teacher = server.addAccount("teach", "pw", "teacher");

    const QString folder = home.filePath(QStringLiteral("src/Geometry"));
    QDir().mkpath(folder);
    // The smallest course used here has one chapter and one point under it, each with a lecture
    // file named after its number. Each file is closed when its loop pass ends, so the contents
    // are on disk before the bundle is made.
    for (const auto &[name, text] : {std::pair{"contents.txt", "1 Shapes\n1.1 (Triangles, Y3)"},
                                     std::pair{"1_lecture.txt", "Shapes"}, std::pair{"1.1_lecture.txt", "Triangles"}}) {
        QFile file(QDir(folder).filePath(QString::fromLatin1(name)));
        if (!file.open(QIODevice::WriteOnly))
            return QStringLiteral("cannot write the course");
        file.write(text);
    }
    // The bundle is first built with empty metadata, and the deep text is put into the archive
    // afterwards as raw bytes. That way the service makes everything but the metadata entry.
    const QString zipPath = CourseBundleService().createBundleFromFolder(folder, nlohmann::ordered_json::object());
    const QByteArray metadata = deepObject("\"schema\":\"brightlore_prompt_bundle_v1\",");
    {
        int code = 0;
        zip_t *archive = zip_open(QFile::encodeName(zipPath).constData(), 0, &code);
        if (!archive)
            return QStringLiteral("cannot open the bundle");
        // The last argument 0 leaves the buffer with the caller. libzip reads it only when the
        // archive is closed, so `metadata` is declared outside this block and outlives
        // zip_close().
        zip_source_t *source = zip_source_buffer(archive, metadata.constData(), zip_uint64_t(metadata.size()), 0);
        const QByteArray entry = CourseBundleService::metadataEntryName().toUtf8();
        const zip_int64_t at = zip_name_locate(archive, entry.constData(), 0);
        // Replaces the metadata entry if the bundle already has one and adds it otherwise, so that
        // the archive doesn't end up with two entries of the same name.
        const bool put = at >= 0 ? zip_file_replace(archive, zip_uint64_t(at), source, 0) == 0
                                 : zip_file_add(archive, entry.constData(), source, 0) >= 0;
        // The changes reach the file only in zip_close(), so its result counts as much as that of
        // the replacement. The file is read back after this block for the same reason.
        if (!put || zip_close(archive) != 0)
            return QStringLiteral("cannot write the bundle");
    }
    QFile zip(zipPath);
    if (!zip.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the bundle");
    // The version id 77 must equal "latest_bundle_version_id" in the enrolment below, which is how
    // the sync finds these bytes.
    server.setBundleBytes(77, zip.readAll().toStdString());
    zip.close();
    QFile::remove(zipPath);
    server.setEnrollments(nlohmann::json::array({{{"enrollment_id", 1},
                                                  {"course_id", kDeepCourse},
                                                  {"teacher_id", teacher},
                                                  {"teacher_name", "Teach"},
                                                  {"course_subject", "Geometry"},
                                                  {"latest_bundle_version_id", 77}}}));

    TempDatabase database;
    TempSecureStorage storage;
    CourseService courses(*database.db);
    MarketplaceApiService api(*storage.service, server.baseUrl());
    PromptRepository prompts(*database.db);
    RemoteTeacherIdentityService teachers;
    RemoteStudentIdentityService students;
    EnrollmentSyncService sync(*database.db, *storage.service, courses, api, prompts, teachers, students);
    // The tokens are stored before the sync starts, so that its requests can be made as amy. The
    // local user created next carries the same remote id.
    const auto tokens = server.issueTokens(amy);
    runTask(storage.service->writeAuthTokens(QString::fromStdString(tokens.first), QString::fromStdString(tokens.second)));
    const User user = *database.db->getUserById(
        database.db->createUser(QStringLiteral("amy"), QStringLiteral("x"), QStringLiteral("student"), std::nullopt, amy));

    // Only the end of the message is compared, because the two places that may refuse the bundle
    // can begin it differently.
    const QString failure = describedFailure([&] { runTask(sync.syncIfReady(user, true)); });
    // Refused by the bundle reader or by the sync itself, never installed.
    if (!failure.contains(QLatin1String("nested too deeply (more than 64 levels)")))
        return failure.isEmpty() ? QStringLiteral("accepted") : failure;
    // An error alone is not enough. No installed version may be recorded for this course and
    // student either.
    if (runTask(storage.service->readInstalledCourseBundleVersion(kDeepCourse, amy)))
        return QStringLiteral("the bundle counts as installed");
    return QString();
}

// A session from another device whose stored texts hold JSON nested 100k
// levels deep (the evidence state, or a tutor message's parsed answer),
// imported as downloaded, then the student's next turn on it: the deep value
// counts as absent for the turn, which runs as on a fresh session.
QString deepTextAtNextTurn(bool inEvidence)
{
    // Declared before the world that is built on it, so it is also destroyed after it.
    LogCryptoService logCrypto;
    logCrypto.activate(QStringLiteral("pw"), QStringLiteral("student"), 2);
    SessionWorld w(logCrypto);
    AppDatabase &db = *w.t.db;
    constexpr qint64 kStudentRemote = 7;
    // The local course version and the local student are tied to the remote ids that the payload
    // carries, 40 and 7. The import is handed only those remote ids.
    db.upsertCourseRemoteLink(w.version.id, kDeepCourse);
    UsersCompanion remote;
    remote.remoteUserId = OptInt(kStudentRemote);
    db.update(remote, QStringLiteral("\"id\" = ?"), {w.studentId});
    // Read after the update, so that this copy of the student already has the remote id.
    const User student = *db.getUserById(w.studentId);

    // The evidence copies its "last_evidence" object; the answer is read whole.
    const std::string deep =
        (inEvidence ? "{\"policy\":\"REVIEW_ONLY\",\"last_evidence\":" + deepObject("") + "}" : deepObject(""))
            .toStdString();
    const QString at = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    // The payload itself nests only three levels: the object, its "messages" array and a message.
    // The deep JSON sits inside a string, where its brackets are plain characters, so parsing or
    // importing the payload doesn't meet the depth.
    nlohmann::json payload = {{"version", 1},
                              {"session_sync_id", "deep-text-1"},
                              {"course_id", kDeepCourse},
                              {"course_subject", "Maths"},
                              {"kp_key", "1.2"},
                              {"control_state_json", ""},
                              {"evidence_state_json", inEvidence ? deep : std::string()},
                              {"student_remote_user_id", kStudentRemote},
                              {"student_username", "student"},
                              {"updated_at", at.toStdString()}};
    // Exactly one of the two stored texts is deep in a run and the other is empty, so a failure
    // points to one reader.
    payload["messages"] = nlohmann::json::array(
        {{{"role", "assistant"}, {"content", "Halves"}, {"raw_content", ""},
          {"parsed_json", inEvidence ? std::string() : deep}, {"action", "learn"}, {"created_at", at.toStdString()}}});

    DatabaseSyncStateRepository states(db);
    // Names under .invalid never resolve, so nothing here can depend on a backend. The payload is
    // handed straight to the import below.
    SessionSyncApiService api(*w.keys.service, QStringLiteral("https://backend.invalid"));
    SessionCryptoService crypto;
    UserKeyService keys(*w.keys.service, api, crypto);
    RemoteTeacherIdentityService teachers;
    SessionSyncService sync(db, states, api, keys, crypto, teachers);
    sync._importPayload(student, payload, 0, QStringLiteral("deep-text-1"));
    // The payload knows the session only by its sync id, while the turn needs the local row id, so
    // the row is looked up first.
    const auto session = db.selectSingleRow<ChatSession>(QStringLiteral("\"sync_id\" = ?"),
                                                         {QStringLiteral("deep-text-1")});
    if (!session)
        return QStringLiteral("not imported");

    const QStringList printed{QStringLiteral("prev_json"), QStringLiteral("evidence_state_json"),
                              QStringLiteral("last_evidence")};
    // The template prints the three values that are built from the stored texts, which lets the
    // test read from the request what the prompt was given.
    w.setTemplate(QStringLiteral("learn_init"), printingTemplate(printed));
    // One scripted answer is queued for the one request that the turn may make. It is complete and
    // valid, so any failure comes from the stored texts and not from the reply.
    w.server.chat().queue(ChatScript::answer(QString::fromUtf8(
        R"({"teacher_message":"Halves again.","understanding":"ok","control":{"mode":"LEARN","step":"CONTINUE","turn_finished":false,"help_bias":"UNCHANGED","allowed_actions":[],"recommended_action":null}})")));
    TutorActionArgs args;
    args.courseVersion = w.version;
    args.node = w.node;
    // Points the turn at the imported session. Without it the deep texts would not be the ones in
    // play.
    args.sessionId = session->id;
    args.promptName = QStringLiteral("learn");
    args.helpBias = QStringLiteral("UNCHANGED");
    args.persistWhileStreaming = true;
    // Covers both a turn that fails to start and one that fails later, since asking a finished
    // future for its result rethrows the stored exception.
    try {
        const RequestHandle<LlmCallResult> handle = runTask(w.service.startTutorAction(args));
        // The turn advances through events on this thread, so a plain blocking wait would stop it.
        // Events are handled in slices of up to 5 ms, and the time limit turns a turn that never
        // ends into a reported failure.
        QElapsedTimer waited;
        waited.start();
        while (!handle.future().isFinished() && waited.elapsed() < kHangLimitMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!handle.future().isFinished())
            return QStringLiteral("the turn hung");
        (void)handle.future().result();
    } catch (const std::exception &e) {
        return QStringLiteral("the turn failed: ") + describeError(e);
    }

    const auto requests = w.server.chat().requests();
    // A second request would mean that the turn retried or repaired something, which a fresh
    // session would not need with this answer.
    if (requests.size() != 1)
        return QStringLiteral("%1 model requests").arg(requests.size());
    // The last message of the request holds the filled-in template, from which the printed values
    // are taken apart again.
    const auto body = nlohmann::json::parse(requests[0].body.toStdString());
    const QHash<QString, QString> values =
        printedValues(QString::fromStdString(body["messages"].back()["content"].get<std::string>()));
    // The same values are expected in both cases. When the evidence is deep, the whole state falls
    // back to the default, including the "policy" beside the deep object, and not just
    // "last_evidence".
    const QHash<QString, QString> expected{
        {QStringLiteral("prev_json"), QStringLiteral("{}")},
        {QStringLiteral("evidence_state_json"), TutorEvidenceState::defaultState().toJsonText()},
        {QStringLiteral("last_evidence"), QStringLiteral(R"({"a":0,"c":0,"h":0,"t":"","mt":[]})")}};
    // The comparison covers the keys too, so a missing or additional value fails as well as a
    // wrong one.
    if (values != expected)
        return QStringLiteral("the prompt saw: ") + QStringList(values.values()).join(QStringLiteral(" | "));
    // The turn's own state replaces the unreadable one.
    const auto stored = TutorEvidenceState::fromJsonText(db.getSession(session->id)->evidenceStateJson);
    // "LEARN" can only come from the turn just run, since the imported evidence had no assessed
    // action.
    if (!stored || stored->lastAssessedAction != QStringLiteral("LEARN"))
        return QStringLiteral("the evidence was not stored afresh");
    return QString();
}

// Runs `body` on a thread with a 1 MiB stack; its outcome ("" when it held).
QString onSmallStack(const std::function<QString()> &body)
{
    // Starts as a failure, because an empty string means success and a body that never ran must
    // not look like one.
    QString outcome = QStringLiteral("did not run");
    std::unique_ptr<QThread> thread(QThread::create([&] { outcome = body(); }));
    // The stack size has to be set before start(); a running thread keeps the stack it was given.
    thread->setStackSize(1024 * 1024);
    thread->start();
    // Waiting for the end makes it correct to read `outcome` here, and it keeps the captured
    // references valid for as long as the thread uses them.
    thread->wait();
    return outcome;
}

} // namespace

// Each data row names one place that takes in JSON. The matching scenario runs on the small stack
// and returns "" or a description of what went wrong.
class TestDeepInput : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void refusedCleanly_data();
    void refusedCleanly();

private:
    // Stands in for the user's home for the whole run and is deleted with the test object.
    QTemporaryDir m_home;
};

void TestDeepInput::initTestCase()
{
    // Downloaded courses land in the documents folder of this home.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    // If set, this variable would take precedence over HOME when Qt looks up the configured user
    // folders, and the documents folder could then lie outside the temporary home.
    qunsetenv("XDG_CONFIG_HOME");
}

void TestDeepInput::refusedCleanly_data()
{
    // The value must match a key in the map of refusedCleanly(). An unknown one would yield an
    // empty function, which cannot be called.
    QTest::addColumn<QString>("site");
    QTest::newRow("decrypted sync payload") << "sync payload";
    QTest::newRow("prompt metadata of an enrolled course") << "prompt metadata";
    // JSON held as text inside a session is parsed only at the next turn.
    QTest::newRow("evidence state of an imported session, next turn") << "evidence state";
    QTest::newRow("parsed answer of an imported message, next turn") << "parsed answer";
}

void TestDeepInput::refusedCleanly()
{
    QFETCH(QString, site);
    // The scenarios return text instead of using QVERIFY, which only leaves the function it stands
    // in and belongs on the test's own thread.
    const QMap<QString, std::function<QString()>> sites{
        {QStringLiteral("sync payload"), deepSyncPayload},
        {QStringLiteral("prompt metadata"), deepPromptMetadata},
        {QStringLiteral("evidence state"), [] { return deepTextAtNextTurn(true); }},
        {QStringLiteral("parsed answer"), [] { return deepTextAtNextTurn(false); }}};
    // Has to be registered before the scenario runs. It also works as a check: Qt Test fails the
    // row if the expected warning never arrives. The other two rows report the refusal as an
    // exception instead.
    if (site == QLatin1String("evidence state") || site == QLatin1String("parsed answer"))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                               "^Stored tutor JSON ignored: nested too deeply \\(more than 64 levels\\)\\.$")));
    const QString outcome = onSmallStack(sites.value(site));
    QVERIFY2(outcome.isEmpty(), qPrintable(outcome));
}

// Provides an application object without a GUI, which the event handling in the scenarios needs.
QTEST_GUILESS_MAIN(TestDeepInput)
#include "tst_deep_input.moc"
