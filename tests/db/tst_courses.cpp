/*
 * Checks how course versions, their nodes, student assignments and links to remote courses are
 * stored, looked up and watched. The watch tests share one rhythm: subscribe, drain the event loop
 * to receive the first result, write, drain again, then compare the number of deliveries. Without
 * the drain a write would not yet have reached the recorder, and writes made between two drains
 * can arrive as one delivery. Tables a query does not depend on are written too, to show that they
 * cause no delivery.
 */
#include "db/app_database.h"
#include "support/test_helpers.h"
#include "watch_recorder.h"

#include <QtTest>

namespace {
// Creates a version with no source path and an empty textbook text, for tests that care just about
// its id, teacher and subject.
qint64 course(AppDatabase &db, qint64 teacher, const QString &subject)
{
    return db.createCourseVersion(teacher, subject, std::nullopt, 1, QString());
}

qint64 user(AppDatabase &db, const QString &name, const QString &role = QStringLiteral("student"))
{
    return db.createUser(name, QStringLiteral("h"), role);
}

// Sorted, so comparisons check which versions are present and do not depend on the order the query
// returned.
QList<qint64> ids(const std::vector<CourseVersion> &rows)
{
    QList<qint64> out;
    for (const auto &r : rows)
        out << r.id;
    std::sort(out.begin(), out.end());
    return out;
}

// Gives each link as "version-remote" in id order, the same form as the steps and expected lists
// of the link test.
QStringList links(AppDatabase &db)
{
    QStringList out;
    for (const auto &l : db.selectRows<CourseRemoteLink>({}, {}, QStringLiteral("ORDER BY id")))
        out << QStringLiteral("%1-%2").arg(l.courseVersionId).arg(l.remoteCourseId);
    return out;
}
} // namespace

// Slots ending in _data supply rows for the slot of the same name; Qt Test runs that slot once per
// row, and each run builds its own database.
class TestCourses : public QObject {
    Q_OBJECT
private slots:
    // course versions and nodes
    void createCourseVersionStoresTextsAndTreeDefaults();
    void updatesStampUpdatedAt_data();
    void updatesStampUpdatedAt();
    void watchCourseVersionsListsOnlyTheTeachersVersions();
    void getCourseNodesOrderedByIndex();
    void getCourseNodeByKeyComparesExactly_data();
    void getCourseNodeByKeyComparesExactly();
    void nodeKeysAreUniquePerVersionOnly();
    // assignments
    void assignStudentTwiceKeepsFirstAssignment();
    void watchAssignedCoursesFollowsBothTables();
    void watchCourseStudentTreesOrderAndMembership();
    void watchCourseStudentTreesRereadsOnItsTables();
    // remote links
    void upsertCourseRemoteLinkKeepsOneToOne_data();
    void upsertCourseRemoteLinkKeepsOneToOne();
    void getAssignedRemoteCoursesForStudent();
};

void TestCourses::createCourseVersionStoresTextsAndTreeDefaults()
{
    TempDatabase t;
    // The second of slack on both sides tolerates a stamp stored in whole seconds: 12:00:05.7 read
    // back as 12:00:05 is still later than 12:00:04.7.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    const qint64 id = t.db->createCourseVersion(3, QStringLiteral(" Algebra "), std::nullopt, 2,
                                                QStringLiteral("1 Numbers\n1.1 Counting"));
    const auto v = t.db->getCourseVersionById(id);
    QVERIFY(v);
    QCOMPARE(v->teacherId, 3);
    // The blanks around the subject come back unchanged, so the database layer must not trim it.
    QCOMPARE(v->subject, QStringLiteral(" Algebra "));
    // An absent path is read back as no value, not as an empty text.
    QCOMPARE(v->sourcePath, OptText());
    QCOMPARE(v->granularity, 2);
    QCOMPARE(v->textbookText, QStringLiteral("1 Numbers\n1.1 Counting"));
    QCOMPARE(v->treeGenStatus, QStringLiteral("pending"));
    QCOMPARE(v->treeGenValid, false);
    QCOMPARE(v->treeGenRawResponse, OptText());
    QCOMPARE(v->treeGenParseError, OptText());
    // A new version has no update time. The update test relies on this to tell a touched row from
    // an untouched one.
    QCOMPARE(v->updatedAt, OptTime());
    QVERIFY(v->createdAt >= before && v->createdAt <= QDateTime::currentDateTime().addSecs(1));

    const qint64 withPath = t.db->createCourseVersion(3, QStringLiteral("B"), QStringLiteral("C:/courses/b "), 1, QString());
    QCOMPARE(t.db->getCourseVersionById(withPath)->sourcePath, OptText(QStringLiteral("C:/courses/b ")));
    // withPath is the newest id, so the next number belongs to no row and the lookup must come
    // back empty.
    QVERIFY(!t.db->getCourseVersionById(withPath + 1));
}

