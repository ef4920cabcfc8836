#include "core/errors.h"
#include "db/app_database.h"
#include "llm/prompt_repository.h"
#include "services/bundles/course_bundle_service.h"
#include "services/bundles/course_install_marks.h"
#include "services/tutoring/course_service.h"
#include "services/sync/enrollment_sync_service.h"
#include "services/bundles/marketplace_api_service.h"
#include "services/bundles/remote_student_identity_service.h"
#include "services/bundles/remote_teacher_identity_service.h"
#include "services/shell/secure_storage_service.h"
#include "support/fake_backend_server.h"
#include "support/enrollment_sync_machine.h"
#include "support/fake_key_holder.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <nlohmann/json.hpp>
#include <zip.h>

#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

#include <cstdio>

using Json = nlohmann::ordered_json;

namespace {
// Subject of the bundles here; their temporary archives are named after it.
const QString kSubject = QStringLiteral("Geometry");
const char *const kCoursePrompt = "Course prompt";
constexpr qint64 kCourse = 21;
constexpr qint64 kBrokenVersion = 66;
// A bundle that validates but that the course loader refuses (1.2.1 without 1.2).
constexpr qint64 kRefusedVersion = 67;
// A valid course beside a file "c" and a file "c/x.txt": refused while its
// files are written.
constexpr qint64 kWriteRefusedVersion = 68;
// A valid course beside a file Windows cannot hold.
constexpr qint64 kUnportableVersion = 69;

Json promptMetadata(const char *content)
{
    Json m = Json::parse(R"({"schema":"brightlore_prompt_bundle_v1","remote_course_id":21,"teacher_username":"teach",
        "prompt_templates":[],"student_prompt_profiles":[]})");
    m["prompt_templates"].push_back({{"prompt_name", "learn_init"}, {"scope", "course"}, {"content", content}});
    return m;
}

void writeFiles(const QString &folder, const QStringList &files)
{
    for (const QString &file : files) {
        const qsizetype tab = file.indexOf(u'\t');
        const QString path = QDir(folder).filePath(file.left(tab));
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(file.mid(tab + 1).toUtf8());
    }
}

const QStringList &courseFiles()
{
    static const QStringList files{"contents.txt\t1 Shapes\n1.1 (Triangles, Y3)", "1_lecture.txt\tShapes",
                                   "1.1_lecture.txt\tTriangles"};
    return files;
}

QStringList tempBundles()
{
    return QDir(QDir::tempPath()).entryList({QStringLiteral("bundle_Geometry_*.zip")}, QDir::Files);
}

Json enrollment(qint64 courseId, std::optional<qint64> version, qint64 teacherRemoteId,
                const QString &subject = kSubject)
{
    Json e = {{"enrollment_id", courseId + 1000},
              {"course_id", courseId},
              {"teacher_id", teacherRemoteId},
              {"teacher_name", "Teach"},
              {"course_subject", subject.toStdString()}};
    if (version)
        e["latest_bundle_version_id"] = *version;
    return e;
}

// One machine: a fresh database file and key store, the service over them and
// the shared stand-in backend, with one signed-in user and a settable clock.
struct World : EnrollmentSyncMachine {
    size_t firstRequest;
    User user;
    qint64 localTeacherId = 0;

    World(FakeBackendServer &s, const QString &username, const QString &role, qint64 remoteId)
        : EnrollmentSyncMachine(s), firstRequest(s.requests().size())
    {
        storeTokensOf(remoteId);
        const qint64 id = db().createUser(username, QStringLiteral("x"), role, std::nullopt, remoteId);
        user = *db().getUserById(id);
        // A teacher who never signed in here, as on a student's own machine.
        localTeacherId = db().createUser(QStringLiteral("local_teacher"), AppDatabase::_remoteTeacherPlaceholderPinHash(),
                                         QStringLiteral("teacher"));
    }

    qint64 remoteId() const { return *user.remoteUserId; }

    void run() { runTask(sync.syncIfReady(user, true)); }
    void forcePull() { runTask(sync.forcePullFromServer(user)); }

    int count(const std::string &path) const
    {
        const auto all = server.requests();
        int n = 0;
        for (size_t i = firstRequest; i < all.size(); ++i)
            n += all[i].path == path;
        return n;
    }
    FakeBackendServer::RecordedRequest last(const std::string &path) const
    {
        const auto found = server.lastRequest(path);
        return found ? *found : FakeBackendServer::RecordedRequest{};
    }

    // A course loaded from a folder, owned by `teacher`, assigned to the
    // user, linked to `remoteCourseId` when given, with one progress row.
    qint64 addCourse(const QString &subject, std::optional<qint64> remoteCourseId, qint64 teacher = 0,
                     qint64 studentId = 0)
    {
        static int n = 0;
        const QString folder = database.dir.filePath(QStringLiteral("local_%1/%2").arg(++n).arg(subject));
        writeFiles(folder, courseFiles());
        const CourseLoadResult loaded =
            courses.loadCourseFromFolder(subject, std::nullopt, folder, teacher ? teacher : localTeacherId);
        if (!loaded.ok)
            qFatal("%s", qPrintable(loaded.message));
        const qint64 id = loaded.courseVersion->id;
        const qint64 student = studentId ? studentId : user.id;
        db().assignStudent(id, student);
        db().setProgressLit(student, id, QStringLiteral("1.1"), true, 100);
        if (remoteCourseId)
            db().upsertCourseRemoteLink(id, *remoteCourseId);
        return id;
    }
    bool hasData(qint64 courseVersionId, qint64 studentId)
    {
        return db().getProgress(studentId, courseVersionId, QStringLiteral("1.1")).has_value();
    }
    bool assigned(qint64 courseVersionId, qint64 studentId)
    {
        for (const auto &a : db().getAssignmentsForCourse(courseVersionId))
            if (a.studentId == studentId)
                return true;
        return false;
    }
    std::optional<qint64> installed(qint64 courseId = kCourse)
    {
        return runTask(secure().readInstalledCourseBundleVersion(courseId, remoteId()));
    }
    std::optional<QDateTime> runAt(const QString &category)
    {
        return runTask(secure().readSyncRunAt(category, remoteId()));
    }
    std::optional<QString> enrollmentsEtag()
    {
        return runTask(secure().readSyncListEtag(EnrollmentSyncService::kCategoryStudent, remoteId(),
                                                 EnrollmentSyncService::kEnrollmentsScope));
    }
    QMap<QString, QString> storeEntries() { return runTask(secure().backend().readAll()); }
    std::optional<QString> activeCoursePrompt(qint64 courseVersionId)
    {
        const CourseVersion v = *db().getCourseVersionById(courseVersionId);
        const auto row =
            db().getActivePromptTemplate(v.teacherId, v.sourcePath, std::nullopt, QStringLiteral("learn_init"));
        return row ? std::optional<QString>(row->content) : std::nullopt;
    }
    std::vector<CourseVersion> versions() { return db().selectRows<CourseVersion>(); }
};

} // namespace

