/*
 * Runs AppDatabase's prompt template and student prompt profile methods on small sets of rows and
 * compares what is stored, returned or delivered. A scope is a teacher plus an optional course key
 * and an optional student id, with a prompt name added for templates. Helpers write starting rows
 * directly into the tables, then a test calls one of the higher-level methods and reads the tables
 * back to see that rows outside the scope did not move. Tests that need a database open their own
 * TempDatabase, so they share no rows and do not depend on each other's order. Key normalization
 * and single-field resolution are static functions and are checked without a database.
 */
#include "db/app_database.h"
#include "support/test_helpers.h"

#include <QtTest>

namespace {
// Small whole seconds such as 10 or 200 give rows a fixed age, far older than anything stamped
// with the current time.
QDateTime at(qint64 secs) { return QDateTime::fromSecsSinceEpoch(secs); }

// Both keys are already in normal form: backslashes and no trailing separator. The helpers below
// store them as they are, so a key in another spelling here would not be found by methods that
// normalize their argument.
const QString kKey = QStringLiteral("D:\\Courses\\Math");
const QString kOtherKey = QStringLiteral("D:\\Courses\\Art");

// Inserts the row directly, without the switching that insertPromptTemplate does. A test can
// therefore put inactive versions, or several active ones, into one scope. The course key is
// stored as passed, so it must be normal already.
qint64 addTemplate(AppDatabase &db, qint64 teacherId, OptText courseKey, OptInt studentId, const QString &name,
                   const QString &content, bool active, std::optional<qint64> createdAt = std::nullopt)
{
    PromptTemplatesCompanion row = PromptTemplatesCompanion::insert(teacherId, name, content);
    row.courseKey = courseKey;
    row.studentId = studentId;
    row.isActive = active;
    // Without a time the column is left unset in the insert, so the row does not get one of the
    // small fixed ages.
    if (createdAt)
        row.createdAt = at(*createdAt);
    return db.insert(row);
}

// The result is dereferenced without a check, so the id must belong to a stored row.
PromptTemplate templateById(AppDatabase &db, qint64 id)
{
    return *db.selectSingleRow<PromptTemplate>(QStringLiteral("id = ?"), {id});
}

// Contents of the active versions, sorted, over the whole table.
QStringList activeContents(AppDatabase &db)
{
    QStringList out;
    for (const PromptTemplate &p : db.selectRows<PromptTemplate>(QStringLiteral("is_active = 1")))
        out << p.content;
    // The query asks for no order, so sorting lets the callers compare with a fixed list.
    out.sort();
    return out;
}

// One teacher's versions of "learn_init" at every level, plus look-alikes.
void seedScopes(AppDatabase &db)
{
    // Each content names the scope of its row, which lets tests recognise rows by text instead of
    // by id. All eight rows are active and no two share teacher, course, student and prompt name,
    // so a change to one scope must leave the other seven contents in activeContents.
    addTemplate(db, 1, {}, {}, QStringLiteral("learn_init"), QStringLiteral("teacher"), true);
    addTemplate(db, 1, kKey, {}, QStringLiteral("learn_init"), QStringLiteral("course"), true);
    addTemplate(db, 1, kKey, 5, QStringLiteral("learn_init"), QStringLiteral("student5"), true);
    addTemplate(db, 1, kKey, 6, QStringLiteral("learn_init"), QStringLiteral("student6"), true);
    addTemplate(db, 1, {}, 5, QStringLiteral("learn_init"), QStringLiteral("student5-nocourse"), true);
    addTemplate(db, 1, kOtherKey, {}, QStringLiteral("learn_init"), QStringLiteral("other-course"), true);
    addTemplate(db, 1, kKey, {}, QStringLiteral("summary"), QStringLiteral("course-summary"), true);
    addTemplate(db, 2, kKey, {}, QStringLiteral("learn_init"), QStringLiteral("other-teacher"), true);
}

// Writes a profile row without the trimming and the search for an existing row that
// upsertStudentPromptProfile does. Blank values and several rows for one scope can be stored this
// way. Passing std::nullopt for updatedAt gives a row with no update time, while leaving it out
// gives second 1000.
qint64 addProfile(AppDatabase &db, qint64 teacherId, OptText courseKey, OptInt studentId, const QVariantMap &fields,
                  std::optional<qint64> updatedAt = 1000)
{
    StudentPromptProfilesCompanion row = StudentPromptProfilesCompanion::insert(teacherId);
    row.courseKey = courseKey;
    row.studentId = studentId;
    // A name missing from the map leaves its column out of the insert, whereas a name that is
    // present is stored even when its text is blank. The blank-value cases of resolveContext
    // depend on that difference.
    auto text = [&](const char *name) -> Value<OptText> {
        if (!fields.contains(QLatin1String(name)))
            return {};
        return OptText(fields.value(QLatin1String(name)).toString());
    };
    row.gradeLevel = text("grade");
    row.readingLevel = text("reading");
    row.preferredLanguage = text("language");
    row.interests = text("interests");
    row.preferredTone = text("tone");
    row.preferredPace = text("pace");
    row.preferredFormat = text("format");
    row.supportNotes = text("notes");
    row.updatedAt = updatedAt ? OptTime(at(*updatedAt)) : OptTime();
    return db.insert(row);
}

// Fills the eight fields with values that tell their origin: the prefix "t-" gives "t-grade",
// "t-reading" and so on. The names must match those read in addProfile, because a name unknown
// there would be dropped without an error.
QVariantMap allFields(const QString &prefix)
{
    QVariantMap m;
    for (const char *f : {"grade", "reading", "language", "interests", "tone", "pace", "format", "notes"})
        m.insert(QLatin1String(f), prefix + QLatin1String(f));
    return m;
}
} // namespace

