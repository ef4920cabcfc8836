/*
 * Checks how AppDatabase keeps connection settings in api_configs: values are trimmed, blank
 * speech models become absent, and a repeated save leads back to the existing row. Each test opens
 * its own TempDatabase, saves through insertApiConfig and reads the result back. A data function
 * feeds its rows to the test of the same name, which runs once per row. The last test listens to
 * watchApiConfigs instead and compares the order of ids in successive deliveries.
 */
#include "db/app_database.h"
#include "security/pin_hasher.h"
#include "support/test_helpers.h"

#include <QtTest>

namespace {
const QString kUrl = QStringLiteral("http://127.0.0.1:8080/v1");

// Sorting by id keeps the result independent of created_at, which some tests overwrite, and of the
// newest-first order that watchApiConfigs delivers.
std::vector<ApiConfig> allConfigs(AppDatabase &db)
{
    return db.selectRows<ApiConfig>({}, {}, QStringLiteral("ORDER BY id"));
}
} // namespace

class TestApiConfigs : public QObject {
    Q_OBJECT
private slots:
    void storesTrimmedValues_data();
    void storesTrimmedValues();
    void savingTwice_data();
    void savingTwice();
    void differentConfigurationsAreSeparateRows_data();
    void differentConfigurationsAreSeparateRows();
    void watchOrderAndDeletion();
};

void TestApiConfigs::storesTrimmedValues_data()
{
    QTest::addColumn<QString>("tts");
    QTest::addColumn<QString>("stt");
    QTest::addColumn<OptText>("storedTts");
    QTest::addColumn<OptText>("storedStt");
    QTest::newRow("both speech models") << QStringLiteral(" tts-1 ") << QStringLiteral("whisper-1\t")
                                        << OptText(QStringLiteral("tts-1")) << OptText(QStringLiteral("whisper-1"));
    // Three blanks trim down to nothing, so the stored model is an absent value and not an empty
    // text.
    QTest::newRow("blank synthesis model") << QStringLiteral("   ") << QStringLiteral("whisper-1") << OptText()
                                           << OptText(QStringLiteral("whisper-1"));
    QTest::newRow("empty recognition model") << QStringLiteral("tts-1") << QString()
                                             << OptText(QStringLiteral("tts-1")) << OptText();
    QTest::newRow("no speech models") << QString() << QStringLiteral(" ") << OptText() << OptText();
}

void TestApiConfigs::storesTrimmedValues()
{
    QFETCH(QString, tts);
    QFETCH(QString, stt);
    QFETCH(OptText, storedTts);
    QFETCH(OptText, storedStt);
    TempDatabase t;
    const QString hash = PinHasher::hash(QStringLiteral("sk-test"));
    // The creation time is kept in whole seconds, so the clock is read in seconds before and after
    // the save; the stored value must lie between the two, both ends included.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const qint64 id = t.db->insertApiConfig(QStringLiteral(" ") + hash, QStringLiteral("  ") + kUrl + QStringLiteral(" "),
                                            QStringLiteral(" gpt-4o "), tts, stt);
    const auto rows = allConfigs(*t.db);
    QCOMPARE(rows.size(), size_t(1));
    // The size check above returns from the test when it fails, so front() is reached only when
    // there is a row.
    const ApiConfig &c = rows.front();
    QCOMPARE(c.id, id);
    QCOMPARE(c.baseUrl, kUrl);
    QCOMPARE(c.model, QStringLiteral("gpt-4o"));
    QCOMPARE(c.ttsModel, storedTts);
    QCOMPARE(c.sttModel, storedStt);
    QCOMPARE(c.apiKeyHash, hash);
    QVERIFY(c.createdAt.toSecsSinceEpoch() >= before);
    QVERIFY(c.createdAt.toSecsSinceEpoch() <= QDateTime::currentSecsSinceEpoch());
}

void TestApiConfigs::savingTwice_data()
{
    // The second save differs from the first only by blanks around the values.
    QTest::addColumn<QString>("tts");
    QTest::addColumn<QString>("stt");
    QTest::newRow("both speech models set") << QStringLiteral("tts-1") << QStringLiteral("whisper-1");
    // A missing model is a case of its own: SQLite counts NULLs as different in a UNIQUE key, so
    // the table's constraint alone would let this duplicate in.
    QTest::newRow("no synthesis model") << QString() << QStringLiteral("whisper-1");
    QTest::newRow("no recognition model") << QStringLiteral("tts-1") << QStringLiteral("  ");
    QTest::newRow("no speech model") << QString() << QString();
}

