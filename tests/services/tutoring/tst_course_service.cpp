/*
 * Runs the course loader on real temporary folders and databases and checks what it stores,
 * refuses or throws. The path under test has two steps: a preview reads the folder and reports
 * what a load would do, then an apply takes that preview and writes it in the chosen mode; a
 * one-call form does both. Helpers turn database rows into text in a stable order, so a whole
 * state can be compared before and after a call. A shared fixture supplies a loaded course with
 * progress, view state and sessions for the refusal and reload cases. The tests build their own
 * data and do not rely on rows left by one another.
 */
#include "db/app_database.h"
#include "services/tutoring/course_service.h"
#include "core/file_errors.h"
#include "support/test_helpers.h"
#include "db/watch_recorder.h"

#include <QtTest>

namespace {
// The brackets and year marks matter: the tests check how they are cut from titles, kept in
// descriptions and compared on a reload.
const QString kBaseOutline = QStringLiteral("1 Numbers\n"
                                            "1.1 (Counting, Y1)\n"
                                            "1.2 Adding\n"
                                            "1.3 (Subtracting)\n"
                                            "2 Shapes: Y2\n");

// The service stores and reports paths with the platform's separators, so expected paths go
// through here first.
QString native(const QString &path) { return QDir::toNativeSeparators(path); }

// A course folder in a temporary folder, named `name`.
struct CourseFolder {
    // Must be declared before path, which is computed from it. It also removes the folder when the
    // object goes, so a CourseFolder has to live as long as its path is used.
    QTemporaryDir tmp;
    QString path;

    explicit CourseFolder(const QString &name = QStringLiteral("Fractions"))
        : path(tmp.filePath(name))
    {
        QDir().mkpath(path);
    }

    // Takes bytes rather than a QString so that tests can write outlines that are not valid UTF-8.
    // It returns void because QVERIFY leaves the function without a value.
    void write(const QString &relative, const QByteArray &bytes) const
    {
        const QString file = QDir(path).filePath(relative);
        QDir().mkpath(QFileInfo(file).path());
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    // The outline and a flat lecture file for each of `ids`.
    void course(const QString &outline, const QStringList &ids) const
    {
        // Overwrites the outline but deletes nothing: lecture files from an earlier call stay on
        // disk. A point is dropped from the course by leaving it out of the outline.
        write(QStringLiteral("contents.txt"), outline.toUtf8());
        for (const QString &id : ids)
            write(id + QStringLiteral("_lecture.txt"), "Lecture " + id.toUtf8());
    }
};

// The ids of kBaseOutline in outline order. The two must change together, or a load fails for a
// missing lecture file.
const QStringList kBaseIds{"1", "1.1", "1.2", "1.3", "2"};

// Every row a load can touch, as text.
template <typename Row>
QStringList rowsOf(AppDatabase &db)
{
    QStringList out;
    // The fixed order makes two reads of unchanged tables give equal lists.
    for (const Row &row : db.selectRows<Row>({}, {}, QStringLiteral("ORDER BY id")))
        out << row.toString();
    return out;
}

// Taken before and after a call, two equal snapshots show that no row in these seven tables was
// added, removed or altered in a printed column. A table that a load starts to write has to be
// added here.
QStringList snapshot(AppDatabase &db)
{
    return rowsOf<CourseVersion>(db) + rowsOf<CourseNode>(db) + rowsOf<CourseEdge>(db) + rowsOf<ProgressEntry>(db)
           + rowsOf<ChatSession>(db) + rowsOf<ChatMessage>(db) + rowsOf<LlmCall>(db);
}

// Gives "key|title|description|order index" for each node, in the order getCourseNodes() returns
// them, so a wrong sequence fails a comparison as well as a wrong index.
QStringList nodeRows(AppDatabase &db, qint64 version)
{
    QStringList out;
    for (const CourseNode &n : db.getCourseNodes(version))
        out << QStringLiteral("%1|%2|%3|%4").arg(n.kpKey, n.title, n.description).arg(n.orderIndex);
    return out;
}

// Listed by row id and not sorted by key, so the expected lists also fix the order in which the
// edges were stored.
QStringList edgeRows(AppDatabase &db, qint64 version)
{
    QStringList out;
    for (const CourseEdge &e : db.selectRows<CourseEdge>("course_version_id = ?", {version}, "ORDER BY id"))
        out << e.fromKpKey + QStringLiteral("->") + e.toKpKey;
    return out;
}

// Sorted as text, so that the order of the query does not matter; an expected list has to be
// sorted the same way. The view state shows up here too, as a row with the key "__view_state__".
QStringList progressKeys(AppDatabase &db, qint64 version)
{
    QStringList out;
    for (const ProgressEntry &p : db.getProgressForCourseVersion(version))
        out << QStringLiteral("%1:%2").arg(p.studentId).arg(p.kpKey);
    out.sort();
    return out;
}

// Holds one entry per session, so two sessions on the same point appear as a repeated key.
QStringList sessionKeys(AppDatabase &db, qint64 version)
{
    QStringList out;
    for (const ChatSession &s : db.getSessionsForCourseVersion(version))
        out << s.kpKey;
    out.sort();
    return out;
}

// A session on `key` with one message and one recorded model call.
qint64 addSession(AppDatabase &db, qint64 student, qint64 version, const QString &key)
{
    const qint64 session = db.insert(ChatSessionsCompanion::insert(student, version, key));
    db.insert(ChatMessagesCompanion::insert(session, QStringLiteral("user"), QStringLiteral("hello")));
    // The session id makes each call's name different. With one message and one call per session,
    // the counts of both tables equal the number of sessions, which the reload tests use.
    auto call = LlmCallsCompanion::insert(QStringLiteral("call-%1").arg(session), "learn_init", "p", "m", "b",
                                          "LIVE_RECORD");
    call.sessionId = OptInt(session);
    db.insert(call);
    return session;
}

qint64 count(AppDatabase &db, const QString &table)
{
    // The table name becomes part of the SQL text, since a name cannot be bound as a parameter.
    // The callers pass literals.
    return db.selectSingle(QStringLiteral("SELECT COUNT(*) AS n FROM ") + table)->readInt("n");
}

// A loaded base course with two students' progress, view state and sessions:
// two sessions on 1.3, one on 1.1.
struct LoadedCourse {
    // Declared before service, which is built on its database.
    TempDatabase t;
    CourseService service{*t.db};
    CourseFolder folder;
    qint64 teacher = 0;
    qint64 student = 0;
    qint64 other = 0;
    qint64 version = 0;