// Qt Test calls the private slots in the order of declaration. A slot ending in _data fills the
// table for the slot of the same name, which then runs once per row.
class TestPrompts : public QObject {
    Q_OBJECT
private slots:
    void normalizeCourseKey_data();
    void normalizeCourseKey();
    void scopeMatch_data();
    void scopeMatch();
    void insertSwitchesActiveVersionOfItsScopeOnly();
    void setActive_data();
    void setActive();
    void clearActive();
    void failedSaveKeepsActiveVersion();
    void activeTemplateNeverFallsBack();
    void watchListsHistory();

    void resolveContext_data();
    void resolveContext();
    void resolveField_data();
    void resolveField();
    void upsertUpdatesNewestRowOfScope();
    void upsertStoresTrimmedValues();
    void deleteRemovesExactScope();
};

void TestPrompts::normalizeCourseKey_data()
{
    QTest::addColumn<OptText>("given");
    QTest::addColumn<OptText>("key");
    // In the first example the doubled separator and the "." vanish, ".." cancels "unit1", and the
    // trailing separator goes. In "../a/../../b" the second ".." cancels "a" and the third has
    // nothing left to cancel; a relative path keeps it, giving "..\..\b". After a drive root there
    // is nothing above, so "D:\..\x" drops the ".." instead. A relative path that cancels out
    // completely becomes ".", not an empty key.
    const QList<std::pair<QString, QString>> examples{
        {QStringLiteral("D:/Courses//Algebra/./unit1/../"), QStringLiteral("D:\\Courses\\Algebra")},
        {QStringLiteral("D:\\Courses\\Algebra\\"), QStringLiteral("D:\\Courses\\Algebra")},
        {QStringLiteral("courses/algebra"), QStringLiteral("courses\\algebra")},
        {QStringLiteral("../a/../../b"), QStringLiteral("..\\..\\b")},
        {QStringLiteral("D:\\..\\x"), QStringLiteral("D:\\x")},
        {QStringLiteral("D:/"), QStringLiteral("D:\\")},
        {QStringLiteral("a/.."), QStringLiteral(".")},
    };
    for (const auto &[given, key] : examples) {
        // Each example runs twice, bare and with blanks and a tab around it, and must give the
        // same key both times.
        QTest::newRow(qPrintable(given)) << OptText(given) << OptText(key);
        QTest::newRow(qPrintable(QStringLiteral("blanks around ") + given))
            << OptText(QStringLiteral("  ") + given + QStringLiteral(" \t")) << OptText(key);
    }
    // Blank, empty and missing input all end as no key, so a scope without a course has a single
    // stored form.
    QTest::newRow("blanks only") << OptText(QStringLiteral("   ")) << OptText();
    QTest::newRow("empty") << OptText(QString()) << OptText();
    QTest::newRow("none") << OptText() << OptText();
    // Keys that differ only in letter case stay different; scopeMatch has a row that relies on
    // this.
    QTest::newRow("letter case kept") << OptText(QStringLiteral("d:/courses/math/")) << OptText(QStringLiteral("d:\\courses\\math"));
    // Without a separator after the colon the path is relative to the drive's current folder, so
    // none may be inserted: "D:x" and "D:\x" are different places.
    QTest::newRow("drive without separator") << OptText(QStringLiteral("D:x/y")) << OptText(QStringLiteral("D:x\\y"));
    QTest::newRow("single leading separator") << OptText(QStringLiteral("/a/b/")) << OptText(QStringLiteral("\\a\\b"));
    QTest::newRow("up past a leading separator") << OptText(QStringLiteral("/../a")) << OptText(QStringLiteral("\\a"));
    QTest::newRow("root alone") << OptText(QStringLiteral("\\")) << OptText(QStringLiteral("\\"));
    // Server and share together form the root of a network path. The leading double separator must
    // survive the collapsing of repeated ones, and ".." cannot climb above the share.
    QTest::newRow("network share") << OptText(QStringLiteral("\\\\srv\\share/c/../d/")) << OptText(QStringLiteral("\\\\srv\\share\\d"));
    QTest::newRow("network share up past root") << OptText(QStringLiteral("\\\\srv\\share\\..\\x")) << OptText(QStringLiteral("\\\\srv\\share\\x"));
    QTest::newRow("network share alone") << OptText(QStringLiteral("\\\\srv\\share\\")) << OptText(QStringLiteral("\\\\srv\\share"));
    QTest::newRow("dots only") << OptText(QStringLiteral("./.")) << OptText(QStringLiteral("."));
    // Only a whole segment equal to "." or ".." is special; dots at the start or end of a name
    // belong to the name.
    QTest::newRow("dotted names kept") << OptText(QStringLiteral("a/.b/c..")) << OptText(QStringLiteral("a\\.b\\c.."));
    QTest::newRow("inner blanks kept") << OptText(QStringLiteral("D:/My Courses/x ")) << OptText(QStringLiteral("D:\\My Courses\\x"));
    QTest::newRow("already normal") << OptText(kKey) << OptText(kKey);
}

