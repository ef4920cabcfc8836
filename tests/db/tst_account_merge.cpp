/*
 * Checks that two local user rows can be joined into one without losing or duplicating what they
 * own, both directly through mergeUsers and through the sign-in that leads to such a join. The
 * tests create users in a database of their own, attach data to them, run the merge or sign-in,
 * then compare the surviving row and count what refers to either id. Counting the same tables
 * before and after is what shows that rows moved rather than vanished. The last test makes the
 * merge fail near its end and expects the earlier state back.
 */
#include "db/app_database.h"
#include "security/password_hasher.h"
#include "security/pin_hasher.h"
#include "security/placeholder_markers.h"
#include "support/test_helpers.h"

#include <QtTest>

namespace {
// A UTC time on one fixed day, so that at(9) is earlier than at(10) whatever the time zone of the
// machine.
QDateTime at(int hour) { return QDateTime(QDate(2026, 3, 1), QTime(hour, 0), Qt::UTC); }

// The statement must name its result column n and return a row, because front() is read without a
// check. A count(*) without GROUP BY meets this even when nothing matches.
qint64 count(AppDatabase &db, const QString &sql, const QVariantList &args = {})
{
    return db.select(sql, args).front().readInt(QStringLiteral("n"));
}

// Gives a user one of everything a student or teacher can own.
void giveData(AppDatabase &db, qint64 userId, qint64 courseVersionId)
{
    db.assignStudent(courseVersionId, userId);
    db.setProgressLit(userId, courseVersionId, QStringLiteral("1.1"), true, 100);
    auto session = ChatSessionsCompanion::insert(userId, courseVersionId, QStringLiteral("1.1"));
    const qint64 sessionId = db.insert(session);
    db.insert(ChatMessagesCompanion::insert(sessionId, QStringLiteral("user"), QStringLiteral("hi")));
    // The user id goes into the hash so that calls made for different users differ in it. The same
    // user is then set as both student and teacher, so a merge has to rewrite two columns of this
    // one row.
    auto call = LlmCallsCompanion::insert(QStringLiteral("hash-%1").arg(userId), "learn_init", "p", "m", "b", "LIVE_RECORD");
    call.studentId = OptInt(userId);
    call.teacherId = OptInt(userId);
    db.insert(call);
    // Teacher 99 is nobody under test here. The template and the profile below belong to the user
    // through student_id alone.
    auto tpl = PromptTemplatesCompanion::insert(99, QStringLiteral("learn_init"), QStringLiteral("t"));
    tpl.studentId = OptInt(userId);
    db.insert(tpl);
    auto profile = StudentPromptProfilesCompanion::insert(99);
    profile.studentId = OptInt(userId);
    db.insert(profile);
}

// Sums the rows that name the user as student. After giveData for a new user this is 6, one per
// table listed. Chat messages are not counted, since they are inserted under a session id and not
// a user id, and teacher_id columns need a separate query.
qint64 ownedBy(AppDatabase &db, qint64 userId)
{
    qint64 n = 0;
    // A table name cannot be bound as an SQL parameter, so it is put into the text, while the user
    // id is bound.
    for (const char *table : {"student_course_assignments", "progress_entries", "chat_sessions", "llm_calls",
                              "prompt_templates", "student_prompt_profiles"})
        n += count(db, QStringLiteral("SELECT count(*) AS n FROM %1 WHERE student_id = ?").arg(table), {userId});
    return n;
}
} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data supplies the rows for
// the slot named before the suffix, so both must be renamed together.
class TestAccountMerge : public QObject {
    Q_OBJECT
private slots:
    void signInCreatesNormalisedUser();
    void signInJoinsPlaceholderIntoNamedUser_data();
    void signInJoinsPlaceholderIntoNamedUser();
    void signInKeepsLowerIdOfTwoRealUsers();
    void signInWithoutRemoteIdUsesNameOnly();
    void namesAreComparedExactly();
    void mergeWithEqualOrMissingIdsChangesNothing();
    void mergeJoinsProgressAndAssignments();
    void mergeMovesTeacherReferences_data();
    void mergeMovesTeacherReferences();
    void canonicalRole_data();
    void canonicalRole();
    void failedMergeLeavesNothingBehind();
};

void TestAccountMerge::signInCreatesNormalisedUser()
{
    TempDatabase t;
    const QString hash = PasswordHasher::make(QStringLiteral("pw"));
    const User u = t.db->upsertAuthenticatedUser(QStringLiteral("  Alice "), hash, QStringLiteral("student"), 7);
    QCOMPARE(u.username, QStringLiteral("alice"));
    QCOMPARE(u.remoteUserId, OptInt(7));
    QCOMPARE(u.teacherId, OptInt());
    QCOMPARE(u.role, QStringLiteral("student"));
    QVERIFY(PasswordHasher::verify(QStringLiteral("pw"), u.pinHash));
}

