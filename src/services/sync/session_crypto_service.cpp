/*
 * Encrypts a JSON payload once under a random content key and wraps that key separately for each
 * recipient, so several users can open one ciphertext. encryptPayload seals the payload, then
 * derives a wrap key per recipient from a throwaway X25519 pair; decryptEnvelope goes the other
 * way, from the user's own entry to the content key and from there to the payload. The envelope
 * types hold the binary parts as base64 text and convert to and from JSON. Nothing is remembered
 * between calls, and failures leave as exceptions.
 */
#include "services/sync/session_crypto_service.h"

#include "core/json_depth.h"
#include "security/crypto_primitives.h"
#include "core/json_fields.h"
#include "services/shell/log_crypto_service.h"

#include <QStringDecoder>

using namespace JsonFields;

namespace {
constexpr int kSessionKeyBytes = 32;
constexpr int kSessionNonceBytes = 12;

// One check serves cipher, private and public keys, since AES-256 and X25519 both take 32 bytes. A
// 31-byte public key gives "Invalid public key length: 31 bytes, expected 32." The text spells out
// the 32, so it has to change together with kSessionKeyBytes.
void requireKeyLength(const QByteArray &key, const char *what)
{
    if (key.size() != kSessionKeyBytes)
        throw CryptoArgumentError(QStringLiteral("Invalid %1 length: %2 bytes, expected 32.")
                                      .arg(QString::fromLatin1(what))
                                      .arg(key.size()));
}

// Plaintext is returned after the tag has matched; a wrong key and altered data end in the same
// exception and cannot be told apart.
QByteArray open(const QByteArray &key, const QByteArray &nonce, const QByteArray &ciphertext, const QByteArray &tag)
{
    requireKeyLength(key, "cipher key");
    const auto plain = CryptoPrimitives::aesGcmDecrypt(key, nonce, ciphertext, tag);
    if (!plain)
        throw CipherAuthenticationError(QStringLiteral("SecretBox authentication failed: the MAC does not match."));
    return *plain;
}
} // namespace

// ---- envelope JSON ---------------------------------------------------------------

nlohmann::ordered_json EnvelopeRecipient::toJson() const
{
    // ordered_json writes keys in the order of insertion, so the sequence of these assignments is
    // the stored key order.
    nlohmann::ordered_json json;
    json["user_id"] = userId;
    json["ephemeral_public_key"] = ephemeralPublicKey.toStdString();
    json["wrap_nonce"] = wrapNonce.toStdString();
    json["wrap_ciphertext"] = wrapCiphertext.toStdString();
    json["wrap_mac"] = wrapMac.toStdString();
    return json;
}

EnvelopeRecipient EnvelopeRecipient::fromJson(const nlohmann::json &json)
{
    EnvelopeRecipient r;
    // The fallback 0 lies below the lowest id encryptPayload accepts, so such an entry is not
    // mistaken for a real user's.
    r.userId = readInt(json, "user_id", 0);
    r.ephemeralPublicKey = readText(json, "ephemeral_public_key");
    r.wrapNonce = readText(json, "wrap_nonce");
    r.wrapCiphertext = readText(json, "wrap_ciphertext");
    r.wrapMac = readText(json, "wrap_mac");
    return r;
}

nlohmann::ordered_json EncryptedEnvelope::toJson() const
{
    nlohmann::ordered_json json;
    json["version"] = version;
    json["payload_nonce"] = payloadNonce.toStdString();
    json["payload_ciphertext"] = payloadCiphertext.toStdString();
    json["payload_mac"] = payloadMac.toStdString();
    auto list = nlohmann::ordered_json::array();
    for (const EnvelopeRecipient &r : recipients)
        list.push_back(r.toJson());
    json["recipients"] = std::move(list);
    return json;
}

EncryptedEnvelope EncryptedEnvelope::fromJson(const nlohmann::json &json)
{
    EncryptedEnvelope e;
    e.version = readInt(json, "version", 1);
    e.payloadNonce = readText(json, "payload_nonce");
    e.payloadCiphertext = readText(json, "payload_ciphertext");
    e.payloadMac = readText(json, "payload_mac");
    // A missing or non-array list leaves the recipients empty, which is no error here;
    // decryptEnvelope then reports that the entry was not found.
    if (auto it = json.find("recipients"); it != json.end() && it->is_array())
        for (const auto &element : *it)
            if (element.is_object())
                e.recipients.append(EnvelopeRecipient::fromJson(element));
    return e;
}

