/*
 * Drives the settings page controller through provider choice, API keys, key tests, saved configs
 * and the general save, then checks the page, the stored row and the key store against each other.
 * Each test builds its own world with a temporary database and opens a page on it; a test that
 * needs an environment provider sets that first, because the provider table is read from
 * process-wide variables. Saves, loads and key tests that are tasks run to their end through
 * runTask. List updates and delayed picker corrections arrive through the event loop, so they are
 * checked after draining events or with a retrying compare.
 */
#include "security/pin_hasher.h"
#include "services/shell/secure_storage_service.h"
#include "settings_world.h"
#include "support/fake_provider_server.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

// Links the static QML plugin into the test executable. Without this reference the linker can
// leave its type registration out, and the page's QML would not load.
Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

namespace {
const QString kOpenAi = QStringLiteral("https://api.openai.com/v1");
const QString kDeepSeek = QStringLiteral("https://api.deepseek.com/v1");

// Sets (or clears) the environment provider for one test.
struct EnvProvider {
    // A null text unsets the variable, while an empty but non-null one would set it to an empty
    // value. The variables belong to the whole process, so the object has to exist before the page
    // is built.
    EnvProvider(const QString &baseUrl, const QString &model = QString())
    {
        if (baseUrl.isNull())
            qunsetenv("OPENAI_BASE_URL");
        else
            qputenv("OPENAI_BASE_URL", baseUrl.toUtf8());
        if (model.isNull())
            qunsetenv("OPENAI_MODEL");
        else
            qputenv("OPENAI_MODEL", model.toUtf8());
    }
    // Also runs when a failed check returns early from a test, so the variables do not leak into
    // the next one. They are unset, not put back to a value they had before.
    ~EnvProvider()
    {
        qunsetenv("OPENAI_BASE_URL");
        qunsetenv("OPENAI_MODEL");
    }
};

// Two entries carry no sub_type and two carry a speech one, so a test can tell which picker each
// model ends up in.
QByteArray siliconFlowModels()
{
    return R"({"data":[{"id":"deepseek-ai/DeepSeek-V3.2"},{"id":"Qwen/Qwen3-8B"},
        {"id":"FunAudioLLM/CosyVoice2-0.5B","sub_type":"speech-synthesis"},
        {"id":"FunAudioLLM/SenseVoiceSmall","sub_type":"speech-recognition"}]})";
}
} // namespace

// The model-access side of the settings page, through its controller over a
// real database, a real key store file and a provider stand-in on 127.0.0.1.
class TestSettingsPage : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function and each data row. Variables set in the shell
    // that starts the tests therefore cannot add an environment entry to the provider table.
    void init() { qunsetenv("OPENAI_BASE_URL"); qunsetenv("OPENAI_MODEL"); }
    void spinnerUntilSettingsLoaded();
    void providerResolution_data();
    void providerResolution();
    void providerChangeSetsSuggestedModel();
    void apiKeyRoundTripPerBaseUrl();
    void apiKeyOfBaseUrlWithTrailingSlash();
    void keyTestAgainstStandIn();
    void speechPickersAfterKeyTest();
    void savedConfigsSaveLoadDelete();
    void loadingConfigOfUnknownProvider();
    void generalSaveReadsFields_data();
    void generalSaveReadsFields();
    void refusedLimitsAreNotStored_data();
    void refusedLimitsAreNotStored();
    void workingCopySurvivesStoredChanges();
};

