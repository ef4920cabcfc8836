#include "core/db_path_provider.h"
#include "core/errors.h"
#include "db/app_database.h"
#include "llm/prompt_repository.h"
#include "services/bundles/course_bundle_service.h"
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

#include <QtTest>

using Json = nlohmann::ordered_json;

namespace {
// The server's id for the course under test. Several checks spell it out in request paths such as
// /api/teacher/courses/12/bundle-versions, so a new value here has to be carried into those
// strings too.
constexpr qint64 kCourse = 12;

// Writes the smallest course the tests need: chapter 1, section 1.1 and a text for each. Just the
// text of 1.1 varies, so two folders written with equal lecture text have equal files. Calling it
// again on an existing folder truncates and rewrites the files, which is how the tests edit a
// lecture.
void writeCourse(const QString &folder, const QString &lecture)
{
    const QList<QPair<QString, QString>> files{{"contents.txt", "1 Shapes\n1.1 (Triangles, Y3)"},
                                               {"1_lecture.txt", "Shapes"},
                                               {"1.1_lecture.txt", lecture}};
    for (const auto &[name, text] : files) {
        QDir().mkpath(folder);
        QFile f(QDir(folder).filePath(name));
        // qFatal ends the program. A QVERIFY here would merely return from this helper, and the
        // calling test would go on with a half-written course.
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(f.fileName()));
        f.write(text.toUtf8());
    }
}

// One teacher device: its own database file and key store over the shared
// stand-in backend, with a settable clock.
struct Device : EnrollmentSyncMachine {
    // A copy of the teacher's row taken at construction. Its id belongs to this device's own
    // database, while remoteUserId is the account's id on the server.
    User user;

    // Two devices built with the same remoteId stand for one teacher on two machines: both use one
    // server account, but each has its own local user row and stored sync state.
    Device(FakeBackendServer &s, qint64 remoteId) : EnrollmentSyncMachine(s)
    {
        storeTokensOf(remoteId);
        user = *db().getUserById(db().createUser(QStringLiteral("teach"), QStringLiteral("x"),
                                                 QStringLiteral("teacher"), std::nullopt, remoteId));
    }

    // Relies on the constructor having created the user with a remote id; on a user without one
    // the dereference would be undefined.
    qint64 remoteId() const { return *user.remoteUserId; }