void TestAccountMerge::signInJoinsPlaceholderIntoNamedUser_data()
{
    QTest::addColumn<bool>("placeholderFirst");
    QTest::newRow("placeholder has the lower id") << true;
    QTest::newRow("placeholder has the higher id") << false;
}

void TestAccountMerge::signInJoinsPlaceholderIntoNamedUser()
{
    QFETCH(bool, placeholderFirst);
    TempDatabase t;
    // The placeholder is recognised by this hash in its pin field, so the row needs it as well as
    // the remote id.
    const QString marker = PinHasher::hash(QString::fromLatin1(PlaceholderMarkers::kRemoteStudent));
    qint64 placeholder = 0, alice = 0;
    // The ids follow the order of creation. Running both orders shows that the named user survives
    // even when the placeholder has the lower id, unlike the case of two real users.
    if (placeholderFirst) {
        placeholder = t.db->createUser("remote_7", marker, "student", 42, 7);
        alice = t.db->createUser("alice", "old", "student", 42);
    } else {
        alice = t.db->createUser("alice", "old", "student", 42);
        placeholder = t.db->createUser("remote_7", marker, "student", 42, 7);
    }
    const qint64 course = t.db->createCourseVersion(1, "Maths", std::nullopt, 1, "1 Intro");
    giveData(*t.db, placeholder, course);
    const qint64 before = ownedBy(*t.db, placeholder);
    QVERIFY(before >= 6);

    // The name finds alice and remote id 7 finds the placeholder, so this one call has to join two
    // rows.
    const User u = t.db->upsertAuthenticatedUser("alice", "newhash", "student", 7);
    QCOMPARE(u.id, alice);
    QCOMPARE(u.remoteUserId, OptInt(7));
    QCOMPARE(u.pinHash, QStringLiteral("newhash"));
    // Both rows had teacher 42, so the empty value comes from the sign-in and not from joining
    // them.
    QCOMPARE(u.teacherId, OptInt());
    QVERIFY(!t.db->getUserById(placeholder));
    QCOMPARE(ownedBy(*t.db, placeholder), 0);
    // Alice owned nothing before, so no rows collide and the full count must arrive.
    QCOMPARE(ownedBy(*t.db, alice), before);
    QCOMPARE(count(*t.db, "SELECT count(*) AS n FROM llm_calls WHERE teacher_id = ?", {placeholder}), 0);
    QCOMPARE(count(*t.db, "SELECT count(*) AS n FROM llm_calls WHERE teacher_id = ?", {alice}), 1);
}

// Neither row carries the placeholder marker, so the lower id is kept. The surviving row still
// takes the name, role and remote id of the sign-in, even if it was stored as bob_old.
void TestAccountMerge::signInKeepsLowerIdOfTwoRealUsers()
{
    TempDatabase t;
    const qint64 byRemote = t.db->createUser("bob_old", "h1", "student", std::nullopt, 9);
    const qint64 byName = t.db->createUser("bob", "h2", "student");
    const User u = t.db->upsertAuthenticatedUser("bob", "h3", "teacher", 9);
    QCOMPARE(u.id, std::min(byRemote, byName));
    QCOMPARE(u.username, QStringLiteral("bob"));
    QCOMPARE(u.role, QStringLiteral("teacher"));
    QCOMPARE(count(*t.db, "SELECT count(*) AS n FROM users"), 1);
}

void TestAccountMerge::signInWithoutRemoteIdUsesNameOnly()
{
    TempDatabase t;
    const qint64 id = t.db->createUser("carol", "h", "student", std::nullopt, 12);
    t.db->createUser("other", "h", "student", std::nullopt, 13);
    // Without a remote id only the folded name can match. The stored 12 must survive, as a missing
    // id does not erase a known one.
    const User u = t.db->upsertAuthenticatedUser("Carol", "h2", "student", std::nullopt);
    QCOMPARE(u.id, id);
    QCOMPARE(u.remoteUserId, OptInt(12));
    QCOMPARE(count(*t.db, "SELECT count(*) AS n FROM users"), 2);
}

// The sign-in name is lowered but the stored one is not, so a stored "Alice" does not match
// "alice" and a second user appears.
void TestAccountMerge::namesAreComparedExactly()
{
    TempDatabase t;
    t.db->createUser("Alice", "h", "student");
    const User u = t.db->upsertAuthenticatedUser("alice", "h2", "student", 5);
    QCOMPARE(u.username, QStringLiteral("alice"));
    QCOMPARE(count(*t.db, "SELECT count(*) AS n FROM users"), 2);
}

