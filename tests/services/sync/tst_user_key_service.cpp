/*
 * Runs UserKeyService against a fake backend to check how a user's X25519 key pair is made,
 * stored, published and recovered. ensureUserKeyPair first looks for a complete pair in the
 * machine's secure store, then for a password-protected copy on the server, and makes a new pair
 * only if neither exists; on success the outcome is uploaded as a freshly sealed copy. Several
 * Machine objects can share one server, which is how recovery on a second installation is played
 * through. The remaining tests fix the JSON form of the protected copy and exchange copies with a
 * Python tool.
 */
#include "core/json_fields.h"
#include "services/shell/log_crypto_service.h"
#include "services/shell/secure_storage_service.h"
#include "services/sync/session_crypto_service.h"
#include "services/sync/session_sync_api_service.h"
#include "services/sync/user_key_service.h"
#include "support/fake_backend_server.h"
#include "support/fake_key_holder.h"
#include "support/python_tool.h"
#include "support/task_runner.h"

#include <QtTest>

namespace {
// The spaces, one of them at the end, and the non-ASCII characters are deliberate test input:
// trimming the password or encoding it differently on one side would derive another key, and
// copies exchanged with the Python tool would not open.
const QString kPassword = QStringLiteral("correct horse 电池 ");

// One machine: its own secure-store file and clients, signed in to the
// shared stand-in as the given user.
struct Machine {
    // Declared first because api and keys are built from the service inside it. Members are
    // constructed in this order and destroyed in reverse, so the storage outlives both.
    TempSecureStorage storage;
    SessionSyncApiService api;
    SessionCryptoService crypto;
    UserKeyService keys;

    Machine(FakeBackendServer &server, qint64 userId)
        : api(*storage.service, server.baseUrl()), keys(*storage.service, api, crypto)
    {
        // The tokens go into this machine's own store, the same one api was built on, so two
        // machines can be signed in as one user and still share nothing but the server.
        const auto [access, refresh] = server.issueTokens(userId);
        runTask(storage.service->writeAuthTokens(QString::fromStdString(access), QString::fromStdString(refresh)));
    }
    std::optional<QString> privateEntry(qint64 id) { return runTask(storage.service->readUserPrivateKey(id)); }
    std::optional<QString> publicEntry(qint64 id) { return runTask(storage.service->readUserPublicKey(id)); }
};

int count(const FakeBackendServer &server, const std::string &method, const std::string &path)
{
    int n = 0;
    // Each comparison yields 0 or 1, so the sum is the number of requests with exactly this method
    // and path.
    for (const auto &r : server.requests())
        n += r.method == method && r.path == path;
    return n;
}

QString b64(const QByteArray &bytes) { return QString::fromLatin1(bytes.toBase64()); }

// A server record holding `pair` protected by `password`, with the copy's
// JSON edited by `edit`.
nlohmann::ordered_json serverRecord(SessionCryptoService &crypto, const X25519KeyPair &pair, const QString &password,
                                    const std::function<void(nlohmann::ordered_json &)> &edit = {})
{
    // The edit is made on the JSON object before it is dumped, because enc_private_key holds the
    // copy as a JSON text, not as a nested object.
    nlohmann::ordered_json copy = runTask(crypto.encryptPrivateKey(pair, password)).toJson();
    if (edit)
        edit(copy);
    // Only kdf_salt follows the edited copy. The count and the algorithm are fixed here, so a copy
    // with another count disagrees with its record, which shows which of the two is used.
    return {{"public_key", b64(pair.publicKey).toStdString()},
            {"enc_private_key", copy.dump()},
            {"kdf_salt", copy.value("salt", "")},
            {"kdf_iterations", 120000},
            {"kdf_algorithm", "PBKDF2-HMAC-SHA256"}};
}
} // namespace

