/*
 * Runs a prompt repository against a temporary database and a temporary assets folder, and checks
 * what text and schemas come out. Most tests first store template rows or write files, then build
 * the repository on both and compare its answers. Rows supply a teacher's system text and the
 * course and student parts; files supply the delivered text and the schemas. Several tests then
 * change a row or file after the first load, since only a later change shows whether an answer was
 * cached, so the order of load, change and second load matters.
 */
#include "core/errors.h"
#include "db/app_database.h"
#include "llm/prompt_repository.h"
#include "platform/app_assets.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QFile>
#include <QtTest>

namespace {
// Written with backslashes and no trailing slash, the form in which the rows are stored. One test
// passes "  D:/Courses/./Math/ " and expects it to find these same rows.
const QString kCourse = QStringLiteral("D:\\Courses\\Math");

// A temporary assets folder with the files a test gives it.
struct TempAssets {
    // Deletes the folder when the struct goes out of scope, so the struct must outlive the
    // repository calls that read from it.
    QTemporaryDir dir;
    TempAssets()
    {
        // Both subfolders have to exist before write() is called, because opening a QFile for
        // writing does not create missing directories.
        QDir(dir.path()).mkpath(QStringLiteral("prompts"));
        QDir(dir.path()).mkpath(QStringLiteral("schemas"));
    }
    // Takes a path relative to the assets root, such as "prompts/learn_init.txt". Writing to the
    // same path again replaces the old content, which the cache tests use to change a file after
    // it was loaded.
    void write(const QString &relative, const QByteArray &content)
    {
        QFile f(QDir(dir.path()).filePath(relative));
        // QVERIFY returns from this helper only. A failed open is recorded as a test failure, but
        // the calling test carries on with its next line.
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The bytes reach the disk when f is destroyed at the end of this function, so a load made
        // after write() returns sees the whole content.
        f.write(content);
    }
    QString path() const { return dir.path(); }
};

// Stores one template and returns its row id, which overwriteContent() needs. An empty courseKey
// or studentId leaves that scope unset: neither makes the teacher's system override, a course
// alone the course part, both the student part.
qint64 addTemplate(AppDatabase &db, qint64 teacherId, OptText courseKey, OptInt studentId, const QString &name,
                   const QString &content)
{
    return db.insertPromptTemplate(teacherId, courseKey, studentId, name, content);
}

// A template row changed behind the repository's back.
void overwriteContent(AppDatabase &db, qint64 id, const QString &content)
{
    // Plain SQL bypasses the repository, so its prompt cache is not told of the change. A later
    // load that still gives the old text therefore proves that it came from the cache.
    db.customStatement(QStringLiteral("UPDATE prompt_templates SET content = ? WHERE id = ?"), {content, id});
}
} // namespace

// Qt Test runs the private slots as tests, and a slot named like another plus "_data" fills the
// table whose rows that other slot runs through one by one. Tests that need a repository build
// their own database and repository, so no cached text passes from one test or row to the next.
class TestPromptRepository : public QObject {
    Q_OBJECT
private slots:
    void resolvedScopes_data();
    void resolvedScopes();
    void emptyOverrideLeavesNoSystemPart();
    void cacheAndInvalidation();
    void cacheKeyForm();
    void appendPrompts_data();
    void appendPrompts();
    void preview_data();
    void preview();
    void bundledPromptPrefersPromptTxt();
    void emergencyPromptWithConsoleLine();
    void emergencyPromptsAreVerbatim();
    void unknownNameWithoutFileFails();
    void resolvedSystemPrompt();
    void schemaLoadingAndCache();
    void missingSchemaIsNotCached();
    void malformedSchemas_data();
    void malformedSchemas();
    void defaultAssetsDirComesFromEnvironment();
};

