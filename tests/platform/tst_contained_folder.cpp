/*
 * Writes, creates and removes folders through ContainedFolder in temporary directories, then looks
 * at the disk with plain Qt calls to see what changed inside and outside the root. A file is
 * addressed by a root path and a list of name segments. Links are planted beforehand where a write
 * or a removal would pass, and whatever they point to must stay as it was. Each test makes
 * directories of its own, so the tests do not depend on one another.
 */
#include "platform/contained_folder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Returns a marker for a file that cannot be opened, so an absent file is not mistaken for an
// empty one.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
} // namespace

// Links planted inside the target before a write must not lead it outside.
class TestContainedFolder : public QObject {
    Q_OBJECT
private slots:
    void writesNestedFilesAndReplaces();
    void refusesLinksOnTheWay();
    void refusesNamesThatAreNotPlain_data();
    void refusesNamesThatAreNotPlain();
    void createNewRefusesAnExistingFolder();
    void removeTreeGoesDeeperThanAPath();
};

void TestContainedFolder::writesNestedFilesAndReplaces()
{
    QTemporaryDir dir;
    // Neither "a" nor "b" exists yet; the write has to make both on its way.
    QVERIFY(ContainedFolder::writeFile(dir.path(), {"a", "b", "c.txt"}, "one"));
    QCOMPARE(readAll(dir.filePath("a/b/c.txt")), QByteArray("one"));
    QVERIFY(ContainedFolder::writeFile(dir.path(), {"a", "b", "c.txt"}, "two"));
    QCOMPARE(readAll(dir.filePath("a/b/c.txt")), QByteArray("two"));
    QString error;
    // A file where a folder is needed, and a folder where the file goes.
    QVERIFY(!ContainedFolder::writeFile(dir.path(), {"a", "b", "c.txt", "d"}, "x", &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!ContainedFolder::writeFile(dir.path(), {"a", "b"}, "x", &error));
    // The two refused writes must leave the earlier content whole.
    QCOMPARE(readAll(dir.filePath("a/b/c.txt")), QByteArray("two"));
}

void TestContainedFolder::refusesLinksOnTheWay()
{
    QTemporaryDir outside;
    QTemporaryDir dir;
    QFile victim(outside.filePath("victim.txt"));
    QVERIFY(victim.open(QIODevice::WriteOnly));
    victim.write("keep");
    victim.close();
    // Both links exist before the first write: one leads to the folder outside, the other straight
    // to the victim file.
    QVERIFY(QFile::link(outside.path(), dir.filePath("folderLink")));
    QVERIFY(QFile::link(victim.fileName(), dir.filePath("fileLink")));

    QString error;
    QVERIFY(!ContainedFolder::writeFile(dir.path(), {"folderLink", "victim.txt"}, "bad", &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!ContainedFolder::writeFile(dir.path(), {"folderLink", "new.txt"}, "bad"));
    QVERIFY(!QFile::exists(outside.filePath("new.txt")));
    // Writing the name of a file link replaces the link, not its target.
    QVERIFY(ContainedFolder::writeFile(dir.path(), {"fileLink"}, "mine"));
    QVERIFY(!QFileInfo(dir.filePath("fileLink")).isSymLink());
    QCOMPARE(readAll(dir.filePath("fileLink")), QByteArray("mine"));
    QCOMPARE(readAll(victim.fileName()), QByteArray("keep"));
    // The root itself being a link is refused too.
    QVERIFY(!ContainedFolder::writeFile(dir.filePath("folderLink"), {"x.txt"}, "bad"));
    QVERIFY(!QFile::exists(outside.filePath("x.txt")));
}

void TestContainedFolder::refusesNamesThatAreNotPlain_data()
{
    QTest::addColumn<QStringList>("segments");
    QTest::newRow("climb") << QStringList{"..", "x"};
    QTest::newRow("dot") << QStringList{".", "x"};
    QTest::newRow("empty") << QStringList{"", "x"};
    // A segment is one name and not a path, so separators inside it are refused instead of being
    // resolved. Followed, this one would end beside the root.
    QTest::newRow("separator") << QStringList{"a/../../x"};
    // A backslash is an ordinary character in a Linux file name, yet it is refused as well.
    QTest::newRow("backslash") << QStringList{"a\\x"};
    QTest::newRow("nothing") << QStringList{};
}

void TestContainedFolder::refusesNamesThatAreNotPlain()
{
    QFETCH(QStringList, segments);
    QTemporaryDir dir;
    // Tried once without the root and once with it, since a refusal must not depend on whether the
    // folder is there.
    QVERIFY(!ContainedFolder::writeFile(dir.filePath("t"), segments, "x"));
    QDir().mkdir(dir.filePath("t"));
    QVERIFY(!ContainedFolder::writeFile(dir.filePath("t"), segments, "x"));
    // A name that climbed out would have left "x" next to "t"; the line below checks that nothing
    // was left inside either.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"t"});
    QCOMPARE(QDir(dir.filePath("t")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void TestContainedFolder::createNewRefusesAnExistingFolder()
{
    QTemporaryDir dir;
    QVERIFY(ContainedFolder::createNew(dir.filePath("n")));
    QString error;
    QVERIFY(!ContainedFolder::createNew(dir.filePath("n"), &error));
    QVERIFY(!error.isEmpty());
    // A link to an existing folder occupies the name just as the folder does.
    QVERIFY(QFile::link(dir.filePath("n"), dir.filePath("l")));
    QVERIFY(!ContainedFolder::createNew(dir.filePath("l")));
}

// A tree written from an archive may be far deeper than a path may be long;
// its removal takes all of it and never what a link inside points to.
void TestContainedFolder::removeTreeGoesDeeperThanAPath()
{
    QTemporaryDir dir;
    QDir().mkdir(dir.filePath("outside"));
    QFile keep(dir.filePath("outside/keep.txt"));
    QVERIFY(keep.open(QIODevice::WriteOnly));
    keep.close();
    const QString tree = dir.filePath("tree");
    QVERIFY(ContainedFolder::createNew(tree));
    // 3000 segments of "deep" with separators make about 15000 characters, while Linux takes at
    // most 4096 in one path. The file at the end cannot be reached by a single path string.
    QStringList deep;
    for (int i = 0; i < 3000; ++i)
        deep << QStringLiteral("deep");
    QVERIFY(ContainedFolder::writeFile(tree, deep + QStringList{"end.txt"}, "x"));
    // Puts a file beside the sixth folder of the chain, so the removal meets a file and a deep
    // branch in the same folder.
    QVERIFY(ContainedFolder::writeFile(tree, deep.mid(0, 5) + QStringList{"side.txt"}, "y"));
    for (int i = 0; i < 50; ++i)
        QVERIFY(ContainedFolder::writeFile(tree, {"wide", QString::number(i), "f.txt"}, "z"));
    // One link to a folder and one to a file, at different depths; the removal must take the links
    // and leave both targets.
    QVERIFY(QFile::link(dir.filePath("outside"), QDir(tree).filePath("wide/link")));
    QVERIFY(QFile::link(dir.filePath("outside/keep.txt"), QDir(tree).filePath("fileLink")));

    QString error;
    QVERIFY2(ContainedFolder::removeTree(tree, &error), qPrintable(error));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"outside"});
    QVERIFY(QFileInfo(dir.filePath("outside/keep.txt")).isFile());
    // Nothing there is no failure.
    QVERIFY(ContainedFolder::removeTree(tree));
}

QTEST_GUILESS_MAIN(TestContainedFolder)
#include "tst_contained_folder.moc"
