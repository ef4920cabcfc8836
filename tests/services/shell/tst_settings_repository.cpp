#include "core/db_path_provider.h"
#include "db/app_database.h"
#include "llm/llm_providers.h"
#include "services/shell/settings_repository.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QtTest>

namespace {

const QDateTime kOld = QDateTime(QDate(2020, 1, 1), QTime(0, 0));

QString sep(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// A stored row with every column complete; tests blank out what they need.
AppSettingsCompanion completeRow()
{
    AppSettingsCompanion c = AppSettingsCompanion::insert("https://api.deepseek.com/v1", "deepseek-chat", 30, 4000,
                                                          "LIVE");
    c.providerId = std::optional<QString>("deepseek");
    c.ttsAudioPath = std::optional<QString>("/audio");
    c.ttsTextLeadMs = qint64(500);
    c.logDirectory = std::optional<QString>("/logs");
    c.llmLogPath = std::optional<QString>("/logs/custom_llm.jsonl");
    c.ttsLogPath = std::optional<QString>("/logs/custom_tts.jsonl");
    c.locale = std::optional<QString>("zh");
    c.updatedAt = kOld;
    return c;
}

void setEnv(const QString &base, const QString &model)
{
    if (base.isNull())
        qunsetenv("OPENAI_BASE_URL");
    else
        qputenv("OPENAI_BASE_URL", base.toUtf8());
    if (model.isNull())
        qunsetenv("OPENAI_MODEL");
    else
        qputenv("OPENAI_MODEL", model.toUtf8());
}

} // namespace

class TestSettingsRepository : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { setEnv(QString(), QString()); }
    void firstRun_data();
    void firstRun();
    void repairs_data();
    void repairs();
    void updateWritesEveryColumn();
    void updateFillsBlanks();
    void textLeadZeroIsKeptUntilTheNextLoad();
    void singleColumnWrites();
    void databaseFailuresPassOn();
};

void TestSettingsRepository::firstRun_data()
{
    QTest::addColumn<QString>("envBase"); // null: unset
    QTest::addColumn<QString>("envModel");
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<QString>("providerId");
    QTest::addColumn<QString>("model");
    const QString sf = LlmProviders::normalizeBaseUrl(
        LlmProviders::findById(LlmProviders::defaultProviders(), QStringLiteral("siliconflow"))->baseUrl);
    QTest::newRow("no variables") << QString() << QString() << sf << "siliconflow" << "deepseek-ai/DeepSeek-V3.2";
    QTest::newRow("blank variables") << "   " << " " << sf << "siliconflow" << "deepseek-ai/DeepSeek-V3.2";
    QTest::newRow("base URL with trailing slash") << " http://local:8000/v1/ " << QString() << "http://local:8000/v1"
                                                  << "env" << "deepseek-ai/DeepSeek-V3.2";
    QTest::newRow("only the model") << QString() << " qwen2.5 " << sf << "siliconflow" << "qwen2.5";
    QTest::newRow("both") << "http://local/v1" << "llama3" << "http://local/v1" << "env" << "llama3";
}