void TestAccountMerge::mergeWithEqualOrMissingIdsChangesNothing()
{
    TempDatabase t;
    const qint64 a = t.db->createUser("a", "h", "student");
    const qint64 course = t.db->createCourseVersion(1, "Maths", std::nullopt, 1, "1 Intro");
    giveData(*t.db, a, course);
    const qint64 before = ownedBy(*t.db, a);
    t.db->mergeUsers(a, a);
    t.db->mergeUsers(a, 999);
    // The kept id is the missing one here. Going ahead would move the rows to a user that does not
    // exist and delete their owner.
    t.db->mergeUsers(999, a);
    QVERIFY(t.db->getUserById(a));
    QCOMPARE(ownedBy(*t.db, a), before);
}

void TestAccountMerge::mergeJoinsProgressAndAssignments()
{
    TempDatabase t;
    const qint64 k = t.db->createUser("k", "h", "student");
    const qint64 d = t.db->createUser("d", "h", "student");
    const qint64 course = t.db->createCourseVersion(1, "Maths", std::nullopt, 1, "1 Intro");
    t.db->assignStudent(course, k);
    t.db->assignStudent(course, d);
    // Both users have progress on the same key of the same course, so the two rows must become
    // one. The values differ in each field to show which side supplied it.
    t.db->upsertProgressFromSync(k, course, "1.2", false, 66, QStringLiteral("medium"), QStringLiteral("kept summary"),
                                 std::nullopt, std::nullopt, at(9));
    t.db->upsertProgressFromSync(d, course, "1.2", true, 33, QStringLiteral("easy"), QStringLiteral("dropped summary"),
                                 QStringLiteral("raw"), true, at(10));

    t.db->mergeUsers(k, d);
    const auto rows = t.db->selectRows<ProgressEntry>(QStringLiteral("kp_key = '1.2'"));
    QCOMPARE(rows.size(), size_t(1));
    const ProgressEntry &p = rows.front();
    QCOMPARE(p.studentId, k);
    // The result is neither row as a whole: 66 and medium come from the kept user, while lit, the
    // summary and the time come from the dropped user's later row.
    QCOMPARE(p.lit, true);
    QCOMPARE(p.litPercent, 66);
    QCOMPARE(p.questionLevel, OptText(QStringLiteral("medium")));
    QCOMPARE(p.summaryText, OptText(QStringLiteral("dropped summary")));
    QCOMPARE(p.updatedAt, at(10).toLocalTime());
    // Both users were assigned to the course. One row in total, and that one under k, rules out
    // both a duplicate and a leftover.
    QCOMPARE(count(*t.db, "SELECT count(*) AS n FROM student_course_assignments"), 1);
    QCOMPARE(count(*t.db, "SELECT count(*) AS n FROM student_course_assignments WHERE student_id = ?", {k}), 1);
}

void TestAccountMerge::mergeMovesTeacherReferences_data()
{
    QTest::addColumn<qint64>("keptTeacher"); // 0: none
    QTest::addColumn<qint64>("droppedTeacher");
    QTest::addColumn<qint64>("teacher");
    QTest::newRow("kept has none: the dropped one's") << qint64(0) << qint64(77) << qint64(77);
    QTest::newRow("kept has one: it stays") << qint64(55) << qint64(77) << qint64(55);
    QTest::newRow("only kept has one") << qint64(55) << qint64(0) << qint64(55);
    QTest::newRow("neither has one") << qint64(0) << qint64(0) << qint64(0);
}

