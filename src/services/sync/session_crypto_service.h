#pragma once

#include "core/errors.h"

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

// A key or length that the key agreement or the cipher cannot take.
class CryptoArgumentError : public AppException {
public:
    using AppException::AppException;
};

// An X25519 key pair; the private bytes are clamped as RFC 7748 prescribes.
struct X25519KeyPair {
    QByteArray privateKey; // 32 bytes
    QByteArray publicKey;  // 32 bytes
};

// One recipient of a new envelope.
struct RecipientPublicKey {
    qint64 remoteUserId = 0;
    QByteArray publicKey;
};

// One recipient's wrap of the content key. Base64 texts, standard alphabet
// with padding.
struct EnvelopeRecipient {
    qint64 userId = 0;
    QString ephemeralPublicKey;
    QString wrapNonce;
    QString wrapCiphertext;
    QString wrapMac;

    nlohmann::ordered_json toJson() const;
    static EnvelopeRecipient fromJson(const nlohmann::json &json);
};

// A payload encrypted once for several recipients. Stored by the backend and
// read by other installations: keys, their order and lengths are fixed.
struct EncryptedEnvelope {
    qint64 version = 1;
    QString payloadNonce;
    QString payloadCiphertext;
    QString payloadMac;
    QList<EnvelopeRecipient> recipients;

    nlohmann::ordered_json toJson() const;
    static EncryptedEnvelope fromJson(const nlohmann::json &json);
};

// A private key protected by a password (PBKDF2-HMAC-SHA256, AES-256-GCM).
// Its compact JSON text, keys in this order, is stored on the backend.
struct EncryptedPrivateKey {
    QString encryptedKey;
    QString salt;
    qint64 iterations = 0;
    QString kdf;
    QString nonce;
    QString mac;

    nlohmann::ordered_json toJson() const;
    static EncryptedPrivateKey fromJson(const nlohmann::json &json);
};

// End-to-end encryption of synchronised data: X25519, AES-256-GCM, PBKDF2.
// Keeps no state; the operations complete without waiting.
class SessionCryptoService {
public:
    static constexpr int kPbkdf2Iterations = 120000;
    // Copies made elsewhere open with their own count, up to this bound.
    static constexpr qint64 kMaxPbkdf2Iterations = 10000000;
    using Kdf = std::function<QByteArray(const QByteArray &password, const QByteArray &salt)>;

    SessionCryptoService() = default;
    SessionCryptoService(const SessionCryptoService &) = delete;
    SessionCryptoService &operator=(const SessionCryptoService &) = delete;

    QCoro::Task<EncryptedEnvelope> encryptPayload(nlohmann::ordered_json payload, QList<RecipientPublicKey> recipients);
    QCoro::Task<nlohmann::ordered_json> decryptEnvelope(EncryptedEnvelope envelope, qint64 ownRemoteUserId,
                                                        X25519KeyPair ownKeyPair);
    QCoro::Task<X25519KeyPair> generateKeyPair();
    QCoro::Task<QString> encodePrivateKey(X25519KeyPair keyPair);
    // The public key is computed from the private one; a given key that
    // differs is not used.
    QCoro::Task<X25519KeyPair> decodePrivateKey(QString publicKey, QString privateKey);
    QByteArray decodePublicKey(const QString &publicKey) const;

    QCoro::Task<EncryptedPrivateKey> encryptPrivateKey(X25519KeyPair keyPair, QString password);
    // The pair's public key is the one computed from the private key.
    QCoro::Task<X25519KeyPair> decryptPrivateKey(EncryptedPrivateKey copy, QString password, QString publicKey);
    // PBKDF2-HMAC-SHA256 with this count and a 256-bit output.
    Kdf _buildKdf(int iterations) const;

    QByteArray _randomBytes(int count) const;

    // Standard base64 with padding; a text that does not decode is a format error.
    static QByteArray decodeBase64(const QString &text);
    static QString encodeBase64(const QByteArray &bytes);
};