void TestPrompts::normalizeCourseKey()
{
    QFETCH(OptText, given);
    QFETCH(OptText, key);
    // The second comparison below feeds the result back in. Methods that normalize their argument
    // are also called with stored keys such as kKey, and a key that changed on a second pass would
    // no longer match its own rows.
    QCOMPARE(AppDatabase::_normalizeCourseKey(given), key);
    // A key is its own normal form.
    QCOMPARE(AppDatabase::_normalizeCourseKey(key), key);
}

// The expected lists hold contents from seedScopes, limited to teacher 1 and "learn_init".
void TestPrompts::scopeMatch_data()
{
    QTest::addColumn<OptText>("courseKey");
    QTest::addColumn<OptInt>("studentId");
    QTest::addColumn<QStringList>("matched");
    // A missing course or student matches only rows where it is missing too; it does not act as a
    // wildcard. Teacher-wide therefore gives one row, not the six that teacher 1 has for this
    // prompt name.
    QTest::newRow("teacher-wide") << OptText() << OptInt() << QStringList{QStringLiteral("teacher")};
    QTest::newRow("course") << OptText(kKey) << OptInt() << QStringList{QStringLiteral("course")};
    QTest::newRow("student") << OptText(kKey) << OptInt(5) << QStringList{QStringLiteral("student5")};
    QTest::newRow("student without course") << OptText() << OptInt(5) << QStringList{QStringLiteral("student5-nocourse")};
    QTest::newRow("other course") << OptText(kOtherKey) << OptInt() << QStringList{QStringLiteral("other-course")};
    QTest::newRow("key of another case") << OptText(QStringLiteral("d:\\courses\\math")) << OptInt() << QStringList{};
    QTest::newRow("unknown student") << OptText(kKey) << OptInt(7) << QStringList{};
    // Text that would break out of the condition if it were pasted into SQL.
    QTest::newRow("quote in key") << OptText(QStringLiteral("x' OR '1'='1")) << OptInt() << QStringList{};
}

void TestPrompts::scopeMatch()
{
    QFETCH(OptText, courseKey);
    QFETCH(OptInt, studentId);
    QFETCH(QStringList, matched);
    TempDatabase t;
    seedScopes(*t.db);
    // The condition comes as SQL text with its arguments apart. The test puts its own teacher and
    // prompt name in as literals, so c.args alone has to fill every placeholder.
    const ScopeCondition c = AppDatabase::_promptScopeMatch(courseKey, studentId);
    QStringList got;
    for (const PromptTemplate &p : t.db->selectRows<PromptTemplate>(
             QStringLiteral("teacher_id = 1 AND prompt_name = 'learn_init' AND ") + c.sql, c.args))
        got << p.content;
    QCOMPARE(got, matched);
    // Templates and profiles must agree on what a scope is, so both functions have to return the
    // same text and arguments for the same input.
    const ScopeCondition p = AppDatabase::_profileScopeMatch(courseKey, studentId);
    QCOMPARE(p.sql, c.sql);
    QCOMPARE(p.args, c.args);
}

void TestPrompts::insertSwitchesActiveVersionOfItsScopeOnly()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    seedScopes(db);
    // The course scope, given as a folder path in another spelling.
    const qint64 first = db.insertPromptTemplate(1, QStringLiteral(" D:/Courses/Math/ "), {}, QStringLiteral("learn_init"),
                                                 QStringLiteral("course v2"));
    PromptTemplate stored = templateById(db, first);
    QCOMPARE(stored.courseKey, OptText(kKey));
    QCOMPARE(stored.studentId, OptInt());
    QCOMPARE(stored.teacherId, 1);
    QCOMPARE(stored.promptName, QStringLiteral("learn_init"));
    QVERIFY(stored.isActive);
    // Eight contents again: "course v2" has taken the place of "course" and the other seven are
    // untouched. It sorts before "course-summary" because a blank comes before a hyphen.
    QCOMPARE(activeContents(db),
             (QStringList{QStringLiteral("course v2"), QStringLiteral("course-summary"), QStringLiteral("other-course"),
                          QStringLiteral("other-teacher"), QStringLiteral("student5"),
                          QStringLiteral("student5-nocourse"), QStringLiteral("student6"), QStringLiteral("teacher")}));

    // Saved again within the same second: the newer one is the active one.
    const QString unchanged = QStringLiteral("  content is stored as given \n");
    const qint64 second = db.insertPromptTemplate(1, kKey, {}, QStringLiteral("learn_init"), unchanged);
    QVERIFY(second > first);
    QVERIFY(!templateById(db, first).isActive);
    QVERIFY(templateById(db, second).isActive);
    // Template content keeps its outer blanks and line feed, unlike profile fields, which are
    // trimmed on saving.
    QCOMPARE(templateById(db, second).content, unchanged);
    QCOMPARE(db.getActivePromptTemplate(1, kKey, {}, QStringLiteral("learn_init"))->id, second);

    // A blank key is no key: with a student id it is the student row without course.
    const qint64 blank = db.insertPromptTemplate(1, QStringLiteral("   "), 5, QStringLiteral("learn_init"), QStringLiteral("b"));
    QCOMPARE(templateById(db, blank).courseKey, OptText());
    // The new row replaces "student5-nocourse" as the active version. The same student's version
    // inside the course is another scope and stays active, as the next comparison shows.
    QCOMPARE(db.getActivePromptTemplate(1, {}, 5, QStringLiteral("learn_init"))->id, blank);
    QCOMPARE(db.getActivePromptTemplate(1, kKey, 5, QStringLiteral("learn_init"))->content, QStringLiteral("student5"));
}

