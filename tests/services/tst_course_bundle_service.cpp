/*
 * Checks the text rules behind course bundles: cleaning archive paths, skipping entries, making
 * names fit for files, reading contents lines by id, and bringing text and JSON to one form before
 * they are hashed or compared. The tests call static functions of CourseBundleService, so they
 * need no service object and share no state or order. Slots ending in _data supply the rows for
 * the slot of the same name; the others hold their cases in the body.
 */
#include "services/course_bundle_service.h"
#include "services/errors.h"

#include <nlohmann/json.hpp>

#include <QtTest>

using Json = nlohmann::ordered_json;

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
};

void TestCourseBundleService::normalizeArchivePath_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("normalized");
    QTest::newRow("plain") << "a/b.txt" << "a/b.txt";
    QTest::newRow("backslashes") << "a\\b.txt" << "a/b.txt";
    QTest::newRow("dots and repeats") << ".//a//b/./c.txt" << "a/b/c.txt";
    // Two dots remove the segment before them.
    QTest::newRow("climb inside") << "a/../b.txt" << "b.txt";
    // With no segment to remove in a relative name, the dots are kept, so the result still shows
    // that it points outside.
    QTest::newRow("leading climb stays") << "../x.txt" << "../x.txt";
    // The first climb removes a, the second finds nothing left and stays.
    QTest::newRow("climb past the start") << "a\\..\\..\\x" << "../x";
    QTest::newRow("rooted") << "/x.txt" << "x.txt";
    QTest::newRow("many leading separators") << "///x" << "x";
    // Unlike in a relative name, a climb above the root has nowhere to go and disappears.
    QTest::newRow("climb at the root is dropped") << "/../x" << "x";
    QTest::newRow("drive") << "C:/x.txt" << "C:/x.txt";
    QTest::newRow("drive without separator") << "C:x" << "C:x";
    QTest::newRow("trailing separator") << "dir/" << "dir";
    // Server and share together act as the root, so the climb does not remove share; otherwise the
    // result would be server/x.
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
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("skipped");
    QTest::newRow("lecture") << "1_lecture.txt" << false;
    QTest::newRow("empty") << "" << true;
    QTest::newRow("mac folder") << "__MACOSX/1_lecture.txt" << true;
    // The folder counts only as the first segment, while the dot-underscore prefix below counts in
    // whichever segment it begins.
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
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("sanitized");
    // Both Chinese characters and the blank form one run outside the kept set, so they become a
    // single underscore, which is not trimmed from the front.
    QTest::newRow("chinese and a digit") << QString::fromUtf8("数学 7") << "_7";
    // The ideographic space and the byte order mark count as blanks too; nothing is left, and the
    // fallback name takes over.
    QTest::newRow("blank") << QString::fromUtf16(u" \u3000\uFEFF") << "course";
    // Outer blanks go before the replacement, so there is no underscore in front, while the
    // exclamation marks leave one at the end.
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
    // The double underscore is the separator followed by the cleaned name _7. Only the 21 digits
    // can tell one call from the next.
    const QRegularExpression form(QStringLiteral("^bundle__7_[0-9]{21}\\.zip$"));
    for (int i = 0; i < 50; ++i) {
        const QString path = CourseBundleService::createTempBundlePath(QString::fromUtf8("数学 7"));
        const QFileInfo info(path);
        QCOMPARE(QDir(info.path()), QDir(QDir::tempPath()));
        QVERIFY2(form.match(info.fileName()).hasMatch(), qPrintable(info.fileName()));
        // The function only names a path; it does not create the file.
        QVERIFY(!info.exists());
        paths.insert(path);
    }
    // A set drops duplicates, so 50 entries mean that no path came twice.
    QCOMPARE(paths.size(), 50);
}