    // A run a little later than the last one, past the category spacing.
    void run()
    {
        now = now.addSecs(120);
        // An error raised by the run comes out of this call, which is what lets tests wrap run()
        // in failureText and compare the message.
        runTask(sync.syncIfReady(user));
    }
    // In the teacher's own folder, or in one a download extracted.
    qint64 addCourse(const QString &subject, const QString &lecture = QStringLiteral("Triangles"),
                     bool downloadedCopy = false)
    {
        // Shared by all devices and tests, so no two calls get the same folder even for equal
        // subjects. That matters for downloaded copies, whose root is not per device. The first
        // call with "Geometry" ends in src_1/Geometry, the next in src_2/Geometry; the subject
        // stays the last part of the path.
        static int n = 0;
        const QString root = downloadedCopy
                                 ? QDir(DbPathProvider::documentsFolder()).filePath(QStringLiteral("downloaded_courses"))
                                 : database.dir.path();
        const QString folder = QDir(root).filePath(QStringLiteral("src_%1/%2").arg(++n).arg(subject));
        writeCourse(folder, lecture);
        const CourseLoadResult loaded = courses.loadCourseFromFolder(subject, std::nullopt, folder, user.id);
        // The helper returns an id, so QVERIFY, which returns nothing, cannot be used; a failed
        // load ends the program with the loader's own message.
        if (!loaded.ok)
            qFatal("%s", qPrintable(loaded.message));
        return loaded.courseVersion->id;
    }
    // Reads the row anew on each call, because a sync may move a course to another folder and an
    // earlier copy would still show the old path. The id must exist.
    CourseVersion course(qint64 id) { return *db().getCourseVersionById(id); }
    // Asks the service for the hash instead of repeating its formula. Tests can thus say
    // "unchanged" or "stored the current state" and stay valid when the formula changes; they do
    // not pin the hash's value.
    QString syncHash(qint64 id, qint64 remoteCourse = kCourse)
    {
        return runTask(sync._computeTeacherCourseSyncHash(course(id), remoteCourse, user));
    }
    // The server version this device believes it holds, empty when none was recorded. It is filed
    // by remote course and remote user, not by the local version id, so it is found again even if
    // the local version is replaced.
    std::optional<qint64> installed(qint64 remoteCourse = kCourse)
    {
        return runTask(secure().readInstalledCourseBundleVersion(remoteCourse, remoteId()));
    }
    // What was recorded at the last sync of this course, empty if nothing was. Its contentHash is
    // compared with the present hash to tell whether the course was edited here.
    std::optional<SyncItemState> state(qint64 remoteCourse = kCourse)
    {
        return runTask(secure().readSyncItemState(remoteId(), EnrollmentSyncService::_teacherCourseScopeKey(remoteCourse)));
    }
    // Records a sync that ended at the device's present time. Passing syncHash(id) makes the
    // course count as unchanged; passing some other text makes it count as edited since then.
    void setState(const QString &hash, qint64 remoteCourse = kCourse)
    {
        runTask(secure().writeSyncItemState(hash, now, now, remoteId(),
                                            EnrollmentSyncService::_teacherCourseScopeKey(remoteCourse)));
    }
    // Claims a server version as already held, without any download. Together with setState it
    // places a device in step with the server, behind it or ahead of it.
    void setInstalled(qint64 version, qint64 remoteCourse = kCourse)
    {
        runTask(secure().writeInstalledCourseBundleVersion(remoteCourse, remoteId(), version));
    }
    // A teacher run already happened on this device.
    void markNotFirst()
    {
        // A recorded run time is what keeps the next run from being a first run. An hour back is
        // also well clear of the spacing: run() adds 120 seconds, so the gap it meets is 3720
        // seconds.
        runTask(secure().writeSyncRunAt(EnrollmentSyncService::kCategoryTeacher, remoteId(), now.addSecs(-3600)));
    }
    // One happened on this machine under the device hash it had before a
    // kernel update or a change of its processor count.
    void markRunUnderEarlierDeviceHash()
    {
        // Goes to the backend directly because the entry's name must contain a device hash other
        // than the present one; here 64 times the letter e. The value is a time one day back, in
        // ISO form with milliseconds.
        runTask(secure().backend().write(
            SecureStorageService::syncRunAtName(remoteId(), EnrollmentSyncService::kCategoryTeacher,
                                                QString(64, u'e')),
            now.addDays(-1).toString(Qt::ISODateWithMs)));
    }
    // Reads from the folder the version points to at this moment, so after a download it shows the
    // extracted text, not the teacher's original file. A missing path or file gives an empty
    // string, and the comparison in the test fails instead of the read.
    QString lecture(qint64 id)
    {
        QFile f(QDir(course(id).sourcePath.value_or(QString())).filePath(QStringLiteral("1.1_lecture.txt")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};

// Builds one entry of the server's course list. Tests use the same entry both as the served answer
// and, through TeacherCourseSummary::fromJson, as the argument of a single step, so the two cannot
// disagree.
Json serverCourse(qint64 id, const QString &subject, qint64 latest)
{
    Json c = {{"course_id", id}, {"subject", subject.toStdString()}, {"approval_status", "approved"}};
    // Zero stands for a course without any bundle: the field is then left out altogether rather
    // than sent as 0.
    if (latest > 0)
        c["latest_bundle_version_id"] = latest;
    return c;
}
} // namespace

// The test object owns the backend and the home folder for all its tests. Members are destroyed in
// reverse order, so the backend goes before the folder is removed.
class TestEnrollmentSyncTeacher : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void uploadStep_data();
    void uploadStep();
    void uploadIntoCourseDeletedOnServer();
    void pull_data();
    void pull();
    void conflictLeavesOtherCoursesToRun();
    void notModifiedListIsAskedAgain();
    void candidateOrder_data();
    void candidateOrder();
    void twoDevicesStayInStep();
    void changeBeforeADeviceHashChangeIsUploaded();
    void teacherLevelPromptEditsUploadNothing_data();
    void teacherLevelPromptEditsUploadNothing();
    void teacherPromptMetadata();
    void serverCourseWithoutLocalVersion();
    void duplicatesFoldIntoLinkedCourse();

private:
    // Serves as the home folder of the process and also holds the temporary folder and the folders
    // from which served bundles are packed.
    QTemporaryDir m_home;
    // Created in initTestCase rather than with the object, so that it starts after the environment
    // points to m_home.
    std::unique_ptr<FakeBackendServer> m_server;
    // The teacher account's id on the server. Each Device is built from it; the local user ids are
    // different numbers.
    qint64 m_teacher = 0;
};

void TestEnrollmentSyncTeacher::initTestCase()
{
    // Has to come before the first Device, whose downloads go below the documents folder.
    // XDG_CONFIG_HOME is removed because, when set, it takes precedence over HOME for
    // configuration paths.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qunsetenv("XDG_CONFIG_HOME");
    // Archives left behind are looked for in a temporary folder of this test's
    // own: tests running beside it put theirs in the shared one.
    QVERIFY(QDir().mkpath(m_home.filePath(QStringLiteral("tmp"))));
    qputenv("TMPDIR", QFile::encodeName(m_home.filePath(QStringLiteral("tmp"))));
    // Makes sure Qt really follows TMPDIR. If it did not, the archive check in uploadStep would
    // list a folder that other programs write to and could fail at random.
    QCOMPARE(QDir(QDir::tempPath()), QDir(m_home.filePath(QStringLiteral("tmp"))));
    m_server = std::make_unique<FakeBackendServer>();
    m_teacher = m_server->addAccount("teach", "pw", "teacher");
}

void TestEnrollmentSyncTeacher::init()
{
    // Runs before each test and each data row. It clears the course list, the versions listed for
    // kCourse and any prepared upload answer. Bundle bytes and versions set for other courses are
    // not cleared here, so a test has to set up what it serves.
    m_server->setTeacherCourses(Json::array());
    m_server->setBundleVersions(kCourse, Json::array());
    m_server->setUploadAnswer(Json::object());
}

// The rows cover the decision between sending, leaving alone and reporting a conflict. It depends
// on three things: whether the folder is there, whether the content hash differs from the stored
// one, and how the installed version compares with the server's latest.
void TestEnrollmentSyncTeacher::uploadStep_data()
{
    QTest::addColumn<int>("folder");       // 0 none, 1 present, 2 deleted
    QTest::addColumn<bool>("unchanged");   // the stored state holds the current hash
    QTest::addColumn<qint64>("installed"); // -1: none
    QTest::addColumn<qint64>("serverLatest");
    QTest::addColumn<QString>("answerStatus"); // non-empty: the answer carries no version id
    QTest::addColumn<bool>("uploads");
    QTest::addColumn<QString>("error");

    const QString none;
    // Without a folder there is nothing to pack, so this row and the next expect neither an upload
    // nor an error. The "unchanged" column has no effect on them, since the test stores a state
    // just for folder 1.
    QTest::newRow("no source path") << 0 << false << qint64(-1) << qint64(0) << none << false << none;
    QTest::newRow("folder deleted") << 2 << false << qint64(-1) << qint64(0) << none << false << none;
    // Equal hash and 10 against 10: nothing to do. The next row differs in the hash alone, and
    // that is enough to cause an upload.
    QTest::newRow("unchanged, in step") << 1 << true << qint64(10) << qint64(10) << none << false << none;
    QTest::newRow("changed, in step") << 1 << false << qint64(10) << qint64(10) << none << true << none;
    QTest::newRow("nothing on the server yet") << 1 << false << qint64(-1) << qint64(0) << none << true << none;
    // The course was edited on top of version 10 while the server went on to 12. Sending it would
    // hide what came with 12, so the step must fail and name the course.
    QTest::newRow("server moved ahead") << 1 << false << qint64(10) << qint64(12) << none << false
                                        << QStringLiteral("Bad state: Teacher course sync conflict for \"Geometry\". "
                                                          "Pull latest server course before uploading local changes.");
    // The hash matches, yet the server's latest is 8 while 10 was installed here. The server has
    // lost ground, so the content is sent again although nothing was edited.
    QTest::newRow("server behind, unchanged") << 1 << true << qint64(10) << qint64(8) << none << true << none;
    // The server accepts the upload but returns a null version id. The step then has to fall back
    // on the latest version it knew from the list, here 10.
    QTest::newRow("answer without version") << 1 << false << qint64(10) << qint64(10) << QStringLiteral("unchanged")
                                            << true << none;
}

// Calls the upload step directly, so neither the spacing between runs nor the rule for first runs
// plays a part. Each row sets up folder, state and server, takes counts, runs the step once and
// checks what was sent and what was recorded.
void TestEnrollmentSyncTeacher::uploadStep()
{
    QFETCH(int, folder);
    QFETCH(bool, unchanged);
    QFETCH(qint64, installed);
    QFETCH(qint64, serverLatest);
    QFETCH(QString, answerStatus);
    QFETCH(bool, uploads);
    QFETCH(QString, error);

    Device d(*m_server, m_teacher);
    const qint64 id = d.addCourse(QStringLiteral("Geometry"));
    // The link ties the local version to course 12, so the step works on that course instead of
    // creating one on the server.
    d.db().upsertCourseRemoteLink(id, kCourse);
    if (folder == 0)
        d.db().execute(QStringLiteral("UPDATE course_versions SET source_path = NULL WHERE id = ?"), {id},
                       {QStringLiteral("course_versions")});
    if (folder == 2)
        QVERIFY(QDir(d.course(id).sourcePath.value()).removeRecursively());
    // Needs the folder, as the hash is computed from its files, and follows the link because the
    // course id goes into the hash call as well. The literal text is no real hash and therefore
    // cannot match.
    if (folder == 1)
        d.setState(unchanged ? d.syncHash(id) : QStringLiteral("hash before the edit"));
    if (installed >= 0)
        d.setInstalled(installed);
    m_server->setTeacherCourses(Json::array({serverCourse(kCourse, QStringLiteral("Geometry"), serverLatest)}));
    if (!answerStatus.isEmpty())
        m_server->setUploadAnswer({{"bundle_version_id", nullptr}, {"status", answerStatus.toStdString()}});
    const size_t uploadsBefore = m_server->uploads().size();
    const size_t requestsBefore = m_server->requests().size();
    // Names of the archives present beforehand. Comparing whole lists later shows a leftover even
    // if another archive vanished meanwhile.
    const QStringList tempBefore = QDir::temp().entryList({QStringLiteral("*.zip")});

    // failureText gives an empty text when nothing is raised, so a single comparison covers both
    // the quiet rows and the conflict row.
    QCOMPARE(failureText([&] {
                 runTask(d.sync._uploadLocalTeacherCourses(
                     d.user, {TeacherCourseSummary::fromJson(serverCourse(kCourse, "Geometry", serverLatest))},
                     d.remoteId()));
             }),
             error);

    QCOMPARE(m_server->uploads().size() - uploadsBefore, size_t(uploads ? 1 : 0));
    // With no usable folder the step must give up before it talks to the server at all, not merely
    // before the upload.
    if (folder != 1)
        QCOMPARE(m_server->requests().size(), requestsBefore);
    // The step's archives never stay behind.
    QCOMPARE(QDir::temp().entryList({QStringLiteral("*.zip")}), tempBefore);
    // After an upload both records must move together. The version follows the server's new
    // latest, or stays at the listed one if the answer had no id; the state takes the current
    // hash. If either lagged behind, a later run would upload again or see a conflict.
    if (uploads) {
        const Json course = m_server->teacherCourses().at(0);
        const qint64 expected = answerStatus.isEmpty() ? course["latest_bundle_version_id"].get<qint64>() : serverLatest;
        QCOMPARE(d.installed(), std::optional<qint64>(expected));
        QCOMPARE(d.state()->contentHash, d.syncHash(id));
        // The synchronisation never publishes.
        QVERIFY(!m_server->lastRequest("/api/teacher/courses/12/publish"));
    } else if (folder == 1) {
        QCOMPARE(d.installed(), std::optional<qint64>(installed));
    }
}

// A link may point to a course that no longer exists on the server. The step first tries the
// linked course, then creates a new one, links the local version to it and uploads there, so the
// teacher's content is not stranded.
void TestEnrollmentSyncTeacher::uploadIntoCourseDeletedOnServer()
{
    Device d(*m_server, m_teacher);
    const qint64 id = d.addCourse(QStringLiteral("Algebra"));
    d.db().upsertCourseRemoteLink(id, 30);
    // Course 30 is used by this test alone, so a request for its path in the shared log can come
    // from nowhere else.
    m_server->deleteTeacherCourse(30);

    runTask(d.sync._uploadLocalTeacherCourses(d.user, {}, d.remoteId()));

    // Shows that the old link was really tried. A step that created a new course straight away
    // would leave duplicates on the server for links that still work.
    const auto ensured30 = m_server->lastRequest("/api/teacher/courses/30/bundles");
    QVERIFY(ensured30);
    const auto created = m_server->lastRequest("/api/teacher/courses");
    QVERIFY(created);
    const Json body = Json::parse(created->body);
    QCOMPARE(body["subject_label_ids"], Json::array());
    // init emptied the course list, so the last entry is the course the step has just created.
    const qint64 newId = m_server->teacherCourses().back()["course_id"].get<qint64>();
    QCOMPARE(d.db().getRemoteCourseId(id), std::optional<qint64>(newId));
    QCOMPARE(m_server->uploads().size() > 0, true);
    QCOMPARE(d.installed(newId), std::optional<qint64>(m_server->teacherCourses().back()["latest_bundle_version_id"].get<qint64>()));
}

// The server offers version 40 with the lecture "Server triangles" in each row. What varies is
// what the device remembers: whether it ran before, which version it installed and which hash it
// stored. Those decide between loading, leaving alone and reporting a conflict.
void TestEnrollmentSyncTeacher::pull_data()
{
    QTest::addColumn<bool>("first");
    QTest::addColumn<bool>("earlierHash"); // the run before was stored under another device hash
    QTest::addColumn<bool>("downloadedCopy"); // the course's folder came from a download
    QTest::addColumn<QString>("localLecture");
    QTest::addColumn<qint64>("installed"); // -1: none
    QTest::addColumn<QString>("state");    // "local": the local hash, "": none, else a stale hash
    QTest::addColumn<bool>("downloads");
    QTest::addColumn<bool>("listsVersions");
    QTest::addColumn<QString>("error");

    const QString none;
    const QString conflict = QStringLiteral("Bad state: Teacher course sync conflict for \"Geometry\". Pull latest "
                                            "server course before uploading local changes.");
    // On a first run there is no earlier sync to compare with, so differing content is replaced by
    // the server's and no conflict is raised.
    QTest::newRow("first run, different content")
        << true << false << false << QStringLiteral("Local triangles") << qint64(-1) << none << true << true << none;
    // The version list carries a hash for each bundle. When it equals the local one, the course is
    // taken as being in step without fetching the archive.
    QTest::newRow("first run, equal content")
        << true << false << false << QStringLiteral("Server triangles") << qint64(-1) << none << false << true << none;
    // The stored hash differs from the local one, so the course was edited here, and 40 is newer
    // than the installed 10. Neither side may overwrite the other.
    QTest::newRow("changed on both sides") << false << false << false << QStringLiteral("Local triangles") << qint64(10)
                                           << QStringLiteral("stale") << false << true << conflict;
    // Unchanged here since the last sync: the server's version is loaded,
    // from the teacher's own folder as from a downloaded one.
    QTest::newRow("no item state, own folder")
        << false << false << false << QStringLiteral("Local triangles") << qint64(10) << none << true << true << none;
    QTest::newRow("unchanged here, own folder") << false << false << false << QStringLiteral("Local triangles") << qint64(10)
                                                << QStringLiteral("local") << true << true << none;
    QTest::newRow("no item state, downloaded folder")
        << false << false << true << QStringLiteral("Local triangles") << qint64(10) << none << true << true << none;
    QTest::newRow("unchanged here, downloaded folder") << false << false << true << QStringLiteral("Local triangles")
                                                       << qint64(10) << QStringLiteral("local") << true << true << none;
    // Installed 40 equals the latest 40, so the run does not even ask for the version list.
    QTest::newRow("already installed") << false << false << false << QStringLiteral("Local triangles") << qint64(40)
                                       << QStringLiteral("local") << false << false << none;
    // The device hash changed (a kernel update), the machine did not: what it
    // synced before still counts, so a change made here meets the conflict
    // check, and a course in step stays in its folder.
    QTest::newRow("already installed, device hash changed") << false << true << false << QStringLiteral("Local triangles")
                                                            << qint64(40) << QStringLiteral("local") << false << false
                                                            << none;
    QTest::newRow("changed on both sides, device hash changed")
        << false << true << false << QStringLiteral("Local triangles") << qint64(10) << QStringLiteral("stale")
        << false << true << conflict;
}

// Runs the whole teacher category rather than the pull step alone, and so also checks that no
// upload follows the pull. The order of the setup matters: course and link first, then the served
// bundle built from them, then the device's memory of earlier syncs.
void TestEnrollmentSyncTeacher::pull()
{
    QFETCH(bool, first);
    QFETCH(bool, earlierHash);
    QFETCH(bool, downloadedCopy);
    QFETCH(QString, localLecture);
    QFETCH(qint64, installed);
    QFETCH(QString, state);
    QFETCH(bool, downloads);
    QFETCH(bool, listsVersions);
    QFETCH(QString, error);

    Device d(*m_server, m_teacher);
    const qint64 id = d.addCourse(QStringLiteral("Geometry"), localLecture, downloadedCopy);
    // Kept as text because a download changes the version's sourcePath, and the old folder has to
    // be looked at afterwards.
    const QString folderBefore = d.course(id).sourcePath.value();
    d.db().upsertCourseRemoteLink(id, kCourse);
    // The served bundle carries the metadata this device would write, so
    // equal lectures give equal hashes.
    {
        const QString folder = m_home.filePath(QStringLiteral("served_pull/Geometry"));
        writeCourse(folder, QStringLiteral("Server triangles"));
        const CourseBundleService bundles;
        const QString zip =
            bundles.createBundleFromFolder(folder, d.sync._buildPromptBundleMetadata(d.course(id), kCourse, d.user));
        QFile f(zip);
        QVERIFY(f.open(QIODevice::ReadOnly));
        m_server->setBundleBytes(40, f.readAll().toStdString());
        // The listed hash is computed from the very archive being served. An invented value would
        // make the "equal content" row download the bundle.
        m_server->setBundleVersions(
            kCourse, Json::array({{{"bundle_version_id", 40}, {"hash", bundles.computeBundleSemanticHash(zip).toStdString()}}}));
        f.close();
        QFile::remove(zip);
    }
    m_server->setTeacherCourses(Json::array({serverCourse(kCourse, QStringLiteral("Geometry"), 40)}));
    // For a first run nothing is written: the missing run time is itself the sign of a first run.
    // In the other rows the time is filed under the present device hash or under an earlier one.
    if (!first && earlierHash)
        d.markRunUnderEarlierDeviceHash();
    else if (!first)
        d.markNotFirst();
    if (installed >= 0)
        d.setInstalled(installed);
    // "local" is replaced by the hash computed now, with course, link and lecture in place. Any
    // other non-empty text is stored as it stands and so counts as a sync of different content.
    if (state == QLatin1String("local"))
        d.setState(d.syncHash(id));
    else if (!state.isEmpty())
        d.setState(state);
    // Counts over the whole shared log, which still holds the requests of earlier rows; the
    // differences taken below belong to this run.
    const auto countOf = [&](const std::string &path) {
        int n = 0;
        for (const auto &r : m_server->requests())
            n += r.path == path;
        return n;
    };
    const int downloadsBefore = countOf("/api/bundles/download");
    const int listsBefore = countOf("/api/teacher/courses/12/bundle-versions");
    const size_t uploadsBefore = m_server->uploads().size();

    QCOMPARE(failureText([&] { d.run(); }), error);

    QCOMPARE(countOf("/api/bundles/download") - downloadsBefore, downloads ? 1 : 0);
    // Checks whether the list was asked for, not how many times, so a run may consult it in more
    // than one step.
    QCOMPARE(countOf("/api/teacher/courses/12/bundle-versions") > listsBefore, listsVersions);
    // A first run only pulls; a conflict stops the run before its upload.
    QCOMPARE(m_server->uploads().size(), uploadsBefore);
    // After a conflict the course must be just as the teacher left it, both in text and in folder;
    // the checks further down describe a successful run and would not hold.
    if (!error.isEmpty()) {
        QCOMPARE(d.lecture(id), localLecture);
        QCOMPARE(d.course(id).sourcePath, std::optional<QString>(folderBefore));
        return;
    }
    // The content is loaded into the existing local version. A new version would cut the course
    // off from whatever refers to its local id.
    QCOMPARE(d.db().getCourseVersionIdForRemoteCourse(kCourse), std::optional<qint64>(id));
    // A download moves the course to the extracted folder; the teacher's own
    // folder is never written.
    QCOMPARE(d.course(id).sourcePath != std::optional<QString>(folderBefore), downloads);
    if (!downloadedCopy) {
        QFile own(QDir(folderBefore).filePath(QStringLiteral("1.1_lecture.txt")));
        QVERIFY(own.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(own.readAll()), localLecture);
    }
    QCOMPARE(d.lecture(id), downloads || localLecture == QLatin1String("Server triangles") ? QStringLiteral("Server triangles")
                                                                                             : localLecture);
    // Version 40 is recorded even when equal content made the download unnecessary. Otherwise
    // later runs would go on treating the course as behind.
    QCOMPARE(d.installed(), std::optional<qint64>(40));
    QCOMPARE(d.state()->contentHash, d.syncHash(id));
}

// A course out of step is reported with its text once the run has brought
// the other courses in step; it no longer stops the ones after it.
void TestEnrollmentSyncTeacher::conflictLeavesOtherCoursesToRun()
{
    // Three courses in one run: Geometry changed on both sides, Optics exists here without
    // content, and Botany was edited on top of the server's newest version. Geometry comes first
    // in the served list, so a run that stopped at its conflict would leave the other two undone.
    Device d(*m_server, m_teacher);
    const qint64 geometry = d.addCourse(QStringLiteral("Geometry"), QStringLiteral("Local triangles"));
    d.db().upsertCourseRemoteLink(geometry, kCourse);
    const qint64 optics = d.db().createCourseVersion(d.user.id, QStringLiteral("Optics"), std::nullopt, 1, QString());
    d.db().upsertCourseRemoteLink(optics, 14);
    // Edited here since its last upload, which is still the server's newest.
    const qint64 botany = d.addCourse(QStringLiteral("Botany"), QStringLiteral("Leaves, edited"));
    d.db().upsertCourseRemoteLink(botany, 15);
    {
        const QString folder = m_home.filePath(QStringLiteral("served_other/Optics"));
        writeCourse(folder, QStringLiteral("Light"));
        const QString zip = CourseBundleService().createBundleFromFolder(folder, Json::object());
        QFile f(zip);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The last argument files bundle 46 under course 14 instead of the course the other tests
        // serve.
        m_server->setBundleBytes(46, f.readAll().toStdString(), 14);
        f.close();
        QFile::remove(zip);
    }
    // This hash matches neither Geometry's local content nor its stored state, so the run cannot
    // take the two sides as equal.
    m_server->setBundleVersions(kCourse, Json::array({{{"bundle_version_id", 40}, {"hash", "changed there"}}}));
    m_server->setTeacherCourses(Json::array({serverCourse(kCourse, QStringLiteral("Geometry"), 40),
                                             serverCourse(14, QStringLiteral("Optics"), 46),
                                             serverCourse(15, QStringLiteral("Botany"), 50)}));
    // Needed for the conflict: on a first run Geometry's differing content would simply be
    // replaced by the server's.
    d.markNotFirst();
    d.setInstalled(10);
    d.setState(QStringLiteral("changed here"));
    // Botany's installed 50 equals the server's latest and its stored hash is out of date, which
    // is the plain case of an edit to be uploaded.
    d.setInstalled(50, 15);
    d.setState(QStringLiteral("before the edit"), 15);
    const size_t uploadsBefore = m_server->uploads().size();

    QCOMPARE(failureText([&] { d.run(); }),
             QStringLiteral("Bad state: Teacher course sync conflict for \"Geometry\". Pull latest server course "
                            "before uploading local changes."));
    QCOMPARE(d.lecture(geometry), QStringLiteral("Local triangles"));
    QCOMPARE(d.lecture(optics), QStringLiteral("Light"));
    QCOMPARE(d.installed(14), std::optional<qint64>(46));
    // Geometry's conflict in the upload step leaves Botany's edit to be sent.
    QCOMPARE(m_server->uploads().size(), uploadsBefore + 1);
    // The new version id is chosen by the server, so the test asks for more than 50 instead of an
    // exact number. A missing record counts as 0 and fails.
    QVERIFY(d.installed(15).value_or(0) > 50);
    QCOMPARE(d.state(15)->contentHash, d.syncHash(botany, 15));
}

// A 304 answer says the list is unchanged but carries no list. Local data may have changed
// meanwhile, so the run has to ask once more without the condition to get something to reconcile
// against.
void TestEnrollmentSyncTeacher::notModifiedListIsAskedAgain()
{
    Device d(*m_server, m_teacher);
    // Without a bundle version the run has no content to load; it just creates the linked local
    // version from the list.
    m_server->setTeacherCourses(Json::array({serverCourse(kCourse, QStringLiteral("Physics"), 0)}));
    d.run();
    // The stored tag is what makes the next run send If-None-Match. Without it the second half of
    // the test would not meet a 304.
    const QString etag = runTask(d.secure().readSyncListEtag(EnrollmentSyncService::kCategoryTeacher, d.remoteId(),
                                                             EnrollmentSyncService::kTeacherCoursesScope))
                             .value_or(QString());
    QVERIFY(!etag.isEmpty());
    // A course version removed locally comes back from the full list that
    // follows the 304.
    const qint64 linked = *d.db().getCourseVersionIdForRemoteCourse(kCourse);
    d.db().deleteCourseVersion(linked);
    const size_t before = m_server->requests().size();
    d.run();

    std::vector<std::string> conditional;
    const auto all = m_server->requests();
    // Keeps the requests of the second run that fetch the course list, in order, marked by whether
    // they carried the condition. The expected outcome is "etag" first and at least one "plain"
    // among them.
    for (size_t i = before; i < all.size(); ++i)
        if (all[i].path == "/api/teacher/courses" && all[i].method == "GET")
            conditional.push_back(!all[i].header("If-None-Match").empty() ? "etag" : "plain");
    QCOMPARE(conditional.front(), std::string("etag"));
    QVERIFY(std::count(conditional.begin(), conditional.end(), std::string("plain")) >= 1);
    const auto relinked = d.db().getCourseVersionIdForRemoteCourse(kCourse);
    QVERIFY(relinked);
    QCOMPARE(d.course(*relinked).subject, QStringLiteral("Physics"));
}

// The wanted name is "  Physics " in each row. Names are compared as a whole, ignoring case, outer
// spaces and a trailing underscore with a number. Among several matches a name without that suffix
// comes first, then a version with a folder, then the lower id.
void TestEnrollmentSyncTeacher::candidateOrder_data()
{
    // Each local version: subject, with a folder; the index of the chosen one.
    QTest::addColumn<QStringList>("subjects");
    QTest::addColumn<QList<bool>>("folders");
    QTest::addColumn<QList<bool>>("linked");
    QTest::addColumn<int>("chosen"); // -1: none

    QTest::newRow("no suffix wins over the folder")
        << QStringList{"Physics_1712345678901", "physics"} << QList<bool>{true, false} << QList<bool>{false, false} << 1;
    QTest::newRow("then the folder") << QStringList{"Physics", "physics"} << QList<bool>{false, true}
                                     << QList<bool>{false, false} << 1;
    QTest::newRow("then the lower id") << QStringList{"physics", "PHYSICS"} << QList<bool>{true, true}
                                       << QList<bool>{false, false} << 0;
    // The better name already belongs to another server course. Taking it would move that link, so
    // the suffixed but free version is chosen.
    QTest::newRow("linked versions are no candidates")
        << QStringList{"Physics", "Physics_1712345678901"} << QList<bool>{true, true} << QList<bool>{true, false} << 1;
    // "Physics II" begins with the wanted name but is a different course; a match by prefix would
    // join the two.
    QTest::newRow("other names") << QStringList{"Chemistry", "Physics II"} << QList<bool>{true, true}
                                 << QList<bool>{false, false} << -1;
}

void TestEnrollmentSyncTeacher::candidateOrder()
{
    QFETCH(QStringList, subjects);
    QFETCH(QList<bool>, folders);
    QFETCH(QList<bool>, linked);
    QFETCH(int, chosen);

    // Plain values are enough, since the function under test takes the versions and links as
    // arguments and needs no device or database.
    std::vector<CourseVersion> locals;
    QHash<qint64, qint64> links;
    for (int i = 0; i < subjects.size(); ++i) {
        CourseVersion v;
        v.id = i + 1;
        v.subject = subjects[i];
        // The path is not created on disk: the ranking looks at whether a version has a source
        // path, not at whether the folder exists.
        if (folders[i])
            v.sourcePath = QStringLiteral("/courses/%1").arg(i);
        locals.push_back(v);
        if (linked[i])
            links.insert(v.id, 100 + i);
    }
    const auto found = EnrollmentSyncService::_findLocalCourseCandidate(locals, links, QStringLiteral("  Physics "));
    // Ids were given as index + 1, so subtracting one turns the result back into the row's index;
    // -1 stands for no candidate.
    QCOMPARE(found ? int(found->id - 1) : -1, chosen);
}

// Follows one course through two machines: creation and upload on a, arrival on b, an edit passing
// from a to b, and then quiet. The order of the runs is essential, because a device's first run
// uploads nothing and b can receive just what a has already sent.
void TestEnrollmentSyncTeacher::twoDevicesStayInStep()
{
    Device a(*m_server, m_teacher);
    Device b(*m_server, m_teacher);
    const qint64 onA = a.addCourse(QStringLiteral("Optics"), QStringLiteral("Light"));
    // Prompt templates are filed under the course's folder path. The same path serves further down
    // to edit the lecture in place.
    const QString keyA = a.course(onA).sourcePath.value();
    a.db().insertPromptTemplate(a.user.id, keyA, std::nullopt, QStringLiteral("learn_init"), QStringLiteral("Be brief."));

    const size_t start = m_server->uploads().size();
    a.run(); // first run: nothing uploaded
    QCOMPARE(m_server->uploads().size(), start);
    a.run(); // creates the server course and uploads
    QCOMPARE(m_server->uploads().size(), start + 1);
    const qint64 remote = *a.db().getRemoteCourseId(onA);

    b.run(); // first run on the second device: the course arrives
    // The local id on b is its own number; the remote course id is what the two databases have in
    // common.
    const qint64 onB = *b.db().getCourseVersionIdForRemoteCourse(remote);
    QCOMPARE(b.lecture(onB), QStringLiteral("Light"));
    // Looked up under b's folder, not a's: on arrival the template has to be filed under the path
    // the course has on this device.
    const auto prompt = b.db().getActivePromptTemplate(b.user.id, b.course(onB).sourcePath, std::nullopt,
                                                       QStringLiteral("learn_init"));
    QVERIFY(prompt);
    QCOMPARE(prompt->content, QStringLiteral("Be brief."));

    // A lecture changed on one device arrives on the other.
    writeCourse(keyA, QStringLiteral("Light and lenses"));
    a.run();
    QCOMPARE(m_server->uploads().size(), start + 2);
    b.run();
    QCOMPARE(b.lecture(*b.db().getCourseVersionIdForRemoteCourse(remote)), QStringLiteral("Light and lenses"));

    // In step now: no device uploads again.
    for (int i = 0; i < 2; ++i) {
        // Two rounds, so that each device also runs after the other has settled. If a download
        // left b with a stale state, b would upload, a would then download, and the course would
        // go back and forth.
        a.run();
        b.run();
    }
    QCOMPARE(m_server->uploads().size(), start + 2);

    // A wrongly typed entry leaves the course's prompt data as it was.
    const CourseVersion course = b.course(*b.db().getCourseVersionIdForRemoteCourse(remote));
    // The first entry is valid and the second has a number where text is expected. The good entry
    // must not take effect before the bad one is found, or the course would be left with half of
    // the new data.
    const Json bad = Json::parse(R"({"schema":"brightlore_prompt_bundle_v1","prompt_templates":[
        {"prompt_name":"learn_init","scope":"course","content":"Replaced"},
        {"prompt_name":"summary","scope":"course","content":5}]})");
    QVERIFY(!failureText([&] { b.sync._applyPromptMetadataForTeacher(course, b.user, bad); }).isEmpty());
    const auto kept =
        b.db().getActivePromptTemplate(b.user.id, course.sourcePath, std::nullopt, QStringLiteral("learn_init"));
    QVERIFY(kept);
    QCOMPARE(kept->content, QStringLiteral("Be brief."));
}