void TestSettingsPage::spinnerUntilSettingsLoaded()
{
    // The world's constructor waits for its own controller to load. The unloaded state can only be
    // seen with a further controller on the same repository.
    SettingsWorld world;
    // A fresh controller has not loaded yet: the page waits.
    SettingsController fresh(world.services->settingsRepository(), *world.lock);
    // The context has to point at the new controller before the page is created, as the page gets
    // no controller passed in. The controller is declared before the page, so it also outlives it.
    AppContext::set(world.services.get(), world.auth.get(), &fresh, &world.l10n);
    SettingsPage page;
    // Checked before the event loop gets a turn; the retrying check after it spins the loop until
    // the settings are in.
    QVERIFY(!page.isReady());
    QTRY_VERIFY(page.isReady());
    QCOMPARE(page.timeoutText(), QStringLiteral("60"));

    // The view meanwhile shows the spinner and the way back, nothing else.
    SettingsController another(world.services->settingsRepository(), *world.lock);
    // A third controller is needed, because the second one has finished loading by now.
    AppContext::set(world.services.get(), world.auth.get(), &another, &world.l10n);
    // The style has to be chosen before any Quick Controls type is loaded; a later call has no
    // effect.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/SettingsPage.qml")));
    std::unique_ptr<QObject> view(component.create());
    QVERIFY2(view, qPrintable(component.errorString()));
    // Looks items up by object name and gives null for a missing one. The three names are checked
    // for null first, since the visibility checks below dereference them.
    const auto item = [&view](const char *name) {
        return view->findChild<QQuickItem *>(QString::fromLatin1(name));
    };
    QVERIFY(item("settings_title") && item("settings_back") && item("settings_tabs"));
    // Confirms that creating the view has not let the load finish. Otherwise the two hidden checks
    // below would be looking at the wrong state.
    QVERIFY(!another.settings().has_value());
    QVERIFY(item("settings_back")->isVisible());
    // The title and the tabs exist already and are only hidden, so their visibility is tested and
    // not their absence.
    QVERIFY(!item("settings_title")->isVisible());
    QVERIFY(!item("settings_tabs")->isVisible());
    // Only the title is waited for. The tabs are checked without a retry, so they have to be
    // visible as soon as the title is.
    QTRY_VERIFY(item("settings_title")->isVisible());
    QVERIFY(item("settings_tabs")->isVisible());
}

void TestSettingsPage::providerResolution_data()
{
    // A null text here stands for no environment provider.
    QTest::addColumn<QString>("env");
    QTest::addColumn<QString>("storedId");
    QTest::addColumn<QString>("storedUrl");
    QTest::addColumn<QString>("expected");
    // A known id wins over the URL: the row holds OpenAI's URL, yet deepseek is chosen.
    QTest::newRow("stored id") << QString() << "deepseek" << kOpenAi << "deepseek";
    // The id is unknown, so the URL decides, and its extra "/" must not prevent the match.
    QTest::newRow("unknown id: by base URL") << QString() << "gone" << kDeepSeek + "/" << "deepseek";
    QTest::newRow("unknown both: first provider") << QString() << "gone" << "https://x.example" << "openai";
    // Nothing stored matches, so the first provider is taken as in the row above. This time that
    // is the environment entry, because it is placed before the built-in ones.
    QTest::newRow("env heads the table") << "http://127.0.0.1:9/v1" << "gone" << "https://x.example" << "env";
}

void TestSettingsPage::providerResolution()
{
    QFETCH(QString, env);
    QFETCH(QString, storedId);
    QFETCH(QString, storedUrl);
    QFETCH(QString, expected);
    EnvProvider envProvider(env, env.isNull() ? QString() : QStringLiteral("env-model"));
    SettingsWorld world;
    // Starting from the current row keeps the other settings unchanged, so only the three fields
    // set below differ.
    SettingsUpdate u = updateFrom(*world.settings->settings());
    u.providerId = storedId;
    u.baseUrl = storedUrl;
    u.model = QStringLiteral("  stored-model ");
    // Written before the page is opened, so that the page's first build already starts from these
    // values.
    world.settings->update(u);

    auto page = world.openPage();
    QVERIFY(page->isReady());
    QCOMPARE(page->providerId(), expected);
    // The expected URL comes from the provider table and not from the row. In the "unknown both"
    // case the row holds x.example while the page has to show the URL of openai.
    const auto provider = LlmProviders::findById(LlmProviders::fromEnvironment(), expected);
    QVERIFY(provider);
    QCOMPARE(page->baseUrl(), provider->baseUrl);
    QCOMPARE(page->providers().first().toMap().value("id").toString(), env.isNull() ? "openai" : "env");
    // The stored model is kept (trimmed) and offered whatever the provider.
    QCOMPARE(page->textModelValue(), QStringLiteral("stored-model"));
    QVERIFY(page->textModelOptions().contains(QStringLiteral("stored-model")));
}

