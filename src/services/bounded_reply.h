#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QNetworkReply;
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

// Takes a reply's body as it arrives and stops the reply as soon as it is
// known to pass `maxBytes` (by its Content-Length, or by what came so far),
// so a huge answer never sits in memory. Attach right after the request is
// sent, before anything else connects to the reply's `finished`. The cap is
// sticky: once passed, nothing of the body is handed out, whatever order the
// reply's headers, data, error and end arrive in.
class BodyCollector {
public:
    BodyCollector(QNetworkReply *reply, qint64 maxBytes);

    bool exceeded() const;
    // The whole body once the reply has finished; empty when the cap was
    // passed (check exceeded()) or the reply has not finished.
    QByteArray take();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace BoundedReply