// ---- service -----------------------------------------------------------------------

QByteArray SessionCryptoService::decodeBase64(const QString &text)
{
    // Qt skips illegal characters by default; the abort option makes them an error instead. Empty
    // text decodes to empty bytes, so length checks remain with the callers.
    const auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result || text.contains(QChar(u'?')))
        throw FormatException(QStringLiteral("Invalid base64 text."));
    return *result;
}

// The default options give the standard alphabet with padding: a 32-byte key becomes 44
// characters, a 12-byte nonce 16.
QString SessionCryptoService::encodeBase64(const QByteArray &bytes) { return QString::fromLatin1(bytes.toBase64()); }

QByteArray SessionCryptoService::_randomBytes(int count) const { return CryptoPrimitives::randomBytes(count); }

QByteArray SessionCryptoService::decodePublicKey(const QString &publicKey) const { return decodeBase64(publicKey); }

QCoro::Task<X25519KeyPair> SessionCryptoService::generateKeyPair()
{
    X25519KeyPair pair;
    pair.privateKey = CryptoPrimitives::clampX25519(_randomBytes(kSessionKeyBytes));
    pair.publicKey = *CryptoPrimitives::x25519PublicKey(pair.privateKey);
    co_return pair;
}

QCoro::Task<QString> SessionCryptoService::encodePrivateKey(X25519KeyPair keyPair)
{
    co_return encodeBase64(keyPair.privateKey);
}

QCoro::Task<X25519KeyPair> SessionCryptoService::decodePrivateKey(QString publicKey, QString privateKey)
{
    decodeBase64(publicKey); // a text that does not decode still fails
    X25519KeyPair pair;
    pair.privateKey = decodeBase64(privateKey);
    // Has to come before the public key is computed, because that result is dereferenced without a
    // test.
    requireKeyLength(pair.privateKey, "private key");
    // A public key taken on trust might belong to another private key: it
    // would be published and envelopes made for it would not open here.
    pair.publicKey = *CryptoPrimitives::x25519PublicKey(pair.privateKey);
    co_return pair;
}

QCoro::Task<EncryptedEnvelope> SessionCryptoService::encryptPayload(nlohmann::ordered_json payload,
                                                                   QList<RecipientPublicKey> recipients)
{
    if (recipients.isEmpty())
        throw StateError(QStringLiteral("Recipients required."));
    // dump() throws on strings that are not valid UTF-8. The payload should be an object, since
    // decryptEnvelope refuses any other JSON value.
    const QByteArray plaintext = QByteArray::fromStdString(payload.dump());
    // A new content key for each call: an AES-GCM key and nonce pair must not be used for two
    // different messages.
    const QByteArray contentKey = _randomBytes(kSessionKeyBytes);
    const QByteArray payloadNonce = _randomBytes(kSessionNonceBytes);
    const CryptoPrimitives::Sealed sealed = CryptoPrimitives::aesGcmEncrypt(contentKey, payloadNonce, plaintext);

    EncryptedEnvelope envelope;
    for (const RecipientPublicKey &recipient : recipients) {
        // One bad recipient aborts the whole call, so no envelope comes back that silently leaves
        // somebody out.
        if (recipient.remoteUserId < 1)
            throw StateError(QStringLiteral("Recipient user id invalid."));
        requireKeyLength(recipient.publicKey, "public key");
        // A new pair for each recipient gives each a different wrap key. Its private half is not
        // put in the envelope; the public half is, because the recipient needs it to compute the
        // same secret.
        const QByteArray ephemeralPrivate = CryptoPrimitives::clampX25519(_randomBytes(kSessionKeyBytes));
        // The raw secret is the wrap key (stored envelopes rely on it); a key
        // of small order would make it all zero, known to anyone.
        const auto agreement = CryptoPrimitives::x25519WithPublicKey(ephemeralPrivate, recipient.publicKey);
        if (!agreement)
            throw StateError(QStringLiteral("Recipient public key invalid."));
        const QByteArray &ephemeralPublic = agreement->publicKey;
        const QByteArray wrapNonce = _randomBytes(kSessionNonceBytes);
        // What is sealed here is the 32-byte content key, not the payload, so another recipient
        // adds a small entry however large the payload is.
        const CryptoPrimitives::Sealed wrap = CryptoPrimitives::aesGcmEncrypt(agreement->secret, wrapNonce, contentKey);
        EnvelopeRecipient entry;
        entry.userId = recipient.remoteUserId;
        entry.ephemeralPublicKey = encodeBase64(ephemeralPublic);
        entry.wrapNonce = encodeBase64(wrapNonce);
        entry.wrapCiphertext = encodeBase64(wrap.ciphertext);
        entry.wrapMac = encodeBase64(wrap.tag);
        envelope.recipients.append(entry);
    }
    envelope.version = 1;
    envelope.payloadNonce = encodeBase64(payloadNonce);
    envelope.payloadCiphertext = encodeBase64(sealed.ciphertext);
    envelope.payloadMac = encodeBase64(sealed.tag);
    co_return envelope;
}