// A lecture edited here, then the kernel updated before the next run: the
// run after it uploads the edit instead of loading the server's older
// version over the course.
void TestEnrollmentSyncTeacher::changeBeforeADeviceHashChangeIsUploaded()
{
    // Setup for the case: two runs put the course in step with the server under the present device
    // hash, and then the lecture is edited without a run in between.
    Device d(*m_server, m_teacher);
    const qint64 id = d.addCourse(QStringLiteral("Acoustics"), QStringLiteral("Sound"));
    const QString folder = d.course(id).sourcePath.value();
    d.run(); // first run: nothing uploaded
    d.run(); // uploads
    const size_t uploaded = m_server->uploads().size();
    writeCourse(folder, QStringLiteral("Sound and echoes"));

    // The name under which the two runs above recorded their time. Reading it before removing it
    // proves that the right entry is taken away; otherwise the test could pass without having
    // changed anything.
    const QString here = SecureStorageService::syncRunAtName(d.remoteId(), EnrollmentSyncService::kCategoryTeacher,
                                                             SecureStorageService::deviceHash());
    const std::optional<QString> lastRun = runTask(d.secure().backend().read(here));
    QVERIFY(lastRun);
    runTask(d.secure().backend().remove(here));
    // From here on the sole trace of a run is under another device hash. Installed version and
    // item state are untouched, so the edit can still be recognised by its hash.
    d.markRunUnderEarlierDeviceHash();

    // If this counted as a first run, the differing server version would be loaded and the edit
    // would be gone from the course.
    d.run();
    QCOMPARE(m_server->uploads().size(), uploaded + 1);
    QCOMPARE(d.course(id).sourcePath, std::optional<QString>(folder));
    QCOMPARE(d.lecture(id), QStringLiteral("Sound and echoes"));
    // Also rules out a download that was extracted but not used: the folder of downloaded courses
    // must hold nothing named after this subject.
    QVERIFY(QDir(QDir(DbPathProvider::documentsFolder()).filePath(QStringLiteral("downloaded_courses")))
                .entryList({QStringLiteral("Acoustics_*")}, QDir::Dirs)
                .isEmpty());
}

