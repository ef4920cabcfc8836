/*
 * Exercises both directions of prompt metadata: building the JSON from a teacher's templates and
 * profiles, and applying such JSON to a local database for one student. Tests start from a
 * temporary database, mostly through Fixture, which backdates its rows so that their age relative
 * to kApplied is known. Applying also uses secure storage, where the installed bundle version and
 * the time of the last application help decide whether metadata is skipped, applied or held back
 * for local edits. The database is compared as sorted text lines, next to the result flags and the
 * stored values, because all of these have to agree.
 */
#include "core/errors.h"
#include "db/app_database.h"
#include "services/bundles/prompt_bundle_metadata.h"
#include "services/shell/secure_storage_service.h"
#include "support/fake_key_holder.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <nlohmann/json.hpp>

#include <QtTest>

using Json = nlohmann::ordered_json;
namespace PBM = PromptBundleMetadata;

namespace {
constexpr qint64 kOld = 1700000000;      // rows written before the last application
constexpr qint64 kApplied = 1700000100;  // the last application
const QString kKey = QStringLiteral("/courses/alg");

// Stored keys are normalised; show the course's own key as given.
QString shownKey(const std::optional<QString> &key)
{
    // A dash marks a row that belongs to no course, that is, a teacher-level one.
    if (!key)
        return "-";
    return key == AppDatabase::_normalizeCourseKey(kKey) ? kKey : *key;
}

// Starting point for the tests: one teacher, one student, one course version, a managed teacher
// template, an unmanaged course template and a course profile. The teacher is created before the
// student, and expected lines such as /courses/alg|2:summary:mine rely on the student's local id
// being 2.
struct Fixture {
    TempDatabase t;
    TempSecureStorage keys;
    qint64 teacher = 0;
    qint64 student = 0;
    qint64 version = 0;

    // Passing nullopt creates a student without a remote id, for whom nothing can be matched by id
    // or recorded in secure storage.
    explicit Fixture(std::optional<qint64> studentRemoteId = 42)
    {
        AppDatabase &db = *t.db;
        teacher = db.createUser("teacher", "x", "teacher");
        student = db.createUser("Amy", "x", "student", teacher, studentRemoteId);
        version = db.createCourseVersion(teacher, "Algebra", kKey, 1, "");
        db.insertPromptTemplate(teacher, std::nullopt, std::nullopt, "learn_init", "old teacher");
        db.insertPromptTemplate(teacher, kKey, std::nullopt, "custom", "unmanaged stays");
        db.upsertStudentPromptProfile(teacher, kKey, std::nullopt, QString("course grade"), {}, {}, {}, {}, {}, {}, {});
        // Without backdating, the rows would carry the current time, which is later than kApplied,
        // and would look like edits made since the last application. Rows a test inserts later are
        // not covered and need their own timestamp.
        db.customStatement("UPDATE prompt_templates SET created_at = ?", {kOld});
        db.customStatement("UPDATE student_prompt_profiles SET created_at = ?, updated_at = ?", {kOld, kOld});
    }
    AppDatabase &db() { return *t.db; }
    // Lists active templates as course|student:name:content. Inactive rows are left out, so a
    // template that was switched off and one that was deleted look the same here.
    QStringList activeTemplates()
    {
        QStringList out;
        for (const auto &row : db().selectRows<PromptTemplate>("is_active = 1"))
            out << QStringLiteral("%1|%2:%3:%4").arg(shownKey(row.courseKey),
                                                    row.studentId ? QString::number(*row.studentId) : "-",
                                                    row.promptName, row.content);
        // Sorting makes the result independent of row order. Expected lists must be written in the
        // same order, where - comes before / and before digits.
        out.sort();
        return out;
    }
    // Reads the table without a filter, unlike activeTemplates(), so a replaced profile has to be
    // gone from it altogether.
    QStringList profiles()
    {
        QStringList out;
        for (const auto &row : db().selectRows<StudentPromptProfile>())
            out << QStringLiteral("%1|%2:%3").arg(shownKey(row.courseKey),
                                                  row.studentId ? QString::number(*row.studentId) : "-",
                                                  row.gradeLevel.value_or("-"));
        out.sort();
        return out;
    }
};
} // namespace

class TestPromptBundleMetadata : public QObject {
    Q_OBJECT
private slots:
    void writer();
    void writerWithNothingToExport();
    void isoTimes();
    void apply_data();
    void apply();
    void wronglyTypedElementChangesNothing();
};

