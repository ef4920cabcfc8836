// A teacher on two devices, a teacher and a student on one device, one course
// loaded twice: each order of events runs through the real enrolment
// synchronisation against the backend stand-in, then three more cycles, and
// what every account keeps is checked.
#include "db/app_database.h"
#include "llm/prompt_repository.h"
#include "services/tutoring/course_service.h"
#include "core/db_path_provider.h"
#include "services/sync/enrollment_sync_service.h"
#include "core/errors.h"
#include "services/bundles/marketplace_api_service.h"
#include "services/bundles/remote_student_identity_service.h"
#include "services/bundles/remote_teacher_identity_service.h"
#include "services/shell/secure_storage_service.h"
#include "services/tutoring/session_service.h"
#include "services/bundles/teacher_marketplace_upload_service.h"
#include "support/fake_backend_server.h"
#include "support/enrollment_sync_machine.h"
#include "support/fake_key_holder.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"
#include "l10n/app_localizations.h"
#include "services/bundles/course_bundle_service.h"

#include <nlohmann/json.hpp>

#include <QtTest>

using Json = nlohmann::ordered_json;

namespace {
const QString kSubject = QStringLiteral("Geometry");
const QString kKp = QStringLiteral("1.1");
const QString kPublished = QStringLiteral("Triangles");
const QString kConflict = QStringLiteral("Bad state: Teacher course sync conflict for \"Geometry\". Pull latest server "
                                         "course before uploading local changes.");

void writeText(const QString &path, const QString &text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    f.write(text.toUtf8());
}

// A course folder as a teacher keeps it: the outline, the lectures and a
// question file that bundles never carry.
void writeCourse(const QString &folder, const QString &lecture)
{
    writeText(QDir(folder).filePath(QStringLiteral("contents.txt")), QStringLiteral("1 Shapes\n1.1 (Triangles, Y3)"));
    writeText(QDir(folder).filePath(QStringLiteral("1_lecture.txt")), QStringLiteral("Shapes"));
    writeText(QDir(folder).filePath(QStringLiteral("1.1_lecture.txt")), lecture);
    writeText(QDir(folder).filePath(QStringLiteral("1.1_easy.txt")), QStringLiteral("Teacher's answers: 3 sides"));
}

// One computer: its database file and key store, the services over them, and
// the accounts that signed in on it. A run signs its account in (its tokens
// in the key store) and runs that account's enrolment synchronisation.
struct Machine : EnrollmentSyncMachine {
    int folders = 0;

    using EnrollmentSyncMachine::EnrollmentSyncMachine;

    // As a sign-in stores the account: a placeholder of the same remote id
    // becomes the signed-in account.
    User signIn(const QString &username, const QString &role, qint64 remoteId)
    {
        storeTokensOf(remoteId);
        return db().upsertAuthenticatedUser(username, QStringLiteral("pin-") + username, role, remoteId);
    }
    // A minute and more after the last run: every category is due.
    void run(const User &user)
    {
        storeTokensOf(*user.remoteUserId);
        now = now.addSecs(120);
        runTask(sync.syncIfReady(user));
    }

