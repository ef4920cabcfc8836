/*
 * Checks how the backend address and the first admin password are resolved from a conf file and
 * the environment, and that the first-run script writes a file the loader can use. The
 * table-driven tests write a small file to a temporary folder, load it with an environment built
 * by hand and compare the result, so variables of the calling process play no part. In the tables
 * a null string means "not set" or "none configured", while an empty one is a real value. The
 * script tests run bash on the script below BRIGHTLORE_SOURCE_DIR, which must be set, and judge it
 * by its output, exit code and files.
 */
#include "core/errors.h"
#include "services/shell/installation_settings.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Tests for null and not for empty, so that "" gives a variable that is set but empty. The row
// "empty environment values do not win" depends on this difference. The environment starts out
// empty and inherits nothing.
QProcessEnvironment environmentWith(const QString &url, const QString &password)
{
    QProcessEnvironment env;
    if (!url.isNull())
        env.insert(QString::fromLatin1(InstallationSettings::kBackendUrlVariable), url);
    if (!password.isNull())
        env.insert(QString::fromLatin1(InstallationSettings::kAdminPasswordVariable), password);
    return env;
}
} // namespace

class TestInstallationSettings : public QObject {
    Q_OBJECT
private slots:
    void valuesFromFileAndEnvironment_data();
    void valuesFromFileAndEnvironment();
    void passwordIsReadAsWritten_data();
    void passwordIsReadAsWritten();
    void firstRunScriptCreatesUsableFileOnce();
    void firstRunScriptRefusesDanglingLink();
};

void TestInstallationSettings::valuesFromFileAndEnvironment_data()
{
    QTest::addColumn<QByteArray>("file"); // empty: no file
    QTest::addColumn<QString>("envUrl");  // null: not set
    QTest::addColumn<QString>("envPassword");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("password"); // null: none configured

    // Blanks around the address and one trailing slash are dropped.
    QTest::newRow("file values, url normalised")
        << QByteArray("[General]\nbackend_url=  https://backend.example.org/  \ninitial_admin_password=Xy7pQ2\n")
        << QString() << QString() << "https://backend.example.org" << "Xy7pQ2";
    // Pins the count: "api//" becomes "api/", not "api".
    QTest::newRow("only one trailing slash removed")
        << QByteArray("[General]\nbackend_url=https://example.org/api//\ninitial_admin_password=a\n") << QString()
        << QString() << "https://example.org/api/" << "a";
    QTest::newRow("quoted password with separators")
        << QByteArray("[General]\ninitial_admin_password=\"a,b;c d\"\n") << QString() << QString() << ""
        << "a,b;c d";
    QTest::newRow("comments ignored")
        << QByteArray("; a comment\n[General]\n; backend_url=https://wrong.example.org\nbackend_url=https://right.example.org\n")
        << QString() << QString() << "https://right.example.org" << QString();
    // The address from the environment is cleaned like the one from the file: the leading blank
    // and the trailing slash both go.
    QTest::newRow("environment wins")
        << QByteArray("[General]\nbackend_url=https://file.example.org\ninitial_admin_password=fromfile\n")
        << " https://env.example.org/" << "fromenv" << "https://env.example.org" << "fromenv";
    // Here the variables exist but are empty, and each setting falls back to the file.
    QTest::newRow("empty environment values do not win")
        << QByteArray("[General]\nbackend_url=https://file.example.org\ninitial_admin_password=fromfile\n") << ""
        << "" << "https://file.example.org" << "fromfile";
    QTest::newRow("environment without file") << QByteArray() << "https://env.example.org" << "pw" << "https://env.example.org"
                                              << "pw";
    QTest::newRow("nothing configured") << QByteArray() << QString() << QString() << "" << QString();
    // Quotes normally protect blanks, but a password of nothing else is treated as missing.
    // Compare "quoted blanks are kept" below, where " pw " stays whole.
    QTest::newRow("blank password counts as none")
        << QByteArray("[General]\ninitial_admin_password=\"   \"\n") << QString() << QString() << "" << QString();
}