void TestEnrollmentSyncTeacher::teacherLevelPromptEditsUploadNothing_data()
{
    QTest::addColumn<bool>("onUploader");
    QTest::newRow("edited on the device that uploaded the course") << true;
    QTest::newRow("edited on the device that received it") << false;
}

// Guards the content hash against data that belongs to the teacher and not to a course. If
// teacher-wide prompts entered the hash, one such edit would mark each course as changed and cause
// uploads or conflicts on both devices.
void TestEnrollmentSyncTeacher::teacherLevelPromptEditsUploadNothing()
{
    QFETCH(bool, onUploader);
    Device a(*m_server, m_teacher);
    Device b(*m_server, m_teacher);
    const qint64 onA = a.addCourse(QStringLiteral("Zoology"), QStringLiteral("Cells"));
    a.db().insertPromptTemplate(a.user.id, a.course(onA).sourcePath, std::nullopt, QStringLiteral("learn_init"),
                                QStringLiteral("Course words."));
    a.run(); // first run: nothing uploaded
    a.run(); // creates the server course and uploads
    b.run(); // the course arrives on the second device
    // Lets both devices settle before the uploads are counted, so that a late upload from the
    // setup is not blamed on the edit.
    for (int i = 0; i < 2; ++i) {
        a.run();
        b.run();
    }
    const size_t before = m_server->uploads().size();

    // A teacher-level template and profile belong to no course: no course
    // is uploaded again, and neither device meets a conflict.
    Device &edited = onUploader ? a : b;
    // The missing course key, the second argument, is what makes the template teacher-wide. It has
    // the same name as the course's template, so the two are told apart by that key alone.
    edited.db().insertPromptTemplate(edited.user.id, std::nullopt, std::nullopt, QStringLiteral("learn_init"),
                                     QStringLiteral("Teacher-wide words."));
    edited.db().upsertStudentPromptProfile(edited.user.id, std::nullopt, std::nullopt, QStringLiteral("Y9"),
                                           std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt);
    // Several rounds, because an unwanted upload from one device would show up as a download or
    // conflict on the other only in a later run.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(failureText([&] { a.run(); }), QString());
        QCOMPARE(failureText([&] { b.run(); }), QString());
    }
    QCOMPARE(m_server->uploads().size(), before);
    // The edit stays on its device.
    QVERIFY(edited.db().getActivePromptTemplate(edited.user.id, std::nullopt, std::nullopt, QStringLiteral("learn_init")));
}