class TestEnrollmentSyncService : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void spacing_data();
    void spacing();
    void userWithoutRemoteIdTouchesNothing_data();
    void userWithoutRemoteIdTouchesNothing();
    void forcedPullDuringRunChangesNothing();
    void failingStudentStepKeepsDeletionRunTime();

    void deletionCursor_data();
    void deletionCursor();
    void deletionEventRemovesData_data();
    void deletionEventRemovesData();

    void enrollmentCases_data();
    void enrollmentCases();
    void staleDuplicates_data();
    void staleDuplicates();
    void legacyCourses_data();
    void legacyCourses();
    void archiveNeverStays_data();
    void archiveNeverStays();
    void failingEnrollmentBetweenTwoGoodOnes();
    void refusedVersionIsFetchedOnce();
    void refusalOutlivesARestart_data();
    void refusalOutlivesARestart();
    void waitsForAnInstallOfTheSameCourse();
    void syncInstallAppliesNoPromptMetadata();
    void forcedPullClearsRunTimesAndEtags();

private:
    QTemporaryDir m_home;
    std::unique_ptr<FakeBackendServer> m_server;
    qint64 m_amy = 0;
    qint64 m_bob = 0;
    qint64 m_teacher = 0;
};

void TestEnrollmentSyncService::initTestCase()
{
    // Downloaded courses land in the documents folder of this home.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qunsetenv("XDG_CONFIG_HOME");
    m_server = std::make_unique<FakeBackendServer>();
    m_amy = m_server->addAccount("amy", "pw", "student");
    m_bob = m_server->addAccount("bob", "pw", "student");
    m_teacher = m_server->addAccount("teach", "pw", "teacher");

    const auto serve = [&](qint64 version, const Json &meta) {
        const QString folder = m_home.filePath(QStringLiteral("bundle_src_%1/Geometry").arg(version));
        writeFiles(folder, courseFiles());
        const QString zip = CourseBundleService().createBundleFromFolder(folder, meta);
        QFile f(zip);
        QVERIFY(f.open(QIODevice::ReadOnly));
        m_server->setBundleBytes(version, f.readAll().toStdString());
        f.close();
        QFile::remove(zip);
    };
    for (const qint64 version : {38, 40, 41, 42})
        serve(version, Json::object());
    serve(50, promptMetadata(kCoursePrompt));
    serve(51, promptMetadata("Newer course prompt"));
    m_server->setBundleBytes(kBrokenVersion, "not a zip archive");

    const auto serveEntries = [&](qint64 version, const std::vector<std::pair<const char *, const char *>> &entries) {
        const QString path = m_home.filePath(QStringLiteral("made_%1.zip").arg(version));
        int code = 0;
        zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        QVERIFY(archive);
        for (const auto &[name, text] : entries) {
            zip_source_t *source = zip_source_buffer(archive, text, std::strlen(text), 0);
            QVERIFY(zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8) >= 0);
        }
        QCOMPARE(zip_close(archive), 0);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        m_server->setBundleBytes(version, f.readAll().toStdString());
    };
    serveEntries(kRefusedVersion, {{"contents.txt", "1 A\n1.2.1 Deep"}, {"1_lecture.txt", "a"}, {"1.2.1_lecture.txt", "b"}});
    serveEntries(kWriteRefusedVersion,
                 {{"contents.txt", "1 A"}, {"1_lecture.txt", "a"}, {"c", "file"}, {"c/x.txt", "x"}});
    serveEntries(kUnportableVersion, {{"contents.txt", "1 A"}, {"1_lecture.txt", "a"}, {"prompts/con.txt", "c"}});
}

void TestEnrollmentSyncService::init()
{
    m_server->setEnrollments(nlohmann::json::array());
    m_server->setDeletionEvents(nlohmann::json::array());
    m_server->clearCannedResponses();
    m_server->setResponseDelay(std::chrono::milliseconds(0));
}

void TestEnrollmentSyncService::spacing_data()
{
    QTest::addColumn<int>("storedAheadSeconds"); // -1: nothing stored before
    QTest::addColumn<QList<int>>("runOffsets");  // seconds after the first run's clock
    QTest::addColumn<QList<int>>("runsSoFar");   // deletion-list requests after each run

    QTest::newRow("30 s apart") << -1 << QList<int>{0, 30} << QList<int>{1, 1};
    QTest::newRow("60 s apart") << -1 << QList<int>{0, 60} << QList<int>{1, 2};
    // A stored time ahead of the clock: the clock was set back. The run goes
    // ahead and spacing starts again from it.
    QTest::newRow("clock set back five minutes") << 300 << QList<int>{0, 30, 60} << QList<int>{1, 1, 2};
    QTest::newRow("clock set back ten years") << 10 * 365 * 86400 << QList<int>{0, 30, 60} << QList<int>{1, 1, 2};
}

