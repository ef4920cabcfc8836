/*
 * Runs the remote teacher and student identity services against temporary databases and checks
 * which local user row a remote id resolves to. The tests cover a placeholder row being created,
 * an existing teacher being renamed, an existing student being moved to another teacher, and a
 * call being refused with StateError. A data-driven test takes its inputs and expected result from
 * its _data slot, prepares the users, calls the service and compares the row that results. Each
 * test run opens its own TempDatabase, so user ids start from 1 again, and some expected strings
 * contain those ids.
 */
#include "core/errors.h"
#include "db/app_database.h"
#include "services/bundles/remote_student_identity_service.h"
#include "services/bundles/remote_teacher_identity_service.h"
#include "support/test_helpers.h"

#include <QtTest>

namespace {
// "name:role:teacher:remote:placeholder" of one user row.
QString describe(const User &u)
{
    // An unset teacher or remote id prints as "-", so a new teacher placeholder reads
    // "alice:teacher:-:42:p". The multi-argument arg() fills all places in one pass, so a "%1"
    // inside a username would not be expanded again.
    return QStringLiteral("%1:%2:%3:%4:%5")
        .arg(u.username, u.role, u.teacherId ? QString::number(*u.teacherId) : QStringLiteral("-"),
             u.remoteUserId ? QString::number(*u.remoteUserId) : QStringLiteral("-"),
             AppDatabase::_isPlaceholderUser(u) ? QStringLiteral("p") : QStringLiteral("real"));
}

// Loads the whole table to count it. The tests compare the count before and after a call to show
// that the call added no row.
qint64 countUsers(AppDatabase &db) { return qint64(db.selectRows<User>().size()); }
} // namespace

class TestRemoteIdentityServices : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs newPlaceholders() once per row of newPlaceholders_data(), pairing the two by
    // the _data suffix.
    void newPlaceholders_data();
    void newPlaceholders();
    void existingTeacherRename_data();
    void existingTeacherRename();
    void existingStudentMovesToTeacher();
    void refusals_data();
    void refusals();
};

// The expected column is in the format of describe(). Remote id 42 and, for students, local
// teacher 7 are fixed in the test body.
void TestRemoteIdentityServices::newPlaceholders_data()
{
    QTest::addColumn<bool>("teacher");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QStringList>("takenNames");
    QTest::addColumn<QString>("expected");

    // Both services trim the hint, but only the teacher service lower-cases it: "  Alice " gives
    // "alice" for a teacher and "Alice" for a student.
    QTest::newRow("teacher hint lower-cased") << true << "  Alice " << QStringList() << "alice:teacher:-:42:p";
    QTest::newRow("student hint keeps case") << false << "  Alice " << QStringList() << "Alice:student:7:42:p";
    QTest::newRow("teacher name taken") << true << "alice" << QStringList{"alice"} << "alice_1:teacher:-:42:p";
    // The suffix counts up from 1 to the first free name: "alice" and "alice_1" are taken, so the
    // result is "alice_2".
    QTest::newRow("teacher two taken") << true << "alice" << QStringList{"alice", "alice_1"} << "alice_2:teacher:-:42:p";
    QTest::newRow("student name taken") << false << "Bo" << QStringList{"Bo"} << "Bo_1:student:7:42:p";
    QTest::newRow("teacher without hint") << true << "" << QStringList() << "remote_teacher_42:teacher:-:42:p";
    // A hint of blanks alone trims to nothing and falls back to the generated name, just like an
    // empty one.
    QTest::newRow("teacher blank hint") << true << "   " << QStringList() << "remote_teacher_42:teacher:-:42:p";
    QTest::newRow("student without hint") << false << "" << QStringList() << "remote_student_42:student:7:42:p";
    // The generated name goes through the same search for a free suffix as a hint does.
    QTest::newRow("generated name taken") << true << "" << QStringList{"remote_teacher_42"}
                                          << "remote_teacher_42_1:teacher:-:42:p";
}