void TestSettingsPage::providerChangeSetsSuggestedModel()
{
    EnvProvider env(QStringLiteral("http://127.0.0.1:9/v1")); // env entry without suggestions
    SettingsWorld world;
    auto page = world.openPage();
    page->selectProvider(QStringLiteral("grok"));
    // Choosing a provider replaces the working model with the one it suggests, and the picker
    // shows it at once.
    QCOMPARE(page->workingModel(), std::optional(QStringLiteral("grok-2")));
    QCOMPARE(page->textModelValue(), QStringLiteral("grok-2"));
    page->selectProvider(QStringLiteral("env"));
    // The environment entry has no model to suggest, so the previous model is kept and not
    // blanked.
    QCOMPARE(page->workingModel(), std::optional(QStringLiteral("grok-2")));
    page->selectProvider(QString()); // a choice without a value
    QCOMPARE(page->providerId(), QStringLiteral("env"));
}

void TestSettingsPage::apiKeyRoundTripPerBaseUrl()
{
    SettingsWorld world;
    // Stored directly, before the page exists. The page then starts on another provider, so this
    // key must not show until openai is chosen.
    runTask(world.keys().writeApiKeyForBaseUrl(kOpenAi, QStringLiteral("sk-openai")));
    auto page = world.openPage();
    Messages messages(*page);
    QCOMPARE(page->providerId(), QStringLiteral("siliconflow")); // first run
    QCOMPARE(page->apiKey(), QString());

    // Choosing a provider loads the key stored for its base URL.
    page->selectProvider(QStringLiteral("openai"));
    // The key is read after the choice has returned, hence the retrying compare.
    QTRY_COMPARE(page->apiKey(), QStringLiteral("sk-openai"));

    // A save stores the typed key (trimmed) under that URL, the row and a config.
    page->setApiKey(QStringLiteral("  sk-new  "));
    runTask(page->_saveApiConfig());
    QCOMPARE(messages.last(), QStringLiteral("Config saved."));
    QCOMPARE(runTask(world.keys().readApiKeyForBaseUrl(kOpenAi)), std::optional(QStringLiteral("sk-new")));
    const AppSetting row = *world.settings->settings();
    QCOMPARE(row.providerId, std::optional(QStringLiteral("openai")));
    QCOMPARE(row.baseUrl, kOpenAi);
    // No model was picked by hand; this is the one that choosing openai suggested.
    QCOMPARE(row.model, QStringLiteral("gpt-5.2-2025-12-11"));
    // The page's list of configs is refreshed through the event loop, not within the save itself.
    drainEvents();
    QCOMPARE(page->configs().size(), size_t(1));
    // The config holds a hash of the trimmed key. The key itself lies only in the key store, which
    // is why loading a config has to read it from there.
    QCOMPARE(page->configs().front().apiKeyHash, PinHasher::hash(QStringLiteral("sk-new")));
    QCOMPARE(page->configs().front().baseUrl, kOpenAi);

    // Another provider has its own (empty) entry; coming back reads ours again.
    page->selectProvider(QStringLiteral("anthropic"));
    // The key shown belongs to the chosen base URL. Nothing is stored for this provider, so the
    // field has to become empty and not keep "sk-new".
    QTRY_COMPARE(page->apiKey(), QString());
    page->selectProvider(QStringLiteral("openai"));
    QTRY_COMPARE(page->apiKey(), QStringLiteral("sk-new"));

    // Clear removes only the key; the saved config stays.
    runTask(page->_clearKey());
    QCOMPARE(messages.last(), QStringLiteral("API key cleared."));
    QCOMPARE(page->apiKey(), QString());
    // An empty optional means that the entry is gone, not that an empty key is stored.
    QCOMPARE(runTask(world.keys().readApiKeyForBaseUrl(kOpenAi)), std::nullopt);
    drainEvents();
    QCOMPARE(page->configs().size(), size_t(1));

    // Blank key or no model: refused before anything is written.
    page->setApiKey(QStringLiteral("   "));
    // Three blanks trim to an empty key, and the save stops there. The key store still has no
    // entry for this URL afterwards.
    runTask(page->_saveApiConfig());
    QCOMPARE(messages.last(), QStringLiteral("API key is required."));
    QCOMPARE(runTask(world.keys().readApiKeyForBaseUrl(kOpenAi)), std::nullopt);
}