    // A folder of the teacher's own, loaded as a new course version.
    qint64 load(const User &teacher, const QString &lecture)
    {
        const QString folder = database.dir.filePath(QStringLiteral("own_%1/%2").arg(++folders).arg(kSubject));
        writeCourse(folder, lecture);
        const CourseLoadResult loaded = courses.loadCourseFromFolder(kSubject, std::nullopt, folder, teacher.id);
        if (!loaded.ok)
            qFatal("%s", qPrintable(loaded.message));
        return loaded.courseVersion->id;
    }
    std::optional<CourseVersion> linked(qint64 remoteCourse)
    {
        const std::optional<qint64> id = db().getCourseVersionIdForRemoteCourse(remoteCourse);
        return id ? db().getCourseVersionById(*id) : std::nullopt;
    }
    static QString lecture(const CourseVersion &course) { return SessionService::_loadLectureTextIfPresent(course, kKp); }
    bool hasProgress(qint64 student, qint64 course) { return db().getProgress(student, course, kKp).has_value(); }
    bool assigned(qint64 student, qint64 course)
    {
        for (const StudentCourseAssignment &a : db().getAssignmentsForCourse(course))
            if (a.studentId == student)
                return true;
        return false;
    }
    int sessionsOf(qint64 student, qint64 course)
    {
        int n = 0;
        for (const ChatSession &s : db().getSessionsForCourseVersion(course))
            n += s.studentId == student;
        return n;
    }
    // A student's data in a course: progress and one session.
    void addStudentData(qint64 student, qint64 course)
    {
        db().assignStudent(course, student);
        db().setProgressLit(student, course, kKp, true, 66);
        db().insert(ChatSessionsCompanion::insert(student, course, kKp));
    }
    std::optional<qint64> installed(const User &user, qint64 remoteCourse)
    {
        return runTask(secure().readInstalledCourseBundleVersion(remoteCourse, *user.remoteUserId));
    }
};

// What the student's tutor reads of a course: the lecture and the questions
// of the version she may open from her home (assigned to her, with a folder),
// and the course prompt of that version. On a shared device that is the
// teacher's own course as it is here.
struct TutorReads {
    QString lecture;
    QString questions;
    QString coursePrompt;
};

TutorReads tutorReads(Machine &m, const User &student)
{
    for (const CourseVersion &course : m.db().getAssignedCoursesForStudent(student.id)) {
        if (course.subject.trimmed() != kSubject || course.sourcePath.value_or(QString()).trimmed().isEmpty())
            continue;
        const auto prompt = m.db().getActivePromptTemplate(course.teacherId, course.sourcePath, std::nullopt,
                                                           QStringLiteral("learn_init"));
        return {Machine::lecture(course), SessionService::_loadQuestionsText(course, kKp, QStringLiteral("easy")),
                prompt ? prompt->content : QString()};
    }
    return {};
}
} // namespace

class TestCourseSharing : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void eventOrders_data();
    void eventOrders();
    void sharedComputerOneCourse_data();
    void sharedComputerOneCourse();

private:
    QTemporaryDir m_home;
};

void TestCourseSharing::initTestCase()
{
    // Downloaded courses land in the documents folder of this home.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qunsetenv("XDG_CONFIG_HOME");
    QVERIFY(QDir().mkpath(m_home.filePath(QStringLiteral("tmp"))));
    qputenv("TMPDIR", QFile::encodeName(m_home.filePath(QStringLiteral("tmp"))));
}

