/*
 * Checks the built-in provider list, the lookups over it, the choice of token-limit key and the
 * reading of mode texts, with neither network nor database. Table tests come in pairs: a _data
 * function fills rows, and Qt runs the matching body once for each row. Several bodies pass the
 * environment's values straight to defaultProviders, while the last test sets real process
 * variables and goes through fromEnvironment. Order is part of what is checked, since entries are
 * also addressed by index.
 */
#include "llm/llm_providers.h"

#include <QtTest>

class TestLlmProviders : public QObject {
    Q_OBJECT
private slots:
    void builtInListWithoutEnvironment_data();
    void builtInListWithoutEnvironment();
    void environmentEntryHeadsTheList();
    void findByBaseUrl_data();
    void findByBaseUrl();
    void findById_data();
    void findById();
    void tokenLimitKey_data();
    void tokenLimitKey();
    void llmModeText_data();
    void llmModeText();
    void fromEnvironmentReadsVariables();
};

// Keeps the list's order, so one QCOMPARE against the expected ids catches a missing, an extra and
// a moved entry alike.
static QStringList ids(const QList<LlmProvider> &list)
{
    QStringList out;
    for (const auto &p : list)
        out << p.id;
    return out;
}

// A null, an empty and a blank address must all count as no environment entry, leaving the six
// built-in ones.
void TestLlmProviders::builtInListWithoutEnvironment_data()
{
    QTest::addColumn<QString>("envBase");
    QTest::newRow("unset") << QString();
    QTest::newRow("empty") << QString("");
    QTest::newRow("blanks") << QString("  \t ");
}

void TestLlmProviders::builtInListWithoutEnvironment()
{
    QFETCH(QString, envBase);
    // A model is passed although the address is blank, which shows that a model alone adds no
    // entry.
    const auto list = LlmProviders::defaultProviders(envBase, QStringLiteral("some-model"));
    QCOMPARE(ids(list), (QStringList{"openai", "anthropic", "gemini", "grok", "siliconflow", "deepseek"}));
    QStringList names;
    for (const auto &p : list) {
        names << p.name;
        // chatPath begins with a slash, so a base address ending in one would double it when the
        // two are joined.
        QVERIFY2(p.baseUrl.startsWith("https://") && !p.baseUrl.endsWith('/'), qPrintable(p.baseUrl));
        QCOMPARE(p.chatPath, QStringLiteral("/chat/completions"));
    }
    QCOMPARE(names, (QStringList{"OpenAI", "Anthropic", "Google Gemini", "Grok", "SiliconFlow", "DeepSeek"}));
    // The indexes used from here on rest on the id order checked above: 4 is siliconflow, 0
    // openai, 1 anthropic, 2 gemini.
    QCOMPARE(list[4].models, QStringList{"deepseek-ai/DeepSeek-V3.2"});
    QCOMPARE(list[0].models.first(), QStringLiteral("gpt-5.2-2025-12-11"));
    // Anthropic takes its key bare in its own header.
    QCOMPARE(list[1].authHeader, QStringLiteral("x-api-key"));
    // A null and an empty QString compare equal, so either passes as "no prefix".
    QCOMPARE(list[1].authPrefix, QString());
    QCOMPARE(list[2].authHeader, QStringLiteral("Authorization"));
    QCOMPARE(list[2].authPrefix, QStringLiteral("Bearer "));
}

void TestLlmProviders::environmentEntryHeadsTheList()
{
    auto list = LlmProviders::defaultProviders(QStringLiteral("  http://local:8080/v1/ "), QString());
    // The environment entry plus the six built-in ones.
    QCOMPARE(list.size(), 7);
    const LlmProvider env = list.first();
    QCOMPARE(env.id, QStringLiteral("env"));
    QCOMPARE(env.name, QStringLiteral("Env (OPENAI_BASE_URL)"));
    QCOMPARE(env.baseUrl, QStringLiteral("http://local:8080/v1/"));
    QVERIFY(env.models.isEmpty());
    QCOMPARE(env.authHeader, QStringLiteral("Authorization"));
    QCOMPARE(env.authPrefix, QStringLiteral("Bearer "));
    QCOMPARE(env.maxTokensParam, MaxTokensParam::MaxTokens);
    QCOMPARE(list[1].id, QStringLiteral("openai"));

    // The model name is trimmed as well, and one that is blank after trimming gives an empty model
    // list rather than a list with a blank name.
    list = LlmProviders::defaultProviders(QStringLiteral("http://local"), QStringLiteral("  qwen-7b \n"));
    QCOMPARE(list.first().models, QStringList{"qwen-7b"});
    list = LlmProviders::defaultProviders(QStringLiteral("http://local"), QStringLiteral("   "));
    QVERIFY(list.first().models.isEmpty());
}

void TestLlmProviders::findByBaseUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected"); // empty: none
    QTest::newRow("exact") << "https://api.deepseek.com/v1" << "deepseek";
    QTest::newRow("blanks around") << "  https://api.deepseek.com/v1\t" << "deepseek";
    QTest::newRow("one trailing slash") << "https://api.deepseek.com/v1/" << "deepseek";
    // Just one trailing slash is forgiven: what is left of "/v1//" still ends in a slash and
    // matches no entry.
    QTest::newRow("two trailing slashes") << "https://api.deepseek.com/v1//" << "";
    // The comparison is case-sensitive, even in the host part.
    QTest::newRow("other case") << "https://API.deepseek.com/v1" << "";
    QTest::newRow("env entry wins when first") << "http://my-host/v1" << "env";
    QTest::newRow("unknown") << "http://elsewhere" << "";
}