// Applies a bundle's prompt data directly, without a server round. Old rows for the same course,
// another course and the teacher level are laid down first, so the test can tell replacing one
// course's data from wiping too much.
void TestEnrollmentSyncTeacher::teacherPromptMetadata()
{
    Device d(*m_server, m_teacher);
    const qint64 id = d.addCourse(QStringLiteral("Optics"));
    const qint64 other = d.addCourse(QStringLiteral("Acoustics"));
    const QString key = d.course(id).sourcePath.value();
    const QString otherKey = d.course(other).sourcePath.value();
    d.db().insertPromptTemplate(d.user.id, key, std::nullopt, QStringLiteral("review_init"), QStringLiteral("Old"));
    d.db().insertPromptTemplate(d.user.id, otherKey, std::nullopt, QStringLiteral("review_init"), QStringLiteral("Kept"));
    d.db().insertPromptTemplate(d.user.id, std::nullopt, std::nullopt, QStringLiteral("learn_init"),
                                QStringLiteral("Teacher-wide"));
    d.db().upsertStudentPromptProfile(d.user.id, key, std::nullopt, QStringLiteral("Y1"), std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);

    // Each entry tries one rule: the schema name is accepted with spaces around it, a student's
    // entry brings the account it belongs to, teacher scope is ignored, blank content is skipped
    // and unknown prompt names are kept. The null field in the profile is allowed.
    const Json metadata = Json::parse(R"({"schema":" brightlore_prompt_bundle_v1 ","prompt_templates":[
        {"prompt_name":"learn_init","scope":"student","content":" For Kim ","student_remote_user_id":77,
         "student_username":"kim"},
        {"prompt_name":"learn_cont","scope":"teacher","content":"Ignored"},
        {"prompt_name":"summary","scope":"course","content":"  "},
        {"prompt_name":"my_own_prompt","scope":"course","content":"Any name"}],
      "student_prompt_profiles":[{"scope":"course","grade_level":"Y5","interests":null}]})");
    d.sync._applyPromptMetadataForTeacher(d.course(id), d.user, metadata);

    // No such student existed on this device. The entry's remote id 77 and username are enough to
    // create one, placed under this teacher, so that the template has a local student to belong
    // to.
    const std::optional<User> kim = d.db().findUserByRemoteId(77);
    QVERIFY(kim);
    QCOMPARE(kim->role, QStringLiteral("student"));
    QCOMPARE(kim->teacherId, std::optional<qint64>(d.user.id));
    const auto forKim = d.db().getActivePromptTemplate(d.user.id, key, kim->id, QStringLiteral("learn_init"));
    QVERIFY(forKim);
    // The content was sent as " For Kim "; outer spaces are removed before it is stored.
    QCOMPARE(forKim->content, QStringLiteral("For Kim"));
    QCOMPARE(d.db().getActivePromptTemplate(d.user.id, key, std::nullopt, QStringLiteral("my_own_prompt"))->content,
             QStringLiteral("Any name"));
    // The course's earlier data are replaced; teacher-wide rows, other
    // courses and the ignored entries stay as they were.
    QVERIFY(!d.db().getActivePromptTemplate(d.user.id, key, std::nullopt, QStringLiteral("review_init")));
    // "summary" had blank content in the bundle, so no template may exist for it, not even an
    // empty one.
    QVERIFY(!d.db().getActivePromptTemplate(d.user.id, key, std::nullopt, QStringLiteral("summary")));
    QVERIFY(!d.db().getActivePromptTemplate(d.user.id, std::nullopt, std::nullopt, QStringLiteral("learn_cont")));
    QCOMPARE(d.db().getActivePromptTemplate(d.user.id, otherKey, std::nullopt, QStringLiteral("review_init"))->content,
             QStringLiteral("Kept"));
    QCOMPARE(d.db().getActivePromptTemplate(d.user.id, std::nullopt, std::nullopt, QStringLiteral("learn_init"))->content,
             QStringLiteral("Teacher-wide"));
    // The grade went from Y1 to Y5, so the course's profile is replaced along with its templates.
    QCOMPARE(d.db().getStudentPromptProfile(d.user.id, key, std::nullopt)->gradeLevel, std::optional<QString>("Y5"));

    // A bundle of another format changes nothing.
    d.sync._applyPromptMetadataForTeacher(d.course(id), d.user, Json::parse(R"({"schema":"other","prompt_templates":[
        {"prompt_name":"learn_init","scope":"course","content":"No"}]})"));
    // The rejected bundle held a valid learn_init entry for the course. Its absence shows that the
    // schema is checked before the entries are applied.
    QVERIFY(!d.db().getActivePromptTemplate(d.user.id, key, std::nullopt, QStringLiteral("learn_init")));
}