// Steps, run in order before the three cycles:
//   A.load, A.sync, A.edit    the teacher's laptop (device A): load the own
//                             folder, synchronise, edit the lecture there
//   T.signIn, T.sync, T.edit  the teacher on device B (T.sync must succeed)
//   T.copy                    the teacher loads the course on B from a folder
//                             of their own, the same content as the laptop's
//   T.own                     the same, with a lecture of B's own
//   T.kim                     another student's progress and session in the
//                             teacher's course on B
//   T.draft                   unpublished work in the teacher's folder on B: a
//                             draft lecture and a course prompt
//   T.reload                  edit the own folder and reload it into the course
//   T.loadAgain               load the same course again from a second folder
//   T.uploadAgain             Upload Bundle on that second load: refused, as
//                             the server course is the first load's
//   S.signIn, S.sync          the student on device B (S.sync must succeed)
//   S.study                   her tutor reads the lecture of the linked
//                             version; she makes progress and a session in it
//   S.legacy                  the student assigned to the teacher's course
//                             with data, as an earlier version left it
//   S.leave                   the student leaves the course on the server
//   publish                   the course's newest version is published to
//                             the student
// A cycle is T.sync then S.sync, of the accounts signed in on B.
void TestCourseSharing::eventOrders_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("teacherError");     // of T.sync in every cycle
    QTest::addColumn<QString>("teacherLecture");   // of the teacher's linked course on B
    QTest::addColumn<QString>("teacherFolder");    // "own", "downloaded" or "none"
    QTest::addColumn<int>("serverVersions");       // after the cycles, and already after the first
    QTest::addColumn<QString>("studentError");     // of S.sync in every cycle
    QTest::addColumn<QString>("studentReads");     // the lecture her tutor reads; empty: nothing
    QTest::addColumn<bool>("studentKeepsData");    // her progress and session on B
    QTest::addColumn<bool>("studentInstalled");    // an installed version recorded for her
    QTest::addColumn<int>("teacherVersions");      // the teacher's versions of the course's name on B

    const QString none;
    const QStringList laptopFirst{"A.load", "A.sync", "A.sync", "T.signIn", "T.copy", "T.kim", "T.sync", "A.edit",
                                  "A.sync"};
    const QStringList teacherFirst{"T.signIn", "T.copy", "T.sync", "T.sync", "publish"};
    const QStringList studentFirst{"A.load", "A.sync", "A.sync", "publish", "S.signIn", "S.sync", "S.study"};
    QTest::newRow("two devices: edited on A, unchanged on B")
        << laptopFirst << none << QStringLiteral("Triangles, edited on A") << "downloaded" << 2 << none << none
        << false << false << 1;
    QTest::newRow("two devices: edited on both")
        << laptopFirst + QStringList{"T.edit"} << kConflict << QStringLiteral("Triangles, edited on B") << "own" << 2
        << none << none << false << false << 1;
    // She is assigned to the teacher's course and studies it as it is here;
    // the teacher's course, folder and other students stay as they were.
    QTest::newRow("shared device: teacher first")
        << teacherFirst + QStringList{"T.kim", "T.draft", "S.signIn", "S.sync", "S.study"} << none
        << QStringLiteral("Draft") << "own" << 2 << none << QStringLiteral("Draft") << true << true << 1;
    QTest::newRow("shared device: teacher first, then the teacher reloads")
        << teacherFirst + QStringList{"T.kim", "S.signIn", "S.sync", "S.study", "T.reload"} << none
        << QStringLiteral("Reloaded") << "own" << 2 << none << QStringLiteral("Reloaded") << true << true << 1;
    QTest::newRow("shared device: teacher first, the student assigned before, then leaves")
        << teacherFirst + QStringList{"S.signIn", "S.legacy", "S.sync", "S.leave", "T.edit"} << none
        << QStringLiteral("Triangles, edited on B") << "own" << 2 << none << none << false << true << 1;
    // The teacher adopts her copy; she goes on studying it.
    QTest::newRow("shared device: student first")
        << studentFirst + QStringList{"T.signIn"} << none << kPublished << "downloaded" << 1 << none << kPublished
        << true << true << 1;
    // The teacher's own load beside her copy is the teacher's, kept.
    QTest::newRow("shared device: student first, then the teacher loads the own folder")
        << studentFirst + QStringList{"T.signIn", "T.own"} << none << kPublished << "downloaded" << 1 << none
        << kPublished << true << true << 2;
    // Installed for her as the teacher's course, which the teacher adopts.
    QTest::newRow("shared device: teacher signed in, no course here yet, then the student")
        << QStringList{"A.load", "A.sync", "A.sync", "publish", "T.signIn", "S.signIn", "S.sync", "S.study"} << none
        << kPublished << "downloaded" << 1 << none << kPublished << true << true << 1;
    QTest::newRow("shared device: student first, adopted by the teacher, then leaves")
        << studentFirst + QStringList{"T.signIn", "T.sync", "S.leave"} << none << kPublished << "downloaded" << 1
        << none << none << false << true << 1;
    QTest::newRow("student alone on her device")
        << studentFirst << none << none << "none" << 1 << none << kPublished << true << true << 1;
    // The second load is a course of its own: no sync deletes it.
    QTest::newRow("one teacher loads the same course twice")
        << teacherFirst + QStringList{"T.kim", "T.loadAgain"} << none << kPublished << "own" << 1 << none << none
        << false << false << 2;
    QTest::newRow("a course loaded twice, then Upload Bundle on the second")
        << teacherFirst + QStringList{"T.kim", "T.loadAgain", "T.uploadAgain"} << none << kPublished << "own" << 1
        << none << none << false << false << 2;
}