void TestEnrollmentSyncService::spacing()
{
    QFETCH(int, storedAheadSeconds);
    QFETCH(QList<int>, runOffsets);
    QFETCH(QList<int>, runsSoFar);
    World w(*m_server, "amy", "student", m_amy);
    const QDateTime start = w.now;
    if (storedAheadSeconds >= 0)
        for (const QString &category : {EnrollmentSyncService::kCategoryDeletions, EnrollmentSyncService::kCategoryStudent})
            runTask(w.secure().writeSyncRunAt(category, m_amy, start.addSecs(storedAheadSeconds)));

    QDateTime lastRunStart;
    for (qsizetype i = 0; i < runOffsets.size(); ++i) {
        w.now = start.addSecs(runOffsets[i]);
        w.run();
        QCOMPARE(w.count("/api/enrollments/deletion-events"), runsSoFar[i]);
        // Both categories run together here.
        QCOMPARE(w.count("/api/enrollments"), runsSoFar[i]);
        if (i == 0 || runsSoFar[i] > runsSoFar[i - 1])
            lastRunStart = w.now;
    }
    if (runsSoFar.last() > 0) {
        QCOMPARE(w.runAt(EnrollmentSyncService::kCategoryDeletions), std::optional<QDateTime>(lastRunStart));
        QCOMPARE(w.runAt(EnrollmentSyncService::kCategoryStudent), std::optional<QDateTime>(lastRunStart));
    }
    QVERIFY(!w.sync.isRunning());
}

void TestEnrollmentSyncService::userWithoutRemoteIdTouchesNothing_data()
{
    QTest::addColumn<std::optional<qint64>>("remoteId");
    QTest::newRow("absent") << std::optional<qint64>();
    QTest::newRow("zero") << std::optional<qint64>(0);
}

void TestEnrollmentSyncService::userWithoutRemoteIdTouchesNothing()
{
    QFETCH(std::optional<qint64>, remoteId);
    World w(*m_server, "amy", "student", m_amy);
    // A course the legacy step would drop, were it reached.
    const qint64 orphan = w.addCourse(kSubject, std::nullopt, w.user.id);
    const QMap<QString, QString> entries = w.storeEntries();
    User user = w.user;
    user.remoteUserId = remoteId;
    runTask(w.sync.syncIfReady(user, false));
    runTask(w.sync.forcePullFromServer(user));
    QCOMPARE(w.server.requests().size(), w.firstRequest);
    QCOMPARE(w.storeEntries(), entries);
    QVERIFY(w.hasData(orphan, w.user.id));
    QVERIFY(!w.sync.isRunning());
}

void TestEnrollmentSyncService::forcedPullDuringRunChangesNothing()
{
    World w(*m_server, "amy", "student", m_amy);
    const qint64 stored = 7;
    runTask(w.secure().writeEnrollmentDeletionCursor(m_amy, stored));
    runTask(w.secure().writeSyncRunAt(EnrollmentSyncService::kCategoryStudent, m_amy, w.now.addSecs(-3600)));
    // The run's answers are held until the pull has been checked.
    m_server->setResponseDelay(std::chrono::milliseconds(kHangLimitMs));
    auto running = w.sync.syncIfReady(w.user);
    QVERIFY(w.sync.isRunning());
    // The run's first request is on its way before counting: its arrival is not the pull's.
    QTRY_VERIFY(w.server.requests().size() > size_t(w.firstRequest));
    const QMap<QString, QString> entries = w.storeEntries();
    const size_t requests = w.server.requests().size();

    // Returns at once: done before the event loop ever ran.
    QCoro::Task<void> pull = w.sync.forcePullFromServer(w.user);
    QVERIFY(pull.isReady());
    runTask(std::move(pull));
    QVERIFY(w.sync.isRunning());
    QCOMPARE(w.storeEntries(), entries);
    QCOMPARE(w.server.requests().size(), requests);
    m_server->setResponseDelay(std::chrono::milliseconds(0));
    runTask(std::move(running));
    QVERIFY(!w.sync.isRunning());
    // The run itself went on with its spacing untouched by the forced pull.
    QCOMPARE(w.count("/api/enrollments"), 1);
    QCOMPARE(w.runAt(EnrollmentSyncService::kCategoryStudent), std::optional<QDateTime>(w.now));
}

void TestEnrollmentSyncService::failingStudentStepKeepsDeletionRunTime()
{
    World w(*m_server, "amy", "student", m_amy);
    m_server->setCannedResponse("GET", "/api/enrollments", 500, R"({"message":"Enrolments are down"})");
    QCOMPARE(failureText([&] { w.run(); }), QStringLiteral("Enrolments are down"));
    QVERIFY(!w.sync.isRunning());
    QCOMPARE(w.runAt(EnrollmentSyncService::kCategoryDeletions), std::optional<QDateTime>(w.now));
    QVERIFY(!w.runAt(EnrollmentSyncService::kCategoryStudent));

    // Ten seconds on: the deletions wait, the enrolments are tried again.
    m_server->clearCannedResponses();
    const QDateTime first = w.now;
    w.now = w.now.addSecs(10);
    w.run();
    QCOMPARE(w.count("/api/enrollments/deletion-events"), 1);
    QCOMPARE(w.count("/api/enrollments"), 2);
    QCOMPARE(w.runAt(EnrollmentSyncService::kCategoryDeletions), std::optional<QDateTime>(first));
    QCOMPARE(w.runAt(EnrollmentSyncService::kCategoryStudent), std::optional<QDateTime>(w.now));
}

void TestEnrollmentSyncService::deletionCursor_data()
{
    QTest::addColumn<std::optional<QString>>("stored"); // the stored text
    QTest::addColumn<QList<qint64>>("eventIds");
    QTest::addColumn<std::optional<qint64>>("cursor");
    QTest::addColumn<QString>("sinceId"); // as sent; empty: not sent

    QTest::newRow("ids 5, 9, 7 after cursor 3")
        << std::optional<QString>("3") << QList<qint64>{5, 9, 7} << std::optional<qint64>(9) << "3";
    QTest::newRow("empty answer keeps the cursor")
        << std::optional<QString>("3") << QList<qint64>{} << std::optional<qint64>(3) << "3";
    QTest::newRow("no cursor yet") << std::optional<QString>() << QList<qint64>{4} << std::optional<qint64>(4) << "";
    QTest::newRow("unreadable cursor counts as none")
        << std::optional<QString>("soon") << QList<qint64>{2} << std::optional<qint64>(2) << "";
}

