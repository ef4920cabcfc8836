/*
 * Tests encryption of log text for the signed-in user. Cases activate a LogCryptoService with a
 * password, a role and a user id, encrypt a text, then decrypt it as it is, after a change of user
 * or key, or after editing its payload. Encrypted text is the prefix enc:v1: followed by base64 of
 * a JSON object, which two helpers unpack and pack again so a case can alter one field. The
 * outcomes kept apart are the text itself, an empty optional for another owner's text, and
 * distinct exceptions for a missing user, a failed authentication and a malformed payload.
 */
#include "services/shell/log_crypto_service.h"

#include <QtTest>

#include <nlohmann/json.hpp>

#include <functional>

using ordered_json = nlohmann::ordered_json;

// Qt Test runs each private slot on a fresh call, and a slot ending in _data supplies the rows for
// the slot of the same name. Apart from the process-wide case, the cases build their own service
// objects, so no key passes from one to the next.
class TestLogCryptoService : public QObject {
    Q_OBJECT
private slots:
    void activationRefusals_data();
    void activationRefusals();
    void roundTripAndPayloadForm();
    void withoutActiveUser();
    void otherOwnersGiveNone_data();
    void otherOwnersGiveNone();
    void roleIsNormalised();
    void wrongKeyOrAlteredData_data();
    void wrongKeyOrAlteredData();
    void malformedPayloads_data();
    void malformedPayloads();
    void instanceIsProcessWide();
};

// Takes off the 7 characters of "enc:v1:" and parses the rest. The ordered JSON type keeps the
// fields in written order, which the check of the key list relies on.
static ordered_json payloadOf(const QString &encrypted)
{
    const QByteArray json = QByteArray::fromBase64(encrypted.mid(7).toLatin1());
    return ordered_json::parse(json.toStdString());
}

// Inverse of payloadOf, so an edited payload reaches decryption in the normal outer form and is
// judged by its fields alone.
static QString withPayload(const ordered_json &payload)
{
    return QStringLiteral("enc:v1:") + QString::fromLatin1(QByteArray::fromStdString(payload.dump()).toBase64());
}

void TestLogCryptoService::activationRefusals_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("role");
    QTest::addColumn<qint64>("userId");
    QTest::addColumn<QString>("message");
    // Checked in this order: id, role, password.
    QTest::newRow("zero id, all bad") << "" << " " << qint64(0) << "Log crypto activation requires a positive user id.";
    // Password and role are good here, so the id alone causes the refusal; the row above has all
    // three bad and shows that the id is named first.
    QTest::newRow("negative id") << "pw" << "student" << qint64(-3) << "Log crypto activation requires a positive user id.";
    QTest::newRow("blank role, blank password") << "  " << " \t" << qint64(4) << "Log crypto activation requires a user role.";
    QTest::newRow("blank password") << "   " << "student" << qint64(4)
                                    << "Log crypto activation requires non-empty user credentials.";
}

void TestLogCryptoService::activationRefusals()
{
    QFETCH(QString, password);
    QFETCH(QString, role);
    QFETCH(qint64, userId);
    QFETCH(QString, message);
    LogCryptoService crypto;
    // A user is active before the refused call, so the case can show that a refusal leaves the
    // earlier key and id in place instead of half replacing them.
    crypto.activate(QStringLiteral("earlier"), QStringLiteral("student"), 9);
    const QString before = crypto.encryptForCurrentUser(QStringLiteral("kept"));
    try {
        crypto.activate(password, role, userId);
        QFAIL("activation was not refused");
    } catch (const StateError &e) {
        QCOMPARE(e.message(), message);
    }
    // The earlier user stays active and can still read its text.
    QCOMPARE(crypto.activeUserId(), std::optional<qint64>(9));
    QCOMPARE(crypto.decryptForCurrentUser(before), std::optional<QString>("kept"));
}

