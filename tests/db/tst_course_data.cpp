/*
 * Exercises deleting a course version, deleting one student's data in a course, and moving that
 * data to another version. Each test seeds a temporary database, usually through the fill helper,
 * makes one or more calls and then counts or rereads the rows left in the affected tables. Rows
 * that belong to another course or student are seeded alongside, so a delete that reaches too far
 * shows up as well as one that stops short. The last test plants failing triggers to check that a
 * broken operation leaves the row counts as they were.
 */
#include "db/app_database.h"
#include "support/test_helpers.h"

#include <QtTest>

namespace {
// All stamps fall on one day in UTC, so a larger hour means a later write and the merge test can
// decide which side is newer.
QDateTime at(int hour) { return QDateTime(QDate(2026, 3, 1), QTime(hour, 0), Qt::UTC); }

// The SQL must name its result column n. An aggregate without GROUP BY yields one row even when
// nothing matches, so front() has a row to read.
qint64 count(AppDatabase &db, const QString &sql, const QVariantList &args = {})
{
    return db.select(sql, args).front().readInt(QStringLiteral("n"));
}

// Keeps the session id because messages, and the model call made in the session, carry no course
// id here and can only be found again through that session.
struct CourseFixture {
    qint64 course = 0;
    qint64 session = 0;
};

// One student's data in one course: assignment, progress, a session with a
// message and a model call, plus the course's nodes, edges and link.
CourseFixture fill(AppDatabase &db, qint64 student, qint64 course, qint64 remoteCourse)
{
    // A remoteCourse of 0 leaves out the nodes, edge, link and course-level call. The second
    // student of a course has to pass 0, since node keys are unique per version and a second "1.1"
    // would be rejected.
    CourseFixture f;
    f.course = course;
    db.assignStudent(course, student);
    db.setProgressLit(student, course, QStringLiteral("1.1"), true, 100);
    db.upsertTreeViewState(student, course, QStringLiteral("{}"));
    f.session = db.insert(ChatSessionsCompanion::insert(student, course, QStringLiteral("1.1")));
    db.insert(ChatMessagesCompanion::insert(f.session, QStringLiteral("user"), QStringLiteral("q")));
    // This call gets a session and a student but no course id. rowsOfCourse therefore does not see
    // it, and the tests look for it by session id.
    auto bySession = LlmCallsCompanion::insert(QStringLiteral("s%1-%2").arg(student).arg(course), "learn_init", "p",
                                               "m", "b", "LIVE_RECORD");
    bySession.sessionId = OptInt(f.session);
    bySession.studentId = OptInt(student);
    db.insert(bySession);
    if (remoteCourse) {
        db.insert(CourseNodesCompanion::insert(course, "1.1", "Intro", "1.1 Intro", 0));
        db.insert(CourseEdgesCompanion::insert(course, "1", "1.1"));
        db.upsertCourseRemoteLink(course, remoteCourse);
        // The opposite case: this call is tied to the course alone, so a delete that only follows
        // sessions would leave it behind.
        auto byCourse = LlmCallsCompanion::insert(QStringLiteral("c%1").arg(course), "learn_init", "p", "m", "b",
                                                  "LIVE_RECORD");
        byCourse.courseVersionId = OptInt(course);
        db.insert(byCourse);
    }
    return f;
}

// Adds up the rows that name the course directly in seven tables. A sum of 0 means that each table
// is empty for it, as counts cannot be negative.
qint64 rowsOfCourse(AppDatabase &db, qint64 course)
{
    qint64 n = 0;
    // Table names cannot be bound as SQL parameters, so they are put into the text from this
    // constant list, while the course id is bound.
    for (const char *table : {"progress_entries", "student_course_assignments", "course_nodes", "course_edges",
                              "course_remote_links", "chat_sessions", "llm_calls"})
        n += count(db, QStringLiteral("SELECT count(*) AS n FROM %1 WHERE course_version_id = ?").arg(table), {course});
    return n;
}
} // namespace

// Each slot builds its own TempDatabase, which is why whole-table counts such as one prompt
// template or two users can be expected exactly.
class TestCourseData : public QObject {
    Q_OBJECT
private slots:
    void deleteCourseVersionRemovesEverythingOfIt();
    void deleteCourseVersionWithoutSessionsOrRow();
    void deleteStudentCourseDataKeepsOthers();
    void moveToSameCourseChangesNothing();
    void moveOfEmptySourceOnlyAssigns();
    void moveMergesClashingProgressAndKeepsSessionStamps();
    void failedMoveLeavesNothingBehind();
};

