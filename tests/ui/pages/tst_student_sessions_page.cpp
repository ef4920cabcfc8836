/*
 * Checks how a student's sessions are listed, filtered by course and deleted, first through the
 * page's controller object and then through the real QML page. The pure helpers are tested
 * directly with data tables. The other tests build a SessionsWorld, which signs in against a test
 * server and fills the program's own database; they add session rows there, open the page, wait
 * for its asynchronous load and compare the resulting models, dialog state and snack bar text.
 * Rows must be in the database before the page opens, because the tests rely on the load to pick
 * them up. The last two tests drive a window with clicks and keys.
 */
#include "ui/pages/page_fixture.h"

#include "db/app_database.h"
#include "services/shell/log_crypto_service.h"
#include "state/auth_controller.h"
#include "support/sql_beside.h"
#include "ui/models/record_list_model.h"
#include "ui/pages/student_sessions_page.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtQml/QQmlExtensionPlugin>

// The QML module is linked in as a static plugin, which has to be imported by name in the
// executable; otherwise the QML import of Brightlore would not find its types.
Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

namespace {
// Does nothing unless the folder variable is set, so an ordinary run makes its checks without
// writing pictures.
void saveShot(const PageView &view, const QString &name)
{
    const QString folder = qEnvironmentVariable("BRIGHTLORE_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    grabFrameShowing(view.window.get(), frameHasContent).save(QStringLiteral("%1/%2.png").arg(folder, name));
}

// Builds local time, the QDateTime default, so the texts expected below carry the same clock
// numbers as the arguments: at(2025, 3, 5, 9, 7) is expected back as 2025-03-05 09:07.
QDateTime at(int y, int mo, int d, int h, int mi) { return QDateTime(QDate(y, mo, d), QTime(h, mi)); }

// A teacher signed in through the stand-in backend, with students of several
// kinds and their sessions in the real database file.
struct SessionsWorld {
    AppFixture f;
    qint64 teacherId = 0;
    qint64 ownStudent = 0;      // teacher_id names the teacher
    qint64 assignedStudent = 0; // assigned to one of the teacher's courses
    qint64 strangerStudent = 0; // another teacher's
    // The signed-in user owns algebra and the other teacher owns Geometry. The different capitals
    // matter too: with case respected, Geometry would sort before algebra.
    qint64 algebra = 0;
    qint64 geometry = 0;
    // Members are destroyed in reverse order: the testers go first, then the page whose models
    // they watch, and the application fixture last. Keep the page below the fixture and the
    // testers below the page.
    std::unique_ptr<StudentSessionsPage> page;
    std::unique_ptr<QAbstractItemModelTester> rowsTester;
    std::unique_ptr<QAbstractItemModelTester> optionsTester;

    // The role is that of the account signing in. teacherId is this user's id whatever the role,
    // so with "student" it names a user who is not a teacher.
    explicit SessionsWorld(const std::string &role = "teacher")
    {
        f.server.addAccount("signed", "pw", role);
        // Stops the whole run on a failed login, because the next step dereferences the current
        // user and the rest of the world hangs on that id.
        if (!runTask(f.app->auth()->login(QStringLiteral("signed"), QStringLiteral("pw"))))
            qFatal("login failed");
        teacherId = f.app->auth()->currentUser()->id;
        const qint64 otherTeacher = db().createUser(QStringLiteral("other_teacher"), QStringLiteral("x"),
                                                    QStringLiteral("teacher"));
        ownStudent = db().createUser(QStringLiteral("own"), QStringLiteral("x"), QStringLiteral("student"), teacherId);
        // Created under the other teacher, so the course assignment at the end of the constructor
        // is this student's one link to the signed-in teacher.
        assignedStudent = db().createUser(QStringLiteral("assigned"), QStringLiteral("x"), QStringLiteral("student"),
                                          otherTeacher);
        strangerStudent = db().createUser(QStringLiteral("stranger"), QStringLiteral("x"), QStringLiteral("student"),
                                          otherTeacher);
        algebra = db().createCourseVersion(teacherId, QStringLiteral("algebra"), std::nullopt, 2, QString());
        geometry = db().createCourseVersion(otherTeacher, QStringLiteral("Geometry"), std::nullopt, 2, QString());
        db().assignStudent(algebra, assignedStudent);
    }

    // The database the running application uses, so rows written here are the ones the page reads,
    // and changes made by the page can be checked through it.
    AppDatabase &db() { return f.app->services().database(); }

    // Writes the row straight into the table and returns its id, which the tests use as the
    // session id. Optional values left out stay unset in the row, which differs from a blank title
    // or a percentage of 0. The default key 1.1 is the one the tests give a title to when they
    // insert a course node.
    qint64 addSession(qint64 studentId, qint64 courseVersionId, const QDateTime &started,
                      std::optional<QString> title = std::nullopt, std::optional<QString> summary = std::nullopt,
                      std::optional<qint64> litPercent = std::nullopt, const QString &kpKey = QStringLiteral("1.1"))
    {
        ChatSessionsCompanion row = ChatSessionsCompanion::insert(studentId, courseVersionId, kpKey);
        row.startedAt = started;
        if (title)
            row.title = OptText(*title);
        if (summary)
            row.summaryText = OptText(*summary);
        if (litPercent)
            row.summaryLitPercent = OptInt(*litPercent);
        return db().insert(row);
    }

    // Makes a fresh page each time, so a test can call it again to see data added since the last
    // load. The model testers are attached before initialize(), so they also watch the signals
    // sent while the first rows arrive. Both ids have to be set before initialize() starts the
    // load.
    void open(qint64 studentId, QVariant initialCourse = QVariant())
    {
        page = std::make_unique<StudentSessionsPage>();
        rowsTester = std::make_unique<QAbstractItemModelTester>(page->rows(),
                                                                QAbstractItemModelTester::FailureReportingMode::QtTest);
        optionsTester = std::make_unique<QAbstractItemModelTester>(
            page->courseOptions(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        page->setStudentId(studentId);
        page->setInitialCourseVersionId(initialCourse);
        page->initialize();
        // loading() must already be true here. Otherwise the wait that follows could succeed
        // before the load had begun, and the callers would compare empty models.
        QVERIFY(page->loading());
        QTRY_VERIFY(!page->loading());
    }

    // Titles in model order and after the course filter, so one comparison covers sorting,
    // filtering and wording.
    QStringList titles() const
    {
        QStringList out;
        for (const QVariantMap &r : page->rows()->records())
            out << r.value("title").toString();
        return out;
    }
    QStringList optionNames() const
    {
        QStringList out;
        for (const QVariantMap &r : page->courseOptions()->records())
            out << r.value("name").toString();
        return out;
    }

    // Another connection changes the file under the page's database.
    void execOnFile(const char *sql)
    {
        // An empty string means the statement ran; otherwise the text becomes the failure message.
        const QString error = execBesideTheProgram(f.dir.filePath(QStringLiteral("brightlore.db")), QString::fromUtf8(sql));
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
};
} // namespace

// Each slot ending in _data feeds rows to the slot of the same name. Tests that need a database
// build their own SessionsWorld, so they can run alone or in another order.
class TestStudentSessionsPage : public QObject {
    Q_OBJECT
private slots:
    // The graphics API has to be chosen before the first Quick window exists, hence once ahead of
    // the tests. The software renderer lets the offscreen platform draw without a graphics device.
    void initTestCase()
    {
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    // Runs before each test and each data row. These two objects outlive a SessionsWorld, and a
    // message left in the snack bar would satisfy the wait in failedDeleteShowsTheError or break
    // the empty check in deleteDeclined.
    void init()
    {
        LogCryptoService::instance().clear();
        SnackBarHost::instance().reset();
    }

    void summaryPreview_data();
    void summaryPreview();
    void formatDate_data();
    void formatDate();
    void courseOptions();

    void rowsOfAStudent();
    void initialSelection_data();
    void initialSelection();
    void sameSubjectTwoOptions();
    void onlyTheStudentsTeacherSees_data();
    void onlyTheStudentsTeacherSees();
    void failedLoadShowsTheError();

    void deleteDeclined();
    void deleteConfirmedReloadsAndKeepsProgress();
    void failedDeleteShowsTheError();
    void pageView();
    void everyRowByKeyboard();
};

// The text is trimmed first, then limited to 220 characters, and the dots are added on top: 221
// letters give 220 letters plus three dots, 223 in total. Absent and blank texts both give an
// empty preview.
void TestStudentSessionsPage::summaryPreview_data()
{
    QTest::addColumn<QVariant>("text");
    QTest::addColumn<QString>("preview");
    QTest::newRow("absent") << QVariant() << "";
    QTest::newRow("blank") << QVariant(QStringLiteral(" \n\t ")) << "";
    QTest::newRow("trimmed") << QVariant(QStringLiteral("  fine  ")) << "fine";
    QTest::newRow("220 whole") << QVariant(QString(220, QLatin1Char('a'))) << QString(220, QLatin1Char('a'));
    QTest::newRow("221 cut") << QVariant(QString(221, QLatin1Char('b')))
                             << QString(220, QLatin1Char('b')) + QStringLiteral("...");
    // 224 characters with the spaces but 220 without them, so nothing is cut. Measuring before
    // trimming would wrongly add the dots.
    QTest::newRow("length after trimming") << QVariant(QStringLiteral("  ") + QString(220, QLatin1Char('c')) + "  ")
                                           << QString(220, QLatin1Char('c'));
}

void TestStudentSessionsPage::summaryPreview()
{
    QFETCH(QVariant, text);
    QFETCH(QString, preview);
    // An invalid QVariant in the table stands for an absent summary, so it becomes nullopt and not
    // an empty string.
    const std::optional<QString> value = text.isValid() ? std::optional<QString>(text.toString()) : std::nullopt;
    QCOMPARE(StudentSessionsPage::_summaryPreview(value), preview);
}

void TestStudentSessionsPage::formatDate_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("text");
    QTest::newRow("padded") << at(2025, 3, 5, 9, 7) << "2025-03-05 09:07";
    QTest::newRow("afternoon") << at(2024, 12, 31, 23, 59) << "2024-12-31 23:59";
    QTest::newRow("midnight") << at(2024, 1, 1, 0, 0) << "2024-01-01 00:00";
    // Month, day, hour and minute are padded to two digits, but the year is not padded to four.
    QTest::newRow("short year plain") << at(999, 6, 7, 8, 9) << "999-06-07 08:09";
}

void TestStudentSessionsPage::formatDate()
{
    QFETCH(QDateTime, time);
    QFETCH(QString, text);
    QCOMPARE(StudentSessionsPage::_formatDate(time), text);
}

// Seven rows give six options, because course 4 occurs twice and its first row supplies the name.
// Names are trimmed, a missing or blank subject becomes "Course" plus the id, and sorting ignores
// case. The two names that differ only in case come out as 3 then 2, so a lower id does not win a
// tie.
void TestStudentSessionsPage::courseOptions()
{
    auto info = [](qint64 id, qint64 course, std::optional<QString> subject) {
        StudentSessionInfo s;
        s.sessionId = id;
        s.courseVersionId = course;
        s.courseSubject = std::move(subject);
        return s;
    };
    const std::vector<StudentSessionInfo> rows{
        info(1, 4, QStringLiteral("  zoology ")), info(2, 3, QStringLiteral("Algebra_1734567890123")),
        info(3, 4, QStringLiteral("ignored later row")), info(4, 9, std::nullopt), info(5, 7, QStringLiteral("  ")),
        info(6, 2, QStringLiteral("algebra_1734567890123")), info(7, 8, QStringLiteral("Biology"))};
    const auto options = StudentSessionsPage::_buildCourseOptions(rows);
    const std::vector<CourseFilterOption> expected{{3, QStringLiteral("Algebra_1734567890123")},
                                                   {2, QStringLiteral("algebra_1734567890123")},
                                                   {8, QStringLiteral("Biology")},
                                                   {7, QStringLiteral("Course 7")},
                                                   {9, QStringLiteral("Course 9")},
                                                   {4, QStringLiteral("zoology")}};
    QCOMPARE(options, expected);

    // A wanted course is kept only if it is among the options. In the sample, 5 is a session id
    // but no course id, so it resolves to no selection, just as no wish does.
    QCOMPARE(StudentSessionsPage::_resolveSelectedCourseVersionId(options, 8), std::optional<qint64>(8));
    QCOMPARE(StudentSessionsPage::_resolveSelectedCourseVersionId(options, 5), std::nullopt);
    QCOMPARE(StudentSessionsPage::_resolveSelectedCourseVersionId(options, std::nullopt), std::nullopt);
}

void TestStudentSessionsPage::rowsOfAStudent()
{
    SessionsWorld w;
    // The sessions are added out of date order, so the expected order, newest start first, cannot
    // come from the row ids.
    const qint64 old = w.addSession(w.ownStudent, w.algebra, at(2025, 3, 5, 9, 7), QStringLiteral("  Fractions  "),
                                    QStringLiteral("  Knows halves.  "), 80);
    // A title and summary of spaces count as missing: the title falls back to the session id and
    // the summary line is empty. No course node has the key zz, so this row never gains a node
    // part.
    const qint64 untitled = w.addSession(w.ownStudent, w.geometry, at(2025, 4, 1, 14, 30), QStringLiteral("   "),
                                         QStringLiteral(" "), std::nullopt, QStringLiteral("zz"));
    // A session whose course version no longer exists.
    const qint64 orphan = w.addSession(w.ownStudent, 999, at(2025, 2, 1, 8, 0), std::nullopt, std::nullopt, 0);
    w.addSession(w.strangerStudent, w.algebra, at(2025, 5, 1, 8, 0)); // someone else's
    w.open(w.ownStudent);

    QCOMPARE(w.page->studentName(), QStringLiteral("own"));
    QCOMPARE(w.page->emptyText(), QString());
    QCOMPARE(w.titles(), (QStringList{QStringLiteral("Session %1").arg(untitled), QStringLiteral("Fractions"),
                                      QStringLiteral("Session %1").arg(orphan)}));
    const auto &rows = w.page->rows()->records();
    QCOMPARE(rows[0].value("subtitle").toString(), QStringLiteral("Course: Geometry | Started: 2025-04-01 14:30"));
    QCOMPARE(rows[0].value("litLine").toString(), QString());
    QCOMPARE(rows[0].value("summaryLine").toString(), QString());
    QCOMPARE(rows[1].value("sessionId").toLongLong(), old);
    QCOMPARE(rows[1].value("litLine").toString(), QStringLiteral("Summary LIT: 80%"));
    QCOMPARE(rows[1].value("summaryLine").toString(), QStringLiteral("Summary: Knows halves."));
    // With no course version to name, the subtitle drops the course part together with its
    // separator. The filter still offers the course, under its id.
    QCOMPARE(rows[2].value("subtitle").toString(), QStringLiteral("Started: 2025-02-01 08:00"));
    // 0 percent is a real value and keeps its line; only an unset percentage leaves the line
    // empty.
    QCOMPARE(rows[2].value("litLine").toString(), QStringLiteral("Summary LIT: 0%"));
    // "All courses" holds index 0 and the sorted courses follow, so Geometry is index 3 below.
    QCOMPARE(w.optionNames(),
             (QStringList{"All courses", "algebra", "Course 999", "Geometry"}));
    QCOMPARE(w.page->selectedOptionIndex(), 0);

    w.page->selectOption(3); // Geometry
    QCOMPARE(w.titles(), QStringList{QStringLiteral("Session %1").arg(untitled)});
    // Checks the count property as well as rowCount(), since it has to follow the filter too.
    QCOMPARE(w.page->rows()->property("count").toInt(), 1);
    w.page->selectOption(0);
    QCOMPARE(w.page->rows()->rowCount(), 3);

    // The node part appears when the session's node has a title.
    w.db().insert(CourseNodesCompanion::insert(w.algebra, QStringLiteral("1.1"), QStringLiteral(" Halves "),
                                               QString(), 0));
    w.open(w.ownStudent);
    // Index 1 is the Fractions session, whose key is 1.1 in algebra. The node title is trimmed,
    // and the new open() is what loads it.
    QCOMPARE(w.page->rows()->records()[1].value("subtitle").toString(),
             QStringLiteral("Course: algebra | Node: Halves | Started: 2025-03-05 09:07"));

    // Chinese wording of the parts, same separator.
    w.f.l10n.setLocale(QLocale(QLocale::Chinese));
    // The page has not been opened again: changing the locale rewords the rows it already holds.
    QCOMPARE(w.page->rows()->records()[1].value("subtitle").toString(),
             QStringLiteral("课程：algebra | 节点：Halves | 开始：2025-03-05 09:07"));
    QCOMPARE(w.page->rows()->records()[0].value("title").toString(), QStringLiteral("会话 %1").arg(untitled));
}

void TestStudentSessionsPage::initialSelection_data()
{
    QTest::addColumn<bool>("withSessions");
    QTest::newRow("course with sessions") << true;
    QTest::newRow("course without sessions shows all") << false;
}

void TestStudentSessionsPage::initialSelection()
{
    QFETCH(bool, withSessions);
    SessionsWorld w;
    // This session is there in both cases. It gives the filter something to hide when algebra has
    // sessions, and the fallback something to show when it has none.
    w.addSession(w.ownStudent, w.geometry, at(2025, 4, 1, 14, 30), QStringLiteral("G"));
    if (withSessions)
        w.addSession(w.ownStudent, w.algebra, at(2025, 3, 1, 14, 30), QStringLiteral("A"));
    // Asks for algebra in both cases. If it has no sessions it is not among the options, and the
    // page falls back to index 0 instead of showing an empty list.
    w.open(w.ownStudent, w.algebra);
    if (withSessions) {
        QCOMPARE(w.titles(), QStringList{"A"});
        QCOMPARE(w.optionNames().value(w.page->selectedOptionIndex()), QStringLiteral("algebra"));
    } else {
        QCOMPARE(w.titles(), QStringList{"G"});
        QCOMPARE(w.page->selectedOptionIndex(), 0);
    }
}

void TestStudentSessionsPage::sameSubjectTwoOptions()
{
    SessionsWorld w;
    // A second course version with the same subject. Options are told apart by version id and not
    // by name, so the two must not merge.
    const qint64 second = w.db().createCourseVersion(w.teacherId, QStringLiteral("algebra"), std::nullopt, 2, QString());
    w.addSession(w.ownStudent, w.algebra, at(2025, 4, 1, 14, 30), QStringLiteral("first"));
    w.addSession(w.ownStudent, second, at(2025, 4, 2, 14, 30), QStringLiteral("second"));
    w.open(w.ownStudent);
    QCOMPARE(w.optionNames(), (QStringList{"All courses", "algebra", "algebra"}));
    for (int index : {1, 2}) {
        w.page->selectOption(index);
        // The names are equal, so the test reads the course id from the option and expects the
        // matching session, without assuming which of the two is listed first.
        const qint64 chosen = w.page->courseOptions()->get(index).value("courseVersionId").toLongLong();
        QCOMPARE(w.page->rows()->rowCount(), 1);
        QCOMPARE(w.page->rows()->records()[0].value("title").toString(),
                 chosen == w.algebra ? QStringLiteral("first") : QStringLiteral("second"));
        QCOMPARE(w.page->selectedOptionIndex(), index);
    }
}

void TestStudentSessionsPage::onlyTheStudentsTeacherSees_data()
{
    QTest::addColumn<QString>("signedInRole");
    QTest::addColumn<QString>("student");
    QTest::addColumn<bool>("sees");
    QTest::newRow("own student") << "teacher" << "own" << true;
    QTest::newRow("assigned student") << "teacher" << "assigned" << true;
    QTest::newRow("someone else's student") << "teacher" << "stranger" << false;
    QTest::newRow("signed in as a student") << "student" << "own" << false;
}

// Covers both viewing and deleting. A student's sessions show for the teacher named on the student
// or owning a course the student is assigned to; the link counts for nothing when the signed-in
// user's role is student.
void TestStudentSessionsPage::onlyTheStudentsTeacherSees()
{
    QFETCH(QString, signedInRole);
    QFETCH(QString, student);
    QFETCH(bool, sees);
    SessionsWorld w(signedInRole.toStdString());
    const qint64 studentId = student == QLatin1String("own")        ? w.ownStudent
                             : student == QLatin1String("assigned") ? w.assignedStudent
                                                                    : w.strangerStudent;
    // A student signed in is given a teacher id of the test's making.
    if (signedInRole == QLatin1String("student"))
        w.db().updateStudentTeacherId(w.ownStudent, w.teacherId);
    // The session is always in the teacher's own algebra course. The stranger's row still stays
    // hidden, so owning the course of a session is not enough to see it.
    const qint64 session = w.addSession(studentId, w.algebra, at(2025, 4, 1, 14, 30), QStringLiteral("S"));
    w.open(studentId);
    QCOMPARE(w.page->rows()->rowCount(), sees ? 1 : 0);
    // A viewer who may not see the sessions gets the same text as for a student without sessions,
    // and no separate message.
    QCOMPARE(w.page->emptyText(), sees ? QString() : QStringLiteral("No sessions for this student."));

    // For a session that was not listed, the request opens no dialog, so knowing an id does not
    // lead to a deletion.
    w.page->confirmDelete(session);
    QCOMPARE(w.page->dialogKind(), sees ? QStringLiteral("delete") : QString());
    if (sees) {
        // An invalid QVariant is an answer without a choice. It closes the dialog and must leave
        // the session in place, like a refusal.
        w.page->answerDialog(QVariant());
        QTRY_COMPARE(w.page->dialogKind(), QString());
    }
    QVERIFY(w.db().getSession(session));
}

void TestStudentSessionsPage::failedLoadShowsTheError()
{
    SessionsWorld w;
    w.addSession(w.ownStudent, w.algebra, at(2025, 4, 1, 14, 30), QStringLiteral("S"));
    // Renamed after the session is stored and before the page opens, so the load's own query is
    // what fails.
    w.execOnFile("ALTER TABLE chat_sessions RENAME TO chat_sessions_gone");
    w.open(w.ownStudent);
    QCOMPARE(w.page->rows()->rowCount(), 0);
    QVERIFY(!w.page->emptyText().isEmpty());
    QVERIFY2(w.page->emptyText() != QStringLiteral("No sessions for this student."), qPrintable(w.page->emptyText()));
    // The error has to name the table, which shows that the database's message reaches the user in
    // place of the ordinary empty text.
    QVERIFY(w.page->emptyText().contains(QStringLiteral("chat_sessions")));
}

void TestStudentSessionsPage::deleteDeclined()
{
    SessionsWorld w;
    const qint64 session = w.addSession(w.ownStudent, w.algebra, at(2025, 4, 1, 14, 30));
    w.open(w.ownStudent);
    w.page->confirmDelete(session);
    QCOMPARE(w.page->dialogKind(), QStringLiteral("delete"));
    // The session has no title, so the dialog uses the same fallback with the id as the list does.
    QCOMPARE(w.page->dialogTitle(), QStringLiteral("Delete session \"Session %1\"?").arg(session));
    w.page->answerDialog(false);
    QTRY_COMPARE(w.page->dialogKind(), QString());
    // Declining must neither start a reload nor leave a message in the snack bar.
    QVERIFY(!w.page->loading());
    QVERIFY(w.db().getSession(session));
    QCOMPARE(SnackBarHost::instance().current(), QString());
}

void TestStudentSessionsPage::deleteConfirmedReloadsAndKeepsProgress()
{
    SessionsWorld w;
    const qint64 keep = w.addSession(w.ownStudent, w.geometry, at(2025, 4, 2, 14, 30), QStringLiteral("keep"));
    const qint64 gone = w.addSession(w.ownStudent, w.algebra, at(2025, 4, 1, 14, 30), QStringLiteral(" Last one "));
    // A message and a progress entry are stored beside the session to show what a deletion takes
    // along: the messages go, the progress stays.
    w.db().insert(ChatMessagesCompanion::insert(gone, QStringLiteral("user"), QStringLiteral("hi")));
    w.db().setProgressLit(w.ownStudent, w.algebra, QStringLiteral("1.1"), true, 100);
    w.open(w.ownStudent, w.algebra);
    QCOMPARE(w.titles(), QStringList{"Last one"});

    w.page->confirmDelete(gone);
    QCOMPARE(w.page->dialogTitle(), QStringLiteral("Delete session \"Last one\"?"));
    w.page->answerDialog(true);
    // The message is awaited first because it marks the end of the deletion. loading() could also
    // be false before the deletion had begun, so waiting on it alone would prove little.
    QTRY_COMPARE(SnackBarHost::instance().current(), QStringLiteral("Session deleted."));
    QTRY_VERIFY(!w.page->loading());
    QVERIFY(!w.db().getSession(gone));
    QVERIFY(w.db().getMessagesForSession(gone).empty());
    QVERIFY(w.db().getProgress(w.ownStudent, w.algebra, QStringLiteral("1.1")));
    // The selected course has no sessions any more: all remaining ones show.
    QCOMPARE(w.titles(), QStringList{"keep"});
    QCOMPARE(w.page->selectedOptionIndex(), 0);
    QVERIFY(w.db().getSession(keep));
    // Nothing goes to the backend.
    for (const auto &r : w.f.server.requests())
        QVERIFY2(r.path.find("session") == std::string::npos, r.path.c_str());
}

void TestStudentSessionsPage::failedDeleteShowsTheError()
{
    SessionsWorld w;
    const qint64 session = w.addSession(w.ownStudent, w.algebra, at(2025, 4, 1, 14, 30), QStringLiteral("S"));
    w.open(w.ownStudent);
    w.page->confirmDelete(session);
    // Done once the list is loaded and the dialog is open, so those steps succeed and the deletion
    // alone meets the missing table.
    w.execOnFile("ALTER TABLE chat_messages RENAME TO chat_messages_gone");
    w.page->answerDialog(true);
    QTRY_VERIFY(!SnackBarHost::instance().current().isEmpty());
    QVERIFY(!w.page->loading()); // no reload
    QVERIFY(SnackBarHost::instance().current() != QStringLiteral("Session deleted."));
    // The row stays listed after the failed deletion, so the user can still see the session.
    QCOMPARE(w.page->rows()->rowCount(), 1);
}

void TestStudentSessionsPage::pageView()
{
    // Selects the language of the whole run. Pictures in both languages therefore take two runs,
    // and the file names keep them apart.
    const bool chinese = qEnvironmentVariableIsSet("BRIGHTLORE_SHOT_ZH");
    SessionsWorld w;
    if (chinese)
        w.f.l10n.setLocale(QLocale(QLocale::Chinese));
    w.db().insert(CourseNodesCompanion::insert(w.algebra, QStringLiteral("1.1"), QStringLiteral("Fractions"),
                                               QString(), 0));
    // The summary is 242 characters long, over the limit of 220, so the page is shown with a
    // shortened preview.
    w.addSession(w.ownStudent, w.algebra, at(2025, 3, 5, 9, 7), QStringLiteral("Halves and quarters"),
                 QStringLiteral("The student compares halves and quarters confidently and explains why two quarters "
                                "make one half. Still mixes up the order of fractions with different denominators when "
                                "they are written without a picture, and needs a prompt to draw one first."),
                 80);
    // Has neither title nor summary and is the newest, so the first row shows the fallback
    // wording. It is also the one deleted below.
    const qint64 second = w.addSession(w.ownStudent, w.geometry, at(2025, 4, 1, 14, 30));
    w.addSession(w.ownStudent, w.algebra, at(2025, 2, 1, 8, 0), QStringLiteral("Whole numbers"), std::nullopt, 40);

    PageView view(w.f.l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/StudentSessionsPage.qml")),
                  {{QStringLiteral("studentId"), w.ownStudent}});
    // Here the QML page owns the controller and starts the load itself; the test only reaches in
    // to wait for it and to read the rows.
    auto *page = view.page->property("controller").value<StudentSessionsPage *>();
    QTRY_VERIFY(!page->loading());
    QCOMPARE(page->rows()->rowCount(), 3);
    QCOMPARE(view.find(QStringLiteral("sessions_title"))->property("text").toString(),
             chinese ? QStringLiteral("会话：own") : QStringLiteral("Sessions: own"));
    QCOMPARE(view.find(QStringLiteral("sessions_count"))->property("text").toString(), QStringLiteral("3"));
    saveShot(view, chinese ? "sessions-zh" : "sessions-en");

    view.click(QStringLiteral("delete_session_") + QString::number(second));
    QTRY_VERIFY(view.find(QStringLiteral("delete_dialog"))->property("opened").toBool());
    saveShot(view, chinese ? "sessions-zh-delete" : "sessions-en-delete");
    view.click(QStringLiteral("delete_confirm"));
    // Two waits, because the row leaves the database before the reload brings the count on screen
    // from 3 to 2.
    QTRY_VERIFY(!w.db().getSession(second));
    QTRY_COMPARE(view.find(QStringLiteral("sessions_count"))->property("text").toString(), QStringLiteral("2"));
}

// A year of sessions: Tab reaches every row's button in the list's order and
// Shift+Tab every one back, each shown by the window's focus ring in view,
// however the list made and remade its rows on the way.
void TestStudentSessionsPage::everyRowByKeyboard()
{
    SessionsWorld w;
    // Days run from 1 January to 30 April. The newest comes first, so the list starts with
    // "Session day 119" and ends with "Session day 0".
    for (int i = 0; i < 120; ++i)
        w.addSession(w.ownStudent, w.algebra, at(2025, 1, 1, 8, 0).addDays(i), QStringLiteral("Session day %1").arg(i));
    // At a height of 700, 120 rows cannot all be in view, so moving the focus has to scroll the
    // list.
    PageView view(w.f.l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/StudentSessionsPage.qml")),
                  {{QStringLiteral("studentId"), w.ownStudent}}, QSize(1024, 700));
    QQmlComponent ringComponent(&view.engine);
    ringComponent.setData("import Brightlore\nFocusRing { z: 100001 }", QUrl());
    // Declared after the view and the component, so the ring is destroyed before the window and
    // engine it depends on.
    std::unique_ptr<QQuickItem> ring(qobject_cast<QQuickItem *>(ringComponent.create()));
    QVERIFY2(ring, qPrintable(ringComponent.errorString()));
    ring->setProperty("window", QVariant::fromValue(view.window.get()));
    ring->setParentItem(view.window->contentItem());
    auto *page = view.page->property("controller").value<StudentSessionsPage *>();
    QTRY_VERIFY(!page->loading());
    // The expected order is taken from the model, so the key presses are checked against what the
    // page really lists.
    QList<qint64> order;
    for (const QVariantMap &r : page->rows()->records())
        order << r.value("sessionId").toLongLong();
    QCOMPARE(order.size(), 120);
    auto *list = view.find<QQuickItem>(QStringLiteral("session_list"));
    // Scene coordinates, the same system shown() maps the focused button into.
    const QRectF listArea = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
    QQuickWindow *window = view.window.get();
    // Reads the session id from the focused button's object name: the prefix is 15 characters
    // long, so "delete_session_42" gives 42. Focus anywhere else gives 0, which matches no listed
    // row.
    const auto focusedSession = [&]() -> qint64 {
        QQuickItem *item = window->activeFocusItem();
        const QString name = item ? item->objectName() : QString();
        return name.startsWith(QLatin1String("delete_session_")) ? name.mid(15).toLongLong() : 0;
    };
    // The whole button must lie inside the list; one partly scrolled out does not count as shown.
    const auto shown = [&] {
        QQuickItem *item = window->activeFocusItem();
        return item && listArea.contains(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())));
    };

    // Given with the Tab reason, so the first row is focused as if by keyboard, like the rows that
    // follow.
    PageView::findItem(view.page, QStringLiteral("delete_session_%1").arg(order.first()))
        ->forceActiveFocus(Qt::TabFocusReason);
    QTRY_VERIFY(shown());
    // Row 0 already has the focus, so the first Tab must land on row 1. The focus is compared at
    // once, while the position is waited for, because scrolling may need some frames.
    for (int i = 1; i < order.size(); ++i) {
        QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(focusedSession(), order[i]);
        QTRY_VERIFY2(shown(), qPrintable(QString::number(i)));
    }
    // The focus now rests on the last row, index 119, so the way back starts at 118 and ends at 0.
    for (int i = order.size() - 2; i >= 0; --i) {
        // Qt delivers Shift+Tab as the key Backtab with the Shift modifier, not as Tab.
        QTest::keyClick(window, Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(focusedSession(), order[i]);
        QTRY_VERIFY2(shown(), qPrintable(QString::number(i)));
    }
}

// The Q_OBJECT class is defined in a .cpp, so its generated moc code has to be included here,
// after the class.
QTEST_MAIN(TestStudentSessionsPage)
#include "tst_student_sessions_page.moc"
