// The password protection of a private key (a method group of
// SessionCryptoService of its own).
#include "services/sync/session_crypto_service.h"

#include "security/crypto_primitives.h"
#include "core/json_fields.h"
#include "services/shell/log_crypto_service.h"

using namespace JsonFields;

// The field names must stay the same as those fromJson reads, or stored copies can no longer be
// opened. The binary parts are already Base64 text here.
nlohmann::ordered_json EncryptedPrivateKey::toJson() const
{
    nlohmann::ordered_json json;
    json["encrypted_key"] = encryptedKey.toStdString();
    json["salt"] = salt.toStdString();
    json["iterations"] = iterations;
    json["kdf"] = kdf.toStdString();
    json["nonce"] = nonce.toStdString();
    json["mac"] = mac.toStdString();
    return json;
}

EncryptedPrivateKey EncryptedPrivateKey::fromJson(const nlohmann::json &json)
{
    EncryptedPrivateKey copy;
    copy.encryptedKey = readText(json, "encrypted_key");
    copy.salt = readText(json, "salt");
    copy.iterations = readInt(json, "iterations");
    copy.kdf = readText(json, "kdf");
    copy.nonce = readText(json, "nonce");
    copy.mac = readText(json, "mac");
    return copy;
}

// Fixes the iteration count in a function that turns password and salt into a 32-byte key, the
// size AES-256 takes. Encrypting and decrypting both go through it, so they derive the same key
// from the same inputs.
SessionCryptoService::Kdf SessionCryptoService::_buildKdf(int iterations) const
{
    return [iterations](const QByteArray &password, const QByteArray &salt) {
        return CryptoPrimitives::pbkdf2Sha256(password, salt, iterations, 32);
    };
}

QCoro::Task<EncryptedPrivateKey> SessionCryptoService::encryptPrivateKey(X25519KeyPair keyPair, QString password)
{
    if (keyPair.privateKey.size() != 32)
        throw CryptoArgumentError(QStringLiteral("Invalid private key length: %1 bytes, expected 32.")
                                      .arg(keyPair.privateKey.size()));
    // Salt and nonce are drawn anew on each call, so the same password gives a different key and
    // ciphertext each time. GCM must not see a nonce twice under one key.
    const QByteArray salt = _randomBytes(16);
    const QByteArray nonce = _randomBytes(12);
    const QByteArray key = _buildKdf(kPbkdf2Iterations)(password.toUtf8(), salt);
    const CryptoPrimitives::Sealed sealed = CryptoPrimitives::aesGcmEncrypt(key, nonce, keyPair.privateKey);
    EncryptedPrivateKey copy;
    copy.encryptedKey = encodeBase64(sealed.ciphertext);
    copy.salt = encodeBase64(salt);
    // The count is stored with the copy because decryption derives with the stored value, not with
    // the constant.
    copy.iterations = kPbkdf2Iterations;
    copy.kdf = QStringLiteral("PBKDF2-HMAC-SHA256");
    copy.nonce = encodeBase64(nonce);
    copy.mac = encodeBase64(sealed.tag);
    co_return copy;
}

QCoro::Task<X25519KeyPair> SessionCryptoService::decryptPrivateKey(EncryptedPrivateKey copy, QString password,
                                                                   QString publicKey)
{
    if (copy.iterations < 1)
        throw StateError(QStringLiteral("Encrypted key missing iterations."));
    // The count comes from the server: a huge one would freeze the window
    // in the derivation.
    if (copy.iterations > kMaxPbkdf2Iterations)
        throw StateError(QStringLiteral("Encrypted key iterations out of range."));
    const QByteArray salt = decodeBase64(copy.salt);
    const QByteArray nonce = decodeBase64(copy.nonce);
    const QByteArray ciphertext = decodeBase64(copy.encryptedKey);
    const QByteArray tag = decodeBase64(copy.mac);
    // The range checks above have to come first: they also keep the count small enough for the
    // cast to int.
    const QByteArray key = _buildKdf(int(copy.iterations))(password.toUtf8(), salt);
    const auto plain = CryptoPrimitives::aesGcmDecrypt(key, nonce, ciphertext, tag);
    // A wrong password and altered data look the same here: either way the tag does not match and
    // no plain key is returned.
    if (!plain)
        throw CipherAuthenticationError(QStringLiteral("SecretBox authentication failed: the MAC does not match."));
    // The decrypted bytes are encoded again because decodePrivateKey takes Base64 text, along with
    // the public key the caller supplied.
    co_return co_await decodePrivateKey(publicKey, encodeBase64(*plain));
}