void TestLogCryptoService::roundTripAndPayloadForm()
{
    LogCryptoService crypto;
    crypto.activate(QStringLiteral(" pass word "), QStringLiteral("student"), 12);
    const QString text = QStringLiteral("Prompt: 解一元二次方程 x² − 4 = 0 🙂");
    const QString a = crypto.encryptForCurrentUser(text);
    const QString b = crypto.encryptForCurrentUser(text);
    QVERIFY(a.startsWith("enc:v1:"));
    QVERIFY(a != b); // a fresh nonce each time
    QCOMPARE(crypto.decryptForCurrentUser(a), std::optional<QString>(text));
    QCOMPARE(crypto.decryptForCurrentUser(b), std::optional<QString>(text));

    const ordered_json p = payloadOf(a);
    QStringList keys;
    for (auto it = p.begin(); it != p.end(); ++it)
        keys << QString::fromStdString(it.key());
    // Order counts as well as presence: a field added, dropped or moved in the payload fails here.
    QCOMPARE(keys, (QStringList{"user_id", "role", "nonce", "ciphertext", "mac"}));
    QVERIFY(p["user_id"].is_number_integer());
    QCOMPARE(p["user_id"].get<int>(), 12);
    QCOMPARE(QString::fromStdString(p["role"]), QStringLiteral("student"));
    QCOMPARE(QByteArray::fromBase64(QByteArray::fromStdString(p["nonce"])).size(), 12);
    QCOMPARE(QByteArray::fromBase64(QByteArray::fromStdString(p["mac"])).size(), 16);
    // The ciphertext has the length of the UTF-8 bytes, with no padding and with the tag held
    // apart in mac. Character counts would not match: 解 is one QChar but three bytes.
    QCOMPARE(QByteArray::fromBase64(QByteArray::fromStdString(p["ciphertext"])).size(), text.toUtf8().size());
    QVERIFY(!a.contains(QStringLiteral("解")));

    // The same password for the same owner derives the same key again.
    LogCryptoService again;
    again.activate(QStringLiteral(" pass word "), QStringLiteral("student"), 12);
    QCOMPARE(again.decryptForCurrentUser(a), std::optional<QString>(text));

    // Empty text stays empty, without prefix or payload, and an absent value stays absent, so
    // callers can still tell the two apart.
    QCOMPARE(crypto.encryptForCurrentUser(QString()), QString());
    QCOMPARE(crypto.decryptForCurrentUser(QString()), std::optional<QString>(QString()));
    QCOMPARE(crypto.decryptForCurrentUser(std::nullopt), std::nullopt);
}

void TestLogCryptoService::withoutActiveUser()
{
    LogCryptoService owner;
    owner.activate(QStringLiteral("pw"), QStringLiteral("student"), 3);
    const QString encrypted = owner.encryptForCurrentUser(QStringLiteral("secret"));

    LogCryptoService crypto;
    // Empty text is returned before the check for a user, so it does not throw even though nobody
    // is active.
    QCOMPARE(crypto.encryptForCurrentUser(QString()), QString());
    try {
        crypto.encryptForCurrentUser(QStringLiteral("x"));
        QFAIL("encryption without a user");
    } catch (const StateError &e) {
        QCOMPARE(e.message(), QStringLiteral("Encrypted logging requires an authenticated user session."));
    }
    // Text without the prefix passes through unchanged and needs no user; only prefixed text asks
    // for a key, as the next call shows.
    QCOMPARE(crypto.decryptForCurrentUser(QStringLiteral("plain text")), std::optional<QString>("plain text"));
    try {
        crypto.decryptForCurrentUser(encrypted);
        QFAIL("decryption without a user");
    } catch (const StateError &e) {
        QCOMPARE(e.message(), QStringLiteral("Encrypted log access requested without active user credentials."));
    }

    // Signing out forgets the key.
    owner.clear();
    QVERIFY(!owner.isActive());
    QVERIFY_THROWS_EXCEPTION(StateError, owner.decryptForCurrentUser(encrypted));
}

void TestLogCryptoService::otherOwnersGiveNone_data()
{
    QTest::addColumn<qint64>("readerId");
    QTest::addColumn<QString>("readerRole");
    QTest::newRow("another user") << qint64(8) << "student";
    QTest::newRow("same user, another role") << qint64(7) << "teacher";
}

void TestLogCryptoService::otherOwnersGiveNone()
{
    QFETCH(qint64, readerId);
    QFETCH(QString, readerRole);
    LogCryptoService crypto;
    // The writer is user 7 as pending_teacher. The first row changes id and role, the second only
    // the role, so a user whose role changes no longer gets the earlier text. The password stays
    // the same throughout, and the result is an empty optional, not an exception.
    crypto.activate(QStringLiteral("pw"), QStringLiteral("pending_teacher"), 7);
    const QString encrypted = crypto.encryptForCurrentUser(QStringLiteral("mine"));
    crypto.activate(QStringLiteral("pw"), readerRole, readerId);
    QCOMPARE(crypto.decryptForCurrentUser(encrypted), std::nullopt);
}

void TestLogCryptoService::roleIsNormalised()
{
    LogCryptoService crypto;
    crypto.activate(QStringLiteral("pw"), QStringLiteral("  Teacher "), 5);
    QCOMPARE(crypto.activeRole(), std::optional<QString>("teacher"));
    const QString encrypted = crypto.encryptForCurrentUser(QStringLiteral("hello"));
    QCOMPARE(QString::fromStdString(payloadOf(encrypted)["role"]), QStringLiteral("teacher"));
    // A payload whose role is written differently still belongs to the teacher.
    ordered_json p = payloadOf(encrypted);
    // Ownership compares the trimmed, lower-cased role, so " TEACHER " matches teacher. Decryption
    // still succeeds, so the tag does not depend on how the role is spelt in the payload.
    p["role"] = " TEACHER ";
    QCOMPARE(crypto.decryptForCurrentUser(withPayload(p)), std::optional<QString>("hello"));
}