// Crosses the two update methods with a changed and an unchanged value, giving four runs.
void TestCourses::updatesStampUpdatedAt_data()
{
    QTest::addColumn<bool>("subject");  // which of the two updates
    QTest::addColumn<bool>("sameValue");
    QTest::newRow("subject") << true << false;
    QTest::newRow("subject unchanged") << true << true;
    QTest::newRow("teacher") << false << false;
    QTest::newRow("teacher unchanged") << false << true;
}

void TestCourses::updatesStampUpdatedAt()
{
    QFETCH(bool, subject);
    QFETCH(bool, sameValue);
    TempDatabase t;
    const qint64 id = course(*t.db, 3, QStringLiteral("Maths"));
    // A second version of the same teacher, there to reveal an update that touches more than the
    // requested row.
    const qint64 other = course(*t.db, 3, QStringLiteral("Other"));
    WatchRecorder<std::vector<CourseVersion>> rec(t.db->watchCourseVersions(3));
    drainEvents();
    QCOMPARE(rec.count(), 1);

    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    // The result is the number of rows matched, not of values that differ, so writing "Maths" over
    // "Maths" still gives 1.
    const int changed = subject ? t.db->updateCourseVersionSubject(id, sameValue ? QStringLiteral("Maths") : QStringLiteral(" Physics"))
                                : t.db->updateCourseVersionTeacherId(id, sameValue ? 3 : 4);
    QCOMPARE(changed, 1);
    const auto v = t.db->getCourseVersionById(id);
    QVERIFY(v->updatedAt && *v->updatedAt >= before);
    // Each run may alter one field at most. In the row "teacher" the teacher becomes 4 and the
    // subject stays "Maths"; in "subject" the subject becomes " Physics", blank included, and the
    // teacher stays 3.
    QCOMPARE(v->subject, subject && !sameValue ? QStringLiteral(" Physics") : QStringLiteral("Maths"));
    QCOMPARE(v->teacherId, !subject && !sameValue ? 4 : 3);
    QCOMPARE(t.db->getCourseVersionById(other)->updatedAt, OptTime());
    // Watchers hear of the write even when the value did not change.
    drainEvents();
    QCOMPARE(rec.count(), 2);

    // other + 10 is beyond the ids created here, so the update matches nothing and reports 0
    // instead of throwing.
    const int none = subject ? t.db->updateCourseVersionSubject(other + 10, QStringLiteral("X"))
                             : t.db->updateCourseVersionTeacherId(other + 10, 9);
    QCOMPARE(none, 0);
}

void TestCourses::watchCourseVersionsListsOnlyTheTeachersVersions()
{
    TempDatabase t;
    WatchRecorder<std::vector<CourseVersion>> rec(t.db->watchCourseVersions(3));
    drainEvents();
    // A new watcher gets a first result even when there is nothing to list, so a consumer can tell
    // an empty list from one that has not loaded.
    QCOMPARE(rec.count(), 1);
    QVERIFY(rec.last().empty());

    const qint64 mine = course(*t.db, 3, QStringLiteral("Maths"));
    course(*t.db, 4, QStringLiteral("Not mine"));
    drainEvents();
    QCOMPARE(ids(rec.last()), QList<qint64>{mine});
    // The count so far serves as the baseline; what matters is that the writes below do not raise
    // it.
    const int afterCreate = rec.count();

    // Nodes, users and assignments are other tables.
    t.db->insert(CourseNodesCompanion::insert(mine, QStringLiteral("1"), QStringLiteral("t"), QStringLiteral("d"), 0));
    user(*t.db, QStringLiteral("s"));
    t.db->assignStudent(mine, 1);
    drainEvents();
    QCOMPARE(rec.count(), afterCreate);

    QCOMPARE(ids(t.db->getCourseVersionsForTeacher(3)), QList<qint64>{mine});
    QVERIFY(t.db->getCourseVersionsForTeacher(5).empty());
}

