#pragma once

#include "core/errors.h"
#include "services/shell/backend_connection.h"
#include "core/file_errors.h"
#include "core/json_depth.h"
#include "core/json_fields.h"

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QNetworkAccessManager;
class SecureStorageService;

// One answer as the transport received it.
struct BackendAnswer {
    int status = 0;
    QByteArray body;
    QByteArray contentType;
    // The "etag" header exactly as received, absent when the answer has none.
    std::optional<QString> etag;
    // The length the head stated, when it stated one.
    std::optional<qint64> statedLength;
};

// Query values in the order they are sent; an empty value is sent as the bare
// name.
using BackendQuery = QList<std::pair<QString, QString>>;

// Reads the records of a backend answer: a field of another JSON type than
// its record's fails the call as an answer of the wrong shape does, with the
// client's own error and no status.
template <typename Error, typename Decode>
auto decodeAnswerRecords(Decode &&decode) -> decltype(decode())
{
    try {
        return decode();
    } catch (const JsonTypeError &) {
        throw Error(QStringLiteral("Unexpected response format."));
    }
}

// The token-carrying transport shared by the marketplace and synchronisation
// clients: base URL, bearer token, the one refresh and resend after a 401,
// answer decoding and error texts. Each client supplies its own error type
// through `raise`, and may add headers to every request that carries the token.
//
// No exchange waits for ever: one that has sent or received no byte for
// `stallTimeout` fails, and so does one that has not ended by its deadline.
// Each kDeadlineBytesPerSecond bytes moved put that deadline off by a second,
// so a transfer at that rate or faster is never cut, however long it takes
// (a large bundle over a weak mobile link), while a drip still is.
class BackendTransport {
public:
    // Throws the client's error from a message and an optional status.
    using Raise = std::function<void(const QString &message, std::optional<int> status)>;

    static constexpr std::chrono::milliseconds kStallTimeout{30000};
    static constexpr std::chrono::milliseconds kDeadline{120000};
    static constexpr qint64 kDeadlineBytesPerSecond = 1024;
    // Error answers are read up to this size; the rest is dropped.
    static constexpr qint64 kErrorBodyLimit = 1 << 20;

    BackendTransport(SecureStorageService &secureStorage, const QString &baseUrl, Raise raise,
                     BackendConnection::Headers extraHeaders = {});
    ~BackendTransport();
    BackendTransport(const BackendTransport &) = delete;
    BackendTransport &operator=(const BackendTransport &) = delete;

    const QString &baseUrl() const { return m_baseUrl; }
    void setStallTimeout(std::chrono::milliseconds timeout) { m_stallTimeout = timeout; }
    void setDeadline(std::chrono::milliseconds deadline) { m_deadline = deadline; }
    // The largest JSON answer accepted (a larger one fails as a request failure).
    void setAnswerLimit(qint64 bytes) { m_answerLimit = bytes; }
    void setDownloadLimit(qint64 bytes) { m_downloadLimit = bytes; }

    static QString normalizeBaseUrl(const QString &baseUrl);
    QUrl buildUrl(const QString &path, const BackendQuery &query = {}) const;
    static QByteArray encodeQuery(const BackendQuery &query);

    QCoro::Task<QString> requireAccessToken();
    BackendConnection::Headers authHeaders(const QString &token) const;

    // Authenticated GET with the 401 rule; 304 and every other status are
    // returned as they came.
    QCoro::Task<BackendAnswer> getResponse(QString path, BackendQuery query = {},
                                           std::optional<QString> ifNoneMatch = std::nullopt);
    QCoro::Task<nlohmann::json> get(QString path, BackendQuery query = {});
    QCoro::Task<nlohmann::json> post(QString path, nlohmann::ordered_json body, BackendQuery query = {});
    // Authenticated POST with the 401 rule, its answer as it came, read up to
    // `answerLimit` bytes (0: the transport's limit).
    QCoro::Task<BackendAnswer> postResponse(QString path, nlohmann::ordered_json body, BackendQuery query = {},
                                            qint64 answerLimit = 0);
    // No token, no refresh: a 401 is an ordinary error answer.
    QCoro::Task<nlohmann::json> getPublic(QString path);

    // Multipart POST of one file part, streamed from disk and read afresh for
    // a resend. The answer is decoded as any other.
    QCoro::Task<nlohmann::json> uploadFile(QString path, BackendQuery query, QString filePath, QString partName);
    // GET whose 2xx body is streamed into `targetPath`. A failed transfer
    // removes the file it wrote; an empty body fails with `emptyMessage`.
    // `lengthStated` tells whether the head stated the body's length, which
    // the file then holds (a body cut short of it fails).
    QCoro::Task<QString> downloadToFile(QString path, BackendQuery query, QString targetPath, QString emptyMessage,
                                        bool *lengthStated = nullptr);

    QCoro::Task<bool> refreshAccessToken();

    nlohmann::json decodeResponse(const BackendAnswer &answer) const;
    // decodeResponse for answers that may be large: the listed objects of a
    // 2xx answer go to `sink` as they are parsed (JsonDepth::parseListed) and
    // the rest is returned. A large body is parsed on a worker thread, where
    // `sink` then runs; a record of the wrong type (JsonTypeError) found by
    // `sink` is thrown once the whole text has parsed, so bad JSON still fails
    // as bad JSON.
    QCoro::Task<nlohmann::json> decodeListed(BackendAnswer answer, JsonDepth::ListedSink sink) const;
    // Bodies up to this size are parsed on the calling thread.
    static constexpr qint64 kWorkerThreshold = 256 * 1024;
    // The body as UTF-8 text: the same bytes, shared, when they are UTF-8
    // already (the charset named, or JSON without one), else decoded.
    static QByteArray utf8Text(const QByteArray &body, const QByteArray &contentType);
    static std::optional<QString> extractError(const QString &body);
    // The body as text in the charset its Content-Type names (UTF-8 for JSON,
    // ISO-8859-1 for other types without one).
    static QString decodeBody(const QByteArray &body, const QByteArray &contentType);

    // Whether the transport rule allows a request to `url`: HTTPS, or plain
    // HTTP to this machine.
    static bool isAllowedAddress(const QUrl &url);

private:
    struct Outgoing;
    struct Received;
    enum class Kind { Json, Upload, Download };

    QCoro::Task<Received> exchange(Outgoing outgoing);
    QCoro::Task<Received> sendWithToken(Outgoing outgoing);
    [[noreturn]] void fail(const QString &message, std::optional<int> status = std::nullopt) const;

    SecureStorageService &m_secureStorage;
    QString m_baseUrl;
    Raise m_raise;
    BackendConnection::Headers m_extraHeaders;
    std::chrono::milliseconds m_stallTimeout = kStallTimeout;
    std::chrono::milliseconds m_deadline = kDeadline;
    qint64 m_answerLimit = 64ll << 20;
    qint64 m_downloadLimit = 4ll << 30;
    std::unique_ptr<QNetworkAccessManager> m_client;
};

// Lets every request of the process that meets a 401 during a token refresh
// wait for that refresh instead of starting its own.
class TokenRefreshGate : public QObject {
    Q_OBJECT
signals:
    void finished();
};