void TestSettingsRepository::firstRun()
{
    QFETCH(QString, envBase);
    QFETCH(QString, envModel);
    QFETCH(QString, baseUrl);
    QFETCH(QString, providerId);
    QFETCH(QString, model);
    setEnv(envBase, envModel);
    TempDatabase t;
    SettingsRepository repo(*t.db);
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    const AppSetting s = repo.load();
    QCOMPARE(s.baseUrl, baseUrl);
    QCOMPARE(s.providerId, std::optional<QString>(providerId));
    QCOMPARE(s.model, model);
    QCOMPARE(s.ttsModel, std::nullopt);
    QCOMPARE(s.sttModel, std::nullopt);
    QCOMPARE(s.timeoutSeconds, 60);
    QCOMPARE(s.maxTokens, 8000);
    QCOMPARE(s.ttsInitialDelayMs, 60000);
    QCOMPARE(s.ttsTextLeadMs, 1000);
    QCOMPARE(s.ttsAudioPath, std::optional<QString>(sep(DbPathProvider::documentsFolder())));
    QCOMPARE(s.sttAutoSend, false);
    QCOMPARE(s.enterToSend, true);
    QCOMPARE(s.studyModeEnabled, false);
    const QString logs = SettingsRepository::defaultLogDirectory();
#ifdef Q_OS_WIN
    QCOMPARE(logs, QStringLiteral("C:\\brightlore\\logs"));
#else
    QVERIFY(logs.endsWith("/logs"));
#endif
    QCOMPARE(s.logDirectory, std::optional<QString>(logs));
    QCOMPARE(s.llmLogPath, std::optional<QString>(logs + QDir::separator() + "llm_logs.jsonl"));
    QCOMPARE(s.ttsLogPath, std::optional<QString>(logs + QDir::separator() + "tts_logs.jsonl"));
    QCOMPARE(s.llmMode, QStringLiteral("LIVE_RECORD"));
    QCOMPARE(s.locale, std::nullopt);
    QVERIFY(s.updatedAt >= before);

    // The first load wrote the row; the next one reads it unchanged.
    QCOMPARE(repo.load(), s);
    QCOMPARE(t.db->selectRows<AppSetting>().size(), size_t(1));
}

