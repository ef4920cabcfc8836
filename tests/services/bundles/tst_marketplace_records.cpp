/*
 * Checks how JSON objects become marketplace records and which inputs are refused. Table rows pair
 * a record tag with a JSON text; decode() builds the record through its fromJson and flattens it
 * into one string with | between the fields, so a single comparison covers them together. The
 * failure table goes through the same decode(), where reading must throw JsonTypeError.
 * EnsureBundleResult is tested apart because its fromJson gives an optional instead of a record
 * filled with defaults.
 */
#include "core/json_fields.h"
#include "services/bundles/marketplace_records.h"

#include <nlohmann/json.hpp>

#include <QtTest>

// Qt Test pairs slots by name: it runs the slot ending in _data first, then the test of the same
// name once per row that was added. Rename both together, or QFETCH finds no column to read.
class TestMarketplaceRecords : public QObject {
    Q_OBJECT
private slots:
    void decodes_data();
    void decodes();
    void wrongTypesFail_data();
    void wrongTypesFail();
    void ensureBundleNeedsBothIds_data();
    void ensureBundleNeedsBothIds();
};

namespace {
// Turns a flag into text so that it can share a multi-argument arg call, which takes strings and
// no bool.
QString yesNo(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// Keeps a missing id apart from an id of 0: the first prints none, the second 0.
QString describe(const std::optional<qint64> &value) { return value ? QString::number(*value) : QStringLiteral("none"); }

// An empty list gives an empty string. A label holding just the name Physics prints as 0//Physics,
// with id 0 and an empty slug.
QString labels(const QList<SubjectLabelSummary> &list)
{
    QStringList out;
    for (const auto &l : list)
        out << QStringLiteral("%1/%2/%3").arg(l.subjectLabelId).arg(l.slug, l.name);
    return out.join(u',');
}

// One line per record naming what a caller reads.
QString decode(const QString &type, const nlohmann::json &j)
{
    if (type == QLatin1String("teacherCourse")) {
        const auto r = TeacherCourseSummary::fromJson(j);
        // The integer needs its own arg call; the texts follow in one call that fills the
        // remaining placeholders in rising order. Argument order therefore fixes the field order
        // that the expected strings rely on.
        return QStringLiteral("%1|%2|%3|%4|%5")
            .arg(r.courseId)
            .arg(r.subject, r.approvalStatus, describe(r.latestBundleVersionId), labels(r.subjectLabels));
    }
    if (type == QLatin1String("catalog")) {
        const auto r = CatalogCourse::fromJson(j);
        // Integers and texts alternate, so the chain fills %1, then %2 to %4, then %5, then %6 to
        // %8. Swapping two calls would put values into the wrong fields.
        return QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8")
            .arg(r.courseId)
            .arg(r.subject, r.grade, r.description)
            .arg(r.teacherId)
            .arg(r.teacherName, describe(r.latestBundleVersionId), labels(r.subjectLabels));
    }
    if (type == QLatin1String("enrollment")) {
        const auto r = EnrollmentSummary::fromJson(j);
        return QStringLiteral("%1|%2|%3|%4|%5|%6")
            .arg(r.enrollmentId)
            .arg(r.courseId)
            .arg(r.teacherId)
            .arg(r.courseSubject, r.teacherName, describe(r.latestBundleVersionId));
    }
    if (type == QLatin1String("bundleVersion")) {
        const auto r = TeacherBundleVersionSummary::fromJson(j);
        return QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
            .arg(r.bundleVersionId)
            .arg(r.version)
            .arg(r.hash, r.createdAt)
            .arg(r.sizeBytes)
            .arg(yesNo(r.isLatest), yesNo(r.fileMissing));
    }
    if (type == QLatin1String("adminLabel")) {
        const auto r = AdminSubjectLabelSummary::fromJson(j);
        QStringList admins;
        // teacher_id is not printed, yet a wrong type in it must still fail, as the last row of
        // wrongTypesFail_data() demands.
        for (const auto &a : r.subjectAdmins)
            admins << QStringLiteral("%1:%2").arg(a.userId).arg(a.username);
        return QStringLiteral("%1|%2|%3|%4|%5").arg(r.subjectLabelId).arg(r.slug, r.name, yesNo(r.isActive), admins.join(u','));
    }
    if (type == QLatin1String("adminUser")) {
        const auto r = AdminUserSummary::fromJson(j);
        return QStringLiteral("%1|%2|%3|%4|%5").arg(r.userId).arg(r.username, r.email, r.role, labels(r.teacherSubjectLabels));
    }
    if (type == QLatin1String("deletion")) {
        const auto r = EnrollmentDeletionEvent::fromJson(j);
        return QStringLiteral("%1|%2|%3|%4").arg(r.eventId).arg(r.studentId).arg(r.teacherUserId).arg(r.courseId);
    }
    if (type == QLatin1String("teacherRequest")) {
        const auto r = TeacherRequestSummary::fromJson(j);
        return QStringLiteral("%1|%2|%3|%4").arg(r.requestId).arg(r.courseSubject, r.studentUsername, r.message);
    }
    if (type == QLatin1String("quitRequest")) {
        const auto r = TeacherQuitRequestSummary::fromJson(j);
        return QStringLiteral("%1|%2|%3|%4").arg(r.requestId).arg(r.courseSubject, r.studentUsername, r.reason);
    }
    if (type == QLatin1String("studentRequest")) {
        const auto r = EnrollmentRequestSummary::fromJson(j);
        return QStringLiteral("%1|%2").arg(r.courseId).arg(r.status);
    }
    if (type == QLatin1String("studentQuit")) {
        const auto r = StudentQuitRequestSummary::fromJson(j);
        return QStringLiteral("%1|%2").arg(r.courseId).arg(r.status);
    }
    if (type == QLatin1String("uploadApproval")) {
        const auto r = CourseUploadApprovalRequest::fromJson(j);
        return QStringLiteral("%1|%2|%3|%4").arg(r.requestId).arg(r.courseSubject, r.teacherName, labels(r.subjectLabels));
    }
    if (type == QLatin1String("registration")) {
        const auto r = TeacherRegistrationApprovalRequest::fromJson(j);
        return QStringLiteral("%1|%2|%3|%4").arg(r.requestId).arg(r.username, r.displayName, labels(r.subjectLabels));
    }
    // qFatal ends the whole test program, so a misspelt tag in a table cannot look like an
    // ordinary mismatch. It does not return, which is why no return statement follows.
    qFatal("unknown record type");
}
} // namespace

void TestMarketplaceRecords::decodes_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("expected");

