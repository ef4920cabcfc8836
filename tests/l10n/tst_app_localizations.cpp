/*
 * Tests the English and Chinese texts of the application: which locale leads to which language,
 * how a switch reaches signals and QML bindings, and how service messages written in English are
 * shown in Chinese. The lookups and the locale choice are static calls, while switching and
 * message translation go through an AppLocalizations object that starts in English. Two tests walk
 * the text tables themselves, so new entries are checked without adding test rows.
 */
#include "l10n/app_localizations.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

class TestAppLocalizations : public QObject {
    Q_OBJECT
private slots:
    void lookupByLanguageCode_data();
    void lookupByLanguageCode();
    void resolvesStoredThenSystemLocale_data();
    void resolvesStoredThenSystemLocale();
    void switchesTableAndNotifies();
    void everyEntryHasBothLanguages();
    void screensReadEveryTextAndFollowTheLanguage();
    void serviceMessagesInChinese_data();
    void serviceMessagesInChinese();
    void messageFormsKeepEveryPlace();
};

// Only the language of a locale counts; territory and script are ignored, so zh_TW and zh_Hans_CN
// both give "zh".
void TestAppLocalizations::lookupByLanguageCode_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("supported");
    QTest::addColumn<QString>("language");
    QTest::newRow("en") << "en" << true << "en";
    QTest::newRow("en-GB") << "en_GB" << true << "en";
    QTest::newRow("zh") << "zh" << true << "zh";
    QTest::newRow("zh-TW") << "zh_TW" << true << "zh";
    QTest::newRow("zh-Hans-CN") << "zh_Hans_CN" << true << "zh";
    // The language stays empty because it is not read: an unsupported locale has to throw.
    QTest::newRow("fr") << "fr_FR" << false << "";
}

void TestAppLocalizations::lookupByLanguageCode()
{
    QFETCH(QString, locale);
    QFETCH(bool, supported);
    QFETCH(QString, language);
    QCOMPARE(AppLocalizations::isSupported(QLocale(locale)), supported);
    if (supported)
        QCOMPARE(AppLocalizations::lookupAppLocalizations(QLocale(locale)), language);
    else
        QVERIFY_THROWS_EXCEPTION(std::exception, AppLocalizations::lookupAppLocalizations(QLocale(locale)));
}

// A stored choice comes before the system locale, and the system is asked only when the stored
// text is blank.
void TestAppLocalizations::resolvesStoredThenSystemLocale_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("system");
    QTest::addColumn<QString>("language");
    QTest::newRow("stored zh wins") << "zh" << "en_US" << "zh";
    QTest::newRow("stored en wins") << "en" << "zh_CN" << "en";
    // Spaces alone count as nothing stored.
    QTest::newRow("blank takes system") << "  " << "zh_CN" << "zh";
    QTest::newRow("unsupported system falls back") << "" << "de_DE" << "en";
    // "fr" is not blank, so the Chinese system locale is not consulted and the fallback is
    // English.
    QTest::newRow("unsupported stored means English, not the system") << "fr" << "zh_CN" << "en";
}

void TestAppLocalizations::resolvesStoredThenSystemLocale()
{
    QFETCH(QString, stored);
    QFETCH(QString, system);
    QFETCH(QString, language);
    // Passing the result on to the lookup reduces it to a language code. The lookup throws for
    // unsupported locales, so this also shows that the resolved one is supported.
    QCOMPARE(AppLocalizations::lookupAppLocalizations(AppLocalizations::resolveLocale(stored, QLocale(system))),
             language);
}

void TestAppLocalizations::switchesTableAndNotifies()
{
    AppLocalizations l10n;
    // The spy is attached before the first switch, so it counts every notification from there on.
    QSignalSpy spy(&l10n, &AppLocalizations::languageChanged);
    QCOMPARE(l10n.text("appTitle"), QStringLiteral("Brightlore"));
    l10n.setLocale(QLocale(QStringLiteral("zh_CN")));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(l10n.text("appTitle"), QStringLiteral("晓光学伴"));
    // The whole map has to change along with the single lookup, as it is a second way to the same
    // texts.
    QCOMPARE(l10n.strings().value("appTitle").toString(), QStringLiteral("晓光学伴"));
    l10n.setLocale(QLocale(QStringLiteral("zh_TW")));
    // From zh_CN to zh_TW the language stays zh, so no second signal is sent.
    QCOMPARE(spy.count(), 1);
}

