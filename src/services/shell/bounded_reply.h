#pragma once

#include <QByteArray>
#include <QString>

class QNetworkRequest;

// Limits on what a server's answer may cost: the bytes of a small answer kept
// in memory, and the length of an error text shown to the user.
namespace BoundedReply {

// Sign-in, registration, token refresh, model lists.
inline constexpr qint64 kSmallAnswerBytes = 1024 * 1024;
inline constexpr int kShownErrorChars = 300;

// Asks the server for the body as it is, never compressed: the caps then
// count what the server sends, and a compressed body can neither pass a cap
// as a few bytes nor reach the caller undecoded when the network layer
// refuses to inflate it (its own bomb check ends the reply with an error
// code that passes for an HTTP status error).
void requestIdentityEncoding(QNetworkRequest &request);

// The text cut to kShownErrorChars characters, with "…" when it was longer.
QString shownError(const QString &text);

// "The server's answer is larger than 1 MiB."
QString tooLargeMessage(qint64 maxBytes);

} // namespace BoundedReply