void TestCourseSharing::eventOrders()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, teacherError);
    QFETCH(QString, teacherLecture);
    QFETCH(QString, teacherFolder);
    QFETCH(int, serverVersions);
    QFETCH(QString, studentError);
    QFETCH(QString, studentReads);
    QFETCH(bool, studentKeepsData);
    QFETCH(bool, studentInstalled);
    QFETCH(int, teacherVersions);

    FakeBackendServer server;
    const qint64 teacherRemote = server.addAccount("teach", "pw", "teacher");
    const qint64 studentRemote = server.addAccount("amy", "pw", "student");
    Machine laptop(server); // device A: the teacher's alone
    Machine shared(server); // device B
    const User onLaptop = laptop.signIn(QStringLiteral("teach"), QStringLiteral("teacher"), teacherRemote);
    std::optional<User> teacher;
    std::optional<User> student;
    std::optional<qint64> laptopCourse;
    std::optional<qint64> ownCourse; // the teacher's own course on B
    qint64 remoteCourse = 0;
    // Another student's data in the teacher's course on B: the teacher's to keep.
    std::optional<qint64> kim;
    std::optional<qint64> secondLoad;

    const auto remote = [&](Machine &m, qint64 version) {
        const std::optional<qint64> r = m.db().getRemoteCourseId(version);
        return r.value_or(0);
    };
    const auto versionsOnServer = [&] {
        const auto tokens = server.issueTokens(teacherRemote);
        TempSecureStorage observerStore;
        runTask(observerStore.service->writeAuthTokens(QString::fromStdString(tokens.first),
                                                       QString::fromStdString(tokens.second)));
        MarketplaceApiService observer(*observerStore.service, server.baseUrl());
        return remoteCourse > 0 ? int(runTask(observer.listTeacherBundleVersions(remoteCourse)).size()) : 0;
    };
    const auto editOwn = [&](Machine &m, qint64 version, const QString &lecture) {
        writeText(QDir(*m.db().getCourseVersionById(version)->sourcePath).filePath(QStringLiteral("1.1_lecture.txt")),
                  lecture);
    };
    const auto publish = [&] {
        Json course;
        for (const auto &c : server.teacherCourses())
            if (c.value("course_id", qint64(0)) == remoteCourse)
                course = c;
        QVERIFY(course.is_object());
        server.enrollStudent(remoteCourse, studentRemote);
        server.setEnrollments(Json::array({{{"enrollment_id", 1},
                                            {"course_id", remoteCourse},
                                            {"teacher_id", teacherRemote},
                                            {"teacher_name", "teach"},
                                            {"course_subject", kSubject.toStdString()},
                                            {"latest_bundle_version_id", course["latest_bundle_version_id"]}}}));
    };

    for (const QString &step : steps) {
        if (step == "A.load") {
            laptopCourse = laptop.load(onLaptop, kPublished);
        } else if (step == "A.sync") {
            laptop.run(onLaptop);
            remoteCourse = remote(laptop, *laptopCourse);
        } else if (step == "A.edit") {
            editOwn(laptop, *laptopCourse, QStringLiteral("Triangles, edited on A"));
        } else if (step == "T.signIn") {
            teacher = shared.signIn(QStringLiteral("teach"), QStringLiteral("teacher"), teacherRemote);
        } else if (step == "T.copy") {
            ownCourse = shared.load(*teacher, kPublished);
        } else if (step == "T.own") {
            shared.load(*teacher, QStringLiteral("Triangles, in the teacher's folder"));
        } else if (step == "T.kim") {
            kim = shared.students.resolveOrCreateLocalStudentId(shared.db(), 77, teacher->id,
                                                                         QStringLiteral("kim"));
            shared.addStudentData(*kim, *ownCourse);
        } else if (step == "T.sync") {
            QCOMPARE(failureText([&] { shared.run(*teacher); }), QString());
            if (const std::optional<CourseVersion> c = remoteCourse > 0 ? shared.linked(remoteCourse) : std::nullopt)
                ownCourse = c->id;
            else if (ownCourse)
                remoteCourse = remote(shared, *ownCourse);
        } else if (step == "T.edit") {
            editOwn(shared, *ownCourse, QStringLiteral("Triangles, edited on B"));
        } else if (step == "T.draft") {
            editOwn(shared, *ownCourse, QStringLiteral("Draft"));
            shared.db().insertPromptTemplate(teacher->id, shared.db().getCourseVersionById(*ownCourse)->sourcePath,
                                             std::nullopt, QStringLiteral("learn_init"),
                                             QStringLiteral("Unpublished course prompt"));
        } else if (step == "T.reload") {
            editOwn(shared, *ownCourse, QStringLiteral("Reloaded"));
            const CourseVersion course = *shared.db().getCourseVersionById(*ownCourse);
            QVERIFY(shared.courses.loadCourseFromFolder(kSubject, course.id, *course.sourcePath, teacher->id).ok);
        } else if (step == "T.loadAgain") {
            secondLoad = shared.load(*teacher, QStringLiteral("Triangles from a second folder"));
        } else if (step == "T.uploadAgain") {
            shared.storeTokensOf(teacherRemote);
            TeacherMarketplaceUploadService uploads(shared.db(), shared.api);
            const std::optional<CourseVersion> holder = shared.linked(remoteCourse);
            QVERIFY(holder);
            QCOMPARE(failureText([&] { runTask(uploads.resolveUploadTarget(kSubject, *secondLoad, {})); }),
                     QStringLiteral("Bad state: The server course \"Geometry\" is linked to the other card of this "
                                    "course, the one with the folder \"%1\"; upload from that card, or rename this "
                                    "one first.")
                         .arg(QDir::toNativeSeparators(holder->sourcePath->trimmed())));
            QCOMPARE(remote(shared, *secondLoad), qint64(0));
        } else if (step == "S.signIn") {
            student = shared.signIn(QStringLiteral("amy"), QStringLiteral("student"), studentRemote);
        } else if (step == "S.sync") {
            QCOMPARE(failureText([&] { shared.run(*student); }), QString());
        } else if (step == "S.study") {
            const std::optional<CourseVersion> mine = shared.linked(remoteCourse);
            QVERIFY(mine);
            QVERIFY(shared.assigned(student->id, mine->id));
            QCOMPARE(tutorReads(shared, *student).lecture, Machine::lecture(*mine));
            shared.addStudentData(student->id, mine->id);
            ownCourse = mine->id; // the course the teacher adopts here, if any
        } else if (step == "S.legacy") {
            shared.addStudentData(student->id, *ownCourse);
        } else if (step == "S.leave") {
            server.setEnrollments(Json::array());
            server.setDeletionEvents(Json::array({{{"event_id", 1},
                                                   {"student_id", studentRemote},
                                                   {"teacher_user_id", teacherRemote},
                                                   {"course_id", remoteCourse}}}));
        } else if (step == "publish") {
            publish();
        } else {
            QFAIL(qPrintable("unknown step " + step));
        }
        if (QTest::currentTestFailed()) {
            qWarning() << "at step" << step;
            return;
        }
    }

    int versionsAfterFirstCycle = -1;
    for (int cycle = 0; cycle < 3; ++cycle) {
        if (teacher)
            QCOMPARE(failureText([&] { shared.run(*teacher); }), teacherError);
        if (student)
            QCOMPARE(failureText([&] { shared.run(*student); }), studentError);
        if (cycle == 0)
            versionsAfterFirstCycle = versionsOnServer();
    }
    // No upload loop: the cycles after the first leave the server as it was.
    QCOMPARE(versionsAfterFirstCycle, serverVersions);
    QCOMPARE(versionsOnServer(), serverVersions);

    // The teacher's course on B: one version of the course, linked, with its
    // folder where expected, the lecture expected and the other student's data.
    if (teacher) {
        const std::optional<CourseVersion> course = shared.linked(remoteCourse);
        QVERIFY(course);
        // The same course version all along: loaded over, never replaced.
        if (ownCourse)
            QCOMPARE(course->id, *ownCourse);
        int named = 0;
        for (const CourseVersion &v : shared.db().getCourseVersionsForTeacher(teacher->id))
            named += v.subject.trimmed().compare(kSubject, Qt::CaseInsensitive) == 0;
        QCOMPARE(named, teacherVersions);
        // A second load stays as loaded, unlinked.
        if (secondLoad) {
            const std::optional<CourseVersion> second = shared.db().getCourseVersionById(*secondLoad);
            QVERIFY(second);
            QCOMPARE(Machine::lecture(*second), QStringLiteral("Triangles from a second folder"));
            QCOMPARE(remote(shared, *secondLoad), qint64(0));
        }
        QCOMPARE(course->teacherId, teacher->id);
        QCOMPARE(Machine::lecture(*course), teacherLecture);
        const QString downloads = QDir(DbPathProvider::documentsFolder()).filePath(QStringLiteral("downloaded_courses"));
        const bool downloaded = course->sourcePath.value_or(QString()).startsWith(downloads);
        QCOMPARE(downloaded ? QStringLiteral("downloaded") : QStringLiteral("own"), teacherFolder);
        if (kim) {
            QVERIFY(shared.hasProgress(*kim, course->id));
            QCOMPARE(shared.sessionsOf(*kim, course->id), 1);
        }
        // In step with the server, unless the conflict is still to be settled.
        if (teacherError.isEmpty())
            QCOMPARE(shared.installed(*teacher, remoteCourse),
                     std::optional<qint64>(server.teacherCourses().back()["latest_bundle_version_id"].get<qint64>()));
    } else {
        QCOMPARE(teacherFolder, QStringLiteral("none"));
    }

    if (student) {
        QCOMPARE(tutorReads(shared, *student).lecture, studentReads);
        QCOMPARE(shared.installed(*student, remoteCourse).has_value(), studentInstalled);
        bool keeps = false;
        bool linked = true;
        for (const CourseVersion &course : shared.db().selectRows<CourseVersion>()) {
            if (shared.hasProgress(student->id, course.id)) {
                keeps = shared.sessionsOf(student->id, course.id) == 1;
                // Her sessions upload only from a linked course.
                linked = remote(shared, course.id) == remoteCourse;
            }
        }
        QCOMPARE(keeps, studentKeepsData);
        QVERIFY(linked);
    }
}

