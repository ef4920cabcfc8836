/*
 * Exercises a service that encrypts one JSON payload for several recipients, each of whom opens it
 * with an X25519 key pair. Two key pairs are made in initTestCase, which Qt Test runs before the
 * other slots, and most tests use them. Tests drive the service's asynchronous calls through
 * runTask, which hands back the result or lets the failure through as an exception. The tests
 * cover round trips, the JSON form of the envelope, refused input and altered bytes. The last one
 * exchanges envelopes with a Python tool in both directions.
 */
#include "core/json_fields.h"
#include "services/shell/log_crypto_service.h"
#include "services/sync/session_crypto_service.h"
#include "support/python_tool.h"
#include "support/task_runner.h"

#include <QtTest>

namespace {
// The ordered type keeps the keys as written, session_sync_id first. A plain nlohmann::json would
// sort messages to the front, and the comparison of dump() texts would no longer show that order
// survives encryption. The title has characters outside ASCII, so multi-byte UTF-8 passes through
// as well.
nlohmann::ordered_json payload()
{
    return nlohmann::ordered_json::parse(R"({"session_sync_id":"s-1","title":"分数 & fractions","messages":[1,2,3]})");
}

// QByteArray::fromBase64 skips characters outside the alphabet instead of failing, so the length
// checks built on this count only what was decoded.
QByteArray b64(const QString &text) { return QByteArray::fromBase64(text.toLatin1()); }

// The base64 text with one bit of its decoded byte `index` flipped.
QString alter(const QString &base64, int index)
{
    QByteArray bytes = b64(base64);
    // The index must lie inside the decoded bytes. XOR with 1 changes whatever value is there, for
    // example 0x41 becomes 0x40, so the result differs from the input.
    bytes[index] = char(bytes[index] ^ 0x01);
    return QString::fromLatin1(bytes.toBase64());
}
} // namespace

class TestSessionCryptoService : public QObject {
    Q_OBJECT
    SessionCryptoService crypto;
    // Written once in initTestCase and only read afterwards, so the tests can run in another order
    // or singly.
    X25519KeyPair teacher;
    X25519KeyPair student;
private slots:
    void initTestCase();
    void roundTripForTwoRecipients();
    void freshRandomnessEachTime();
    void jsonFormAndLengths();
    void refusals_data();
    void refusals();
    void alteredBytesFailAuthentication_data();
    void alteredBytesFailAuthentication();
    void readingRules();
    void lowOrderKeysAreRefused();
    void keyPairs();
    void interoperatesWithPython();
};

void TestSessionCryptoService::initTestCase()
{
    teacher = runTask(crypto.generateKeyPair());
    student = runTask(crypto.generateKeyPair());
}

void TestSessionCryptoService::roundTripForTwoRecipients()
{
    // The entries keep the order of this list: index 0 is user 5 and index 1 is user 9, which the
    // checks below rely on.
    const EncryptedEnvelope envelope = runTask(
        crypto.encryptPayload(payload(), {{5, teacher.publicKey}, {9, student.publicKey}}));
    QCOMPARE(envelope.recipients.size(), 2);
    QCOMPARE(envelope.recipients[0].userId, qint64(5));
    QCOMPARE(envelope.recipients[1].userId, qint64(9));
    // One ephemeral key or nonce shared by both entries would still decrypt, so the round trip
    // alone would not notice it. Only these comparisons do.
    QVERIFY(envelope.recipients[0].ephemeralPublicKey != envelope.recipients[1].ephemeralPublicKey);
    QVERIFY(envelope.recipients[0].wrapNonce != envelope.recipients[1].wrapNonce);
    QCOMPARE(runTask(crypto.decryptEnvelope(envelope, 5, teacher)), payload());
    QCOMPARE(runTask(crypto.decryptEnvelope(envelope, 9, student)), payload());
    // The key order of the payload is kept.
    QCOMPARE(runTask(crypto.decryptEnvelope(envelope, 9, student)).dump(), payload().dump());

    // Another user's key on a recipient's entry does not open it.
    QVERIFY_THROWS_EXCEPTION(CipherAuthenticationError, runTask(crypto.decryptEnvelope(envelope, 5, student)));

    // With two entries of one user the first counts.
    EncryptedEnvelope twice = envelope;
    // Entry 1 was wrapped for the student, so after this both entries name user 5 but need
    // different keys. The teacher's key opens entry 0. The student's key would fit entry 1, yet
    // the call fails, because the search ends at the first match and no later entry is tried.
    twice.recipients[1].userId = 5;
    QCOMPARE(runTask(crypto.decryptEnvelope(twice, 5, teacher)), payload());
    QVERIFY_THROWS_EXCEPTION(CipherAuthenticationError, runTask(crypto.decryptEnvelope(twice, 5, student)));
}