void TestPromptBundleMetadata::writer()
{
    Fixture f;
    AppDatabase &db = f.db();
    // A second student with a remote id of his own shows that the export covers the teacher's
    // students and not just one.
    const qint64 bob = db.createUser("bob", "x", "student", f.teacher, 77);
    // Two active teacher-level templates of one name: only the newest travels.
    db.insertPromptTemplate(f.teacher, std::nullopt, std::nullopt, "learn_init", "newer teacher");
    // Inserting the newer template can leave the older one inactive, so both are switched on again
    // to get two active rows of one name.
    db.customStatement("UPDATE prompt_templates SET is_active = 1");
    // The newer template gets kOld + 5, which is 22:13:25 in the export, against 22:13:20 for the
    // fixture's rows.
    db.customStatement("UPDATE prompt_templates SET created_at = ? WHERE content = 'newer teacher'", {kOld + 5});
    db.insertPromptTemplate(f.teacher, kKey, f.student, "summary", "for amy");
    // A template under another course key must not appear in the export.
    db.insertPromptTemplate(f.teacher, "/other", std::nullopt, "summary", "other course");
    // Catches just the rows still carrying the current time, because the comparison is strict: the
    // template at kOld + 5 and the fixture's rows keep theirs. The summary for Amy thus exports as
    // 22:13:27. This has to run after the inserts.
    db.customStatement("UPDATE prompt_templates SET created_at = ? WHERE created_at > ?", {kOld + 7, kOld + 5});
    db.upsertStudentPromptProfile(f.teacher, std::nullopt, std::nullopt, QString("T"), {}, {}, {}, {}, {}, {}, {});
    db.upsertStudentPromptProfile(f.teacher, kKey, f.student, QString("A"), {}, {}, {}, {}, {}, {}, QString("n"));
    db.upsertStudentPromptProfile(f.teacher, kKey, bob, QString("B"), {}, {}, {}, {}, {}, {}, {});
    // With updated_at NULL, the export must fall back to created_at, so this profile shows
    // 22:13:20.
    db.customStatement("UPDATE student_prompt_profiles SET created_at = ?, updated_at = NULL WHERE grade_level = 'T'",
                       {kOld});
    // Amy's profile is made one second older than Bob's although it was inserted first; the
    // expected text lists Bob, at 22:13:22, before Amy, at 22:13:21.
    db.customStatement("UPDATE student_prompt_profiles SET updated_at = ? WHERE grade_level = 'A'", {kOld + 1});
    db.customStatement("UPDATE student_prompt_profiles SET updated_at = ? WHERE grade_level = 'B'", {kOld + 2});

    const Json out = PBM::_buildPromptBundleMetadata(db, *db.getCourseVersionById(f.version), 7,
                                                     *db.getUserById(f.teacher));
    // The two placeholders take ready JSON tokens, so a text has to bring its own quotes while a
    // missing value is the bare word null. Unset fields are written as null and not left out.
    const QString nulls = R"("grade_level":%1,"reading_level":null,"preferred_language":null,"interests":null,)"
                          R"("preferred_tone":null,"preferred_pace":null,"preferred_format":null,"support_notes":%2)";
    // The first piece must be a QString, since two plain string literals cannot be joined with +.
    const QString expected =
        QStringLiteral(R"({"schema":"brightlore_prompt_bundle_v1","remote_course_id":7,"teacher_username":"teacher",)")
        + R"("prompt_templates":[)"
        + R"({"prompt_name":"learn_init","scope":"teacher","content":"newer teacher","student_remote_user_id":null,"student_username":null,"created_at":"2023-11-14T22:13:25.000Z"},)"
        + R"({"prompt_name":"summary","scope":"student","content":"for amy","student_remote_user_id":42,"student_username":"Amy","created_at":"2023-11-14T22:13:27.000Z"},)"
        + R"({"prompt_name":"custom","scope":"course","content":"unmanaged stays","student_remote_user_id":null,"student_username":null,"created_at":"2023-11-14T22:13:20.000Z"}],)"
        + R"("student_prompt_profiles":[)"
        + R"({"scope":"teacher","student_remote_user_id":null,"student_username":null,)" + nulls.arg("\"T\"", "null")
        + R"(,"updated_at":"2023-11-14T22:13:20.000Z"},)"
        + R"({"scope":"course","student_remote_user_id":null,"student_username":null,)"
        + nulls.arg("\"course grade\"", "null") + R"(,"updated_at":"2023-11-14T22:13:20.000Z"},)"
        + R"({"scope":"student","student_remote_user_id":77,"student_username":"bob",)" + nulls.arg("\"B\"", "null")
        + R"(,"updated_at":"2023-11-14T22:13:22.000Z"},)"
        + R"({"scope":"student","student_remote_user_id":42,"student_username":"Amy",)" + nulls.arg("\"A\"", "\"n\"")
        + R"(,"updated_at":"2023-11-14T22:13:21.000Z"}]})";
    // Comparing the dumped text also pins the order of keys, which ordered_json keeps as inserted.
    // A reader that ignored order would not notice such a change, but this test does.
    QCOMPARE(QString::fromStdString(out.dump()), expected);

    // A course version whose source path is blank has no course to export for and must raise
    // StateError. The version is fetched again below so that the call sees the changed row.
    db.customStatement("UPDATE course_versions SET source_path = '  '");
    QVERIFY_THROWS_EXCEPTION(StateError, PBM::_buildPromptBundleMetadata(db, *db.getCourseVersionById(f.version), 7,
                                                                         *db.getUserById(f.teacher)));
}