void TestAccountMerge::mergeMovesTeacherReferences()
{
    QFETCH(qint64, keptTeacher);
    QFETCH(qint64, droppedTeacher);
    QFETCH(qint64, teacher);
    // Turns the 0 of the data table into an empty optional, as the columns hold plain integers.
    const auto opt = [](qint64 v) { return v ? OptInt(v) : OptInt(); };
    TempDatabase t;
    const qint64 k = t.db->createUser("k", "h", "teacher_pending", opt(keptTeacher), std::nullopt);
    const qint64 d = t.db->createUser("d", "h", "teacher", opt(droppedTeacher), 31);
    // The dropped user is referred to as a teacher by a student, a course, a template, a profile
    // and a call, and these references must all follow to k.
    const qint64 student = t.db->createUser("s", "h", "student", d);
    const qint64 course = t.db->createCourseVersion(d, "Maths", std::nullopt, 1, "1 Intro");
    t.db->insert(PromptTemplatesCompanion::insert(d, "learn_init", "x"));
    t.db->insert(StudentPromptProfilesCompanion::insert(d));
    auto call = LlmCallsCompanion::insert(QStringLiteral("hash-d"), "learn_init", "p", "m", "b", "LIVE_RECORD");
    call.teacherId = OptInt(d);
    call.studentId = OptInt(student);
    t.db->insert(call);

    t.db->mergeUsers(k, d);
    const auto kept = t.db->getUserById(k);
    QVERIFY(kept);
    QCOMPARE(kept->role, QStringLiteral("teacher"));
    QCOMPARE(kept->teacherId, opt(teacher));
    QCOMPARE(kept->remoteUserId, OptInt(31)); // taken over without an index clash
    QCOMPARE(t.db->getUserById(student)->teacherId, OptInt(k));
    QCOMPARE(t.db->getCourseVersionById(course)->teacherId, k);
    QCOMPARE(count(*t.db, "SELECT count(*) AS n FROM prompt_templates WHERE teacher_id = ?", {k}), 1);
    QCOMPARE(count(*t.db, "SELECT count(*) AS n FROM student_prompt_profiles WHERE teacher_id = ?", {k}), 1);
    QCOMPARE(count(*t.db, "SELECT count(*) AS n FROM llm_calls WHERE teacher_id = ?", {k}), 1);
    QCOMPARE(count(*t.db, "SELECT count(*) AS n FROM llm_calls WHERE teacher_id = ?", {d}), 0);
    // The call's student is someone else and stays.
    QCOMPARE(count(*t.db, "SELECT count(*) AS n FROM llm_calls WHERE student_id = ?", {student}), 1);
}

// Roles are compared trimmed and in lower case, so " Student" equals "student " and a single space
// counts as empty. Otherwise admin and teacher win from either side, and a pending role is not
// replaced by student.
void TestAccountMerge::canonicalRole_data()
{
    QTest::addColumn<QString>("kept");
    QTest::addColumn<QString>("dropped");
    QTest::addColumn<QString>("role");
    QTest::newRow("equal after folding") << " Student" << "student " << "student";
    QTest::newRow("admin wins") << "student" << "ADMIN" << "admin";
    QTest::newRow("teacher wins over student") << "student" << "teacher" << "teacher";
    QTest::newRow("pending keeps kept") << "teacher_pending" << "student" << "teacher_pending";
    QTest::newRow("empty kept takes dropped") << " " << "teacher_rejected" << "teacher_rejected";
}

void TestAccountMerge::canonicalRole()
{
    QFETCH(QString, kept);
    QFETCH(QString, dropped);
    QFETCH(QString, role);
    QCOMPARE(AppDatabase::_preferCanonicalRole(kept, dropped), role);
}

void TestAccountMerge::failedMergeLeavesNothingBehind()
{
    TempDatabase t;
    const qint64 k = t.db->createUser("k", "h", "student");
    const qint64 d = t.db->createUser("d", "h", "student", std::nullopt, 5);
    const qint64 course = t.db->createCourseVersion(1, "Maths", std::nullopt, 1, "1 Intro");
    giveData(*t.db, d, course);
    const qint64 before = ownedBy(*t.db, d);
    // The last statement of the merge (the kept row's update) fails.
    t.db->customStatement(QStringLiteral("CREATE TRIGGER fail_update BEFORE UPDATE OF role ON users "
                                         "BEGIN SELECT RAISE(ABORT, 'planted failure'); END"));
    // The trigger fires on an update that sets role, even to the same value. RAISE(ABORT) undoes
    // only the failing statement, so the rows moved before it return only if the merge rolls back
    // its whole transaction.
    QVERIFY_THROWS_EXCEPTION(std::exception, t.db->mergeUsers(k, d));
    QVERIFY(t.db->getUserById(d));
    QCOMPARE(ownedBy(*t.db, d), before);
    QCOMPARE(ownedBy(*t.db, k), 0);

    // The same failure inside a sign-in undoes the sign-in as a whole.
    QVERIFY_THROWS_EXCEPTION(std::exception, t.db->upsertAuthenticatedUser("k", "new", "student", 5));
    // The trigger is still in place. Name k and remote id 5 find different rows, so the sign-in
    // has to merge, and its new hash must not outlive the failure.
    QCOMPARE(t.db->getUserById(k)->pinHash, QStringLiteral("h"));
    QVERIFY(t.db->getUserById(d));
    QCOMPARE(ownedBy(*t.db, d), before);
}

// Runs without a GUI application. The moc file is included because the Q_OBJECT class is defined
// in this source file and not in a header.
QTEST_GUILESS_MAIN(TestAccountMerge)
#include "tst_account_merge.moc"
