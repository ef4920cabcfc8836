/*
 * Tests the marketplace page's download of a course bundle, from the click's task to the installed
 * course. A World runs the real services on a temporary home folder and database against a fake
 * server. A typical test signs a student in, serves bundle bytes under a version number, builds a
 * page with an enrolment and runs the download task to its end. It then checks the page's message,
 * the course rows and prompts, the version kept in secure storage and the zip files left behind.
 * Signing in and serving come before the download, because the task needs both.
 */
#include "app/app_context.h"
#include "db/app_database.h"
#include "l10n/app_localizations.h"
#include "services/shell/app_services.h"
#include "services/bundles/course_bundle_service.h"
#include "services/sync/enrollment_sync_service.h"
#include "services/bundles/course_install_marks.h"
#include "services/tutoring/course_service.h"
#include "services/shell/secure_storage_service.h"
#include "state/auth_controller.h"
#include "support/fake_backend_server.h"
#include "support/fake_key_holder.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"
#include "ui/pages/marketplace_page.h"

#include <nlohmann/json.hpp>
#include <zip.h>

#include <cstring>

#include <QSignalSpy>
#include <QtTest>

using Json = nlohmann::ordered_json;

namespace {
// The literal in metadata() repeats this number as remote_course_id, so the two have to change
// together.
constexpr qint64 kCourse = 9;
const char *const kPrompt = "Course prompt";

// Bundle metadata with one course-wide prompt. Passing other content gives a later version a
// prompt that can be told apart from the first.
Json metadata(const char *content = kPrompt)
{
    Json m = Json::parse(R"({"schema":"brightlore_prompt_bundle_v1","remote_course_id":9,"teacher_username":"teach",
        "prompt_templates":[],"student_prompt_profiles":[]})");
    m["prompt_templates"].push_back({{"prompt_name", "learn_init"}, {"scope", "course"}, {"content", content}});
    return m;
}

// Each item is a relative path, a tab and the content, split at the first tab. "contents.txt\t1
// Fractions" writes "1 Fractions" to contents.txt, and the content may hold line breaks.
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

// A file that can't be opened reads as empty.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Tests compare this list from before and after a download to see whether a zip was left behind.
// "Algebra" has to match the subject set in World::course().
QStringList tempBundles()
{
    return QDir(QDir::tempPath()).entryList({QStringLiteral("bundle_Algebra_*.zip")}, QDir::Files);
}

// The running services over a fresh install, a signed-in student and the
// stand-in backend serving the course's bundle versions.
struct World {
    // Members are destroyed in reverse order: the auth controller first, then the services it
    // uses, then the folder with their database and the server.
    FakeBackendServer server;
    QTemporaryDir dir;
    TempSecureStorage storage;
    std::unique_ptr<AppServices> services;
    std::unique_ptr<AuthController> auth;
    qint64 studentRemoteId = 0;
    qint64 teacherRemoteId = 0;

    World()
    {
        // Downloaded courses go under the home folder's Documents, so this keeps them inside the
        // temporary folder. The variable belongs to the whole process, and the World built last
        // decides its value.
        qputenv("HOME", QFile::encodeName(dir.path()));
        // With this unset, the configuration folder falls back to the one under the new HOME
        // instead of the real user's.
        qunsetenv("XDG_CONFIG_HOME");
        AppServicesOptions options;
        options.databasePath = dir.filePath(QStringLiteral("brightlore.db"));
        options.backendBaseUrl = server.baseUrl();
        options.initialAdminPassword = QStringLiteral("admin-pw");
        // Moves the service out of the storage member, so it is meant to be called once.
        options.secureStorage = [this] { return std::move(storage.service); };
        services = runTask(AppServices::create(options));
        // Built after the services, from their own database and storage, so a login is visible to
        // both.
        auth = std::make_unique<AuthController>(services->database(), services->secureStorage(),
                                                services->backendBaseUrl());
        // These are backend accounts and backend ids. Amy's local row comes with her sign-in; the
        // teacher is not signed in here.
        studentRemoteId = server.addAccount("amy", "pw", "student");
        teacherRemoteId = server.addAccount("teach", "pw", "teacher");
        server.setCourseTeacher(kCourse, teacherRemoteId);
        server.enrollStudent(kCourse, studentRemoteId);
        drainEvents();
    }
    AppDatabase &db() { return services->database(); }
    void signIn() { QVERIFY(runTask(auth->login(QStringLiteral("amy"), QStringLiteral("pw")))); }