class TestUserKeyService : public QObject {
    Q_OBJECT
private slots:
    void firstSignInMakesAndPublishesAPair();
    void storedPairIsReusedWithoutReading();
    void incompleteLocalPairCountsAsNone_data();
    void incompleteLocalPairCountsAsNone();
    void serverCopies_data();
    void serverCopies();
    void foreignPublicKeysAreReplacedByTheComputedOne();
    void secondMachineRecoversThePair();
    void copyFormAndLengths();
    void copyInteroperatesWithPython();
    void failedUploadKeepsNothingNew();
};

void TestUserKeyService::firstSignInMakesAndPublishesAPair()
{
    FakeBackendServer server;
    const qint64 id = server.addAccount("amy", "pw", "student");
    Machine m(server, id);
    const X25519KeyPair pair = runTask(m.keys.ensureUserKeyPair(kPassword, id));

    // A new account has no record, so the one read finds nothing and the one upload publishes the
    // pair just made.
    QCOMPARE(count(server, "GET", "/api/keys/self"), 1);
    QCOMPARE(count(server, "POST", "/api/keys/self"), 1);
    const auto record = server.keyRecord(id);
    QVERIFY(record);
    QCOMPARE(QString::fromStdString((*record)["public_key"]), b64(pair.publicKey));
    QCOMPARE((*record)["kdf_iterations"].get<int>(), 120000);
    QCOMPARE((*record)["kdf_algorithm"].get<std::string>(), std::string("PBKDF2-HMAC-SHA256"));
    const auto copy = nlohmann::json::parse((*record)["enc_private_key"].get<std::string>());
    // The salt is held twice, once in the record and once inside the protected copy, and both must
    // agree.
    QCOMPARE((*record)["kdf_salt"], copy["salt"]);
    QCOMPARE(m.privateEntry(id), std::optional<QString>(b64(pair.privateKey)));
    QCOMPARE(m.publicEntry(id), std::optional<QString>(b64(pair.publicKey)));
    // The stored pair is what a sync run loads.
    const auto loaded = runTask(m.keys._loadLocalKeyPair(id));
    QVERIFY(loaded);
    QCOMPARE(loaded->privateKey, pair.privateKey);
}

void TestUserKeyService::storedPairIsReusedWithoutReading()
{
    FakeBackendServer server;
    const qint64 id = server.addAccount("amy", "pw", "student");
    Machine m(server, id);
    const X25519KeyPair first = runTask(m.keys.ensureUserKeyPair(kPassword, id));
    const auto before = server.requests().size();
    const auto firstCopy = server.keyRecord(id);

    const X25519KeyPair again = runTask(m.keys.ensureUserKeyPair(kPassword, id));
    QCOMPARE(again.privateKey, first.privateKey);
    const auto requests = server.requests();
    // Exactly one more request, and it is the upload: a complete local pair makes the read
    // needless, but its copy is still published again at each call.
    QCOMPARE(requests.size(), before + 1);
    QCOMPARE(requests.back().method, std::string("POST"));
    QCOMPARE(requests.back().path, std::string("/api/keys/self"));
    // A fresh copy: new salt and nonce, same key.
    const auto a = nlohmann::json::parse((*firstCopy)["enc_private_key"].get<std::string>());
    const auto b = nlohmann::json::parse((*server.keyRecord(id))["enc_private_key"].get<std::string>());
    QVERIFY(a["salt"] != b["salt"]);
    QVERIFY(a["nonce"] != b["nonce"]);
    QCOMPARE(m.privateEntry(id), std::optional<QString>(b64(first.privateKey)));
}

void TestUserKeyService::incompleteLocalPairCountsAsNone_data()
{
    QTest::addColumn<QString>("privateEntry");
    QTest::addColumn<QString>("publicEntry");
    QTest::newRow("no public entry") << "key" << "<none>";
    QTest::newRow("blank public entry") << "key" << "   ";
    QTest::newRow("no private entry") << "<none>" << "key";
}