void TestSessionCryptoService::freshRandomnessEachTime()
{
    // Payload and recipient are the same in both calls, so the differences checked below can come
    // only from newly drawn random values.
    const auto a = runTask(crypto.encryptPayload(payload(), {{5, teacher.publicKey}}));
    const auto b = runTask(crypto.encryptPayload(payload(), {{5, teacher.publicKey}}));
    QVERIFY(a.payloadNonce != b.payloadNonce);
    QVERIFY(a.payloadCiphertext != b.payloadCiphertext);
    QVERIFY(a.recipients[0].ephemeralPublicKey != b.recipients[0].ephemeralPublicKey);
    QVERIFY(a.recipients[0].wrapCiphertext != b.recipients[0].wrapCiphertext);
}

void TestSessionCryptoService::jsonFormAndLengths()
{
    nlohmann::ordered_json hundred;
    hundred["t"] = std::string(92, 'x'); // {"t":"…"} is 100 bytes
    QCOMPARE(hundred.dump().size(), size_t(100));
    const auto envelope = runTask(crypto.encryptPayload(hundred, {{5, teacher.publicKey}, {9, student.publicKey}}));
    const std::string text = envelope.toJson().dump();
    // Checked on the raw text, because parsing would hide added spaces or a version written as
    // 1.0.
    const QString start = QStringLiteral("{\"version\":1,\"payload_nonce\":\"");
    QVERIFY(QString::fromStdString(text).startsWith(start));
    // Parsed into the ordered type so that items() runs in the order of the text. A sorting type
    // would make the key comparison pass or fail regardless of how the envelope was written.
    const auto parsed = nlohmann::ordered_json::parse(text);
    QStringList keys;
    for (const auto &[key, value] : parsed.items())
        keys << QString::fromStdString(key);
    QCOMPARE(keys, QStringList({"version", "payload_nonce", "payload_ciphertext", "payload_mac", "recipients"}));
    QStringList entryKeys;
    for (const auto &[key, value] : parsed["recipients"][0].items())
        entryKeys << QString::fromStdString(key);
    QCOMPARE(entryKeys, QStringList({"user_id", "ephemeral_public_key", "wrap_nonce", "wrap_ciphertext", "wrap_mac"}));

    // The ciphertext is exactly as long as the plaintext. 100 is not a multiple of 16, so a mode
    // that pads to whole blocks would give 112 here, and a tag appended to the ciphertext would
    // give 116. The tag travels apart, in the mac field.
    QCOMPARE(b64(envelope.payloadCiphertext).size(), 100);
    QCOMPARE(b64(envelope.payloadMac).size(), 16);
    QCOMPARE(b64(envelope.payloadNonce).size(), 12);
    for (const auto &r : envelope.recipients) {
        QCOMPARE(b64(r.wrapCiphertext).size(), 32);
        QCOMPARE(b64(r.wrapMac).size(), 16);
        QCOMPARE(b64(r.wrapNonce).size(), 12);
        // 32 bytes encode to 44 characters ending in one '=', which is why padding can be tested
        // on this field. The 12-byte nonces encode to 16 characters without any.
        QCOMPARE(b64(r.ephemeralPublicKey).size(), 32);
        // Standard alphabet with padding.
        QVERIFY(r.ephemeralPublicKey.endsWith(u'='));
    }
    // The JSON form reads back as the same envelope.
    const auto back = EncryptedEnvelope::fromJson(nlohmann::json::parse(text));
    // The text was read through plain json, which sorts its keys, and still comes out equal. The
    // order is therefore laid down by toJson() and not carried over from the input.
    QCOMPARE(back.toJson().dump(), text);
}

