/*
 * Tests how the database creates, finds, changes and watches users, and how it recognises a
 * placeholder by its hash. Tests that need stored users fill a fresh TempDatabase through
 * createUser, call one operation and read the rows back. Slots ending in _data supply the rows for
 * the test of the same name, which runs once for each row. The watch test also needs drainEvents
 * after its writes, because it counts deliveries to a WatchRecorder.
 */
#include "db/app_database.h"
#include "security/password_hasher.h"
#include "security/pin_hasher.h"
#include "security/placeholder_markers.h"
#include "support/test_helpers.h"
#include "watch_recorder.h"

#include <QtTest>

namespace {
// Puts a user into one line that can be compared with the expected lists, such as
// "admin:admin:new:-:100". The hash is reduced to new or old because its text is not known when
// the rows are written, and a dash stands for an empty id.
QString describe(const User &u, const QString &newHash)
{
    // The arg call with several strings fills all places in one pass, so a percent sign in a user
    // name is not taken for a place.
    return QStringLiteral("%1:%2:%3:%4:%5")
        .arg(u.username, u.role, u.pinHash == newHash ? QStringLiteral("new") : QStringLiteral("old"),
             u.teacherId ? QString::number(*u.teacherId) : QStringLiteral("-"),
             u.remoteUserId ? QString::number(*u.remoteUserId) : QStringLiteral("-"));
}

// SQL promises no row order without ORDER BY. Sorting by id gives creation order, which the
// expected lists rely on.
std::vector<User> allUsers(AppDatabase &db)
{
    return db.selectRows<User>({}, {}, QStringLiteral("ORDER BY id"));
}
} // namespace

class TestUsers : public QObject {
    Q_OBJECT
private slots:
    void ensureAdminUser_data();
    void ensureAdminUser();
    void ensureAdminUserKeepsRowIdentity();
    void createUserStoresGivenValuesAndDefaults();
    void createUserRefusesTakenNameOrRemoteId();
    void findUserByUsernameComparesExactly_data();
    void findUserByUsernameComparesExactly();
    void findUserByRemoteId();
    void updatesChangeOnlyTheirColumn();
    void updateUsernameToTakenNameFails();
    void updateStudentTeacherIdOnlyForStudents_data();
    void updateStudentTeacherIdOnlyForStudents();
    void watchStudentsFollowsUsersTable();
    void isPlaceholderUser_data();
    void isPlaceholderUser();
};

// The cases cover the three outcomes: a user is added, the user named admin is converted, or
// nothing changes because somebody already has the role admin.
void TestUsers::ensureAdminUser_data()
{
    // Seed users are "name:role"; each gets pin "old", teacher 7 and remote id
    // 100, 101, ... in order. Expected rows read "name:role:pin:teacher:remote".
    QTest::addColumn<QStringList>("seed");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("empty database")
        << QStringList{} << QStringList{"admin:admin:new:-:-"};
    // Conversion sets role and hash and clears teacher 7, but keeps remote id 100.
    QTest::newRow("user admin with another role")
        << QStringList{"admin:teacher"} << QStringList{"admin:admin:new:-:100"};
    QTest::newRow("two administrators")
        << QStringList{"root:admin", "boss:admin"} << QStringList{"root:admin:old:7:100", "boss:admin:old:7:101"};
    // root already has the role, so the user named admin stays a teacher with the old hash.
    QTest::newRow("an administrator under another name")
        << QStringList{"root:admin", "admin:teacher"} << QStringList{"root:admin:old:7:100", "admin:teacher:old:7:101"};
    // "Admin" is not the role admin, so a new user is added and comes second by id.
    QTest::newRow("role compared exactly")
        << QStringList{"root:Admin"} << QStringList{"root:Admin:old:7:100", "admin:admin:new:-:-"};
    // "Admin" is not taken for the user admin, and the two names can exist side by side.
    QTest::newRow("name compared exactly")
        << QStringList{"Admin:teacher"} << QStringList{"Admin:teacher:old:7:100", "admin:admin:new:-:-"};
}