void TestPromptBundleMetadata::writerWithNothingToExport()
{
    TempDatabase t;
    const qint64 teacher = t.db->createUser("t", "x", "teacher");
    // The blanks around the key are deliberate input: such a path still counts as present, unlike
    // one made of blanks alone.
    const qint64 version = t.db->createCourseVersion(teacher, "A", QString(" /c "), 1, "");
    const Json out = PBM::_buildPromptBundleMetadata(*t.db, *t.db->getCourseVersionById(version), 3,
                                                     *t.db->getUserById(teacher));
    // Both lists stay in the output as empty arrays when there is nothing to export.
    QCOMPARE(QString::fromStdString(out.dump()),
             QStringLiteral(R"({"schema":"brightlore_prompt_bundle_v1","remote_course_id":3,"teacher_username":"t",)"
                            R"("prompt_templates":[],"student_prompt_profiles":[]})"));
}

void TestPromptBundleMetadata::isoTimes()
{
    QCOMPARE(PBM::isoUtc(QDateTime::fromMSecsSinceEpoch(1714552200000, Qt::UTC)),
             QStringLiteral("2024-05-01T08:30:00.000Z"));
    // The offset is one hour, so the local clock reads 09:30:00.123; the output must be converted
    // to UTC and keep its milliseconds.
    QCOMPARE(PBM::isoUtc(QDateTime::fromMSecsSinceEpoch(1714552200123, Qt::OffsetFromUTC, 3600)),
             QStringLiteral("2024-05-01T08:30:00.123Z"));
}

