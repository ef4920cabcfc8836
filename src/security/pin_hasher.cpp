/*
 * Hashes without a salt, so equal texts give equal digests.
 */
#include "security/pin_hasher.h"

#include <QCryptographicHash>

QString PinHasher::hash(const QString &text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}