void TestSessionCryptoService::refusals_data()
{
    QTest::addColumn<QString>("recipients"); // "id:key" with key teacher / empty / short
    QTest::addColumn<QString>("error");      // state:<text> or argument
    QTest::newRow("empty list") << "" << "state:Recipients required.";
    // The first entry is valid, so this row shows that later entries are checked too.
    QTest::newRow("second recipient id 0") << "5:teacher,0:student" << "state:Recipient user id invalid.";
    // Both the id and the key are bad. The expected text fixes the order of the checks: the id
    // comes first.
    QTest::newRow("negative id before its empty key") << "-1:empty" << "state:Recipient user id invalid.";
    QTest::newRow("empty public key") << "5:empty" << "argument";
    QTest::newRow("short public key") << "5:short" << "argument";
}

void TestSessionCryptoService::refusals()
{
    QFETCH(QString, recipients);
    QFETCH(QString, error);
    QList<RecipientPublicKey> list;
    // SkipEmptyParts turns the blank row into an empty list. Without it split would give one blank
    // part, read as user id 0, and the row would meet the id error instead of the one for missing
    // recipients.
    for (const QString &r : recipients.split(u',', Qt::SkipEmptyParts)) {
        const QString name = r.section(u':', 1);
        // "short" is one byte less than the 32 a key needs. The last case, reached by "empty",
        // takes what decodePublicKey gives for a null string. That call stands outside the try
        // block, so an exception from it would not pass for the expected refusal.
        const QByteArray key = name == QLatin1String("teacher") ? teacher.publicKey
            : name == QLatin1String("student")                  ? student.publicKey
            : name == QLatin1String("short")                    ? QByteArray(31, 'k')
                                                                : crypto.decodePublicKey(QString());
        list.append({r.section(u':', 0, 0).toLongLong(), key});
    }
    // A bad list or id arrives as StateError with a text, a key of the wrong length as
    // CryptoArgumentError. Both are turned into the notation of the error column, and an exception
    // of another type fails the test.
    try {
        runTask(crypto.encryptPayload(payload(), list));
        QFAIL("no failure");
    } catch (const StateError &e) {
        QCOMPARE(QStringLiteral("state:") + e.message(), error);
    } catch (const CryptoArgumentError &) {
        QCOMPARE(QStringLiteral("argument"), error);
    }
}

void TestSessionCryptoService::alteredBytesFailAuthentication_data()
{
    QTest::addColumn<QString>("field");
    QTest::newRow("payload ciphertext") << "payload_ciphertext";
    QTest::newRow("payload mac") << "payload_mac";
    QTest::newRow("wrap mac") << "wrap_mac";
    QTest::newRow("wrap ciphertext") << "wrap_ciphertext";
    QTest::newRow("payload nonce") << "payload_nonce";
}

void TestSessionCryptoService::alteredBytesFailAuthentication()
{
    QFETCH(QString, field);
    EncryptedEnvelope envelope = runTask(crypto.encryptPayload(payload(), {{5, teacher.publicKey}}));
    // The indexes stay within the decoded lengths. 15 is the last byte of a 16-byte tag and 31 the
    // last of the 32 wrapped bytes, so a comparison that stopped early would be noticed. The final
    // branch serves wrap_ciphertext and would also catch a field name added to the data without a
    // branch of its own.
    if (field == QLatin1String("payload_ciphertext"))
        envelope.payloadCiphertext = alter(envelope.payloadCiphertext, 3);
    else if (field == QLatin1String("payload_mac"))
        envelope.payloadMac = alter(envelope.payloadMac, 15);
    else if (field == QLatin1String("payload_nonce"))
        envelope.payloadNonce = alter(envelope.payloadNonce, 0);
    else if (field == QLatin1String("wrap_mac"))
        envelope.recipients[0].wrapMac = alter(envelope.recipients[0].wrapMac, 0);
    else
        envelope.recipients[0].wrapCiphertext = alter(envelope.recipients[0].wrapCiphertext, 31);
    QVERIFY_THROWS_EXCEPTION(CipherAuthenticationError, runTask(crypto.decryptEnvelope(envelope, 5, teacher)));
}