// Rows go in with indexes 2, 0, 1, so insertion order would give c, a, b and only sorting by index
// gives a, b, c. The node of the other version has index 1 and would appear as "x" if the version
// filter were lost.
void TestCourses::getCourseNodesOrderedByIndex()
{
    TempDatabase t;
    const qint64 cv = course(*t.db, 1, QStringLiteral("c"));
    const qint64 other = course(*t.db, 1, QStringLiteral("d"));
    t.db->insert(CourseNodesCompanion::insert(cv, QStringLiteral("1.2"), QStringLiteral("c"), QStringLiteral("c"), 2));
    t.db->insert(CourseNodesCompanion::insert(cv, QStringLiteral("1"), QStringLiteral("a"), QStringLiteral("a"), 0));
    t.db->insert(CourseNodesCompanion::insert(other, QStringLiteral("9"), QStringLiteral("x"), QStringLiteral("x"), 1));
    t.db->insert(CourseNodesCompanion::insert(cv, QStringLiteral("1.1"), QStringLiteral("b"), QStringLiteral("b"), 1));

    QStringList titles;
    for (const auto &n : t.db->getCourseNodes(cv))
        titles << n.title;
    QCOMPARE(titles, (QStringList{"a", "b", "c"}));
    QVERIFY(t.db->getCourseNodes(other + 1).empty());
}

// The lookup asks for "1.2" in each run. The rows vary the stored key, so trimming or prefix
// matching would turn one of the false cases into a hit.
void TestCourses::getCourseNodeByKeyComparesExactly_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("found");
    QTest::newRow("same key") << "1.2" << true;
    QTest::newRow("leading blank") << " 1.2" << false;
    QTest::newRow("trailing blank") << "1.2 " << false;
    QTest::newRow("longer key") << "1.2.1" << false;
}

void TestCourses::getCourseNodeByKeyComparesExactly()
{
    QFETCH(QString, stored);
    QFETCH(bool, found);
    TempDatabase t;
    const qint64 cv = course(*t.db, 1, QStringLiteral("c"));
    const qint64 other = course(*t.db, 1, QStringLiteral("d"));
    t.db->insert(CourseNodesCompanion::insert(cv, stored, QStringLiteral("Title"), QStringLiteral("d"), 0));
    const auto node = t.db->getCourseNodeByKey(cv, QStringLiteral("1.2"));
    QCOMPARE(bool(node), found);
    if (node)
        QCOMPARE(node->title, QStringLiteral("Title"));
    // Uses the key exactly as stored, so the version id alone makes this lookup fail.
    QVERIFY(!t.db->getCourseNodeByKey(other, stored));
}

// The pair of version and key has to be unique: "1.2" a second time in a throws even with another
// title and index, while the same key in b is accepted.
void TestCourses::nodeKeysAreUniquePerVersionOnly()
{
    TempDatabase t;
    const qint64 a = course(*t.db, 1, QStringLiteral("a"));
    const qint64 b = course(*t.db, 1, QStringLiteral("b"));
    t.db->insert(CourseNodesCompanion::insert(a, QStringLiteral("1.2"), QStringLiteral("t"), QStringLiteral("d"), 0));
    QVERIFY_THROWS_EXCEPTION(std::exception, t.db->insert(CourseNodesCompanion::insert(
                                                 a, QStringLiteral("1.2"), QStringLiteral("t2"), QStringLiteral("d"), 1)));
    t.db->insert(CourseNodesCompanion::insert(b, QStringLiteral("1.2"), QStringLiteral("t"), QStringLiteral("d"), 0));
    // Edges carry no key of their own: the same link twice is kept twice.
    t.db->insert(CourseEdgesCompanion::insert(a, QStringLiteral("1"), QStringLiteral("1.2")));
    t.db->insert(CourseEdgesCompanion::insert(a, QStringLiteral("1"), QStringLiteral("1.2")));
    QCOMPARE(t.db->selectRows<CourseEdge>().size(), size_t(2));
}