void TestSettingsPage::apiKeyOfBaseUrlWithTrailingSlash()
{
    // The environment entry keeps the "/" as typed; its key is one entry.
    const QString typed = QStringLiteral("http://127.0.0.1:9/v1/");
    // Both spellings name the same server. The page stores and reads its key under this one,
    // without the slash.
    const QString normalised = QStringLiteral("http://127.0.0.1:9/v1");
    EnvProvider env(typed, QStringLiteral("env-model"));
    SettingsWorld world;
    auto page = world.openPage();
    QCOMPARE(page->providerId(), QStringLiteral("env"));
    QCOMPARE(page->baseUrl(), typed);

    page->setApiKey(QStringLiteral("sk-env"));
    runTask(page->_saveApiConfig());
    // The page still reports the URL as typed, but the key has to be found under the normalised
    // spelling.
    QCOMPARE(runTask(world.keys().readApiKeyForBaseUrl(normalised)), std::optional(QStringLiteral("sk-env")));

    // The page opened next shows it, and so does loading the saved config.
    page = world.openPage();
    // A new page holds no typed key, so what it shows must have come from the key store.
    QTRY_COMPARE(page->apiKey(), QStringLiteral("sk-env"));
    QCOMPARE(page->configs().size(), size_t(1));
    // Puts a different text into the field, so the check after the load can only pass if the key
    // was really read again.
    page->setApiKey(QStringLiteral("typed"));
    runTask(page->_loadConfig(page->configs().front().id));
    QCOMPARE(page->apiKey(), QStringLiteral("sk-env"));

    // Clear deletes that entry, not one under the other spelling.
    runTask(world.keys().writeApiKeyForBaseUrl(typed, QStringLiteral("other")));
    // The key store treats the two spellings as separate entries, so the page has to choose the
    // right one. Clearing under the typed spelling would delete "other" and leave "sk-env" behind.
    runTask(page->_clearKey());
    QCOMPARE(runTask(world.keys().readApiKeyForBaseUrl(normalised)), std::nullopt);
    QCOMPARE(runTask(world.keys().readApiKeyForBaseUrl(typed)), std::optional(QStringLiteral("other")));
    page = world.openPage();
    drainEvents();
    // "other" still lies under the typed spelling, but the page does not read that entry, so its
    // field stays empty.
    QCOMPARE(page->apiKey(), QString());
}

void TestSettingsPage::keyTestAgainstStandIn()
{
    // Declared before the world and the page, so the server is still there until both are
    // destroyed.
    FakeProviderServer server;
    EnvProvider env(server.baseUrl(), QStringLiteral("env-model"));
    server.setModelsAnswer(200, R"({"data":[{"id":"text-b"},{"id":"text-a"}]})");
    SettingsWorld world;
    auto page = world.openPage();
    Messages messages(*page);
    QCOMPARE(page->providerId(), QStringLiteral("env"));

    runTask(page->_testApiKey());
    QCOMPARE(messages.last(), QStringLiteral("API key is required."));
    // The missing key is noticed on the page; no request may reach the server.
    QVERIFY(server.requests().empty());

    page->setApiKey(QStringLiteral(" key-1 "));
    runTask(page->_testApiKey());
    QVERIFY(page->modelsLoaded());
    QVERIFY(!page->testingKey());
    QCOMPARE(page->keyTestError(), QString());
    // The blanks around the typed key must be gone, since the header would otherwise carry them to
    // the provider.
    QCOMPARE(server.lastRequest()->headers.value("authorization"), QStringLiteral("Bearer key-1"));
    // The two fetched names join the environment model in sorted order, although the server sent
    // "text-b" first.
    QCOMPARE(page->textModelOptions(), (QStringList{"env-model", "text-a", "text-b"}));
    // The test stores nothing.
    QCOMPARE(runTask(world.keys().readApiKeyForBaseUrl(server.baseUrl())), std::nullopt);

    // A refused key: the error shows and the fetched lists go away.
    server.setModelsAnswer(401, R"({"error":{"message":"bad key"}})");
    // The same key is tested again and only the server's answer has changed. The models of the
    // earlier success must not stay on offer.
    runTask(page->_testApiKey());
    QVERIFY(!page->modelsLoaded());
    QVERIFY(!page->keyTestError().isEmpty());
    QCOMPARE(page->textModelOptions(), (QStringList{"env-model"}));

    // A provider change returns to idle.
    page->selectProvider(QStringLiteral("openai"));
    QCOMPARE(page->keyTestError(), QString());
}