// Two students share the deleted course and one of them also has a second course, so the delete
// has to cover all students of the version while leaving the same student's other course alone.
void TestCourseData::deleteCourseVersionRemovesEverythingOfIt()
{
    TempDatabase t;
    const qint64 s1 = t.db->createUser("s1", "h", "student");
    const qint64 s2 = t.db->createUser("s2", "h", "student");
    const qint64 course = t.db->createCourseVersion(1, "Maths", QStringLiteral("/c"), 1, "1 Intro");
    const qint64 other = t.db->createCourseVersion(1, "Physics", QStringLiteral("/p"), 1, "1 Intro");
    const auto f1 = fill(*t.db, s1, course, 500);
    fill(*t.db, s2, course, 0);
    fill(*t.db, s1, other, 600);
    auto tpl = PromptTemplatesCompanion::insert(1, "learn_init", "x");
    // The template's key equals the deleted version's source path. It must still survive, so the
    // delete may not follow this text key.
    tpl.courseKey = OptText(QStringLiteral("/c"));
    t.db->insert(tpl);
    // Taken before the delete, so the later comparison catches lost rows without relying on a
    // hand-counted number.
    const qint64 otherBefore = rowsOfCourse(*t.db, other);

    t.db->deleteCourseVersion(course);
    QVERIFY(!t.db->getCourseVersionById(course));
    QCOMPARE(rowsOfCourse(*t.db, course), 0);
    QCOMPARE(count(*t.db, "SELECT count(*) AS n FROM chat_messages WHERE session_id = ?", {f1.session}), 0);
    // Calls tied to the course's sessions go even without a course id.
    QCOMPARE(count(*t.db, "SELECT count(*) AS n FROM llm_calls WHERE session_id = ?", {f1.session}), 0);
    QCOMPARE(rowsOfCourse(*t.db, other), otherBefore);
    QCOMPARE(count(*t.db, "SELECT count(*) AS n FROM prompt_templates"), 1);
    QCOMPARE(count(*t.db, "SELECT count(*) AS n FROM users"), 2);
}

// Covers the path where the list of sessions to clean up is empty: the remaining tables must still
// be cleared, and an unknown id must not throw.
void TestCourseData::deleteCourseVersionWithoutSessionsOrRow()
{
    TempDatabase t;
    const qint64 s = t.db->createUser("s", "h", "student");
    const qint64 course = t.db->createCourseVersion(1, "Maths", std::nullopt, 1, "1 Intro");
    t.db->assignStudent(course, s);
    t.db->setProgressLit(s, course, "1", true, 100);
    // Everything tied to the course but no session.
    t.db->insert(CourseNodesCompanion::insert(course, "1", "Intro", "1 Intro", 0));
    t.db->insert(CourseEdgesCompanion::insert(course, "1", "1.1"));
    t.db->upsertCourseRemoteLink(course, 77);
    auto byCourse = LlmCallsCompanion::insert("c", "learn_init", "p", "m", "b", "LIVE_RECORD");
    byCourse.courseVersionId = OptInt(course);
    t.db->insert(byCourse);
    // Shows that there was something to delete; otherwise the 0 below would prove nothing.
    QVERIFY(rowsOfCourse(*t.db, course) > 0);
    t.db->deleteCourseVersion(course);
    QCOMPARE(rowsOfCourse(*t.db, course), 0);
    QVERIFY(!t.db->getCourseVersionById(course));
    t.db->deleteCourseVersion(4242); // no such row: no error
}