QCoro::Task<nlohmann::ordered_json> SessionCryptoService::decryptEnvelope(EncryptedEnvelope envelope,
                                                                         qint64 ownRemoteUserId,
                                                                         X25519KeyPair ownKeyPair)
{
    const EnvelopeRecipient *entry = nullptr;
    // The first match wins if a user is listed twice. The pointer stays valid because the envelope
    // is this coroutine's own parameter and is not changed.
    for (const EnvelopeRecipient &r : envelope.recipients) {
        if (r.userId == ownRemoteUserId) {
            entry = &r;
            break;
        }
    }
    if (!entry)
        throw StateError(QStringLiteral("Recipient entry not found."));

    const QByteArray ephemeralPublic = decodeBase64(entry->ephemeralPublicKey);
    requireKeyLength(ephemeralPublic, "public key");
    requireKeyLength(ownKeyPair.privateKey, "private key");
    const auto shared = CryptoPrimitives::x25519(ownKeyPair.privateKey, ephemeralPublic);
    if (!shared)
        throw StateError(QStringLiteral("Envelope key agreement failed."));
    // Unwrapping comes first because it yields the key for the payload. Its length is checked by
    // the next open(): a wrap holding 16 bytes would authenticate here and then fail there as an
    // invalid cipher key.
    const QByteArray contentKey = open(*shared, decodeBase64(entry->wrapNonce), decodeBase64(entry->wrapCiphertext),
                                       decodeBase64(entry->wrapMac));
    const QByteArray plaintext = open(contentKey, decodeBase64(envelope.payloadNonce),
                                      decodeBase64(envelope.payloadCiphertext), decodeBase64(envelope.payloadMac));

    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy object and the conversion to QString does the work, so hasError()
    // has to be asked afterwards. Stateless makes a sequence cut off at the end an error rather
    // than input kept for a later call.
    const QString text = utf8.decode(plaintext);
    if (utf8.hasError())
        throw FormatException(QStringLiteral("Payload is not valid UTF-8."));
    const std::string utf8Text = text.toStdString();
    // Anyone who can address this user can send an envelope: the depth is
    // checked before any value is built or copied.
    if (JsonDepth::violation(utf8Text) != std::string_view::npos)
        throw NestedTooDeeplyException(QStringLiteral("Payload is nested too deeply (more than %1 levels).")
                                           .arg(JsonDepth::kMaxDepth));
    nlohmann::ordered_json payload;
    // Syntax errors are turned into the same exception type as bad base64 and bad UTF-8, so
    // callers handle one kind of malformed content.
    try {
        payload = nlohmann::ordered_json::parse(utf8Text);
    } catch (const nlohmann::json::parse_error &e) {
        throw FormatException(QString::fromUtf8(e.what()));
    }
    if (!payload.is_object())
        throw StateError(QStringLiteral("Payload is not a JSON object."));
    co_return payload;
}