void TestSettingsPage::speechPickersAfterKeyTest()
{
    FakeProviderServer server;
    EnvProvider env(server.baseUrl(QStringLiteral("/siliconflow/v1")), QStringLiteral("Qwen/Qwen3-8B"));
    server.setModelsAnswer(200, siliconFlowModels());
    SettingsWorld world;
    auto page = world.openPage();
    // Before a key test there is no source for speech models: nothing was fetched, saved or
    // stored. The picker is empty and has no first entry to fall back to.
    QCOMPARE(page->ttsModelOptions(), QStringList());
    QCOMPARE(page->ttsModelValue(), QString());

    page->setApiKey(QStringLiteral("k"));
    runTask(page->_testApiKey());
    // The sub_type of each fetched model decides its picker, so each speech list gets one of the
    // four entries.
    QCOMPARE(page->ttsModelOptions(), QStringList{"FunAudioLLM/CosyVoice2-0.5B"});
    QCOMPARE(page->sttModelOptions(), QStringList{"FunAudioLLM/SenseVoiceSmall"});
    // Untouched pickers take the first offered model after the frame.
    QCOMPARE(page->ttsModelValue(), QStringLiteral("FunAudioLLM/CosyVoice2-0.5B"));
    // The shown value is right at once, but the working copy is corrected later. Without draining,
    // it could still be unset in the next check.
    drainEvents();
    QCOMPARE(page->workingTtsModel(), std::optional(QStringLiteral("FunAudioLLM/CosyVoice2-0.5B")));
    QCOMPARE(page->workingSttModel(), std::optional(QStringLiteral("FunAudioLLM/SenseVoiceSmall")));

    // "None" on STT sticks; the save stores TTS and no STT model.
    page->selectSttModel(QString());
    // Gives a delayed correction the chance to put the first offered model back. The empty choice
    // has to survive that.
    drainEvents();
    QCOMPARE(page->sttModelValue(), QString());
    page->_saveGeneralSettings();
    const AppSetting row = *world.settings->settings();
    QCOMPARE(row.ttsModel, std::optional(QStringLiteral("FunAudioLLM/CosyVoice2-0.5B")));
    // The working copy holds an empty text for "none", and the save turns it into no value in the
    // row.
    QCOMPARE(row.sttModel, std::nullopt);
    QCOMPARE(row.model, QStringLiteral("Qwen/Qwen3-8B"));
}