    LoadedCourse()
    {
        teacher = t.db->createUser("teacher", "h", "teacher");
        student = t.db->createUser("student", "h", "student");
        other = t.db->createUser("other", "h", "student");
        folder.course(kBaseOutline, kBaseIds);
        const auto result = service.loadCourseFromFolder(QStringLiteral("Base"), std::nullopt, folder.path, teacher);
        version = result.courseVersion->id;
        // Leaves four progress rows: 1.1 and 1.3 for the student, 2 for the other student, and the
        // teacher's view state, which is stored as a progress row as well.
        t.db->setProgressLit(student, version, "1.1", true, 80);
        t.db->upsertProgressDifficulty(student, version, "1.1", "hard");
        t.db->setProgressLit(student, version, "1.3", true, 100);
        t.db->setProgressLit(other, version, "2", false, 30);
        t.db->upsertTreeViewState(teacher, version, "{\"zoom\":2}");
        // The sessions on 1.3 belong to two different students, so a session count of 2 shows that
        // the preview counts across students.
        addSession(*t.db, student, version, "1.3");
        addSession(*t.db, other, version, "1.3");
        addSession(*t.db, student, version, "1.1");
    }

    // The base outline without 1.3 and with a new 1.4.
    void writeWithout13() const
    {
        // Drops 1.3 and adds 1.4 while the other four lines keep their wording, because a changed
        // name on a stored id would be refused. The old 1.3_lecture.txt stays in the folder.
        folder.course(QStringLiteral("1 Numbers\n1.1 (Counting, Y1)\n1.2 Adding\n1.4 Halves\n2 Shapes: Y2\n"),
                      {"1", "1.1", "1.2", "1.4", "2"});
    }
};
} // namespace

// Qt Test runs the private slots, and a slot ending in _data supplies the rows for the test of the
// same name. A new test must be declared here to run.
class TestCourseService : public QObject {
    Q_OBJECT
private slots:
    void refusalsWriteNothing_data();
    void refusalsWriteNothing();
    void newCourseStoresVersionNodesAndEdges();
    void courseName_data();
    void courseName();
    void folderStoredAbsolute_data();
    void folderStoredAbsolute();
    void reloadModes_data();
    void reloadModes();
    void deletedNodesInPlainCharacterOrder();
    void requiresReloadChoice_data();
    void requiresReloadChoice();
    void loadFromFolderChoosesTheMode();
    void insertedNodeShiftsLaterOrderIndices();
    void unreadableOutlineFails_data();
    void unreadableOutlineFails();
    void unopenableOutlineFailsAsFileError();
    void failedApplyLeavesNothing_data();
    void failedApplyLeavesNothing();
    void overrideKeepsProgressOnPointsNewToTheStoredNodes();
    void watchersSeeOneLoadedVersion();
    void progressMergeRules();
};

// The temporary paths are unknown until a test runs, so the expected messages carry marks: %F for
// the course folder and %P for its parent.
void TestCourseService::refusalsWriteNothing_data()
{
    QTest::addColumn<QStringList>("files");  // "name\tcontent"
    QTest::addColumn<QString>("target");     // folder to preview, below the course folder's parent
    QTest::addColumn<QString>("version");    // "", "base" or an id
    QTest::addColumn<QString>("message");    // %F: the course folder

    // Added to the rows about outline errors so that no missing lecture adds a second line to the
    // message.
    const QStringList lectures{"1_lecture.txt\tL", "1.1_lecture.txt\tL", "1.2_lecture.txt\tL"};
    QTest::newRow("no folder") << QStringList() << "Missing" << "" << "Folder not found: %P/Missing";
    QTest::newRow("no outline") << lectures << "Fractions" << ""
                                << "Missing file: %F/contents.txt (or %F/context.txt)";
    // With no contents.txt, context.txt is read in its place, and the message names the file that
    // was really read.
    QTest::newRow("context.txt names itself")
        << (QStringList{"context.txt\t1 A\nnot a line"} + lectures) << "Fractions" << ""
        << "context.txt: invalid line \"not a line\".";
    // A byte order mark, a space and blank lines count as nothing, so the outline has no nodes
    // rather than an invalid line.
    QTest::newRow("empty outline") << (QStringList{"contents.txt\t\xEF\xBB\xBF \n\n"} + lectures) << "Fractions" << ""
                                   << "contents.txt: no nodes found.";
    QTest::newRow("one invalid line")
        << (QStringList{"contents.txt\t1 A\n1.1 B\nChapter two\n1.2 C"} + lectures) << "Fractions" << ""
        << "contents.txt: invalid line \"Chapter two\".";
    // Reports each repeated id on a line of its own, in the order the repeats appear.
    QTest::newRow("duplicate id") << (QStringList{"contents.txt\t1 A\n1.1 B\n1 Again\n1.1 B"} + lectures)
                                  << "Fractions" << ""
                                  << "contents.txt: duplicate id \"1\".\ncontents.txt: duplicate id \"1.1\".";
    // The lecture for 3.1 is supplied, so the absent parent 3 is the one error left.
    QTest::newRow("missing parent") << (QStringList{"contents.txt\t1 A\n3.1 B", "3.1_lecture.txt\tL"} + lectures)
                                    << "Fractions" << "" << "contents.txt: missing parent id \"3\".";
    // The sub-folder form satisfies 1.2, so 1 is the one reported, by its flat name.
    QTest::newRow("missing lecture") << QStringList{"contents.txt\t1 A\n1.2 B", "1.2/lecture.txt\tL"} << "Fractions"
                                     << "" << "Missing file: %F/1_lecture.txt";
    // Fixes the order of the message lines: invalid lines, duplicates, missing parents, then
    // missing lectures. The absent parent 4 is not also reported as lacking a lecture.
    QTest::newRow("every rule, in order")
        << QStringList{"contents.txt\tx\n2 A\n2 B\n4.1 C", "2_lecture.txt\tL"} << "Fractions" << ""
        << "contents.txt: invalid line \"x\".\ncontents.txt: duplicate id \"2\".\n"
           "contents.txt: missing parent id \"4\".\nMissing file: %F/4.1_lecture.txt";
    // The id has 2 + 130 = 132 characters, above the bound of 128. The message quotes the first 60
    // characters of the line, all of them inside the id.
    const QString longId = QStringLiteral("1.") + QString(130, u'7');
    QTest::newRow("id longer than the bound")
        << (QStringList{"contents.txt\t1 A\n" + longId + " Long"} + lectures) << "Fractions" << ""
        << "contents.txt: id longer than 128 characters in line \"" + longId.left(60) + "…\".";
    // 1 MB of ids within both bounds whose missing parents would each need a
    // placeholder: more than the outline may hold.
    QString placeholders;
    // Each id has 32 parts and so 31 ancestors, none of them in the outline, and the differing
    // first number keeps lines from sharing any. Lines are 66 to 70 characters long, so about
    // 14,400 are needed, with some 450,000 missing parents.
    for (int line = 1; placeholders.size() < 1'000'000; ++line)
        placeholders += QString::number(line) + QStringLiteral(".1").repeated(31) + QStringLiteral(" T\n");
    QTest::newRow("outline too large to hold")
        << (QStringList{"contents.txt\t" + placeholders} + lectures) << "Fractions" << ""
        << "contents.txt: too large to read as an outline.";
    // The folder itself is valid, so the refusal comes from the version id alone.
    QTest::newRow("unknown version") << (QStringList{"contents.txt\t1 A"} + lectures) << "Fractions" << "999"
                                     << "Course version not found: 999";
    // The whole text after the id is compared, brackets and year included: Y1 to Y2 counts as a
    // rename, and so does losing the brackets on 1.3. Point 2 is unchanged and not listed.
    QTest::newRow("renames")
        << QStringList{"contents.txt\t1 Numbers\n1.1 (Counting, Y2)\n1.2 Adding up\n1.3 Subtracting\n2 Shapes: Y2",
                       "1_lecture.txt\tL", "1.1_lecture.txt\tL", "1.2_lecture.txt\tL", "1.3_lecture.txt\tL",
                       "2_lecture.txt\tL"}
        << "Fractions" << "base"
        << "Node names are immutable for existing IDs. Delete and create new nodes to rename.\n"
           "1.1: \"(Counting, Y1)\" -> \"(Counting, Y2)\"\n"
           "1.2: \"Adding\" -> \"Adding up\"\n"
           "1.3: \"(Subtracting)\" -> \"Subtracting\"";
}

void TestCourseService::refusalsWriteNothing()
{
    QFETCH(QStringList, files);
    QFETCH(QString, target);
    QFETCH(QString, version);
    QFETCH(QString, message);

    // Gives the database rows that a faulty refusal could damage; an empty one would prove less.
    LoadedCourse base;
    CourseFolder folder;
    for (const QString &file : files) {
        // The first tab separates name from content, so a row's content must not contain a tab
        // itself.
        const auto parts = file.split(u'\t');
        folder.write(parts[0], parts[1].toUtf8());
    }
    std::optional<qint64> versionId;
    if (version == QLatin1String("base"))
        versionId = base.version;
    else if (!version.isEmpty())
        versionId = version.toLongLong();
    // The target is joined to the parent, so "Fractions" reaches the folder written above and
    // "Missing" a folder that does not exist.
    const QString path = QDir(folder.tmp.path()).filePath(target);
    const QString expected = QString(message)
                                 .replace("%F", native(folder.path))
                                 .replace("%P", native(folder.tmp.path()));
    const QStringList before = snapshot(*base.t.db);

    const CourseLoadPreview preview = base.service.previewCourseLoad(versionId, path);
    QCOMPARE(preview.ok, false);
    QCOMPARE(preview.message, expected);
    // A refused preview carries nothing that an apply could work from.
    QVERIFY(!preview.folderPath && !preview.parseResult && !preview.requiresReloadChoice);
    QVERIFY(preview.deletedNodes.empty() && preview.keyMap.isEmpty());

    // Applying a refused preview has to fail in each mode with the preview's own message.
    for (auto mode : {CourseReloadMode::fresh, CourseReloadMode::override, CourseReloadMode::wipe}) {
        const CourseLoadResult applied = base.service.applyCourseLoad(mode, preview, base.teacher);
        QCOMPARE(applied.ok, false);
        QCOMPARE(applied.message, expected);
        QVERIFY(!applied.courseVersion);
    }
    const CourseLoadResult loaded = base.service.loadCourseFromFolder("Name", versionId, path, base.teacher);
    QCOMPARE(loaded.ok, false);
    QCOMPARE(loaded.message, expected);
    // Compared once after the preview, the three applies and the one-call load, so a write by any
    // of the five fails here.
    QCOMPARE(snapshot(*base.t.db), before);
}

void TestCourseService::newCourseStoresVersionNodesAndEdges()
{
    TempDatabase t;
    CourseService service(*t.db);
    CourseFolder folder;
    // The literal is split because a hex escape takes in every hex digit that follows, and would
    // swallow the "1". The lines end in \r\n, \n and a lone \r, with one blank line between them.
    const QString outline = QString::fromUtf8("\xEF\xBB\xBF" "1 Numbers\r\n1.1 (Counting, Y1)\n\n1.1.1 Tens: Y2-3\r"
                                              "2 Shapes\n");
    folder.write("contents.txt", outline.toUtf8());
    // context.txt is ignored when contents.txt exists.
    folder.write("context.txt", "not an outline");
    folder.write("1_lecture.txt", "L");
    folder.write("1.1/lecture.txt", "L");  // the sub-folder form is enough
    folder.write("1.1.1_lecture.txt", "L");
    folder.write("2/lecture.txt", "L");

    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    // A path with "." segments and a trailing separator is stored normalised.
    const CourseLoadPreview preview = service.previewCourseLoad(std::nullopt, folder.path + "/./");
    QVERIFY2(preview.ok, qPrintable(preview.message));
    QCOMPARE(preview.message, QStringLiteral("Course preview ready."));
    QCOMPARE(*preview.folderPath, native(folder.path));
    // The depth is the number of parts in the longest id: 1.1.1 has three. It is stored as the
    // granularity below.
    QCOMPARE(*preview.maxDepth, 3);
    QCOMPARE(*preview.contentsText, outline);
    QVERIFY(!preview.existingCourseVersionId && !preview.requiresReloadChoice);
    QVERIFY(preview.deletedNodes.empty() && preview.keyMap.isEmpty());
    // The preview must not write, so no version exists until the apply.
    QCOMPARE(count(*t.db, "course_versions"), 0);

    const CourseLoadResult result = service.applyCourseLoad(CourseReloadMode::fresh, preview, 7);
    QVERIFY(result.ok);
    QCOMPARE(result.message, QStringLiteral("Course loaded."));
    QVERIFY(result.courseVersion);
    const CourseVersion v = *result.courseVersion;
    // The returned version must equal the stored row, including values set late in the load.
    QCOMPARE(v, *t.db->getCourseVersionById(v.id));
    QCOMPARE(v.teacherId, 7);
    QCOMPARE(v.subject, QStringLiteral("Fractions"));
    QCOMPARE(v.sourcePath, OptText(native(folder.path)));
    QCOMPARE(v.granularity, 3);
    QCOMPARE(v.textbookText, outline);
    QCOMPARE(v.treeGenStatus, QStringLiteral("loaded"));
    QCOMPARE(v.treeGenValid, true);
    QCOMPARE(v.treeGenRawResponse, OptText());
    QCOMPARE(v.treeGenParseError, OptText());
    // The second taken off earlier leaves room for a stored time that is cut to whole seconds.
    QVERIFY(v.updatedAt && *v.updatedAt >= before);

    // The title loses the id, the brackets and the year mark, while the description keeps the
    // whole line. The index counts nodes from 0, and the blank line takes no number.
    QCOMPARE(nodeRows(*t.db, v.id), (QStringList{"1|Numbers|1 Numbers|0", "1.1|Counting|1.1 (Counting, Y1)|1",
                                                 "1.1.1|Tens|1.1.1 Tens: Y2-3|2", "2|Shapes|2 Shapes|3"}));
    QCOMPARE(edgeRows(*t.db, v.id), (QStringList{"1->1.1", "1.1->1.1.1"}));
    QCOMPARE(count(*t.db, "course_versions"), 1);
}

void TestCourseService::courseName_data()
{
    QTest::addColumn<std::optional<QString>>("override_");
    QTest::addColumn<bool>("reload");
    QTest::addColumn<QString>("name");

    QTest::newRow("folder name") << std::optional<QString>() << false << "Fractions";
    // U+3000 is the ideographic space, so an override made of spaces beyond ASCII counts as blank
    // too.
    QTest::newRow("blank override") << std::optional<QString>(QString::fromUtf16(u" \u3000")) << false
                                    << "Fractions";
    QTest::newRow("override trimmed") << std::optional<QString>("  Algebra 1 ") << false << "Algebra 1";
    // On a reload the stored subject wins over both the override and the folder name.
    QTest::newRow("reload keeps the stored subject") << std::optional<QString>("Algebra 1") << true << "Base";
}

void TestCourseService::courseName()
{
    QFETCH(std::optional<QString>, override_);
    QFETCH(bool, reload);
    QFETCH(QString, name);

    LoadedCourse base;
    // A different folder from base.folder, though both end in "Fractions".
    CourseFolder folder;
    folder.course(kBaseOutline, kBaseIds);
    const std::optional<qint64> version = reload ? std::optional<qint64>(base.version) : std::nullopt;
    const CourseLoadPreview preview = base.service.previewCourseLoad(version, folder.path, override_);
    QVERIFY2(preview.ok, qPrintable(preview.message));
    QCOMPARE(*preview.courseName, name);
    const auto result = base.service.applyCourseLoad(
        reload ? CourseReloadMode::override : CourseReloadMode::fresh, preview, base.teacher);
    QCOMPARE(result.courseVersion->subject, name);
    // A reload keeps the subject but moves the source path to the folder just read.
    QCOMPARE(result.courseVersion->sourcePath, OptText(native(folder.path)));
}

void TestCourseService::folderStoredAbsolute_data()
{
    QTest::addColumn<QString>("given"); // relative to the working folder, the course folder's parent
    QTest::newRow("absolute") << "%P/Fractions";
    QTest::newRow("relative") << "Fractions";
    // No folder x is created, so the segments have to be resolved as text.
    QTest::newRow("dot segments and a trailing separator") << "./x/../Fractions/";
}

// The stored folder is the course key and the root of its bundles: the same
// absolute path however the folder was given.
void TestCourseService::folderStoredAbsolute()
{
    QFETCH(QString, given);
    LoadedCourse base;
    CourseFolder folder;
    folder.course(kBaseOutline, kBaseIds);
    const QString parent = QFileInfo(folder.path).path();
    const QString workingFolder = QDir::currentPath();
    // The working folder belongs to the whole process, and the relative rows are resolved against
    // it.
    QVERIFY(QDir::setCurrent(parent));
    const CourseLoadResult result =
        base.service.loadCourseFromFolder(QStringLiteral("Fractions"), std::nullopt, given.replace("%P", parent),
                                          base.teacher);
    // Restored before the result is checked, because a failing check returns at once and would
    // leave later tests in the temporary folder.
    QVERIFY(QDir::setCurrent(workingFolder));
    QVERIFY2(result.ok, qPrintable(result.message));
    QCOMPARE(result.courseVersion->sourcePath, OptText(native(folder.path)));
}

void TestCourseService::reloadModes_data()
{
    QTest::addColumn<CourseReloadMode>("mode");
    QTest::addColumn<QStringList>("progress");  // "<student>:<key>"; s = student, o = other, t = teacher
    QTest::addColumn<QStringList>("sessions");
    QTest::addColumn<qint64>("messages");

    const QStringList all{"o:2", "s:1.1", "s:1.3", "t:__view_state__"};
    // Override removes what hangs on the dropped 1.3, its progress and its two sessions, and keeps
    // the view state. One session is left, and so one message.
    QTest::newRow("override") << CourseReloadMode::override << QStringList{"o:2", "s:1.1", "t:__view_state__"}
                              << QStringList{"1.1"} << qint64(1);
    // Wipe clears progress, view state included, but leaves the sessions, even those on the
    // dropped 1.3.
    QTest::newRow("wipe") << CourseReloadMode::wipe << QStringList() << QStringList{"1.1", "1.3", "1.3"}
                          << qint64(3);
    // Fresh applied to an existing version removes neither progress nor sessions.
    QTest::newRow("fresh") << CourseReloadMode::fresh << all << QStringList{"1.1", "1.3", "1.3"} << qint64(3);
}

void TestCourseService::reloadModes()
{
    QFETCH(CourseReloadMode, mode);
    QFETCH(QStringList, progress);
    QFETCH(QStringList, sessions);
    QFETCH(qint64, messages);

    LoadedCourse c;
    AppDatabase &db = *c.t.db;
    // Read before the reload and compared field by field afterwards.
    const auto keptBefore = *db.getProgress(c.student, c.version, "1.1");
    c.writeWithout13();

    const CourseLoadPreview preview = c.service.previewCourseLoad(c.version, c.folder.path);
    QVERIFY2(preview.ok, qPrintable(preview.message));
    QVERIFY(preview.requiresReloadChoice);
    QCOMPARE(*preview.existingCourseVersionId, c.version);
    QCOMPARE(preview.deletedNodes.size(), size_t(1));
    const CourseReloadEntry &gone = preview.deletedNodes.front();
    QCOMPARE(gone.kpKey, QStringLiteral("1.3"));
    QCOMPARE(gone.title, QStringLiteral("(Subtracting)"));
    QCOMPARE(gone.line, QStringLiteral("1.3 (Subtracting)"));
    QCOMPARE(gone.sessionCount, 2);
    // The map holds the stored ids that are still in the outline, each mapped to itself: not the
    // dropped 1.3, and not the new 1.4.
    QCOMPARE(preview.keyMap.size(), 4);
    for (const QString key : {"1", "1.1", "1.2", "2"})
        QCOMPARE(preview.keyMap.value(key), key);

    // The id 999 must have no effect: a reload keeps the version's stored teacher.
    const CourseLoadResult result = c.service.applyCourseLoad(mode, preview, 999);
    QVERIFY(result.ok);
    QCOMPARE(result.courseVersion->teacherId, c.teacher);
    QCOMPARE(result.courseVersion->subject, QStringLiteral("Base"));
    QCOMPARE(nodeRows(db, c.version).size(), 5);
    QVERIFY(nodeRows(db, c.version).contains("1.4|Halves|1.4 Halves|3"));

    // Replaces the letters of the data rows with real user ids. The patterns are anchored so that
    // they touch the prefix alone, and the sort comes last because ids may order differently from
    // letters.
    QStringList expected = progress;
    expected.replaceInStrings(QRegularExpression("^s:"), QString::number(c.student) + ":");
    expected.replaceInStrings(QRegularExpression("^o:"), QString::number(c.other) + ":");
    expected.replaceInStrings(QRegularExpression("^t:"), QString::number(c.teacher) + ":");
    expected.sort();
    QCOMPARE(progressKeys(db, c.version), expected);
    QCOMPARE(sessionKeys(db, c.version), sessions);
    QCOMPARE(count(db, "chat_messages"), messages);
    QCOMPARE(count(db, "llm_calls"), messages);
    // After a wipe these rows are gone, and reading through the empty results would be invalid.
    if (mode != CourseReloadMode::wipe) {
        // Kept progress comes through unchanged.
        const auto kept = *db.getProgress(c.student, c.version, "1.1");
        QCOMPARE(kept.lit, keptBefore.lit);
        QCOMPARE(kept.litPercent, keptBefore.litPercent);
        QCOMPARE(kept.questionLevel, keptBefore.questionLevel);
        QCOMPARE(kept.updatedAt, keptBefore.updatedAt);
        QCOMPARE(db.getProgress(c.teacher, c.version, "__view_state__")->summaryText,
                 OptText("{\"zoom\":2}"));
    }
}

void TestCourseService::deletedNodesInPlainCharacterOrder()
{
    TempDatabase t;
    CourseService service(*t.db);
    CourseFolder folder;
    folder.course("1 A\n1.2 B\n1.9 C\n1.10 D\n2 E", {"1", "1.2", "1.9", "1.10", "2"});
    const qint64 version = service.loadCourseFromFolder("C", std::nullopt, folder.path, 1).courseVersion->id;
    addSession(*t.db, 5, version, "1.10");
    // Point 2 stays in the outline, so its session must not appear in the report.
    addSession(*t.db, 5, version, "2");

    folder.course("1 A\n2 E", {"1", "2"});
    const auto preview = service.previewCourseLoad(version, folder.path);
    QVERIFY(preview.ok);
    QStringList got;
    for (const auto &e : preview.deletedNodes)
        got << QStringLiteral("%1|%2|%3|%4").arg(e.kpKey, e.title, e.line).arg(e.sessionCount);
    // The ids are compared as text: "1.10" comes before "1.2" because '1' is less than '2' at the
    // third character. Deleted points without sessions are listed too, with 0.
    QCOMPARE(got, (QStringList{"1.10|D|1.10 D|1", "1.2|B|1.2 B|0", "1.9|C|1.9 C|0"}));
}

void TestCourseService::requiresReloadChoice_data()
{
    QTest::addColumn<bool>("viewState");
    QTest::newRow("no rows") << false;
    QTest::newRow("only the view-state row") << true;
}

void TestCourseService::requiresReloadChoice()
{
    QFETCH(bool, viewState);
    TempDatabase t;
    CourseService service(*t.db);
    // Creates a version with no nodes, so the view-state row alone decides whether a choice is
    // needed.
    const qint64 version = t.db->createCourseVersion(1, "Empty", std::nullopt, 1, QString());
    if (viewState)
        t.db->upsertTreeViewState(1, version, "{}");
    CourseFolder folder;
    folder.course(kBaseOutline, kBaseIds);

    const auto preview = service.previewCourseLoad(version, folder.path);
    QVERIFY(preview.ok);
    QCOMPARE(preview.requiresReloadChoice, viewState);
    // With no stored nodes, nothing can be deleted or mapped.
    QVERIFY(preview.deletedNodes.empty() && preview.keyMap.isEmpty());
    QCOMPARE(*preview.courseName, QStringLiteral("Empty"));
}

void TestCourseService::loadFromFolderChoosesTheMode()
{
    LoadedCourse c;
    AppDatabase &db = *c.t.db;
    // No version id: a new version next to the old one, which stays untouched.
    const auto fresh = c.service.loadCourseFromFolder("Copy", std::nullopt, c.folder.path, c.teacher);
    QVERIFY(fresh.ok);
    QVERIFY(fresh.courseVersion->id != c.version);
    QCOMPARE(fresh.courseVersion->subject, QStringLiteral("Copy"));
    QCOMPARE(nodeRows(db, fresh.courseVersion->id), nodeRows(db, c.version));
    QCOMPARE(sessionKeys(db, c.version), (QStringList{"1.1", "1.3", "1.3"}));

    // A version id: override without asking, removing the sessions of 1.3.
    c.writeWithout13();
    // The name "Ignored" and the teacher 999 must both give way to the stored values.
    const auto reloaded = c.service.loadCourseFromFolder("Ignored", c.version, c.folder.path, 999);
    QVERIFY2(reloaded.ok, qPrintable(reloaded.message));
    QCOMPARE(reloaded.courseVersion->id, c.version);
    QCOMPARE(reloaded.courseVersion->subject, QStringLiteral("Base"));
    QCOMPARE(reloaded.courseVersion->teacherId, c.teacher);
    QCOMPARE(sessionKeys(db, c.version), QStringList{"1.1"});
    QVERIFY(!db.getProgress(c.student, c.version, "1.3"));
}

void TestCourseService::insertedNodeShiftsLaterOrderIndices()
{
    TempDatabase t;
    CourseService service(*t.db);
    CourseFolder folder;
    folder.course("1 A\n1.1 B\n1.2 C", {"1", "1.1", "1.2"});
    const qint64 version = service.loadCourseFromFolder("C", std::nullopt, folder.path, 1).courseVersion->id;
    // The new line stands between 1.1 and 1.2, so 1.15 takes index 2 and pushes 1.2 from 2 to 3.
    folder.course("1 A\n1.1 B\n1.15 New\n1.2 C", {"1", "1.1", "1.15", "1.2"});
    const auto preview = service.previewCourseLoad(version, folder.path);
    // There is no progress or session here: stored nodes are enough to require the choice.
    QVERIFY(preview.ok && preview.requiresReloadChoice && preview.deletedNodes.empty());
    QVERIFY(service.applyCourseLoad(CourseReloadMode::override, preview, 1).ok);
    QCOMPARE(nodeRows(*t.db, version), (QStringList{"1|A|1 A|0", "1.1|B|1.1 B|1", "1.15|New|1.15 New|2",
                                                    "1.2|C|1.2 C|3"}));
    // The parent is found by cutting the last dotted part, so 1.15 hangs under 1 although its text
    // begins with "1.1".
    QCOMPARE(edgeRows(*t.db, version), (QStringList{"1->1.1", "1->1.15", "1->1.2"}));
}

// FF can occur nowhere in UTF-8, E6 95 is two bytes of a three-byte sequence, and ED A0 80 would
// encode the surrogate U+D800.
void TestCourseService::unreadableOutlineFails_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("stray byte") << QByteArray("1 A\n1.1 \xFF B\n");
    QTest::newRow("cut-off sequence at the end") << QByteArray("1 A\n1.1 B \xE6\x95");
    QTest::newRow("encoded surrogate") << QByteArray("1 A \xED\xA0\x80\n");
}