void TestUsers::ensureAdminUser()
{
    QFETCH(QStringList, seed);
    QFETCH(QStringList, expected);
    TempDatabase t;
    qint64 remote = 100;
    for (const QString &s : seed) {
        // Names and roles in the seed must not contain a colon, as parts are taken by position.
        const QStringList parts = s.split(u':');
        t.db->createUser(parts[0], QStringLiteral("old"), parts[1], 7, remote++);
    }
    // The hash is made once and kept, because describe has to compare the stored text with the
    // very same string.
    const QString hash = PasswordHasher::make(QStringLiteral("initial"));
    t.db->ensureAdminUser(hash);

    QStringList actual;
    for (const User &u : allUsers(*t.db))
        actual << describe(u, hash);
    QCOMPARE(actual, expected);
}

// Converting an existing user must update its row, not delete and recreate it, or its id and
// creation time would be lost.
void TestUsers::ensureAdminUserKeepsRowIdentity()
{
    TempDatabase t;
    const qint64 id = t.db->createUser(QStringLiteral("admin"), QStringLiteral("old"), QStringLiteral("student"), 3);
    // A creation time of 1000 seconds after the epoch cannot come from the clock, so a recreated
    // row would show.
    t.db->customStatement(QStringLiteral("UPDATE users SET created_at = 1000 WHERE id = ?"), {id});
    t.db->ensureAdminUser(QStringLiteral("fresh"));
    const auto admin = t.db->getUserById(id);
    QVERIFY(admin);
    QCOMPARE(admin->createdAt.toSecsSinceEpoch(), 1000);
    QCOMPARE(admin->pinHash, QStringLiteral("fresh"));
    // A second start with another password changes nothing: an admin exists.
    t.db->ensureAdminUser(QStringLiteral("other"));
    // The first call gave this user the role admin, so the second finds an administrator and
    // ignores its own hash.
    QCOMPARE(t.db->getUserById(id)->pinHash, QStringLiteral("fresh"));
    QCOMPARE(allUsers(*t.db).size(), size_t(1));
}

void TestUsers::createUserStoresGivenValuesAndDefaults()
{
    TempDatabase t;
    // The margin of a second allows for a stored time without fractions: a user created at 10.7
    // and stored as 10 would otherwise seem older than a start at 10.6.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    const qint64 bob = t.db->createUser(QStringLiteral("bob"), QStringLiteral("h1"), QStringLiteral("student"));
    // The two optional numbers are the teacher id, then the remote id. Leaving them out, as for
    // bob, stores neither.
    const qint64 carol = t.db->createUser(QStringLiteral("carol"), QStringLiteral("h2"), QStringLiteral("student"), 3, 9);
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);

    const auto b = t.db->getUserById(bob);
    QVERIFY(b);
    QCOMPARE(b->username, QStringLiteral("bob"));
    QCOMPARE(b->pinHash, QStringLiteral("h1"));
    QCOMPARE(b->role, QStringLiteral("student"));
    // An empty OptInt is different from one holding 0, so this checks that no id was stored at
    // all.
    QCOMPARE(b->teacherId, OptInt());
    QCOMPARE(b->remoteUserId, OptInt());
    QVERIFY(b->createdAt >= before && b->createdAt <= after);

    const auto c = t.db->getUserById(carol);
    QCOMPARE(c->teacherId, OptInt(3));
    QCOMPARE(c->remoteUserId, OptInt(9));
    // Only two users exist, so this id is unused and the lookup must come back empty.
    QVERIFY(!t.db->getUserById(carol + 100));
}

// User name and remote id are each unique on their own, so each refusal below changes one and
// clashes on the other.
void TestUsers::createUserRefusesTakenNameOrRemoteId()
{
    TempDatabase t;
    t.db->createUser(QStringLiteral("alice"), QStringLiteral("h"), QStringLiteral("student"), std::nullopt, 7);
    // The role differs and no remote id is given; the name alone causes the refusal.
    QVERIFY_THROWS_EXCEPTION(std::exception,
                             t.db->createUser(QStringLiteral("alice"), QStringLiteral("h"), QStringLiteral("teacher")));
    // "carol" is free, so only remote id 7, held by alice, can cause this refusal.
    QVERIFY_THROWS_EXCEPTION(std::exception, t.db->createUser(QStringLiteral("carol"), QStringLiteral("h"),
                                                              QStringLiteral("student"), std::nullopt, 7));
    // Any number of users may be without a remote id.
    t.db->createUser(QStringLiteral("dave"), QStringLiteral("h"), QStringLiteral("student"));
    t.db->createUser(QStringLiteral("erin"), QStringLiteral("h"), QStringLiteral("student"));
    // alice, dave and erin remain; the two refused calls left no rows behind.
    QCOMPARE(allUsers(*t.db).size(), size_t(3));
}