void TestLogCryptoService::wrongKeyOrAlteredData_data()
{
    // Either the word password or the name of the payload field to alter, used directly as the
    // JSON key.
    QTest::addColumn<QString>("change");
    QTest::newRow("password changed") << "password";
    QTest::newRow("ciphertext altered") << "ciphertext";
    QTest::newRow("tag altered") << "mac";
    QTest::newRow("nonce altered") << "nonce";
}

void TestLogCryptoService::wrongKeyOrAlteredData()
{
    QFETCH(QString, change);
    LogCryptoService crypto;
    crypto.activate(QStringLiteral("old password"), QStringLiteral("student"), 2);
    QString encrypted = crypto.encryptForCurrentUser(QStringLiteral("before the change"));
    if (change == "password") {
        // Id and role stay the same, so the ownership check passes and the wrong key shows up as a
        // failed authentication.
        crypto.activate(QStringLiteral("new password"), QStringLiteral("student"), 2);
    } else {
        ordered_json p = payloadOf(encrypted);
        QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(p[change.toStdString()]));
        // Flipping one bit keeps the length and the base64 valid, so the field still decodes and
        // only authentication can refuse it.
        bytes[0] = char(bytes[0] ^ 0x01);
        p[change.toStdString()] = bytes.toBase64().toStdString();
        encrypted = withPayload(p);
    }
    QVERIFY_THROWS_EXCEPTION(CipherAuthenticationError, crypto.decryptForCurrentUser(encrypted));
}

void TestLogCryptoService::malformedPayloads_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message"); // empty: a format error
    QTest::newRow("blank") << "blank" << "Encrypted log payload is empty.";
    QTest::newRow("not base64") << "notBase64" << "";
    QTest::newRow("not JSON") << "notJson" << "";
    QTest::newRow("JSON array") << "array" << "Encrypted log payload has invalid format.";
    QTest::newRow("no user id") << "noUser" << "Encrypted log payload is missing ownership metadata.";
    QTest::newRow("user id zero") << "zeroUser" << "Encrypted log payload is missing ownership metadata.";
    // The text "4" equals the active id in value, yet only a JSON number counts as an owner.
    QTest::newRow("user id as text") << "textUser" << "Encrypted log payload is missing ownership metadata.";
    QTest::newRow("blank role") << "blankRole" << "Encrypted log payload is missing ownership metadata.";
    QTest::newRow("no mac") << "noMac" << "Encrypted log payload is incomplete.";
    QTest::newRow("empty nonce") << "emptyNonce" << "Encrypted log payload is incomplete.";
}

void TestLogCryptoService::malformedPayloads()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    LogCryptoService crypto;
    // Same id and role as the payload below, so without the edit it would decrypt, and each
    // refusal comes from the one change made.
    crypto.activate(QStringLiteral("pw"), QStringLiteral("student"), 4);
    ordered_json p = payloadOf(crypto.encryptForCurrentUser(QStringLiteral("x")));
    QString text;
    if (kind == "blank")
        text = QStringLiteral("enc:v1:   ");
    else if (kind == "notBase64")
        text = QStringLiteral("enc:v1:@@not*base64@@");
    else if (kind == "notJson")
        text = QStringLiteral("enc:v1:") + QString::fromLatin1(QByteArray("{user_id:").toBase64());
    else if (kind == "array")
        text = withPayload(ordered_json::array({1, 2}));
    else {
        // A row's kind matches at most one of these tests, so each payload carries a single
        // defect.
        if (kind == "noUser")
            p.erase("user_id");
        if (kind == "zeroUser")
            p["user_id"] = 0;
        if (kind == "textUser")
            p["user_id"] = "4";
        if (kind == "blankRole")
            p["role"] = "  ";
        if (kind == "noMac")
            p.erase("mac");
        if (kind == "emptyNonce")
            p["nonce"] = "";
        text = withPayload(p);
    }
    try {
        crypto.decryptForCurrentUser(text);
        QFAIL("a malformed payload was accepted");
    } catch (const StateError &e) {
        QCOMPARE(e.message(), message);
    } catch (const FormatException &) {
        // Reached for bad base64 or bad JSON, whose rows have an empty message. A row that expects
        // a StateError text fails here, and a StateError in a format row fails the comparison
        // above.
        QVERIFY2(message.isEmpty(), "a format error where a state error was due");
    }
}

void TestLogCryptoService::instanceIsProcessWide()
{
    LogCryptoService::instance().activate(QStringLiteral("pw"), QStringLiteral("admin"), 1);
    QCOMPARE(&LogCryptoService::instance(), &LogCryptoService::instance());
    QVERIFY(LogCryptoService::instance().isActive());
    // The shared instance outlives this case, so the key is dropped before the case ends.
    LogCryptoService::instance().clear();
    QVERIFY(!LogCryptoService::instance().isActive());
}

// Runs without a GUI application, since nothing here needs a window.
QTEST_GUILESS_MAIN(TestLogCryptoService)
#include "tst_log_crypto_service.moc"