void TestCourseService::unreadableOutlineFails()
{
    QFETCH(QByteArray, bytes);
    TempDatabase t;
    CourseService service(*t.db);
    CourseFolder folder;
    folder.course(QString(), {"1", "1.1"});
    // Replaces the empty outline written above, since these bytes cannot pass through a QString
    // unchanged.
    folder.write("contents.txt", bytes);
    // Undecodable bytes raise an exception, unlike a badly worded line, which comes back as a
    // refused preview.
    QVERIFY_THROWS_EXCEPTION(FormatException, service.previewCourseLoad(std::nullopt, folder.path));
    QVERIFY_THROWS_EXCEPTION(FormatException,
                             service.loadCourseFromFolder("C", std::nullopt, folder.path, 1));
    QCOMPARE(count(*t.db, "course_versions"), 0);
}

void TestCourseService::unopenableOutlineFailsAsFileError()
{
    TempDatabase t;
    CourseService service(*t.db);
    CourseFolder folder;
    folder.course("1 A", {"1"});
    const QString outline = QDir(folder.path).filePath("contents.txt");
    // The file still exists but cannot be read, so the failure comes from opening it and not from
    // the check for a missing file.
    QFile::setPermissions(outline, QFileDevice::WriteOwner);
    if (QFile(outline).open(QIODevice::ReadOnly))
        QSKIP("this user reads files without read permission");
    QVERIFY_THROWS_EXCEPTION(FileSystemException, service.previewCourseLoad(std::nullopt, folder.path));
}