void TestSettingsRepository::repairs_data()
{
    // Stored column overrides (as "column=value", "column=NULL"), what the
    // repaired row then holds, and whether a write happened at all.
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QString>("envBase");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("written");
    const QString docs = sep(DbPathProvider::documentsFolder());
    const QString logs = SettingsRepository::defaultLogDirectory();
    const QString s = QDir::separator();

    QTest::newRow("nothing to repair") << QStringList{} << QString() << QStringList{} << false;
    QTest::newRow("blank provider, known URL")
        << QStringList{"providerId= "} << QString() << QStringList{"providerId=deepseek"} << true;
    QTest::newRow("NULL provider, URL with slash")
        << QStringList{"providerId=NULL", "baseUrl=https://api.x.ai/v1/"} << QString()
        << QStringList{"providerId=grok"} << true;
    QTest::newRow("NULL provider, unknown URL")
        << QStringList{"providerId=NULL", "baseUrl=http://nowhere"} << QString()
        << QStringList{"providerId=NULL"} << false;
    QTest::newRow("blank provider, unknown URL")
        << QStringList{"providerId=  ", "baseUrl=http://nowhere"} << QString()
        << QStringList{"providerId=  "} << false;
    QTest::newRow("blank provider, environment URL")
        << QStringList{"providerId=", "baseUrl=http://my-llm/v1"} << "http://my-llm/v1/"
        << QStringList{"providerId=env"} << true;
    // The environment's entry moved between runs: calls go where the Settings
    // page shows it, not to the address it had.
    QTest::newRow("environment entry at a new address")
        << QStringList{"providerId=env", "baseUrl=http://old-llm/v1"} << "http://new-llm/v1/"
        << QStringList{"providerId=env", "baseUrl=http://new-llm/v1"} << true;
    QTest::newRow("environment entry at its address but for the slash")
        << QStringList{"providerId=env", "baseUrl=http://my-llm/v1"} << "http://my-llm/v1/"
        << QStringList{"baseUrl=http://my-llm/v1"} << false;
    QTest::newRow("environment entry gone: the address stays")
        << QStringList{"providerId=env", "baseUrl=http://old-llm/v1"} << QString()
        << QStringList{"baseUrl=http://old-llm/v1"} << false;
    QTest::newRow("another provider keeps the address it was saved with")
        << QStringList{"providerId=openai", "baseUrl=http://127.0.0.1:9/v1"} << "http://new-llm/v1"
        << QStringList{"baseUrl=http://127.0.0.1:9/v1"} << false;
    QTest::newRow("NULL audio folder") << QStringList{"ttsAudioPath=NULL"} << QString()
                                       << QStringList{"ttsAudioPath=" + docs} << true;
    QTest::newRow("blank audio folder") << QStringList{"ttsAudioPath=  "} << QString()
                                        << QStringList{"ttsAudioPath=" + docs} << true;
    QTest::newRow("only the speech log")
        << QStringList{"logDirectory=NULL", "llmLogPath=", "ttsLogPath= /data/x/tts.jsonl "} << QString()
        << QStringList{"logDirectory=" + sep("/data/x"), "llmLogPath=" + sep("/data/x") + s + "llm_logs.jsonl",
                       "ttsLogPath=/data/x/tts.jsonl"}
        << true;
    QTest::newRow("only the LLM log")
        << QStringList{"logDirectory= ", "llmLogPath=/data/y/a.jsonl", "ttsLogPath=/data/z/b.jsonl"} << QString()
        << QStringList{"logDirectory=" + sep("/data/y"), "llmLogPath=/data/y/a.jsonl", "ttsLogPath=/data/z/b.jsonl"}
        << true;
    QTest::newRow("no log settings")
        << QStringList{"logDirectory=NULL", "llmLogPath=NULL", "ttsLogPath=NULL"} << QString()
        << QStringList{"logDirectory=" + logs, "llmLogPath=" + logs + s + "llm_logs.jsonl",
                       "ttsLogPath=" + logs + s + "tts_logs.jsonl"}
        << true;
    QTest::newRow("folder only, padded")
        << QStringList{"logDirectory= /var/bl ", "llmLogPath=NULL", "ttsLogPath= /keep/t.jsonl "} << QString()
        << QStringList{"logDirectory=/var/bl", "llmLogPath=/var/bl" + s + "llm_logs.jsonl",
                       "ttsLogPath=/keep/t.jsonl"}
        << true;
    QTest::newRow("padded but complete log settings are left alone")
        << QStringList{"logDirectory= /var/bl "} << QString() << QStringList{"logDirectory= /var/bl "} << false;
    QTest::newRow("text lead zero") << QStringList{"ttsTextLeadMs=0"} << QString()
                                    << QStringList{"ttsTextLeadMs=1000"} << true;
    QTest::newRow("text lead negative") << QStringList{"ttsTextLeadMs=-20"} << QString()
                                        << QStringList{"ttsTextLeadMs=1000"} << true;
    QTest::newRow("several at once")
        << QStringList{"providerId=NULL", "ttsAudioPath=NULL", "ttsTextLeadMs=0"} << QString()
        << QStringList{"providerId=deepseek", "ttsAudioPath=" + docs, "ttsTextLeadMs=1000"} << true;
}

static void apply(AppSettingsCompanion &c, const QString &assignment)
{
    const QString column = assignment.section(u'=', 0, 0);
    const QString raw = assignment.section(u'=', 1);
    const std::optional<QString> value = raw == "NULL" ? std::nullopt : std::optional<QString>(raw);
    if (column == "providerId") c.providerId = value;
    else if (column == "baseUrl") c.baseUrl = *value;
    else if (column == "ttsAudioPath") c.ttsAudioPath = value;
    else if (column == "logDirectory") c.logDirectory = value;
    else if (column == "llmLogPath") c.llmLogPath = value;
    else if (column == "ttsLogPath") c.ttsLogPath = value;
    else if (column == "ttsTextLeadMs") c.ttsTextLeadMs = value->toLongLong();
    else qFatal("unknown column in test table");
}

static QString read(const AppSetting &s, const QString &column)
{
    auto opt = [](const std::optional<QString> &v) { return v ? *v : QStringLiteral("NULL"); };
    if (column == "providerId") return opt(s.providerId);
    if (column == "baseUrl") return s.baseUrl;
    if (column == "ttsAudioPath") return opt(s.ttsAudioPath);
    if (column == "logDirectory") return opt(s.logDirectory);
    if (column == "llmLogPath") return opt(s.llmLogPath);
    if (column == "ttsLogPath") return opt(s.ttsLogPath);
    if (column == "ttsTextLeadMs") return QString::number(s.ttsTextLeadMs);
    return QString();
}

