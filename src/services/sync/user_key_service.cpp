/*
 * Obtains a user's X25519 key pair from the first source that has one: local secure storage, then
 * the server record opened with the password, then a newly generated pair. Whichever source wins,
 * ensureUserKeyPair seals the pair with the password and sends it to the server; a pair that was
 * not local is stored locally after that. The services are held by reference, so they must outlive
 * this object and its running coroutines.
 */
#include "services/sync/user_key_service.h"

#include "core/json_depth.h"
#include "services/shell/secure_storage_service.h"
#include "services/sync/session_sync_api_service.h"

UserKeyService::UserKeyService(SecureStorageService &secureStorage, SessionSyncApiService &api,
                               SessionCryptoService &crypto)
    : m_secureStorage(secureStorage), m_api(api), m_crypto(crypto)
{
}

QCoro::Task<X25519KeyPair> UserKeyService::ensureUserKeyPair(QString password, qint64 remoteUserId)
{
    // With a local pair the server record is not read at all; it is simply written again, sealed
    // under the password given to this call.
    if (const std::optional<X25519KeyPair> stored = co_await _loadLocalKeyPair(remoteUserId)) {
        co_await _upsertServerKey(*stored, password);
        co_return *stored;
    }

    X25519KeyPair pair;
    const std::optional<UserKeyRecord> record = co_await m_api.getUserKey();
    // A record counts only when both members are non-blank. One that holds just a public key is
    // treated like none, and a new pair takes its place.
    if (record && !record->publicKey.trimmed().isEmpty() && !record->encPrivateKey.trimmed().isEmpty()) {
        const EncryptedPrivateKey copy = EncryptedPrivateKey::fromJson(_decodeJsonMap(record->encPrivateKey));
        pair = co_await m_crypto.decryptPrivateKey(copy, password, record->publicKey);
    } else {
        pair = co_await m_crypto.generateKeyPair();
    }
    // The server comes first: if this throws, nothing has been stored locally, and the next call
    // starts from the server record again.
    co_await _upsertServerKey(pair, password);
    co_await _storeKeyPair(remoteUserId, pair);
    co_return pair;
}

QCoro::Task<std::optional<X25519KeyPair>> UserKeyService::_loadLocalKeyPair(qint64 remoteUserId)
{
    const QString privateText = (co_await m_secureStorage.readUserPrivateKey(remoteUserId)).value_or(QString()).trimmed();
    const QString publicText = (co_await m_secureStorage.readUserPublicKey(remoteUserId)).value_or(QString()).trimmed();
    if (privateText.isEmpty() || publicText.isEmpty())
        co_return std::nullopt;
    const X25519KeyPair pair = co_await m_crypto.decodePrivateKey(publicText, privateText);
    // The pair's public key is computed from its private key; a stored public
    // entry of another key would be published and make envelopes unreadable.
    const QString computed = SessionCryptoService::encodeBase64(pair.publicKey);
    if (computed != publicText)
        co_await m_secureStorage.writeUserPublicKey(remoteUserId, computed);
    co_return pair;
}

QCoro::Task<void> UserKeyService::_storeKeyPair(qint64 remoteUserId, X25519KeyPair keyPair)
{
    // Private first: a pair is read only when both entries exist.
    co_await m_secureStorage.writeUserPrivateKey(remoteUserId, co_await m_crypto.encodePrivateKey(keyPair));
    co_await m_secureStorage.writeUserPublicKey(remoteUserId, SessionCryptoService::encodeBase64(keyPair.publicKey));
}

QCoro::Task<void> UserKeyService::_upsertServerKey(X25519KeyPair keyPair, QString password)
{
    const EncryptedPrivateKey copy = co_await m_crypto.encryptPrivateKey(keyPair, password);
    co_await m_api.upsertUserKey(serverKeyRecord(keyPair, copy));
}

UserKeyRecord UserKeyService::serverKeyRecord(const X25519KeyPair &keyPair, const EncryptedPrivateKey &sealed)
{
    UserKeyRecord record;
    record.publicKey = SessionCryptoService::encodeBase64(keyPair.publicKey);
    // The sealed key travels as JSON text, the form that _decodeJsonMap reads back during
    // recovery.
    record.encPrivateKey = QString::fromStdString(sealed.toJson().dump());
    record.kdfSalt = sealed.salt;
    record.kdfIterations = sealed.iterations;
    record.kdfAlgorithm = sealed.kdf;
    return record;
}

nlohmann::json UserKeyService::_decodeJsonMap(const QString &text)
{
    nlohmann::json decoded;
    try {
        decoded = JsonDepth::parse(text.trimmed().toStdString());
    } catch (const nlohmann::json::parse_error &e) {
        throw FormatException(QString::fromUtf8(e.what()));
    }
    // Text that parses but is no object, such as [1], ends in a StateError, while a parse error
    // becomes a FormatException.
    if (!decoded.is_object())
        throw StateError(QStringLiteral("Encrypted private key payload invalid."));
    return decoded;
}
