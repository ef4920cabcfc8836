// The backend stand-in refuses what a real server refuses: tests that pass
// against it would otherwise hide a client that sends the wrong thing.
#include "services/bundles/course_bundle_service.h"
#include "support/fake_backend_server.h"

#include <QCryptographicHash>
#include <QtTest>

#include <httplib.h>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

namespace {
// Course 12 belongs to the teacher and has the student enrolled. The table and the tests also
// spell the number out in paths and JSON bodies such as "/api/teacher/courses/12/delete", so
// changing this constant means changing those strings too.
constexpr qint64 kStandInCourse = 12;
// Course 13 is listed in the catalogue, but no teacher or student is attached to it during setup.
// That makes it a course the student can be refused progress for, and one she can still ask to
// join in approvedRequestEnrols.
constexpr qint64 kStandInOpenCourse = 13;

// A course folder the bundle builder accepts.
QString writeStandInCourse(const QString &folder, const QByteArray &lecture)
{
    // The result is not looked at here. If the folder could not be made, opening the first file
    // below fails and stops the program with that file's name.
    QDir().mkpath(folder);
    // The contents list names chapter 1 and section 1.1, and both have a lecture file to match.
    // Only the text of 1.1 comes from the caller, so two calls with different lectures give
    // folders of the same shape with different content.
    const QList<QPair<QString, QByteArray>> files{
        {"contents.txt", "1 Shapes\n1.1 (Triangles, Y3)"}, {"1_lecture.txt", "Shapes"}, {"1.1_lecture.txt", lecture}};
    for (const auto &[name, bytes] : files) {
        // The file object ends with the loop body, which flushes and closes it. The builder
        // therefore finds complete files once this function has returned.
        QFile f(QDir(folder).filePath(name));
        // QVERIFY cannot be used here because it returns without a value from the enclosing
        // function. qFatal ends the whole program instead, so no test goes on with half a folder.
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(f.fileName()));
        f.write(bytes);
    }
    return folder;
}

// Reads a bundle the builder left in the temporary folder and removes it.
std::string takeStandInFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    // The conversion goes by length, not by a terminating zero, so the zero bytes inside an
    // archive survive.
    std::string bytes = f.readAll().toStdString();
    // The bytes are already in memory, and QFile closes itself before removing. The next archive
    // is built only after this, so nothing depends on the name the builder chooses.
    f.remove();
    return bytes;
}

// A session upload entry whose envelope is `envelope` and whose hash is
// right unless `hash` says otherwise.
Json sessionEntry(qint64 student, const std::string &envelope, std::optional<std::string> hash = std::nullopt)
{
    // The hash is taken over these raw bytes, while the envelope field carries them as base64. A
    // client that hashes the base64 text gets another value, which is what two rows of the table
    // send on purpose.
    const QByteArray text = QByteArray::fromStdString(envelope);
    // The nested braces become a JSON object because each inner pair starts with a string. Student
    // 102 gives the session id "s-102", so entries for different students differ in their id as
    // well.
    return {{"session_sync_id", "s-" + std::to_string(student)},
            {"course_id", kStandInCourse},
            {"student_user_id", student},
            {"chapter_key", "1.1"},
            {"updated_at", "2026-03-01T08:00:00.000Z"},
            {"envelope", text.toBase64().toStdString()},
            {"envelope_hash", hash.value_or(
                                  QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex().toStdString())}};
}
} // namespace