void TestRemoteIdentityServices::newPlaceholders()
{
    QFETCH(bool, teacher);
    QFETCH(QString, hint);
    QFETCH(QStringList, takenNames);
    QFETCH(QString, expected);

    TempDatabase temp;
    AppDatabase &db = *temp.db;
    const qint64 localTeacher = db.createUser(QStringLiteral("t7"), QStringLiteral("h"), QStringLiteral("teacher"));
    // The filler loop counts on this user having id 1; a mismatch ends the test here rather than
    // in a puzzling string comparison later.
    QCOMPARE(localTeacher, 1);
    // Make the local teacher's id 7 by filling ids 2..6.
    for (int i = 2; i <= 6; ++i)
        db.createUser(QStringLiteral("filler%1").arg(i), QStringLiteral("h"), QStringLiteral("student"));
    // Ids 1 to 6 are used up, so this user gets 7, the teacher id named in the expected student
    // strings.
    const qint64 teacher7 = db.createUser(QStringLiteral("teacher7"), QStringLiteral("h"), QStringLiteral("teacher"));
    QCOMPARE(teacher7, 7);
    // The holders of the taken names get remote ids 900, 901 and so on, so only their names can
    // clash and the lookup of 42 does not find them. They are students even in teacher rows, so a
    // name counts as taken whatever the holder's role.
    for (const QString &name : takenNames)
        db.createUser(name, QStringLiteral("h"), QStringLiteral("student"), std::nullopt, 900 + takenNames.indexOf(name));

    qint64 id = 0;
    if (teacher)
        id = RemoteTeacherIdentityService().resolveOrCreateLocalTeacherId(db, 42, hint);
    else
        id = RemoteStudentIdentityService().resolveOrCreateLocalStudentId(db, 42, 7, hint);
    QCOMPARE(describe(*db.getUserById(id)), expected);
    // The same remote id again finds that row and creates nothing.
    const qint64 users = countUsers(db);
    // The teacher is looked up without a hint this time, which must still find the row by its
    // remote id.
    const qint64 again = teacher ? RemoteTeacherIdentityService().resolveOrCreateLocalTeacherId(db, 42)
                                 : RemoteStudentIdentityService().resolveOrCreateLocalStudentId(db, 42, 7, hint);
    QCOMPARE(again, id);
    QCOMPARE(countUsers(db), users);
}

// Only a name of the generated form gives way to a hint. The row keeps its id, and expected holds
// the username alone.
void TestRemoteIdentityServices::existingTeacherRename_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QStringList>("others");
    QTest::addColumn<QString>("expected");

    QTest::newRow("generated name takes hint") << "remote_teacher_42" << "Bob" << QStringList() << "bob";
    QTest::newRow("generated with suffix") << "remote_teacher_42_3" << "bob" << QStringList() << "bob";
    QTest::newRow("chosen name kept") << "carol" << "bob" << QStringList() << "carol";
    // The row's own name must not count as taken, or this row would end up as
    // "remote_teacher_42_1".
    QTest::newRow("hint equals name") << "remote_teacher_42" << "remote_teacher_42" << QStringList()
                                      << "remote_teacher_42";
    QTest::newRow("no hint") << "remote_teacher_42" << "" << QStringList() << "remote_teacher_42";
    QTest::newRow("hint taken by another") << "remote_teacher_42" << "bob" << QStringList{"bob"} << "bob_1";
    // The prefix alone does not make a name generated: "x" stands where the number belongs, so the
    // name is kept.
    QTest::newRow("not quite generated") << "remote_teacher_x" << "bob" << QStringList() << "remote_teacher_x";
}

void TestRemoteIdentityServices::existingTeacherRename()
{
    QFETCH(QString, current);
    QFETCH(QString, hint);
    QFETCH(QStringList, others);
    QFETCH(QString, expected);

    TempDatabase temp;
    AppDatabase &db = *temp.db;
    // These users are created first, so they already hold their names when the service looks for a
    // free one.
    for (const QString &name : others)
        db.createUser(name, QStringLiteral("h"), QStringLiteral("teacher"));
    // Every row, "carol" included, has the placeholder hash, so the name alone decides between
    // renaming and keeping.
    const qint64 id = db.createUser(current, AppDatabase::_remoteTeacherPlaceholderPinHash(), QStringLiteral("teacher"),
                                    std::nullopt, 42);
    QCOMPARE(RemoteTeacherIdentityService().resolveOrCreateLocalTeacherId(db, 42, hint), id);
    QCOMPARE(db.getUserById(id)->username, expected);
}