void TestCourseData::deleteStudentCourseDataKeepsOthers()
{
    TempDatabase t;
    const qint64 s1 = t.db->createUser("s1", "h", "student");
    const qint64 s2 = t.db->createUser("s2", "h", "student");
    const qint64 course = t.db->createCourseVersion(1, "Maths", std::nullopt, 1, "1 Intro");
    const auto f1 = fill(*t.db, s1, course, 500);
    fill(*t.db, s2, course, 0);
    // A call of the student in this course without one of the deleted sessions stays.
    auto loose = LlmCallsCompanion::insert("loose", "learn_init", "p", "m", "b", "LIVE_RECORD");
    loose.studentId = OptInt(s1);
    loose.courseVersionId = OptInt(course);
    t.db->insert(loose);

    t.db->deleteStudentCourseData(course, s1);
    // Each table is checked from both sides: nothing left for s1, something left for s2. s1 has
    // just this one course, so filtering by student is enough.
    for (const char *table : {"progress_entries", "student_course_assignments", "chat_sessions"}) {
        QCOMPARE(count(*t.db, QStringLiteral("SELECT count(*) AS n FROM %1 WHERE student_id = ?").arg(table), {s1}), 0);
        QVERIFY(count(*t.db, QStringLiteral("SELECT count(*) AS n FROM %1 WHERE student_id = ?").arg(table), {s2}) > 0);
    }
    QCOMPARE(count(*t.db, "SELECT count(*) AS n FROM chat_messages WHERE session_id = ?", {f1.session}), 0);
    QCOMPARE(count(*t.db, "SELECT count(*) AS n FROM llm_calls WHERE call_hash = 'loose'"), 1);
    QVERIFY(t.db->getCourseVersionById(course));
    // Nodes belong to the course rather than to a student, so the one created by the first fill
    // stays.
    QCOMPARE(count(*t.db, "SELECT count(*) AS n FROM course_nodes WHERE course_version_id = ?", {course}), 1);
}

// With source and target equal, a move that copies and then clears the source would wipe the data.
// Whole rows are compared, so changed ids or stamps would also be noticed.
void TestCourseData::moveToSameCourseChangesNothing()
{
    TempDatabase t;
    const qint64 s = t.db->createUser("s", "h", "student");
    const qint64 course = t.db->createCourseVersion(1, "Maths", std::nullopt, 1, "1 Intro");
    fill(*t.db, s, course, 500);
    const auto assignments = t.db->selectRows<StudentCourseAssignment>();
    const auto progress = t.db->selectRows<ProgressEntry>();
    const auto sessions = t.db->selectRows<ChatSession>();
    const auto calls = t.db->selectRows<LlmCall>();
    t.db->migrateStudentCourseData(course, s, course);
    QCOMPARE(t.db->selectRows<StudentCourseAssignment>(), assignments);
    QCOMPARE(t.db->selectRows<ProgressEntry>(), progress);
    QCOMPARE(t.db->selectRows<ChatSession>(), sessions);
    QCOMPARE(t.db->selectRows<LlmCall>(), calls);
}

// The student has no assignment to the source, yet ends up with one for the target.
void TestCourseData::moveOfEmptySourceOnlyAssigns()
{
    TempDatabase t;
    const qint64 s = t.db->createUser("s", "h", "student");
    const qint64 source = t.db->createCourseVersion(1, "Maths", std::nullopt, 1, "1 Intro");
    const qint64 target = t.db->createCourseVersion(1, "Maths", std::nullopt, 1, "1 Intro");
    t.db->migrateStudentCourseData(source, s, target);
    const auto rows = t.db->selectRows<StudentCourseAssignment>();
    QCOMPARE(rows.size(), size_t(1));
    QCOMPARE(rows.front().courseVersionId, target);
}