void TestEnrollmentSyncService::deletionCursor()
{
    QFETCH(std::optional<QString>, stored);
    QFETCH(QList<qint64>, eventIds);
    QFETCH(std::optional<qint64>, cursor);
    QFETCH(QString, sinceId);
    World w(*m_server, "amy", "student", m_amy);
    const qint64 course = w.addCourse(kSubject, kCourse);
    if (stored)
        runTask(w.secure().backend().write(SecureStorageService::enrollmentDeletionCursorName(m_amy), *stored));
    // Events about another student of the same course, from a server that
    // sends them too (the stand-in lists only the caller's own).
    Json events = Json::array();
    for (const qint64 id : eventIds)
        events.push_back({{"event_id", id}, {"student_id", m_bob}, {"teacher_user_id", m_teacher}, {"course_id", kCourse}});
    m_server->setCannedResponse("GET", "/api/enrollments/deletion-events", 200, events.dump());
    auto uncanned = qScopeGuard([this] { m_server->clearCannedResponses(); });

    runTask(w.sync._applyDeletionEvents(w.user, m_amy));
    const auto request = w.last("/api/enrollments/deletion-events");
    QCOMPARE(QString::fromStdString(request.query).contains("since_id"), !sinceId.isEmpty());
    if (!sinceId.isEmpty())
        QVERIFY(QString::fromStdString(request.query).contains("since_id=" + sinceId));
    if (eventIds.isEmpty() && stored)
        QCOMPARE(runTask(w.secure().backend().read(SecureStorageService::enrollmentDeletionCursorName(m_amy))), stored);
    else
        QCOMPARE(runTask(w.secure().readEnrollmentDeletionCursor(m_amy)), cursor);
    QVERIFY(w.hasData(course, w.user.id));
    QVERIFY(w.db().getCourseVersionById(course));
}

void TestEnrollmentSyncService::deletionEventRemovesData_data()
{
    QTest::addColumn<QString>("role"); // of the user receiving the event
    QTest::addColumn<bool>("otherStudentAssigned");
    QTest::addColumn<bool>("courseKept");

    QTest::newRow("student loses the last enrolment") << "student" << false << false;
    QTest::newRow("student beside another student") << "student" << true << true;
    QTest::newRow("teacher receives the same event") << "teacher" << false << true;
}

void TestEnrollmentSyncService::deletionEventRemovesData()
{
    QFETCH(QString, role);
    QFETCH(bool, otherStudentAssigned);
    QFETCH(bool, courseKept);
    const bool teacher = role == QLatin1String("teacher");
    World w(*m_server, teacher ? "teach" : "bob", role, teacher ? m_teacher : m_bob);
    // Bob is the student the event is about; on the teacher's machine a
    // synchronised copy of him.
    const qint64 bob = teacher ? w.db().createUser("bob", "x", "student", w.user.id, m_bob) : w.user.id;
    const qint64 course = w.addCourse(kSubject, kCourse, teacher ? w.user.id : 0, bob);
    const qint64 other = w.db().createUser("cy", "x", "student");
    if (otherStudentAssigned) {
        w.db().assignStudent(course, other);
        w.db().setProgressLit(other, course, QStringLiteral("1.1"), true, 50);
    }
    const qint64 unrelated = w.addCourse(QStringLiteral("Other"), 22, teacher ? w.user.id : 0, bob);
    m_server->setDeletionEvents(Json::array(
        {{{"event_id", 4}, {"student_id", m_bob}, {"teacher_user_id", m_teacher}, {"course_id", kCourse}}}));

    runTask(w.sync._applyDeletionEvents(w.user, w.remoteId()));
    QVERIFY(!w.hasData(course, bob));
    QVERIFY(!w.assigned(course, bob));
    QCOMPARE(bool(w.db().getCourseVersionById(course)), courseKept);
    if (otherStudentAssigned) {
        QVERIFY(w.hasData(course, other));
        QVERIFY(w.assigned(course, other));
    }
    QVERIFY(w.hasData(unrelated, bob));
    QCOMPARE(runTask(w.secure().readEnrollmentDeletionCursor(w.remoteId())), std::optional<qint64>(4));
}

void TestEnrollmentSyncService::enrollmentCases_data()
{
    QTest::addColumn<qint64>("courseId");
    QTest::addColumn<std::optional<qint64>>("latest");
    QTest::addColumn<std::optional<qint64>>("installedBefore");
    QTest::addColumn<bool>("localBefore");
    QTest::addColumn<bool>("downloads");
    QTest::addColumn<std::optional<qint64>>("installedAfter");
    // The local course is the enrolment's teacher's own, who signed in on
    // this machine too: she is assigned to it as it is, nothing loaded over it.
    QTest::addColumn<bool>("teachersOwn");

    using V = std::optional<qint64>;
    QTest::newRow("40 over 40") << kCourse << V(40) << V(40) << true << false << V(40) << false;
    QTest::newRow("41 over 40: override keeps the id") << kCourse << V(41) << V(40) << true << true << V(41) << false;
    QTest::newRow("no local course: fresh") << kCourse << V(40) << V() << false << true << V(40) << false;
    QTest::newRow("no installed entry") << kCourse << V(40) << V() << true << true << V(40) << false;
    QTest::newRow("no installed entry, the teacher's own course on a shared device")
        << kCourse << V(40) << V() << true << false << V(40) << true;
    QTest::newRow("41 over 40, the teacher's own course on a shared device")
        << kCourse << V(41) << V(40) << true << false << V(41) << true;
    QTest::newRow("38 under 40") << kCourse << V(38) << V(40) << true << false << V(38) << false;
    QTest::newRow("no bundle version") << kCourse << V() << V(40) << true << false << V(40) << false;
    QTest::newRow("course_id 0") << qint64(0) << V(40) << V() << false << false << V() << false;
}