void TestPrompts::setActive_data()
{
    QTest::addColumn<QString>("target");  // content of the version to activate
    // When the target lies outside the scope, the expected result is no active version at all:
    // "course" is switched off and nothing takes its place.
    QTest::addColumn<QString>("active");  // active content of the course scope afterwards; empty: none
    QTest::newRow("older version of the scope") << QStringLiteral("old") << QStringLiteral("old");
    QTest::newRow("active version again") << QStringLiteral("course") << QStringLiteral("course");
    // Inactive versions outside the scope must stay inactive.
    QTest::newRow("other prompt name") << QStringLiteral("old summary") << QString();
    QTest::newRow("student scope") << QStringLiteral("old student5") << QString();
    QTest::newRow("teacher-wide scope") << QStringLiteral("old teacher") << QString();
    QTest::newRow("other teacher") << QStringLiteral("old other-teacher") << QString();
    // An empty target makes the test use an id that no row has.
    QTest::newRow("no such version") << QString() << QString();
}

void TestPrompts::setActive()
{
    QFETCH(QString, target);
    QFETCH(QString, active);
    TempDatabase t;
    AppDatabase &db = *t.db;
    seedScopes(db);
    // These five versions are inactive and stamped with second 10. One belongs to the course
    // scope; each of the others differs from it in exactly one part: prompt name, student, course
    // or teacher.
    addTemplate(db, 1, kKey, {}, QStringLiteral("learn_init"), QStringLiteral("old"), false, 10);
    addTemplate(db, 1, kKey, {}, QStringLiteral("summary"), QStringLiteral("old summary"), false, 10);
    addTemplate(db, 1, kKey, 5, QStringLiteral("learn_init"), QStringLiteral("old student5"), false, 10);
    addTemplate(db, 1, {}, {}, QStringLiteral("learn_init"), QStringLiteral("old teacher"), false, 10);
    addTemplate(db, 2, kKey, {}, QStringLiteral("learn_init"), QStringLiteral("old other-teacher"), false, 10);
    const QStringList before = activeContents(db);

    // The test stores thirteen rows, so 999 stands for a version that does not exist.
    qint64 id = 999;
    if (!target.isEmpty())
        id = db.selectRows<PromptTemplate>(QStringLiteral("content = ?"), {target}).front().id;
    // The key is passed with a trailing separator, so the call works only if it is normalized
    // before the rows are matched.
    db.setActivePromptTemplate(1, QStringLiteral("D:\\Courses\\Math\\"), {}, QStringLiteral("learn_init"), id);

    const auto now = db.getActivePromptTemplate(1, kKey, {}, QStringLiteral("learn_init"));
    // No active version is mapped to an empty string, which is how the table writes it.
    QCOMPARE(now ? now->content : QString(), active);
    // Outside the scope nothing moved.
    QStringList expected = before;
    // Builds the expected list from the state before the call: "course" goes out and the scope's
    // new active content, if there is one, comes in. For "old" that leaves eight entries; for a
    // target outside the scope, seven.
    expected.removeAll(QStringLiteral("course"));
    if (!active.isEmpty())
        expected << active;
    expected.sort();
    QCOMPARE(activeContents(db), expected);
}

void TestPrompts::clearActive()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    seedScopes(db);
    // A scope without rows is not an error and reports 0.
    QCOMPARE(db.clearActivePromptTemplates(1, QStringLiteral("D:\\Courses\\Empty"), {}, QStringLiteral("learn_init")), 0);
    addTemplate(db, 1, kKey, {}, QStringLiteral("learn_init"), QStringLiteral("old"), false, 10);

    // The result counts the rows of the scope, not the flags that changed: "course" was active and
    // "old" already inactive, yet both are counted.
    QCOMPARE(db.clearActivePromptTemplates(1, kKey, {}, QStringLiteral("learn_init")), 2);
    QVERIFY(!db.getActivePromptTemplate(1, kKey, {}, QStringLiteral("learn_init")));
    // Of the eight active rows from seedScopes only "course" was switched off.
    QCOMPARE(activeContents(db).size(), 7);
    QVERIFY(db.getActivePromptTemplate(1, kKey, {}, QStringLiteral("summary")));
}