void TestPromptBundleMetadata::apply_data()
{
    QTest::addColumn<QString>("metadata");
    QTest::addColumn<qint64>("installed");   // -1: none recorded
    QTest::addColumn<qint64>("version");
    QTest::addColumn<bool>("remoteStudent");  // Amy has remote id 42
    QTest::addColumn<bool>("localEdit");      // a course template one second after the last application
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QStringList>("active");
    QTest::addColumn<QStringList>("profiles");
    QTest::addColumn<qint64>("installedAfter");

    // %1 takes the schema and %2 further templates. The blanks around new course must be trimmed
    // on applying, and the 7 among the profiles is no object and must be skipped without an error.
    const QString base = R"({"schema":"%1","prompt_templates":[
        {"prompt_name":"learn_init","scope":"course","content":" new course "},
        {"prompt_name":"summary","scope":"student","content":"mine","student_remote_user_id":42},
        %2],
        "student_prompt_profiles":[{"scope":"teacher","grade_level":"5"},7]})";
    const QString schema = "brightlore_prompt_bundle_v1";
    const QString extra = R"({"prompt_name":"review_init","scope":"teacher","content":"t"})";
    const QStringList before{"-|-:learn_init:old teacher", "/courses/alg|-:custom:unmanaged stays"};
    const QStringList profilesBefore{"/courses/alg|-:course grade"};
    // The old teacher-level learn_init is gone even though the bundle brings no replacement at
    // that level, while the template named custom stays because its name is not a managed one.
    const QStringList applied{"-|-:review_init:t", "/courses/alg|-:custom:unmanaged stays",
                              "/courses/alg|-:learn_init:new course", "/courses/alg|2:summary:mine"};
    const QStringList teacherGrade{"-|-:5"};
    // Builds the expected lines for rows where the bundle's student template finds no match, or
    // matches and is passed in as entry. It sorts again because the entry is appended at the end.
    auto withStudent = [&](const QString &entry) {
        QStringList l{"-|-:review_init:t", "/courses/alg|-:custom:unmanaged stays", "/courses/alg|-:learn_init:new course"};
        if (!entry.isEmpty())
            l << entry;
        l.sort();
        return l;
    };

    QTest::newRow("applied") << base.arg(schema, extra) << qint64(-1) << qint64(5) << true << false << "applied"
                             << applied << teacherGrade << qint64(5);
    // Once the schema pair is cut out, %2 is the lowest placeholder left, so a single arg call
    // fills it with extra. A missing schema means nothing to do, not an error.
    QTest::newRow("no schema") << QString(base).replace(R"("schema":"%1",)", "").arg(extra) << qint64(-1)
                               << qint64(5) << true << false << "none" << before << profilesBefore << qint64(-1);
    QTest::newRow("schema in blanks") << base.arg(" " + schema + "  ", extra) << qint64(-1) << qint64(5) << true
                                      << false << "applied" << applied << teacherGrade << qint64(5);
    // An equal version is not applied again; the next row shows that 13 over 12 is.
    QTest::newRow("installed 12, bundle 12") << base.arg(schema, extra) << qint64(12) << qint64(12) << true << false
                                             << "none" << before << profilesBefore << qint64(12);
    QTest::newRow("installed 12, bundle 13") << base.arg(schema, extra) << qint64(12) << qint64(13) << true << false
                                             << "applied" << applied << teacherGrade << qint64(13);
    // The template addressed to remote id 42 is dropped because this student has no remote id, yet
    // the teacher and course parts are still applied.
    QTest::newRow("no remote id: applied, nothing recorded, no id match")
        << base.arg(schema, extra) << qint64(-1) << qint64(5) << false << false << "applied" << withStudent({})
        << teacherGrade << qint64(-1);
    // Both added templates must be ignored one by one: custom_x for its name, learn_cont for its
    // blank content. The rest of the bundle is applied as usual.
    QTest::newRow("unmanaged name and blank content")
        << base.arg(schema, extra + R"(,{"prompt_name":"custom_x","scope":"teacher","content":"x"},)"
                                    R"({"prompt_name":"learn_cont","scope":"course","content":"  "})")
        << qint64(-1) << qint64(5) << true << false << "applied" << applied << teacherGrade << qint64(5);
    // A remote id outranks the name: 43 differs from the student's 42, so the matching name Amy
    // does not help.
    QTest::newRow("another student's id with the own name")
        << QString(base).replace(R"("student_remote_user_id":42)", R"("student_remote_user_id":43,"student_username":"Amy")")
               .arg(schema, extra)
        << qint64(-1) << qint64(5) << true << false << "applied" << withStudent({}) << teacherGrade << qint64(5);
    QTest::newRow("another student's name")
        << QString(base).replace(R"("student_remote_user_id":42)", R"("student_username":"bob")").arg(schema, extra)
        << qint64(-1) << qint64(5) << true << false << "applied" << withStudent({}) << teacherGrade << qint64(5);
    // Without an id in the entry the name decides, after trimming and regardless of case: " aMY "
    // matches Amy. This works for a student with no remote id too.
    QTest::newRow("own name in other letters")
        << QString(base).replace(R"("student_remote_user_id":42)", R"("student_username":" aMY ")").arg(schema, extra)
        << qint64(-1) << qint64(5) << false << false << "applied" << withStudent("/courses/alg|2:summary:mine")
        << teacherGrade << qint64(-1);
    // An entry for another student is passed over before its fields are checked, so the number in
    // grade_level does not raise the error it would cause in an entry that applies.
    QTest::newRow("another student's profile with a number for a text")
        << QString(base)
               .replace(R"({"scope":"teacher","grade_level":"5"},7])",
                        R"({"scope":"teacher","grade_level":"5"},{"scope":"student","student_remote_user_id":43,"grade_level":7}])")
               .arg(schema, extra)
        << qint64(-1) << qint64(5) << true << false << "applied" << applied << teacherGrade << qint64(5);
    // A newer local template blocks the whole bundle, including its teacher-level parts. Version
    // 13 is still recorded, so the same bundle then counts as installed, as in the row with 12 and
    // 12.
    QTest::newRow("course template after the last application")
        << base.arg(schema, extra) << qint64(12) << qint64(13) << true << true << "preserved"
        << QStringList{"-|-:learn_init:old teacher", "/courses/alg|-:custom:unmanaged stays",
                       "/courses/alg|-:summary:local edit"}
        << profilesBefore << qint64(13);
}

