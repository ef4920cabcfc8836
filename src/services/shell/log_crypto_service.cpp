/*
 * Turns log text into self-describing encrypted strings bound to one signed-in user, and back
 * again. activate() derives a key from the password and keeps it with the user id and role; the
 * three are set and cleared together, and a gap in any of them counts as signed out. Encryption
 * packs owner, nonce, ciphertext and tag into JSON, then base64, then a prefix; decryption unpacks
 * in reverse and compares the owner before it runs the cipher. A sealer carries its own key copy,
 * so it keeps working after clear() or a change of user.
 */
#include "services/shell/log_crypto_service.h"

#include "core/json_depth.h"

#include <QStringDecoder>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

using ordered_json = nlohmann::ordered_json;

namespace {

// Same for every user; the user id and role follow it in the salt.
constexpr auto kSaltTag = "brightlore_log_key_v1:";
// decrypt() demands exactly these nonce and tag sizes, so changing one makes payloads already
// written unreadable. The key size must stay 32 because AES-256 takes a key of that length.
constexpr int kLogNonceBytes = 12;
constexpr int kLogTagBytes = 16;
constexpr int kLogKeyBytes = 32;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// PBKDF2 with HMAC-SHA256 is deterministic: the same password and salt give the same key at the
// next sign-in, which is how earlier log text becomes readable again. Changing the iteration
// count, the hash or the salt format cuts off the text encrypted before.
QByteArray deriveKey(const QString &password, const QString &salt)
{
    const QByteArray pw = password.toUtf8();
    const QByteArray saltBytes = salt.toUtf8();
    QByteArray key(kLogKeyBytes, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(pw.constData(), int(pw.size()), reinterpret_cast<const unsigned char *>(saltBytes.constData()),
                          int(saltBytes.size()), LogCryptoService::kIterations, EVP_sha256(), kLogKeyBytes,
                          reinterpret_cast<unsigned char *>(key.data())) != 1)
        throw AppException(QStringLiteral("Key derivation failed."));
    return key;
}

// The buffer starts uninitialized, so a failed call must throw; its content would otherwise be
// used as a nonce.
QByteArray secureRandom(int count)
{
    QByteArray out(count, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), count) != 1)
        throw AppException(QStringLiteral("The secure random source failed."));
    return out;
}

// Strict decoding: an invalid sequence throws instead of turning into replacement characters, and
// the stateless flag makes a sequence cut off at the end an error too. The conversion runs on
// assignment to the QString, so hasError() has to come after it.
QString decodeUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw FormatException(QStringLiteral("Invalid UTF-8 byte sequence."));
    return text;
}

// The decoder stops at illegal characters, and the length test also demands full padding: "QQ=="
// is accepted, "QQ" is not. The error quotes at most 40 characters of the input.
QByteArray decodeBase64(const QString &text)
{
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result || text.size() % 4 != 0)
        throw FormatException(QStringLiteral("Invalid base64 data: ") + text.left(40));
    return *result;
}

// GCM output is as long as the input, with the tag kept apart. The order of calls matters: the
// nonce length is set after the cipher is chosen and before the nonce is given, and the tag can be
// fetched only after the final step has completed it.
void encrypt(const QByteArray &key, const QByteArray &nonce, const QByteArray &plain, QByteArray &cipher,
             QByteArray &tag)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    cipher.resize(plain.size());
    tag.resize(kLogTagBytes);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kLogNonceBytes, nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                              reinterpret_cast<const unsigned char *>(nonce.constData())) != 1
        || EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(cipher.data()), &len,
                             reinterpret_cast<const unsigned char *>(plain.constData()), int(plain.size())) != 1
        || EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(cipher.data()) + len, &len) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kLogTagBytes, tag.data()) != 1)
        throw AppException(QStringLiteral("Encryption failed."));
}