// Ids 7 and 8 have no user rows in this test; assignments are stored and returned all the same.
void TestCourses::assignStudentTwiceKeepsFirstAssignment()
{
    TempDatabase t;
    const qint64 cv = course(*t.db, 1, QStringLiteral("c"));
    const qint64 other = course(*t.db, 1, QStringLiteral("d"));
    t.db->assignStudent(cv, 7);
    // Moves the only assignment so far back to second 1000, so that a repeated assign which
    // replaced or restamped the row would show a current time.
    t.db->customStatement(QStringLiteral("UPDATE student_course_assignments SET assigned_at = 1000"));
    t.db->assignStudent(cv, 7);
    t.db->assignStudent(cv, 8);
    t.db->assignStudent(other, 7);

    const auto rows = t.db->getAssignmentsForCourse(cv);
    QCOMPARE(rows.size(), size_t(2));
    // Student 7 must keep the old stamp and student 8 must have a current one, which also shows
    // that the early return for a known pair does not block new students.
    for (const auto &r : rows) {
        QCOMPARE(r.courseVersionId, cv);
        if (r.studentId == 7)
            QCOMPARE(r.assignedAt.toSecsSinceEpoch(), 1000);
        else
            QVERIFY(r.assignedAt.toSecsSinceEpoch() > 1000);
    }
    QVERIFY(t.db->getAssignmentsForCourse(other + 1).empty());
}

// The result depends on assignments and on course versions, so a write to either must cause a
// delivery, while a progress write must not.
void TestCourses::watchAssignedCoursesFollowsBothTables()
{
    TempDatabase t;
    const qint64 a = course(*t.db, 1, QStringLiteral("a"));
    const qint64 b = course(*t.db, 2, QStringLiteral("b"));
    t.db->assignStudent(b, 99); // someone else's assignment

    WatchRecorder<std::vector<CourseVersion>> rec(t.db->watchAssignedCourses(7));
    drainEvents();
    QCOMPARE(rec.count(), 1);
    QVERIFY(rec.last().empty());

    t.db->assignStudent(a, 7);
    t.db->assignStudent(b, 7);
    drainEvents();
    // Two assignments were written before the events were drained, yet they raise the count just
    // from 1 to 2.
    QCOMPARE(rec.count(), 2);
    QCOMPARE(ids(rec.last()), (QList<qint64>{a, b}));
    // Full rows, read from the course version's own columns.
    for (const auto &v : rec.last())
        QCOMPARE(v, *t.db->getCourseVersionById(v.id));

    // A rename leaves the assignments alone, so this delivery comes from the course version table.
    t.db->updateCourseVersionSubject(a, QStringLiteral("renamed"));
    drainEvents();
    QCOMPARE(rec.count(), 3);

    t.db->setProgressLit(7, a, QStringLiteral("1"), true, 100);
    drainEvents();
    QCOMPARE(rec.count(), 3);
    QCOMPARE(ids(t.db->getAssignedCoursesForStudent(7)), (QList<qint64>{a, b}));
}

