/*
 * Wraps OpenSSL's X25519, AES-256-GCM, PBKDF2 and random generator behind QByteArray values. Key
 * agreement and decryption answer a refusal with an empty optional, while a failure of the random
 * source, encryption or PBKDF2 ends the process through qFatal. x25519() and
 * isUsableX25519PublicKey() both go through x25519WithPublicKey(), so its length checks and its
 * refusal of a zero result hold for them too. The unique_ptr aliases free the OpenSSL objects on
 * every early return.
 */
#include "security/crypto_primitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QtGlobal>

#include <memory>

namespace CryptoPrimitives {

namespace {
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char *bytes(const QByteArray &data) { return reinterpret_cast<const unsigned char *>(data.constData()); }
// data() detaches a shared QByteArray first, so writing through this pointer cannot change another
// copy of the same bytes.
unsigned char *bytes(QByteArray &data) { return reinterpret_cast<unsigned char *>(data.data()); }
} // namespace

QByteArray randomBytes(int count)
{
    QByteArray out(count, '\0');
    if (count > 0 && RAND_bytes(bytes(out), count) != 1)
        qFatal("The secure random source failed.");
    return out;
}

QByteArray clampX25519(QByteArray seed)
{
    // A seed of another length comes back unchanged; the key functions refuse it later by its
    // size.
    if (seed.size() == 32) {
        // Clearing the low three bits makes the scalar a multiple of 8: a first byte of 0xFF
        // becomes 0xF8. In the last byte the top bit is cleared and the next one set, so 0xFF
        // becomes 0x7F and 0x00 becomes 0x40.
        seed[0] = char(uchar(seed[0]) & 248);
        seed[31] = char((uchar(seed[31]) & 127) | 64);
    }
    return seed;
}

std::optional<QByteArray> x25519PublicKey(const QByteArray &privateKey)
{
    if (privateKey.size() != 32)
        return std::nullopt;
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(privateKey), 32), &EVP_PKEY_free);
    if (!key)
        return std::nullopt;
    QByteArray out(32, '\0');
    // In and out: OpenSSL reads the buffer's capacity here and writes back the number of bytes it
    // stored.
    size_t length = 32;
    if (EVP_PKEY_get_raw_public_key(key.get(), bytes(out), &length) != 1 || length != 32)
        return std::nullopt;
    return out;
}

std::optional<X25519Agreement> x25519WithPublicKey(const QByteArray &privateKey, const QByteArray &peerPublicKey)
{
    if (privateKey.size() != 32 || peerPublicKey.size() != 32)
        return std::nullopt;
    PKey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(privateKey), 32), &EVP_PKEY_free);
    PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peerPublicKey), 32), &EVP_PKEY_free);
    if (!own || !peer)
        return std::nullopt;
    X25519Agreement out{QByteArray(32, '\0'), QByteArray(32, '\0')};
    size_t publicLength = 32;
    if (EVP_PKEY_get_raw_public_key(own.get(), bytes(out.publicKey), &publicLength) != 1 || publicLength != 32)
        return std::nullopt;
    PKeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr), &EVP_PKEY_CTX_free);
    size_t length = 32;
    // OpenSSL itself refuses an all-zero result; the check below keeps that
    // promise whatever the library version does.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1
        || EVP_PKEY_derive(ctx.get(), bytes(out.secret), &length) != 1 || length != 32)
        return std::nullopt;
    const QByteArray zeros(32, '\0');
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so the comparison tells nothing
    // about the secret through its duration.
    if (CRYPTO_memcmp(out.secret.constData(), zeros.constData(), 32) == 0)
        return std::nullopt;
    return out;
}

std::optional<QByteArray> x25519(const QByteArray &privateKey, const QByteArray &peerPublicKey)
{
    const auto agreement = x25519WithPublicKey(privateKey, peerPublicKey);
    if (!agreement)
        return std::nullopt;
    return agreement->secret;
}

// Runs a trial agreement with a throwaway random private key and drops the secret. The size test
// comes first, so a key of the wrong length costs no random bytes and no curve arithmetic.
bool isUsableX25519PublicKey(const QByteArray &publicKey)
{
    // A clamped scalar is a multiple of the cofactor 8, so a point of small
    // order always gives the all-zero result that x25519() refuses.
    return publicKey.size() == 32 && x25519(clampX25519(randomBytes(32)), publicKey).has_value();
}

Sealed aesGcmEncrypt(const QByteArray &key, const QByteArray &nonce, const QByteArray &plaintext)
{
    // OpenSSL gets only a pointer and reads 32 bytes from it, so the length of the key is a
    // precondition.
    Q_ASSERT(key.size() == 32);
    Sealed out;
    out.ciphertext.resize(plaintext.size());
    out.tag.resize(16);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    // The order matters: the cipher is chosen without a key first, because the nonce length must
    // be set before the nonce is loaded. The tag exists only after the final step. GCM adds no
    // padding, so the ciphertext is as long as the plaintext.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1
        || EVP_EncryptUpdate(ctx.get(), bytes(out.ciphertext), &len, bytes(plaintext), int(plaintext.size())) != 1
        || EVP_EncryptFinal_ex(ctx.get(), bytes(out.ciphertext) + len, &len) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, bytes(out.tag)) != 1)
        qFatal("AES-256-GCM encryption failed.");
    return out;
}

std::optional<QByteArray> aesGcmDecrypt(const QByteArray &key, const QByteArray &nonce, const QByteArray &ciphertext,
                                        const QByteArray &tag)
{
    Q_ASSERT(key.size() == 32);
    // SET_TAG below reads 16 bytes whatever the array holds, so a shorter tag must not get that
    // far.
    if (tag.size() != 16 || nonce.isEmpty())
        return std::nullopt;
    QByteArray plain(ciphertext.size(), '\0');
    // The control call takes a non-const pointer, hence a copy of the caller's tag.
    QByteArray tagCopy = tag;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    int finalLen = 0;
    // DecryptUpdate already writes plaintext before anything is authenticated; only DecryptFinal
    // compares the tag. The buffer may therefore leave this function only after the whole chain
    // has succeeded, and the tag has to be set before the final step.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1
        || EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(ciphertext), int(ciphertext.size())) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, bytes(tagCopy)) != 1
        || EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &finalLen) != 1)
        return std::nullopt;
    return plain;
}

QByteArray pbkdf2Sha256(const QByteArray &password, const QByteArray &salt, int iterations, int length)
{
    QByteArray out(length, '\0');
    if (PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()), bytes(salt), int(salt.size()), iterations,
                          EVP_sha256(), length, bytes(out))
        != 1)
        qFatal("PBKDF2 failed.");
    return out;
}

} // namespace CryptoPrimitives
