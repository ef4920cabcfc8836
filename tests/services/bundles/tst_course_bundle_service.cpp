/*
 * Checks CourseBundleService from outside: helpers write small zip archives or course folders, a
 * test hands them to the service, and the outcome or the exact error text is compared with the
 * current data row. Expected errors travel in the same columns as expected results, so one test
 * body covers both and a missing exception fails as surely as a wrong one. initTestCase points
 * HOME at a temporary folder before the other tests run, and tests that extract compare the
 * download folder before and after instead of expecting it empty. For the hostile archives the
 * program starts itself again with "--hostile-operation", and that child reports outcome and
 * memory growth as one JSON line that the parent reads back.
 */
#include "core/errors.h"
#include "services/bundles/course_bundle_service.h"
#include "core/file_errors.h"

#include <nlohmann/json.hpp>
#include <zip.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QtTest>

#include <cstdio>

#include <sys/stat.h>

using Json = nlohmann::ordered_json;

namespace {
// One entry of an archive a test writes: raw name, bytes, Unix mode (0: an
// entry from a system without modes), stored rather than deflated, and time.
struct ZipEntry {
    // A name that ends in "/" and has no bytes becomes a folder entry, unless the mode says it is
    // a link.
    QByteArray name;
    QByteArray bytes;
    // Octal Unix mode with its type bits: 0100644 is a regular file, 0120777 a symbolic link whose
    // target is held in bytes, 040755 a folder and 010644 a FIFO. A mode such as 0644 has
    // permissions but no type.
    quint32 mode = 0100644;
    bool store = false;
    // A fixed time keeps archives independent of the clock; semanticHash moves it on purpose to
    // show that it does not count.
    time_t mtime = 1700000000;
};

// Adds the entries in the given order, duplicates and malformed names included, because the tests
// need exactly such archives. QVERIFY leaves only this helper when it fails, so the caller runs on
// with a missing or partial archive; the failure is recorded all the same.
void writeZip(const QString &path, const std::vector<ZipEntry> &entries)
{
    int code = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    QVERIFY(archive);
    for (const ZipEntry &e : entries) {
        // The last argument 0 means libzip neither copies nor frees the buffer. It reads the bytes
        // as late as zip_close, so the entries must stay alive and unchanged until then.
        zip_source_t *source = zip_source_buffer(archive, e.bytes.constData(), zip_uint64_t(e.bytes.size()), 0);
        QVERIFY(source);
        const zip_int64_t index = e.name.endsWith('/') && e.bytes.isEmpty() && e.mode != 0120777
                                      ? zip_dir_add(archive, e.name.constData(), ZIP_FL_ENC_UTF_8)
                                      : zip_file_add(archive, e.name.constData(), source, ZIP_FL_ENC_UTF_8);
        // zip_dir_add takes no source, so the one made above has to be freed here. zip_file_add
        // takes ownership of it on success, and freeing it in that case would be a double free.
        if (e.name.endsWith('/') && e.bytes.isEmpty() && e.mode != 0120777)
            zip_source_free(source);
        QVERIFY2(index >= 0, zip_strerror(archive));
        // The Unix mode belongs in the upper 16 bits of the external attributes, hence the shift.
        // With mode 0 the entry is marked as written by DOS, so a reader finds no Unix type and
        // has to judge by other signs, such as a trailing slash in the name.
        if (e.mode)
            zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, e.mode << 16);
        else
            zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_DOS, 0);
        zip_set_file_compression(archive, zip_uint64_t(index), e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
        zip_file_set_mtime(archive, zip_uint64_t(index), e.mtime, 0);
    }
    QVERIFY2(zip_close(archive) == 0, zip_strerror(archive));
}

// A test's archive: the entries as "b.zip" in a folder of its own, gone
// with the fixture.
struct ZipFixture {
    // Must stay declared before path: members are initialised in declaration order, and path is
    // built from dir. Its destructor deletes the folder with the archive in it.
    QTemporaryDir dir;
    QString path;
    explicit ZipFixture(const std::vector<ZipEntry> &entries) : path(dir.filePath("b.zip")) { writeZip(path, entries); }
};

// The current row's "entries" column.
const std::vector<ZipEntry> &rowEntries()
{
    // Does what QFETCH does, but hands out a reference into the row's own data instead of a copy.
    // The type id must match the column's declared type, and the reference is good for the current
    // row.
    return *static_cast<const std::vector<ZipEntry> *>(
        QTest::qData("entries", qMetaTypeId<std::vector<ZipEntry>>()));
}

// A small valid course: outline, a flat and a nested lecture, metadata.
std::vector<ZipEntry> smallCourse(const QByteArray &root = {})
{
    // The root prefix applies to the course files alone; the metadata entry stays at the top of
    // the archive. Tests rely on the order: they change the lectures through indexes 1 and 2 and
    // the metadata through back(), so a new entry belongs before the metadata and after the
    // lectures.
    return {{root + "contents.txt", "1 Numbers\n1.1 (Counting, Y1)\n"},
            {root + "1_lecture.txt", "Numbers"},
            {root + "1.1/lecture.txt", "Counting"},
            {"_brightlore/prompt_bundle.json", R"({"generated_at":"2026-01-01","prompts":{"b":1,"a":2}})"}};
}
} // namespace

// Qt Test runs the private slots in declaration order and calls a slot's "_data" partner first to
// fill its rows. The tests share one download folder and the system's temporary folder, so they
// take a listing beforehand and compare against it.
class TestCourseBundleService : public QObject {
    Q_OBJECT
private slots:
    void normalizeArchivePath_data();
    void normalizeArchivePath();
    void skippedEntryNames_data();
    void skippedEntryNames();
    void sanitizeName_data();
    void sanitizeName();
    void tempBundlePathsDifferWithinOneMillisecond();
    void contentsLinesById_data();
    void contentsLinesById();
    void fingerprintIgnoresLineEndsOnly();
    void canonicalJson();
    void removeGeneratedFieldsAtAnyDepth();
    void validateBundleForImport_data();
    void validateBundleForImport();
    void readerLimits_data();
    void readerLimits();
    void readerEntryKinds();
    void promptMetadata_data();
    void promptMetadata();
    void semanticHash_data();
    void semanticHash();
    void compareCourseFolderWithBundle_data();
    void compareCourseFolderWithBundle();
    // Qt Test recognises this name and runs it before the other tests, wherever it is declared.
    void initTestCase();
    void createBundleFromFolder_data();
    void createBundleFromFolder();
    void builtBundleHashIsStable();
    void folderNamedAnyWay_data();
    void folderNamedAnyWay();
    void unreadableFileFailsTheBuild();
    void extractBundleFromFile_data();
    void extractBundleFromFile();
    void failedExtractionRemovesItsFolder();
    void hostileArchives_data();
    void hostileArchives();
    void importBundleFromFile_data();
    void importBundleFromFile();
    void deepMetadataOnSmallStack_data();
    void deepMetadataOnSmallStack();

private:
    // Serves as HOME for this process and its children. It has to live as long as the test object,
    // since extracted courses that a test leaves behind go away with it.
    QTemporaryDir m_home;
};

void TestCourseBundleService::normalizeArchivePath_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("normalized");
    QTest::newRow("plain") << "a/b.txt" << "a/b.txt";
    QTest::newRow("backslashes") << "a\\b.txt" << "a/b.txt";
    QTest::newRow("dots and repeats") << ".//a//b/./c.txt" << "a/b/c.txt";
    QTest::newRow("climb inside") << "a/../b.txt" << "b.txt";
    QTest::newRow("leading climb stays") << "../x.txt" << "../x.txt";
    // Backslashes turn into slashes first, giving a/../../x. The first ".." cancels "a", and the
    // second has nothing left to cancel and stays, so the result is "../x" and a caller can still
    // see the climb.
    QTest::newRow("climb past the start") << "a\\..\\..\\x" << "../x";
    // The normalized form no longer shows that the name was rooted. A check that refuses rooted
    // names therefore cannot work from this result alone; validateBundleForImport_data expects
    // "/x.txt" to be refused and quoted as written.
    QTest::newRow("rooted") << "/x.txt" << "x.txt";
    QTest::newRow("many leading separators") << "///x" << "x";
    QTest::newRow("climb at the root is dropped") << "/../x" << "x";
    QTest::newRow("drive") << "C:/x.txt" << "C:/x.txt";
    QTest::newRow("drive without separator") << "C:x" << "C:x";
    QTest::newRow("trailing separator") << "dir/" << "dir";
    // Server and share together act as the root. The ".." after them is dropped as it is at "/",
    // so the result is server/share/x and not server/x.
    QTest::newRow("network share") << "\\\\server\\share\\..\\x" << "server/share/x";
    QTest::newRow("nothing left") << "a/.." << "";
}

void TestCourseBundleService::normalizeArchivePath()
{
    QFETCH(QString, name);
    QFETCH(QString, normalized);
    QCOMPARE(CourseBundleService::_normalizeArchivePath(name), normalized);
}

void TestCourseBundleService::skippedEntryNames_data()
{
    // The "__MACOSX" rule looks at the first step of the name only, whereas the "._" rule applies
    // to the start of a step further down as well. The dot-underscore in "a._b.txt" is inside a
    // step and does not count.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("skipped");
    QTest::newRow("lecture") << "1_lecture.txt" << false;
    QTest::newRow("empty") << "" << true;
    QTest::newRow("mac folder") << "__MACOSX/1_lecture.txt" << true;
    QTest::newRow("mac folder deeper") << "course/__MACOSX/x" << false;
    QTest::newRow("apple double") << "course/._1_lecture.txt" << true;
    QTest::newRow("apple double folder") << "._prompts/a.txt" << true;
    QTest::newRow("dot-underscore inside a name") << "a._b.txt" << false;
}

void TestCourseBundleService::skippedEntryNames()
{
    QFETCH(QString, name);
    QFETCH(bool, skipped);
    QCOMPARE(CourseBundleService::_isSkippedEntryName(name), skipped);
}

void TestCourseBundleService::sanitizeName_data()
{
    // Surrounding blanks are trimmed first, and then a run of other characters becomes one
    // underscore. In the first row the two Chinese characters and the blank form one run, giving
    // "_7". In the third the leading blanks leave no trace, while "!!" before the trailing blank
    // still yields the final underscore. A text with nothing but blanks, the ideographic space and
    // byte-order mark included, falls back to "course".
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("sanitized");
    QTest::newRow("chinese and a digit") << QString::fromUtf8("数学 7") << "_7";
    QTest::newRow("blank") << QString::fromUtf16(u" \u3000\uFEFF") << "course";
    QTest::newRow("runs become one") << "  Algebra: part 1!! " << "Algebra_part_1_";
    QTest::newRow("kept characters") << "a-b_C9" << "a-b_C9";
}

void TestCourseBundleService::sanitizeName()
{
    QFETCH(QString, text);
    QFETCH(QString, sanitized);
    QCOMPARE(CourseBundleService::_sanitizeName(text), sanitized);
}