void TestInstallationSettings::valuesFromFileAndEnvironment()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, envUrl);
    QFETCH(QString, envPassword);
    QFETCH(QString, url);
    QFETCH(QString, password);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("brightlore.conf"));
    // With no content the file is not created at all, so these rows load a path that doesn't
    // exist. Otherwise the file is closed at the end of this block, before it is loaded.
    if (!file.isEmpty()) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(file);
    }

    const InstallationSettings settings = InstallationSettings::load(path, environmentWith(envUrl, envPassword));
    QCOMPARE(settings.backendBaseUrl(), url);
    if (password.isNull()) {
        // A missing password shows in two ways: the query returns false, and the getter throws a
        // StateError instead of returning an empty string. The message must name the key, so that
        // the reader knows what to fill in.
        QVERIFY(!settings.hasInitialAdminPassword());
        try {
            settings.initialAdminPassword();
            QFAIL("a missing password was accepted");
        } catch (const StateError &e) {
            QVERIFY2(e.message().contains(QLatin1String("initial_admin_password")), qPrintable(e.message()));
        }
    } else {
        QCOMPARE(settings.initialAdminPassword(), password);
    }
}

// These rows hold characters that INI readers often treat specially. The expected value is the
// text as typed, apart from outer blanks and one enclosing pair of quotes.
void TestInstallationSettings::passwordIsReadAsWritten_data()
{
    QTest::addColumn<QByteArray>("line"); // the password line as in the file
    QTest::addColumn<QString>("password"); // null: none configured

    QTest::newRow("plain") << QByteArray("initial_admin_password=Xy7pQ2") << "Xy7pQ2";
    QTest::newRow("semicolon") << QByteArray("initial_admin_password=ab;cd") << "ab;cd";
    // A semicolon starts a comment only at the beginning of a line, so even one after a blank
    // belongs to the password.
    QTest::newRow("semicolon after a blank") << QByteArray("initial_admin_password=ab ;cd") << "ab ;cd";
    // In the file this reads a\b\\c\n. Nothing is unescaped: the double backslash stays double,
    // and the last two characters remain a backslash and an n, not a line break.
    QTest::newRow("backslashes") << QByteArray("initial_admin_password=a\\b\\\\c\\n") << "a\\b\\\\c\\n";
    QTest::newRow("comma") << QByteArray("initial_admin_password=a, b") << "a, b";
    QTest::newRow("equals sign") << QByteArray("initial_admin_password=a=b==") << "a=b==";
    QTest::newRow("hash") << QByteArray("initial_admin_password=#1") << "#1";
    // A single quote character in the middle is ordinary text, since only quotes that enclose the
    // whole value are removed.
    QTest::newRow("quote inside") << QByteArray("initial_admin_password=a\"b") << "a\"b";
    QTest::newRow("quoted with separators") << QByteArray("initial_admin_password=\"x;y,z\\\"") << "x;y,z\\";
    QTest::newRow("blanks around are dropped") << QByteArray("initial_admin_password =  pw  ") << "pw";
    QTest::newRow("quoted blanks are kept") << QByteArray("initial_admin_password=\" pw \"") << " pw ";
    // The test adds "\n" after the line, so the file really contains "\r\n" here, and the "\r"
    // must not become part of the password.
    QTest::newRow("Windows line end") << QByteArray("initial_admin_password=pw;1\r") << "pw;1";
    QTest::newRow("Chinese letters") << QByteArray("initial_admin_password=密码;1") << "密码;1";
    // The line brings its own section header, which ends [General]. A password under any other
    // section doesn't count.
    QTest::newRow("in another section") << QByteArray("[Other]\ninitial_admin_password=pw") << QString();
    QTest::newRow("commented out") << QByteArray("; initial_admin_password=pw") << QString();
}

void TestInstallationSettings::passwordIsReadAsWritten()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, password);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("brightlore.conf"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The tested line comes last, so a section header in it cannot move backend_url out of
    // [General].
    f.write("; settings\n[General]\nbackend_url=https://backend.example.org\n" + line + "\n");
    f.close();

    const InstallationSettings settings = InstallationSettings::load(path, QProcessEnvironment());
    // Checked for each row, to show that an unusual password line doesn't disturb the setting next
    // to it.
    QCOMPARE(settings.backendBaseUrl(), QStringLiteral("https://backend.example.org"));
    if (password.isNull())
        QVERIFY(!settings.hasInitialAdminPassword());
    else
        QCOMPARE(settings.initialAdminPassword(), password);
    // The environment still wins, with its value as given.
    QProcessEnvironment env;
    // Contains a semicolon and a backslash to show that the value is taken over unchanged. It must
    // win in each row, also where the file has no usable password.
    env.insert(QString::fromLatin1(InstallationSettings::kAdminPasswordVariable), QStringLiteral("x;y\\z"));
    QCOMPARE(InstallationSettings::load(path, env).initialAdminPassword(), QStringLiteral("x;y\\z"));
}