void TestUserKeyService::incompleteLocalPairCountsAsNone()
{
    QFETCH(QString, privateEntry);
    QFETCH(QString, publicEntry);
    FakeBackendServer server;
    const qint64 id = server.addAccount("amy", "pw", "student");
    Machine m(server, id);
    const X25519KeyPair old = runTask(m.crypto.generateKeyPair());
    if (privateEntry != QLatin1String("<none>"))
        runTask(m.storage.service->writeUserPrivateKey(id, b64(old.privateKey)));
    if (publicEntry != QLatin1String("<none>"))
        runTask(m.storage.service->writeUserPublicKey(id, publicEntry == QLatin1String("key") ? b64(old.publicKey) : publicEntry));
    // Half a pair must read as no pair at all, even where the private key that is left would be
    // usable.
    QVERIFY(!runTask(m.keys._loadLocalKeyPair(id)));

    // The backend is asked, and a new pair replaces both entries.
    const X25519KeyPair pair = runTask(m.keys.ensureUserKeyPair(kPassword, id));
    QCOMPARE(count(server, "GET", "/api/keys/self"), 1);
    // The server has no record either, so the old private key is not carried over: a new pair is
    // made and overwrites whatever half was there.
    QVERIFY(pair.privateKey != old.privateKey);
    QCOMPARE(m.privateEntry(id), std::optional<QString>(b64(pair.privateKey)));
    QCOMPARE(m.publicEntry(id), std::optional<QString>(b64(pair.publicKey)));
}

void TestUserKeyService::serverCopies_data()
{
    // Names one change to the server's copy; an empty text leaves the copy intact.
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("outcome"); // recovered, new, or the failure

    QTest::newRow("120,000 iterations") << "" << kPassword << "recovered";
    // The copy is sealed with 1000 iterations while its record says 120000. It opens only if the
    // count inside the copy is used for the derivation.
    QTest::newRow("1000 iterations, its own count") << "iterations=1000" << kPassword << "recovered";
    // Only the number is changed here; the copy itself was sealed normally. A state error instead
    // of a cipher error shows that the count is refused before the copy is opened with it.
    QTest::newRow("above the bound") << "iterations=10000001" << kPassword
                                     << "state:Encrypted key iterations out of range.";
    QTest::newRow("iterations 0") << "iterations=0" << kPassword << "state:Encrypted key missing iterations.";
    // An absent count reads as 0, which is why this row and the one before expect the same
    // message.
    QTest::newRow("iterations absent") << "iterations=absent" << kPassword << "state:Encrypted key missing iterations.";
    // The digits are a JSON string, and no conversion to a number is made: the wrong type is an
    // error of its own.
    QTest::newRow("iterations a text") << "iterations=text" << kPassword << "type";
    QTest::newRow("wrong password") << "" << "wrong" << "cipher";
    QTest::newRow("altered mac") << "mac" << kPassword << "cipher";
    // A blank text counts as no copy, so a new pair is made and replaces the record. Unreadable
    // copies, as in the next two rows, must fail instead.
    QTest::newRow("blank enc_private_key") << "blank" << kPassword << "new";
    QTest::newRow("array as enc_private_key") << "array" << kPassword
                                              << "state:Encrypted private key payload invalid.";
    QTest::newRow("enc_private_key not JSON") << "garbage" << kPassword << "format";
}