void TestLlmProviders::findByBaseUrl()
{
    QFETCH(QString, url);
    QFETCH(QString, expected);
    const auto list = LlmProviders::defaultProviders(QStringLiteral("http://my-host/v1/"), QString());
    const auto found = LlmProviders::findByBaseUrl(list, url);
    // No match becomes a null string, which equals the empty text that the rows use for "none".
    QCOMPARE(found ? found->id : QString(), expected);
}

void TestLlmProviders::findById_data()
{
    // Tells an absent id (std::nullopt) from an empty one, which a text column alone could not.
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("found");
    QTest::newRow("exact") << true << "grok" << true;
    QTest::newRow("other case") << true << "OpenAI" << false;
    QTest::newRow("not trimmed") << true << " grok" << false;
    QTest::newRow("empty") << true << "" << false;
    QTest::newRow("blank") << true << "  " << false;
    QTest::newRow("absent") << false << "" << false;
}

void TestLlmProviders::findById()
{
    QFETCH(bool, present);
    QFETCH(QString, id);
    QFETCH(bool, found);
    auto list = LlmProviders::defaultProviders();
    // An entry with a blank id must still not be found by a blank id.
    LlmProvider blank = LlmProvider::custom(QStringLiteral("http://x"));
    blank.id = QStringLiteral("  ");
    // Both blank entries go to the front, where a search meets them first. Without them the blank
    // rows would pass merely because no entry had such an id.
    list.prepend(blank);
    blank.id = QString();
    list.prepend(blank);
    const auto result = LlmProviders::findById(list, present ? std::optional<QString>(id) : std::nullopt);
    QCOMPARE(result.has_value(), found);
    if (found)
        QCOMPARE(result->id, id);
}

// The key depends on provider and model together. In these rows max_completion_tokens needs the
// openai entry and a model starting with "gpt-5" in either case; "my-gpt-5", or "gpt-5" at another
// provider, keeps max_tokens.
void TestLlmProviders::tokenLimitKey_data()
{
    QTest::addColumn<QString>("providerId");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("key");
    QTest::newRow("openai gpt-5") << "openai" << "gpt-5.2-2025-12-11" << "max_completion_tokens";
    QTest::newRow("openai GPT-5 capitals") << "openai" << "GPT-5.2-2025-12-11" << "max_completion_tokens";
    QTest::newRow("openai gpt-4.1") << "openai" << "gpt-4.1" << "max_tokens";
    QTest::newRow("openai prefix elsewhere") << "openai" << "my-gpt-5" << "max_tokens";
    QTest::newRow("grok gpt-5") << "grok" << "gpt-5" << "max_tokens";
    QTest::newRow("env gpt-5") << "env" << "gpt-5" << "max_tokens";
    QTest::newRow("custom gpt-5") << "custom" << "gpt-5" << "max_tokens";
}

void TestLlmProviders::tokenLimitKey()
{
    QFETCH(QString, providerId);
    QFETCH(QString, model);
    QFETCH(QString, key);
    const auto list = LlmProviders::defaultProviders(QStringLiteral("http://env"), QString());
    // The lookup's result is dereferenced unchecked, so a new row must name an id in the list or
    // "custom", which is built apart.
    const LlmProvider provider = providerId == "custom" ? LlmProvider::custom(QStringLiteral("http://c"))
                                                        : *LlmProviders::findById(list, providerId);
    QCOMPARE(provider.maxTokensField(model), key);
}

void TestLlmProviders::llmModeText_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("mode");
    QTest::newRow("REPLAY") << true << "REPLAY" << int(LlmMode::Replay);
    QTest::newRow("LIVE") << true << "LIVE" << int(LlmMode::Live);
    QTest::newRow("LIVE_RECORD") << true << "LIVE_RECORD" << int(LlmMode::LiveRecord);
    // Mode texts match exactly. Another case, a stray blank, an empty or an absent text all fall
    // back to LiveRecord.
    QTest::newRow("replay lower case") << true << "replay" << int(LlmMode::LiveRecord);
    QTest::newRow("LIVE with blank") << true << "LIVE " << int(LlmMode::LiveRecord);
    QTest::newRow("blank") << true << "" << int(LlmMode::LiveRecord);
    QTest::newRow("absent") << false << "" << int(LlmMode::LiveRecord);
}

void TestLlmProviders::llmModeText()
{
    QFETCH(bool, present);
    QFETCH(QString, text);
    QFETCH(int, mode);
    const LlmMode m = LlmModes::fromText(present ? std::optional<QString>(text) : std::nullopt);
    QCOMPARE(int(m), mode);
    // The stored text of a mode reads back as that mode.
    QCOMPARE(LlmModes::fromText(LlmModes::toText(m)), m);
}

void TestLlmProviders::fromEnvironmentReadsVariables()
{
    qputenv("OPENAI_BASE_URL", " http://from-env/v1 ");
    qputenv("OPENAI_MODEL", "env-model");
    auto list = LlmProviders::fromEnvironment();
    QCOMPARE(list.first().baseUrl, QStringLiteral("http://from-env/v1"));
    QCOMPARE(list.first().models, QStringList{"env-model"});
    // Variables belong to the whole process, so they are removed here; the second list then has to
    // start with openai again, which shows that the environment is read on each call.
    qunsetenv("OPENAI_BASE_URL");
    qunsetenv("OPENAI_MODEL");
    list = LlmProviders::fromEnvironment();
    QCOMPARE(list.first().id, QStringLiteral("openai"));
}

QTEST_GUILESS_MAIN(TestLlmProviders)
#include "tst_llm_providers.moc"