void TestPrompts::failedSaveKeepsActiveVersion()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    const qint64 current = db.insertPromptTemplate(1, kKey, {}, QStringLiteral("learn_init"), QStringLiteral("v1"));
    // The trigger refuses every insert into the table, so saving fails after the call has begun.
    // If switching off the earlier version were not undone together with it, the scope would be
    // left with no active version.
    db.customStatement(QStringLiteral("CREATE TRIGGER no_new_versions BEFORE INSERT ON prompt_templates "
                                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    QVERIFY_THROWS_EXCEPTION(std::exception,
                             db.insertPromptTemplate(1, kKey, {}, QStringLiteral("learn_init"), QStringLiteral("v2")));
    QCOMPARE(db.getActivePromptTemplate(1, kKey, {}, QStringLiteral("learn_init"))->id, current);

    // An activation that fails half way keeps the earlier active version too.
    db.customStatement(QStringLiteral("DROP TRIGGER no_new_versions"));
    // This insert is why the first trigger has to be dropped beforehand.
    const qint64 older = addTemplate(db, 1, kKey, {}, QStringLiteral("learn_init"), QStringLiteral("v0"), false, 10);
    // Fires only when a row is being set active. Switching versions off still succeeds, so the
    // call fails between its two steps and must roll back the first.
    db.customStatement(QStringLiteral("CREATE TRIGGER no_activation BEFORE UPDATE OF is_active ON prompt_templates "
                                      "WHEN NEW.is_active = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    QVERIFY_THROWS_EXCEPTION(std::exception,
                             db.setActivePromptTemplate(1, kKey, {}, QStringLiteral("learn_init"), older));
    QCOMPARE(db.getActivePromptTemplate(1, kKey, {}, QStringLiteral("learn_init"))->id, current);
    // A transaction left open after the exception would swallow later writes on this connection.
    QVERIFY(!db.inTransaction());
}

void TestPrompts::activeTemplateNeverFallsBack()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    addTemplate(db, 1, kKey, {}, QStringLiteral("learn_init"), QStringLiteral("course"), true);
    addTemplate(db, 1, kKey, 5, QStringLiteral("learn_init"), QStringLiteral("inactive"), false);
    // Student 5 has only an inactive version here. The active course version must not be returned
    // in its place, and the teacher-wide lookup below must not find it either.
    QVERIFY(!db.getActivePromptTemplate(1, kKey, 5, QStringLiteral("learn_init")));
    QVERIFY(!db.getActivePromptTemplate(1, {}, {}, QStringLiteral("learn_init")));
    QCOMPARE(db.getActivePromptTemplate(1, QStringLiteral("D:/Courses/Math"), {}, QStringLiteral("learn_init"))->content,
             QStringLiteral("course"));

    // Two active versions in one scope (left by an account merge): the newest.
    addTemplate(db, 1, {}, {}, QStringLiteral("summary"), QStringLiteral("merged old"), true, 100);
    // The newest row is inserted between the two older ones, so taking simply the first or the
    // last row stored would give the wrong answer.
    addTemplate(db, 1, {}, {}, QStringLiteral("summary"), QStringLiteral("merged new"), true, 200);
    addTemplate(db, 1, {}, {}, QStringLiteral("summary"), QStringLiteral("merged older"), true, 50);
    QCOMPARE(db.getActivePromptTemplate(1, {}, {}, QStringLiteral("summary"))->content, QStringLiteral("merged new"));
}

void TestPrompts::watchListsHistory()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    seedScopes(db);
    // Second 10 puts this row behind the seeded one, whose creation time is not set to a small
    // fixed value.
    const qint64 older = addTemplate(db, 1, kKey, {}, QStringLiteral("learn_init"), QStringLiteral("old"), false, 10);
    const qint64 seeded = db.selectRows<PromptTemplate>(QStringLiteral("content = 'course'")).front().id;

    std::vector<std::vector<PromptTemplate>> deliveries;
    auto watch = db.watchPromptTemplates(1, QStringLiteral("D:/Courses/Math"), {}, QStringLiteral("learn_init"));
    auto sub = watch.listen([&](const std::vector<PromptTemplate> &list) { deliveries.push_back(list); });
    // Deliveries are counted only after pending events have run. Listening alone already brings
    // the current list as the first delivery.
    drainEvents();
    QCOMPARE(deliveries.size(), size_t(1));
    QCOMPARE(deliveries.back().size(), size_t(2));
    QCOMPARE(deliveries.back()[0].id, seeded);  // newest first, inactive ones listed too
    QCOMPARE(deliveries.back()[1].id, older);

    // Saving switches the old version off and inserts the new one. Listeners must see only the
    // finished state, not a moment with no active version.
    const qint64 saved = db.insertPromptTemplate(1, kKey, {}, QStringLiteral("learn_init"), QStringLiteral("new"));
    drainEvents();
    QCOMPARE(deliveries.size(), size_t(2));  // one delivery for the two statements
    QCOMPARE(deliveries.back().size(), size_t(3));
    // The new row is searched for at any position, since it and the seeded row are created moments
    // apart and may carry the same second.
    QVERIFY(std::any_of(deliveries.back().begin(), deliveries.back().end(),
                        [&](const PromptTemplate &p) { return p.id == saved && p.isActive; }));

    db.setActivePromptTemplate(1, kKey, {}, QStringLiteral("learn_init"), older);
    drainEvents();
    QCOMPARE(deliveries.size(), size_t(3));
    // Activating a version does not move it: the list is ordered by age, so the row from second 10
    // stays last.
    QCOMPARE(deliveries.back().back().id, older);
    QVERIFY(deliveries.back().back().isActive);

    // Clearing the flags counts as a change as well and brings one more delivery.
    db.clearActivePromptTemplates(1, kKey, {}, QStringLiteral("learn_init"));
    drainEvents();
    QCOMPARE(deliveries.size(), size_t(4));
    for (const PromptTemplate &p : deliveries.back())
        QVERIFY(!p.isActive);
}