    // Blanks around the subject survive decoding. The trailing | is followed by the empty label
    // list.
    QTest::newRow("course without latest version has none")
        << "teacherCourse" << R"({"course_id": 4, "subject": " Maths ", "approval_status": "approved"})"
        << "4| Maths |approved|none|";
    QTest::newRow("latest version 0 is kept") << "teacherCourse" << R"({"course_id": 4, "latest_bundle_version_id": 0})"
                                              << "4|||0|";
    // Integer fields accept real numbers and drop the fraction: 7.9 gives 7, not 8.
    QTest::newRow("real course id truncated") << "teacherCourse" << R"({"course_id": 12.0, "latest_bundle_version_id": 7.9})"
                                              << "12|||7|";
    // A label field that is null, an object or a text counts as an empty list and does not throw,
    // as this row and the next two require.
    QTest::newRow("labels null") << "teacherCourse" << R"({"subject_labels": null})" << "0|||none|";
    QTest::newRow("labels object") << "teacherCourse" << R"({"subject_labels": {"name": "x"}})" << "0|||none|";
    QTest::newRow("labels text") << "teacherCourse" << R"({"subject_labels": "maths"})" << "0|||none|";
    // The element 3 is no object and is dropped, while the object beside it is kept with defaults
    // for its missing keys.
    QTest::newRow("labels: name only and a number")
        << "teacherCourse" << R"({"subject_labels": [{"name": "Physics"}, 3]})" << "0|||none|0//Physics";
    // Extra keys must not disturb decoding: the array under unknown and the null avatar url leave
    // no trace in the result.
    QTest::newRow("catalog course in full")
        << "catalog"
        << R"({"course_id": 9, "subject": "Chem", "grade": "7", "description": "d", "teacher_id": 2,
              "teacher_name": "Ms Li", "latest_bundle_version_id": 30, "teacher_avatar_url": null,
              "subject_labels": [{"subject_label_id": 1, "slug": "chem", "name": "Chemistry", "is_active": true}],
              "unknown": [1, 2]})"
        << "9|Chem|7|d|2|Ms Li|30|1/chem/Chemistry";
    // A null text is treated like a missing one, so it passes where a number would throw.
    QTest::newRow("enrollment defaults") << "enrollment" << R"({"status": null})" << "0|0|0|||none";
    QTest::newRow("bundle version defaults") << "bundleVersion" << R"({"bundle_version_id": 5, "bundle_id": 2})"
                                             << "5|0|||0|false|false";
    // The JSON library parses 1e3 as a real number, so this size takes the same conversion as 12.0
    // above and ends as 1000.
    QTest::newRow("bundle version flags") << "bundleVersion" << R"({"is_latest": true, "file_missing": true, "size_bytes": 1e3})"
                                          << "0|0|||1000|true|true";
    // A missing is_active means true, whereas is_latest and file_missing fall back to false. The
    // null among the admins is skipped, which leaves 8:t alone.
    QTest::newRow("admin label active by default")
        << "adminLabel" << R"({"subject_label_id": 3, "subject_admins": [{"user_id": 8, "username": "t"}, null]})"
        << "3|||true|8:t";
    QTest::newRow("admin label inactive") << "adminLabel" << R"({"is_active": false, "subject_admins": "x"})" << "0|||false|";
    QTest::newRow("admin user labels") << "adminUser"
                                       << R"({"user_id": 1, "role": "teacher", "teacher_subject_labels": [{"slug": "a"}]})"
                                       << "1|||teacher|0/a/";
    QTest::newRow("deletion event") << "deletion" << R"({"event_id": 15, "student_id": 3, "teacher_user_id": 4, "course_id": 5})"
                                    << "15|3|4|5";
    QTest::newRow("teacher request") << "teacherRequest"
                                     << R"({"request_id": 2, "course_subject": "A", "student_username": "s", "message": " hi "})"
                                     << "2|A|s| hi ";
    QTest::newRow("quit request") << "quitRequest" << R"({"request_id": 3, "reason": "moving"})" << "3|||moving";
    QTest::newRow("student request") << "studentRequest" << R"({"course_id": 6, "status": "pending", "request_id": 1})"
                                     << "6|pending";
    QTest::newRow("student quit") << "studentQuit" << R"({"course_id": 6})" << "6|";
    QTest::newRow("upload approval") << "uploadApproval"
                                     << R"({"request_id": 1, "teacher_name": "T", "subject_labels": [{"subject_label_id": 2}]})"
                                     << "1||T|2//";
    QTest::newRow("registration") << "registration" << R"({"request_id": 1, "username": "u", "display_name": "D"})"
                                  << "1|u|D|";
}