void TestSettingsPage::savedConfigsSaveLoadDelete()
{
    SettingsWorld world;
    auto page = world.openPage();
    Messages messages(*page);
    // A fresh database has no configs, so the list is empty and not null or filled with a default.
    QCOMPARE(page->savedConfigs(), QVariantList());

    page->selectProvider(QStringLiteral("deepseek"));
    // A blank choice means no TTS model; the saved config and its body text then leave it out.
    page->selectTtsModel(QStringLiteral(" "));
    page->setApiKey(QStringLiteral("sk-deep"));
    runTask(page->_saveApiConfig());
    drainEvents();
    QCOMPARE(page->savedConfigs().size(), 1);
    const QVariantMap entry = page->savedConfigs().first().toMap();
    QCOMPARE(entry.value("title").toString(), QStringLiteral("DeepSeek"));
    const QString hash = PinHasher::hash(QStringLiteral("sk-deep"));
    // The body shows the first eight characters of the key hash. It has no lines for TTS or STT,
    // because neither model has a value.
    QCOMPARE(entry.value("body").toString(),
             QStringLiteral("Base URL: %1\nKey hash: %2\nText model: %3").arg(kDeepSeek, hash.left(8), "deepseek-chat"));

    // Chinese labels follow the language; "Base URL" stays English.
    world.l10n.setLocale(QLocale(QLocale::Chinese, QLocale::China));
    // The same page is asked again after the change of language, so the labels are built on
    // reading and not kept from the first call.
    QVERIFY(page->savedConfigs().first().toMap().value("body").toString().startsWith(
        QStringLiteral("Base URL: %1\nKey 哈希：").arg(kDeepSeek)));
    // Messages are compared in English further down, so the language has to be switched back.
    world.l10n.setLocale(QLocale(QLocale::English));

    // Load brings provider, models and key back, and saves nothing.
    page->selectProvider(QStringLiteral("openai"));
    // Provider and key both differ from the saved config now, so the load has to replace each of
    // them.
    page->setApiKey(QStringLiteral("typed"));
    const qint64 id = entry.value("id").toLongLong();
    runTask(page->_loadConfig(id));
    QCOMPARE(page->providerId(), QStringLiteral("deepseek"));
    QCOMPARE(page->workingModel(), std::optional(QStringLiteral("deepseek-chat")));
    QCOMPARE(page->apiKey(), QStringLiteral("sk-deep"));
    // The config has no TTS model. Loading it brings this back as a choice of none, which the
    // picker must then accept.
    QVERIFY(page->ttsAllowEmpty());
    QCOMPARE(world.settings->settings()->providerId, std::optional(QStringLiteral("deepseek")));

    // Delete removes the row, keeps the key.
    page->_deleteConfig(id);
    // Deleting is a plain call and its message is there on return. The page's list follows through
    // the event loop.
    QCOMPARE(messages.last(), QStringLiteral("Config deleted."));
    drainEvents();
    QCOMPARE(page->savedConfigs(), QVariantList());
    // Keys are stored per base URL and not per config, so deleting one config must not remove the
    // key under its URL.
    QCOMPARE(runTask(world.keys().readApiKeyForBaseUrl(kDeepSeek)), std::optional(QStringLiteral("sk-deep")));
}

void TestSettingsPage::loadingConfigOfUnknownProvider()
{
    SettingsWorld world;
    const QString gone = QStringLiteral("http://127.0.0.1:9/v1");
    // Inserted straight into the database, with the hash of a key that is stored nowhere. No
    // provider in the table has this URL, which gives a config without a provider and without a
    // key.
    const qint64 id = world.db().insertApiConfig(PinHasher::hash("x"), gone, QStringLiteral("gone-model"),
                                                 QStringLiteral("gone-tts"), QString());
    auto page = world.openPage();
    Messages messages(*page);
    // With no provider name to show, the base URL serves as the title.
    QCOMPARE(page->savedConfigs().first().toMap().value("title").toString(), gone);

    page->setApiKey(QStringLiteral("typed"));
    runTask(page->_loadConfig(id));
    drainEvents(); // a picker that does not offer a model replaces it after the frame
    QCOMPARE(page->providerId(), QStringLiteral("openai")); // first of the table
    // The provider falls back to openai, but its suggested model must not replace the one from the
    // config.
    QCOMPARE(page->workingModel(), std::optional(QStringLiteral("gone-model")));
    QCOMPARE(page->textModelValue(), QStringLiteral("gone-model"));
    QCOMPARE(page->workingTtsModel(), std::optional(QStringLiteral("gone-tts")));
    QCOMPARE(page->ttsModelValue(), QStringLiteral("gone-tts"));
    // The optional holds an empty text, meaning a choice of none. An unset optional would mean an
    // untouched picker, which falls back to the stored model or the first offered one.
    QCOMPARE(page->workingSttModel(), std::optional(QString()));
    // No key was found, so the typed one is dropped. Keeping it would pair a key from elsewhere
    // with the loaded config.
    QCOMPARE(page->apiKey(), QString());
    QCOMPARE(messages.last(), QStringLiteral("API key not found for this config."));

    // With a key stored under the config's own URL, that key is loaded.
    runTask(world.keys().writeApiKeyForBaseUrl(gone, QStringLiteral("k-gone")));
    runTask(page->_loadConfig(id));
    QCOMPARE(page->apiKey(), QStringLiteral("k-gone"));
    // The page is on openai while the key belongs to another URL. Draining gives a late read for
    // openai's URL the chance to overwrite it.
    drainEvents();
    QCOMPARE(page->apiKey(), QStringLiteral("k-gone")); // not replaced by the provider's key

    // A save then stores the config's own models.
    page->_saveGeneralSettings();
    const AppSetting row = *world.settings->settings();
    QCOMPARE(row.model, QStringLiteral("gone-model"));
    QCOMPARE(row.ttsModel, std::optional(QStringLiteral("gone-tts")));
    QCOMPARE(row.sttModel, std::nullopt);
}