void TestCourseService::failedApplyLeavesNothing_data()
{
    QTest::addColumn<bool>("reload");
    QTest::newRow("new course") << false;
    QTest::newRow("reload") << true;
}

void TestCourseService::failedApplyLeavesNothing()
{
    QFETCH(bool, reload);
    LoadedCourse c;
    AppDatabase &db = *c.t.db;
    c.writeWithout13();
    // The preview is taken before the trigger exists, and the loop below uses it for all three
    // modes.
    const auto preview =
        c.service.previewCourseLoad(reload ? std::optional<qint64>(c.version) : std::nullopt, c.folder.path);
    QVERIFY(preview.ok);
    const QStringList before = snapshot(db);
    // Makes the first node insert fail in the middle of an apply, so anything written before it
    // has to be rolled back.
    db.customStatement("CREATE TRIGGER block_nodes BEFORE INSERT ON course_nodes "
                       "BEGIN SELECT RAISE(ABORT, 'nodes blocked'); END");

    for (auto mode : {CourseReloadMode::fresh, CourseReloadMode::override, CourseReloadMode::wipe}) {
        try {
            c.service.applyCourseLoad(mode, preview, c.teacher);
            QFAIL("the load succeeded");
        } catch (const std::exception &e) {
            // Checks that the failure is the trigger's and not some other error.
            QVERIFY2(QString::fromUtf8(e.what()).contains("nodes blocked"), e.what());
        }
        QCOMPARE(snapshot(db), before);
        // A transaction left open would take in the next mode's writes.
        QVERIFY(!db.inTransaction());
    }
}