void TestCourseBundleService::tempBundlePathsDifferWithinOneMillisecond()
{
    QSet<QString> paths;
    // The double underscore is right: the prefix "bundle_" is followed by the sanitized name,
    // which is itself "_7", and then by another underscore and 21 digits.
    const QRegularExpression form(QStringLiteral("^bundle__7_[0-9]{21}\\.zip$"));
    for (int i = 0; i < 50; ++i) {
        const QString path = CourseBundleService::createTempBundlePath(QString::fromUtf8("数学 7"));
        const QFileInfo info(path);
        QCOMPARE(QDir(info.path()), QDir(QDir::tempPath()));
        QVERIFY2(form.match(info.fileName()).hasMatch(), qPrintable(info.fileName()));
        // createTempBundlePath only proposes a name and creates nothing, so uniqueness cannot come
        // from looking at what exists on disk. The set must still hold 50 different paths after a
        // loop that may finish within one clock tick.
        QVERIFY(!info.exists());
        paths.insert(path);
    }
    QCOMPARE(paths.size(), 50);

    // A reserved name is a new, empty file of this user's only.
    const QString reserved = CourseBundleService::reserveTempBundlePath(QStringLiteral("Algebra"));
    const QFileInfo info(reserved);
    QVERIFY(info.isFile() && !info.isSymLink());
    QCOMPARE(info.size(), 0);
    // Masks out the owner's bits and requires all group and other bits to be clear, because the
    // file lies in a temporary folder that other users may share.
    QCOMPARE(info.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
             QFile::Permissions());
    const QString second = CourseBundleService::reserveTempBundlePath(QStringLiteral("Algebra"));
    QVERIFY(second != reserved);
    // The reserved files are outside any fixture folder, so nothing else would remove them.
    QFile::remove(reserved);
    QFile::remove(second);
}

void TestCourseBundleService::contentsLinesById_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");  // "id|line"
    QTest::addColumn<QString>("error");
    // The leading byte-order mark is dropped, the blank line is skipped, and the ideographic space
    // before "1 One" is trimmed. A lone carriage return ends a line just as "\r\n" and "\n" do.
    // The result keeps the order of the text, so id 2 comes before id 1.
    QTest::newRow("ordered, trimmed, mark dropped")
        << QString::fromUtf16(u"\uFEFF2 Two \r\n\r\n\u30001 One\r1.1 (Leaf, Y1)\n")
        << QStringList{"2|2 Two", "1|1 One", "1.1|1.1 (Leaf, Y1)"} << QString();
    QTest::newRow("invalid line") << "1 One\nabc\n2 Two" << QStringList() << "contents.txt: invalid line \"abc\".";
    // The repeated id is found although another line stands between the two uses.
    QTest::newRow("duplicate id") << "2.1 A\n2 B\n2.1 C" << QStringList() << "contents.txt: duplicate id \"2.1\".";
}

void TestCourseBundleService::contentsLinesById()
{
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    QFETCH(QString, error);
    try {
        QStringList got;
        for (const auto &[id, line] : CourseBundleService::_parseContentsLineById(text, "contents.txt"))
            got << id + u'|' + line;
        // Reached when nothing was thrown, so a row that names an error fails here. In the other
        // direction an unexpected StateError fails in the handler, where its message is compared
        // with an empty text.
        QVERIFY(error.isEmpty());
        QCOMPARE(got, lines);
    } catch (const StateError &e) {
        QCOMPARE(e.message(), error);
    }
}

void TestCourseBundleService::fingerprintIgnoresLineEndsOnly()
{
    const QString lf = CourseBundleService::_knowledgePointFingerprint("1 A", "x\ny");
    // The digest is written out so that a change in what is hashed, or in which order, shows up
    // even if the method stays consistent with itself. Such a change would make earlier
    // fingerprints incomparable.
    QCOMPARE(lf, QStringLiteral("a56015837cce647b6457bb763ce0ec42e7491e34c4d6a065486af15dc80797dc"));
    QCOMPARE(CourseBundleService::_knowledgePointFingerprint("1 A", "x\r\ny"), lf);
    QCOMPARE(CourseBundleService::_knowledgePointFingerprint("1 A", "x\ry"), lf);
    // Line ends are the only difference forgiven: one trailing blank in the lecture text gives
    // another fingerprint.
    QVERIFY(CourseBundleService::_knowledgePointFingerprint("1 A", "x\ny ") != lf);
    QVERIFY(CourseBundleService::_knowledgePointFingerprint("1 B", "x\ny") != lf);
    // "\r\n" counts as one line end, a lone "\r" as another. "a\r\r\nb" therefore has two line
    // ends, and so has "b\n\rc", because "\n\r" is not a pair.
    QCOMPARE(CourseBundleService::_normalizeTextForHash("a\r\r\nb\n\rc"), QStringLiteral("a\n\nb\n\nc"));
}

void TestCourseBundleService::canonicalJson()
{
    // The last two keys fix the sort order. U+1F600 is expected before U+FF01, which is the order
    // of UTF-16 units (D83D before FF01); by code point or by UTF-8 bytes they would be the other
    // way round. Control characters stay escaped, while the accented letter and the Chinese
    // character are written out.
    const Json value = Json::parse(R"({"b": 1, "a": [true, null, "q\"\\\n\u0001\u00e9\u4e2d", -3, {"z": {}, "y": []}],
                                       "\uff01": 0, "\ud83d\ude00": 1})");
    QCOMPARE(CourseBundleService::_canonicalJsonEncode(value),
             QString::fromUtf8("{\"a\":[true,null,\"q\\\"\\\\\\n\\u0001é中\",-3,{\"y\":[],\"z\":{}}],\"b\":1,"
                               "\"\xF0\x9F\x98\x80\":1,\"\xEF\xBC\x81\":0}"));
    // Key order and blanks of the input do not matter.
    QCOMPARE(CourseBundleService::_canonicalJsonEncode(Json::parse(R"({"x":{"b":2,"a":1}})")),
             CourseBundleService::_canonicalJsonEncode(Json::parse("{ \"x\" : { \"a\" : 1 ,\n \"b\" : 2 } }")));
}

void TestCourseBundleService::removeGeneratedFieldsAtAnyDepth()
{
    // The key is removed whatever the type of its value and also from objects inside arrays, but
    // the plain string "generated_at" in the array stays. The remaining keys keep their input
    // order, "b" before "a", since sorting belongs to _canonicalJsonEncode.
    const Json value = Json::parse(R"({"generated_at": "t1", "b": {"generated_at": 2, "c": [{"generated_at": 3,
                                       "d": 4}, "generated_at"]}, "a": 1})");
    QCOMPARE(QString::fromStdString(CourseBundleService::_removeGeneratedFields(value).dump()),
             QStringLiteral(R"({"b":{"c":[{"d":4},"generated_at"]},"a":1})"));
}