// A course known just to the server comes in by two steps that depend on each other: the
// reconciliation makes a linked version without a folder, and the pull then fills that version.
// Calling them separately lets the state in between be checked.
void TestEnrollmentSyncTeacher::serverCourseWithoutLocalVersion()
{
    Device d(*m_server, m_teacher);
    const QString folder = m_home.filePath(QStringLiteral("served_new/Geometry"));
    writeCourse(folder, QStringLiteral("From the server"));
    // Packed with empty metadata, so this bundle brings course files and no prompt data.
    const QString zip = CourseBundleService().createBundleFromFolder(folder, Json::object());
    QFile f(zip);
    QVERIFY(f.open(QIODevice::ReadOnly));
    m_server->setBundleBytes(45, f.readAll().toStdString());
    f.close();
    QFile::remove(zip);
    m_server->setTeacherCourses(Json::array({serverCourse(kCourse, QStringLiteral("Geometry"), 45)}));

    const QList<TeacherCourseSummary> courses{TeacherCourseSummary::fromJson(m_server->teacherCourses().at(0))};
    d.sync._reconcileTeacherCourseMetadata(d.user, courses);
    const std::optional<qint64> created = d.db().getCourseVersionIdForRemoteCourse(kCourse);
    QVERIFY(created);
    QCOMPARE(d.course(*created).subject, QStringLiteral("Geometry"));
    // No folder yet: this is the mark of a version made from the list alone, before any content
    // has arrived.
    QVERIFY(!d.course(*created).sourcePath);

    runTask(d.sync._pullTeacherCoursesFromServer(d.user, false, courses, d.remoteId()));
    // Loaded into that same version ("override"), not into a new one.
    QCOMPARE(d.db().getCourseVersionsForTeacher(d.user.id).size(), size_t(1));
    // The link must still lead to the version made by the reconciliation, now with the server's
    // lecture in it.
    QCOMPARE(d.db().getCourseVersionIdForRemoteCourse(kCourse), created);
    QCOMPARE(d.lecture(*created), QStringLiteral("From the server"));
    QCOMPARE(d.installed(), std::optional<qint64>(45));
}