    // Builds a bundle of `files` with `meta` and serves it as `version`.
    // `cutTo`: the server answers with only the archive's first bytes, as a
    // whole answer.
    void serve(qint64 version, const QStringList &files, const std::optional<Json> &meta = metadata(),
               qsizetype cutTo = -1)
    {
        // The version is part of the path, so the files of versions 5 and 6 don't mix, while the
        // last folder stays "Algebra" for both.
        const QString folder = dir.filePath(QStringLiteral("src_%1/Algebra").arg(version));
        writeFiles(folder, files);
        const QString zip = meta ? CourseBundleService().createBundleFromFolder(folder, *meta)
                                 : CourseBundleService().createBundleFromFolder(folder, Json::object());
        QByteArray bytes = readAll(zip);
        // The server answers from the bytes in memory, so the archive itself is no longer needed.
        QFile::remove(zip);
        // -1 serves the whole archive. With 100 the first 100 bytes remain, and the zip directory,
        // which stands at the end, is lost.
        if (cutTo >= 0)
            bytes.truncate(cutTo);
        server.setBundleBytes(version, bytes.toStdString(), kCourse);
    }
    void serveCourse(qint64 version, const Json &meta = metadata(), qsizetype cutTo = -1)
    {
        serve(version, {"contents.txt\t1 Fractions\n1.1 (Halves, Y3)", "1_lecture.txt\tFractions",
                        "1.1_lecture.txt\tHalves"},
              meta, cutTo);
    }

    // A teacher of -1 stands for the course's real teacher, while 0 is passed on as it is, to act
    // as a missing id. With enrolled false the page gets no enrolments.
    std::unique_ptr<MarketplacePage> page(bool enrolled = true, qint64 teacher = -1)
    {
        // The page holds plain pointers to the services and the controller, so the World has to
        // outlive it.
        auto p = std::make_unique<MarketplacePage>(services.get(), auth.get());
        if (enrolled) {
            EnrollmentSummary e;
            e.enrollmentId = 1;
            e.courseId = kCourse;
            e.teacherId = teacher < 0 ? teacherRemoteId : teacher;
            p->_setEnrollments({e});
        }
        return p;
    }
    static CatalogCourse course(std::optional<qint64> version)
    {
        CatalogCourse c;
        c.courseId = kCourse;
        c.subject = QStringLiteral("Algebra");
        c.latestBundleVersionId = version;
        return c;
    }
    // Course prompts are found by teacher and source folder, with no student given. After a course
    // moves to a new folder, the row must be read again before it is passed here.
    std::optional<QString> activeCoursePrompt(const CourseVersion &version)
    {
        const auto row = db().getActivePromptTemplate(version.teacherId, version.sourcePath, std::nullopt,
                                                      QStringLiteral("learn_init"));
        return row ? std::optional<QString>(row->content) : std::nullopt;
    }
    std::vector<CourseVersion> versions() { return db().selectRows<CourseVersion>(); }
};
} // namespace

class TestMarketplaceDownload : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void refusals_data();
    void refusals();
    void success();
    void incompleteBundle();
    void failedTransferLeavesNoZip_data();
    void failedTransferLeavesNoZip();
    void secondDownloadKeepsPromptsAndEdits();
    void studentWithoutRemoteId();
    void pageClosedMeanwhile();
    void waitsForARunningInstall();
    void sharedDeviceKeepsTeachersCourse();

private:
    // Bundles land in the temporary folder: one of our own, so what other
    // tests running meanwhile leave there or delete is not counted.
    QTemporaryDir m_tmp;
    // Shared by the refusals, which write nothing.
    std::unique_ptr<World> m_world;
};

void TestMarketplaceDownload::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    // Has to come before the World is created: its temporary folder, like the bundles, is then
    // placed under this one.
    qputenv("TMPDIR", QFile::encodeName(m_tmp.path()));
    m_world = std::make_unique<World>();
    m_world->signIn();
}