// Sends requests to one running server as four different accounts and checks the status of the
// answers. initTestCase starts the server, seeds course 12 and keeps the ids and tokens that the
// later functions use. QtTest runs the slots in the order they are declared, all on the same
// server, so what one function stores is there for the next. The refusals therefore come first, on
// the seeded state; the upload and enrolment tests, which change it, follow. A row or test that
// alters course 12 has to be placed with that order in mind.
class TestBackendStandIn : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // Declared after the temporary folder, so it is destroyed before that folder is deleted.
    std::unique_ptr<FakeBackendServer> m_server;
    // Account ids by account name. The same names serve as the "caller" column of the table and as
    // the keys of m_tokens.
    std::map<std::string, qint64> m_users;
    std::map<std::string, std::string> m_tokens;
    // This id and the two below are read from the server's answers in initTestCase and put in
    // place of the {bundle}, {version} and {request} marks when a row runs.
    qint64 m_bundleId = 0;
    qint64 m_versionId = 0;
    qint64 m_requestId = 0; // the stranger's pending request to join course 12
    // The archive stored as the first version of course 12. identicalUploadIsUnchanged sends it
    // again and relies on it still being the newest at that point.
    std::string m_bundle;
    // A valid archive with another lecture text. The refused uploads send it, so that one accepted
    // by mistake would be a real new version and show in the version list.
    std::string m_otherBundle;

    // Makes a fresh client per call, so no connection is shared between callers. The result is
    // empty when no answer arrived at all; callers that test it first fail cleanly, while a plain
    // -> on it relies on the server answering.
    httplib::Result send(const std::string &caller, const std::string &method, const std::string &target,
                         const std::string &body)
    {
        httplib::Client client("127.0.0.1", m_server->port());
        client.set_read_timeout(30, 0);
        // at() throws for a name that initTestCase did not register, so a misspelt caller stops
        // the test instead of going out without a valid token.
        const httplib::Headers headers{{"Authorization", "Bearer " + m_tokens.at(caller)}};
        if (method == "GET")
            return client.Get(target, headers);
        // These two are not HTTP methods. Both post a multipart form with the same bytes, file
        // name and content type; only the part's name differs, "bundle" or "file", so that name
        // alone can explain the different answer.
        if (method == "UPLOAD" || method == "UPLOAD-WRONG-PART") {
            const httplib::MultipartFormDataItems items{
                {method == "UPLOAD" ? "bundle" : "file", body, "course.zip", "application/zip"}};
            return client.Post(target, headers, items);
        }
        // Whatever is not named above ends up here, so a misspelt method in the table would be
        // sent as a JSON POST.
        return client.Post(target, headers, body, "application/json");
    }

private slots:
    void initTestCase();
    void refusals_data();
    void refusals();
    void identicalUploadIsUnchanged();
    void approvedRequestEnrols();
};

// Builds the state the other functions share. The order matters: accounts before the ids and
// tokens that refer to them, ownership of course 12 before the teacher asks for its bundle, and
// the bundle before the upload into it. When a check here fails, QtTest runs none of the test
// functions.
void TestBackendStandIn::initTestCase()
{
    // On Unix, Qt takes its temporary path from TMPDIR, so what is written there lands in this
    // test's own folder and goes away with it. It has to be set before the first bundle is built.
    qputenv("TMPDIR", QFile::encodeName(m_dir.path()));
    m_server = std::make_unique<FakeBackendServer>();
    // The order of this list decides the ids: teacher 100, other teacher 101, student 102,
    // stranger 103. A new account belongs at the end, or the two checks below fail.
    for (const auto &[name, role] : std::vector<std::pair<std::string, std::string>>{
             {"teacher", "teacher"}, {"other teacher", "teacher"}, {"student", "student"}, {"stranger", "student"}}) {
        m_users[name] = m_server->addAccount(name, "pw", role);
        m_tokens[name] = m_server->issueTokens(m_users[name]).first;
    }
    // The table names the students by these ids.
    QCOMPARE(m_users["student"], 102);
    QCOMPARE(m_users["stranger"], 103);
    // The other two accounts get nothing here: the other teacher owns no course and the stranger
    // is enrolled in none. They have the right role but no tie to course 12, which separates
    // refusals by ownership from refusals by role.
    m_server->setCourseTeacher(kStandInCourse, m_users["teacher"]);
    m_server->enrollStudent(kStandInCourse, m_users["student"]);
    m_server->setTeacherCourses(Json::array({{{"course_id", kStandInCourse}, {"subject", "Shapes"}}}));
    m_server->setCatalog(Json::array({{{"course_id", kStandInCourse}, {"subject", "Shapes"}},
                                      {{"course_id", kStandInOpenCourse}, {"subject", "Sounds"}}}));
    // The two parties of course 12 get key records, since the table expects status 200 when either
    // of them asks for the course keys.
    m_server->setKeyRecord(m_users["teacher"], {{"public_key", "T"}});
    m_server->setKeyRecord(m_users["student"], {{"public_key", "S"}});

    const CourseBundleService bundles;
    const QString zip = bundles.createBundleFromFolder(
        writeStandInCourse(m_dir.filePath(QStringLiteral("one")), "Triangles"), nlohmann::ordered_json::object());
    m_bundle = takeStandInFile(zip);
    const QString other = bundles.createBundleFromFolder(
        writeStandInCourse(m_dir.filePath(QStringLiteral("two")), "Squares"), nlohmann::ordered_json::object());
    m_otherBundle = takeStandInFile(other);

    // The bundle has to exist before anything can be uploaded, because the upload address carries
    // its id.
    const auto ensured = send("teacher", "POST", "/api/teacher/courses/12/bundles", "{}");
    // The result is tested before its status, since reading the status of a request that got no
    // answer would dereference nothing.
    QVERIFY(ensured && ensured->status == 200);
    m_bundleId = Json::parse(ensured->body)["bundle_id"].get<qint64>();
    const auto uploaded =
        send("teacher", "UPLOAD", "/api/bundles/upload?bundle_id=" + std::to_string(m_bundleId), m_bundle);
    QVERIFY(uploaded && uploaded->status == 200);
    m_versionId = Json::parse(uploaded->body)["bundle_version_id"].get<qint64>();

    // This request stays pending through the whole table. It gives the approve and reject rows a
    // real target and shows that asking to join does not yet open the course.
    const auto requested = send("stranger", "POST", "/api/enrollment-requests", R"({"course_id":12,"message":"hi"})");
    QVERIFY(requested && requested->status == 200);
    m_requestId = Json::parse(requested->body)["request_id"].get<qint64>();
}