// Each row asks for the same prompt under another scope, with the stored templates unchanged. The
// parts come in the order system, course, student, each trimmed and joined by one empty line.
void TestPromptRepository::resolvedScopes_data()
{
    QTest::addColumn<QString>("courseKey"); // "-" for none
    QTest::addColumn<int>("studentId");     // 0 for none
    QTest::addColumn<QString>("expected");
    QTest::newRow("no course, no student") << "-" << 0 << "SYSTEM";
    // Student 5 does have a row without a course, "student without course", yet it must not
    // appear: a student part counts only together with a course.
    QTest::newRow("no course, a student: no append looked up") << "-" << 5 << "SYSTEM";
    QTest::newRow("blank course counts as none") << "   " << 5 << "SYSTEM";
    QTest::newRow("course, no student") << kCourse << 0 << "SYSTEM\n\ncourse part";
    QTest::newRow("course and student") << kCourse << 5 << "SYSTEM\n\ncourse part\n\nstudent part";
    // Leading and trailing blanks, forward slashes, the "." step and the closing slash all have to
    // go before the key equals the stored D:\Courses\Math.
    QTest::newRow("course key normalised as a path") << "  D:/Courses/./Math/ " << 5
                                                     << "SYSTEM\n\ncourse part\n\nstudent part";
    // Student 6 has no row of their own, so the result ends after the course part, with no
    // trailing empty line.
    QTest::newRow("another student has no append") << kCourse << 6 << "SYSTEM\n\ncourse part";
    QTest::newRow("another course has nothing") << "D:\\Courses\\Art" << 5 << "SYSTEM";
}

void TestPromptRepository::resolvedScopes()
{
    QFETCH(QString, courseKey);
    QFETCH(int, studentId);
    QFETCH(QString, expected);
    TempDatabase t;
    TempAssets assets;
    // The blanks around this and the next two texts are there to be trimmed. Left in place, they
    // would show up beside the empty lines that join the parts.
    addTemplate(*t.db, 1, {}, {}, QStringLiteral("learn_init"), QStringLiteral("  SYSTEM \n"));
    addTemplate(*t.db, 1, kCourse, {}, QStringLiteral("learn_init"), QStringLiteral("\tcourse part  "));
    addTemplate(*t.db, 1, kCourse, 5, QStringLiteral("learn_init"), QStringLiteral(" student part "));
    addTemplate(*t.db, 1, {}, 5, QStringLiteral("learn_init"), QStringLiteral("student without course"));
    // Same course and name but teacher 2. The load below asks for teacher 1, so this text in a
    // result would mean that the teacher id was ignored.
    addTemplate(*t.db, 2, kCourse, {}, QStringLiteral("learn_init"), QStringLiteral("other teacher"));
    PromptRepository repo(*t.db, assets.path());
    // Turns the table's "-" into a missing key, while the row of three blanks goes through as a
    // real text. That way the repository itself has to treat blank as none.
    const OptText course = courseKey == QLatin1String("-") ? OptText() : OptText(courseKey);
    const OptInt student = studentId ? OptInt(studentId) : OptInt();
    QCOMPARE(repo.loadPrompt(QStringLiteral("learn_init"), course, student, 1), expected);
}

// A stored override made only of blanks still counts as an override. It trims to nothing and hides
// the delivered file, rather than falling back to it.
void TestPromptRepository::emptyOverrideLeavesNoSystemPart()
{
    TempDatabase t;
    TempAssets assets;
    assets.write(QStringLiteral("prompts/learn_init.prompt.txt"), "DELIVERED");
    addTemplate(*t.db, 1, {}, {}, QStringLiteral("learn_init"), QStringLiteral("  \n "));
    addTemplate(*t.db, 1, kCourse, {}, QStringLiteral("learn_init"), QStringLiteral("course part"));
    PromptRepository repo(*t.db, assets.path());
    // The course part stands alone, without the empty line that would normally part it from the
    // system text.
    QCOMPARE(repo.loadPrompt(QStringLiteral("learn_init"), kCourse, std::nullopt, 1), QStringLiteral("course part"));
    QCOMPARE(repo.loadPrompt(QStringLiteral("learn_init"), std::nullopt, std::nullopt, 1), QString());
    // Without the override the delivered prompt is used.
    QCOMPARE(repo.loadPrompt(QStringLiteral("learn_init"), std::nullopt, std::nullopt, 2), QStringLiteral("DELIVERED"));
}