void TestMarketplaceDownload::cleanupTestCase()
{
    // The World's folder lies inside m_tmp, so the World is closed before that folder is removed.
    m_world.reset();
}

// The first three cases are refused before the page marks the course as busy, the last two after
// it, which is what the last column records.
void TestMarketplaceDownload::refusals_data()
{
    QTest::addColumn<std::optional<qint64>>("version");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("enrolled");
    QTest::addColumn<qint64>("teacher");  // -1: the course's teacher
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("marked");      // the busy mark was set meanwhile

    QTest::newRow("no bundle version") << std::optional<qint64>() << true << true << qint64(-1)
                                       << "Bundle: Not uploaded yet." << false;
    // Zero counts as no version, just like an unset one.
    QTest::newRow("version 0") << std::optional<qint64>(0) << true << true << qint64(-1)
                               << "Bundle: Not uploaded yet." << false;
    QTest::newRow("not signed in") << std::optional<qint64>(5) << false << true << qint64(-1) << "Not logged in."
                                   << false;
    QTest::newRow("no enrolment")
        << std::optional<qint64>(5) << true << false << qint64(-1)
        << "Cannot download course: enrollment metadata not found. Refresh marketplace and try again." << true;
    QTest::newRow("no teacher id") << std::optional<qint64>(5) << true << true << qint64(0)
                                   << "Cannot download course: enrollment is missing teacher identity." << true;
}

void TestMarketplaceDownload::refusals()
{
    QFETCH(std::optional<qint64>, version);
    QFETCH(bool, signedIn);
    QFETCH(bool, enrolled);
    QFETCH(qint64, teacher);
    QFETCH(QString, message);
    QFETCH(bool, marked);
    World &w = *m_world;
    // A controller of its own stands for a run where nobody signed in.
    AuthController signedOut(w.db(), w.services->secureStorage(), w.services->backendBaseUrl());
    auto page = w.page(enrolled, teacher);
    // This page also lacks an enrolment, yet the expected message is the one about signing in, so
    // that check has to come first.
    if (!signedIn)
        page = std::make_unique<MarketplacePage>(w.services.get(), &signedOut);
    // Attached once the final page is chosen, so that the signals counted are that page's.
    QSignalSpy busy(page.get(), &MarketplacePage::downloadingChanged);
    runTask(page->_downloadBundle(World::course(version)));
    QCOMPARE(page->persistentMessage(), message);
    QVERIFY(page->persistentMessageIsError());
    // Two signals when the mark was set, one for setting it and one for clearing it; none when the
    // refusal came earlier.
    QCOMPARE(busy.size(), marked ? 2 : 0);
    QVERIFY(!page->isDownloading(kCourse));
    QVERIFY(w.versions().empty());
}

void TestMarketplaceDownload::success()
{
    World w;
    w.signIn();
    w.serveCourse(5);
    // Taken after serving, so the comparison at the end covers what the download leaves and
    // nothing else.
    const QStringList zipsBefore = tempBundles();
    auto page = w.page();
    QSignalSpy busy(page.get(), &MarketplacePage::downloadingChanged);
    runTask(page->_downloadBundle(World::course(5)));
    QCOMPARE(page->persistentMessage(), QStringLiteral("Course downloaded."));
    QVERIFY(!page->persistentMessageIsError());
    QCOMPARE(busy.size(), 2);

    const auto versions = w.versions();
    QCOMPARE(versions.size(), size_t(1));
    const CourseVersion &v = versions.front();
    // No step of this test made a local row for the teacher, so the installation has to create
    // one, found here by the backend id.
    const auto teacher = w.db().findUserByRemoteId(w.teacherRemoteId);
    QVERIFY(teacher);
    QCOMPARE(v.teacherId, teacher->id);
    QCOMPARE(w.db().getCourseVersionIdForRemoteCourse(kCourse), std::optional<qint64>(v.id));
    QVERIFY(QDir::fromNativeSeparators(*v.sourcePath).contains("/Documents/downloaded_courses/Algebra_"));
    QCOMPARE(w.activeCoursePrompt(v), std::optional<QString>(kPrompt));
    // The installed version is kept per course and per student, by the student's backend id.
    QCOMPARE(runTask(w.services->secureStorage().readInstalledCourseBundleVersion(kCourse, w.studentRemoteId)),
             std::optional<qint64>(5));
    const qint64 student = w.auth->currentUser()->id;
    // The course row alone is not enough: the student must also be assigned to it, exactly once.
    QCOMPARE(w.db().selectRows<CourseVersion>(
                        "id IN (SELECT course_version_id FROM student_course_assignments WHERE student_id = ?)",
                        {student})
                 .size(),
             size_t(1));
    QCOMPARE(tempBundles(), zipsBefore);

    // Chinese texts for the forms the table holds.
    AppLocalizations l10n;
    l10n.setLocale(QLocale(QLocale::Chinese, QLocale::China));
    QCOMPARE(l10n.text("marketplaceCourseDownloaded"), QString::fromUtf8("课程已下载。"));
    QCOMPARE(l10n.text("marketplaceDownloadFailed").arg("x"), QString::fromUtf8("下载失败：x"));
}