// The teacher's course on a computer the teacher shares with a student, in
// each order of loading and synchronising, through the real enrolment
// synchronisation against the backend stand-in, then three cycles of both
// accounts. One course stays one card where it is the same course (the same
// teacher, name and content); where it is not, the teacher is told which
// card holds the server link, and Upload Bundle from that card is taken.
// Steps:
//   publish         the teacher's laptop loads the course, synchronises twice
//                   (the server course and its first version), and the
//                   student is enrolled in it
//   T.signIn        the teacher signs in on the shared computer
//   T.load          loads a folder of the same content there
//   T.loadEdited    loads a folder whose lecture differs from the server's
//   T.sync          synchronises there
//   O.signIn, O.load  another teacher signs in there and loads a course of
//                   the same name and content, never synchronised
//   S.signIn, S.sync  the student signs in there and synchronises
void TestCourseSharing::sharedComputerOneCourse_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("teacherCards");   // the teacher's cards of the course's name on the shared computer
    QTest::addColumn<bool>("ownHoldsLink");  // the card of the teacher's own load holds the server link
    QTest::addColumn<QString>("studentReads"); // the lecture her tutor reads

    const QStringList loadedNeverSynced{"publish", "T.signIn", "T.load", "S.signIn", "S.sync"};
    QTest::newRow("teacher loads a folder, never syncs, then the student syncs")
        << loadedNeverSynced << 1 << true << kPublished;
    // Different content is not merged unasked: two cards, and the teacher's
    // own one tells where the link is.
    QTest::newRow("teacher's folder differs from the server's, then the student syncs")
        << QStringList{"publish", "T.signIn", "T.loadEdited", "S.signIn", "S.sync"} << 2 << false << kPublished;
    QTest::newRow("teacher synced first, then the student")
        << QStringList{"publish", "T.signIn", "T.load", "T.sync", "S.signIn", "S.sync"} << 1 << true << kPublished;
    // The same name and content of another teacher is that teacher's course.
    QTest::newRow("two teachers' courses of one name, both loaded here")
        << QStringList{"publish", "O.signIn", "O.load", "T.signIn", "T.load", "S.signIn", "S.sync"} << 1 << true
        << kPublished;
    QTest::newRow("another teacher's course of the name here, hers installed beside it")
        << QStringList{"publish", "O.signIn", "O.load", "S.signIn", "S.sync", "T.signIn"} << 1 << false << kPublished;
}