// The inputs are texts as typed. Timeout and tokens are saved as plain numbers; delay and lead are
// typed in seconds and saved in milliseconds.
void TestSettingsPage::generalSaveReadsFields_data()
{
    QTest::addColumn<QString>("timeout");
    QTest::addColumn<QString>("maxTokens");
    QTest::addColumn<QString>("delay");
    QTest::addColumn<QString>("lead");
    QTest::addColumn<qint64>("savedTimeout");
    QTest::addColumn<qint64>("savedMaxTokens");
    QTest::addColumn<qint64>("savedDelayMs");
    QTest::addColumn<qint64>("savedLeadMs");
    QTest::newRow("plain numbers") << "30" << "4000" << "5" << "2" << qint64(30) << qint64(4000) << qint64(5000)
                                   << qint64(2000);
    // An unreadable or blank field keeps what was stored, here the values of a fresh install: 60
    // seconds, 8000 tokens, 60000 ms and 1000 ms.
    QTest::newRow("not integers fall back") << "abc" << "1.5" << "x" << "" << qint64(60) << qint64(8000)
                                            << qint64(60000) << qint64(1000);
    // 0x10 is 16 and "+100" is 100. A delay of 0 is allowed and stays, but a lead of -3 is clamped
    // to 0 on saving and then comes back as 1000.
    QTest::newRow("hex and blanks") << " 0x10 " << "+100" << "0" << "-3" << qint64(16) << qint64(100) << qint64(0)
                                    << qint64(1000); // a lead of 0 or less is reset on load
}

void TestSettingsPage::generalSaveReadsFields()
{
    QFETCH(QString, timeout);
    QFETCH(QString, maxTokens);
    QFETCH(QString, delay);
    QFETCH(QString, lead);
    QFETCH(qint64, savedTimeout);
    QFETCH(qint64, savedMaxTokens);
    QFETCH(qint64, savedDelayMs);
    QFETCH(qint64, savedLeadMs);
    SettingsWorld world;
    auto page = world.openPage();
    Messages messages(*page);
    // The stored 60000 ms and 1000 ms are shown as whole seconds.
    QCOMPARE(page->initialDelayText(), QStringLiteral("60"));
    QCOMPARE(page->textLeadText(), QStringLiteral("1"));
    // Remembered before the edit, because the blank audio field set below must leave this folder
    // unchanged.
    const QString oldAudio = world.settings->settings()->ttsAudioPath.value_or(QString());

    page->setTimeoutText(timeout);
    page->setMaxTokensText(maxTokens);
    page->setInitialDelayText(delay);
    page->setTextLeadText(lead);
    page->setTtsAudioPathText(QStringLiteral("   "));
    // The trailing blanks must be trimmed, or the log folder's name would end in them.
    page->setLogDirectoryText(world.dir.filePath(QStringLiteral("mylogs")) + QStringLiteral("  "));
    page->setLlmMode(QStringLiteral("REPLAY"));
    page->setSttAutoSend(true);
    page->setEnterToSend(false);
    page->_saveGeneralSettings();
    QCOMPARE(messages.last(), QStringLiteral("Settings saved."));

    // Loads the row from the repository again and does not use the controller's copy, so the
    // values have been through storage and the reset on load.
    const AppSetting row = world.services->settingsRepository().load();
    QCOMPARE(row.timeoutSeconds, savedTimeout);
    QCOMPARE(row.maxTokens, savedMaxTokens);
    QCOMPARE(row.ttsInitialDelayMs, savedDelayMs);
    QCOMPARE(row.ttsTextLeadMs, savedLeadMs);
    QCOMPARE(row.ttsAudioPath.value_or(QString()), oldAudio); // blank field keeps the stored folder
    QCOMPARE(row.logDirectory, std::optional(world.dir.filePath(QStringLiteral("mylogs"))));
    // The log file's path follows from the log folder. After the save the page has to show the new
    // path, inside "mylogs", and not the earlier one.
    QCOMPARE(page->llmLogPath(), row.llmLogPath.value_or(QString()));
    QVERIFY(page->llmLogPath().startsWith(world.dir.filePath(QStringLiteral("mylogs"))));
    QCOMPARE(row.llmMode, QStringLiteral("REPLAY"));
    QVERIFY(row.sttAutoSend);
    QVERIFY(!row.enterToSend);
    // The provider was not touched, so the save writes the one the page started with.
    QCOMPARE(row.providerId, std::optional(QStringLiteral("siliconflow")));
}