void TestApiConfigs::savingTwice()
{
    QFETCH(QString, tts);
    QFETCH(QString, stt);
    TempDatabase t;
    AppDatabase &db = *t.db;
    const QString hash = PinHasher::hash(QStringLiteral("sk-test"));
    const qint64 first = db.insertApiConfig(hash, kUrl, QStringLiteral("gpt-4o"), tts, stt);
    // Moves the first save back to second 1000, so that a second save which rewrote the creation
    // time would show up as the current time.
    db.customStatement(QStringLiteral("UPDATE api_configs SET created_at = 1000"));

    const qint64 second = db.insertApiConfig(hash + u' ', kUrl + u' ', QStringLiteral(" gpt-4o"),
                                             QStringLiteral(" ") + tts, stt + QStringLiteral(" "));

    const auto rows = allConfigs(db);
    QCOMPARE(rows.size(), size_t(1));
    QCOMPARE(rows.front().id, first);
    QCOMPARE(second, first);
    QCOMPARE(rows.front().createdAt.toSecsSinceEpoch(), qint64(1000));
}

void TestApiConfigs::differentConfigurationsAreSeparateRows_data()
{
    QTest::addColumn<QStringList>("other");  // key, url, model, tts, stt of the second save
    QTest::newRow("other key") << QStringList{"sk-other", kUrl, "gpt-4o", "tts-1", "whisper-1"};
    QTest::newRow("other url") << QStringList{"sk-test", "http://127.0.0.1:9/v1", "gpt-4o", "tts-1", "whisper-1"};
    QTest::newRow("other model") << QStringList{"sk-test", kUrl, "gpt-4o-mini", "tts-1", "whisper-1"};
    QTest::newRow("other synthesis model") << QStringList{"sk-test", kUrl, "gpt-4o", "tts-1-hd", "whisper-1"};
    QTest::newRow("synthesis model left out") << QStringList{"sk-test", kUrl, "gpt-4o", "", "whisper-1"};
    // The blank is trimmed to an absent model, which must not match the whisper-1 of the first
    // save.
    QTest::newRow("recognition model left out") << QStringList{"sk-test", kUrl, "gpt-4o", "tts-1", " "};
    // Model names are compared with their case: GPT-4o must not match the stored gpt-4o.
    QTest::newRow("model case") << QStringList{"sk-test", kUrl, "GPT-4o", "tts-1", "whisper-1"};
}

void TestApiConfigs::differentConfigurationsAreSeparateRows()
{
    QFETCH(QStringList, other);
    TempDatabase t;
    AppDatabase &db = *t.db;
    const qint64 first = db.insertApiConfig(PinHasher::hash(QStringLiteral("sk-test")), kUrl, QStringLiteral("gpt-4o"),
                                            QStringLiteral("tts-1"), QStringLiteral("whisper-1"));
    const qint64 second = db.insertApiConfig(PinHasher::hash(other[0]), other[1], other[2], other[3], other[4]);
    QVERIFY(second != first);
    QCOMPARE(allConfigs(db).size(), size_t(2));
}

void TestApiConfigs::watchOrderAndDeletion()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    const QString hash = PinHasher::hash(QStringLiteral("sk"));
    const qint64 b = db.insertApiConfig(hash, QStringLiteral("http://127.0.0.1:2"), QStringLiteral("m"), {}, {});
    const qint64 a = db.insertApiConfig(hash, QStringLiteral("http://127.0.0.1:1"), QStringLiteral("m"), {}, {});
    const qint64 old = db.insertApiConfig(hash, QStringLiteral("http://127.0.0.1:0"), QStringLiteral("m"), {}, {});
    // Order matters: this gives all three rows 2000, then the next statement moves one back to
    // 1000. The row made oldest has the lowest URL, so neither insertion order nor URL order alone
    // gives the expected list.
    db.customStatement(QStringLiteral("UPDATE api_configs SET created_at = 2000"));
    db.customStatement(QStringLiteral("UPDATE api_configs SET created_at = 1000 WHERE id = ?"), {old});

    std::vector<QList<qint64>> deliveries;
    auto watch = db.watchApiConfigs();
    auto sub = watch.listen([&](const std::vector<ApiConfig> &list) {
        QList<qint64> ids;
        for (const ApiConfig &c : list)
            ids << c.id;
        deliveries.push_back(ids);
    });
    // Runs pending events so that the first result has reached the list; the writes made before
    // listening add no delivery of their own.
    drainEvents();
    QCOMPARE(deliveries.size(), size_t(1));
    // Newest first; within one second by base URL.
    QCOMPARE(deliveries.back(), (QList<qint64>{a, b, old}));

    // This row keeps its real creation time, far later than second 2000, and so goes to the front
    // despite having the highest URL.
    const qint64 fresh = db.insertApiConfig(hash, QStringLiteral("http://127.0.0.1:3"), QStringLiteral("m"), {}, {});
    drainEvents();
    QCOMPARE(deliveries.size(), size_t(2));
    QCOMPARE(deliveries.back(), (QList<qint64>{fresh, a, b, old}));

    // The return value is the number of rows removed, so deleting the same id again, or an unknown
    // id, gives 0 and does not throw.
    QCOMPARE(db.deleteApiConfigById(a), 1);
    QCOMPARE(db.deleteApiConfigById(a), 0);
    QCOMPARE(db.deleteApiConfigById(9999), 0);
    drainEvents();
    QCOMPARE(deliveries.back(), (QList<qint64>{fresh, b, old}));
}

QTEST_GUILESS_MAIN(TestApiConfigs)
#include "tst_api_configs.moc"