// The three maps are the profile rows for teacher, course and student 5, followed by the arguments
// of the call and the two expected texts. An empty map means that no row is stored at that level.
void TestPrompts::resolveContext_data()
{
    QTest::addColumn<QVariantMap>("teacher");
    QTest::addColumn<QVariantMap>("course");
    QTest::addColumn<QVariantMap>("student");
    QTest::addColumn<OptText>("courseKey");
    QTest::addColumn<OptInt>("studentId");
    QTest::addColumn<QString>("profileText");
    QTest::addColumn<QString>("preferencesText");

    const QVariantMap none;
    QTest::newRow("no profile at any level") << none << none << none << OptText(kKey) << OptInt(5) << QString() << QString();
    // The blank grade of the course must not hide "Grade 5" from the teacher level. With no tone,
    // pace or format anywhere, the second text is empty rather than a list of bare labels.
    QTest::newRow("blank course value counts as none")
        << QVariantMap{{"grade", "Grade 5"}} << QVariantMap{{"grade", "   "}} << none << OptText(kKey) << OptInt(5)
        << QStringLiteral("Grade level: Grade 5") << QString();
    QTest::newRow("student interests, course tone")
        << none << QVariantMap{{"tone", "calm"}} << QVariantMap{{"interests", "football"}} << OptText(kKey) << OptInt(5)
        << QStringLiteral("Interests: football") << QStringLiteral("Tone: calm");
    // Shows the full layout: grade, reading, language, interests and notes go into the profile
    // text, tone, pace and format into the preferences. Lines are joined by line feeds with none
    // at the end.
    QTest::newRow("teacher-wide values for all fields")
        << allFields(QStringLiteral("t-")) << none << none << OptText() << OptInt()
        << QStringLiteral("Grade level: t-grade\nReading level: t-reading\nPreferred language: t-language\n"
                          "Interests: t-interests\nSupport notes: t-notes")
        << QStringLiteral("Tone: t-tone\nPace: t-pace\nFormat: t-format");
    // Each field is resolved on its own. Grade exists at all three levels and the student's wins;
    // pace and notes come from the course; format comes from the student; reading, language,
    // interests and tone fall through to the teacher.
    QTest::newRow("student over course over teacher, field by field")
        << allFields(QStringLiteral("t-")) << QVariantMap{{"grade", "c-grade"}, {"pace", "c-pace"}, {"notes", "c-notes"}}
        << QVariantMap{{"grade", "s-grade"}, {"format", "s-format"}} << OptText(kKey) << OptInt(5)
        << QStringLiteral("Grade level: s-grade\nReading level: t-reading\nPreferred language: t-language\n"
                          "Interests: t-interests\nSupport notes: c-notes")
        << QStringLiteral("Tone: t-tone\nPace: c-pace\nFormat: s-format");
    QTest::newRow("course key without student: student rows not read")
        << QVariantMap{{"grade", "t"}} << QVariantMap{{"tone", "c"}} << allFields(QStringLiteral("s-")) << OptText(kKey)
        << OptInt() << QStringLiteral("Grade level: t") << QStringLiteral("Tone: c");
    // Without a course key the student id has no effect. Even the row stored for student 5 without
    // a course, which the test always adds, is not read.
    QTest::newRow("no course key: only teacher-wide")
        << QVariantMap{{"grade", "t"}} << allFields(QStringLiteral("c-")) << allFields(QStringLiteral("s-")) << OptText()
        << OptInt(5) << QStringLiteral("Grade level: t") << QString();
    QTest::newRow("course key as folder path")
        << none << QVariantMap{{"pace", "slow"}} << QVariantMap{{"language", "English"}}
        << OptText(QStringLiteral(" D:/Courses/Math/ ")) << OptInt(5) << QStringLiteral("Preferred language: English")
        << QStringLiteral("Pace: slow");
    // The rows are written by addProfile, which does not trim, so the outer blanks really are in
    // the table and have to be removed on reading.
    QTest::newRow("stored values trimmed again, line feeds inside kept")
        << QVariantMap{{"notes", "  needs breaks\nafter 20 min  "}} << none << QVariantMap{{"format", "\tlists "}}
        << OptText(kKey) << OptInt(5) << QStringLiteral("Support notes: needs breaks\nafter 20 min")
        << QStringLiteral("Format: lists");
}

