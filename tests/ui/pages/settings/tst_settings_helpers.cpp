/*
 * Feeds fixed inputs to static functions of the settings page and compares their results with
 * literal expectations. The functions decide what a picker shows, how number and seconds fields
 * are read, which model is taken and which models a list offers. Where a rule has many cases, a
 * slot ending in _data fills a table and the slot with the same base name runs once for each row.
 * No page object, database or key store is created, so the rules are tested apart from loading and
 * saving.
 */
#include "llm/llm_providers.h"
#include "ui/pages/settings/app_settings_page.h"

#include <QtTest>

#include <limits>

using OptText = std::optional<QString>;

namespace {
// Builds a saved config in memory without touching a database. The id keeps its default and the
// key hash is a fixed text, because the option lists checked with it depend on URL and models
// only.
ApiConfig config(const QString &baseUrl, const QString &model, OptText tts = {}, OptText stt = {})
{
    ApiConfig c;
    c.baseUrl = baseUrl;
    c.model = model;
    c.ttsModel = tts;
    c.sttModel = stt;
    c.apiKeyHash = QStringLiteral("h");
    return c;
}
} // namespace

// The pure rules of the settings page: picker coercion, the integer grammar
// of its number fields, seconds fields, model resolution and option lists.
class TestSettingsHelpers : public QObject {
    Q_OBJECT
private slots:
    void coerceSelection_data();
    void coerceSelection();
    void integerGrammar_data();
    void integerGrammar();
    void secondsFields_data();
    void secondsFields();
    void secondsShownRoundHalfAwayFromZero();
    void resolveModels_data();
    void resolveModels();
    void optionListsMergeSourcesSortedWithoutRepeats();
    void keyHashPreview();
};

