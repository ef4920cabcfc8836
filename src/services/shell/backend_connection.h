#pragma once

#include <QCoro/QCoroTask>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

class QNetworkAccessManager;

// What the three backend clients share: the form of the base URL, which
// addresses may be reached, one bounded HTTP exchange, and the error text of
// an error answer.
namespace BackendConnection {

// Every backend exchange ends after this long at the latest.
inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};

// Trimmed, with one trailing "/" removed.
QString normalizeBaseUrl(const QString &baseUrl);

// Why the base URL may not be used, or nothing when it may. Only HTTPS is
// allowed, except plain HTTP to this machine (127.0.0.0/8, ::1, localhost).
std::optional<QString> addressProblem(const QString &baseUrl);

struct Reply {
    // False when no HTTP answer arrived (refused, dropped, TLS, time-out).
    bool answered = false;
    QString failure; // the transport failure's text when !answered
    int status = 0;
    QByteArray body;
};

using Headers = QList<std::pair<QByteArray, QByteArray>>;

// Sends one request and waits for the whole answer, for at most `timeout`.
// A 3xx answer is the answer: a POST carrying a password is never re-sent
// to another address. An answer body
// longer than `maxBodyBytes` fails the exchange as soon as that is known.
QCoro::Task<Reply> send(QNetworkAccessManager &client, QByteArray verb, QUrl url, Headers headers,
                        QByteArray body, std::chrono::milliseconds timeout, qint64 maxBodyBytes);

// The error text of an error answer's body: a non-blank "message" (or,
// when that is absent or null, "error") text of a JSON object as sent;
// otherwise the body trimmed; nothing for a blank body.
std::optional<QString> extractError(const QString &body);

// Signing out ends every backend request still under way, so that no run of
// the user who left waits for its time-out (and refuses the next user's run
// meanwhile). A request registers how it is ended for as long as it runs;
// the hook must not end it synchronously (queue the abort).
class CancelHook {
public:
    explicit CancelHook(std::function<void()> cancel);
    ~CancelHook();
    CancelHook(const CancelHook &) = delete;
    CancelHook &operator=(const CancelHook &) = delete;

private:
    quint64 m_id;
};
void cancelAll();

} // namespace BackendConnection