void TestCourseBundleService::contentsLinesById_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");  // "id|line"
    QTest::addColumn<QString>("error");
    // The result keeps the order of the text, 2 before 1, and is not sorted by id. CRLF, LF and a
    // lone CR each end a line, the blank line is skipped, and the ideographic space before 1 is
    // trimmed.
    QTest::newRow("ordered, trimmed, mark dropped")
        << QString::fromUtf16(u"\uFEFF2 Two \r\n\r\n\u30001 One\r1.1 (Leaf, Y1)\n")
        << QStringList{"2|2 Two", "1|1 One", "1.1|1.1 (Leaf, Y1)"} << QString();
    QTest::newRow("invalid line") << "1 One\nabc\n2 Two" << QStringList() << "contents.txt: invalid line \"abc\".";
    // Ids are compared as a whole: 2 does not clash with 2.1, only the second 2.1 does.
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
        // Reached only when nothing was thrown, which is a failure in the rows that expect an
        // error.
        QVERIFY(error.isEmpty());
        QCOMPARE(got, lines);
    } catch (const StateError &e) {
        // A throw in a row that expects lines fails here as well, as its message is compared with
        // an empty text.
        QCOMPARE(e.message(), error);
    }
}

void TestCourseBundleService::fingerprintIgnoresLineEndsOnly()
{
    const QString lf = CourseBundleService::_knowledgePointFingerprint("1 A", "x\ny");
    // Pins the digest itself; the comparisons below would still hold if the hashing changed for
    // every text alike.
    QCOMPARE(lf, QStringLiteral("a56015837cce647b6457bb763ce0ec42e7491e34c4d6a065486af15dc80797dc"));
    QCOMPARE(CourseBundleService::_knowledgePointFingerprint("1 A", "x\r\ny"), lf);
    QCOMPARE(CourseBundleService::_knowledgePointFingerprint("1 A", "x\ry"), lf);
    // A trailing blank and the contents line both count towards the fingerprint.
    QVERIFY(CourseBundleService::_knowledgePointFingerprint("1 A", "x\ny ") != lf);
    QVERIFY(CourseBundleService::_knowledgePointFingerprint("1 B", "x\ny") != lf);
    // CR, CRLF gives two line ends, and so does LF, CR: only CR directly followed by LF is taken
    // as one.
    QCOMPARE(CourseBundleService::_normalizeTextForHash("a\r\r\nb\n\rc"), QStringLiteral("a\n\nb\n\nc"));
}

void TestCourseBundleService::canonicalJson()
{
    const Json value = Json::parse(R"({"b": 1, "a": [true, null, "q\"\\\n\u0001\u00e9\u4e2d", -3, {"z": {}, "y": []}],
                                       "\uff01": 0, "\ud83d\ude00": 1})");
    // Keys are sorted by UTF-16 units at each depth: the emoji begins with the surrogate D83D and
    // so comes before FF01, although its UTF-8 bytes would sort after. Quote, backslash and
    // control characters stay escaped, while other characters are written as they are.
    QCOMPARE(CourseBundleService::_canonicalJsonEncode(value),
             QString::fromUtf8("{\"a\":[true,null,\"q\\\"\\\\\\n\\u0001é中\",-3,{\"y\":[],\"z\":{}}],\"b\":1,"
                               "\"\xF0\x9F\x98\x80\":1,\"\xEF\xBC\x81\":0}"));
    // Key order and blanks of the input do not matter.
    QCOMPARE(CourseBundleService::_canonicalJsonEncode(Json::parse(R"({"x":{"b":2,"a":1}})")),
             CourseBundleService::_canonicalJsonEncode(Json::parse("{ \"x\" : { \"a\" : 1 ,\n \"b\" : 2 } }")));
}

void TestCourseBundleService::removeGeneratedFieldsAtAnyDepth()
{
    // The field goes whatever the type of its value, also inside objects in an array. The plain
    // string of the same text in the array stays, since only keys count.
    const Json value = Json::parse(R"({"generated_at": "t1", "b": {"generated_at": 2, "c": [{"generated_at": 3,
                                       "d": 4}, "generated_at"]}, "a": 1})");
    // b still comes before a: the removal keeps the order of the input and does not sort.
    QCOMPARE(QString::fromStdString(CourseBundleService::_removeGeneratedFields(value).dump()),
             QStringLiteral(R"({"b":{"c":[{"d":4},"generated_at"]},"a":1})"));
}

QTEST_GUILESS_MAIN(TestCourseBundleService)
#include "tst_course_bundle_service.moc"