// Loads first, changes the rows, then invalidates step by step. Each comparison depends on what
// the earlier ones left in the cache, so the steps cannot be reordered.
void TestPromptRepository::cacheAndInvalidation()
{
    TempDatabase t;
    TempAssets assets;
    const qint64 learn = addTemplate(*t.db, 1, {}, {}, QStringLiteral("learn_init"), QStringLiteral("learn v1"));
    const qint64 review = addTemplate(*t.db, 1, {}, {}, QStringLiteral("review_init"), QStringLiteral("review v1"));
    const qint64 other = addTemplate(*t.db, 2, {}, {}, QStringLiteral("learn_init"), QStringLiteral("other v1"));
    PromptRepository repo(*t.db, assets.path());
    // Loads without course or student, so each result is just that teacher's override and each
    // pair of name and teacher has its own cache entry.
    auto load = [&](const QString &name, qint64 teacher) {
        return repo.loadPrompt(name, std::nullopt, std::nullopt, teacher);
    };
    QCOMPARE(load("learn_init", 1), QStringLiteral("learn v1"));
    QCOMPARE(load("review_init", 1), QStringLiteral("review v1"));
    QCOMPARE(load("learn_init", 2), QStringLiteral("other v1"));

    overwriteContent(*t.db, learn, QStringLiteral("learn v2"));
    overwriteContent(*t.db, review, QStringLiteral("review v2"));
    overwriteContent(*t.db, other, QStringLiteral("other v2"));
    // Cached: the rows changed behind the cache are not read.
    QCOMPARE(load("learn_init", 1), QStringLiteral("learn v1"));
    QCOMPARE(load("review_init", 1), QStringLiteral("review v1"));

    // By name: every teacher's and scope's "learn_init", no other name.
    repo.invalidatePromptCache(QStringLiteral("learn_init"));
    QCOMPARE(load("learn_init", 1), QStringLiteral("learn v2"));
    // Teacher 2 also gets new text although the call named no teacher: invalidating by name
    // reaches across teachers.
    QCOMPARE(load("learn_init", 2), QStringLiteral("other v2"));
    QCOMPARE(load("review_init", 1), QStringLiteral("review v1"));

    // A name that only ends like another ("init") removes nothing else.
    overwriteContent(*t.db, learn, QStringLiteral("learn v3"));
    // Cache keys end in "::" and the name, as in "3::default::default::learn_init". Comparing the
    // key's end with a bare "init" would match this key too, so the separator has to be part of
    // the comparison.
    repo.invalidatePromptCache(QStringLiteral("init"));
    QCOMPARE(load("learn_init", 1), QStringLiteral("learn v2"));

    // Without a name: everything.
    repo.invalidatePromptCache();
    QCOMPARE(load("learn_init", 1), QStringLiteral("learn v3"));
    // The row has held "review v2" since the first round of changes. It shows only now because
    // neither of the two calls by name touched this entry.
    QCOMPARE(load("review_init", 1), QStringLiteral("review v2"));
}

// Pins the key's layout: teacher, course, student, name, parted by "::", with "default" standing
// for a missing course or student. Invalidation by name relies on the name coming last.
void TestPromptRepository::cacheKeyForm()
{
    QCOMPARE(PromptRepository::cacheKey(3, std::nullopt, std::nullopt, QStringLiteral("learn_init")),
             QStringLiteral("3::default::default::learn_init"));
    QCOMPARE(PromptRepository::cacheKey(3, QStringLiteral("D:\\x"), 7, QStringLiteral("summary")),
             QStringLiteral("3::D:\\x::7::summary"));
}

// Unlike loadPrompt(), loadAppendPrompt() gives a single part: the student's when a student is
// passed, otherwise the course's.
void TestPromptRepository::appendPrompts_data()
{
    QTest::addColumn<QString>("courseKey"); // "-" for none
    QTest::addColumn<int>("studentId");
    QTest::addColumn<QString>("expected");
    QTest::newRow("course append, trimmed") << kCourse << 0 << "course part";
    QTest::newRow("student append") << kCourse << 5 << "student part";
    QTest::newRow("no course key") << "-" << 0 << "";
    QTest::newRow("no course key with a student") << "-" << 5 << "";
    // Student 9 has no row, and the answer is empty. It does not fall back to the course part,
    // though one is stored for the same course.
    QTest::newRow("no active template") << kCourse << 9 << "";
}