QByteArray decrypt(const QByteArray &key, const QByteArray &nonce, const QByteArray &cipher, QByteArray tag)
{
    // OpenSSL is told fixed lengths and reads that many bytes from these buffers, so a shorter
    // nonce or tag from a payload has to be stopped here.
    if (nonce.size() != kLogNonceBytes || tag.size() != kLogTagBytes)
        throw CipherAuthenticationError(QStringLiteral("Encrypted log payload has a malformed nonce or tag."));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray plain(cipher.size(), Qt::Uninitialized);
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kLogNonceBytes, nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                              reinterpret_cast<const unsigned char *>(nonce.constData())) != 1
        || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()), &len,
                             reinterpret_cast<const unsigned char *>(cipher.constData()), int(cipher.size())) != 1)
        throw AppException(QStringLiteral("Decryption failed."));
    // The expected tag must be in place before the final step, which does the comparison. Until
    // that step succeeds, plain holds unverified bytes and must not leave this function.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kLogTagBytes, tag.data());
    int finalLen = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()) + len, &finalLen) != 1)
        throw CipherAuthenticationError(QStringLiteral("Message authentication failed: wrong key or altered data."));
    plain.resize(len + finalLen);
    return plain;
}

[[noreturn]] void throwNoUser()
{
    throw StateError(QStringLiteral("Encrypted logging requires an authenticated user session."));
}