// The query is neither trimmed nor folded to one case, and an empty query finds nobody.
void TestUsers::findUserByUsernameComparesExactly_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("found");
    QTest::newRow("same text") << "Alice" << true;
    QTest::newRow("other case") << "alice" << false;
    QTest::newRow("leading blank") << " Alice" << false;
    QTest::newRow("trailing blank") << "Alice " << false;
    QTest::newRow("empty") << "" << false;
}

void TestUsers::findUserByUsernameComparesExactly()
{
    QFETCH(QString, query);
    QFETCH(bool, found);
    TempDatabase t;
    const qint64 id = t.db->createUser(QStringLiteral("Alice"), QStringLiteral("h"), QStringLiteral("student"));
    const auto user = t.db->findUserByUsername(query);
    // The conversion to bool tells whether a user was found; the id is compared only in that case.
    QCOMPARE(bool(user), found);
    if (user)
        QCOMPARE(user->id, id);
}

void TestUsers::findUserByRemoteId()
{
    TempDatabase t;
    // This user has no remote id. It is here so that the lookup of 0 below would fail if a missing
    // id were treated as 0.
    t.db->createUser(QStringLiteral("nobody"), QStringLiteral("h"), QStringLiteral("student"));
    const qint64 id = t.db->createUser(QStringLiteral("alice"), QStringLiteral("h"), QStringLiteral("student"),
                                       std::nullopt, 42);
    QCOMPARE(t.db->findUserByRemoteId(42)->id, id);
    QVERIFY(!t.db->findUserByRemoteId(43));
    QVERIFY(!t.db->findUserByRemoteId(0));
}

// Compares whole User values, so a change to a column that the call should leave alone also fails
// the test.
void TestUsers::updatesChangeOnlyTheirColumn()
{
    TempDatabase t;
    const qint64 id = t.db->createUser(QStringLiteral("placeholder_1"), QStringLiteral("h"), QStringLiteral("student"), 4, 8);
    const qint64 other = t.db->createUser(QStringLiteral("other"), QStringLiteral("h"), QStringLiteral("student"), 4, 9);
    // Copies taken before the first update are the baseline for both users.
    const User before = *t.db->getUserById(id);
    const User otherBefore = *t.db->getUserById(other);

    t.db->updateUsername(id, QStringLiteral("Real Name"));
    User expected = before;
    expected.username = QStringLiteral("Real Name");
    QCOMPARE(*t.db->getUserById(id), expected);

    t.db->updateUserPin(id, QStringLiteral("h2"));
    // expected already carries the new name, so this also checks that changing the pin did not
    // bring the old name back.
    expected.pinHash = QStringLiteral("h2");
    QCOMPARE(*t.db->getUserById(id), expected);

    // The other user would differ here if an update were not limited to the given id.
    QCOMPARE(*t.db->getUserById(other), otherBefore);
}

void TestUsers::updateUsernameToTakenNameFails()
{
    TempDatabase t;
    const qint64 a = t.db->createUser(QStringLiteral("a"), QStringLiteral("h"), QStringLiteral("student"));
    t.db->createUser(QStringLiteral("b"), QStringLiteral("h"), QStringLiteral("student"));
    QVERIFY_THROWS_EXCEPTION(std::exception, t.db->updateUsername(a, QStringLiteral("b")));
    // The refused update must leave the old name in place.
    QCOMPARE(t.db->getUserById(a)->username, QStringLiteral("a"));
}

void TestUsers::updateStudentTeacherIdOnlyForStudents_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<bool>("changed");
    QTest::newRow("student") << "student" << true;
    QTest::newRow("teacher") << "teacher" << false;
    QTest::newRow("admin") << "admin" << false;
    QTest::newRow("role in other case") << "Student" << false;
}

// For any role but exactly "student" the call does nothing and does not throw: teacher 1 stays
// instead of becoming 5.
void TestUsers::updateStudentTeacherIdOnlyForStudents()
{
    QFETCH(QString, role);
    QFETCH(bool, changed);
    TempDatabase t;
    const qint64 id = t.db->createUser(QStringLiteral("u"), QStringLiteral("h"), role, 1);
    t.db->updateStudentTeacherId(id, 5);
    QCOMPARE(t.db->getUserById(id)->teacherId, OptInt(changed ? 5 : 1));
}