// Each row is one request and the status it must get. Most refused rows are wrong in a single
// respect, with the rest of the request valid, so that the status can be traced to that one cause.
// The values must follow the order and types of the columns, which refusals() fetches by name.
// Rows run from top to bottom on one server, and those expecting 200 leave their effect behind.
void TestBackendStandIn::refusals_data()
{
    QTest::addColumn<QString>("caller");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("target"); // "{bundle}" and "{version}" stand for the stored ones
    QTest::addColumn<QString>("body");   // "{bundle}" for the stored archive's bytes
    QTest::addColumn<int>("status");

    const QString upload = QStringLiteral("/api/bundles/upload?bundle_id={bundle}");
    const QString download = QStringLiteral("/api/bundles/download?bundle_version_id={version}");
    const QString keys = QStringLiteral("/api/keys/course?course_id=12&student_user_id=%1");
    // Wraps one entry in the "items" list the batch address takes. With no hash given,
    // sessionEntry computes the right one.
    const auto session = [](qint64 student, std::optional<std::string> hash = std::nullopt) {
        return QString::fromStdString(Json{{"items", Json::array({sessionEntry(student, "{\"a\":1}", hash)})}}.dump());
    };
    // The single upload address takes the entry itself, without the "items" list around it.
    const auto single = [](qint64 student) { return QString::fromStdString(sessionEntry(student, "{}").dump()); };
    // A progress row (or chunk) of course 12 whose hash is right unless
    // `hash` says otherwise; `student` adds a "student_user_id".
    const auto progress = [](bool chunk, std::optional<qint64> student = std::nullopt,
                             std::optional<std::string> hash = std::nullopt, qint64 course = kStandInCourse) {
        // Borrowed for its time, base64 envelope and matching hash. The student number 0 and the
        // session id in it are not copied into the item below.
        Json entry = sessionEntry(0, "{\"lit\":true}", hash);
        // A row is filed by "kp_key" with "1.1", a chunk by "chapter_key" with "1" and an item
        // count of 1.
        Json item = {{"course_id", course}, {chunk ? "chapter_key" : "kp_key", chunk ? "1" : "1.1"}};
        if (chunk)
            item["item_count"] = 1;
        item["updated_at"] = entry["updated_at"];
        item["envelope"] = entry["envelope"];
        item["envelope_hash"] = entry["envelope_hash"];
        // Without a student the field is left out altogether. Both forms are accepted from the
        // student herself: her own row below names her, her own chunk names nobody.
        if (student)
            item["student_user_id"] = *student;
        return QString::fromStdString(Json{{"items", Json::array({item})}}.dump());
    };
    const QString rows = QStringLiteral("/api/progress/sync/upload-batch");
    const QString chunks = QStringLiteral("/api/progress/sync/chunks/upload-batch");
    const QString approve = QStringLiteral("/api/teacher/enrollment-requests/{request}/approve");
    // Ids are those of initTestCase: accounts are numbered from 100 in order.
    const qint64 student = 102;
    // These repeat the numbers initTestCase checks, so an account added in the wrong place fails
    // there and not in some row here.
    const qint64 stranger = 103;

    QTest::newRow("upload into an unknown bundle") << "teacher" << "UPLOAD" << "/api/bundles/upload?bundle_id=999"
                                                   << "{other}" << 404;
    // The caller, the bundle and the archive are all in order here; the part is called "file"
    // instead of "bundle".
    QTest::newRow("upload without its bundle part") << "teacher" << "UPLOAD-WRONG-PART" << upload << "{other}" << 400;
    QTest::newRow("upload into another teacher's course") << "other teacher" << "UPLOAD" << upload << "{other}" << 403;
    QTest::newRow("ensure-bundle of an unknown course")
        << "teacher" << "POST" << "/api/teacher/courses/777/bundles" << "{}" << 404;
    QTest::newRow("ensure-bundle of another teacher's course")
        << "other teacher" << "POST" << "/api/teacher/courses/12/bundles" << "{}" << 403;
    QTest::newRow("approve an unknown request")
        << "teacher" << "POST" << "/api/teacher/enrollment-requests/9999/approve" << "{}" << 404;
    QTest::newRow("reject an unknown request")
        << "teacher" << "POST" << "/api/teacher/enrollment-requests/9999/reject" << "{}" << 404;
    QTest::newRow("approve an unknown quit request")
        << "teacher" << "POST" << "/api/teacher/quit-requests/9999/approve" << "{}" << 404;
    // Sent by the stranger, who already has a request pending for course 12, so the unknown course
    // 777 is what the answer must be about.
    QTest::newRow("enrolment request for an unknown course")
        << "stranger" << "POST" << "/api/enrollment-requests" << R"({"course_id":777,"message":""})" << 404;
    QTest::newRow("enrolment request without a course")
        << "stranger" << "POST" << "/api/enrollment-requests" << R"({"message":""})" << 400;
    QTest::newRow("enrolment request for a joined course")
        << "student" << "POST" << "/api/enrollment-requests" << R"({"course_id":12,"message":""})" << 400;
    QTest::newRow("session upload by another student") << "stranger" << "POST" << "/api/sessions/sync/upload-batch"
                                                        << session(student) << 403;
    QTest::newRow("single session upload by another student")
        << "stranger" << "POST" << "/api/sessions/sync/upload" << single(student) << 403;
    QTest::newRow("session upload by a teacher") << "teacher" << "POST" << "/api/sessions/sync/upload-batch"
                                                 << session(student) << 403;
    // The envelope {"a":1} travels as eyJhIjoxfQ==, and here the hash is that of the second text.
    // It is well formed and 64 characters long, yet it must be refused, because the hash belongs
    // to the decoded bytes.
    QTest::newRow("session envelope hash of the base64 text")
        << "student" << "POST" << "/api/sessions/sync/upload-batch"
        << session(student, QCryptographicHash::hash(QByteArray("{\"a\":1}").toBase64(), QCryptographicHash::Sha256)
                                .toHex()
                                .toStdString())
        << 400;
    // The same body as the refused uploads by others above, now from the student it names. Without
    // this row, a server that refused every session would pass.
    QTest::newRow("own session upload") << "student" << "POST" << "/api/sessions/sync/upload-batch" << session(student)
                                        << 200;
    QTest::newRow("course keys for a student not enrolled") << "stranger" << "GET" << keys.arg(stranger) << "" << 403;
    QTest::newRow("course keys of another student") << "stranger" << "GET" << keys.arg(student) << "" << 403;
    QTest::newRow("course keys for another teacher") << "other teacher" << "GET" << keys.arg(student) << "" << 403;
    // Owning the course is not enough: the student asked about must be enrolled in it. The same
    // teacher gets 200 for student 102 three rows further down.
    QTest::newRow("course keys of the course's teacher for a stranger")
        << "teacher" << "GET" << keys.arg(stranger) << "" << 403;
    QTest::newRow("course keys of an enrolled student") << "student" << "GET" << keys.arg(student) << "" << 200;
    QTest::newRow("course keys of the teacher") << "teacher" << "GET" << keys.arg(student) << "" << 200;
    QTest::newRow("download by a student not enrolled") << "stranger" << "GET" << download << "" << 403;
    QTest::newRow("download by another teacher") << "other teacher" << "GET" << download << "" << 403;
    QTest::newRow("download of an unknown version")
        << "teacher" << "GET" << "/api/bundles/download?bundle_version_id=999999" << "" << 404;
    QTest::newRow("download by an enrolled student") << "student" << "GET" << download << "" << 200;
    QTest::newRow("download by the teacher") << "teacher" << "GET" << download << "" << 200;

    // Only the course's teacher decides on its requests and changes it.
    QTest::newRow("a student approving her own request") << "stranger" << "POST" << approve << "{}" << 403;
    // Here the answer is 404 where the student above gets 403. A student lacks the role for the
    // address, while a teacher has it but finds no such request among her own.
    QTest::newRow("another teacher approving the request") << "other teacher" << "POST" << approve << "{}" << 404;
    QTest::newRow("a student rejecting a request")
        << "stranger" << "POST" << "/api/teacher/enrollment-requests/{request}/reject" << "{}" << 403;
    // Course 12 has to survive this row and the next, because the rows and tests after them still
    // use it.
    QTest::newRow("a student deleting the teacher's course")
        << "student" << "POST" << "/api/teacher/courses/12/delete" << "{}" << 403;
    QTest::newRow("another teacher deleting the course")
        << "other teacher" << "POST" << "/api/teacher/courses/12/delete" << "{}" << 403;
    QTest::newRow("deleting an unknown course") << "teacher" << "POST" << "/api/teacher/courses/777/delete" << "{}"
                                                << 404;
    QTest::newRow("a student publishing the teacher's course")
        << "student" << "POST" << "/api/teacher/courses/12/publish" << R"({"visibility":"public"})" << 403;
    QTest::newRow("another teacher publishing the course")
        << "other teacher" << "POST" << "/api/teacher/courses/12/publish" << R"({"visibility":"public"})" << 403;
    QTest::newRow("a student deleting a bundle version")
        << "student" << "POST" << "/api/teacher/courses/12/bundle-versions/{version}/delete" << "{}" << 403;
    QTest::newRow("another teacher deleting a bundle version")
        << "other teacher" << "POST" << "/api/teacher/courses/12/bundle-versions/{version}/delete" << "{}" << 403;
    // The teacher owns the course, so the check passes ownership and fails on the version alone.
    QTest::newRow("deleting a version the course lacks")
        << "teacher" << "POST" << "/api/teacher/courses/12/bundle-versions/999999/delete" << "{}" << 404;
    QTest::newRow("a student listing version hashes")
        << "student" << "GET" << "/api/teacher/courses/12/bundle-versions" << "" << 403;
    QTest::newRow("another teacher listing version hashes")
        << "other teacher" << "GET" << "/api/teacher/courses/12/bundle-versions" << "" << 403;
    QTest::newRow("a student setting subject labels")
        << "student" << "POST" << "/api/teacher/courses/12/subject-labels" << R"({"subject_label_ids":[1]})" << 403;
    QTest::newRow("another teacher setting subject labels")
        << "other teacher" << "POST" << "/api/teacher/courses/12/subject-labels" << R"({"subject_label_ids":[1]})"
        << 403;
    QTest::newRow("subject labels that are no list")
        << "teacher" << "POST" << "/api/teacher/courses/12/subject-labels" << R"({"subject_label_ids":"1"})" << 400;
    QTest::newRow("a student creating a course")
        << "student" << "POST" << "/api/teacher/courses" << R"({"subject":"Maps","subject_label_ids":[]})" << 403;
    // Two spaces count as no subject, so the check has to look past the mere presence of the
    // field.
    QTest::newRow("a course without a subject")
        << "teacher" << "POST" << "/api/teacher/courses" << R"({"subject":"  ","subject_label_ids":[]})" << 400;
    QTest::newRow("a course with labels that are no ids")
        << "teacher" << "POST" << "/api/teacher/courses" << R"({"subject":"Maps","subject_label_ids":["1"]})" << 400;
    // Leaving the labels out is accepted, unlike the wrong type in the row above. This row creates
    // a course that stays in the teacher's list for the rest of the run.
    QTest::newRow("a course without subject_label_ids")
        << "teacher" << "POST" << "/api/teacher/courses" << R"({"subject":"Maps"})" << 200;
    QTest::newRow("a student listing teacher courses") << "student" << "GET" << "/api/teacher/courses" << "" << 403;
    QTest::newRow("a student listing the teacher's requests")
        << "stranger" << "GET" << "/api/teacher/enrollment-requests" << "" << 403;
    QTest::newRow("a teacher requesting enrolment")
        << "other teacher" << "POST" << "/api/enrollment-requests" << R"({"course_id":12,"message":""})" << 403;
    QTest::newRow("quit request for an enrolment not the student's")
        << "stranger" << "POST" << "/api/enrollments/999999/quit-request" << R"({"reason":""})" << 404;

    // Progress is the uploading student's own, of a joined course, hashed
    // as its envelope; nothing is filed under anyone else.
    QTest::newRow("progress filed under another student")
        << "student" << "POST" << rows << progress(false, stranger) << 403;
    QTest::newRow("progress chunk filed under another student")
        << "student" << "POST" << chunks << progress(true, stranger) << 403;
    QTest::newRow("progress with the hash of the base64 text")
        << "student" << "POST" << rows
        << progress(false, std::nullopt,
                    QCryptographicHash::hash(QByteArray("{\"lit\":true}").toBase64(), QCryptographicHash::Sha256)
                        .toHex()
                        .toStdString())
        << 400;
    // Has the length of a real hash, so it can be refused only by comparing it with the envelope.
    QTest::newRow("progress chunk with a wrong hash")
        << "student" << "POST" << chunks << progress(true, std::nullopt, std::string(64, '0')) << 400;
    QTest::newRow("progress of a course not joined") << "stranger" << "POST" << rows << progress(false) << 403;
    // The student is enrolled in course 12 but not in 13. She asks to join 13 only later, in
    // approvedRequestEnrols.
    QTest::newRow("progress of another course")
        << "student" << "POST" << rows << progress(false, std::nullopt, std::nullopt, kStandInOpenCourse) << 403;
    QTest::newRow("progress by the teacher") << "teacher" << "POST" << chunks << progress(true) << 403;
    // The stranger names herself correctly here, so what is left to refuse is that she has not
    // joined the course.
    QTest::newRow("session of a course not joined")
        << "stranger" << "POST" << "/api/sessions/sync/upload-batch" << session(stranger) << 403;
    QTest::newRow("own progress") << "student" << "POST" << rows << progress(false, student) << 200;
    QTest::newRow("own progress chunk") << "student" << "POST" << chunks << progress(true) << 200;
}