// Only pairs of an existing student and a course of this teacher may appear. The seeds include one
// counterexample for each reason a pair is left out.
void TestCourses::watchCourseStudentTreesOrderAndMembership()
{
    TempDatabase t;
    const qint64 teacher = user(*t.db, QStringLiteral("teach"), QStringLiteral("teacher"));
    // "alice" before "Bob" only without regard to case; byte order puts "Bob" first.
    const qint64 bob = user(*t.db, QStringLiteral("Bob"));
    const qint64 alice = user(*t.db, QStringLiteral("alice"));
    const qint64 chem = course(*t.db, teacher, QStringLiteral("chemistry"));
    const qint64 bio = course(*t.db, teacher, QStringLiteral("Biology"));
    const qint64 alg = course(*t.db, teacher, QStringLiteral("algebra"));
    // Belongs to another teacher and sorts before the other subjects, so it would take first place
    // in the list if the teacher filter failed.
    const qint64 foreign = course(*t.db, teacher + 100, QStringLiteral("aaa"));
    // Has no student and so yields no pair: courses without assignments are not listed with an
    // empty student.
    course(*t.db, teacher, QStringLiteral("unassigned"));
    t.db->assignStudent(chem, bob);
    t.db->assignStudent(bio, bob);
    t.db->assignStudent(alg, bob);
    t.db->assignStudent(alg, alice);
    t.db->assignStudent(foreign, alice);
    t.db->assignStudent(bio, 555); // no such user

    WatchRecorder<std::vector<CourseStudentTreeInfo>> rec(t.db->watchCourseStudentTrees(teacher));
    drainEvents();
    QCOMPARE(rec.count(), 1);
    QStringList pairs;
    for (const auto &p : rec.last())
        pairs << QStringLiteral("%1/%2").arg(p.courseSubject, p.studentUsername);
    // Sorted by subject, then by username, both without regard to case. Byte order would put
    // "Biology" before "algebra" and "Bob" before "alice".
    QCOMPARE(pairs, (QStringList{"algebra/alice", "algebra/Bob", "Biology/Bob", "chemistry/Bob"}));
    // The text pairs above leave out the ids, so the first entry is compared whole to check that
    // ids and names belong together.
    const CourseStudentTreeInfo first{alg, QStringLiteral("algebra"), alice, QStringLiteral("alice")};
    QCOMPARE(rec.last().front(), first);
}

// Writes to the users, the versions and the assignments in turn, then to tables the list does not
// use, and follows the count through 2, 3 and 4.
void TestCourses::watchCourseStudentTreesRereadsOnItsTables()
{
    TempDatabase t;
    const qint64 teacher = user(*t.db, QStringLiteral("teach"), QStringLiteral("teacher"));
    const qint64 bob = user(*t.db, QStringLiteral("bob"));
    const qint64 cv = course(*t.db, teacher, QStringLiteral("Maths"));
    t.db->assignStudent(cv, bob);

    WatchRecorder<std::vector<CourseStudentTreeInfo>> rec(t.db->watchCourseStudentTrees(teacher));
    drainEvents();
    QCOMPARE(rec.count(), 1);

    t.db->updateUsername(bob, QStringLiteral("robert"));
    drainEvents();
    QCOMPARE(rec.count(), 2);
    QCOMPARE(rec.last().front().studentUsername, QStringLiteral("robert"));

    t.db->updateCourseVersionSubject(cv, QStringLiteral("Algebra"));
    drainEvents();
    QCOMPARE(rec.count(), 3);
    QCOMPARE(rec.last().front().courseSubject, QStringLiteral("Algebra"));

    // Creating the course and assigning it happen before one drain and count as a single delivery;
    // the new pair brings the list to two.
    t.db->assignStudent(course(*t.db, teacher, QStringLiteral("Art")), bob);
    drainEvents();
    QCOMPARE(rec.count(), 4);
    QCOMPARE(rec.last().size(), size_t(2));

    // Progress and remote links do not feed this list, so both writes leave the count at 4.
    t.db->setProgressLit(bob, cv, QStringLiteral("1"), true, 100);
    t.db->upsertCourseRemoteLink(cv, 40);
    drainEvents();
    QCOMPARE(rec.count(), 4);
}