void TestCourseBundleService::validateBundleForImport_data()
{
    QTest::addColumn<std::vector<ZipEntry>>("entries");
    QTest::addColumn<QString>("error");  // empty: valid

    QTest::newRow("top level") << smallCourse() << QString();
    QTest::newRow("under one top folder") << smallCourse("course/") << QString();
    // The second root has an outline with ids 1 and 2 and no lectures. The row passes only if the
    // service settles on "a/" and does not check "b/" as well.
    auto two = smallCourse("a/");
    two.push_back({"b/contents.txt", "1 A\n2 B"});
    QTest::newRow("first of two roots") << two << QString();
    // The text of context.txt holds no node, so the row would be refused if that file were chosen
    // over contents.txt.
    auto both = smallCourse();
    both.push_back({"context.txt", "not an outline"});
    QTest::newRow("contents.txt before context.txt") << both << QString();
    // Import validation accepts 1.2.1 without 1.2, unlike compareCourseFolderWithBundle and
    // createBundleFromFolder, whose rows expect a missing-parent error.
    QTest::newRow("missing parent is no error")
        << std::vector<ZipEntry>{{"contents.txt", "1.2.1 Deep"}, {"1.2.1_lecture.txt", "x"}} << QString();
    QTest::newRow("climbing name") << std::vector<ZipEntry>{{"../x.txt", "x"}} << "Bundle contains invalid path: ../x.txt";
    QTest::newRow("rooted name") << std::vector<ZipEntry>{{"/x.txt", "x"}} << "Bundle contains invalid path: /x.txt";
    QTest::newRow("drive") << std::vector<ZipEntry>{{"C:/x.txt", "x"}} << "Bundle contains invalid path: C:/x.txt";
    QTest::newRow("drive-relative") << std::vector<ZipEntry>{{"C:x", "x"}} << "Bundle contains invalid path: C:x";
    QTest::newRow("backslash climb") << std::vector<ZipEntry>{{"a\\..\\..\\x", "x"}}
                                     << "Bundle contains invalid path: a\\..\\..\\x";
    QTest::newRow("climbing folder") << std::vector<ZipEntry>{{"../", "", 040755}} << "Bundle contains invalid path: ../";
    QTest::newRow("only metadata and mac files")
        << std::vector<ZipEntry>{{"_brightlore/prompt_bundle.json", "{}"}, {"__MACOSX/contents.txt", "1 A"},
                                 {"._contents.txt", "1 A"}}
        << "Bundle is empty or contains only metadata files.";
    QTest::newRow("no outline") << std::vector<ZipEntry>{{"1_lecture.txt", "x"}}
                                << "Bundle is missing contents.txt or context.txt.";
    QTest::newRow("no nodes") << std::vector<ZipEntry>{{"contents.txt", "Chapter one"}}
                              << "Bundle contents has no skill nodes.";
    // Branches need lectures as much as leaves do. Id 1.1 is satisfied by the nested form, so 1
    // and 1.2 are reported, in outline order.
    QTest::newRow("missing lectures")
        << std::vector<ZipEntry>{{"contents.txt", "1 A\n1.1 B\n1.2 C"}, {"1.1/lecture.txt", "x"}}
        << "Bundle is missing lecture files for ids: 1, 1.2";
    // Two entries collide with contents.txt here; the error names the first one that does, which
    // is CONTENTS.TXT.
    auto cased = smallCourse();
    cased.push_back({"CONTENTS.TXT", "9 Other"});
    cased.push_back({"Contents.txt", "8 Other"});
    QTest::newRow("names equal but for case")
        << cased << "Bundle contains names that collide on Windows or macOS: CONTENTS.TXT";
    // Windows drops trailing dots and blanks from a name, so "1_lecture.txt." would land on the
    // real lecture there. The next row does the same with a blank at the end of a folder step.
    auto dotted = smallCourse();
    dotted.push_back({"1_lecture.txt.", "replaced"});
    QTest::newRow("trailing dot") << dotted << "Bundle contains a name that not every system can hold: 1_lecture.txt.";
    auto blank = smallCourse();
    blank.push_back({"1.1 /lecture.txt", "replaced"});
    QTest::newRow("trailing blank in a folder")
        << blank << "Bundle contains a name that not every system can hold: 1.1 /lecture.txt";
    // The first name has é as one character (bytes C3 A9), the second as "e" with a combining
    // accent (CC 81). They look alike and differ in bytes, so the comparison has to bring both to
    // one normal form; the later entry is the one reported.
    QTest::newRow("composed and decomposed")
        << std::vector<ZipEntry>{{"contents.txt", "1 A"}, {"1_lecture.txt", "a"}, {"caf\xc3\xa9.txt", "x"},
                                 {"cafe\xcc\x81.txt", "y"}}
        << QString::fromUtf8("Bundle contains names that collide on Windows or macOS: cafe\xcc\x81.txt");
    // The file names differ, yet the folders "Course" and "course" would become one on a system
    // that ignores case, so a folder step collides too.
    QTest::newRow("folder and file case")
        << std::vector<ZipEntry>{{"Course/contents.txt", "1 A"}, {"course/1_lecture.txt", "a"}}
        << "Bundle contains names that collide on Windows or macOS: course/1_lecture.txt";
    QTest::newRow("case beyond ASCII")
        << std::vector<ZipEntry>{{"contents.txt", "1 A"}, {"1_lecture.txt", "a"}, {"\xc3\x84.txt", "x"},
                                 {"\xc3\xa4.txt", "y"}}
        << QString::fromUtf8("Bundle contains names that collide on Windows or macOS: \xc3\xa4.txt");
    QTest::newRow("dotless i and I")
        << std::vector<ZipEntry>{{"contents.txt", "1 A"}, {"1_lecture.txt", "a"}, {"Il.txt", "x"},
                                 {"\xc4\xb1l.txt", "y"}}
        << QString::fromUtf8("Bundle contains names that collide on Windows or macOS: \xc4\xb1l.txt");
    QTest::newRow("dotless i and i")
        << std::vector<ZipEntry>{{"contents.txt", "1 A"}, {"1_lecture.txt", "a"}, {"\xc4\xb1l.txt", "x"},
                                 {"il.txt", "y"}}
        << "Bundle contains names that collide on Windows or macOS: il.txt";
    QTest::newRow("dotted capital I and i stay apart")
        << std::vector<ZipEntry>{{"contents.txt", "1 A"}, {"1_lecture.txt", "a"}, {"\xc4\xb0l.txt", "x"},
                                 {"il.txt", "y"}}
        << QString();
    // Windows may give a long name a short alias such as DRAFTN~1.TXT. A name of that form is fine
    // as long as no neighbour could receive it as alias: learn_init.txt would not shorten to
    // "draft~1", and contents.txt already fits eight characters plus three and needs no alias.
    QTest::newRow("a short name alone")
        << std::vector<ZipEntry>{{"contents.txt", "1 A"}, {"1_lecture.txt", "a"}, {"prompts/draft~1.txt", "x"},
                                 {"prompts/learn_init.txt", "y"}, {"CONTEN~1.TXT", "z"}}
        << QString();
    // The alias drops the blank, takes the first six characters and adds "~1", so "draft
    // notes.txt" becomes DRAFTN~1.TXT, exactly the other entry.
    QTest::newRow("a short name after the long name it could stand for")
        << std::vector<ZipEntry>{{"contents.txt", "1 A"}, {"1_lecture.txt", "a"}, {"prompts/draft notes.txt", "x"},
                                 {"prompts/DRAFTN~1.TXT", "y"}}
        << "Bundle contains names that collide on Windows or macOS: prompts/DRAFTN~1.TXT";
    // The short name comes first here, and it is still the one reported: the check must not depend
    // on which of the two entries is met first.
    QTest::newRow("a short name before the lecture it could stand for")
        << std::vector<ZipEntry>{{"contents.txt", "1 A"}, {"1_LECT~1.TXT", "y"}, {"1_lecture.txt", "a"}}
        << "Bundle contains names that collide on Windows or macOS: 1_LECT~1.TXT";
    // The clash is between folders, so the error names the folder step and not the whole entry.
    QTest::newRow("a short folder name beside its long folder")
        << std::vector<ZipEntry>{{"contents.txt", "1 A"}, {"1_lecture.txt", "a"}, {"lecture notes/a.txt", "x"},
                                 {"LECTUR~1/a.txt", "y"}}
        << "Bundle contains names that collide on Windows or macOS: LECTUR~1";
    QTest::newRow("a short name of another extension")
        << std::vector<ZipEntry>{{"contents.txt", "1 A"}, {"1_lecture.txt", "a"}, {"1_LECT~1.MD", "y"}}
        << QString();
    // The limit holds for one step, not for the whole name: 251 letters and ".txt" make 255 bytes,
    // although the full name has 263.
    QTest::newRow("a step of 255 bytes in a longer name")
        << std::vector<ZipEntry>{{"contents.txt", "1 A"}, {"1_lecture.txt", "a"},
                                 {QByteArray("prompts/") + QByteArray(251, 'p') + ".txt", "x"}}
        << QString();
    // One letter more makes 256 bytes. The error quotes the first 120 characters of the name, the
    // 8 of "prompts/" and 112 letters, followed by dots.
    QTest::newRow("a step of 256 bytes")
        << std::vector<ZipEntry>{{"contents.txt", "1 A"}, {"1_lecture.txt", "a"},
                                 {QByteArray("prompts/") + QByteArray(252, 'p') + ".txt", "x"}}
        << "Bundle contains a name longer than 255 bytes: prompts/" + QString(112, u'p') + "...";
    // "./1_lecture.txt" normalizes to a name already present. Equal names count as the same file,
    // whereas names that differ and merely collide on some systems are refused.
    QTest::newRow("same name twice is one file")
        << std::vector<ZipEntry>{{"contents.txt", "1 A"}, {"1_lecture.txt", "a"}, {"./1_lecture.txt", "b"}}
        << QString();
    QTest::newRow("segment of dots") << std::vector<ZipEntry>{{"a/.../x.txt", "x"}}
                                     << "Bundle contains invalid path: a/.../x.txt";
    QTest::newRow("dots and a blank") << std::vector<ZipEntry>{{".. /x.txt", "x"}}
                                      << "Bundle contains invalid path: .. /x.txt";
    // A link entry with a lecture's name does not count as that lecture, so id 1 is reported
    // missing.
    QTest::newRow("a link is no lecture")
        << std::vector<ZipEntry>{{"contents.txt", "1 A"}, {"1_lecture.txt", "elsewhere.txt", 0120777}}
        << "Bundle is missing lecture files for ids: 1";
}

void TestCourseBundleService::validateBundleForImport()
{
    QFETCH(QString, error);
    const ZipFixture zip(rowEntries());
    // Validation must only read. The bytes are taken before the call and compared afterwards, on
    // the accepted and on the refused path alike.
    const QByteArray before = [&] { QFile f(zip.path); f.open(QIODevice::ReadOnly); return f.readAll(); }();
    try {
        CourseBundleService().validateBundleForImport(zip.path);
        // Runs when no exception came, so the row's error has to be empty. In the handler the
        // message is compared but not the exception's type.
        QCOMPARE(QString(), error);
    } catch (const AppException &e) {
        QCOMPARE(e.message(), error);
    }
    QFile f(zip.path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);
}

void TestCourseBundleService::readerLimits_data()
{
    QTest::addColumn<int>("entryCount");
    QTest::addColumn<qint64>("zeros");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QString>("error");
    QTest::newRow("30,000 entries") << 30000 << qint64(0) << true << "Bundle has more than 20000 entries.";
    QTest::newRow("65 MiB stored") << 1 << qint64(65) * 1024 * 1024 << true
                                   << "Bundle entry is larger than 64 MiB: zeros.txt";
    // Zeros deflate at roughly 1000 to 1 at either size, so both this row and the next exceed 500
    // to 1. The next one is still accepted with its 1 MiB, which shows that the ratio does not
    // count for small entries.
    QTest::newRow("2 MiB compressed far beyond 500 to 1") << 1 << qint64(2) * 1024 * 1024 << false
                                                          << "Bundle entry is compressed more than 500 to 1: zeros.txt";
    QTest::newRow("1 MiB of zeros is fine") << 1 << qint64(1024) * 1024 << false << QString();
}

void TestCourseBundleService::readerLimits()
{
    QFETCH(int, entryCount);
    QFETCH(qint64, zeros);
    QFETCH(bool, stored);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = dir.filePath("b.zip");
    std::vector<ZipEntry> entries;
    if (zeros > 0)
        entries.push_back({"zeros.txt", QByteArray(qsizetype(zeros), '\0'), 0100644, stored});
    // Fills up with empty entries named 0, 1, 2 and so on. Where an entry of zeros was added, the
    // list already has its one entry and the loop does nothing.
    for (int i = int(entries.size()); i < entryCount; ++i)
        entries.push_back({QByteArray::number(i), QByteArray(), 0100644, true});
    writeZip(path, entries);
    try {
        const auto read = CourseBundleService::_readArchive(path);
        QCOMPARE(QString(), error);
        QCOMPARE(read.size(), size_t(entryCount));
        QCOMPARE(read.front().bytes.size(), zeros);
    } catch (const FormatException &e) {
        QCOMPARE(e.message(), error);
    }
}

void TestCourseBundleService::readerEntryKinds()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("b.zip");
    // Expected kinds by number: 0 for a.txt, for "plain" without a Unix mode and for "typeless"
    // with permissions alone; 2 for the link, whose bytes are its target. The folder that states a
    // Unix folder type reads as 3, like the FIFO, while "old-dir/" without a mode reads as 1.
    // Reordering the enumerators breaks this comparison.
    writeZip(path, {{"a.txt", "A"},
                    {"link", "a.txt", 0120777},
                    {"dir/", "", 040755},
                    {"fifo", "", 010644},
                    {"plain", "P", 0},
                    {"old-dir/", "", 0},
                    {"typeless", "T", 0644}});
    QStringList got;
    for (const auto &e : CourseBundleService::_readArchive(path))
        got << QStringLiteral("%1:%2:%3").arg(e.rawName).arg(int(e.kind)).arg(QString::fromUtf8(e.bytes));
    QCOMPARE(got, (QStringList{"a.txt:0:A", "link:2:a.txt", "dir/:3:", "fifo:3:", "plain:0:P", "old-dir/:1:",
                               "typeless:0:T"}));

    // An absent file and a file that is no archive are told apart by type: StateError for the
    // first, FormatException for the second.
    QVERIFY_THROWS_EXCEPTION(StateError, CourseBundleService().validateBundleForImport(dir.filePath("none.zip")));
    QFile junk(dir.filePath("junk.zip"));
    QVERIFY(junk.open(QIODevice::WriteOnly));
    junk.write("not a zip archive at all");
    junk.close();
    QVERIFY_THROWS_EXCEPTION(FormatException, CourseBundleService::_readArchive(junk.fileName()));
}

void TestCourseBundleService::promptMetadata_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("bytes");
    // "!format" stands for any FormatException, because the text of a parse error is not fixed
    // here. Other errors are compared word for word after the "!".
    QTest::addColumn<QString>("result");  // dump, "none" or "!<error>"
    QTest::newRow("object") << QByteArray("_brightlore/prompt_bundle.json") << QByteArray(R"({"b":1,"a":"中"})")
                            << QString::fromUtf8(R"({"b":1,"a":"中"})");
    QTest::newRow("backslash name") << QByteArray("_brightlore\\prompt_bundle.json") << QByteArray("{}") << "{}";
    QTest::newRow("array") << QByteArray("_brightlore/prompt_bundle.json") << QByteArray("[1]")
                           << "!Prompt metadata is invalid.";
    QTest::newRow("absent") << QByteArray("_brightlore/other.json") << QByteArray("{}") << "none";
    QTest::newRow("not JSON") << QByteArray("_brightlore/prompt_bundle.json") << QByteArray("{") << "!format";
    QTest::newRow("not UTF-8") << QByteArray("_brightlore/prompt_bundle.json") << QByteArray("{\"a\":\"\xFF\"}")
                               << "!format";
}

