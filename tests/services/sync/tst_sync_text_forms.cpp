/*
 * Checks the text forms that sync data takes on its way to being hashed, sent or grouped: UTC
 * times, compact JSON, SHA-256 hex digests, wire envelopes and second-level chapter keys. Times
 * and chapter keys run as data tables, where the _data slot fills rows and the slot of the same
 * name fetches them one at a time. The other slots compare with fixed literals or with a digest
 * recomputed through QCryptographicHash, so a single changed byte in a text fails a test.
 */
#include "services/sync/session_crypto_service.h"
#include "services/sync/session_sync_service.h"
#include "services/sync/sync_text_forms.h"
#include "support/task_runner.h"

#include <QCryptographicHash>
#include <QTimeZone>
#include <QtTest>

class TestSyncTextForms : public QObject {
    Q_OBJECT
private slots:
    void timeText_data();
    void timeText();
    void jsonTextKeepsOrderAndEscapesMinimally();
    void hashes();
    void wireEnvelopeHashesTheTextNotTheBase64();
    void chapterKey_data();
    void chapterKey();
};

void TestSyncTextForms::timeText_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("expected");

    QTest::newRow("utc, whole second") << QDateTime(QDate(2025, 3, 1), QTime(8, 5, 9), Qt::UTC)
                                       << QStringLiteral("2025-03-01T08:05:09.000Z");
    QTest::newRow("milliseconds kept") << QDateTime(QDate(2025, 12, 31), QTime(23, 59, 59, 7), Qt::UTC)
                                       << QStringLiteral("2025-12-31T23:59:59.007Z");
    // 01:00 at UTC+8 is 17:00 UTC of the day before, and 2025 is not a leap year, so the date
    // falls back to 28 February.
    QTest::newRow("offset converted to UTC")
        << QDateTime(QDate(2025, 3, 1), QTime(1, 0, 0), QTimeZone(8 * 3600))
        << QStringLiteral("2025-02-28T17:00:00.000Z");
    // Without a zone argument fromSecsSinceEpoch gives a local time, so this row passes in other
    // time zones only if timeText converts to UTC.
    QTest::newRow("local time from the database")
        << QDateTime::fromSecsSinceEpoch(1'700'000'000) << QStringLiteral("2023-11-14T22:13:20.000Z");
}

void TestSyncTextForms::timeText()
{
    QFETCH(QDateTime, time);
    QFETCH(QString, expected);
    QCOMPARE(SyncTextForms::timeText(time), expected);
}

void TestSyncTextForms::jsonTextKeepsOrderAndEscapesMinimally()
{
    nlohmann::ordered_json map;
    // b goes in before a, so a dump with sorted keys would fail the comparison below.
    map["b"] = 1;
    // Quote, backslash and the control characters below 0x20 must come out escaped; the Chinese
    // text, the slash and 0x7f must pass through as they are.
    map["a"] = "x\"y\\z\n\t\x01 分数 / \x7f";
    map["c"] = nullptr;
    map["d"] = {true, false};
    // The same text as Python's json.dumps(separators=(",", ":"), ensure_ascii=False).
    QCOMPARE(SyncTextForms::jsonText(map),
             QString::fromUtf8("{\"b\":1,\"a\":\"x\\\"y\\\\z\\n\\t\\u0001 分数 / \x7f\",\"c\":null,\"d\":[true,false]}"));
    // A pinned digest: other key order, spacing or escaping gives a different hash for the same
    // data.
    QCOMPARE(SessionSyncService::_hashCanonicalJson(map),
             QStringLiteral("aa56c529867636081580ab712e1e2f3911a2cb20e0d1215966388e417774a634"));
}

void TestSyncTextForms::hashes()
{
    // The well-known SHA-256 of the three bytes abc, so the text is hashed as it stands, without
    // JSON quotes around it.
    QCOMPARE(SessionSyncService::_hashEnvelope(QStringLiteral("abc")),
             QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // UTF-8 bytes, not UTF-16.
    QCOMPARE(SyncTextForms::hashText(QStringLiteral("分")),
             QString::fromLatin1(QCryptographicHash::hash("\xe5\x88\x86", QCryptographicHash::Sha256).toHex()));
}

void TestSyncTextForms::wireEnvelopeHashesTheTextNotTheBase64()
{
    SessionCryptoService crypto;
    const X25519KeyPair pair = runTask(crypto.generateKeyPair());
    const EncryptedEnvelope envelope =
        runTask(crypto.encryptPayload({{"k", "v"}}, {RecipientPublicKey{5, pair.publicKey}}));
    const SyncTextForms::WireEnvelope wire = SyncTextForms::wireEnvelope(envelope);

    QVERIFY(wire.text.startsWith(QLatin1String("{\"version\":1,\"payload_nonce\":\"")));
    QCOMPARE(QByteArray::fromBase64(wire.base64.toLatin1()), wire.text.toUtf8());
    QCOMPARE(wire.hash,
             QString::fromLatin1(QCryptographicHash::hash(wire.text.toUtf8(), QCryptographicHash::Sha256).toHex()));
    QVERIFY(wire.hash != SyncTextForms::hashText(wire.base64));
    // The text must also be a complete envelope: parsed back, it opens for recipient 5 with the
    // pair it was sealed for.
    const auto opened = runTask(crypto.decryptEnvelope(
        EncryptedEnvelope::fromJson(nlohmann::json::parse(wire.text.toStdString())), 5, pair));
    QCOMPARE(opened.dump(), std::string("{\"k\":\"v\"}"));
}

void TestSyncTextForms::chapterKey_data()
{
    QTest::addColumn<QString>("kpKey");
    QTest::addColumn<QString>("chapter");

    QTest::newRow("three levels") << "3.2.1" << "3.2";
    // Letters after the leading digits are dropped but the zero stays: parts are cut as text, not
    // turned into numbers, which would give 12.4.
    QTest::newRow("digits then letters") << "12.04x" << "12.04";
    QTest::newRow("two levels") << "4.10" << "4.10";
    QTest::newRow("blanks around") << "  4.1.2  " << "4.1";
    QTest::newRow("negative first part") << "-1.2.5" << "-1.2";
    QTest::newRow("plus sign") << "+3.4.5" << "+3.4";
    QTest::newRow("blanks inside parts") << "3 . 2 .1" << "3.2";
    QTest::newRow("hexadecimal") << "0x1A.2.3" << "0x1A.2";
    QTest::newRow("bare 0x prefix") << "0x.2.3" << "0x.2.3";
    QTest::newRow("letters") << "a.b" << "a.b";
    QTest::newRow("one number") << "7" << "7";
    // If one of the first two parts is not a number, the key comes back whole, third part
    // included.
    QTest::newRow("second part not a number") << "1.x.3" << "1.x.3";
    QTest::newRow("blank") << "   " << "ungrouped";
    QTest::newRow("empty") << "" << "ungrouped";
    QTest::newRow("view state") << "__view_state__" << "ungrouped";
    QTest::newRow("non-ASCII digits") << "\u0663.\u0662.1" << "\u0663.\u0662.1";
}

void TestSyncTextForms::chapterKey()
{
    QFETCH(QString, kpKey);
    QFETCH(QString, chapter);
    QCOMPARE(SessionSyncService::_extractSecondLevelChapter(kpKey), chapter);
}

QTEST_GUILESS_MAIN(TestSyncTextForms)
#include "tst_sync_text_forms.moc"
