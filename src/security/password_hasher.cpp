/*
 * Makes salted password records and checks passwords against them or against the older unsalted
 * form. verify() picks the format through isLegacy(), then either compares a plain hash or
 * validates the four parts of the record and derives the hash again with the record's own salt and
 * count. A malformed record gives false, whereas a failing random source or derivation throws.
 */
#include "security/password_hasher.h"

#include "security/pin_hasher.h"
#include "security/placeholder_markers.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QByteArray>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace {
constexpr char kScheme[] = "pbkdf2_sha256";
constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;
// A stored count far above ours is not ours; refusing it keeps a damaged or
// planted row from stalling the sign-in for minutes.
constexpr int kMaxIterations = 10000000;

QByteArray derive(const QString &password, const QByteArray &salt, int iterations, int length)
{
    const QByteArray secret = password.toUtf8();
    QByteArray out(length, '\0');
    if (PKCS5_PBKDF2_HMAC(secret.constData(), static_cast<int>(secret.size()),
                          reinterpret_cast<const unsigned char *>(salt.constData()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), length, reinterpret_cast<unsigned char *>(out.data())) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return out;
}

bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    // CRYPTO_memcmp needs equal lengths, so the sizes are compared first; its duration does not
    // depend on where the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}

std::optional<QByteArray> strictBase64(const QString &text)
{
    // Without the abort option Qt skips invalid characters, and a damaged salt would decode to
    // other bytes instead of being refused.
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

bool isPlaceholderMarkerHash(const QString &stored)
{
    for (const char *marker : {PlaceholderMarkers::kRemoteTeacher, PlaceholderMarkers::kRemoteStudent,
                               PlaceholderMarkers::kRemoteUser})
        if (stored == PinHasher::hash(QString::fromLatin1(marker)))
            return true;
    return false;
}
} // namespace

QString PasswordHasher::make(const QString &password)
{
    QByteArray salt(kSaltBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(salt.data()), kSaltBytes) != 1)
        throw std::runtime_error("No secure random bytes for the password salt");
    // The count is written into the record, so a later change of kIterations leaves existing
    // records verifiable.
    const QByteArray hash = derive(password, salt, kIterations, kHashBytes);
    return QStringLiteral("%1$%2$%3$%4")
        .arg(QLatin1String(kScheme))
        .arg(kIterations)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(hash.toBase64()));
}

bool PasswordHasher::isLegacy(const QString &stored)
{
    // A record from make() contains '$' and so can never pass as legacy. Uppercase hex digits are
    // not accepted either.
    if (stored.size() != 64)
        return false;
    for (const QChar c : stored)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    return true;
}

bool PasswordHasher::verify(const QString &password, const QString &stored)
{
    if (isLegacy(stored)) {
        // Placeholder users hold the hash of a marker text, never of a password.
        if (isPlaceholderMarkerHash(stored))
            return false;
        return sameBytes(PinHasher::hash(password).toLatin1(), stored.toLatin1());
    }
    // The Base64 alphabet has no '$', so the separators cannot occur inside the salt or the hash.
    const QStringList parts = stored.split(u'$');
    if (parts.size() != 4 || parts[0] != QLatin1String(kScheme))
        return false;
    bool ok = false;
    const int iterations = parts[1].toInt(&ok);
    // Converting back to text admits one spelling per count: "0600000" parses to 600000 but
    // differs from "600000" and is refused.
    if (!ok || iterations < 1 || iterations > kMaxIterations || parts[1] != QString::number(iterations))
        return false;
    const auto salt = strictBase64(parts[2]);
    const auto expected = strictBase64(parts[3]);
    // The salt may have any length but zero; the hash must be exactly 32 bytes. Both are checked
    // before the costly derivation.
    if (!salt || !expected || salt->isEmpty() || expected->size() != kHashBytes)
        return false;
    return sameBytes(derive(password, *salt, iterations, kHashBytes), *expected);
}