void TestSettingsRepository::repairs()
{
    QFETCH(QStringList, stored);
    QFETCH(QString, envBase);
    QFETCH(QStringList, expected);
    QFETCH(bool, written);
    setEnv(envBase, QString());
    TempDatabase t;
    AppSettingsCompanion c = completeRow();
    for (const QString &a : stored)
        apply(c, a);
    t.db->insert(c);
    const AppSetting before = *t.db->selectSingleRow<AppSetting>(QString());

    SettingsRepository repo(*t.db);
    const AppSetting after = repo.load();
    for (const QString &e : expected)
        QCOMPARE(read(after, e.section(u'=', 0, 0)), e.section(u'=', 1));
    QCOMPARE(after.updatedAt != kOld, written);

    // Every column the table does not name stays as stored.
    AppSetting expectedRow = before;
    for (const QString &e : expected) {
        const QString column = e.section(u'=', 0, 0);
        if (column == "providerId") expectedRow.providerId = after.providerId;
        if (column == "baseUrl") expectedRow.baseUrl = after.baseUrl;
        if (column == "ttsAudioPath") expectedRow.ttsAudioPath = after.ttsAudioPath;
        if (column == "logDirectory") expectedRow.logDirectory = after.logDirectory;
        if (column == "llmLogPath") expectedRow.llmLogPath = after.llmLogPath;
        if (column == "ttsLogPath") expectedRow.ttsLogPath = after.ttsLogPath;
        if (column == "ttsTextLeadMs") expectedRow.ttsTextLeadMs = after.ttsTextLeadMs;
    }
    expectedRow.updatedAt = after.updatedAt;
    QCOMPARE(after, expectedRow);
    // What load gives is what is stored.
    QCOMPARE(*t.db->selectSingleRow<AppSetting>(QString()), after);
}

void TestSettingsRepository::updateWritesEveryColumn()
{
    TempDatabase t;
    t.db->insert(completeRow());
    SettingsRepository repo(*t.db);
    SettingsUpdate u;
    u.baseUrl = "  https://api.openai.com/v1/ ";
    u.providerId = QStringLiteral("openai");
    u.model = " gpt-4.1 ";
    u.ttsModel = " tts-1 ";
    u.sttModel = " whisper-1 ";
    u.timeoutSeconds = 90;
    u.maxTokens = 12000;
    u.ttsInitialDelayMs = 0;
    u.ttsTextLeadMs = 250;
    u.ttsAudioPath = " /home/me/audio ";
    u.sttAutoSend = true;
    u.enterToSend = false;
    u.studyModeEnabled = true;
    u.logDirectory = " /home/me/logs ";
    u.llmMode = "REPLAY";
    const AppSetting s = repo.update(u);
    QCOMPARE(s.baseUrl, QStringLiteral("https://api.openai.com/v1"));
    QCOMPARE(s.providerId, std::optional<QString>("openai"));
    QCOMPARE(s.model, QStringLiteral("gpt-4.1"));
    QCOMPARE(s.ttsModel, std::optional<QString>("tts-1"));
    QCOMPARE(s.sttModel, std::optional<QString>("whisper-1"));
    QCOMPARE(s.timeoutSeconds, 90);
    QCOMPARE(s.maxTokens, 12000);
    QCOMPARE(s.ttsInitialDelayMs, 0);
    QCOMPARE(s.ttsTextLeadMs, 250);
    QCOMPARE(s.ttsAudioPath, std::optional<QString>("/home/me/audio"));
    QCOMPARE(s.sttAutoSend, true);
    QCOMPARE(s.enterToSend, false);
    QCOMPARE(s.studyModeEnabled, true);
    QCOMPARE(s.logDirectory, std::optional<QString>("/home/me/logs"));
    // The custom log file paths are replaced by the folder's own files.
    QCOMPARE(s.llmLogPath, std::optional<QString>("/home/me/logs" + QString(QDir::separator()) + "llm_logs.jsonl"));
    QCOMPARE(s.ttsLogPath, std::optional<QString>("/home/me/logs" + QString(QDir::separator()) + "tts_logs.jsonl"));
    QCOMPARE(s.llmMode, QStringLiteral("REPLAY"));
    QCOMPARE(s.locale, std::optional<QString>("zh")); // carried over
    QVERIFY(s.updatedAt != kOld);
    QCOMPARE(*t.db->selectSingleRow<AppSetting>(QString()), s);
}