void TestCourseBundleService::promptMetadata()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, result);
    const ZipFixture zip({{"contents.txt", "1 A"}, {name, bytes}});
    const QString &path = zip.path;
    try {
        const auto metadata = CourseBundleService().readPromptMetadataFromBundleFile(path);
        // dump() keeps the key order of the file, "b" before "a" in the first row, so the metadata
        // must come back as it was stored and not in canonical form.
        QCOMPARE(metadata ? QString::fromStdString(metadata->dump()) : QStringLiteral("none"), result);
    } catch (const FormatException &) {
        QCOMPARE(QStringLiteral("!format"), result);
    } catch (const StateError &e) {
        QCOMPARE(u'!' + e.message(), result);
    }
}

void TestCourseBundleService::semanticHash_data()
{
    QTest::addColumn<std::vector<ZipEntry>>("other");
    QTest::addColumn<bool>("same");

    const auto base = smallCourse();
    auto reversed = base;
    std::reverse(reversed.begin(), reversed.end());
    QTest::newRow("entry order") << reversed << true;
    auto restamped = base;
    for (auto &e : restamped) {
        e.mtime += 86400;
        e.store = true;
    }
    QTest::newRow("times and compression") << restamped << true;
    // Same values with other key order and blanks, and with generated_at holding other values at
    // the top and added inside "prompts". Once that key is removed at both depths, the canonical
    // forms are equal.
    auto metadata = base;
    metadata.back().bytes = R"({ "prompts" : { "a" : 2, "generated_at": {"x": 5},
                                 "b" : 1 }, "generated_at": "later" })";
    QTest::newRow("metadata key order, blanks, generated_at") << metadata << true;
    // The hash leaves out names that _isSkippedEntryName rejects, and folder entries too, so
    // repacking on another system does not change it.
    auto mac = base;
    mac.push_back({"__MACOSX/contents.txt", "junk"});
    mac.push_back({"1.1/._lecture.txt", "junk"});
    mac.push_back({"folder/", "", 040755});
    QTest::newRow("skipped names and folders") << mac << true;
    auto prompt = base;
    prompt.back().bytes = R"({"generated_at":"2026-01-01","prompts":{"b":1,"a":3}})";
    QTest::newRow("changed prompt") << prompt << false;
    auto lecture = base;
    lecture[1].bytes = "Numbers\r\n";
    QTest::newRow("changed lecture bytes") << lecture << false;
    auto extra = base;
    extra.push_back({"1_easy.txt", "Q"});
    QTest::newRow("extra file") << extra << false;
    // The name is part of the hash, so moving a lecture from the nested to the flat form changes
    // it. compareCourseFolderWithBundle treats the same move as no change.
    auto moved = base;
    moved[2].name = "1.1_lecture.txt";
    QTest::newRow("moved lecture") << moved << false;
}

void TestCourseBundleService::semanticHash()
{
    QFETCH(std::vector<ZipEntry>, other);
    QFETCH(bool, same);
    QTemporaryDir dir;
    writeZip(dir.filePath("a.zip"), smallCourse());
    writeZip(dir.filePath("b.zip"), other);
    const CourseBundleService service;
    const QString a = service.computeBundleSemanticHash(dir.filePath("a.zip"));
    QCOMPARE(a.size(), 64);
    QCOMPARE(service.computeBundleSemanticHash(dir.filePath("b.zip")) == a, same);

    // The exact feed for one entry, and the empty feed.
    writeZip(dir.filePath("one.zip"), {{"x.txt", "hi"}, {"__MACOSX/y", "z"}});
    // The hashed bytes are name, zero byte, content, zero byte. For x.txt holding "hi" that is 5 +
    // 1 + 2 + 1 = 9, and the length has to be given because the text contains zero bytes. The
    // skipped entry adds nothing.
    QCOMPARE(service.computeBundleSemanticHash(dir.filePath("one.zip")),
             QString::fromLatin1(QCryptographicHash::hash(QByteArray("x.txt\0hi\0", 9), QCryptographicHash::Sha256)
                                     .toHex()));
    writeZip(dir.filePath("empty.zip"), {{"__MACOSX/y", "z"}});
    QCOMPARE(service.computeBundleSemanticHash(dir.filePath("empty.zip")),
             QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

void TestCourseBundleService::compareCourseFolderWithBundle_data()
{
    QTest::addColumn<QStringList>("folder");  // "name\tcontent"
    QTest::addColumn<std::vector<ZipEntry>>("bundle");
    QTest::addColumn<QString>("result");      // "added removed changed" or the error

    const QStringList folder{"contents.txt\t1 One\n2 Two\n3 Three", "1_lecture.txt\tL1", "2_lecture.txt\tL2",
                             "3/lecture.txt\tL3\nend"};
    // Seen from the folder: id 4 is in the bundle alone and counts as added, id 1 is in the folder
    // alone and counts as removed, and id 3 changed from "end" to "END". Id 2 is equal, which
    // gives "1 1 1".
    QTest::newRow("added, removed, changed")
        << folder
        << std::vector<ZipEntry>{{"course/contents.txt", "2 Two\n3 Three\n4 Four"}, {"course/2_lecture.txt", "L2"},
                                 {"course/3_lecture.txt", "L3\nEND"}, {"course/4/lecture.txt", "L4"}}
        << "1 1 1";
    // Blanks at the end of an outline line are harmless because the parser trims lines before the
    // fingerprint is taken. In a lecture's text they would count.
    QTest::newRow("line ends, trailing blanks and a moved lecture change nothing")
        << folder
        << std::vector<ZipEntry>{{"context.txt", "1 One  \r\n2 Two\t\r\n3 Three"}, {"1/lecture.txt", "L1"},
                                 {"2_lecture.txt", "L2"}, {"3_lecture.txt", "L3\r\nend"}}
        << "0 0 0";
    QTest::newRow("a changed title counts")
        << folder
        << std::vector<ZipEntry>{{"contents.txt", "1 One\n2 Deux\n3 Three"}, {"1_lecture.txt", "L1"},
                                 {"2_lecture.txt", "L2"}, {"3_lecture.txt", "L3\nend"}}
        << "0 0 1";
    // The lecture for 1.2.1 is missing as well, but the parent error is expected, so the outline
    // is checked before lectures are looked up.
    QTest::newRow("bundle without a parent line")
        << folder << std::vector<ZipEntry>{{"contents.txt", "1 One\n1.2.1 Deep"}, {"1_lecture.txt", "L1"}}
        << "Bundle contents has missing parent id \"1.2\".";
    QTest::newRow("bundle lecture missing")
        << folder << std::vector<ZipEntry>{{"c/contents.txt", "1 One\n2 Two"}, {"c/1_lecture.txt", "L1"}}
        << "Bundle is missing lecture file for id \"2\".";
    QTest::newRow("bundle duplicate id names the entry")
        << folder << std::vector<ZipEntry>{{"c/contents.txt", "1 One\n1 Again"}, {"c/1_lecture.txt", "L1"}}
        << "c/contents.txt: duplicate id \"1\".";
    QTest::newRow("folder lecture missing")
        << QStringList{"contents.txt\t1 One\n2 Two", "1_lecture.txt\tL1"} << std::vector<ZipEntry>()
        << "Missing file: %F/2_lecture.txt";
    QTest::newRow("folder missing parent")
        << QStringList{"context.txt\t2.1 A", "2.1_lecture.txt\tL"} << std::vector<ZipEntry>()
        << "context.txt: missing parent id \"2\".";
}

void TestCourseBundleService::compareCourseFolderWithBundle()
{
    QFETCH(QStringList, folder);
    QFETCH(std::vector<ZipEntry>, bundle);
    QFETCH(QString, result);
    QTemporaryDir dir;
    const QString course = dir.filePath("course");
    for (const QString &file : folder) {
        const auto parts = file.split(u'\t');
        const QString path = QDir(course).filePath(parts[0]);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(parts[1].toUtf8());
    }
    const QString archive = dir.filePath("b.zip");
    // Rows that expect the folder to be at fault leave the bundle empty and get the small valid
    // course, so that the bundle cannot be the cause of the error.
    writeZip(archive, bundle.empty() ? smallCourse() : bundle);
    result.replace("%F", QDir::toNativeSeparators(course));
    try {
        const auto diff = CourseBundleService().compareCourseFolderWithBundle(archive, course);
        QCOMPARE(QStringLiteral("%1 %2 %3").arg(diff.addedCount).arg(diff.removedCount).arg(diff.changedCount),
                 result);
    } catch (const StateError &e) {
        QCOMPARE(e.message(), result);
    }
}

namespace {
// Writes "name\tcontent" files below `folder`.
void writeFolder(const QString &folder, const QStringList &files)
{
    for (const QString &file : files) {
        // Splits at the first tab only, so the content may hold tabs of its own. A missing tab
        // would yield -1 and is not provided for.
        const qsizetype tab = file.indexOf(u'\t');
        const QString path = QDir(folder).filePath(file.left(tab));
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(file.mid(tab + 1).toUtf8());
    }
}

// Keeps the order in which the archive lists its entries. Comparisons with this list therefore
// also pin the order createBundleFromFolder writes: course files sorted by byte value,
// "1.2_lecture.txt" before "1_lecture.txt" since "." sorts before "_", and the metadata last.
QStringList archiveNames(const QString &path)
{
    QStringList names;
    for (const auto &e : CourseBundleService::_readArchive(path))
        names << e.rawName;
    return names;
}

// Bundles are made in the system's temporary folder, where others may already lie. Callers compare
// a listing from before with one from after and do not expect it to be empty.
QStringList tempBundles(const QString &sanitized)
{
    return QDir(QDir::tempPath()).entryList({QStringLiteral("bundle_%1_*.zip").arg(sanitized)}, QDir::Files);
}

// Every file below `root` as "relative path=content"; links as "path->target".
QStringList listTree(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    // Links are tested first because isFile() follows a link and would report the target as a
    // plain file. Folders get no line of their own, so an empty one does not show. The iterator
    // gives no fixed order, hence the sort at the end.
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString rel = QDir(root).relativeFilePath(path);
        if (info.isSymLink())
            out << rel + "->" + info.symLinkTarget();
        else if (info.isFile()) {
            QFile f(path);
            f.open(QIODevice::ReadOnly);
            out << rel + "=" + QString::fromUtf8(f.readAll());
        }
    }
    out.sort();
    return out;
}

// Looks up the home folder on each call, so it follows the HOME that initTestCase sets. It has to
// name the same folder the service extracts into.
QString downloads() { return QDir(QDir::homePath()).filePath("Documents/downloaded_courses"); }

// The folders under "downloaded_courses" that `before` does not list, and
// a "gone: " line for each listed one that went.
QStringList newDownloadFolders(const QStringList &before)
{
    const QStringList now = QDir(downloads()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QStringList made;
    for (const QString &name : now)
        if (!before.contains(name))
            made << QDir(downloads()).filePath(name);
    // Also reports folders that vanished, so an extraction that deletes an older course makes the
    // list longer than the single folder the callers expect.
    for (const QString &name : before)
        if (!now.contains(name))
            made << QStringLiteral("gone: ") + name;
    return made;
}
} // namespace

void TestCourseBundleService::initTestCase()
{
    // Documents (and so "downloaded_courses") in a folder of this test's own.
    QVERIFY(m_home.isValid());
    // Has to happen before any call that resolves the home or Documents folder. Child processes
    // inherit it, which is how the hostile runs end up in the same download folder.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    // On Linux, Qt looks for a user-dirs.dirs file below XDG_CONFIG_HOME, and that file could
    // place Documents elsewhere. With the variable unset the search goes to .config in the new,
    // empty home.
    qunsetenv("XDG_CONFIG_HOME");
}

void TestCourseBundleService::createBundleFromFolder_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("result");  // entry names, or one error text

    const QString meta = CourseBundleService::metadataEntryName();
    // context.txt is packed although it is no valid outline, because only contents.txt is parsed
    // when both exist. The questions file and notes.md are left out.
    QTest::newRow("both outlines, only contents.txt parsed")
        << QStringList{"contents.txt\t1 A\n2 B", "context.txt\tnot an outline", "1_lecture.txt\ta",
                       "2/lecture.txt\tb", "1_questions.txt\tq", "notes.md\tn"}
        << QStringList{"1_lecture.txt", "2/lecture.txt", "contents.txt", "context.txt", meta};
    QTest::newRow("flat lecture wins over nested")
        << QStringList{"context.txt\t1 A\n1.2 B", "1_lecture.txt\ta", "1.2_lecture.txt\tflat", "1.2/lecture.txt\tnested"}
        << QStringList{"1.2_lecture.txt", "1_lecture.txt", "context.txt", meta};
    // The extension is matched without regard to case and subfolders are followed, while the "._"
    // file and readme.md are left behind.
    QTest::newRow("prompts folder")
        << QStringList{"contents.txt\t1 A", "1_lecture.txt\ta", "prompts/Extra.TXT\te", "prompts/sub/a.txt\ts",
                       "prompts/._a.txt\tx", "prompts/readme.md\tr"}
        << QStringList{"1_lecture.txt", "contents.txt", "prompts/Extra.TXT", "prompts/sub/a.txt", meta};
    QTest::newRow("byte-order mark") << QStringList{QString::fromUtf16(u"contents.txt\t\uFEFF1 A"), "1_lecture.txt\ta"}
                                     << QStringList{"1_lecture.txt", "contents.txt", meta};
    QTest::newRow("branch needs a lecture") << QStringList{"contents.txt\t1 A\n1.1 B", "1.1_lecture.txt\tb"}
                                            << QStringList{"Missing file: %F/1_lecture.txt"};
    QTest::newRow("invalid line") << QStringList{"contents.txt\t1 A\nabc", "1_lecture.txt\ta"}
                                  << QStringList{"contents.txt: invalid line \"abc\"."};
    // Text without a single node is reported as such and not as an invalid line; the row above has
    // one valid node and gets the invalid-line error instead.
    QTest::newRow("no nodes before invalid line") << QStringList{"contents.txt\tabc"}
                                                  << QStringList{"contents.txt: no nodes found."};
    QTest::newRow("duplicate id") << QStringList{"context.txt\t2 A\n2.1 B\n2.1 C", "2_lecture.txt\ta",
                                                 "2.1_lecture.txt\tb"}
                                  << QStringList{"context.txt: duplicate id \"2.1\"."};
    QTest::newRow("missing parent") << QStringList{"contents.txt\t1.2.1 A", "1.2.1_lecture.txt\ta"}
                                    << QStringList{"contents.txt: missing parent id \"1.2\"."};
    QTest::newRow("no outline") << QStringList{"1_lecture.txt\ta"}
                                << QStringList{"Missing file: %F/contents.txt (or %F/context.txt)"};
    QTest::newRow("no folder") << QStringList() << QStringList{"Course folder not found: %F"};
    // A bundle that some system could not unpack is not made.
    const QString unportable = QStringLiteral("Course folder contains a name that not every system can hold: %F/");
    for (const char *name : {"prompts/con.txt", "prompts/a:b.txt", "prompts/what?.txt"})
        QTest::newRow(name) << QStringList{"contents.txt\t1 A", "1_lecture.txt\ta", QString::fromLatin1(name) + "\tp"}
                            << QStringList{unportable + QString::fromLatin1(name)};
    // "prompts", 31 folders named "d" and the file make 33 steps, one more than the 32 allowed.
    const QString deep = QStringLiteral("prompts/") + QStringLiteral("d/").repeated(31) + QStringLiteral("p.txt");
    QTest::newRow("prompts 33 steps deep") << QStringList{"contents.txt\t1 A", "1_lecture.txt\ta", deep + "\tp"}
                                           << QStringList{"Course folder contains a name nested deeper than 32 "
                                                          "folders: %F/" + deep};
    // Names Windows holds: one with the form of a short name, long steps.
    QTest::newRow("a prompt named like a short name")
        << QStringList{"contents.txt\t1 A", "1_lecture.txt\ta", "prompts/draft~1.txt\tp", "prompts/learn_init.txt\tq"}
        << QStringList{"1_lecture.txt", "contents.txt", "prompts/draft~1.txt", "prompts/learn_init.txt", meta};
    // 8 + 200 + 1 + 64 = 273 bytes in all, yet no step exceeds 255, so the name is accepted.
    const QString longName = QStringLiteral("prompts/") + QString(200, u'x') + u'/' + QString(60, u'y') + ".txt";
    QTest::newRow("a name of 273 bytes in steps of 200 and 64")
        << QStringList{"contents.txt\t1 A", "1_lecture.txt\ta", longName + "\tp"}
        << QStringList{"1_lecture.txt", "contents.txt", longName, meta};
    // A student's copy could write one over the other.
    QTest::newRow("a short name beside the long name it could stand for")
        << QStringList{"contents.txt\t1 A", "1_lecture.txt\ta", "prompts/review_long.txt\tp", "prompts/REVIEW~1.TXT\tq"}
        << QStringList{"Course folder contains names that collide on Windows: prompts/REVIEW~1.TXT"};
    // Needs a file system that tells the two names apart, or writeFolder would produce one file.
    // The text says "Bundle" and not "Course folder", unlike the short-name row before it.
    QTest::newRow("prompt names equal but for case")
        << QStringList{"contents.txt\t1 A", "1_lecture.txt\ta", "prompts/A.txt\tp", "prompts/a.txt\tq"}
        << QStringList{"Bundle contains names that collide on Windows or macOS: prompts/a.txt"};
}

void TestCourseBundleService::createBundleFromFolder()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, result);
    QTemporaryDir dir;
    const QString course = dir.filePath(QString::fromUtf8("数学 7"));
    writeFolder(course, files);
    // A link in the prompts folder to a file outside the course is not carried.
    QFile::link(dir.filePath("outside.txt"), QDir(course).filePath("prompts/link.txt"));
    const QStringList before = tempBundles("_7");
    const QString meta = CourseBundleService::metadataEntryName();
    // The built archive must hold this value byte for byte: key order kept, generated_at still
    // inside, no blanks added. Removing generated fields is a matter for the hash and not for what
    // is stored.
    Json metadata = Json::parse(R"({"z":"数","a":{"generated_at":"now","list":[1,2]}})");
    try {
        const QString path = CourseBundleService().createBundleFromFolder(course, metadata);
        const QFileInfo info(path);
        QVERIFY2(QRegularExpression("^bundle__7_[0-9]{21}\\.zip$").match(info.fileName()).hasMatch(),
                 qPrintable(path));
        QCOMPARE(archiveNames(path), result);
        const auto entries = CourseBundleService::_readArchive(path);
        // The metadata is looked for in the last entry, a position the name comparison above has
        // just confirmed.
        QCOMPARE(entries.back().bytes, QByteArray(R"({"z":"数","a":{"generated_at":"now","list":[1,2]}})"));
        for (const auto &e : entries) {
            QCOMPARE(e.kind, CourseBundleService::BundleArchiveEntry::Kind::File);
            if (e.rawName == meta)
                continue;
            // Byte for byte from the file the entry name names.
            QFile f(QDir(course).filePath(e.rawName));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(e.bytes, f.readAll());
        }
        QVERIFY(QFile::remove(path));
    } catch (const AppException &e) {
        // An error row carries exactly one text. A row that lists entry names and fails
        // unexpectedly is caught here by its size before the messages are compared.
        QCOMPARE(result.size(), 1);
        QCOMPARE(e.message(), result.first().replace("%F", QDir::toNativeSeparators(course)));
    }
    // Neither a failed build's archive nor a staged metadata file remains.
    QCOMPARE(tempBundles("_7"), before);
    QCOMPARE(QDir(QDir::tempPath()).entryList({"prompt_bundle_*.json"}), QStringList());
}