// Follows one broken bundle through both ways of installing: the page downloads and refuses it,
// and the later synchronisation must respect that refusal.
void TestMarketplaceDownload::incompleteBundle()
{
    World w;
    w.signIn();
    // Valid as a bundle, but the course lies two folders deep, so the
    // extracted folder has no outline at its top.
    int code = 0;
    const QString zip = w.dir.filePath("deep.zip");
    zip_t *archive = zip_open(QFile::encodeName(zip).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    QVERIFY(archive);
    // Static because libzip doesn't copy these buffers: it reads them when the archive is closed,
    // so they must still exist then.
    static const char outline[] = "1 A";
    static const char lecture[] = "x";
    zip_file_add(archive, "a/b/contents.txt", zip_source_buffer(archive, outline, strlen(outline), 0), 0);
    zip_file_add(archive, "a/b/1_lecture.txt", zip_source_buffer(archive, lecture, strlen(lecture), 0), 0);
    // The archive is written to disk at this point, so it can't be read back any earlier.
    QCOMPARE(zip_close(archive), 0);
    w.server.setBundleBytes(5, readAll(zip).toStdString(), kCourse);
    const QStringList zipsBefore = tempBundles();
    auto page = w.page();
    runTask(page->_downloadBundle(World::course(5)));
    QVERIFY(page->persistentMessageIsError());
    // The message has three parts: the failure prefix, the reason and, on a new line, advice for
    // the student.
    QVERIFY2(page->persistentMessage().startsWith("Download failed: Missing file: "), qPrintable(page->persistentMessage()));
    QVERIFY(page->persistentMessage().endsWith(
        "\nThe course bundle is incomplete. Ask the teacher to reload and upload the course again."));
    QCOMPARE(tempBundles(), zipsBefore);
    QVERIFY(w.versions().empty());

    // The refusal is kept for the student's synchronisation, which does not
    // fetch that version again and reports why.
    const auto refused = runTask(w.services->secureStorage().readRefusedCourseBundleVersion(kCourse, w.studentRemoteId));
    QVERIFY(refused);
    QCOMPARE(refused->bundleVersionId, qint64(5));
    QVERIFY2(refused->message.startsWith("Missing file: "), qPrintable(refused->message));
    // Counts the download requests seen so far. One after the page's attempt and still one after
    // the synchronisation shows that the bundle was not fetched twice.
    const auto downloads = [&] {
        int n = 0;
        for (const auto &request : w.server.requests())
            n += request.path == "/api/bundles/download";
        return n;
    };
    QCOMPARE(downloads(), 1);
    // Version 5 is still the latest one offered, so the recorded refusal is what keeps the
    // synchronisation from fetching it.
    w.server.setEnrollments(nlohmann::json::array({{{"enrollment_id", 1},
                                                    {"course_id", kCourse},
                                                    {"teacher_id", w.teacherRemoteId},
                                                    {"course_subject", "Algebra"},
                                                    {"latest_bundle_version_id", 5}}}));
    QString failure;
    // The synchronisation reports failed courses by throwing. If it threw nothing, the text would
    // stay empty and the check below would fail.
    try {
        runTask(w.services->enrollmentSyncService().syncIfReady(*w.auth->currentUser()));
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    QVERIFY2(failure.contains("First failure: Missing file: "), qPrintable(failure));
    QCOMPARE(downloads(), 1);
}

void TestMarketplaceDownload::failedTransferLeavesNoZip_data()
{
    QTest::addColumn<bool>("looksWhole");
    QTest::newRow("connection cut") << false;
    // A cut that the network side took for the answer's end.
    QTest::newRow("cut answer that looks whole") << true;
}

void TestMarketplaceDownload::failedTransferLeavesNoZip()
{
    QFETCH(bool, looksWhole);
    World w;
    w.signIn();
    // One case delivers the first 100 bytes as a complete answer, so the damage shows up when the
    // archive is opened. The other offers the whole bundle and breaks the connection on the way.
    if (looksWhole) {
        w.serveCourse(5, metadata(), 100);
    } else {
        w.serveCourse(5);
        w.server.setDownloadCutAfter(100);
    }
    const QStringList zipsBefore = tempBundles();
    auto page = w.page();
    runTask(page->_downloadBundle(World::course(5)));
    QVERIFY(page->persistentMessageIsError());
    QVERIFY2(page->persistentMessage().startsWith("Download failed: "), qPrintable(page->persistentMessage()));
    QCOMPARE(tempBundles(), zipsBefore);
    // The busy mark has to be cleared on failure too, or the course would stay marked as
    // downloading.
    QVERIFY(!page->isDownloading(kCourse));
    // A transfer that failed refuses nothing: the version is tried again.
    QVERIFY2(!runTask(w.services->secureStorage().readRefusedCourseBundleVersion(kCourse, w.studentRemoteId)),
             qPrintable(page->persistentMessage()));
}

// Downloads version 5 twice and then version 6, to see what happens to the folder, the prompts and
// a local edit at each step.
void TestMarketplaceDownload::secondDownloadKeepsPromptsAndEdits()
{
    World w;
    w.signIn();
    w.serveCourse(5);
    auto page = w.page();
    runTask(page->_downloadBundle(World::course(5)));
    // A copy, since the next download changes this row and the old folder is needed for
    // comparison.
    const CourseVersion first = w.versions().front();

    // The same version again: a new folder, the metadata skipped, the course's
    // prompts still found under the new folder.
    runTask(page->_downloadBundle(World::course(5)));
    QCOMPARE(page->persistentMessage(), QStringLiteral("Course downloaded."));
    // Still one row: the existing course was pointed at the new folder, not added a second time.
    QCOMPARE(w.versions().size(), size_t(1));
    const CourseVersion second = w.versions().front();
    QVERIFY(second.sourcePath != first.sourcePath);
    QCOMPARE(w.activeCoursePrompt(second), std::optional<QString>(kPrompt));
    // The prompts moved along with the course, so nothing is found under the old folder any more.
    QVERIFY(!w.activeCoursePrompt(first));

    // A local edit after the last application survives a newer version.
    w.db().insertPromptTemplate(second.teacherId, second.sourcePath, std::nullopt, "learn_init", "My edit");
    // The edit is made moments after the metadata was applied. Moving its stored time forward
    // makes it count as later.
    w.db().customStatement("UPDATE prompt_templates SET created_at = created_at + 5 WHERE content = 'My edit'");
    // Carries a different prompt, so an application of the new metadata would show as "Newer
    // course prompt".
    w.serveCourse(6, metadata("Newer course prompt"));
    runTask(page->_downloadBundle(World::course(6)));
    QCOMPARE(page->persistentMessage(),
             QStringLiteral("Course downloaded. Local prompt/profile changes were preserved; remote prompt metadata "
                            "was not applied."));
    QVERIFY(!page->persistentMessageIsError());
    const CourseVersion third = w.versions().front();
    QCOMPARE(w.activeCoursePrompt(third), std::optional<QString>("My edit"));
    // Version 6 counts as installed although its prompts were skipped.
    QCOMPARE(runTask(w.services->secureStorage().readInstalledCourseBundleVersion(kCourse, w.studentRemoteId)),
             std::optional<qint64>(6));
}

void TestMarketplaceDownload::studentWithoutRemoteId()
{
    World w;
    w.signIn();
    w.db().customStatement("UPDATE users SET remote_user_id = NULL WHERE username = 'amy'");
    // The id was removed directly in the database, so the controller has to read its user again
    // before the page sees the change.
    w.auth->refreshCurrentUser();
    QVERIFY(!w.auth->currentUser()->remoteUserId);
    w.serveCourse(5);
    auto page = w.page();
    runTask(page->_downloadBundle(World::course(5)));
    QCOMPARE(page->persistentMessage(), QStringLiteral("Course downloaded."));
    QCOMPARE(w.activeCoursePrompt(w.versions().front()), std::optional<QString>(kPrompt));
    // Installing works without a backend id, but the installed version is not recorded under the
    // id amy had before.
    QVERIFY(!runTask(w.services->secureStorage().readInstalledCourseBundleVersion(kCourse, w.studentRemoteId)));
}

void TestMarketplaceDownload::pageClosedMeanwhile()
{
    World w;
    w.signIn();
    w.serveCourse(5);
    // The delay keeps the request open long enough for the page to be destroyed while the download
    // is running.
    w.server.setResponseDelay(std::chrono::milliseconds(50));
    auto page = w.page();
    auto task = page->_downloadBundle(World::course(5));
    // True before any event has been processed: the task runs up to its first wait as soon as it
    // is called.
    QVERIFY(page->isDownloading(kCourse));
    page.reset();
    // The task has to finish without the page that started it, and the course must still be
    // installed.
    runTask(std::move(task));
    QCOMPARE(w.versions().size(), size_t(1));
}

// Holds the course's install mark, starts a download that must wait for it, lets the other run
// install the course and then checks that the download didn't add a second copy.
void TestMarketplaceDownload::waitsForARunningInstall()
{
    World w;
    w.signIn();
    w.serveCourse(5);
    // A synchronisation run installing the same course holds the mark.
    auto mark = runTask(CourseInstallMarks::acquire(kCourse));
    auto page = w.page();
    auto task = page->_downloadBundle(World::course(5));
    // Lets the download get as far as it can. It must already show as busy but must not have asked
    // for the bundle.
    drainEvents();
    QVERIFY(page->isDownloading(kCourse));
    for (const auto &r : w.server.requests())
        QVERIFY(r.path != "/api/bundles/download");
    // The run installs its copy and links it, then lets go.
    const QString folder = w.dir.filePath("run/Algebra");
    writeFiles(folder, {"contents.txt\t1 Fractions", "1_lecture.txt\tFractions"});
    // The teacher as a synchronisation creates them: a placeholder.
    const auto teacher = w.db().createUser("t2", AppDatabase::_remoteTeacherPlaceholderPinHash(), "teacher");
    const CourseLoadResult run = w.services->courseService().loadCourseFromFolder("Algebra", std::nullopt, folder, teacher);
    QVERIFY(run.ok);
    // The link is what identifies this copy as remote course 9, so it has to exist before the mark
    // is released and the waiting download goes on.
    w.db().upsertCourseRemoteLink(run.courseVersion->id, kCourse);
    mark.release();
    runTask(std::move(task));
    QCOMPARE(page->persistentMessage(), QStringLiteral("Course downloaded."));
    QCOMPARE(w.versions().size(), size_t(1));
    // The download ends on the version that the other run installed, with the link unchanged.
    QCOMPARE(w.db().getCourseVersionIdForRemoteCourse(kCourse), std::optional<qint64>(run.courseVersion->id));
}

// One device, the course's teacher and a student: the teacher's own course,
// loaded from the teacher's folder and linked, is the one she studies; it
// stays the teacher's, nothing fetched or loaded over it.
void TestMarketplaceDownload::sharedDeviceKeepsTeachersCourse()
{
    World w;
    // The last argument is the teacher's backend id. The enrolment carries the same id, which ties
    // it to this local user.
    const qint64 teacher =
        w.db().createUser(QStringLiteral("teach"), QStringLiteral("teacher-pin"), QStringLiteral("teacher"),
                          std::nullopt, w.teacherRemoteId);
    const QString folder = w.dir.filePath(QStringLiteral("teacher/Algebra"));
    writeFiles(folder, {"contents.txt\t1 Fractions\n1.1 (Halves, Y3)", "1_lecture.txt\tFractions",
                        "1.1_lecture.txt\tHalves, the teacher's draft"});
    const CourseLoadResult own =
        w.services->courseService().loadCourseFromFolder(QStringLiteral("Algebra"), std::nullopt, folder, teacher);
    QVERIFY(own.ok);
    w.db().upsertCourseRemoteLink(own.courseVersion->id, kCourse);
    // A prompt with no course folder applies to the teacher as a whole. It is read again below to
    // see that the download left it alone.
    w.db().insertPromptTemplate(teacher, std::nullopt, std::nullopt, QStringLiteral("learn_init"),
                                QStringLiteral("Teacher default"));

    w.signIn();
    w.serveCourse(5);
    auto page = w.page();
    // Marks where the download's own requests begin, so the later loop skips those made by the
    // sign-in.
    const size_t requestsBefore = w.server.requests().size();
    runTask(page->_downloadBundle(World::course(5)));
    QCOMPARE(page->persistentMessage(),
             QStringLiteral("Course added: its teacher keeps it on this device, and you study that copy."));
    QVERIFY(!page->persistentMessageIsError());
    {
        AppLocalizations chinese;
        chinese.setLocale(QLocale(QLocale::Chinese));
        // The page takes its texts from the context when one is set. The context points at a local
        // object, so it is cleared before this block ends.
        AppContext::set(w.services.get(), w.auth.get(), nullptr, &chinese);
        runTask(page->_downloadBundle(World::course(5)));
        AppContext::clear();
        QCOMPARE(page->persistentMessage(),
                 QStringLiteral("课程已添加：该课程的老师在此设备上保存了它，你将学习这一份。"));
    }
    // She is assigned to the teacher's version; nothing was fetched, moved,
    // re-linked or written over the teacher's prompts.
    for (size_t i = requestsBefore; i < w.server.requests().size(); ++i)
        QVERIFY(w.server.requests()[i].path != "/api/bundles/download");
    const CourseVersion after = *w.db().getCourseVersionById(own.courseVersion->id);
    // The folder is still the teacher's own, not one created by a download.
    QCOMPARE(after.sourcePath, std::optional<QString>(folder));
    QCOMPARE(after.teacherId, teacher);
    QCOMPARE(w.db().getCourseVersionIdForRemoteCourse(kCourse), std::optional<qint64>(own.courseVersion->id));
    QCOMPARE(w.versions().size(), size_t(1));
    const auto assignments = w.db().getAssignmentsForCourse(own.courseVersion->id);
    // Two downloads ran, one for each language, and still there is a single assignment.
    QCOMPARE(assignments.size(), size_t(1));
    QCOMPARE(assignments.front().studentId, w.auth->currentUser()->id);
    QCOMPARE(w.db().getActivePromptTemplate(teacher, std::nullopt, std::nullopt, QStringLiteral("learn_init"))->content,
             QStringLiteral("Teacher default"));
    // The offered version is recorded as installed although no bundle was fetched.
    QCOMPARE(runTask(w.services->secureStorage().readInstalledCourseBundleVersion(kCourse, w.studentRemoteId)),
             std::optional<qint64>(5));

    // With no course of the teacher's here yet, the bundle is installed as
    // the teacher's course, linked and assigned to her.
    w.db().deleteCourseVersion(own.courseVersion->id);
    // Version 5 is already recorded as installed, but with the course gone that record must not
    // stop a real download.
    runTask(page->_downloadBundle(World::course(5)));
    QCOMPARE(page->persistentMessage(), QStringLiteral("Course downloaded."));
    QCOMPARE(w.versions().size(), size_t(1));
    const CourseVersion installed = w.versions().front();
    QCOMPARE(installed.teacherId, teacher);
    // The installed copy gets a folder of its own; the teacher's folder must not be taken over.
    QVERIFY(installed.sourcePath != std::optional<QString>(folder));
    QCOMPARE(w.db().getCourseVersionIdForRemoteCourse(kCourse), std::optional<qint64>(installed.id));
    QCOMPARE(w.db().getAssignmentsForCourse(installed.id).size(), size_t(1));
}

// Runs with an event loop but without a graphical application, which these tests don't need.
QTEST_GUILESS_MAIN(TestMarketplaceDownload)
#include "tst_marketplace_download.moc"