void TestSettingsRepository::updateFillsBlanks()
{
    TempDatabase t;
    SettingsRepository repo(*t.db);
    SettingsUpdate u;
    u.baseUrl = "http://x";
    u.model = "m";
    u.ttsModel = "   ";
    u.sttModel = "";
    u.ttsAudioPath = "  ";
    u.logDirectory = " ";
    u.llmMode = "LIVE";
    const AppSetting s = repo.update(u); // also creates the row first
    QCOMPARE(s.providerId, std::nullopt);
    QCOMPARE(s.ttsModel, std::nullopt);
    QCOMPARE(s.sttModel, std::nullopt);
    QCOMPARE(s.ttsAudioPath, std::optional<QString>(sep(DbPathProvider::documentsFolder())));
    const QString logs = SettingsRepository::defaultLogDirectory();
    QCOMPARE(s.logDirectory, std::optional<QString>(logs));
    QCOMPARE(s.llmLogPath, std::optional<QString>(logs + QDir::separator() + "llm_logs.jsonl"));
    QCOMPARE(t.db->selectRows<AppSetting>().size(), size_t(1));
}

void TestSettingsRepository::textLeadZeroIsKeptUntilTheNextLoad()
{
    TempDatabase t;
    SettingsRepository repo(*t.db);
    SettingsUpdate u;
    u.baseUrl = "http://x";
    u.model = "m";
    u.llmMode = "LIVE";
    u.ttsTextLeadMs = 0;
    QCOMPARE(repo.update(u).ttsTextLeadMs, 0);
    QCOMPARE(t.db->selectSingleRow<AppSetting>(QString())->ttsTextLeadMs, 0);
    QCOMPARE(repo.load().ttsTextLeadMs, 1000);
}

void TestSettingsRepository::singleColumnWrites()
{
    TempDatabase t;
    t.db->insert(completeRow());
    SettingsRepository repo(*t.db);
    const AppSetting before = repo.load();
    QCOMPARE(before.updatedAt, kOld);

    AppSetting s = repo.updateLocale(QStringLiteral("en"));
    QCOMPARE(s.locale, std::optional<QString>("en"));
    AppSetting expected = before;
    expected.locale = s.locale;
    expected.updatedAt = s.updatedAt;
    QCOMPARE(s, expected);
    QVERIFY(s.updatedAt != kOld);

    s = repo.updateLocale(std::nullopt);
    QCOMPARE(s.locale, std::nullopt);

    const AppSetting on = repo.updateStudyModeEnabled(true);
    expected = s;
    expected.studyModeEnabled = true;
    expected.updatedAt = on.updatedAt;
    QCOMPARE(on, expected);
    QCOMPARE(repo.updateStudyModeEnabled(false).studyModeEnabled, false);
}

void TestSettingsRepository::databaseFailuresPassOn()
{
    TempDatabase t;
    SettingsRepository repo(*t.db);
    repo.load();
    t.db->close();
    QVERIFY_THROWS_EXCEPTION(AppException, repo.load());
    QVERIFY_THROWS_EXCEPTION(AppException, repo.updateLocale(QStringLiteral("zh")));
}

QTEST_GUILESS_MAIN(TestSettingsRepository)
#include "tst_settings_repository.moc"