// Runs once for each row: fills in the ids, records what the server holds, sends the request and
// checks the status. For a refusal it then records the state again and expects it to be the same.
void TestBackendStandIn::refusals()
{
    QFETCH(QString, caller);
    QFETCH(QString, method);
    QFETCH(QString, target);
    QFETCH(QString, body);
    QFETCH(int, status);

    // replace() changes the string in place and returns it, so the calls can be chained. A target
    // without any mark passes through unchanged.
    target.replace(QStringLiteral("{bundle}"), QString::number(m_bundleId))
        .replace(QStringLiteral("{version}"), QString::number(m_versionId))
        .replace(QStringLiteral("{request}"), QString::number(m_requestId));
    // The archive is swapped in here because its bytes would not survive being stored in a QString
    // column. The body has to equal "{other}" exactly; any other text is sent as it is.
    const std::string bytes = body == QLatin1String("{other}") ? m_otherBundle : body.toStdString();
    // What the server holds, as the parties see it.
    const auto state = [this] {
        std::string text;
        // Stored sync items go in as counts, so a refused upload that was filed anyway shows as a
        // changed number.
        for (const char *kind : {"session", "progress_chunk", "progress_row"})
            text += std::to_string(m_server->syncItems(kind).size()) + "|";
        // These lists are fetched through the server as the account they belong to, so the
        // comparison covers what a real client would be shown.
        for (const auto &[caller, path] : std::vector<std::pair<std::string, std::string>>{
                 {"teacher", "/api/teacher/courses/12/bundle-versions"},
                 {"teacher", "/api/teacher/courses"},
                 {"teacher", "/api/teacher/enrollment-requests"},
                 {"stranger", "/api/enrollment-requests"},
                 {"stranger", "/api/catalog/courses"}})
            text += send(caller, "GET", path, "")->body + "|";
        return text + m_server->teacherCourses().dump();
    };
    // Has to be taken before the request, and afresh for each row, since earlier rows with status
    // 200 have already changed the state.
    const std::string before = state();

    const auto answer = send(caller.toStdString(), method.toStdString(), target.toStdString(), bytes);
    QVERIFY(answer);
    QCOMPARE(answer->status, status);
    // Accepted requests may change the state, so they are checked for their status alone.
    if (status >= 400) {
        // A refusal says why and changes nothing.
        QVERIFY2(!Json::parse(answer->body).value("message", std::string()).empty(), answer->body.c_str());
        QCOMPARE(state(), before);
    }
}