void TestPromptBundleMetadata::apply()
{
    QFETCH(QString, metadata);
    QFETCH(qint64, installed);
    QFETCH(qint64, version);
    QFETCH(bool, remoteStudent);
    QFETCH(bool, localEdit);
    QFETCH(QString, outcome);
    QFETCH(QStringList, active);
    QFETCH(QStringList, profiles);
    QFETCH(qint64, installedAfter);

    Fixture f(remoteStudent ? std::optional<qint64>(42) : std::nullopt);
    SecureStorageService &store = *f.keys.service;
    const QDateTime appliedAt = QDateTime::fromSecsSinceEpoch(kApplied, Qt::UTC);
    // The version and the time are stored under the same pair of ids, 9 and 42, that the call
    // below works with. A row with -1 stands for a student who never had metadata applied.
    if (installed >= 0) {
        runTask(store.writeInstalledCourseBundleVersion(9, 42, installed));
        runTask(store.writePromptMetadataAppliedAt(appliedAt, 9, 42));
    }
    if (localEdit) {
        f.db().insertPromptTemplate(f.teacher, kKey, std::nullopt, "summary", "local edit");
        // One second after kApplied is enough to count as a local edit. Only this row is touched;
        // the fixture's rows stay older.
        f.db().customStatement("UPDATE prompt_templates SET created_at = ? WHERE content = 'local edit'",
                               {kApplied + 1});
    }
    const auto result = runTask(PBM::_applyPromptMetadata(version, *f.db().getCourseVersionById(f.version),
                                                          Json::parse(metadata.toStdString()), 9, f.db(), store,
                                                          nullptr, *f.db().getUserById(f.student)));
    QCOMPARE(result.applied ? "applied" : result.preservedLocalEdits ? "preserved" : "none", outcome);
    // The expression above tests applied first and would hide a result with both flags set, so
    // that combination is ruled out here.
    QCOMPARE(result.applied && result.preservedLocalEdits, false);
    QCOMPARE(f.activeTemplates(), active);
    QCOMPARE(f.profiles(), profiles);
    // Reads under 42 even when the student has no remote id, which proves that nothing was stored
    // there; -1 stands for no value.
    QCOMPARE(runTask(store.readInstalledCourseBundleVersion(9, 42)).value_or(-1), installedAfter);
    const auto after = runTask(store.readPromptMetadataAppliedAt(9, 42));
    // The stored time moves only when metadata was applied and there is a remote id to file it
    // under. Skipped and preserved outcomes keep the earlier time, so later local edits are still
    // measured against the last real application.
    if (outcome == "applied" && remoteStudent)
        QVERIFY(after && *after > appliedAt);
    else if (installed >= 0)
        QCOMPARE(after, std::optional<QDateTime>(appliedAt));
    else
        QVERIFY(!after);
}

// Applying is all or nothing. The first template is valid and comes before the one with a numeric
// name, so the test would catch code that writes entries while still reading the list.
void TestPromptBundleMetadata::wronglyTypedElementChangesNothing()
{
    Fixture f;
    const QStringList active = f.activeTemplates();
    const QStringList profiles = f.profiles();
    const Json metadata = Json::parse(R"({"schema":"brightlore_prompt_bundle_v1","prompt_templates":[
        {"prompt_name":"learn_init","scope":"teacher","content":"x"},{"prompt_name":5,"scope":"teacher","content":"y"}]})");
    QVERIFY_THROWS_EXCEPTION(FormatException,
                             runTask(PBM::_applyPromptMetadata(5, *f.db().getCourseVersionById(f.version), metadata, 9,
                                                               f.db(), *f.keys.service, nullptr,
                                                               *f.db().getUserById(f.student))));
    QCOMPARE(f.activeTemplates(), active);
    QCOMPARE(f.profiles(), profiles);
    // No version may be recorded after a failure, or the same bundle would count as installed.
    QVERIFY(!runTask(f.keys.service->readInstalledCourseBundleVersion(9, 42)));
    // A schema of the wrong type is an error, whereas a missing schema in apply_data() quietly
    // ends with the outcome none.
    const Json badSchema = Json::parse(R"({"schema":1})");
    QVERIFY_THROWS_EXCEPTION(FormatException,
                             runTask(PBM::_applyPromptMetadata(5, *f.db().getCourseVersionById(f.version), badSchema,
                                                               9, f.db(), *f.keys.service, nullptr,
                                                               *f.db().getUserById(f.student))));
}

QTEST_GUILESS_MAIN(TestPromptBundleMetadata)
#include "tst_prompt_bundle_metadata.moc"