// An existing student is found by remote id and only the teacher changes: the hint "Other" does
// not replace "Sam".
void TestRemoteIdentityServices::existingStudentMovesToTeacher()
{
    TempDatabase temp;
    AppDatabase &db = *temp.db;
    const qint64 teacher7 = db.createUser(QStringLiteral("t7"), QStringLiteral("h"), QStringLiteral("teacher"));
    const qint64 teacher9 = db.createUser(QStringLiteral("t9"), QStringLiteral("h"), QStringLiteral("teacher"));
    const qint64 student = db.createUser(QStringLiteral("Sam"), QStringLiteral("h"), QStringLiteral("student"),
                                         teacher7, 42);
    // Remote id 43 keeps this student apart from Sam, so the two lookups cannot meet.
    const qint64 orphan = db.createUser(QStringLiteral("Olu"), QStringLiteral("h"), QStringLiteral("student"),
                                        std::nullopt, 43);
    const RemoteStudentIdentityService students;
    QCOMPARE(students.resolveOrCreateLocalStudentId(db, 42, teacher9, QStringLiteral("Other")), student);
    QCOMPARE(describe(*db.getUserById(student)), QStringLiteral("Sam:student:%1:42:real").arg(teacher9));
    // A student without a teacher counts as assigned elsewhere.
    QCOMPARE(students.resolveOrCreateLocalStudentId(db, 43, teacher9, QString()), orphan);
    QCOMPARE(db.getUserById(orphan)->teacherId, teacher9);
}

void TestRemoteIdentityServices::refusals_data()
{
    QTest::addColumn<bool>("teacher");
    QTest::addColumn<qint64>("remoteId");
    QTest::addColumn<QString>("existingRole"); // of the user holding remote id 5, "" for none
    QTest::addColumn<QString>("message");

    QTest::newRow("teacher id 0") << true << qint64(0) << ""
                                  << "Remote teacher id must be positive for marketplace enrollment sync.";
    QTest::newRow("teacher id negative") << true << qint64(-3) << ""
                                         << "Remote teacher id must be positive for marketplace enrollment sync.";
    QTest::newRow("student id 0") << false << qint64(0) << ""
                                  << "Remote student id must be positive for prompt metadata sync.";
    // The message names local user 1 because the holder of remote id 5 is the first user in a
    // fresh database.
    QTest::newRow("teacher id on admin") << true << qint64(5) << "admin"
                                         << "Remote teacher id 5 maps to non-teacher local user 1 (admin).";
    // The role has to be exactly "teacher"; a pending teacher is refused like any other role.
    QTest::newRow("teacher id on pending teacher")
        << true << qint64(5) << "teacher_pending"
        << "Remote teacher id 5 maps to non-teacher local user 1 (teacher_pending).";
    QTest::newRow("teacher id on student") << true << qint64(5) << "student"
                                           << "Remote teacher id 5 maps to non-teacher local user 1 (student).";
    QTest::newRow("student id on teacher") << false << qint64(5) << "teacher"
                                           << "Remote student id 5 maps to non-student local user 1 (teacher).";
}

void TestRemoteIdentityServices::refusals()
{
    QFETCH(bool, teacher);
    QFETCH(qint64, remoteId);
    QFETCH(QString, existingRole);
    QFETCH(QString, message);

    TempDatabase temp;
    AppDatabase &db = *temp.db;
    // An empty role leaves remote id 5 without a holder, for the rows that fail on the id itself.
    if (!existingRole.isEmpty())
        QCOMPARE(db.createUser(QStringLiteral("someone"), QStringLiteral("h"), existingRole, std::nullopt, 5), 1);
    const qint64 before = countUsers(db);
    try {
        if (teacher)
            RemoteTeacherIdentityService().resolveOrCreateLocalTeacherId(db, remoteId, QStringLiteral("hint"));
        else
            RemoteStudentIdentityService().resolveOrCreateLocalStudentId(db, remoteId, 1, QStringLiteral("hint"));
        // Reached only if the call returned normally; a StateError jumps past it to the message
        // check.
        QFAIL("no error");
    } catch (const StateError &e) {
        QCOMPARE(e.message(), message);
    }
    // A refusal must leave the table as it was: no row added, and the existing user not renamed to
    // "hint".
    QCOMPARE(countUsers(db), before);
    if (!existingRole.isEmpty())
        QCOMPARE(db.getUserById(1)->username, QStringLiteral("someone"));
}

QTEST_GUILESS_MAIN(TestRemoteIdentityServices)
#include "tst_remote_identity_services.moc"