void TestSettingsHelpers::coerceSelection_data()
{
    // Qt Test requires each value to have exactly its column's type. The optional columns
    // therefore need OptText(...) around the text, while a bare literal is accepted for a QString
    // column.
    QTest::addColumn<OptText>("current");
    QTest::addColumn<OptText>("stored");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("allowEmpty");
    QTest::addColumn<QString>("shown");
    // True when the shown value has to replace the current choice, false when that choice is left
    // as it is.
    QTest::addColumn<bool>("write");

    const QStringList opts{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    // An empty list offers nothing to correct to, so "x" is not judged. The stored " s " is shown
    // as "s", and the current choice is not overwritten.
    QTest::newRow("no options: stored trimmed, copy untouched")
        << OptText(QStringLiteral("x")) << OptText(QStringLiteral(" s ")) << QStringList() << false << "s" << false;
    QTest::newRow("no options, nothing stored") << OptText() << OptText() << QStringList() << true << "" << false;
    // " b " matches the option "b" once trimmed. The match counts as valid, so nothing is written
    // back even though the copy still has its blanks.
    QTest::newRow("current offered, trimmed") << OptText(QStringLiteral(" b ")) << OptText(QStringLiteral("a")) << opts
                                              << false << "b" << false;
    // Two blanks trim to an empty text, which is a real choice when allowEmpty is true. The stored
    // "b" must not come back in its place.
    QTest::newRow("explicit none stays none") << OptText(QStringLiteral("  ")) << OptText(QStringLiteral("b")) << opts
                                              << true << "" << false;
    // The same empty choice is invalid when allowEmpty is false. The stored "c" is offered, so it
    // is shown and written.
    QTest::newRow("empty without allowEmpty falls to stored")
        << OptText(QString()) << OptText(QStringLiteral("c")) << opts << false << "c" << true;
    QTest::newRow("unknown current, stored offered") << OptText(QStringLiteral("zzz")) << OptText(QStringLiteral(" b "))
                                                     << opts << false << "b" << true;
    // allowEmpty makes no difference here, since "zzz" is not empty. Neither "zzz" nor "q" is in
    // the list, which leaves its first entry, "a".
    QTest::newRow("unknown current, stored not offered: first")
        << OptText(QStringLiteral("zzz")) << OptText(QStringLiteral("q")) << opts << true << "a" << true;
    QTest::newRow("absent current, nothing stored: first") << OptText() << OptText() << opts << false << "a" << true;
}

void TestSettingsHelpers::coerceSelection()
{
    QFETCH(OptText, current);
    QFETCH(OptText, stored);
    QFETCH(QStringList, options);
    QFETCH(bool, allowEmpty);
    QFETCH(QString, shown);
    QFETCH(bool, write);
    const auto r = SettingsPage::_coerceSelection(current, stored, options, allowEmpty);
    QCOMPARE(r.value, shown);
    QCOMPARE(r.write, write);
}

void TestSettingsHelpers::integerGrammar_data()
{
    QTest::addColumn<QString>("text");
    // An empty optional means the text was refused, which keeps a refusal apart from a typed 0.
    QTest::addColumn<std::optional<qint64>>("value");
    using O = std::optional<qint64>;
    QTest::newRow("plain") << "60" << O(60);
    QTest::newRow("blanks around") << "  42 " << O(42);
    QTest::newRow("plus sign") << "+7" << O(7);
    QTest::newRow("negative") << "-3" << O(-3);
    QTest::newRow("zero") << "0" << O(0);
    QTest::newRow("leading zeros") << "007" << O(7);
    QTest::newRow("hex") << "0x1F" << O(31);
    // The sign stands before the prefix: 0x10 is 16, so the result is -16.
    QTest::newRow("negative hex") << "-0x10" << O(-16);
    // The magnitude of this number is one more than the largest qint64. Reading the digits as a
    // positive qint64 and negating afterwards would overflow.
    QTest::newRow("lowest value") << "-9223372036854775808" << O(std::numeric_limits<qint64>::min());
    // One above the largest qint64: the text is refused, not wrapped or clamped.
    QTest::newRow("too large") << "9223372036854775808" << O();
    QTest::newRow("letters") << "abc" << O();
    QTest::newRow("decimal point") << "1.5" << O();
    QTest::newRow("inner blank") << "1 0" << O();
    QTest::newRow("bare sign") << "-" << O();
    QTest::newRow("bare hex prefix") << "0x" << O();
    // Only the lower-case "0x" starts a hex number, so this is refused although "0x10" would be
    // read as 16.
    QTest::newRow("upper-case prefix") << "0X10" << O();
    QTest::newRow("exponent") << "1e3" << O();
    QTest::newRow("empty") << "" << O();
}

void TestSettingsHelpers::integerGrammar()
{
    QFETCH(QString, text);
    QFETCH(std::optional<qint64>, value);
    QCOMPARE(SettingsPage::parseInteger(text), value);
}

void TestSettingsHelpers::secondsFields_data()
{
    // The field holds seconds as typed, while the stored and saved columns are in milliseconds.
    // "5" therefore saves 5 * 1000 = 5000.
    QTest::addColumn<QString>("field");
    QTest::addColumn<qint64>("stored");
    QTest::addColumn<qint64>("saved");
    QTest::newRow("whole seconds") << "5" << qint64(60000) << qint64(5000);
    QTest::newRow("zero saves zero") << "0" << qint64(60000) << qint64(0);
    // A negative number is still an integer, so it is clamped to 0 and does not fall back to the
    // stored value.
    QTest::newRow("negative saves zero") << "-3" << qint64(60000) << qint64(0);
    QTest::newRow("empty keeps stored") << "  " << qint64(1234) << qint64(1234);
    QTest::newRow("not an integer keeps stored") << "2.5" << qint64(1234) << qint64(1234);
    QTest::newRow("hex seconds") << "0xA" << qint64(1) << qint64(10000);
    // The number itself fits a qint64, but multiplied by 1000 it does not. The stored 77 is kept
    // instead of a wrapped product.
    QTest::newRow("overflowing seconds keep stored") << "9223372036854775807" << qint64(77) << qint64(77);
}

void TestSettingsHelpers::secondsFields()
{
    QFETCH(QString, field);
    QFETCH(qint64, stored);
    QFETCH(qint64, saved);
    QCOMPARE(SettingsPage::_parseSecondsMs(field, stored), saved);
}

void TestSettingsHelpers::secondsShownRoundHalfAwayFromZero()
{
    QCOMPARE(SettingsPage::msToSeconds(60000), 60);
    QCOMPARE(SettingsPage::msToSeconds(1500), 2);
    QCOMPARE(SettingsPage::msToSeconds(1499), 1);
    // 2.5 goes to 3. Rounding halves to the even neighbour would give 2.
    QCOMPARE(SettingsPage::msToSeconds(2500), 3);
    // -1.5 goes to -2, away from zero. Rounding halves upwards would give -1.
    QCOMPARE(SettingsPage::msToSeconds(-1500), -2);
    QCOMPARE(SettingsPage::msToSeconds(0), 0);
}

void TestSettingsHelpers::resolveModels_data()
{
    QTest::addColumn<OptText>("current");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QStringList>("suggested");
    QTest::addColumn<QString>("text");
    QTest::newRow("current wins") << OptText(QStringLiteral(" m1 ")) << "m2" << QStringList{"m3"} << "m1";
    // A blank current text counts as no choice, so the stored " m2 " is used, trimmed.
    QTest::newRow("blank current: stored") << OptText(QStringLiteral(" ")) << " m2 " << QStringList{"m3"} << "m2";
    // Suggestions are the last resort, and the first one in the provider's own order is taken.
    QTest::newRow("nothing: first suggestion") << OptText() << "" << QStringList{"m3", "m4"} << "m3";
    QTest::newRow("nothing at all") << OptText() << " " << QStringList() << "";
}

void TestSettingsHelpers::resolveModels()
{
    QFETCH(OptText, current);
    QFETCH(QString, stored);
    QFETCH(QStringList, suggested);
    QFETCH(QString, text);
    LlmProvider p;
    p.models = suggested;
    QCOMPARE(SettingsPage::_resolveTextModel(current, stored, p), text);

    // Speech models: a chosen empty value stays empty; an untouched one
    // falls back to what is stored.
    QCOMPARE(SettingsPage::_resolveAudioModel(QString(), true, QStringLiteral("tts-1")), QString());
    // With the flag false, the empty text does not count as a choice, so the stored model is
    // shown, trimmed.
    QCOMPARE(SettingsPage::_resolveAudioModel(QString(), false, QStringLiteral(" tts-1 ")), QStringLiteral("tts-1"));
    QCOMPARE(SettingsPage::_resolveAudioModel(QStringLiteral(" v2 "), false, QStringLiteral("tts-1")),
             QStringLiteral("v2"));
    // Unlike the text model, a speech model has no suggestion to fall back to, so the result is
    // empty.
    QCOMPARE(SettingsPage::_resolveAudioModel(std::nullopt, false, std::nullopt), QString());
}

void TestSettingsHelpers::optionListsMergeSourcesSortedWithoutRepeats()
{
    LlmProvider p;
    p.baseUrl = QStringLiteral("https://p.example/v1");
    p.models = {QStringLiteral("zeta"), QStringLiteral(" "), QStringLiteral("Alpha")};
    // The first config belongs to the provider despite the blanks and the trailing slash in its
    // URL. The second has another URL, so none of its models may appear. The third repeats "zeta",
    // which must be listed once.
    const std::vector<ApiConfig> configs{
        config(QStringLiteral(" https://p.example/v1/ "), QStringLiteral(" beta "), QStringLiteral("voice-b"), QStringLiteral(" ")),
        config(QStringLiteral("https://other.example/v1"), QStringLiteral("other"), QStringLiteral("voice-o"),
               QStringLiteral("ear-o")),
        config(QStringLiteral("https://p.example/v1"), QStringLiteral("zeta"), std::nullopt, QStringLiteral("ear-p")),
    };
    // Fetched text models, suggestions, the provider's configs and the stored model.
    QCOMPARE(SettingsPage::_buildTextModelOptions({QStringLiteral("fetched"), QStringLiteral("beta")}, p, configs,
                                                  QStringLiteral(" stored ")),
             (QStringList{"Alpha", "beta", "fetched", "stored", "zeta"}));
    // With true the configs' TTS models are used. "tts-1" was fetched, "voice-b" comes from the
    // first config and "kept" is the stored model; the blank entry is dropped and the third config
    // has no TTS model.
    QCOMPARE(SettingsPage::_buildAudioModelOptions({QStringLiteral("tts-1"), QStringLiteral(" ")}, p.baseUrl, configs,
                                                   true, QStringLiteral("kept")),
             (QStringList{"kept", "tts-1", "voice-b"}));
    // With false the STT models are used. The first config's is blank and "ear-o" belongs to the
    // other URL, which leaves "ear-p".
    QCOMPARE(SettingsPage::_buildAudioModelOptions({}, p.baseUrl, configs, false, std::nullopt),
             (QStringList{"ear-p"}));
}

void TestSettingsHelpers::keyHashPreview()
{
    QCOMPARE(SettingsPage::keyHashPreview(QString(64, QLatin1Char('a')).replace(0, 8, QStringLiteral("0123abcd"))),
             QStringLiteral("0123abcd"));
    // Eight characters are the limit: this text is returned whole, and the next one, with nine, is
    // cut without any mark.
    QCOMPARE(SettingsPage::keyHashPreview(QStringLiteral("12345678")), QStringLiteral("12345678"));
    QCOMPARE(SettingsPage::keyHashPreview(QStringLiteral("123456789")), QStringLiteral("12345678"));
}

// A QCoreApplication is enough, as nothing here opens a window. The moc output has to be included
// below because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestSettingsHelpers)
#include "tst_settings_helpers.moc"