void TestMarketplaceRecords::decodes()
{
    QFETCH(QString, type);
    QFETCH(QString, json);
    // QTEST looks up the expected column by its name, so that column needs no QFETCH.
    QTEST(decode(type, nlohmann::json::parse(json.toStdString())), "expected");
}

// Each row holds a single value of the wrong type. Missing fields take defaults, so that value is
// what must cause the exception.
void TestMarketplaceRecords::wrongTypesFail_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("json");

    QTest::newRow("course id as text") << "teacherCourse" << R"({"course_id": "12"})";
    QTest::newRow("subject as number") << "catalog" << R"({"subject": 5})";
    // status is absent from what decode() prints, but its type must be checked all the same. Code
    // that stops reading such a key makes this row fail.
    QTest::newRow("typed-only status of a course") << "teacherCourse" << R"({"status": 1})";
    QTest::newRow("status kept by no field") << "teacherRequest" << R"({"status": 2})";
    QTest::newRow("typed-only number as text") << "studentRequest" << R"({"request_id": "1"})";
    QTest::newRow("boolean as number") << "bundleVersion" << R"({"is_latest": 1})";
    // An object with a bad field makes the whole record fail; it is not dropped the way a
    // non-object element is.
    QTest::newRow("label inside a list") << "catalog" << R"({"subject_labels": [{"slug": 3}]})";
    QTest::newRow("typed-only bundle id") << "bundleVersion" << R"({"bundle_id": "b"})";
    QTest::newRow("subject admin teacher id") << "adminLabel" << R"({"subject_admins": [{"teacher_id": "x"}]})";
}

void TestMarketplaceRecords::wrongTypesFail()
{
    QFETCH(QString, type);
    QFETCH(QString, json);
    // Malformed JSON in a row would raise the library's own parse error and fail the test, since
    // only JsonTypeError counts here.
    QVERIFY_THROWS_EXCEPTION(JsonTypeError, decode(type, nlohmann::json::parse(json.toStdString())));
}

void TestMarketplaceRecords::ensureBundleNeedsBothIds_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("made");
    QTest::newRow("both") << R"({"bundle_id": 3, "course_id": 9.0})" << true;
    QTest::newRow("no course id") << R"({"bundle_id": 3})" << false;
    // An id of 0 counts as missing here, although the same 0 is kept as a value for
    // latest_bundle_version_id.
    QTest::newRow("zero bundle") << R"({"bundle_id": 0, "course_id": 9})" << false;
    // A value that is no object yields no result instead of an exception.
    QTest::newRow("not an object") << R"([3, 9])" << false;
}

void TestMarketplaceRecords::ensureBundleNeedsBothIds()
{
    QFETCH(QString, json);
    QFETCH(bool, made);
    const auto result = EnsureBundleResult::fromJson(nlohmann::json::parse(json.toStdString()));
    QCOMPARE(result.has_value(), made);
    // The optional may be read only when it holds a value. A new row with made set to true has to
    // use the ids 3 and 9, which are fixed below.
    if (made) {
        QCOMPARE(result->bundleId, qint64(3));
        QCOMPARE(result->courseId, qint64(9));
    }
}

// Starts a QCoreApplication, so no display is needed. The moc include that follows is required
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestMarketplaceRecords)
#include "tst_marketplace_records.moc"