void TestUserKeyService::serverCopies()
{
    QFETCH(QString, edit);
    QFETCH(QString, password);
    QFETCH(QString, outcome);
    FakeBackendServer server;
    const qint64 id = server.addAccount("amy", "pw", "student");
    Machine m(server, id);
    const X25519KeyPair original = runTask(m.crypto.generateKeyPair());

    nlohmann::ordered_json record;
    if (edit.startsWith(QLatin1String("iterations="))) {
        // A copy made with the count it names, as another installation would.
        const QString value = edit.section(u'=', 1);
        // These values only have to be refused, so it is enough to change the field. Another
        // count, such as 1000, must open, so the copy has to be truly sealed with that count,
        // which the tool does in the other branch.
        if (value == QLatin1String("absent") || value == QLatin1String("text") || value == QLatin1String("0")
            || value == QLatin1String("10000001")) {
            record = serverRecord(m.crypto, original, kPassword, [&](nlohmann::ordered_json &c) {
                if (value == QLatin1String("absent"))
                    c.erase("iterations");
                else if (value == QLatin1String("text"))
                    c["iterations"] = "120000";
                else
                    c["iterations"] = value.toLongLong();
            });
        } else {
            QString error;
            const QString copy = runEnvelopeTool({QStringLiteral("seal-key"), b64(original.privateKey), kPassword, value}, &error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            // kdf_salt still comes from the copy that the next line replaces, so recovery can
            // succeed only with the salt held inside the tool's copy.
            record = serverRecord(m.crypto, original, kPassword);
            record["enc_private_key"] = copy.trimmed().toStdString();
        }
    } else {
        record = serverRecord(m.crypto, original, kPassword, [&](nlohmann::ordered_json &c) {
            if (edit == QLatin1String("mac")) {
                QByteArray mac = QByteArray::fromBase64(QByteArray::fromStdString(c["mac"].get<std::string>()));
                // Flipping one bit keeps the length and the Base64 form valid, so the failure
                // comes from authentication and not from decoding.
                mac[0] = char(mac[0] ^ 1);
                c["mac"] = mac.toBase64().toStdString();
            }
        });
        // These three replace the whole text, so they are applied after the record has been built.
        if (edit == QLatin1String("blank"))
            record["enc_private_key"] = "  ";
        if (edit == QLatin1String("array"))
            record["enc_private_key"] = "[1, 2]";
        if (edit == QLatin1String("garbage"))
            record["enc_private_key"] = "{not json";
    }
    server.setKeyRecord(id, record);
    const auto postsBefore = count(server, "POST", "/api/keys/self");

    // Each result becomes one word that fits the outcome column. StateError adds its message,
    // because several rows differ in nothing else.
    QString got;
    // Stays empty when ensureUserKeyPair throws, which picks the set of checks at the end.
    std::optional<X25519KeyPair> pair;
    try {
        pair = runTask(m.keys.ensureUserKeyPair(password, id));
        got = pair->privateKey == original.privateKey ? QStringLiteral("recovered") : QStringLiteral("new");
    } catch (const StateError &e) {
        got = QStringLiteral("state:") + e.message();
    } catch (const CipherAuthenticationError &) {
        got = QStringLiteral("cipher");
    } catch (const JsonTypeError &) {
        got = QStringLiteral("type");
    } catch (const FormatException &) {
        got = QStringLiteral("format");
    }
    QCOMPARE(got, outcome);
    if (pair) {
        // The copy is published again (a fresh one) and the pair stored.
        QCOMPARE(count(server, "POST", "/api/keys/self"), postsBefore + 1);
        QCOMPARE(QString::fromStdString((*server.keyRecord(id))["public_key"]), b64(pair->publicKey));
        QCOMPARE(m.privateEntry(id), std::optional<QString>(b64(pair->privateKey)));
        QCOMPARE(m.publicEntry(id), std::optional<QString>(b64(pair->publicKey)));
    } else {
        // After a failure the server's copy must be left alone: uploading a new pair over it would
        // lose a private key that the right password could still recover. Nothing may be stored
        // locally either.
        QCOMPARE(count(server, "POST", "/api/keys/self"), postsBefore);
        QVERIFY(!m.privateEntry(id));
        QVERIFY(!m.publicEntry(id));
    }
}

void TestUserKeyService::foreignPublicKeysAreReplacedByTheComputedOne()
{
    FakeBackendServer server;
    const qint64 id = server.addAccount("amy", "pw", "student");
    Machine m(server, id);
    const X25519KeyPair mine = runTask(m.crypto.generateKeyPair());
    const X25519KeyPair other = runTask(m.crypto.generateKeyPair());

    // A server record whose public key belongs to another private key.
    nlohmann::ordered_json record = serverRecord(m.crypto, mine, kPassword);
    record["public_key"] = b64(other.publicKey).toStdString();
    server.setKeyRecord(id, record);
    const X25519KeyPair pair = runTask(m.keys.ensureUserKeyPair(kPassword, id));
    // The public key is worked out from the recovered private key, so the wrong one in the record
    // reaches neither the caller nor the store, and the upload corrects the record.
    QCOMPARE(pair.publicKey, mine.publicKey);
    QCOMPARE(m.publicEntry(id), std::optional<QString>(b64(mine.publicKey)));
    QCOMPARE(QString::fromStdString((*server.keyRecord(id))["public_key"]), b64(mine.publicKey));

    // A stored pair with a wrong public entry: the private key stays, only
    // the public entry is rewritten, and the upload carries the right key.
    runTask(m.storage.service->writeUserPublicKey(id, b64(other.publicKey)));
    const X25519KeyPair loaded = runTask(m.keys.ensureUserKeyPair(kPassword, id));
    QCOMPARE(loaded.privateKey, mine.privateKey);
    QCOMPARE(m.privateEntry(id), std::optional<QString>(b64(mine.privateKey)));
    QCOMPARE(m.publicEntry(id), std::optional<QString>(b64(mine.publicKey)));
    QCOMPARE(QString::fromStdString((*server.keyRecord(id))["public_key"]), b64(mine.publicKey));
}

void TestUserKeyService::secondMachineRecoversThePair()
{
    FakeBackendServer server;
    const qint64 id = server.addAccount("amy", "pw", "student");
    Machine first(server, id);
    const X25519KeyPair pair = runTask(first.keys.ensureUserKeyPair(kPassword, id));
    const auto firstCopy = nlohmann::json::parse((*server.keyRecord(id))["enc_private_key"].get<std::string>());

    // Same account, but an empty store of its own, so the pair can only come from the server's
    // copy and the password.
    Machine second(server, id);
    const X25519KeyPair recovered = runTask(second.keys.ensureUserKeyPair(kPassword, id));
    QCOMPARE(recovered.privateKey, pair.privateKey);
    QCOMPARE(recovered.publicKey, pair.publicKey);
    QCOMPARE(second.privateEntry(id), first.privateEntry(id));
    const auto secondCopy = nlohmann::json::parse((*server.keyRecord(id))["enc_private_key"].get<std::string>());
    // Recovery publishes too: the second machine's copy has replaced the first one's, with a new
    // salt around the same private key.
    QVERIFY(firstCopy["salt"] != secondCopy["salt"]);

    // An envelope made for the first machine opens on the second.
    const nlohmann::ordered_json payload = {{"note", "for amy"}};
    // The recipient is named by user id and public key. Opening needs the same id and the private
    // key, which the second machine loads from its own store.
    const auto envelope = runTask(first.crypto.encryptPayload(payload, {{id, pair.publicKey}}));
    const auto stored = runTask(second.keys._loadLocalKeyPair(id));
    QCOMPARE(runTask(second.crypto.decryptEnvelope(envelope, id, *stored)), payload);
}

void TestUserKeyService::copyFormAndLengths()
{
    SessionCryptoService crypto;
    const X25519KeyPair pair = runTask(crypto.generateKeyPair());
    const EncryptedPrivateKey copy = runTask(crypto.encryptPrivateKey(pair, kPassword));
    const std::string text = copy.toJson().dump();
    QVERIFY(text.find(' ') == std::string::npos); // compact
    QStringList keys;
    const auto parsed = nlohmann::ordered_json::parse(text);
    for (const auto &[key, value] : parsed.items())
        keys << QString::fromStdString(key);
    // The order of the keys is part of the form. Parsing into ordered_json keeps the order of the
    // text, where plain json would sort it.
    QCOMPARE(keys, QStringList({"encrypted_key", "salt", "iterations", "kdf", "nonce", "mac"}));
    QCOMPARE(QByteArray::fromBase64(copy.salt.toLatin1()).size(), 16);
    QCOMPARE(QByteArray::fromBase64(copy.nonce.toLatin1()).size(), 12);
    QCOMPARE(QByteArray::fromBase64(copy.mac.toLatin1()).size(), 16);
    // As long as the raw 32-byte X25519 private key: the encryption adds no padding, and the
    // 16-byte mac is kept in its own field.
    QCOMPARE(QByteArray::fromBase64(copy.encryptedKey.toLatin1()).size(), 32);
    QCOMPARE(copy.iterations, qint64(120000));
    QCOMPARE(copy.kdf, QStringLiteral("PBKDF2-HMAC-SHA256"));

    // Reading: defaults for absent keys, real counts truncated, type errors.
    const EncryptedPrivateKey empty = EncryptedPrivateKey::fromJson(nlohmann::json::object());
    // Absent fields do not throw here. The count becomes 0, and it is opening the copy that later
    // refuses it, as the serverCopies rows show.
    QCOMPARE(empty.iterations, qint64(0));
    QCOMPARE(empty.salt, QString());
    QCOMPARE(EncryptedPrivateKey::fromJson(nlohmann::json{{"iterations", 1000.9}}).iterations, qint64(1000));
    QVERIFY_THROWS_EXCEPTION(JsonTypeError, EncryptedPrivateKey::fromJson(nlohmann::json{{"salt", 5}}));
    // Valid JSON that is not an object is a StateError, unlike text that does not parse, which the
    // garbage row expects as a FormatException. Blanks around an object are accepted.
    QVERIFY_THROWS_EXCEPTION(StateError, UserKeyService::_decodeJsonMap(QStringLiteral(" \"text\" ")));
    QCOMPARE(UserKeyService::_decodeJsonMap(QStringLiteral("  {\"a\": 1} "))["a"].get<int>(), 1);
}

void TestUserKeyService::copyInteroperatesWithPython()
{
    SessionCryptoService crypto;
    const X25519KeyPair pair = runTask(crypto.generateKeyPair());
    QString error;
    // Made here, opened there.
    const EncryptedPrivateKey copy = runTask(crypto.encryptPrivateKey(pair, kPassword));
    const QString opened = runEnvelopeTool(
        {QStringLiteral("open-key"), QString::fromStdString(copy.toJson().dump()), kPassword}, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(opened.trimmed(), b64(pair.privateKey));
    // Made there, opened here.
    const QString sealed = runEnvelopeTool({QStringLiteral("seal-key"), b64(pair.privateKey), kPassword}, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const EncryptedPrivateKey theirs = EncryptedPrivateKey::fromJson(nlohmann::json::parse(sealed.toStdString()));
    QCOMPARE(theirs.iterations, qint64(120000));
    const X25519KeyPair back = runTask(crypto.decryptPrivateKey(theirs, kPassword, b64(pair.publicKey)));
    QCOMPARE(back.privateKey, pair.privateKey);
}

void TestUserKeyService::failedUploadKeepsNothingNew()
{
    FakeBackendServer server;
    const qint64 id = server.addAccount("amy", "pw", "student");
    Machine m(server, id);
    // Only the upload is replaced by an error. The read before it still answers normally and finds
    // no record, so a new pair is made first.
    server.setCannedResponse("POST", "/api/keys/self", 500, R"({"message":"Key store down"})");
    try {
        runTask(m.keys.ensureUserKeyPair(kPassword, id));
        QFAIL("no failure");
    } catch (const SessionSyncApiException &e) {
        // The message comes from the JSON body of the response, not from a general text for status
        // 500.
        QCOMPARE(e.message(), QStringLiteral("Key store down"));
        QCOMPARE(e.statusCode(), std::optional<int>(500));
    }
    // A pair the server did not accept must not stay in the store. With both entries absent, a
    // later call starts again by reading from the backend.
    QVERIFY(!m.privateEntry(id));
    QVERIFY(!m.publicEntry(id));
}

QTEST_GUILESS_MAIN(TestUserKeyService)
#include "tst_user_key_service.moc"