// A version has at most one remote course and a remote course at most one version, so a new link
// must clear older links on either side.
void TestCourses::upsertCourseRemoteLinkKeepsOneToOne_data()
{
    // Each step links "version-remote"; the table is read back in id order.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("version moves to another remote course") << QStringList{"5-40", "5-41"} << QStringList{"5-41"};
    QTest::newRow("remote course moves to another version") << QStringList{"5-40", "6-40"} << QStringList{"6-40"};
    // 5-41 clashes with 5-40 through the version and with 6-41 through the remote course; both go
    // and one link is left.
    QTest::newRow("new link displaces two older ones") << QStringList{"5-40", "6-41", "5-41"} << QStringList{"5-41"};
    QTest::newRow("unrelated links stay") << QStringList{"5-40", "6-41"} << QStringList{"5-40", "6-41"};
    QTest::newRow("same pair again") << QStringList{"5-40", "5-40"} << QStringList{"5-40"};
}

void TestCourses::upsertCourseRemoteLinkKeepsOneToOne()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);
    TempDatabase t;
    for (const QString &step : steps) {
        const QStringList p = step.split(u'-');
        // Links are keyed by bare numbers here: no course version 5 or 6 is created, and the
        // upsert works without it.
        t.db->upsertCourseRemoteLink(p[0].toLongLong(), p[1].toLongLong());
    }
    QCOMPARE(links(*t.db), expected);

    // The lookups agree with the table both ways.
    for (const QString &step : steps) {
        const QStringList p = step.split(u'-');
        const qint64 version = p[0].toLongLong();
        const qint64 remote = p[1].toLongLong();
        // A step still counts as linked only if it is in the expected table. After 5-40 and 5-41,
        // version 5 answers 41, so the check for 5-40 expects false and the one for 5-41 expects
        // true.
        const bool linked = expected.contains(step);
        QCOMPARE(t.db->getRemoteCourseId(version) == OptInt(remote), linked);
        QCOMPARE(t.db->getCourseVersionIdForRemoteCourse(remote) == OptInt(version), linked);
    }
    // An id that was never linked gives an empty optional in both directions, not 0.
    QCOMPARE(t.db->getRemoteCourseId(99), OptInt());
    QCOMPARE(t.db->getCourseVersionIdForRemoteCourse(99), OptInt());
    // A repeated pair is a new row (fresh id), never a duplicate.
    if (steps.size() == 2 && steps[0] == steps[1])
        QCOMPARE(t.db->selectRows<CourseRemoteLink>().front().id, 2);
}

// A course is listed only if it is both assigned to the student and linked to a remote course; the
// seeds contain one course that fails each condition.
void TestCourses::getAssignedRemoteCoursesForStudent()
{
    TempDatabase t;
    const qint64 chem = course(*t.db, 1, QStringLiteral("chemistry"));
    const qint64 bio = course(*t.db, 1, QStringLiteral("Biology"));
    const qint64 alg = course(*t.db, 1, QStringLiteral("algebra"));
    // Assigned to student 7 but never linked, so there is no remote id to report and the course is
    // left out.
    const qint64 unlinked = course(*t.db, 1, QStringLiteral("art"));
    // Linked, but assigned to student 8 only. Its subject would sort first, so a lost student
    // filter would change the front of the list.
    const qint64 notAssigned = course(*t.db, 1, QStringLiteral("aaa"));
    for (qint64 cv : {chem, bio, alg, unlinked})
        t.db->assignStudent(cv, 7);
    t.db->assignStudent(notAssigned, 8);
    t.db->upsertCourseRemoteLink(chem, 30);
    t.db->upsertCourseRemoteLink(bio, 20);
    t.db->upsertCourseRemoteLink(alg, 10);
    t.db->upsertCourseRemoteLink(notAssigned, 50);

    const auto list = t.db->getAssignedRemoteCoursesForStudent(7);
    // Ordered by subject without regard to case: algebra, Biology, chemistry. The versions were
    // created in the reverse order, so id order would not match.
    const std::vector<AssignedRemoteCourseInfo> expected{{alg, 10}, {bio, 20}, {chem, 30}};
    QVERIFY(list == expected);
    QVERIFY(t.db->getAssignedRemoteCoursesForStudent(9).empty());
}

// The application object created here provides the event handling that the watch tests drain.
QTEST_GUILESS_MAIN(TestCourses)
#include "tst_courses.moc"