void TestInstallationSettings::firstRunScriptCreatesUsableFileOnce()
{
    const QString script = qEnvironmentVariable("BRIGHTLORE_SOURCE_DIR") + QStringLiteral("/scripts/ensure-install-conf.sh");
    QVERIFY2(QFile::exists(script), qPrintable(script));
    QTemporaryDir dir;
    // Neither "release" nor "src" exists yet, so the script has to create the folders on the way.
    const QString path = dir.filePath(QStringLiteral("release/src/brightlore.conf"));

    // Returns the script's standard output, or a null string if it didn't finish within 20 seconds
    // or ended with an error. For the first run, the pattern below then finds no match and the
    // test fails.
    const auto run = [&] {
        QProcess p;
        p.start(QStringLiteral("bash"), {script, path});
        if (!p.waitForFinished(20000) || p.exitCode() != 0)
            return QString();
        return QString::fromUtf8(p.readAllStandardOutput());
    };

    const QString first = run();
    const QRegularExpression shown(QStringLiteral("password \\(shown only now\\): (\\S+)"));
    const auto match = shown.match(first);
    QVERIFY2(match.hasMatch(), qPrintable(first));
    const QString password = match.captured(1);
    QVERIFY(password.size() >= 16);

    const InstallationSettings settings = InstallationSettings::load(path, QProcessEnvironment());
    // The password shown to the installer and the one the loader reads must be identical, so the
    // script may not write anything that the loader would change, such as outer blanks.
    QCOMPARE(settings.initialAdminPassword(), password);
    // The script leaves the backend address open, and an unset address reads as an empty string.
    QCOMPARE(settings.backendBaseUrl(), QString());
    // It holds a password: only its owner may read it.
    QCOMPARE(QFile::permissions(path) & (QFile::ReadGroup | QFile::ReadOther), QFileDevice::Permissions());

    // A second run leaves the installer's file alone and prints no password.
    QFile f(path);
    // The added comment makes the file differ from anything the script would write, so overwriting
    // it would show in the comparison below.
    QVERIFY(f.open(QIODevice::Append));
    f.write("; edited\n");
    f.close();
    // Read back before the second run, so the two contents can be compared byte for byte.
    const QByteArray edited = [&] { QFile r(path); r.open(QIODevice::ReadOnly); return r.readAll(); }();
    const QString second = run();
    QVERIFY(!second.contains(password));
    QFile again(path);
    QVERIFY(again.open(QIODevice::ReadOnly));
    QCOMPARE(again.readAll(), edited);

    // Two installations get different passwords.
    const QString otherPath = dir.filePath(QStringLiteral("other/brightlore.conf"));
    QProcess p;
    p.start(QStringLiteral("bash"), {script, otherPath});
    QVERIFY(p.waitForFinished(20000));
    QVERIFY(InstallationSettings::load(otherPath, QProcessEnvironment()).initialAdminPassword() != password);
}

void TestInstallationSettings::firstRunScriptRefusesDanglingLink()
{
    const QString script = qEnvironmentVariable("BRIGHTLORE_SOURCE_DIR") + QStringLiteral("/scripts/ensure-install-conf.sh");
    QTemporaryDir dir;
    // This path becomes the link, and the file it points to is never created by the test.
    const QString path = dir.filePath(QStringLiteral("brightlore.conf"));
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere/planted.conf"));
    // The target's folder does exist. Writing through the link would therefore succeed and create
    // the file, which is what the check on `elsewhere` would notice.
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("elsewhere"))));
    QVERIFY(QFile::link(elsewhere, path));

    QProcess p;
    p.start(QStringLiteral("bash"), {script, path});
    QVERIFY(p.waitForFinished(20000));
    // The refusal must be visible to a calling script through the exit code and to a person
    // through the reason on standard error.
    QVERIFY(p.exitCode() != 0);
    QVERIFY2(QString::fromUtf8(p.readAllStandardError()).contains(QLatin1String("symbolic link")), "no reason given");
    QVERIFY(!QFile::exists(elsewhere));
    // Nothing was stored, so showing a password would mislead the installer.
    QVERIFY(!QString::fromUtf8(p.readAllStandardOutput()).contains(QLatin1String("password")));
}

QTEST_GUILESS_MAIN(TestInstallationSettings)
#include "tst_installation_settings.moc"