// A file that opens but cannot be read (here one that fails every read):
// the build fails with the read error and leaves no archive; the files'
// sources are freed by the discarded archive after the failed close.
void TestCourseBundleService::unreadableFileFailsTheBuild()
{
    QTemporaryDir dir;
    const QString course = dir.filePath("unreadable");
    writeFolder(course, {"contents.txt\t1 A\n2 B", "1_lecture.txt\ta"});
    // On Linux this file opens, but a read at offset 0 fails because nothing is mapped at that
    // address. The failure thus comes while the archive is being written, later than an existence
    // or open check could notice it.
    QVERIFY(QFile::link(QStringLiteral("/proc/self/mem"), QDir(course).filePath("2_lecture.txt")));
    const QStringList before = tempBundles("unreadable");
    try {
        CourseBundleService().createBundleFromFolder(course, Json::object());
        QFAIL("the build went through");
    } catch (const FileSystemException &e) {
        QVERIFY2(e.message().startsWith("Read error"), qPrintable(e.message()));
    }
    QCOMPARE(tempBundles("unreadable"), before);
}

void TestCourseBundleService::builtBundleHashIsStable()
{
    QTemporaryDir dir;
    const QString course = dir.filePath("algebra");
    writeFolder(course, {"contents.txt\t1 A\n1.1 B", "1_lecture.txt\ta", "1.1/lecture.txt\tb", "prompts/p.txt\tp"});
    const CourseBundleService service;
    const QString first = service.createBundleFromFolder(course, Json::parse(R"({"generated_at":"1","a":1})"));
    const QString second = service.createBundleFromFolder(course, Json::parse(R"({"a":1,"generated_at":"2"})"));
    QVERIFY(first != second);
    // The two metadata values differ in key order and in generated_at, neither of which the hash
    // counts.
    QCOMPARE(service.computeBundleSemanticHash(first), service.computeBundleSemanticHash(second));
    const auto diff = service.compareCourseFolderWithBundle(first, course);
    QCOMPARE(diff.addedCount + diff.removedCount + diff.changedCount, 0);
    writeFolder(course, {"prompts/p.txt\tchanged"});
    // This metadata has no generated_at, which the hash ignores anyway, so the changed prompt is
    // the one difference left between the first and the third bundle.
    const QString third = service.createBundleFromFolder(course, Json::parse(R"({"a":1})"));
    QVERIFY(service.computeBundleSemanticHash(third) != service.computeBundleSemanticHash(first));
    for (const QString &path : {first, second, third})
        QVERIFY(QFile::remove(path));
}

void TestCourseBundleService::folderNamedAnyWay_data()
{
    QTest::addColumn<QString>("folder"); // as given; "%T" is the test's folder, the working folder of the call
    QTest::newRow("absolute") << "%T/work/course22";
    QTest::newRow("relative") << "work/course22";
    QTest::newRow("relative with dot segments") << "./work/../work/course22/.";
    QTest::newRow("relative with a trailing separator") << "work/course22/";
}