void TestEnrollmentSyncService::enrollmentCases()
{
    QFETCH(qint64, courseId);
    QFETCH(std::optional<qint64>, latest);
    QFETCH(std::optional<qint64>, installedBefore);
    QFETCH(bool, localBefore);
    QFETCH(bool, downloads);
    QFETCH(std::optional<qint64>, installedAfter);
    QFETCH(bool, teachersOwn);
    World w(*m_server, "amy", "student", m_amy);
    const qint64 owner = teachersOwn ? w.db().createUser(QStringLiteral("teach"), QStringLiteral("teacher-pin"),
                                                         QStringLiteral("teacher"), std::nullopt, m_teacher)
                                     : 0;
    // The local copy carries an old subject and, unless it is the teacher's
    // own, a teacher other than the enrolment's.
    const std::optional<qint64> local =
        localBefore ? std::optional<qint64>(w.addCourse(QStringLiteral("Old name"), kCourse, owner)) : std::nullopt;
    const std::optional<QString> folderBefore = local ? w.db().getCourseVersionById(*local)->sourcePath : std::nullopt;
    if (installedBefore)
        runTask(w.secure().writeInstalledCourseBundleVersion(kCourse, m_amy, *installedBefore));
    // The teacher's course with her progress but not (yet) assigned to her.
    if (teachersOwn)
        w.db().customStatement(
            QStringLiteral("DELETE FROM student_course_assignments WHERE course_version_id = ? AND student_id = ?"),
            {*local, w.user.id});
    const size_t usersBefore = w.db().selectRows<User>().size();
    m_server->setEnrollments(Json::array({enrollment(courseId, latest, m_teacher)}));

    const QString failure = failureText([&] { w.run(); });
    QCOMPARE(failure, QString());
    QCOMPARE(w.count("/api/bundles/download"), downloads ? 1 : 0);
    QCOMPARE(w.installed(), installedAfter);
    if (courseId == 0) {
        QVERIFY(w.versions().empty());
        QCOMPARE(w.db().selectRows<User>().size(), usersBefore); // no teacher resolved
        return;
    }
    const std::optional<User> teacher = w.db().findUserByRemoteId(m_teacher);
    QVERIFY(teacher);
    QCOMPARE(teacher->role, QStringLiteral("teacher"));
    const auto versions = w.versions();
    QCOMPARE(versions.size(), size_t(1));
    const CourseVersion &course = versions.front();
    if (local)
        QCOMPARE(course.id, *local);
    if (teachersOwn) {
        // Neither renamed, re-linked nor moved; what was there stays, and
        // she studies it.
        QVERIFY(w.assigned(course.id, w.user.id));
        QCOMPARE(teacher->id, owner);
        QCOMPARE(course.sourcePath, folderBefore);
        QCOMPARE(course.teacherId, owner);
        QCOMPARE(course.subject, QStringLiteral("Old name"));
        QCOMPARE(w.db().getCourseVersionIdForRemoteCourse(kCourse), std::optional<qint64>(course.id));
        QVERIFY(w.hasData(course.id, w.user.id));
        return;
    }
    QCOMPARE(course.teacherId, teacher->id);
    QCOMPARE(w.db().getCourseVersionIdForRemoteCourse(kCourse), std::optional<qint64>(course.id));
    QVERIFY(w.assigned(course.id, w.user.id));
    // Without a bundle version the subject is left alone.
    QCOMPARE(course.subject, latest ? kSubject : QStringLiteral("Old name"));
    // An override carries the student's progress over.
    if (local)
        QVERIFY(w.hasData(course.id, w.user.id));
    QVERIFY(!w.sync.isRunning());
}

void TestEnrollmentSyncService::staleDuplicates_data()
{
    QTest::addColumn<QString>("staleSubject");
    QTest::addColumn<bool>("folded");
    // The enrolled course is its teacher's own, who signs in here too.
    QTest::addColumn<bool>("teachersOwn");
    QTest::newRow("13-digit suffix") << "Geometry_1712345678901" << true << false;
    QTest::newRow("13-digit suffix, other letter case") << "GEOMETRY_1712345678901" << true << false;
    QTest::newRow("9-digit suffix") << "Geometry_123456789" << false << false;
    QTest::newRow("13-digit suffix, into the teacher's own course") << "Geometry_1712345678901" << true << true;
}

void TestEnrollmentSyncService::staleDuplicates()
{
    QFETCH(QString, staleSubject);
    QFETCH(bool, folded);
    QFETCH(bool, teachersOwn);
    World w(*m_server, "amy", "student", m_amy);
    const qint64 owner = teachersOwn ? w.db().createUser(QStringLiteral("teach"), QStringLiteral("teacher-pin"),
                                                         QStringLiteral("teacher"), std::nullopt, m_teacher)
                                     : 0;
    const qint64 enrolled = w.addCourse(kSubject, kCourse, owner);
    runTask(w.secure().writeInstalledCourseBundleVersion(kCourse, m_amy, 40));
    const qint64 stale = w.addCourse(staleSubject, std::nullopt);
    w.db().setProgressLit(w.user.id, stale, QStringLiteral("1"), true, 30);
    m_server->setEnrollments(Json::array({enrollment(kCourse, 40, m_teacher)}));

    w.run();
    QCOMPARE(w.count("/api/bundles/download"), 0);
    QCOMPARE(bool(w.db().getCourseVersionById(stale)), !folded);
    QCOMPARE(w.assigned(stale, w.user.id), !folded);
    QCOMPARE(w.db().getProgress(w.user.id, enrolled, QStringLiteral("1")).has_value(), folded);
    QVERIFY(w.assigned(enrolled, w.user.id));
    if (teachersOwn)
        QCOMPARE(w.db().getCourseVersionById(enrolled)->teacherId, owner);
}

void TestEnrollmentSyncService::legacyCourses_data()
{
    QTest::addColumn<QString>("teacher"); // "missing", "admin" or "teacher"
    QTest::addColumn<bool>("linked");
    QTest::addColumn<bool>("kept");
    QTest::newRow("missing teacher, no link") << "missing" << false << false;
    QTest::newRow("admin as teacher, no link") << "admin" << false << false;
    QTest::newRow("missing teacher, linked") << "missing" << true << true;
    QTest::newRow("real teacher, no link") << "teacher" << false << true;
}

void TestEnrollmentSyncService::legacyCourses()
{
    QFETCH(QString, teacher);
    QFETCH(bool, linked);
    QFETCH(bool, kept);
    World w(*m_server, "amy", "student", m_amy);
    qint64 owner = w.localTeacherId;
    if (teacher == QLatin1String("admin"))
        owner = w.db().createUser("root", "x", "admin");
    const qint64 course = w.addCourse(kSubject, linked ? std::optional<qint64>(kCourse) : std::nullopt, owner);
    if (teacher == QLatin1String("missing"))
        w.db().customStatement("UPDATE course_versions SET teacher_id = 9999 WHERE id = ?", {course});
    // The server still lists the linked course, so only the legacy step
    // decides; it has no bundle version, so nothing is downloaded.
    m_server->setEnrollments(Json::array({enrollment(kCourse, std::nullopt, m_teacher)}));
    // A stored run time keeps the enrolment category from running: the
    // legacy step runs on every call regardless.
    runTask(w.secure().writeSyncRunAt(EnrollmentSyncService::kCategoryStudent, m_amy, w.now));
    w.run();
    QCOMPARE(w.count("/api/enrollments"), 0);
    QCOMPARE(w.hasData(course, w.user.id), kept);
    QCOMPARE(bool(w.db().getCourseVersionById(course)), kept);
}