void TestCourseService::overrideKeepsProgressOnPointsNewToTheStoredNodes()
{
    // Synchronisation can store progress into a version before its outline arrives.
    TempDatabase t;
    CourseService service(*t.db);
    const qint64 version = t.db->createCourseVersion(1, "Synced", std::nullopt, 1, QString());
    // 1.1 is in the outline to come and 9 is not; neither has a stored node yet.
    t.db->setProgressLit(4, version, "1.1", true, 60);
    t.db->setProgressLit(4, version, "9", true, 100);
    t.db->upsertTreeViewState(4, version, "{}");
    addSession(*t.db, 4, version, "1.1");
    addSession(*t.db, 4, version, "9");
    CourseFolder folder;
    folder.course(kBaseOutline, kBaseIds);

    const auto result = service.loadCourseFromFolder("Synced", version, folder.path, 1);
    QVERIFY2(result.ok, qPrintable(result.message));
    // What is kept is decided by the new outline and not by the stored nodes, which were none: 1.1
    // and the view state stay, 9 goes with its session.
    QCOMPARE(progressKeys(*t.db, version), (QStringList{"4:1.1", "4:__view_state__"}));
    QCOMPARE(t.db->getProgress(4, version, "1.1")->litPercent, 60);
    QCOMPARE(sessionKeys(*t.db, version), QStringList{"1.1"});
    QCOMPARE(count(*t.db, "chat_messages"), 1);
}