// Entry names are relative to the course folder however its path was given,
// so a bundle hashes and installs alike.
void TestCourseBundleService::folderNamedAnyWay()
{
    QFETCH(QString, folder);
    QTemporaryDir dir;
    const QString course = dir.filePath("work/course22");
    writeFolder(course, {"contents.txt\t1 A\n1.10 B", "1_lecture.txt\ta", "1.10_lecture.txt\tb", "prompts/p.txt\tp"});
    const CourseBundleService service;
    const QString reference = service.createBundleFromFolder(course, Json::object());
    // The working folder belongs to the whole process, so it has to be restored before any check
    // can leave the function. That is why the build runs in a lambda that turns an exception into
    // text, and why its outcome is compared after the restore.
    const QString workingFolder = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    QString built;
    const QString failure = [&] {
        try {
            built = service.createBundleFromFolder(folder.replace("%T", dir.path()), Json::object());
        } catch (const std::exception &e) {
            return describeError(e);
        }
        return QString();
    }();
    QVERIFY(QDir::setCurrent(workingFolder));
    QCOMPARE(failure, QString());
    // The bundle is named after the real last folder even where the given path ends in "/." or in
    // a separator.
    QVERIFY(QFileInfo(built).fileName().startsWith("bundle_course22_"));
    QCOMPARE(archiveNames(built), (QStringList{"1.10_lecture.txt", "1_lecture.txt", "contents.txt", "prompts/p.txt",
                                               CourseBundleService::metadataEntryName()}));
    QCOMPARE(service.computeBundleSemanticHash(built), service.computeBundleSemanticHash(reference));
    std::optional<Json> metadata;
    // Goes through a full import to show that the course root is found and the outline sits
    // directly in it, which would fail if entry names carried parts of the given path.
    const QString root = service.importBundleFromFile(built, "course22", metadata);
    QVERIFY(QFileInfo(QDir(root).filePath("contents.txt")).isFile());
    QVERIFY(CourseBundleService::discardExtractedFolder(root));
    for (const QString &path : {reference, built})
        QVERIFY(QFile::remove(path));
}

void TestCourseBundleService::extractBundleFromFile_data()
{
    QTest::addColumn<std::vector<ZipEntry>>("entries");
    QTest::addColumn<QStringList>("tree");  // files under the target, or one error text
    QTest::addColumn<QString>("root");      // course root relative to the target

    const QString meta = "_brightlore/prompt_bundle.json={\"generated_at\":\"2026-01-01\",\"prompts\":{\"b\":1,\"a\":2}}";
    QTest::newRow("top level") << smallCourse()
                               << QStringList{"1.1/lecture.txt=Counting", "1_lecture.txt=Numbers", meta,
                                              "contents.txt=1 Numbers\n1.1 (Counting, Y1)\n"}
                               << "";
    // The metadata folder lies beside "course" at the top of the archive and still does not count
    // as a second top folder: the root is "course".
    QTest::newRow("one top folder") << smallCourse("course/")
                                    << QStringList{meta, "course/1.1/lecture.txt=Counting", "course/1_lecture.txt=Numbers",
                                                   "course/contents.txt=1 Numbers\n1.1 (Counting, Y1)\n"}
                                    << "course";
    // With two candidates the target folder itself is returned. The next row gives the same answer
    // for an outline two folders down, so a single top folder is entered only when it holds the
    // outline directly.
    QTest::newRow("two top folders")
        << std::vector<ZipEntry>{{"a/contents.txt", "1 A"}, {"a/1_lecture.txt", "x"}, {"b/context.txt", "1 B"}}
        << QStringList{"a/1_lecture.txt=x", "a/contents.txt=1 A", "b/context.txt=1 B"} << "";
    QTest::newRow("outline two deep") << std::vector<ZipEntry>{{"a/b/contents.txt", "1 A"}, {"a/b/1_lecture.txt", "x"}}
                                      << QStringList{"a/b/1_lecture.txt=x", "a/b/contents.txt=1 A"} << "";
    // Names that validation and hash pass over are still extracted. The empty folder does not
    // appear because listTree lists no folders.
    QTest::newRow("skipped names are written too")
        << std::vector<ZipEntry>{{"contents.txt", "1 A"}, {"__MACOSX/._x", "m"}, {"dir/", "", 040755}}
        << QStringList{"__MACOSX/._x=m", "contents.txt=1 A"} << "";
    QTest::newRow("backslashes separate")
        << std::vector<ZipEntry>{{"c\\contents.txt", "1 A"}, {"c\\sub\\..\\1_lecture.txt", "x"}}
        << QStringList{"c/1_lecture.txt=x", "c/contents.txt=1 A"} << "c";
    QTest::newRow("repeated name, later wins")
        << std::vector<ZipEntry>{{"contents.txt", "1 A"}, {"x.txt", "first"}, {"./x.txt", "second"}}
        << QStringList{"contents.txt=1 A", "x.txt=second"} << "";
    // The link is not created, so "out" becomes an ordinary folder for the next entry and x.txt
    // stays inside the target. Had the link been made, the file would have been written three
    // folders further up.
    QTest::newRow("link then a file through it")
        << std::vector<ZipEntry>{{"contents.txt", "1 A"}, {"out", "../../..", 0120777}, {"out/x.txt", "x"}}
        << QStringList{"contents.txt=1 A", "out/x.txt=x"} << "";
    QTest::newRow("link pointing outside") << std::vector<ZipEntry>{{"contents.txt", "1 A"}, {"l", "/etc/passwd", 0120777}}
                                           << QStringList{"contents.txt=1 A"} << "";
    QTest::newRow("link pointing inside") << std::vector<ZipEntry>{{"contents.txt", "1 A"}, {"l", "contents.txt", 0120777}}
                                          << QStringList{"contents.txt=1 A"} << "";
    for (const char *name : {"../x", "/x", "C:/x", "C:x", "a\\..\\..\\x"})
        QTest::newRow(name) << std::vector<ZipEntry>{{"contents.txt", "1 A"}, {name, "x"}}
                            << QStringList{QStringLiteral("Bundle contains invalid path: ") + name} << "";
}