void TestPromptRepository::appendPrompts()
{
    QFETCH(QString, courseKey);
    QFETCH(int, studentId);
    QFETCH(QString, expected);
    TempDatabase t;
    TempAssets assets;
    addTemplate(*t.db, 1, kCourse, {}, QStringLiteral("learn_cont"), QStringLiteral("  course part\n"));
    addTemplate(*t.db, 1, kCourse, 5, QStringLiteral("learn_cont"), QStringLiteral("\nstudent part "));
    // Makes the row "no course key with a student" meaningful: a matching template without a
    // course exists, and it still must not be returned.
    addTemplate(*t.db, 1, {}, 5, QStringLiteral("learn_cont"), QStringLiteral("no course"));
    PromptRepository repo(*t.db, assets.path());
    const OptText course = courseKey == QLatin1String("-") ? OptText() : OptText(courseKey);
    const OptInt student = studentId ? OptInt(studentId) : OptInt();
    QCOMPARE(repo.loadAppendPrompt(QStringLiteral("learn_cont"), course, student, 1), expected);
}

// The preview joins only the course and student parts. An override replaces the stored part, and
// "-" (no override) differs from "" (an override that empties the part).
void TestPromptRepository::preview_data()
{
    QTest::addColumn<int>("studentId");
    QTest::addColumn<QString>("courseOverride");  // "-" for none
    QTest::addColumn<QString>("studentOverride"); // "-" for none
    QTest::addColumn<QString>("expected");
    QTest::newRow("stored appends") << 5 << "-" << "-" << "stored course\n\nstored student";
    QTest::newRow("course override, no student") << 0 << "  new course \n" << "-" << "new course";
    // The student override is dropped because no student is chosen, so unsaved student text cannot
    // show up in a preview of the course alone.
    QTest::newRow("no student ignores the student override") << 0 << "-" << "new student" << "stored course";
    QTest::newRow("both overrides empty") << 5 << "" << "" << "";
    QTest::newRow("student override only") << 5 << "-" << " new student " << "stored course\n\nnew student";
}

void TestPromptRepository::preview()
{
    QFETCH(int, studentId);
    QFETCH(QString, courseOverride);
    QFETCH(QString, studentOverride);
    QFETCH(QString, expected);
    TempDatabase t;
    TempAssets assets;
    // None of the expected previews contains this text, which shows that the system part is left
    // out.
    addTemplate(*t.db, 1, {}, {}, QStringLiteral("summary"), QStringLiteral("SYSTEM"));
    addTemplate(*t.db, 1, kCourse, {}, QStringLiteral("summary"), QStringLiteral("stored course"));
    addTemplate(*t.db, 1, kCourse, 5, QStringLiteral("summary"), QStringLiteral("stored student"));
    PromptRepository repo(*t.db, assets.path());
    auto opt = [](const QString &s) { return s == QLatin1String("-") ? OptText() : OptText(s); };
    const QString preview = repo.buildPromptPreview(kCourse, QStringLiteral("summary"),
                                                    studentId ? OptInt(studentId) : OptInt(), 1, opt(courseOverride),
                                                    opt(studentOverride));
    QCOMPARE(preview, expected);
    // Not cached: a changed row shows at once.
    const auto row = t.db->getActivePromptTemplate(1, kCourse, std::nullopt, QStringLiteral("summary"));
    overwriteContent(*t.db, row->id, QStringLiteral("changed course"));
    QVERIFY(repo.buildPromptPreview(kCourse, QStringLiteral("summary"), std::nullopt, 1)
                == QStringLiteral("changed course"));
}

// For one name, ".prompt.txt" wins over ".txt", and ".txt" is used when it is the only one there.
void TestPromptRepository::bundledPromptPrefersPromptTxt()
{
    TempDatabase t;
    TempAssets assets;
    // The three escaped bytes are the UTF-8 form of U+2713, so the comparison also shows that
    // files are decoded as UTF-8.
    assets.write(QStringLiteral("prompts/learn_init.prompt.txt"), "from .prompt.txt \xe2\x9c\x93");
    assets.write(QStringLiteral("prompts/learn_init.txt"), "from .txt");
    assets.write(QStringLiteral("prompts/learn_cont.txt"), "only .txt");
    assets.write(QStringLiteral("prompts/custom_name.txt"), "custom");
    PromptRepository repo(*t.db, assets.path());
    QCOMPARE(repo.loadBundledSystemPrompt(QStringLiteral("learn_init")), QString::fromUtf8("from .prompt.txt \u2713"));
    QCOMPARE(repo.loadBundledSystemPrompt(QStringLiteral("learn_cont")), QStringLiteral("only .txt"));
    QCOMPARE(repo.loadBundledSystemPrompt(QStringLiteral("custom_name")), QStringLiteral("custom"));
    // Read once per run: a changed file is not seen.
    assets.write(QStringLiteral("prompts/learn_init.prompt.txt"), "changed");
    // Clears the cache of composed prompts but not the delivered texts already read. Without this
    // call the next check would say nothing about how the two caches differ.
    repo.invalidatePromptCache();
    QCOMPARE(repo.loadBundledSystemPrompt(QStringLiteral("learn_init")), QString::fromUtf8("from .prompt.txt \u2713"));
}