void TestSettingsPage::refusedLimitsAreNotStored_data()
{
    QTest::addColumn<QString>("timeout");
    QTest::addColumn<QString>("maxTokens");
    QTest::addColumn<QString>("message");
    QTest::newRow("zero timeout") << "0" << "100" << "Timeout must be greater than 0.";
    QTest::newRow("negative timeout") << "-5" << "100" << "Timeout must be greater than 0.";
    QTest::newRow("zero max tokens") << "30" << "0" << "Max tokens must be greater than 0.";
    // "-0x1" is a readable integer, -1, so it is refused with a message. Text that is no integer
    // would quietly keep the stored value instead.
    QTest::newRow("negative hex max tokens") << "30" << "-0x1" << "Max tokens must be greater than 0.";
}

void TestSettingsPage::refusedLimitsAreNotStored()
{
    QFETCH(QString, timeout);
    QFETCH(QString, maxTokens);
    QFETCH(QString, message);
    SettingsWorld world;
    auto page = world.openPage();
    Messages messages(*page);
    // A copy of the row before any save, to compare with after each refusal.
    const AppSetting before = *world.settings->settings();
    page->setTimeoutText(timeout);
    page->setMaxTokensText(maxTokens);
    // Without a key the config save would stop at the missing key, and its message would hide the
    // one about the limits.
    page->setApiKey(QStringLiteral("k"));
    // The general save comes first and the config save second. Both have to refuse the same limits
    // with the same message.
    for (int save = 0; save < 2; ++save) {
        if (save == 0)
            page->_saveGeneralSettings();
        else
            runTask(page->_saveApiConfig());
        QCOMPARE(messages.last(), message);
        const AppSetting row = world.services->settingsRepository().load();
        QCOMPARE(row.timeoutSeconds, before.timeoutSeconds);
        QCOMPARE(row.maxTokens, before.maxTokens);
    }
    // The config save stopped before the key and the config were stored.
    QCOMPARE(runTask(world.keys().readApiKeyForBaseUrl(page->baseUrl())), std::nullopt);
    // A config stored by mistake would reach the page's list only through the event loop, so the
    // list is checked after draining.
    drainEvents();
    QVERIFY(page->configs().empty());
}

void TestSettingsPage::workingCopySurvivesStoredChanges()
{
    SettingsWorld world;
    auto page = world.openPage();
    // Neither this edit nor the provider choice below is saved; both exist only in the page's
    // working copy.
    page->setTimeoutText(QStringLiteral("99"));
    page->selectProvider(QStringLiteral("grok"));
    // Another writer changes the row: the page rebuilds, the copy stays.
    SettingsUpdate u = updateFrom(*world.settings->settings());
    u.timeoutSeconds = 5;
    u.model = QStringLiteral("elsewhere");
    world.settings->update(u);
    QCOMPARE(page->timeoutText(), QStringLiteral("99"));
    QCOMPARE(page->providerId(), QStringLiteral("grok"));
    // The newly stored model joins the list as a choice, while the picker stays on the model that
    // grok suggested.
    QVERIFY(page->textModelOptions().contains(QStringLiteral("elsewhere")));
    QCOMPARE(page->textModelValue(), QStringLiteral("grok-2"));
}

// The first test creates Quick items, which need a GUI application and not just a
// QCoreApplication.
QTEST_MAIN(TestSettingsPage)
#include "tst_settings_page.moc"