void TestCourseBundleService::extractBundleFromFile()
{
    QFETCH(std::vector<ZipEntry>, entries);
    QFETCH(QStringList, tree);
    QFETCH(QString, root);
    QTemporaryDir dir;
    // The archive lies two folders below the temporary one, so that a file written beside or just
    // above it appears in the listing of dir taken before and after.
    const QString path = dir.filePath("deep/er/b.zip");
    QDir().mkpath(QFileInfo(path).path());
    writeZip(path, entries);
    const QStringList before = QDir(downloads()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    const QStringList outside = listTree(dir.path());
    try {
        const QString result = CourseBundleService().extractBundleFromFile(path, "Alg 1");
        const QStringList made = newDownloadFolders(before);
        QCOMPARE(made.size(), 1);
        const QString target = made.first();
        QVERIFY2(QRegularExpression("/Alg_1_[0-9]{21}$").match(target).hasMatch(), qPrintable(target));
        QCOMPARE(listTree(target), tree);
        QCOMPARE(QDir::fromNativeSeparators(result), root.isEmpty() ? target : target + "/" + root);
    } catch (const FormatException &e) {
        // For refused names the tree column holds the error as its only string, so a one-element
        // list is compared. The download folder must also be as it was.
        QCOMPARE(QStringList(e.message()), tree);
        QCOMPARE(QDir(downloads()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), before);
    }
    // Nothing beside the bundle, the archive itself unchanged.
    QCOMPARE(listTree(dir.path()), outside);
    QVERIFY(!QFileInfo::exists(QDir(downloads()).filePath("../x")));
}

void TestCourseBundleService::failedExtractionRemovesItsFolder()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("b.zip");
    // "x" is a file, so "x/y.txt" could not be written: refused by the names,
    // before any folder is made.
    writeZip(path, {{"contents.txt", "1 A"}, {"x", "file"}, {"x/y.txt", "y"}});
    const QStringList before = QDir(downloads()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QVERIFY_THROWS_EXCEPTION(FormatException, CourseBundleService().extractBundleFromFile(path, "c"));
    QCOMPARE(QDir(downloads()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), before);
    QVERIFY_THROWS_EXCEPTION(StateError, CourseBundleService().extractBundleFromFile(dir.filePath("no.zip"), "c"));

    // Two extractions in a row get folders of their own.
    writeZip(path, smallCourse());
    // These two folders are left in place on purpose: later tests compare against their own
    // earlier listing, and the folders go when m_home is deleted.
    const QString a = CourseBundleService().extractBundleFromFile(path, "c");
    const QString b = CourseBundleService().extractBundleFromFile(path, "c");
    QVERIFY(a != b);
    QVERIFY(QFileInfo(a).isDir() && QFileInfo(b).isDir());
}

namespace {
// Sets the size each entry claims, in the central directory and in its local
// header, to claim(name, real size); the bytes stay as they are.
void patchStatedSizes(const QString &path, const std::function<quint32(const QByteArray &, quint32)> &claim)
{
    // Edits the finished file because libzip itself writes true sizes. It works with the plain
    // 16-bit and 32-bit zip fields, which suffice for archives of a few hundred entries and well
    // under 4 GiB.
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QByteArray zip = f.readAll();
    const auto u16 = [&](qsizetype at) { return quint32(quint8(zip[at])) | quint32(quint8(zip[at + 1])) << 8; };
    const auto u32 = [&](qsizetype at) { return u16(at) | u16(at + 2) << 16; };
    const auto put32 = [&](qsizetype at, quint32 value) {
        for (int i = 0; i < 4; ++i)
            zip[at + i] = char(value >> (8 * i));
    };
    // The end record is searched from the back, since the same four bytes might occur earlier in
    // compressed data. Its field at 16 gives the start of the central directory and the one at 10
    // the number of entries.
    const qsizetype end = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
    QVERIFY(end >= 0);
    qsizetype at = u32(end + 16);
    // Walks the central directory: the stated size is at 24 and the local header's position at 42,
    // and that header repeats the size at 22. Both copies are set so that they agree. The step to
    // the next record is 46 bytes plus the lengths of name, extra field and comment.
    for (quint32 i = 0, count = u16(end + 10); i < count; ++i) {
        QCOMPARE(u32(at), 0x02014b50u);
        const quint32 nameLength = u16(at + 28);
        const quint32 size = claim(zip.mid(at + 46, nameLength), u32(at + 24));
        put32(at + 24, size);
        put32(u32(at + 42) + 22, size);
        at += 46 + nameLength + u16(at + 30) + u16(at + 32);
    }
    // Reading left the position at the end. The length has not changed, so writing from the start
    // replaces the file completely.
    QVERIFY(f.seek(0));
    QCOMPARE(f.write(zip), zip.size());
}

// A field of /proc/self/status in KiB.
qint64 procStatusKiB(const char *field)
{
    // Gives -1 where the file or the field does not exist. Growth is a difference of two such
    // values, so it comes out as 0 there and the memory limits pass without measuring anything.
    // The field name must include its colon, as in "VmHWM:".
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Peak resident and peak virtual memory growth of one operation, in KiB. The
// kernel's peak mark is reset first where it allows; elsewhere the growth
// over the earlier peak is what shows.
struct MemoryWatch {
    qint64 resident = 0;
    qint64 peakVirtual = 0;
    MemoryWatch()
    {
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (clear.open(QIODevice::WriteOnly))
            clear.write("5");
        clear.close();
        // Takes the larger of current and peak memory as the starting point, so that growth is not
        // overstated whether or not the reset worked. The virtual peak is not affected by that
        // reset, so its growth shows only what goes beyond the earlier peak.
        resident = std::max(procStatusKiB("VmRSS:"), procStatusKiB("VmHWM:"));
        peakVirtual = procStatusKiB("VmPeak:");
    }
    qint64 residentGrowth() const { return procStatusKiB("VmHWM:") - resident; }
    qint64 virtualGrowth() const { return procStatusKiB("VmPeak:") - peakVirtual; }
};

// A valid course beside whatever a hostile archive adds.
std::vector<ZipEntry> courseAnd(std::vector<ZipEntry> more)
{
    auto entries = smallCourse();
    entries.insert(entries.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return entries;
}

// Builds the archive for one kind from hostileArchives_data; the texts must match those rows, and
// an unknown one fails the test. Random content uses fixed seeds so that a run can be repeated
// exactly. Large buffers are shared between entries by QByteArray and are held once, however many
// entries use them.
void writeHostileArchive(const QString &kind, const QString &path)
{
    if (kind == "lying sizes") {
        // 16 entries of 60 MB of zeros that claim to hold nothing, beside an
        // outline the course loader refuses (1.2.1 without 1.2).
        const QByteArray zeros(60'000'000, '\0');
        std::vector<ZipEntry> entries{{"contents.txt", "1 A\n1.2.1 Deep"}, {"1_lecture.txt", "a"},
                                      {"1.2.1_lecture.txt", "b"}};
        for (int i = 0; i < 16; ++i)
            entries.push_back({QByteArray("zeros") + QByteArray::number(i).rightJustified(2, '0') + ".bin", zeros});
        writeZip(path, entries);
        // The stated size of 0 must not mislead the reader. One entry really holds 60,000,000
        // bytes, below the 64 MiB entry limit, so the ratio is the rule that refuses it, at
        // zeros00.bin.
        patchStatedSizes(path, [](const QByteArray &name, quint32 size) { return name.startsWith("zeros") ? 0 : size; });
    } else if (kind == "honest 400 to 1") {
        // 15 entries of 64 MiB, each stating its size, compressed about 400:1.
        QByteArray sparse(64 * 1024 * 1024, '\0');
        // One nonzero byte in 2000 keeps the ratio near 400 to 1, under the limit of 500, and 64
        // MiB is just allowed for an entry. What remains is the total: four such entries are
        // exactly 256 MiB, and the few bytes of the small course before them push the fourth,
        // sparse03.bin, over it.
        QRandomGenerator random(7);
        for (qsizetype i = 0; i < sparse.size(); i += 2000)
            sparse[i] = char(1 + random.bounded(255));
        std::vector<ZipEntry> more;
        for (int i = 0; i < 15; ++i)
            more.push_back({QByteArray("sparse") + QByteArray::number(i).rightJustified(2, '0') + ".bin", sparse});
        writeZip(path, courseAnd(std::move(more)));
    } else if (kind == "over-claiming entries") {
        // 300 entries of 140 KB that each claim 64 MiB.
        QByteArray noise(140 * 1024, Qt::Uninitialized);
        QRandomGenerator random(11);
        random.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
        std::vector<ZipEntry> more;
        for (int i = 0; i < 300; ++i)
            more.push_back({QByteArray("claim") + QByteArray::number(i).rightJustified(3, '0') + ".bin", noise});
        writeZip(path, courseAnd(std::move(more)));
        patchStatedSizes(path, [](const QByteArray &name, quint32 size) {
            return name.startsWith("claim") ? quint32(64 * 1024 * 1024) : size;
        });
    } else if (kind == "empty entries") {
        // Together with the four entries of the small course this makes 19,994, just under the
        // limit of 20,000, so the archive must be accepted.
        std::vector<ZipEntry> more;
        for (int i = 0; i < 19990; ++i)
            more.push_back({QByteArray("empty/") + QByteArray::number(i), QByteArray(), 0100644, true});
        writeZip(path, courseAnd(std::move(more)));
    } else if (kind == "long ids") {
        // 6 MB of outline whose ids have 32 parts of 1,000 random digits: the
        // prefixes of every id, kept whole, would cost 37 times the text.
        QRandomGenerator random(13);
        // A line is about 31,040 bytes long, so the loop stops after some 194 lines. The leading
        // line number gives the ids different first parts.
        QByteArray outline;
        for (int line = 1; outline.size() < 6'000'000; ++line) {
            outline += QByteArray::number(line);
            for (int part = 1; part < 32; ++part) {
                outline += '.';
                for (int digit = 0; digit < 1000; ++digit)
                    outline += char('0' + random.bounded(10));
            }
            outline += " Title\n";
        }
        writeZip(path, {{"contents.txt", outline}, {"1_lecture.txt", "a"}});
    } else if (kind == "case") {
        writeZip(path, courseAnd({{"CONTENTS.TXT", "9 Other"}, {"Contents.txt", "8 Other"}}));
    } else if (kind.startsWith("name ")) {
        writeZip(path, courseAnd({{kind.mid(5).toUtf8(), "x"}}));
    } else if (kind == "folder bomb" || kind == "names 100 deep" || kind == "30,000 folders") {
        // Each entry down folders of its own: 200 one-letter steps 1,000 deep
        // (200,000 folders), 200 names 100 deep (20,000), or 1,000 names 31
        // steps deep, each name short (30,000).
        const int count = kind == "30,000 folders" ? 1000 : 200;
        // Depth counts the number, the "a" steps and the file. With 31 steps a name passes the
        // depth limit and brings 30 folders. After names 0 to 332 there are 9,990, plus the
        // course's own two, and name 333 takes the count past 10,000, which is why the expected
        // error names it.
        const int depth = kind == "folder bomb" ? 1000 : kind == "names 100 deep" ? 100 : 31;
        std::vector<ZipEntry> more;
        for (int i = 0; i < count; ++i) {
            QByteArray name = QByteArray::number(i) + '/';
            for (int d = 2; d < depth; ++d)
                name += "a/";
            more.push_back({name + "x", "x"});
        }
        writeZip(path, courseAnd(std::move(more)));
    } else if (kind == "a file and a folder of one name") {
        // Both names are fine alone; "c/x.txt" cannot be written once "c" is a file.
        writeZip(path, courseAnd({{"c", "file"}, {"c/x.txt", "x"}}));
    } else if (kind == "tree 31 deep, outline without nodes") {
        // 30 folders and the file stay within the depth limit, so the names pass and the refusal
        // comes from the outline. Whatever has been written by then has to be removed again.
        QByteArray deep;
        for (int i = 0; i < 30; ++i)
            deep += "d/";
        writeZip(path, {{"contents.txt", "Chapter one"}, {deep + "x.txt", "x"}});
    } else {
        QFAIL(qPrintable(kind));
    }
}

// Holds the path main sets before the tests start. Returning a reference to a local static lets
// main assign it and hostileArchives read it.
QString &hostileChildProgram()
{
    static QString program;
    return program;
}

// The child side of hostileArchives: one operation on one archive, with its
// outcome and memory growth as one line of JSON.
int runHostileOperation(const QString &operation, const QString &path)
{
    // "import" does everything in one call; any other operation runs validation, metadata read and
    // extraction one after the other. An accepted archive without metadata counts as a failure,
    // because the accepted kinds all include the small course with its metadata.
    const CourseBundleService service;
    QString failure;
    QString folder;
    // Any folder an extraction makes, even one removed again, touches this.
    QDir().mkpath(downloads());
    const auto changedAt = [] {
        struct stat info {};
        ::stat(QFile::encodeName(downloads()).constData(), &info);
        // Creating or removing an entry updates a folder's modification time. Comparing seconds
        // and nanoseconds therefore reveals a folder that was made and deleted again, which a
        // listing afterwards cannot show.
        return std::pair(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    };
    const auto before = changedAt();
    const MemoryWatch memory;
    try {
        if (operation == QLatin1String("import")) {
            std::optional<Json> metadata;
            folder = service.importBundleFromFile(path, "hostile", metadata);
            if (!metadata)
                failure = QStringLiteral("no metadata");
        } else {
            service.validateBundleForImport(path);
            if (!service.readPromptMetadataFromBundleFile(path))
                failure = QStringLiteral("no metadata");
            folder = service.extractBundleFromFile(path, "hostile");
        }
    } catch (const AppException &e) {
        failure = e.message();
    } catch (const std::exception &e) {
        // The "!" keeps an unforeseen exception from passing for a refusal, since the expected
        // texts begin with "Bundle".
        failure = u'!' + QString::fromUtf8(e.what());
    }
    const QJsonObject result{{"failure", failure},
                             {"folder", folder},
                             {"touched", changedAt() != before},
                             {"resident", memory.residentGrowth()},
                             {"virtual", memory.virtualGrowth()}};
    // The marker lets the parent find the result among other output. The exit code is 0 for a
    // refusal too, so any other code means that the process itself broke down.
    std::printf("RESULT %s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    return 0;
}

// Runs `call` on a thread whose stack is as small as a Windows main thread's.
QString onSmallStack(const std::function<QString()> &call)
{
    // The exception has to be caught inside the thread, since one that leaves a thread's function
    // ends the program. The stack size takes effect only if set before start(), and wait() ensures
    // that the result is complete before it is read.
    QString result;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            result = call();
        } catch (const std::exception &e) {
            result = u'!' + QString::fromUtf8(e.what());
        }
    }));
    thread->setStackSize(1024 * 1024);
    thread->start();
    thread->wait();
    return result;
}
} // namespace

void TestCourseBundleService::hostileArchives_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");  // the start of the refusal; empty: accepted
    QTest::addColumn<bool>("byName");    // refused before anything is written
    QTest::newRow("sizes stated as 0") << "lying sizes" << "Bundle entry is compressed more than 500 to 1: zeros00.bin"
                                       << false;
    QTest::newRow("honest bomb over the total") << "honest 400 to 1" << "Bundle holds more than 256 MiB at entry: sparse03.bin"
                                                << false;
    QTest::newRow("300 over-claiming entries") << "over-claiming entries" << QString() << false;
    QTest::newRow("19,990 empty entries") << "empty entries" << QString() << false;
    QTest::newRow("outline of long ids") << "long ids" << "Bundle contents has ids longer than 128 characters." << false;
    QTest::newRow("case collision") << "case" << "Bundle contains names that collide on Windows or macOS: CONTENTS.TXT"
                                    << true;
    QTest::newRow("folder bomb: 200 names 1,000 folders deep")
        << "folder bomb" << "Bundle contains a name nested deeper than 32 folders: 0/a/a/a/" << true;
    QTest::newRow("200 names 100 folders deep")
        << "names 100 deep" << "Bundle contains a name nested deeper than 32 folders: 0/a/a/a/" << true;
    QTest::newRow("30,000 folders in 1,000 short names")
        << "30,000 folders" << "Bundle creates more than 10000 folders at entry: 333/a/a/" << true;
    // Names some system cannot hold, each refused by its name alone.
    for (const char *name : {"contents.txt::$DATA", "1_lecture.txt:x",
                             "con.txt", "CON", "NUL", "aux", "COM1", "lpt9.log", "CONIN$", "conout$.txt", "nul .txt",
                             "a?.txt", "a<b.txt", "a>b", "a|b", "a*.txt", "say \"hi\".txt", "tab\there.txt",
                             "1_lecture.txt.", "prompts /a.txt"})
        QTest::newRow(qPrintable(QStringLiteral("not portable: ") + QString::fromUtf8(name).replace(u'\t', u' ')))
            << QStringLiteral("name ") + QString::fromUtf8(name)
            << QStringLiteral("Bundle contains a name that not every system can hold: ") + QString::fromUtf8(name) << true;
    // Look-alikes that every system holds.
    for (const char *name : {"CONSOLE.txt", "com10", "lpt.txt", "~1.txt", "a~b.txt", "LONGNAME~1.TXT", "x~1.text",
                             "nul-and-void.txt", "CONTEN~1.TXT", "prompts/PROGRA~1"})
        QTest::newRow(qPrintable(QStringLiteral("portable: ") + QString::fromUtf8(name)))
            << QStringLiteral("name ") + QString::fromUtf8(name) << QString() << false;
    QTest::newRow("a file and a folder of one name: refused by its names")
        << "a file and a folder of one name" << "Bundle contains a file and a folder of one name: c/x.txt" << true;
    QTest::newRow("tree 31 deep, outline without nodes") << "tree 31 deep, outline without nodes"
                                                         << "Bundle contents has no skill nodes." << false;
}