void TestCourseService::watchersSeeOneLoadedVersion()
{
    TempDatabase t;
    CourseService service(*t.db);
    WatchRecorder<std::vector<CourseVersion>> versions(t.db->watchCourseVersions(3));
    // Delivers the first result of the watch before the load, so that the later count of 2 means
    // exactly one more.
    drainEvents();
    QCOMPARE(versions.count(), 1);
    CourseFolder folder;
    folder.course(kBaseOutline, kBaseIds);
    QVERIFY(service.loadCourseFromFolder("C", std::nullopt, folder.path, 3).ok);
    drainEvents();
    // The load writes many rows but may notify once, and that one result already shows the
    // finished state.
    QCOMPARE(versions.count(), 2);
    QCOMPARE(versions.last().size(), size_t(1));
    QCOMPARE(versions.last().front().treeGenStatus, QStringLiteral("loaded"));
}

void TestCourseService::progressMergeRules()
{
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    // Builds one row whose time is t0 plus the given minutes. The raw response and the valid flag
    // are set when there is a summary and stay empty otherwise.
    auto row = [&](qint64 student, const QString &key, bool lit, qint64 percent, OptText level, OptText summary,
                   int minutes) {
        ProgressEntry p{};
        p.studentId = student;
        p.courseVersionId = 1;
        p.kpKey = key;
        p.lit = lit;
        p.litPercent = percent;
        p.questionLevel = level;
        p.summaryText = summary;
        p.summaryRawResponse = summary ? OptText("raw " + *summary) : OptText();
        p.summaryValid = summary ? OptBool(true) : OptBool();
        p.updatedAt = t0.addSecs(minutes * 60);
        return p;
    };
    // For student 1 on "b", lit becomes true from the second row and the percent is the highest of
    // 40, 20 and 70. "bogus" leaves "Medium" in place until "HARD" replaces it, and the time is 20
    // minutes, or 1200 seconds.
    const std::vector<ProgressEntry> rows{
        row(1, "b", false, 40, "Medium", "first", 10),
        row(2, "a", true, 10, std::nullopt, std::nullopt, 0),
        row(1, "a", true, 90, "easy", "own", 0),
        row(1, "b", true, 20, "bogus", "later", 20),   // lit joins, later summary wins, level stays
        row(1, "b", false, 70, "HARD", "same time", 20),  // not strictly later: summary stays
        row(1, "__view_state__", false, 0, std::nullopt, "{}", 30),
        row(1, "gone", true, 100, "hard", "x", 0),
    };
    const QHash<QString, QString> keyMap{{"a", "a"}, {"b", "b"}, {"gone", "gone"}};
    // The map still holds "gone" but the list of new ids does not, so its row is dropped, as is
    // the view-state row. "new" has no rows and yields no entry.
    const auto states = CourseService::_mergeProgressEntries(keyMap, {"a", "b", "new"}, rows);

    QStringList got;
    for (const auto &s : states)
        got << QStringLiteral("%1::%2 lit=%3 %4% %5 %6 %7 %8")
                   .arg(s.studentId)
                   .arg(s.kpKey)
                   .arg(int(s.lit))
                   .arg(s.litPercent)
                   .arg(s.questionLevel.value_or("-"), s.summaryText.value_or("-"),
                        s.summaryRawResponse.value_or("-"))
                   .arg(s.updatedAt.toSecsSinceEpoch() - t0.toSecsSinceEpoch());
    // Entries come in the order in which each pair of student and key first appears, not sorted.
    // Rows of different students on the same key stay apart.
    QCOMPARE(got, (QStringList{"1::b lit=1 70% HARD later raw later 1200", "2::a lit=1 10% - - - 0",
                               "1::a lit=1 90% easy own raw own 0"}));
}

// Creates a QCoreApplication without a GUI, enough for the event delivery the watcher test needs.
// The .moc file is included because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCourseService)
#include "tst_course_service.moc"