// With neither file present, a known name falls back to its built-in text and logs one warning.
// The warning names the ".txt" path, the last one tried.
void TestPromptRepository::emergencyPromptWithConsoleLine()
{
    TempDatabase t;
    TempAssets assets;
    PromptRepository repo(*t.db, assets.path());
    const QString expectedLine = QStringLiteral(
                                     "PromptRepository: missing bundled asset for \"learn_init\". Using emergency "
                                     "fallback prompt. lastError=Unable to load asset: "
                                     "\"assets/prompts/learn_init.txt\". ")
        + [] {
              // The ending is the system's own error text, which varies with platform and
              // language. Opening a path that does not exist fetches it at run time instead of
              // fixing it in the test.
              QFile f(QStringLiteral("/nonexistent-brightlore/x"));
              f.open(QIODevice::ReadOnly);
              return f.errorString();
          }();
    // Has to come before the load that logs the line. The text must match exactly, and Qt Test
    // fails the test if the expected message never arrives.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(expectedLine));
    // loadPrompt() trims its parts, so the built-in text is trimmed here as well.
    // loadBundledSystemPrompt() further down returns it untouched, with its closing line break.
    QCOMPARE(repo.loadPrompt(QStringLiteral("learn_init"), std::nullopt, std::nullopt, 1),
             PromptRepository::emergencyPrompt(QStringLiteral("learn_init"))->trimmed());
    // Once used, it stays: a file added later is not read, and no second line.
    assets.write(QStringLiteral("prompts/learn_init.prompt.txt"), "late file");
    QCOMPARE(repo.loadBundledSystemPrompt(QStringLiteral("learn_init")),
             *PromptRepository::emergencyPrompt(QStringLiteral("learn_init")));
}

void TestPromptRepository::emergencyPromptsAreVerbatim()
{
    // Spot checks of the quoted texts: starts, ends and the escaped parts.
    const auto learnInit = PromptRepository::emergencyPrompt(QStringLiteral("learn_init"));
    QVERIFY(learnInit);
    QVERIFY(learnInit->startsWith(QStringLiteral("You are a one-on-one teacher. Task: LEARN_INIT.\n\nTeach")));
    QVERIFY(learnInit->contains(QStringLiteral(
        "{\"version\":1,\"mode\":\"LEARN|REVIEW\",\"step\":\"NEW|CONTINUE\",\"turn_finished\":bool,")));
    QVERIFY(learnInit->endsWith(QStringLiteral("Return a valid response following the LEARN_INIT output schema.\n")));
    const auto reviewCont = PromptRepository::emergencyPrompt(QStringLiteral("review_cont"));
    QVERIFY(reviewCont->contains(QStringLiteral(
        "it must be exactly {\"type_id\": string, \"delta_wrong\": integer >= 1, \"mistake_tag\": string, ")));
    QVERIFY(PromptRepository::emergencyPrompt(QStringLiteral("summary"))
                ->startsWith(QStringLiteral("You are a one-on-one teacher. Task: SUMMARY.\n\n")));
    // Each known prompt name needs a built-in text, and that text may hold no "{{", so it reads
    // properly without any variables filled in.
    for (const QString &name : PromptRepository::promptNames()) {
        QVERIFY2(PromptRepository::emergencyPrompt(name), qPrintable(name));
        QVERIFY(!PromptRepository::emergencyPrompt(name)->contains(QStringLiteral("{{")));
    }
    // The prompt is called "summary" while its schema is called "summarize". The schema name has
    // no built-in prompt.
    QVERIFY(!PromptRepository::emergencyPrompt(QStringLiteral("summarize")));
}