void TestPrompts::resolveContext()
{
    QFETCH(QVariantMap, teacher);
    QFETCH(QVariantMap, course);
    QFETCH(QVariantMap, student);
    QFETCH(OptText, courseKey);
    QFETCH(OptInt, studentId);
    QFETCH(QString, profileText);
    QFETCH(QString, preferencesText);

    TempDatabase t;
    AppDatabase &db = *t.db;
    // An empty map stores no row at all, which is a different case from a row whose fields are
    // blank.
    if (!teacher.isEmpty())
        addProfile(db, 1, {}, {}, teacher);
    if (!course.isEmpty())
        addProfile(db, 1, kKey, {}, course);
    if (!student.isEmpty())
        addProfile(db, 1, kKey, 5, student);
    // Rows that never apply to teacher 1 and student 5 in this course.
    addProfile(db, 1, kKey, 6, allFields(QStringLiteral("x-")));
    // Every value in these rows starts with "x-", so one that leaks into a result is visible at
    // once in the compared text.
    addProfile(db, 1, {}, 5, allFields(QStringLiteral("x-")));
    addProfile(db, 1, kOtherKey, {}, allFields(QStringLiteral("x-")));
    addProfile(db, 2, {}, {}, allFields(QStringLiteral("x-")));
    addProfile(db, 2, kKey, {}, allFields(QStringLiteral("x-")));

    const StudentPromptContext context = db.resolveStudentPromptContext(1, courseKey, studentId);
    QCOMPARE(context.profileText, profileText);
    QCOMPARE(context.preferencesText, preferencesText);
}

// Columns run from the strongest level to the weakest, in the order of the function's arguments;
// resolveContext_data lists the levels the other way round.
void TestPrompts::resolveField_data()
{
    QTest::addColumn<OptText>("student");
    QTest::addColumn<OptText>("course");
    QTest::addColumn<OptText>("teacher");
    QTest::addColumn<OptText>("resolved");
    const OptText none;
    QTest::newRow("all none") << none << none << none << none;
    // A blank, an empty string and a tab all count as no value, and the result is none rather than
    // an empty text.
    QTest::newRow("all blank") << OptText(QStringLiteral(" ")) << OptText(QString()) << OptText(QStringLiteral("\t")) << none;
    QTest::newRow("student wins") << OptText(QStringLiteral(" s ")) << OptText(QStringLiteral("c")) << OptText(QStringLiteral("t"))
                                  << OptText(QStringLiteral("s"));
    // The winning value is returned trimmed, so "c " gives "c".
    QTest::newRow("blank student, course") << OptText(QStringLiteral("  ")) << OptText(QStringLiteral("c ")) << OptText(QStringLiteral("t"))
                                           << OptText(QStringLiteral("c"));
    QTest::newRow("teacher last") << none << OptText(QStringLiteral("")) << OptText(QStringLiteral(" t"))
                                  << OptText(QStringLiteral("t"));
}

void TestPrompts::resolveField()
{
    QFETCH(OptText, student);
    QFETCH(OptText, course);
    QFETCH(OptText, teacher);
    QFETCH(OptText, resolved);
    QCOMPARE(AppDatabase::_resolveStudentPromptField(student, course, teacher), resolved);
}