// The watched list holds users with the role student and the given teacher id. It is delivered
// once at the start and again after writes to the users table.
void TestUsers::watchStudentsFollowsUsersTable()
{
    TempDatabase t;
    const qint64 teacher = t.db->createUser(QStringLiteral("t"), QStringLiteral("h"), QStringLiteral("teacher"));
    const qint64 s1 = t.db->createUser(QStringLiteral("s1"), QStringLiteral("h"), QStringLiteral("student"), teacher);
    // Has the right role but another teacher, so it must stay out of the list.
    t.db->createUser(QStringLiteral("s2"), QStringLiteral("h"), QStringLiteral("student"), teacher + 100);
    // Has the right teacher id but the wrong role, so a query on teacher id alone would wrongly
    // include it.
    t.db->createUser(QStringLiteral("helper"), QStringLiteral("h"), QStringLiteral("teacher"), teacher);

    WatchRecorder<std::vector<User>> rec(t.db->watchStudents(teacher));
    // Deliveries are checked only after pending events have run. This first one comes without any
    // write after the subscription.
    drainEvents();
    QCOMPARE(rec.count(), 1);
    QCOMPARE(rec.last().size(), size_t(1));
    QCOMPARE(rec.last().front().id, s1);

    // A write to another table is not a reason to re-read.
    t.db->createCourseVersion(teacher, QStringLiteral("Maths"), std::nullopt, 1, QString());
    drainEvents();
    QCOMPARE(rec.count(), 1);

    // s3 starts without a teacher and joins the list only through the update. Both writes happen
    // before events run and lead to one delivery, so the count goes from 1 to 2, not 3.
    const qint64 s3 = t.db->createUser(QStringLiteral("s3"), QStringLiteral("h"), QStringLiteral("student"));
    t.db->updateStudentTeacherId(s3, teacher);
    drainEvents();
    QCOMPARE(rec.count(), 2);
    // The list now holds s1 and s3.
    QCOMPARE(rec.last().size(), size_t(2));
    QVERIFY(rec.errors.isEmpty());
}

void TestUsers::isPlaceholderUser_data()
{
    QTest::addColumn<QString>("pinHash");
    QTest::addColumn<bool>("placeholder");
    // The placeholder hashes are the PinHasher results of the marker texts, so the rows build them
    // the same way.
    const auto markerHash = [](const char *marker) { return PinHasher::hash(QString::fromLatin1(marker)); };
    QTest::newRow("teacher marker") << markerHash(PlaceholderMarkers::kRemoteTeacher) << true;
    QTest::newRow("student marker") << markerHash(PlaceholderMarkers::kRemoteStudent) << true;
    QTest::newRow("user marker") << markerHash(PlaceholderMarkers::kRemoteUser) << true;
    // The hash is compared with its case, so the same digits in upper case do not count.
    QTest::newRow("marker hash in upper case") << markerHash(PlaceholderMarkers::kRemoteUser).toUpper() << false;
    // Comes from the same hasher but from a text that is no marker, so the form of the hash alone
    // must not decide.
    QTest::newRow("a password's legacy hash") << PinHasher::hash(QStringLiteral("remote_user")) << false;
    // Goes through PasswordHasher instead, and the result must not equal any placeholder hash.
    QTest::newRow("a salted password") << PasswordHasher::make(QStringLiteral("remote_user_placeholder")) << false;
}

void TestUsers::isPlaceholderUser()
{
    // A set drops duplicates, so a size of 3 proves that the three hashes differ from each other.
    const QSet<QString> hashes{AppDatabase::_remoteTeacherPlaceholderPinHash(),
                               AppDatabase::_remoteStudentPlaceholderPinHash(),
                               AppDatabase::_remoteUserPlaceholderPinHash()};
    QCOMPARE(hashes.size(), 3);
    QFETCH(QString, pinHash);
    QFETCH(bool, placeholder);
    // Only the hash is filled in, so the answer has to come from it and not from name or role.
    User u;
    u.pinHash = pinHash;
    QCOMPARE(AppDatabase::_isPlaceholderUser(u), placeholder);
}

QTEST_GUILESS_MAIN(TestUsers)
#include "tst_users.moc"