// Each hostile archive through the one-pass import and through the three
// separate steps: refused or accepted with bounded memory, and a refusal
// leaves nothing under "downloaded_courses".
void TestCourseBundleService::hostileArchives()
{
    QFETCH(QString, kind);
    QFETCH(QString, error);
    QFETCH(bool, byName);
    QTemporaryDir dir;
    const QString path = dir.filePath("hostile.zip");
    writeHostileArchive(kind, path);
    QDir().mkpath(downloads());
    // Includes files and hidden entries, so that a stray temporary file counts as a leftover as
    // well.
    const QStringList before = QDir(downloads()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

    for (const char *operation : {"import", "steps"}) {
        // Each in a process of its own, without the sanitizer's quarantine of
        // freed memory: what stays resident there is the operation's own.
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
        // Options already set are kept and placed in front, so the two quarantine settings are
        // added without losing what the test run was configured with.
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           (sanitizer.isEmpty() ? QString() : sanitizer + u':')
                               + QStringLiteral("quarantine_size_mb=0:thread_local_quarantine_size_kb=0"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(hostileChildProgram(), {QStringLiteral("--hostile-operation"), QString::fromLatin1(operation), path});
        // Waits without a time limit, because writing and unpacking these archives can take long
        // on a slow machine. A child that hangs would therefore hang the test.
        QVERIFY(child.waitForFinished(-1));
        const QByteArray output = child.readAllStandardOutput();
        const qsizetype at = output.indexOf("RESULT ");
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 && at >= 0,
                 qPrintable(QStringLiteral("%1: the operation's process ended with %2").arg(operation).arg(child.exitCode())));
        const QJsonObject result = QJsonDocument::fromJson(output.mid(at + 7)).object();
        const QString failure = result.value("failure").toString();
        const QString folder = result.value("folder").toString();
        const qint64 grown = result.value("resident").toInteger();
        const qint64 reserved = result.value("virtual").toInteger();
        const QString step = QString::fromLatin1(operation) + QStringLiteral(": ");
        // The bound of 64 MiB is below the 256 MiB an archive may unpack to, and a single allowed
        // entry can already reach it. An operation must therefore work in pieces and cannot hold
        // the unpacked content. The looser bound of 1 GiB on address space catches memory reserved
        // on the strength of a stated size but never touched.
        QVERIFY2(grown < 64 * 1024, qPrintable(step + QStringLiteral("resident memory grew by %1 KiB").arg(grown)));
        QVERIFY2(reserved < 1024 * 1024,
                 qPrintable(step + QStringLiteral("address space grew by %1 KiB").arg(reserved)));
        // An accepted course is removed again at once, so the second operation and the final
        // listing start from the same state.
        if (error.isEmpty()) {
            QVERIFY2(failure.isEmpty(), qPrintable(step + failure));
            QVERIFY(QFileInfo(QDir(folder).filePath("contents.txt")).isFile());
            QVERIFY(CourseBundleService::discardExtractedFolder(folder));
        } else {
            // Compares only the beginning, since some expected texts stop partway through a long
            // entry name.
            QVERIFY2(failure.startsWith(error), qPrintable(step + failure));
        }
        if (byName)
            QVERIFY2(!result.value("touched").toBool(), qPrintable(step + QStringLiteral("a folder was made")));
        QCOMPARE(QDir(downloads()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
    }
}

void TestCourseBundleService::importBundleFromFile_data()
{
    QTest::addColumn<std::vector<ZipEntry>>("entries");
    // The root is given relative to the new download folder, so "." means the folder itself.
    // "!FormatException" accepts any message of that type, as parse errors have no fixed text
    // here.
    QTest::addColumn<QString>("result");  // metadata dump and course root below the target, or "!" and the error

    QTest::newRow("top level") << smallCourse() << R"({"generated_at":"2026-01-01","prompts":{"b":1,"a":2}} .)";
    auto bare = smallCourse("course/");
    bare.pop_back();
    QTest::newRow("no metadata, one top folder") << bare << "none course";
    QTest::newRow("lectures missing")
        << std::vector<ZipEntry>{{"contents.txt", "1 A\n1.1 B"}, {"1_lecture.txt", "a"}}
        << "!Bundle is missing lecture files for ids: 1.1";
    auto array = smallCourse();
    array.back().bytes = "[1]";
    QTest::newRow("metadata not an object") << array << "!Prompt metadata is invalid.";
    auto deep = smallCourse();
    // The brackets are balanced, so the depth of 100,000 is the only thing wrong with this
    // metadata.
    deep.back().bytes = QByteArray(100000, '[') + QByteArray(100000, ']');
    QTest::newRow("metadata nested 100,000 deep") << deep << "!FormatException";
    QTest::newRow("not UTF-8 outline") << std::vector<ZipEntry>{{"contents.txt", "1 \xFF"}, {"1_lecture.txt", "a"}}
                                       << "!FormatException";
}

void TestCourseBundleService::importBundleFromFile()
{
    QFETCH(QString, result);
    const ZipFixture zip(rowEntries());
    QDir().mkpath(downloads());
    const QStringList before = QDir(downloads()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    try {
        std::optional<Json> metadata;
        const QString root = CourseBundleService().importBundleFromFile(zip.path, "Alg 1", metadata);
        const QStringList made = newDownloadFolders(before);
        QCOMPARE(made.size(), 1);
        const QString target = made.first();
        QCOMPARE((metadata ? QString::fromStdString(metadata->dump()) : QStringLiteral("none")) + u' '
                     + QDir(target).relativeFilePath(root),
                 result);
        // The same files as the extraction writes.
        const QString extracted = CourseBundleService().extractBundleFromFile(zip.path, "Alg 1");
        // The one-pass import and the separate extraction must leave the same files under the
        // course root.
        QCOMPARE(listTree(root), listTree(extracted));
        QVERIFY(CourseBundleService::discardExtractedFolder(root));
        QVERIFY(CourseBundleService::discardExtractedFolder(extracted));
        // discardExtractedFolder was given the course root, which may be the subfolder "course",
        // and the whole download folder must be gone, not just that subfolder.
        QVERIFY(!QFileInfo::exists(target));
    } catch (const FormatException &e) {
        QVERIFY2(result == "!FormatException", qPrintable(e.message()));
    } catch (const StateError &e) {
        QCOMPARE(u'!' + e.message(), result);
    }
    QCOMPARE(QDir(downloads()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), before);
    // A folder outside "downloaded_courses" is never removed.
    QVERIFY(!CourseBundleService::discardExtractedFolder(zip.dir.path()));
    // The call above was refused, and the archive in that folder must still be there to show that
    // nothing was deleted before the refusal.
    QVERIFY(QFileInfo(zip.path).isFile());
}

void TestCourseBundleService::deepMetadataOnSmallStack_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("result");  // the start of the answer; "!" and the start of an error
    // The leading "!" comes from onSmallStack and marks an exception. For such rows the test also
    // asks for "nested too deeply", so another error does not pass.
    QTest::newRow("semantic hash") << "hash" << "![json.exception.parse_error";
    QTest::newRow("metadata read") << "metadata" << "!";
    QTest::newRow("generated fields and canonical form") << "walk" << "[[[[";
}

// Metadata 100,000 levels deep, on a 1 MiB stack: refused by the hash and the
// read, and walked without recursion by the helpers that take a parsed value.
void TestCourseBundleService::deepMetadataOnSmallStack()
{
    QFETCH(QString, operation);
    QFETCH(QString, result);
    constexpr int kDepth = 100000;
    // The generated_at key gives _removeGeneratedFields something to remove, and the nested arrays
    // lie under "x".
    const QByteArray text = "{\"generated_at\":1,\"x\":" + QByteArray(kDepth, '[') + QByteArray(kDepth, ']') + "}";
    QTemporaryDir dir;
    const QString path = dir.filePath("deep.zip");
    auto entries = smallCourse();
    entries.back().bytes = text;
    writeZip(path, entries);
    // Built outside the small stack: nlohmann's parser keeps a stack of its own.
    const Json value = Json::parse(text.toStdString());

    const QString answer = onSmallStack([&]() -> QString {
        const CourseBundleService service;
        if (operation == "hash")
            return service.computeBundleSemanticHash(path);
        // If the read wrongly succeeded, this would return a key name without the "!" and the row
        // would fail.
        if (operation == "metadata")
            return QString::fromStdString(service.readPromptMetadataFromBundleFile(path)->begin().key());
        const QString canonical = CourseBundleService::_canonicalJsonEncode(CourseBundleService::_removeGeneratedFields(value));
        // What remains is {"x": with 5 characters, 200,000 brackets and the closing brace, 200,006
        // in all. The last step cuts off those 5 characters, so a correct answer starts with
        // "[[[[".
        if (canonical.size() != 2 * kDepth + 6 || !canonical.startsWith(QStringLiteral("{\"x\":[")))
            return QStringLiteral("wrong: ") + canonical.left(20);
        return canonical.mid(5);
    });
    QVERIFY2(answer.startsWith(result), qPrintable(answer.left(200)));
    if (result.startsWith(u'!'))
        QVERIFY2(answer.contains(QLatin1String("nested too deeply")), qPrintable(answer.left(200)));
}

// Serves as test runner and as the child that hostileArchives starts. The child branch must come
// before the tests, and it never runs initTestCase: its download folder depends on the HOME it
// inherits from the parent.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The program as started (a link may name it), for hostileArchives.
    hostileChildProgram() = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath();
    // All four arguments must be present, so an ordinary run with Qt Test options does not end up
    // in this branch.
    if (argc == 4 && qstrcmp(argv[1], "--hostile-operation") == 0)
        return runHostileOperation(QString::fromLatin1(argv[2]), QString::fromLocal8Bit(argv[3]));
    TestCourseBundleService test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_course_bundle_service.moc"