// The screens read `l10n.s.key`: every text of the table is there under its
// key (none refused as a name), and a binding on one follows the language.
void TestAppLocalizations::screensReadEveryTextAndFollowTheLanguage()
{
    // Declared before the engine so that it is destroyed after it; the engine keeps only a pointer
    // to it.
    AppLocalizations l10n;
    QQmlEngine engine;
    // Must be set before the component is created, because its bindings look up l10n at that
    // point.
    engine.rootContext()->setContextProperty(QStringLiteral("l10n"), &l10n);
    QQmlComponent component(&engine);
    // The source is held in memory, and the URL only gives it a name and base. The two properties
    // test bindings by name, and read() lets the test ask for any key.
    component.setData("import QtQml\n"
                      "QtObject {\n"
                      "    property string title: l10n.s.appTitle\n"
                      "    property string wipe: l10n.s.clear\n"
                      "    function read(key) { return l10n.s[key] }\n"
                      "}\n",
                      QUrl(QStringLiteral("qrc:/tst_app_localizations.qml")));
    // create() returns null if the source has errors, and the caller owns the object, hence the
    // unique_ptr.
    std::unique_ptr<QObject> screen(component.create());
    QVERIFY2(screen, qPrintable(component.errorString()));
    // QCOMPARE returns from the lambda and not from the test, so a mismatch is recorded while the
    // later checks still run.
    const auto readAll = [&] {
        for (const TextEntry &e : AppLocalizations::allEntries()) {
            // An untyped QML function takes and returns QVariant, so the argument has to be
            // wrapped as one for the call to match.
            QVariant read;
            QMetaObject::invokeMethod(screen.get(), "read", Q_RETURN_ARG(QVariant, read),
                                      Q_ARG(QVariant, QString::fromUtf8(e.key)));
            QCOMPARE(read.toString(), l10n.text(QString::fromUtf8(e.key)));
        }
    };
    readAll();
    QCOMPARE(screen->property("title").toString(), QStringLiteral("Brightlore"));
    // No events are processed between the switch and the check, so the bindings must update during
    // setLocale itself.
    l10n.setLocale(QLocale(QStringLiteral("zh_CN")));
    QCOMPARE(screen->property("title").toString(), QStringLiteral("晓光学伴"));
    QCOMPARE(screen->property("wipe").toString(), l10n.text(QStringLiteral("clear")));
    readAll();
}

void TestAppLocalizations::everyEntryHasBothLanguages()
{
    // Filled as the loop runs, so the second use of a key is caught and named in the failure.
    QSet<QString> keys;
    for (const TextEntry &e : AppLocalizations::allEntries()) {
        QVERIFY2(!keys.contains(e.key), e.key);
        keys.insert(e.key);
        // qstrlen gives 0 for a null pointer too, so a missing text fails just like an empty one.
        QVERIFY2(qstrlen(e.en) > 0 && qstrlen(e.zh) > 0, e.key);
    }
}