void TestCourseData::moveMergesClashingProgressAndKeepsSessionStamps()
{
    TempDatabase t;
    const qint64 s = t.db->createUser("s", "h", "student");
    const qint64 source = t.db->createCourseVersion(1, "Maths", std::nullopt, 1, "1 Intro");
    const qint64 target = t.db->createCourseVersion(1, "Maths", std::nullopt, 1, "1 Intro");
    t.db->assignStudent(source, s);
    // Node "1.2" exists on both sides with different values. The source is lit, newer (10:00
    // against 9:00) and lower in percent (33 against 66), so taking either row whole would give a
    // wrong result.
    t.db->upsertProgressFromSync(s, source, "1.2", true, 33, QStringLiteral("easy"), QStringLiteral("source summary"),
                                 QStringLiteral("raw"), true, at(10));
    t.db->upsertProgressFromSync(s, target, "1.2", false, 66, QStringLiteral("medium"), QStringLiteral("target summary"),
                                 std::nullopt, std::nullopt, at(9));
    t.db->upsertProgressFromSync(s, source, "2.1", true, 100, std::nullopt, std::nullopt, std::nullopt, std::nullopt, at(8));
    // View state on both sides: the later one wins.
    t.db->upsertProgressFromSync(s, source, AppDatabase::treeViewStateKey(), false, 0, std::nullopt,
                                 QStringLiteral("{\"new\":1}"), std::nullopt, std::nullopt, at(11));
    t.db->upsertProgressFromSync(s, target, AppDatabase::treeViewStateKey(), false, 0, std::nullopt,
                                 QStringLiteral("{\"old\":1}"), std::nullopt, std::nullopt, at(7));
    // The session's sync stamp is set by hand to 6:00, so a move that renews it would be caught.
    auto session = ChatSessionsCompanion::insert(s, source, "1.2");
    session.syncUpdatedAt = OptTime(at(6));
    const qint64 sessionId = t.db->insert(session);

    t.db->migrateStudentCourseData(source, s, target);

    const auto merged = t.db->getProgress(s, target, "1.2");
    QVERIFY(merged);
    QCOMPARE(merged->lit, true);
    // The percent and the question level come from the older target row, while the summary and the
    // stamp come from the newer source row.
    QCOMPARE(merged->litPercent, 66);
    QCOMPARE(merged->questionLevel, OptText(QStringLiteral("medium")));
    QCOMPARE(merged->summaryText, OptText(QStringLiteral("source summary")));
    // Conversion to local time keeps the same instant, so this is still 10:00 UTC.
    QCOMPARE(merged->updatedAt, at(10).toLocalTime());
    // "2.1" had no counterpart in the target, so it arrives with its own percent and its 8:00
    // stamp.
    const auto copied = t.db->getProgress(s, target, "2.1");
    QVERIFY(copied);
    QCOMPARE(copied->litPercent, 100);
    QCOMPARE(copied->updatedAt, at(8).toLocalTime());
    QCOMPARE(t.db->getProgress(s, target, AppDatabase::treeViewStateKey())->summaryText,
             OptText(QStringLiteral("{\"new\":1}")));
    QCOMPARE(count(*t.db, "SELECT count(*) AS n FROM progress_entries WHERE course_version_id = ?", {source}), 0);

    const auto moved = t.db->selectSingleRow<ChatSession>(QStringLiteral("id = ?"), {sessionId});
    QCOMPARE(moved->courseVersionId, target);
    QCOMPARE(moved->syncUpdatedAt, OptTime(at(6).toLocalTime()));
    const auto assignments = t.db->selectRows<StudentCourseAssignment>();
    QCOMPARE(assignments.size(), size_t(1));
    QCOMPARE(assignments.front().courseVersionId, target);
}

void TestCourseData::failedMoveLeavesNothingBehind()
{
    TempDatabase t;
    const qint64 s = t.db->createUser("s", "h", "student");
    const qint64 source = t.db->createCourseVersion(1, "Maths", std::nullopt, 1, "1 Intro");
    const qint64 target = t.db->createCourseVersion(1, "Maths", std::nullopt, 1, "1 Intro");
    fill(*t.db, s, source, 0);
    // The fill above supplies a session, so the trigger fires during the move. In SQLite,
    // RAISE(ABORT) undoes just the failing statement; earlier statements of the move disappear
    // only if the whole move is rolled back.
    t.db->customStatement(QStringLiteral("CREATE TRIGGER fail_move BEFORE UPDATE OF course_version_id ON chat_sessions "
                                         "BEGIN SELECT RAISE(ABORT, 'planted failure'); END"));
    const qint64 before = rowsOfCourse(*t.db, source);
    QVERIFY_THROWS_EXCEPTION(std::exception, t.db->migrateStudentCourseData(source, s, target));
    // Both sides are counted: a lower source or a target above 0 would reveal a half-finished
    // move.
    QCOMPARE(rowsOfCourse(*t.db, source), before);
    QCOMPARE(rowsOfCourse(*t.db, target), 0);

    // Now the removal of the version row itself fails, so dependent rows deleted earlier in the
    // same call have to come back.
    t.db->customStatement(QStringLiteral("CREATE TRIGGER fail_delete BEFORE DELETE ON course_versions "
                                         "BEGIN SELECT RAISE(ABORT, 'planted failure'); END"));
    QVERIFY_THROWS_EXCEPTION(std::exception, t.db->deleteCourseVersion(source));
    QCOMPARE(rowsOfCourse(*t.db, source), before);
}

// Runs the slots under a QCoreApplication without a GUI. The moc file is included below because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestCourseData)
#include "tst_course_data.moc"