// A missing key and a value of another type both give none, so callers need one check for either.
std::optional<QString> stringMember(const ordered_json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

LogCryptoService &LogCryptoService::instance()
{
    static LogCryptoService service;
    return service;
}

void LogCryptoService::activate(const QString &password, const QString &role, qint64 userId)
{
    // The role goes into the salt and is compared on decryption, so " Teacher " and "teacher" have
    // to end up as the same text.
    const QString normalizedRole = role.trimmed().toLower();
    if (userId < 1)
        throw StateError(QStringLiteral("Log crypto activation requires a positive user id."));
    if (normalizedRole.isEmpty())
        throw StateError(QStringLiteral("Log crypto activation requires a user role."));
    if (password.trimmed().isEmpty())
        throw StateError(QStringLiteral("Log crypto activation requires non-empty user credentials."));
    // User 7 with role "Teacher" gets the salt "brightlore_log_key_v1:7:teacher". The same user
    // under another role therefore has a different key.
    const QString salt = QLatin1String(kSaltTag) + QString::number(userId) + u':' + normalizedRole;
    // The password itself is used as typed; only the emptiness check trims.
    QByteArray key = deriveKey(password, salt);
    // The old key is wiped only after the new one has been derived, so a failed derivation leaves
    // the earlier user active.
    clear();
    m_activeKey = std::move(key);
    m_activeUserId = userId;
    m_activeRole = normalizedRole;
}

void LogCryptoService::clear()
{
    // OPENSSL_cleanse is used because a plain memset before the release could be optimized away.
    // data() detaches a shared QByteArray, so this reaches the real key bytes only while no other
    // QByteArray shares the buffer.
    if (!m_activeKey.isEmpty())
        OPENSSL_cleanse(m_activeKey.data(), size_t(m_activeKey.size()));
    m_activeKey.clear();
    m_activeUserId.reset();
    m_activeRole.reset();
}

// The result shares the member's buffer. Use it within one expression, as encryptForCurrentUser()
// does; a copy held longer would make clear() wipe a detached buffer instead.
QByteArray LogCryptoService::requireActiveKey() const
{
    if (m_activeKey.isEmpty() || !m_activeUserId || !m_activeRole)
        throwNoUser();
    return m_activeKey;
}

namespace {
QString encryptedText(const QByteArray &key, qint64 userId, const QString &role, const QString &text)
{
    // GCM must not use a nonce twice under one key, so each call draws a new one. The same text
    // therefore encrypts to a different string each time.
    const QByteArray nonce = secureRandom(kLogNonceBytes);
    QByteArray cipher, tag;
    encrypt(key, nonce, text.toUtf8(), cipher, tag);
    ordered_json payload;
    // The owner is stored beside the ciphertext, not inside it, so decryptForCurrentUser() can
    // turn away another user's text without trying the key.
    payload["user_id"] = userId;
    payload["role"] = role.toStdString();
    payload["nonce"] = nonce.toBase64().toStdString();
    payload["ciphertext"] = cipher.toBase64().toStdString();
    payload["mac"] = tag.toBase64().toStdString();
    const QByteArray json = QByteArray::fromStdString(payload.dump());
    return QLatin1String(LogCryptoService::kPrefix) + QString::fromLatin1(json.toBase64());
}
} // namespace

QString LogCryptoService::encryptForCurrentUser(const QString &text) const
{
    if (text.isEmpty())
        return text;
    return encryptedText(requireActiveKey(), *m_activeUserId, *m_activeRole, text);
}

namespace {
// A copy of a user's key for a sealer; wiped when the last sealer goes.
struct SealKey {
    QByteArray bytes;
    qint64 userId = 0;
    QString role;

    ~SealKey() { OPENSSL_cleanse(bytes.data(), size_t(bytes.size())); }
};
} // namespace

// Captures the user active at this moment. With nobody signed in it still returns a sealer, which
// passes empty text through and throws on the first text that is not empty.
LogTextCipher::Sealer LogCryptoService::sealerForCurrentUser() const
{
    std::shared_ptr<const SealKey> key;
    if (!m_activeKey.isEmpty() && m_activeUserId && m_activeRole) {
        auto copy = std::make_shared<SealKey>();
        // Built from pointer and length to force a deep copy. Plain assignment would share the
        // buffer with m_activeKey, and the later wipes would then clean detached copies.
        copy->bytes = QByteArray(m_activeKey.constData(), m_activeKey.size());
        copy->userId = *m_activeUserId;
        copy->role = *m_activeRole;
        key = std::move(copy);
    }
    return [key](const QString &text) {
        if (text.isEmpty())
            return text;
        if (!key)
            throwNoUser();
        return encryptedText(key->bytes, key->userId, key->role, text);
    };
}

// The checks run in a fixed order: absent or unprefixed text returns as is, malformed payloads
// throw, a missing active user throws, and another owner gives none. Only then is the cipher run,
// where a wrong key or altered data throws CipherAuthenticationError.
std::optional<QString> LogCryptoService::decryptForCurrentUser(const std::optional<QString> &text) const
{
    if (!text)
        return std::nullopt;
    if (text->isEmpty() || !text->startsWith(QLatin1String(kPrefix)))
        return text;

    const QString encoded = text->mid(int(qstrlen(kPrefix)));
    if (encoded.trimmed().isEmpty())
        throw StateError(QStringLiteral("Encrypted log payload is empty."));
    const QString jsonText = decodeUtf8(decodeBase64(encoded));
    ordered_json payload;
    try {
        payload = JsonDepth::parse<ordered_json>(jsonText.toStdString());
    } catch (const ordered_json::exception &e) {
        throw FormatException(QString::fromUtf8(e.what()));
    }
    if (!payload.is_object())
        throw StateError(QStringLiteral("Encrypted log payload has invalid format."));

    // Integers are taken directly. A floating-point id is accepted from 1 up and truncated, so 7.0
    // gives 7 while 0.5 leaves the id unset. The upper bound keeps the conversion inside the range
    // of qint64, where it is defined.
    std::optional<qint64> userId;
    if (const auto it = payload.find("user_id"); it != payload.end() && it->is_number())
    {
        if (!it->is_number_float())
            userId = it->get<qint64>();
        else if (const double d = it->get<double>(); d >= 1.0 && d < 9.0e18)
            userId = qint64(d);
    }
    // Normalized the same way as in activate(), or the comparison below could miss.
    const QString role = stringMember(payload, "role").value_or(QString()).trimmed().toLower();
    if (!userId || *userId <= 0 || role.isEmpty())
        throw StateError(QStringLiteral("Encrypted log payload is missing ownership metadata."));

    if (m_activeKey.isEmpty() || !m_activeUserId || !m_activeRole)
        throw StateError(QStringLiteral("Encrypted log access requested without active user credentials."));
    // The role has to match as well as the id, because it is part of the key's salt. Another
    // owner's text is an expected case here, hence none and not an exception.
    if (*userId != *m_activeUserId || role != *m_activeRole)
        return std::nullopt;

    const QString nonce = stringMember(payload, "nonce").value_or(QString());
    const QString cipher = stringMember(payload, "ciphertext").value_or(QString());
    const QString mac = stringMember(payload, "mac").value_or(QString());
    // An empty ciphertext counts as incomplete, since both encrypting paths return empty text
    // before reaching the cipher.
    if (nonce.isEmpty() || cipher.isEmpty() || mac.isEmpty())
        throw StateError(QStringLiteral("Encrypted log payload is incomplete."));
    const QByteArray plain = decrypt(m_activeKey, decodeBase64(nonce), decodeBase64(cipher), decodeBase64(mac));
    return decodeUtf8(plain);
}