// Uploads the first archive, then the other, then the first again, and expects "unchanged",
// "uploaded", "uploaded". This needs the archive from initTestCase to be the newest still, which
// holds because every upload row of the table is refused.
void TestBackendStandIn::identicalUploadIsUnchanged()
{
    const std::string target = "/api/bundles/upload?bundle_id=" + std::to_string(m_bundleId);
    const auto same = send("teacher", "UPLOAD", target, m_bundle);
    QVERIFY(same && same->status == 200);
    QCOMPARE(Json::parse(same->body)["status"], Json("unchanged"));
    // An unchanged upload answers with the id of the version already stored, so the client has a
    // valid id in both cases.
    QCOMPARE(Json::parse(same->body)["bundle_version_id"], Json(m_versionId));

    const auto changed = send("teacher", "UPLOAD", target, m_otherBundle);
    QVERIFY(changed && changed->status == 200);
    QCOMPARE(Json::parse(changed->body)["status"], Json("uploaded"));
    const qint64 newest = Json::parse(changed->body)["bundle_version_id"].get<qint64>();

    // The versions are objects, newest first, each with its content hash.
    const Json versions = Json::parse(send("teacher", "GET", "/api/teacher/courses/12/bundle-versions", "")->body);
    // One version comes from initTestCase and one from the upload just above.
    QVERIFY(versions.size() >= 2);
    for (const Json &version : versions) {
        QVERIFY2(version.is_object(), version.dump().c_str());
        QCOMPARE(version["hash"].get<std::string>().size(), size_t(64));
    }
    QCOMPARE(versions[0]["bundle_version_id"], Json(newest));
    QCOMPARE(versions[0]["is_latest"], Json(true));
    // Index 0 is course 12, which was seeded first; the course created by a row of the table must
    // not come before it.
    QCOMPARE(m_server->teacherCourses()[0]["latest_bundle_version_id"], Json(newest));
    // The first content again is a change against the newest.
    const auto back = send("teacher", "UPLOAD", target, m_bundle);
    QCOMPARE(Json::parse(back->body)["status"], Json("uploaded"));
}

