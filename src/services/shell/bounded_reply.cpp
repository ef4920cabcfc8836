/*
 * Asks servers for uncompressed bodies and words the texts shown when an answer fails or exceeds
 * its byte cap.
 */
#include "services/shell/bounded_reply.h"

#include <QNetworkRequest>

namespace BoundedReply {

void requestIdentityEncoding(QNetworkRequest &request)
{
    request.setRawHeader("Accept-Encoding", "identity");
}

QString shownError(const QString &text)
{
    if (text.size() <= kShownErrorChars)
        return text;
    qsizetype cut = kShownErrorChars;
    // Never split a surrogate pair.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    // The ellipsis comes on top of the cut, so a shortened text can be 301 UTF-16 units long.
    return text.left(cut) + QChar(0x2026);
}

QString tooLargeMessage(qint64 maxBytes)
{
    constexpr qint64 mib = 1024 * 1024;
    // 2097152 reads as "2 MiB"; 2097153 falls through to the exact byte count instead of being
    // rounded.
    if (maxBytes % mib == 0)
        return QStringLiteral("The server's answer is larger than %1 MiB.").arg(maxBytes / mib);
    return QStringLiteral("The server's answer is larger than %1 bytes.").arg(maxBytes);
}

} // namespace BoundedReply