void TestAppLocalizations::serviceMessagesInChinese_data()
{
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");

    // The prefix is the sign-in's own English text; the time-out is ours.
    QTest::newRow("time-out after the English prefix")
        << "Request failed: The server did not answer within 30 seconds."
        << "Request failed: 服务器在 30 秒内没有应答。";
    // The known reason is translated, while the detail in brackets is carried over as it came.
    QTest::newRow("refusal with its reason")
        << "The file \"/tmp/my backup.db\" cannot be restored: it is damaged (row 3 missing)."
        << "无法恢复文件“/tmp/my backup.db”：文件已损坏（row 3 missing）。";
    // The frame is translated although the reason is not known, and the reason keeps its English
    // full stop.
    QTest::newRow("refusal with an unknown reason keeps the reason")
        << "The file \"a.db\" cannot be restored: the moon is full."
        << "无法恢复文件“a.db”：the moon is full.";
    // The file name itself looks like places. Filling the form one place after another would
    // replace them, so the name has to be copied untouched.
    QTest::newRow("a filled-in text is not read for places")
        << "The file \"%2 and %1\" cannot be restored: it does not exist."
        << "无法恢复文件“%2 and %1”：文件不存在。";
    // The first sentence is a known reason, as in the row above, but a form must match the whole
    // text, so nothing is translated.
    QTest::newRow("a text that only starts like a form")
        << "it does not exist. Really." << "it does not exist. Really.";
    // Forms nest here: the sync failure holds a folder failure, which holds its own reason, and
    // each level is translated in turn.
    QTest::newRow("a state error keeps its prefix, the failure inside is ours")
        << "Bad state: Enrollment sync failed for 2 course(s). First failure: The folder \"代数 1\" cannot be "
           "written to: it is read-only or belongs to another user."
        << "Bad state: 2 门课程的报名同步失败。第一个失败：无法写入文件夹“代数 1”：它是只读的，或属于另一个用户。";
    // The prefix alone is no ground for a translation; with an unknown rest the text stays whole.
    QTest::newRow("a state error of another text")
        << "Bad state: Remote user id missing." << "Bad state: Remote user id missing.";
    QTest::newRow("the backend's own text") << "Invalid credentials" << "Invalid credentials";
    QTest::newRow("the sign-in's English-only text") << "Request failed." << "Request failed.";
    // A bundle refused for its names, as the marketplace download and the
    // student's synchronisation show it.
    QTest::newRow("bundle name no system may hold")
        << "FormatException: Bundle contains a name that not every system can hold: con.txt"
        << "FormatException: 课程包含有并非所有系统都能保存的名称：con.txt";
    // Chinese names the entry before the limit, so the two values change places: 10000 comes first
    // in English and last in Chinese.
    QTest::newRow("remembered refusal in the sync's failure")
        << "Bad state: Enrollment sync failed for 1 course(s). First failure: Bundle creates more than 10000 folders "
           "at entry: 333/a/x"
        << "Bad state: 1 门课程的报名同步失败。第一个失败：课程包在条目 333/a/x 处要创建的文件夹超过 10000 个";
    // Writing a downloaded course: the system's reason in the screens'
    // language too.
    QTest::newRow("course file on a full disk")
        << "Cannot write /home/u/课程/1.1_lecture.txt: No space left on device"
        << "无法写入 /home/u/课程/1.1_lecture.txt：磁盘空间不足";
    QTest::newRow("course folder without permission")
        << "Cannot create /srv/courses/Algebra_17.extracting: Permission denied"
        << "无法创建 /srv/courses/Algebra_17.extracting：没有权限";
    // Here the system's reason stands in brackets after the path instead of after a colon, and it
    // has to be found there too.
    QTest::newRow("course folder on a read-only disk")
        << "Cannot create folder: /media/stick/Algebra_17 (Read-only file system)"
        << "无法创建文件夹：/media/stick/Algebra_17（文件系统为只读）";
    // This text would also fit the general "Cannot write ...: reason" with "b.db to the disk" as
    // the path. The more specific form has to be chosen, or those English words would stay in the
    // result.
    QTest::newRow("the restore's own form still wins")
        << "Cannot write b.db to the disk: No space left on device" << "无法将 b.db 写入磁盘：磁盘空间不足";
    QTest::newRow("course folder the builder refuses")
        << "Bad state: Course folder contains a name nested deeper than 32 folders: /home/t/c/prompts/d/d"
        << "Bad state: 课程文件夹含有嵌套超过 32 层文件夹的名称：/home/t/c/prompts/d/d";
}

void TestAppLocalizations::serviceMessagesInChinese()
{
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    AppLocalizations l10n;
    // In English the message must come back unchanged. This runs first, while the object still has
    // its starting language.
    QCOMPARE(l10n.message(english), english);
    l10n.setLocale(QLocale(QLocale::Chinese));
    QCOMPARE(l10n.message(english), chinese);
}

void TestAppLocalizations::messageFormsKeepEveryPlace()
{
    // A Chinese form that drops a place would lose part of the message.
    const QRegularExpression place(QStringLiteral("%[1-9]"));
    for (const TextEntry &e : messageTexts()) {
        // Lists and not sets, so a place used twice in one language and once in the other is also
        // a mismatch.
        QStringList en, zh;
        for (auto it = place.globalMatch(QString::fromUtf8(e.en)); it.hasNext();)
            en << it.next().captured();
        for (auto it = place.globalMatch(QString::fromUtf8(e.zh)); it.hasNext();)
            zh << it.next().captured();
        // A translation may reorder its places: "%1 %2" and "%2 %1" both sort to the same list and
        // pass, while a dropped "%2" does not.
        en.sort();
        zh.sort();
        QVERIFY2(en == zh, e.key);
    }
}

// A QCoreApplication is enough here, since the QML object under test is a plain QtObject without
// any window.
QTEST_GUILESS_MAIN(TestAppLocalizations)
#include "tst_app_localizations.moc"