void TestSessionCryptoService::readingRules()
{
    const auto sealed = runTask(crypto.encryptPayload(payload(), {{5, teacher.publicKey}}));
    nlohmann::json json = nlohmann::json::parse(sealed.toJson().dump());

    json.erase("version");
    QCOMPARE(EncryptedEnvelope::fromJson(json).version, qint64(1));
    json["version"] = 2; // decrypted like any other
    QCOMPARE(runTask(crypto.decryptEnvelope(EncryptedEnvelope::fromJson(json), 5, teacher)), payload());
    // Cut toward zero, not rounded: 1.9 reads as 1, where rounding would give 2.
    json["version"] = 1.9;
    QCOMPARE(EncryptedEnvelope::fromJson(json).version, qint64(1));

    // From here on each case edits its own copy. The copies carry version 1.9 from above, which
    // has no influence on the results below.
    nlohmann::json notArray = json;
    // The nested braces build the object {"user_id":5}, since nlohmann::json takes a list of pairs
    // that start with a string for an object. Recipients that are not an array read as an empty
    // list, and the failure comes only when someone tries to decrypt.
    notArray["recipients"] = {{"user_id", 5}};
    QVERIFY(EncryptedEnvelope::fromJson(notArray).recipients.isEmpty());
    try {
        runTask(crypto.decryptEnvelope(EncryptedEnvelope::fromJson(notArray), 5, teacher));
        QFAIL("opened without recipients");
    } catch (const StateError &e) {
        QCOMPARE(e.message(), QStringLiteral("Recipient entry not found."));
    }
    nlohmann::json mixed = json;
    // The 3 and the null are passed over without an error, which leaves one recipient of the three
    // elements.
    mixed["recipients"] = nlohmann::json::array({3, json["recipients"][0], nullptr});
    QCOMPARE(EncryptedEnvelope::fromJson(mixed).recipients.size(), 1);
    nlohmann::json blankEntry = json;
    // Unlike a number or null, an empty object stays in the list, with id 0 and blank texts.
    blankEntry["recipients"] = nlohmann::json::array({nlohmann::json::object()});
    QCOMPARE(EncryptedEnvelope::fromJson(blankEntry).recipients[0].userId, qint64(0));
    QCOMPARE(EncryptedEnvelope::fromJson(blankEntry).recipients[0].wrapMac, QString());

    nlohmann::json wrongType = json;
    // A missing field takes its default, but one of the wrong type is refused. The text "5" is not
    // converted to the number 5 either.
    wrongType["payload_mac"] = 5;
    QVERIFY_THROWS_EXCEPTION(JsonTypeError, EncryptedEnvelope::fromJson(wrongType));
    wrongType = json;
    wrongType["recipients"][0]["user_id"] = "5";
    QVERIFY_THROWS_EXCEPTION(JsonTypeError, EncryptedEnvelope::fromJson(wrongType));

    nlohmann::json badBase64 = json;
    badBase64["payload_nonce"] = "***";
    QVERIFY_THROWS_EXCEPTION(FormatException, runTask(crypto.decryptEnvelope(EncryptedEnvelope::fromJson(badBase64), 5, teacher)));

    // A payload that is an array, or not UTF-8, is refused after opening.
    QString error;
    // The tool seals for user 5 with the teacher's real key, so decryption itself succeeds and the
    // refusal can come only from the payload being an array.
    const QString pub = QString::fromLatin1(teacher.publicKey.toBase64());
    const QString arrayEnvelope = runEnvelopeTool({QStringLiteral("seal"), QStringLiteral("[1,2]"), QStringLiteral("5:") + pub}, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    try {
        runTask(crypto.decryptEnvelope(EncryptedEnvelope::fromJson(nlohmann::json::parse(arrayEnvelope.toStdString())), 5, teacher));
        QFAIL("array accepted");
    } catch (const StateError &e) {
        QCOMPARE(e.message(), QStringLiteral("Payload is not a JSON object."));
    }
}

void TestSessionCryptoService::lowOrderKeysAreRefused()
{
    // u = 1 has small order: the shared secret would be all zero.
    QByteArray one(32, '\0');
    // X25519 reads keys as little-endian numbers, so a 1 in byte 0 means u = 1. The key has the
    // right length and passes that check. It is refused as a StateError, not as the argument error
    // that a 31-byte key gets.
    one[0] = 1;
    try {
        runTask(crypto.encryptPayload(payload(), {{5, one}}));
        QFAIL("encrypted for a small-order key");
    } catch (const StateError &e) {
        QCOMPARE(e.message(), QStringLiteral("Recipient public key invalid."));
    }
    EncryptedEnvelope envelope = runTask(crypto.encryptPayload(payload(), {{5, teacher.publicKey}}));
    // u = 0 has small order as well, so the agreement yields zeros with any private key. This time
    // the bad key sits in the received envelope, and decryption reports it with a message of its
    // own.
    envelope.recipients[0].ephemeralPublicKey = QString::fromLatin1(QByteArray(32, '\0').toBase64());
    try {
        runTask(crypto.decryptEnvelope(envelope, 5, teacher));
        QFAIL("opened with a small-order ephemeral key");
    } catch (const StateError &e) {
        QCOMPARE(e.message(), QStringLiteral("Envelope key agreement failed."));
    }
}

void TestSessionCryptoService::keyPairs()
{
    const X25519KeyPair pair = runTask(crypto.generateKeyPair());
    QCOMPARE(pair.privateKey.size(), 32);
    QCOMPARE(pair.publicKey.size(), 32);
    // The private key is stored already clamped as X25519 requires: the low three bits of byte 0
    // are clear and the top two bits of byte 31 are 01. A random last byte 0xff, for example,
    // becomes 0x7f, and 0x7f & 0xc0 is 0x40.
    QCOMPARE(uchar(pair.privateKey[0]) & 7, 0);
    QCOMPARE(uchar(pair.privateKey[31]) & 0xc0, 0x40);
    const QString encoded = runTask(crypto.encodePrivateKey(pair));
    QCOMPARE(QByteArray::fromBase64(encoded.toLatin1()), pair.privateKey);
    const X25519KeyPair back =
        runTask(crypto.decodePrivateKey(QString::fromLatin1(pair.publicKey.toBase64()), encoded));
    QCOMPARE(back.privateKey, pair.privateKey);
    QCOMPARE(back.publicKey, pair.publicKey);
    // The malformed text is in the public key's place while the private one is good, so the public
    // part is decoded strictly too. QByteArray::fromBase64 would merely skip such characters.
    QVERIFY_THROWS_EXCEPTION(FormatException, runTask(crypto.decodePrivateKey(QStringLiteral("@@"), encoded)));
    QCOMPARE(crypto._randomBytes(12).size(), 12);
    QVERIFY(crypto._randomBytes(32) != crypto._randomBytes(32));
}

void TestSessionCryptoService::interoperatesWithPython()
{
    QString error;
    // Made here, opened there, for each recipient.
    const auto envelope = runTask(crypto.encryptPayload(payload(), {{5, teacher.publicKey}, {9, student.publicKey}}));
    const QString text = QString::fromStdString(envelope.toJson().dump());
    // The tool gets the private key and the user id, so it has to find the right entry as well as
    // open it.
    for (const auto &[id, pair] : {std::pair{5, teacher}, std::pair{9, student}}) {
        const QString opened = runEnvelopeTool(
            {QStringLiteral("open"), text, QString::number(id), QString::fromLatin1(pair.privateKey.toBase64())}, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(nlohmann::ordered_json::parse(opened.toStdString()), payload());
    }

    // Made there (with a key pair of its own), opened here.
    const auto keys = nlohmann::json::parse(runEnvelopeTool({QStringLiteral("keygen")}, &error).toStdString());
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const X25519KeyPair theirs = runTask(crypto.decodePrivateKey(QString::fromStdString(keys["public_key"]),
                                                                 QString::fromStdString(keys["private_key"])));
    // Sealed for the teacher's pair made here and for the tool's own pair. Opening as user 4
    // therefore also shows that a private key generated by the tool works after decodePrivateKey.
    const QString sealed = runEnvelopeTool({QStringLiteral("seal"), QString::fromStdString(payload().dump()),
                                            QStringLiteral("3:") + QString::fromLatin1(teacher.publicKey.toBase64()),
                                            QStringLiteral("4:") + QString::fromStdString(keys["public_key"])},
                                           &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const auto fromPython = EncryptedEnvelope::fromJson(nlohmann::json::parse(sealed.toStdString()));
    QCOMPARE(runTask(crypto.decryptEnvelope(fromPython, 3, teacher)), payload());
    QCOMPARE(runTask(crypto.decryptEnvelope(fromPython, 4, theirs)), payload());
}

QTEST_GUILESS_MAIN(TestSessionCryptoService)
#include "tst_session_crypto_service.moc"