// A name with neither a file nor a built-in text ends in a StateError, not in an empty prompt.
void TestPromptRepository::unknownNameWithoutFileFails()
{
    TempDatabase t;
    TempAssets assets;
    PromptRepository repo(*t.db, assets.path());
    try {
        repo.loadPrompt(QStringLiteral("quiz"), std::nullopt, std::nullopt, 1);
        // Reached only when the load did not throw, so a silent success counts as a failure.
        QFAIL("no failure");
    } catch (const StateError &e) {
        // Compares only the beginning, because the system's error text follows the path.
        QVERIFY2(e.message().startsWith(QStringLiteral("Prompt not found for \"quiz\". Last error: Unable to load "
                                                       "asset: \"assets/prompts/quiz.txt\".")),
                 qPrintable(e.message()));
    }
}

// loadResolvedSystemPrompt() gives the system part alone, with its blanks kept and the course part
// left out. Teacher 2 has no override and so gets the delivered file.
void TestPromptRepository::resolvedSystemPrompt()
{
    TempDatabase t;
    TempAssets assets;
    assets.write(QStringLiteral("prompts/review_init.prompt.txt"), "DELIVERED");
    addTemplate(*t.db, 1, {}, {}, QStringLiteral("review_init"), QStringLiteral("  override as stored  "));
    addTemplate(*t.db, 1, kCourse, {}, QStringLiteral("review_init"), QStringLiteral("course part"));
    PromptRepository repo(*t.db, assets.path());
    QCOMPARE(repo.loadResolvedSystemPrompt(QStringLiteral("review_init"), 1), QStringLiteral("  override as stored  "));
    QCOMPARE(repo.loadResolvedSystemPrompt(QStringLiteral("review_init"), 2), QStringLiteral("DELIVERED"));
}

void TestPromptRepository::schemaLoadingAndCache()
{
    TempDatabase t;
    TempAssets assets;
    assets.write(QStringLiteral("schemas/learn_init.schema.json"), R"({"type":"object","required":["a"]})");
    PromptRepository repo(*t.db, assets.path());
    const nlohmann::json schema = repo.loadSchema(QStringLiteral("learn_init"));
    QCOMPARE(schema.at("type").get<std::string>(), std::string("object"));
    // Valid JSON of another type. If the second load read the file again, it would give "array"
    // and differ from the first result.
    assets.write(QStringLiteral("schemas/learn_init.schema.json"), R"({"type":"array"})");
    QCOMPARE(repo.loadSchema(QStringLiteral("learn_init")), schema);
}

// A failed load leaves nothing behind, so adding the file is enough for the next call on the same
// repository to succeed.
void TestPromptRepository::missingSchemaIsNotCached()
{
    TempDatabase t;
    TempAssets assets;
    PromptRepository repo(*t.db, assets.path());
    QVERIFY_THROWS_EXCEPTION(AssetNotFoundException, repo.loadSchema(QStringLiteral("summarize")));
    assets.write(QStringLiteral("schemas/summarize.schema.json"), R"({"type":"object"})");
    QCOMPARE(repo.loadSchema(QStringLiteral("summarize")).at("type").get<std::string>(), std::string("object"));
}

// The last two rows are valid JSON whose root is not an object. They are refused with the same
// exception as broken JSON.
void TestPromptRepository::malformedSchemas_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("not JSON") << QByteArray("{\"type\": ");
    QTest::newRow("an array root") << QByteArray("[{\"type\":\"object\"}]");
    QTest::newRow("a text root") << QByteArray("\"object\"");
}

void TestPromptRepository::malformedSchemas()
{
    QFETCH(QByteArray, content);
    TempDatabase t;
    TempAssets assets;
    assets.write(QStringLiteral("schemas/review_cont.schema.json"), content);
    PromptRepository repo(*t.db, assets.path());
    QVERIFY_THROWS_EXCEPTION(FormatException, repo.loadSchema(QStringLiteral("review_cont")));
    // Nothing cached: a repaired file is read.
    assets.write(QStringLiteral("schemas/review_cont.schema.json"), R"({"type":"object"})");
    QVERIFY(repo.loadSchema(QStringLiteral("review_cont")).is_object());
}

// Without a folder argument the repository takes its folder from this environment variable. Tests
// that build it from the database alone depend on that.
void TestPromptRepository::defaultAssetsDirComesFromEnvironment()
{
    TempDatabase t;
    PromptRepository repo(*t.db);
    QCOMPARE(repo.assetsDir(), qEnvironmentVariable("BRIGHTLORE_ASSETS_DIR"));
}

// Needs no GUI, so a plain core application is enough. The moc output is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestPromptRepository)
#include "tst_prompt_repository.moc"
