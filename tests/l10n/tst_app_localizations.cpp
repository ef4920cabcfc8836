#include "l10n/app_localizations.h"

#include <QSet>
#include <QSignalSpy>
#include <QtTest>

class TestAppLocalizations : public QObject {
    Q_OBJECT
private slots:
    void lookupByLanguageCode_data();
    void lookupByLanguageCode();
    void resolvesStoredThenSystemLocale_data();
    void resolvesStoredThenSystemLocale();
    void switchesTableAndNotifies();
    void everyEntryHasBothLanguages();
};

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

void TestAppLocalizations::resolvesStoredThenSystemLocale_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("system");
    QTest::addColumn<QString>("language");
    QTest::newRow("stored zh wins") << "zh" << "en_US" << "zh";
    QTest::newRow("stored en wins") << "en" << "zh_CN" << "en";
    QTest::newRow("blank takes system") << "  " << "zh_CN" << "zh";
    QTest::newRow("unsupported system falls back") << "" << "de_DE" << "en";
    QTest::newRow("unsupported stored means English, not the system") << "fr" << "zh_CN" << "en";
}

void TestAppLocalizations::resolvesStoredThenSystemLocale()
{
    QFETCH(QString, stored);
    QFETCH(QString, system);
    QFETCH(QString, language);
    QCOMPARE(AppLocalizations::lookupAppLocalizations(AppLocalizations::resolveLocale(stored, QLocale(system))),
             language);
}

void TestAppLocalizations::switchesTableAndNotifies()
{
    AppLocalizations l10n;
    QSignalSpy spy(&l10n, &AppLocalizations::languageChanged);
    QCOMPARE(l10n.text("appTitle"), QStringLiteral("Brightlore"));
    l10n.setLocale(QLocale(QStringLiteral("zh_CN")));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(l10n.text("appTitle"), QStringLiteral("晓光学伴"));
    QCOMPARE(l10n.strings().value("appTitle").toString(), QStringLiteral("晓光学伴"));
    l10n.setLocale(QLocale(QStringLiteral("zh_TW")));
    QCOMPARE(spy.count(), 1);
}

void TestAppLocalizations::everyEntryHasBothLanguages()
{
    QSet<QString> keys;
    for (const TextEntry &e : AppLocalizations::allEntries()) {
        QVERIFY2(!keys.contains(e.key), e.key);
        keys.insert(e.key);
        QVERIFY2(qstrlen(e.en) > 0 && qstrlen(e.zh) > 0, e.key);
    }
}

QTEST_GUILESS_MAIN(TestAppLocalizations)
#include "tst_app_localizations.moc"