// Sends the same download before and after an approval, so the approval is the one thing that can
// turn 403 into 200. It then checks that a request cannot be decided twice, nor made twice while
// it is pending.
void TestBackendStandIn::approvedRequestEnrols()
{
    // Asks for the version from initTestCase, which is no longer the newest after the upload test.
    // An enrolled student can still fetch it.
    const std::string download = "/api/bundles/download?bundle_version_id=" + std::to_string(m_versionId);
    QCOMPARE(send("stranger", "GET", download, "")->status, 403);
    // Seeds a request with the fixed number 601, so that the paths below can be written out in
    // full.
    m_server->setTeacherRequests(Json::array(
        {{{"request_id", 601}, {"course_id", kStandInCourse}, {"student_id", m_users["stranger"]}, {"status", "pending"}}}));
    QCOMPARE(send("teacher", "POST", "/api/teacher/enrollment-requests/601/approve", "{}")->status, 200);
    QCOMPARE(send("stranger", "GET", download, "")->status, 200);
    // Decided once: the request is gone.
    QCOMPARE(send("teacher", "POST", "/api/teacher/enrollment-requests/601/approve", "{}")->status, 404);

    // A second request for the same course while the first is pending.
    const std::string request = R"({"course_id":13,"message":""})";
    // Course 13 is in the catalogue and the student has not joined it, so the first request is
    // accepted. The second has the same caller and body, and differs only in coming while the
    // first is pending.
    QCOMPARE(send("student", "POST", "/api/enrollment-requests", request)->status, 200);
    QCOMPARE(send("student", "POST", "/api/enrollment-requests", request)->status, 400);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is declared in this source file.
QTEST_GUILESS_MAIN(TestBackendStandIn)
#include "tst_backend_stand_in.moc"