// The two names are equal once the number suffix and the case are set aside, so they count as one
// course. The linked version must survive although it has the higher id, and what students did in
// the other one has to move over before it is deleted.
void TestEnrollmentSyncTeacher::duplicatesFoldIntoLinkedCourse()
{
    Device d(*m_server, m_teacher);
    const qint64 stale = d.addCourse(QStringLiteral("Algebra_1712345678901"));
    const qint64 linked = d.addCourse(QStringLiteral("algebra"));
    d.db().upsertCourseRemoteLink(linked, kCourse);
    const qint64 amy = d.db().createUser(QStringLiteral("amy"), QStringLiteral("x"), QStringLiteral("student"), d.user.id);
    const qint64 bob = d.db().createUser(QStringLiteral("bob"), QStringLiteral("x"), QStringLiteral("student"), d.user.id);
    // Assignments and progress are placed on the stale version alone, so whatever is found on the
    // linked one afterwards must have been moved there.
    for (const qint64 student : {amy, bob}) {
        d.db().assignStudent(stale, student);
        d.db().setProgressLit(student, stale, QStringLiteral("1.1"), true, 100);
    }

    d.sync._cleanupTeacherLocalDuplicates(d.user.id);

    QVERIFY(!d.db().getCourseVersionById(stale));
    for (const qint64 student : {amy, bob})
        QVERIFY(d.db().getProgress(student, linked, QStringLiteral("1.1")));
    // Both students arrive, one assignment each; a merge that carried over just the first would
    // give 1.
    QCOMPARE(d.db().getAssignmentsForCourse(linked).size(), size_t(2));
}

// Supplies a main with an event loop but no graphical interface, so the test runs without a
// display. The include after it is needed because the Q_OBJECT class is declared in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestEnrollmentSyncTeacher)
#include "tst_enrollment_sync_teacher.moc"