void TestPrompts::upsertUpdatesNewestRowOfScope()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    const OptText g = QStringLiteral("Grade 3");
    const OptText none;
    // Taken in whole seconds because the stored times are compared in whole seconds; a finer value
    // could lie after a row saved in the same second.
    const qint64 before = QDateTime::currentSecsSinceEpoch();

    db.upsertStudentPromptProfile(1, kKey, 5, g, none, none, none, none, none, none, none);
    const auto rows = db.selectRows<StudentPromptProfile>();
    QCOMPARE(rows.size(), size_t(1));
    const StudentPromptProfile first = rows.front();
    QCOMPARE(first.teacherId, 1);
    QCOMPARE(first.courseKey, OptText(kKey));
    QCOMPARE(first.studentId, OptInt(5));
    QVERIFY(first.updatedAt && first.updatedAt->toSecsSinceEpoch() >= before);

    // Saving the scope again (given as a path) updates the same row.
    db.customStatement(QStringLiteral("UPDATE student_prompt_profiles SET created_at = 100, updated_at = 200"));
    // The row was set back to seconds 100 and 200 just before. Afterwards the creation time must
    // still be 100 while the update time is current, which tells an update from a delete and a new
    // insert.
    db.upsertStudentPromptProfile(1, QStringLiteral("D:/Courses/Math/"), 5, none, QStringLiteral("B1"), none, none,
                                  none, none, none, none);
    const auto again = db.selectRows<StudentPromptProfile>();
    QCOMPARE(again.size(), size_t(1));
    QCOMPARE(again.front().id, first.id);
    QCOMPARE(again.front().createdAt, at(100));
    QVERIFY(again.front().updatedAt->toSecsSinceEpoch() >= before);
    QCOMPARE(again.front().gradeLevel, none);  // a field left blank clears the stored value
    QCOMPARE(again.front().readingLevel, OptText(QStringLiteral("B1")));

    // Two rows in one scope: saving and reading use the newest, deleting removes both.
    const qint64 older = addProfile(db, 1, {}, {}, {{"grade", "older"}}, 300);
    const qint64 newer = addProfile(db, 1, {}, {}, {{"grade", "newer"}}, 400);
    // Inserted last but without an update time. It has to rank behind the dated rows, so neither
    // reading nor saving may pick it.
    const qint64 unstamped = addProfile(db, 1, {}, {}, {{"grade", "unstamped"}}, std::nullopt);
    QCOMPARE(db.getStudentPromptProfile(1, {}, {})->id, newer);
    // The blank key means the teacher-wide scope, which holds three rows at this point. Only the
    // one stamped 400 may change.
    db.upsertStudentPromptProfile(1, QStringLiteral("  "), {}, QStringLiteral("saved"), none, none, none, none, none,
                                  none, none);
    auto byId = [&](qint64 id) { return *db.selectSingleRow<StudentPromptProfile>(QStringLiteral("id = ?"), {id}); };
    QCOMPARE(byId(newer).gradeLevel, OptText(QStringLiteral("saved")));
    QCOMPARE(byId(older).gradeLevel, OptText(QStringLiteral("older")));
    QCOMPARE(byId(unstamped).gradeLevel, OptText(QStringLiteral("unstamped")));
    QCOMPARE(db.getStudentPromptProfile(1, {}, {})->gradeLevel, OptText(QStringLiteral("saved")));
    // Deleting takes all three rows, the one without a time included. Removing only the newest
    // would let an older profile come back into use.
    QCOMPARE(db.deleteStudentPromptProfile(1, {}, {}), 3);
    QVERIFY(!db.getStudentPromptProfile(1, {}, {}));
    QVERIFY(db.getStudentPromptProfile(1, kKey, 5));
}

void TestPrompts::upsertStoresTrimmedValues()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    // The texts are grade, reading, language, interests, tone, pace, format and notes, in that
    // order. The blank reading level and the empty notes must be stored as none, the others
    // without outer blanks.
    db.upsertStudentPromptProfile(3, {}, {}, QStringLiteral(" 7 "), QStringLiteral("   "), QStringLiteral("zh"),
                                  QStringLiteral("\tchess\n"), QStringLiteral("warm"), QStringLiteral("fast"),
                                  QStringLiteral("tables"), QString());
    const StudentPromptProfile p = *db.getStudentPromptProfile(3, {}, {});
    QCOMPARE(p.courseKey, OptText());
    QCOMPARE(p.studentId, OptInt());
    QCOMPARE(p.gradeLevel, OptText(QStringLiteral("7")));
    QCOMPARE(p.readingLevel, OptText());
    QCOMPARE(p.preferredLanguage, OptText(QStringLiteral("zh")));
    QCOMPARE(p.interests, OptText(QStringLiteral("chess")));
    QCOMPARE(p.preferredTone, OptText(QStringLiteral("warm")));
    QCOMPARE(p.preferredPace, OptText(QStringLiteral("fast")));
    QCOMPARE(p.preferredFormat, OptText(QStringLiteral("tables")));
    QCOMPARE(p.supportNotes, OptText());
}

void TestPrompts::deleteRemovesExactScope()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    addProfile(db, 1, {}, {}, {{"grade", "t"}});
    addProfile(db, 1, kKey, {}, {{"grade", "c"}});
    addProfile(db, 1, kKey, 5, {{"grade", "s5"}});
    addProfile(db, 1, kKey, 6, {{"grade", "s6"}});
    addProfile(db, 2, kKey, {}, {{"grade", "other teacher"}});

    // Only the course row goes. The teacher-wide row, both student rows of the same course and the
    // other teacher's row for it remain.
    QCOMPARE(db.deleteStudentPromptProfile(1, QStringLiteral("D:/Courses/Math/"), {}), 1);
    QVERIFY(!db.getStudentPromptProfile(1, kKey, {}));
    QVERIFY(db.getStudentPromptProfile(1, {}, {}));
    QVERIFY(db.getStudentPromptProfile(1, kKey, 5));
    QVERIFY(db.getStudentPromptProfile(1, kKey, 6));
    QVERIFY(db.getStudentPromptProfile(2, kKey, {}));
    // Deleting a scope that is already empty returns 0 and does not fail.
    QCOMPARE(db.deleteStudentPromptProfile(1, kKey, {}), 0);
}

// Creates a main function with a core application only, so no display is needed. The include after
// it is required because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestPrompts)
#include "tst_prompts.moc"