void TestEnrollmentSyncService::archiveNeverStays_data()
{
    QTest::addColumn<qint64>("version");
    QTest::newRow("failed validation") << kBrokenVersion;
    QTest::newRow("successful load") << qint64(40);
}

void TestEnrollmentSyncService::archiveNeverStays()
{
    QFETCH(qint64, version);
    World w(*m_server, "amy", "student", m_amy);
    // The server hands a version only to a student enrolled in its course.
    m_server->setEnrollments(Json::array({enrollment(kCourse, version, m_teacher)}));
    const QStringList before = tempBundles();
    EnrollmentSummary e;
    e.courseId = kCourse;
    e.teacherId = m_teacher;
    e.courseSubject = kSubject;
    const QString failure = failureText([&] {
        const CourseVersion imported = runTask(w.sync._downloadAndImportCourse(version, e, std::nullopt, w.localTeacherId));
        QCOMPARE(imported.subject, kSubject);
        QCOMPARE(imported.teacherId, w.localTeacherId);
    });
    QCOMPARE(failure.isEmpty(), version != kBrokenVersion);
    QCOMPARE(w.count("/api/bundles/download"), 1);
    QCOMPARE(tempBundles(), before);
}

// A bundle the course loader refuses is fetched once however often the
// background sync runs; each run reports why, no folder stays, and the next
// version the server offers is fetched.
void TestEnrollmentSyncService::refusedVersionIsFetchedOnce()
{
    World w(*m_server, "amy", "student", m_amy);
    constexpr qint64 course = 33;
    m_server->setEnrollments(Json::array({enrollment(course, kRefusedVersion, m_teacher, QStringLiteral("Refused"))}));
    const QString downloads = QDir(m_home.path()).filePath(QStringLiteral("Documents/downloaded_courses"));
    QDir().mkpath(downloads);
    const QStringList before = QDir(downloads).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (int cycle = 0; cycle < 3; ++cycle) {
        const QString failure = failureText([&] { w.run(); });
        QVERIFY2(failure.startsWith("Bad state: Enrollment sync failed for 1 course(s). First failure: ")
                     && failure.contains("missing parent id"),
                 qPrintable(failure));
        QCOMPARE(w.count("/api/enrollments"), cycle + 1);
        QCOMPARE(w.count("/api/bundles/download"), 1);
        QCOMPARE(QDir(downloads).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
        w.now = w.now.addSecs(60);
    }
    QVERIFY(!w.installed(course));
    QVERIFY(!w.db().getCourseVersionIdForRemoteCourse(course));

    m_server->setEnrollments(Json::array({enrollment(course, 42, m_teacher, QStringLiteral("Refused"))}));
    w.run();
    QCOMPARE(w.count("/api/bundles/download"), 2);
    QCOMPARE(w.installed(course), std::optional<qint64>(42));
}

void TestEnrollmentSyncService::refusalOutlivesARestart_data()
{
    QTest::addColumn<qint64>("version");
    QTest::addColumn<bool>("declareLength"); // the server states the bundle's length
    QTest::addColumn<int>("cutAfter");       // the server cuts the body after so many bytes; 0: never
    QTest::addColumn<bool>("blockFolder");   // "downloaded_courses" is a file for a while
    QTest::addColumn<QString>("refusal");    // part of the run's failure
    // Downloads after runs at 0, 60, 121, 181 and 362 s, then after a
    // restart, then after a forced pull in the restarted process.
    QTest::addColumn<QList<int>>("fetches");

    // The bundle's own refusals: fetched once, across a restart, until a
    // forced pull.
    const QList<int> kept{1, 1, 1, 1, 1, 1, 2};
    QTest::newRow("refused by the course loader")
        << kRefusedVersion << false << 0 << false << "missing parent id" << kept;
    QTest::newRow("a file and a folder of one name")
        << kWriteRefusedVersion << false << 0 << false << "Bundle contains a file and a folder of one name: c/x.txt"
        << kept;
    QTest::newRow("a name Windows cannot hold")
        << kUnportableVersion << false << 0 << false
        << "Bundle contains a name that not every system can hold: prompts/con.txt" << kept;
    QTest::newRow("complete, but not a zip archive")
        << kBrokenVersion << true << 0 << false << "Not a zip archive" << kept;
    // A transfer that broke off, or may have: after a growing pause; this
    // process's pause goes with it.
    const QList<int> paused{1, 1, 2, 2, 3, 4, 5};
    QTest::newRow("not a zip archive, no length stated")
        << kBrokenVersion << false << 0 << false << "Not a zip archive" << paused;
    QTest::newRow("cut short of its stated length") << qint64(40) << true << 100 << false << "Request failed: " << paused;
    // A fault of this computer: tried again on every run, the reason shown.
    QTest::newRow("the downloads folder is a file")
        << qint64(40) << false << 0 << true << "Cannot create folder: " << QList<int>{1, 2, 3, 4, 5, 6, 7};
}

// What is remembered of a bundle version that could not be installed: the
// bundle's own refusal is fetched once, in this process and the next, until
// a forced pull or another version; a broken transfer waits a growing pause;
// a local fault is tried again on every run.
void TestEnrollmentSyncService::refusalOutlivesARestart()
{
    QFETCH(qint64, version);
    QFETCH(bool, declareLength);
    QFETCH(int, cutAfter);
    QFETCH(bool, blockFolder);
    QFETCH(QString, refusal);
    QFETCH(QList<int>, fetches);
    constexpr qint64 course = 35;
    World w(*m_server, "amy", "student", m_amy);
    m_server->setEnrollments(Json::array({enrollment(course, version, m_teacher, QStringLiteral("Refused"))}));
    m_server->setDownloadDeclaresLength(declareLength);
    m_server->setDownloadCutAfter(size_t(cutAfter));
    const QString folder = QDir(m_home.path()).filePath(QStringLiteral("Documents/downloaded_courses"));
    const QString aside = folder + QStringLiteral("_aside");
    QDir().mkpath(folder);
    auto restore = qScopeGuard([&] {
        m_server->setDownloadDeclaresLength(false);
        m_server->setDownloadCutAfter(0);
        if (blockFolder) {
            QFile::remove(folder);
            QDir().rename(aside, folder);
        }
    });
    const QStringList before = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    if (blockFolder) {
        QVERIFY(QDir().rename(folder, aside));
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    const QString expected = QStringLiteral("Bad state: Enrollment sync failed for 1 course(s). First failure: ");
    const QDateTime start = w.now;
    const QList<int> offsets{0, 60, 121, 181, 362};
    for (int cycle = 0; cycle < offsets.size(); ++cycle) {
        w.now = start.addSecs(offsets[cycle]);
        const QString failure = failureText([&] { w.run(); });
        QVERIFY2(failure.startsWith(expected) && failure.contains(refusal), qPrintable(failure));
        QCOMPARE(w.count("/api/bundles/download"), fetches[cycle]);
        if (!blockFolder)
            QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    }

    // The application starts again: a process of its own over the same
    // files; `force` makes its run a forced pull.
    const auto restart = [&](bool force) {
        w.now = w.now.addSecs(60);
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The name it was started by: in a batched build the program is a link
        // to a batch, which picks the test by that name.
        QStringList arguments{QStringLiteral("--sync-once"), w.database.path(), w.storage.storePath(),
                              QString::fromLatin1(w.storage.keys->key.toHex()), w.server.baseUrl(), w.user.username,
                              w.now.toString(Qt::ISODateWithMs)};
        if (force)
            arguments << QStringLiteral("--force");
        child.start(QCoreApplication::arguments().constFirst(), arguments);
        if (!child.waitForFinished(-1) || child.exitCode() != 0)
            return QStringLiteral("the child ended with %1").arg(child.exitCode());
        const QByteArray output = child.readAllStandardOutput();
        return QString::fromUtf8(output.mid(output.indexOf("RESULT ") + 7)).trimmed();
    };
    for (const bool force : {false, true}) {
        const QString failure = restart(force);
        QVERIFY2(failure.startsWith(expected) && failure.contains(refusal), qPrintable(failure));
        QCOMPARE(w.count("/api/bundles/download"), fetches[offsets.size() + int(force)]);
    }

    // The fault gone, a newer version is fetched and installed, and the
    // refusal goes.
    restore.dismiss();
    m_server->setDownloadDeclaresLength(false);
    m_server->setDownloadCutAfter(0);
    if (blockFolder) {
        QVERIFY(QFile::remove(folder));
        QVERIFY(QDir().rename(aside, folder));
    }
    m_server->setEnrollments(Json::array({enrollment(course, 42, m_teacher, QStringLiteral("Refused"))}));
    QCOMPARE(restart(false), QString());
    QCOMPARE(w.count("/api/bundles/download"), fetches.last() + 1);
    w.storage.reopen(w.storage.keys);
    QCOMPARE(runTask(w.storage.service->readInstalledCourseBundleVersion(course, m_amy)), std::optional<qint64>(42));
    QVERIFY(!runTask(w.storage.service->readRefusedCourseBundleVersion(course, m_amy)));
}

void TestEnrollmentSyncService::failingEnrollmentBetweenTwoGoodOnes()
{
    World w(*m_server, "amy", "student", m_amy);
    // The failing course is installed here already, with the student's data.
    const qint64 failing = w.addCourse(QStringLiteral("Broken"), 31);
    m_server->setEnrollments(Json::array({enrollment(kCourse, 40, m_teacher),
                                          enrollment(31, kBrokenVersion, m_teacher, QStringLiteral("Broken")),
                                          enrollment(32, 41, m_teacher, QStringLiteral("Solids"))}));

    const QString failure = failureText([&] { w.run(); });
    QVERIFY2(failure.startsWith("Bad state: Enrollment sync failed for 1 course(s). First failure: "),
             qPrintable(failure));
    QVERIFY(!w.sync.isRunning());
    // Both good courses are in, linked and assigned; the failing one kept
    // everything.
    for (const qint64 remote : {kCourse, qint64(32)}) {
        const std::optional<qint64> local = w.db().getCourseVersionIdForRemoteCourse(remote);
        QVERIFY(local);
        QVERIFY(w.assigned(*local, w.user.id));
    }
    QCOMPARE(w.installed(kCourse), std::optional<qint64>(40));
    QCOMPARE(w.installed(32), std::optional<qint64>(41));
    QVERIFY(!w.installed(31));
    QVERIFY(w.hasData(failing, w.user.id));
    QCOMPARE(w.db().getCourseVersionIdForRemoteCourse(31), std::optional<qint64>(failing));
    QVERIFY(!w.enrollmentsEtag());
    QVERIFY(!w.runAt(EnrollmentSyncService::kCategoryStudent));

    // The next run asks for the whole list again and retries the course;
    // fixed on the server, it goes through and the list's ETag is kept.
    w.now = w.now.addSecs(60);
    m_server->setEnrollments(Json::array({enrollment(kCourse, 40, m_teacher),
                                          enrollment(31, 42, m_teacher, QStringLiteral("Broken")),
                                          enrollment(32, 41, m_teacher, QStringLiteral("Solids"))}));
    w.run();
    QVERIFY(w.last("/api/enrollments").header("If-None-Match").empty());
    QCOMPARE(w.installed(31), std::optional<qint64>(42));
    QCOMPARE(w.db().getCourseVersionIdForRemoteCourse(31), std::optional<qint64>(failing));
    QVERIFY(w.hasData(failing, w.user.id));
    QVERIFY(w.enrollmentsEtag());
    QCOMPARE(w.count("/api/bundles/download"), 3 + 1);
}

void TestEnrollmentSyncService::waitsForAnInstallOfTheSameCourse()
{
    World w(*m_server, "amy", "student", m_amy);
    m_server->setEnrollments(Json::array({enrollment(kCourse, 40, m_teacher)}));
    // A marketplace download of the same course holds the mark.
    CourseInstallMarks::Mark mark = runTask(CourseInstallMarks::acquire(kCourse));
    auto run = w.sync.syncIfReady(w.user);
    QTRY_COMPARE(w.count("/api/enrollments"), 1);
    QTest::qWait(50);
    QCOMPARE(w.count("/api/bundles/download"), 0);
    // The download installs and links its copy, then lets go.
    const qint64 downloaded = w.addCourse(kSubject, kCourse);
    mark.release();
    runTask(std::move(run));
    // No installed version was recorded, so the run loads into that copy.
    QCOMPARE(w.count("/api/bundles/download"), 1);
    QCOMPARE(w.versions().size(), size_t(1));
    QCOMPARE(w.db().getCourseVersionIdForRemoteCourse(kCourse), std::optional<qint64>(downloaded));
    QVERIFY(!CourseInstallMarks::isHeld(kCourse));
}

void TestEnrollmentSyncService::syncInstallAppliesNoPromptMetadata()
{
    World w(*m_server, "amy", "student", m_amy);
    m_server->setEnrollments(Json::array({enrollment(kCourse, 50, m_teacher)}));
    w.run();
    const CourseVersion first = w.versions().front();
    QCOMPARE(w.installed(), std::optional<qint64>(50));
    // Only the student's own marketplace download applies the teacher's prompts.
    QVERIFY(!w.activeCoursePrompt(first.id));
    QVERIFY(!runTask(w.secure().readPromptMetadataAppliedAt(kCourse, m_amy)));

    // A prompt of the student's own stays through the next version, which
    // moves the course to a new folder.
    w.db().insertPromptTemplate(first.teacherId, first.sourcePath, std::nullopt, "learn_init", "My edit");
    m_server->setEnrollments(Json::array({enrollment(kCourse, 51, m_teacher)}));
    w.now = w.now.addSecs(60);
    w.run();
    const CourseVersion second = *w.db().getCourseVersionById(first.id);
    QVERIFY(second.sourcePath != first.sourcePath);
    QCOMPARE(w.activeCoursePrompt(second.id), std::optional<QString>("My edit"));
    QCOMPARE(w.installed(), std::optional<qint64>(51));
}

void TestEnrollmentSyncService::forcedPullClearsRunTimesAndEtags()
{
    World w(*m_server, "amy", "student", m_amy);
    m_server->setEnrollments(Json::array({enrollment(kCourse, 40, m_teacher)}));
    w.run();
    const qint64 course = *w.db().getCourseVersionIdForRemoteCourse(kCourse);
    QVERIFY(w.enrollmentsEtag());
    runTask(w.secure().writeEnrollmentDeletionCursor(m_amy, 12));
    // Entries of another device and a deletion-list ETag.
    SecureStoreBackend &store = w.secure().backend();
    const QString otherDevice =
        SecureStorageService::syncRunAtName(m_amy, EnrollmentSyncService::kCategoryStudent, QStringLiteral("other"));
    runTask(store.write(otherDevice, w.now.toString(Qt::ISODateWithMs)));
    runTask(w.secure().writeSyncListEtag(EnrollmentSyncService::kCategoryDeletions, QStringLiteral("\"d1\""), m_amy,
                                         QStringLiteral("deletions")));
    // A normal run now would skip both categories, and the list would come
    // back "not modified".
    w.db().updateCourseVersionSubject(course, QStringLiteral("Renamed here"));
    w.now = w.now.addSecs(10);

    w.forcePull();
    QCOMPARE(w.count("/api/enrollments/deletion-events"), 2);
    QCOMPARE(w.count("/api/enrollments"), 2);
    QVERIFY(w.last("/api/enrollments").header("If-None-Match").empty());
    QCOMPARE(w.db().getCourseVersionById(course)->subject, kSubject); // the list was processed again
    QVERIFY(!runTask(store.read(otherDevice)));
    QCOMPARE(runTask(w.secure().readSyncListEtag(EnrollmentSyncService::kCategoryDeletions, m_amy,
                                                 QStringLiteral("deletions"))),
             std::optional<QString>("\"d1\""));
    QVERIFY(w.enrollmentsEtag());
    QCOMPARE(runTask(w.secure().readEnrollmentDeletionCursor(m_amy)), std::optional<qint64>(12));
    QCOMPARE(w.installed(), std::optional<qint64>(40));
    QCOMPARE(w.runAt(EnrollmentSyncService::kCategoryStudent), std::optional<QDateTime>(w.now));
    QCOMPARE(w.count("/api/bundles/download"), 1);
}

namespace {
// The child side of refusalOutlivesARestart: the services made anew over the
// files a run left, one run at the given time, and its failure as one line.
int runSyncOnce(const QStringList &args)
{
    std::unique_ptr<AppDatabase> db = AppDatabase::openFile(args.at(0));
    auto keys = std::make_shared<FakeKeyHolder>(QByteArray::fromHex(args.at(2).toLatin1()));
    SecureStorageService secure(std::make_shared<EncryptedFileStore>(args.at(1), keys));
    CourseService courses(*db);
    MarketplaceApiService api(secure, args.at(3));
    PromptRepository prompts(*db);
    RemoteTeacherIdentityService teachers;
    RemoteStudentIdentityService students;
    EnrollmentSyncService sync(*db, secure, courses, api, prompts, teachers, students);
    const QDateTime now = QDateTime::fromString(args.at(5), Qt::ISODateWithMs);
    sync.setClock([now] { return now; });
    std::optional<User> user;
    for (const User &row : db->selectRows<User>())
        if (row.username == args.at(4))
            user = row;
    if (!user)
        return 2;
    const bool force = args.size() > 6 && args.at(6) == QLatin1String("--force");
    const QString failure = failureText([&] {
        if (force)
            runTask(sync.forcePullFromServer(*user));
        else
            runTask(sync.syncIfReady(*user, true));
    });
    std::printf("RESULT %s\n", failure.toUtf8().constData());
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if ((argc == 8 || argc == 9) && qstrcmp(argv[1], "--sync-once") == 0) {
        QStringList args;
        for (int i = 2; i < argc; ++i)
            args << QString::fromLocal8Bit(argv[i]);
        return runSyncOnce(args);
    }
    TestEnrollmentSyncService test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_enrollment_sync_service.moc"
