#pragma once

#include <QByteArray>

#include <optional>

// The OpenSSL primitives of end-to-end encryption, without policy: callers
// check lengths and turn a refusal into their own error.
namespace CryptoPrimitives {

// Bytes from the operating system's secure random source (aborts the process
// when the source fails: nothing may run on weak randomness).
QByteArray randomBytes(int count);

// RFC 7748 clamping of a 32-byte seed.
QByteArray clampX25519(QByteArray seed);
// The public key of a 32-byte private key; none when OpenSSL refuses it.
std::optional<QByteArray> x25519PublicKey(const QByteArray &privateKey);
// X25519(private, peer public). None when either key is not 32 bytes or the
// result is all zero (a peer key of small order).
std::optional<QByteArray> x25519(const QByteArray &privateKey, const QByteArray &peerPublicKey);
struct X25519Agreement {
    QByteArray publicKey; // of the private key given
    QByteArray secret;
};
// x25519PublicKey and x25519 in one: the private key is loaded once, which
// saves a scalar multiplication per recipient of an envelope.
std::optional<X25519Agreement> x25519WithPublicKey(const QByteArray &privateKey, const QByteArray &peerPublicKey);
// True for a 32-byte public key that is not of small order: agreeing with it
// gives a secret that only the two key holders know.
bool isUsableX25519PublicKey(const QByteArray &publicKey);

struct Sealed {
    QByteArray ciphertext;
    QByteArray tag; // 16 bytes
};
// AES-256-GCM without associated data; key 32 bytes, nonce 12 bytes.
Sealed aesGcmEncrypt(const QByteArray &key, const QByteArray &nonce, const QByteArray &plaintext);
// None when the tag does not verify.
std::optional<QByteArray> aesGcmDecrypt(const QByteArray &key, const QByteArray &nonce, const QByteArray &ciphertext,
                                        const QByteArray &tag);

// PBKDF2-HMAC-SHA256.
QByteArray pbkdf2Sha256(const QByteArray &password, const QByteArray &salt, int iterations, int length);

} // namespace CryptoPrimitives