void TestCourseSharing::sharedComputerOneCourse()
{
    QFETCH(QStringList, steps);
    QFETCH(int, teacherCards);
    QFETCH(bool, ownHoldsLink);
    QFETCH(QString, studentReads);

    FakeBackendServer server;
    const qint64 teacherRemote = server.addAccount("teach", "pw", "teacher");
    const qint64 otherRemote = server.addAccount("otto", "pw", "teacher");
    const qint64 studentRemote = server.addAccount("amy", "pw", "student");
    Machine laptop(server);
    Machine shared(server);
    const User onLaptop = laptop.signIn(QStringLiteral("teach"), QStringLiteral("teacher"), teacherRemote);
    std::optional<User> teacher;
    std::optional<User> other;
    std::optional<User> student;
    std::optional<qint64> own;      // the teacher's own load on the shared computer
    std::optional<qint64> otherOwn; // the other teacher's
    qint64 remoteCourse = 0;

    const auto versionsOnServer = [&] {
        const auto tokens = server.issueTokens(teacherRemote);
        TempSecureStorage observerStore;
        runTask(observerStore.service->writeAuthTokens(QString::fromStdString(tokens.first),
                                                       QString::fromStdString(tokens.second)));
        MarketplaceApiService observer(*observerStore.service, server.baseUrl());
        return int(runTask(observer.listTeacherBundleVersions(remoteCourse)).size());
    };

    for (const QString &step : steps) {
        if (step == "publish") {
            const qint64 course = laptop.load(onLaptop, kPublished);
            laptop.run(onLaptop);
            laptop.run(onLaptop);
            remoteCourse = laptop.db().getRemoteCourseId(course).value_or(0);
            QVERIFY(remoteCourse >= 1);
            QCOMPARE(versionsOnServer(), 1);
            server.enrollStudent(remoteCourse, studentRemote);
            server.setEnrollments(Json::array({{{"enrollment_id", 1},
                                                {"course_id", remoteCourse},
                                                {"teacher_id", teacherRemote},
                                                {"teacher_name", "teach"},
                                                {"course_subject", kSubject.toStdString()},
                                                {"latest_bundle_version_id", server.teacherCourses().back()
                                                                                 ["latest_bundle_version_id"]}}}));
        } else if (step == "T.signIn") {
            teacher = shared.signIn(QStringLiteral("teach"), QStringLiteral("teacher"), teacherRemote);
        } else if (step == "T.load") {
            own = shared.load(*teacher, kPublished);
        } else if (step == "T.loadEdited") {
            own = shared.load(*teacher, QStringLiteral("Triangles, edited here"));
        } else if (step == "T.sync") {
            QCOMPARE(failureText([&] { shared.run(*teacher); }), QString());
        } else if (step == "O.signIn") {
            other = shared.signIn(QStringLiteral("otto"), QStringLiteral("teacher"), otherRemote);
        } else if (step == "O.load") {
            otherOwn = shared.load(*other, kPublished);
        } else if (step == "S.signIn") {
            student = shared.signIn(QStringLiteral("amy"), QStringLiteral("student"), studentRemote);
        } else if (step == "S.sync") {
            QCOMPARE(failureText([&] { shared.run(*student); }), QString());
        } else {
            QFAIL(qPrintable("unknown step " + step));
        }
        if (QTest::currentTestFailed()) {
            qWarning() << "at step" << step;
            return;
        }
    }
    QVERIFY(teacher && student);

    for (int cycle = 0; cycle < 3; ++cycle) {
        QCOMPARE(failureText([&] { shared.run(*teacher); }), QString());
        QCOMPARE(failureText([&] { shared.run(*student); }), QString());
    }
    // Nothing of the teacher's went up unasked.
    QCOMPARE(versionsOnServer(), 1);

    const std::optional<CourseVersion> holder = shared.linked(remoteCourse);
    QVERIFY(holder);
    QCOMPARE(holder->teacherId, teacher->id);
    int named = 0;
    for (const CourseVersion &v : shared.db().getCourseVersionsForTeacher(teacher->id))
        named += v.subject.trimmed().compare(kSubject, Qt::CaseInsensitive) == 0;
    QCOMPARE(named, teacherCards);
    QCOMPARE(own && holder->id == *own, ownHoldsLink);
    // Her tutor reads the linked course, which she is assigned to.
    QVERIFY(shared.assigned(student->id, holder->id));
    QCOMPARE(tutorReads(shared, *student).lecture, studentReads);
    QCOMPARE(shared.installed(*student, remoteCourse).has_value(), true);

    // The other teacher's course stays his, unlinked, as he loaded it.
    if (otherOwn) {
        const std::optional<CourseVersion> his = shared.db().getCourseVersionById(*otherOwn);
        QVERIFY(his);
        QCOMPARE(his->teacherId, other->id);
        QCOMPARE(shared.db().getRemoteCourseId(*otherOwn), std::optional<qint64>());
        QVERIFY(!shared.assigned(student->id, *otherOwn));
    }

    shared.storeTokensOf(teacherRemote);
    TeacherMarketplaceUploadService uploads(shared.db(), shared.api);
    // The teacher's own card, when it does not hold the link, says which
    // card does, in both languages.
    if (own && !ownHoldsLink) {
        const QString folder = QDir::toNativeSeparators(holder->sourcePath->trimmed());
        const QString refusal = failureText([&] { runTask(uploads.resolveUploadTarget(kSubject, *own, {})); });
        QCOMPARE(refusal, QStringLiteral("Bad state: The server course \"Geometry\" is linked to the other card of "
                                         "this course, the one with the folder \"%1\"; upload from that card, or "
                                         "rename this one first.")
                              .arg(folder));
        AppLocalizations zh;
        zh.setLocale(QLocale(QLocale::Chinese, QLocale::China));
        QCOMPARE(zh.message(refusal),
                 QStringLiteral("Bad state: 服务器上的课程“Geometry”已关联到这门课的另一张卡片（文件夹为“%1”）；"
                                "请从那张卡片上传，或先给这张卡片改名。")
                     .arg(folder));
        QCOMPARE(shared.db().getRemoteCourseId(*own), std::optional<qint64>());
    }

    // Upload Bundle on the card that holds the link: a changed lecture goes
    // up as the course's next version.
    writeText(QDir(holder->sourcePath->trimmed()).filePath(QStringLiteral("1.1_lecture.txt")),
              QStringLiteral("Triangles, uploaded from the shared computer"));
    const ResolvedUploadTarget target = runTask(uploads.resolveUploadTarget(kSubject, holder->id, {}));
    QCOMPARE(target.courseId, remoteCourse);
    const QString archive = CourseBundleService().createBundleFromFolder(
        holder->sourcePath->trimmed(), shared.sync._buildPromptBundleMetadata(*holder, remoteCourse, *teacher));
    const nlohmann::json answer = runTask(uploads.uploadBundleAndPublish(archive, kSubject, target));
    QFile::remove(archive);
    QVERIFY2(answer.value("status", std::string()) != "unchanged", answer.dump().c_str());
    QCOMPARE(versionsOnServer(), 2);
    QCOMPARE(shared.linked(remoteCourse)->id, holder->id);
}

QTEST_GUILESS_MAIN(TestCourseSharing)
#include "tst_course_sharing.moc"
