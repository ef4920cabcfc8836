#include "services/shell/backend_transport.h"
#include "platform/curl_http.h"

#include "core/json_depth.h"
#include "core/worker_thread.h"
#include "platform/capped_reply.h"
#include "platform/no_follow_file.h"
#include "platform/page_release.h"
#include "platform/timer_source.h"
#include "services/shell/bounded_reply.h"
#include "core/json_fields.h"
#include "services/shell/secure_storage_service.h"

#include <QCoro/QCoroSignal>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>
#include <QStringDecoder>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

struct BackendTransport::Outgoing {
    Kind kind = Kind::Json;
    QByteArray verb = "GET";
    QUrl url;
    BackendConnection::Headers headers; // without the token
    QByteArray body;
    QString filePath;
    QString partName;
    QString targetPath;
    qint64 answerLimit = 0;
};

struct BackendTransport::Received {
    std::optional<QString> failure; // no usable answer arrived
    BackendAnswer answer;
    qint64 written = 0; // bytes streamed into the download target
};

namespace {

// Answers are capped as they arrive (setAnswerLimit); their text, which may
// be longer than the bytes received, is parsed under the depth bound alone.
constexpr JsonDepth::Limits kCappedBody{.maxBytes = std::numeric_limits<std::size_t>::max()};

// A body of JSON whitespace alone: an empty answer.
bool blankBytes(const QByteArray &bytes)
{
    for (const char c : bytes)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v')
            return false;
    return true;
}

std::string_view viewOf(const QByteArray &bytes) { return {bytes.constData(), std::size_t(bytes.size())}; }

// A 2xx body parsed straight from its bytes by `parse`; a blank one is an
// empty answer.
template <typename Parse>
nlohmann::json parseBody(const QByteArray &body, const QByteArray &contentType, Parse &&parse)
{
    const QByteArray text = BackendTransport::utf8Text(body, contentType);
    if (blankBytes(text))
        return nlohmann::json();
    try {
        return parse(viewOf(text));
    } catch (const nlohmann::json::parse_error &e) {
        // What the text decoder reads otherwise than the bytes do: a body
        // blank by Unicode's measure, or invalid UTF-8, which it replaces.
        // Only a refused body pays for this.
        const QString decoded = BackendTransport::decodeBody(body, contentType);
        if (decoded.trimmed().isEmpty())
            return nlohmann::json();
        QByteArray repaired = decoded.toUtf8();
        if (repaired == text)
            throw FormatException(QString::fromUtf8(e.what()));
        try {
            return parse(viewOf(repaired));
        } catch (const nlohmann::json::parse_error &again) {
            throw FormatException(QString::fromUtf8(again.what()));
        }
    }
}

constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";

// Whether the text decoder might read the bytes as blank: none of them is
// ASCII other than whitespace.
bool mayBeBlankText(const QByteArray &bytes)
{
    for (const char c : bytes)
        if (uchar(c) < 0x80 && c != ' ' && (c < '\t' || c > '\r'))
            return false;
    return true;
}

// A 2xx body as the UTF-8 text a listed parse reads, or nothing for a blank
// answer. The text reads as the text decoder reads the body (invalid UTF-8
// replaced, Unicode's blanks blank) before the parse starts: the parse never
// needs to go back to the body, or to the bytes it has passed.
std::optional<QByteArray> listedText(QByteArray body, const QByteArray &contentType)
{
    QByteArray text = BackendTransport::utf8Text(body, contentType);
    if (blankBytes(text))
        return std::nullopt;
    if (!mayBeBlankText(text) && QByteArrayView(text).isValidUtf8())
        return text;
    const QString decoded = BackendTransport::decodeBody(body, contentType);
    if (decoded.trimmed().isEmpty())
        return std::nullopt;
    return decoded.toUtf8();
}

// QNetworkReply reports HTTP error statuses as errors too; those are answers.

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(a.scheme() == QLatin1String("https") ? 443 : 80)
        == b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}

// "30 seconds", or "400 ms" for a time that is not whole seconds.
QString durationText(std::chrono::milliseconds time)
{
    const auto ms = time.count();
    if (ms % 1000 == 0)
        return QStringLiteral("%1 seconds").arg(ms / 1000);
    return QStringLiteral("%1 ms").arg(ms);
}

// One refresh at a time per token store for the whole process: rotating
// refresh tokens make a second, simultaneous refresh send a used token.
QHash<const SecureStorageService *, QPointer<TokenRefreshGate>> &refreshGates()
{
    static QHash<const SecureStorageService *, QPointer<TokenRefreshGate>> gates;
    return gates;
}

QString trimmedOrEmpty(const std::optional<QString> &value) { return value ? value->trimmed() : QString(); }

// A file name as a quoted header parameter: no quote, backslash or line break
// can end the parameter early.
QByteArray quotedFileName(const QString &name)
{
    QByteArray bytes = name.toUtf8();
    QByteArray out;
    for (char c : bytes) {
        if (c == '"' || c == '\\' || c == '\r' || c == '\n')
            out += '%' + QByteArray::number(uchar(c), 16).toUpper().rightJustified(2, '0');
        else
            out += c;
    }
    return out;
}

} // namespace

BackendTransport::BackendTransport(SecureStorageService &secureStorage, const QString &baseUrl, Raise raise,
                                   BackendConnection::Headers extraHeaders)
    : m_secureStorage(secureStorage),
      m_baseUrl(normalizeBaseUrl(baseUrl)),
      m_raise(std::move(raise)),
      m_extraHeaders(std::move(extraHeaders)),
      m_client(std::make_unique<CurlAccessManager>())
{
}

BackendTransport::~BackendTransport() = default;

QString BackendTransport::normalizeBaseUrl(const QString &baseUrl)
{
    return BackendConnection::normalizeBaseUrl(baseUrl);
}

QByteArray BackendTransport::encodeQuery(const BackendQuery &query)
{
    const auto encode = [](const QString &text) {
        // Form style: a blank is "+", everything but unreserved characters is
        // percent-encoded.
        return QUrl::toPercentEncoding(text).replace("%20", "+");
    };
    QByteArray out;
    for (const auto &[name, value] : query) {
        if (!out.isEmpty())
            out += '&';
        out += encode(name);
        if (!value.isEmpty())
            out += '=' + encode(value);
    }
    return out;
}

QUrl BackendTransport::buildUrl(const QString &path, const BackendQuery &query) const
{
    QUrl url(m_baseUrl + path);
    if (!query.isEmpty())
        url.setQuery(QString::fromLatin1(encodeQuery(query)), QUrl::StrictMode);
    return url;
}

bool BackendTransport::isAllowedAddress(const QUrl &url)
{
    return !BackendConnection::addressProblem(url.toString(QUrl::FullyEncoded));
}

void BackendTransport::fail(const QString &message, std::optional<int> status) const
{
    m_raise(message, status);
    // The client's raise always throws; this keeps the promise of [[noreturn]].
    throw AppException(message);
}

QCoro::Task<QString> BackendTransport::requireAccessToken()
{
    const QString token = trimmedOrEmpty(co_await m_secureStorage.readAuthAccessToken());
    if (token.isEmpty())
        fail(QStringLiteral("Missing auth token."));
    co_return token;
}

BackendConnection::Headers BackendTransport::authHeaders(const QString &token) const
{
    BackendConnection::Headers headers;
    headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
    headers.append({QByteArray("Authorization"), QByteArray("Bearer ") + token.toUtf8()});
    headers.append(m_extraHeaders);
    return headers;
}

QString BackendTransport::decodeBody(const QByteArray &body, const QByteArray &contentType)
{
    QByteArray charset;
    for (const QByteArray &param : contentType.split(';')) {
        const QByteArray p = param.trimmed();
        if (p.toLower().startsWith("charset="))
            charset = p.mid(8).trimmed().replace("\"", "");
    }
    if (charset.isEmpty()) {
        const QByteArray type = contentType.split(';').value(0).trimmed().toLower();
        charset = type == "application/json" ? QByteArray("UTF-8") : QByteArray("ISO-8859-1");
    }
    QStringDecoder decoder(charset.constData());
    if (!decoder.isValid())
        return QString::fromUtf8(body);
    return decoder.decode(body);
}

std::optional<QString> BackendTransport::extractError(const QString &body)
{
    return BackendConnection::extractError(body);
}

QByteArray BackendTransport::utf8Text(const QByteArray &body, const QByteArray &contentType)
{
    QByteArray charset;
    for (const QByteArray &param : contentType.split(';')) {
        const QByteArray p = param.trimmed();
        if (p.toLower().startsWith("charset="))
            charset = p.mid(8).trimmed().replace("\"", "").toLower();
    }
    if (charset.isEmpty() && contentType.split(';').value(0).trimmed().toLower() == "application/json")
        return body;
    if (charset == "utf-8" || charset == "utf8")
        return body;
    // ASCII reads the same in every charset a server names for JSON.
    if (charset.isEmpty() || charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii") {
        const bool ascii = std::all_of(body.cbegin(), body.cend(), [](char c) { return uchar(c) < 0x80; });
        if (ascii)
            return body;
    }
    return decodeBody(body, contentType).toUtf8();
}

nlohmann::json BackendTransport::decodeResponse(const BackendAnswer &answer) const
{
    if (answer.status >= 200 && answer.status <= 299) {
        // A blank body is an empty answer: neither an object nor an array.
        // Parsed from the bytes: no decoded copy of a large answer.
        return parseBody(
            answer.body, answer.contentType,
            [](std::string_view text) { return JsonDepth::parse(text, kCappedBody); });
    }
    if (answer.status == 304)
        return nlohmann::json::object();
    fail(extractError(decodeBody(answer.body, answer.contentType)).value_or(QStringLiteral("Request failed.")),
         answer.status);
}

QCoro::Task<nlohmann::json> BackendTransport::decodeListed(BackendAnswer answer, JsonDepth::ListedSink sink) const
{
    if (answer.status < 200 || answer.status > 299)
        co_return decodeResponse(answer);
    const bool small = answer.body.size() <= kWorkerThreshold;
    // The body moves to the work, which then holds its only reference.
    auto work = [body = std::move(answer.body), type = answer.contentType, sink = std::move(sink)]() mutable {
        const std::optional<QByteArray> text = listedText(std::exchange(body, QByteArray()), type);
        if (!text)
            return nlohmann::json();
        // A record of the wrong type fails the call only once the text has
        // parsed; the objects after it are dropped unread.
        std::exception_ptr wrongType;
        JsonDepth::ListedSink guarded;
        guarded.opened = sink.opened;
        guarded.take = [&](std::string_view key, nlohmann::json &object) {
            if (wrongType)
                return true;
            try {
                return sink.take(key, object);
            } catch (const JsonTypeError &) {
                wrongType = std::current_exception();
                return true;
            }
        };
        // The pages the parse has passed go back to the system as it goes:
        // with the records it makes, the answer's bytes are not held twice.
        // Only when nothing else shares the text, which would read zeros.
        // A byte-order mark the decoder would drop: the text is read from
        // after it, so the places named in a refusal are the decoded text's.
        const qsizetype from = text->startsWith(kUtf8Bom) ? qsizetype(sizeof(kUtf8Bom) - 1) : 0;
        const std::string_view view(text->constData() + from, std::size_t(text->size() - from));
        const char *released = view.data();
        if (text->isDetached())
            guarded.passed = [&](std::size_t bytes) {
                const char *const end = view.data() + bytes;
                PageRelease::discard(released, end);
                released = end - reinterpret_cast<std::uintptr_t>(end) % PageRelease::pageSize();
            };
        nlohmann::json rest;
        try {
            rest = JsonDepth::parseListed(view, guarded);
        } catch (const nlohmann::json::parse_error &e) {
            throw FormatException(QString::fromUtf8(e.what()));
        }
        if (wrongType)
            std::rethrow_exception(wrongType);
        return rest;
    };
    // Away from the event loop once parsing takes longer than a frame.
    if (small)
        co_return work();
    QCoro::Task<nlohmann::json> parsing = WorkerThread::run(std::move(work));
    co_return co_await std::move(parsing);
}

QCoro::Task<BackendTransport::Received> BackendTransport::exchange(Outgoing out)
{
    QUrl url = out.url;
    for (int hop = 0; hop <= 5; ++hop) {
        Received received;
        // Redirect targets were checked before they were followed.
        if (const auto problem = hop == 0 ? BackendConnection::addressProblem(m_baseUrl) : std::nullopt) {
            received.failure = *problem;
            co_return received;
        }
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        BoundedReply::requestIdentityEncoding(request);
        for (const auto &[name, value] : out.headers)
            request.setRawHeader(name, value);

        QPointer<QNetworkReply> reply;
        if (out.kind == Kind::Upload) {
            auto *file = new QFile(out.filePath);
            if (!file->open(QIODevice::ReadOnly)) {
                const QString why = file->errorString();
                delete file;
                throw FileSystemException(QStringLiteral("Cannot open \"%1\": %2").arg(out.filePath, why));
            }
            auto *multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
            QHttpPart part;
            part.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/octet-stream"));
            part.setHeader(QNetworkRequest::ContentDispositionHeader,
                           QByteArray("form-data; name=\"") + out.partName.toUtf8() + "\"; filename=\""
                               + quotedFileName(QFileInfo(out.filePath).fileName()) + "\"");
            part.setBodyDevice(file);
            file->setParent(multi);
            multi->append(part);
            reply = m_client->post(request, multi);
            multi->setParent(reply);
        } else if (out.verb == "GET" && out.body.isEmpty()) {
            reply = m_client->get(request);
        } else {
            reply = m_client->sendCustomRequest(request, out.verb, out.body);
        }
        auto cleanup = qScopeGuard([reply] {
            if (reply)
                reply->deleteLater();
        });

        std::optional<QString> localFailure;
        QFile file;
        bool fileOpened = false;
        bool fileCreated = false;
        // A 2xx body of a download goes to the file as it arrives.
        const auto write = [&](const QByteArray &chunk) {
            if (!fileOpened) {
                QString error;
                QDir().mkpath(QFileInfo(out.targetPath).absolutePath());
                if (!NoFollowFile::openForOverwrite(file, out.targetPath, &fileCreated, &error)) {
                    localFailure = error;
                    return false;
                }
                fileOpened = true;
            }
            if (file.write(chunk) != chunk.size()) {
                localFailure = QStringLiteral("Cannot write %1: %2").arg(out.targetPath, file.errorString());
                return false;
            }
            received.written += chunk.size();
            return true;
        };
        CappedReply::Limits limits;
        limits.answerBytes = out.kind == Kind::Download ? m_downloadLimit : out.answerLimit;
        // Error answers are read up to their cap; the rest is never read.
        limits.errorBytes = kErrorBodyLimit;
        limits.cutErrorBody = true;
        limits.silence = m_stallTimeout;
        limits.deadline = m_deadline;
        limits.deadlineBytesPerSecond = kDeadlineBytesPerSecond;
        CappedReply capped(reply.data(), limits, TimerSource::system(),
                           out.kind == Kind::Download ? CappedReply::Sink(write) : CappedReply::Sink());
        const BackendConnection::CancelHook cancelHook([&] {
            if (!localFailure)
                localFailure = QStringLiteral("Signed out.");
            capped.stop();
        });
        const CappedReply::End end = co_await capped;
        if (fileOpened)
            file.close();

        switch (end) {
        case CappedReply::End::Finished:
            if (!capped.answered())
                received.failure = capped.failureText();
            break;
        case CappedReply::End::TooLarge:
            received.failure = out.kind == Kind::Download
                ? QStringLiteral("The download is larger than %1 bytes.").arg(m_downloadLimit)
                : QStringLiteral("The answer is larger than %1 bytes.").arg(capped.limit());
            break;
        case CappedReply::End::Silent:
            received.failure = QStringLiteral("No data was sent or received for %1.").arg(durationText(m_stallTimeout));
            break;
        case CappedReply::End::PastDeadline:
            received.failure = QStringLiteral("The request did not end within %1.").arg(durationText(m_deadline));
            break;
        case CappedReply::End::Stopped:
            received.failure = localFailure.value_or(QStringLiteral("Operation canceled"));
            break;
        default:
            received.failure = capped.failureText();
            break;
        }

        if (received.failure) {
            // A partly written download is of no use to anyone.
            if (fileOpened)
                QFile::remove(out.targetPath);
            co_return received;
        }

        received.answer.body = capped.takeBody();
        received.answer.status = capped.status();
        received.answer.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        if (reply->hasRawHeader("etag"))
            received.answer.etag = QString::fromUtf8(reply->rawHeader("etag"));
        if (const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader); length.isValid())
            received.answer.statedLength = length.toLongLong();

        const QByteArray location = reply->rawHeader("Location");
        if (!isRedirect(received.answer.status) || location.isEmpty())
            co_return received;

        // Followed by hand: only to addresses the transport rule allows, and
        // without the token when the address belongs to another origin.
        const QUrl target = url.resolved(QUrl::fromEncoded(location));
        // What went encrypted never goes on in the clear.
        if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
            && target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
            received.failure = QStringLiteral("The server redirected from https to an unencrypted address.");
            co_return received;
        }
        if (!isAllowedAddress(target)) {
            received.failure = QStringLiteral("The server redirected to an address that is not allowed.");
            co_return received;
        }
        const int code = received.answer.status;
        if ((code == 301 || code == 302 || code == 303) && out.verb != "GET") {
            // Taken as a GET, an upload would pass for done without ever arriving.
            received.failure = QStringLiteral("The server redirected the %1 request with status %2.")
                                   .arg(QString::fromLatin1(out.verb))
                                   .arg(code);
            co_return received;
        }
        if (!sameOrigin(url, target)) {
            // A 307 or 308 repeats the body (a refresh token, an upload):
            // that never goes to another origin.
            const bool sendsBody = out.kind == Kind::Upload || !out.body.isEmpty() || out.verb != "GET";
            if ((code == 307 || code == 308) && sendsBody) {
                received.failure = QStringLiteral("The server redirected to an address that is not allowed.");
                co_return received;
            }
            // Nor does anything that names this user or device.
            out.headers.removeIf([](const auto &h) {
                return h.first.compare("Authorization", Qt::CaseInsensitive) == 0
                    || h.first.compare("X-Device-Id", Qt::CaseInsensitive) == 0;
            });
        }
        url = target;
    }
    Received tooMany;
    tooMany.failure = QStringLiteral("Too many redirects.");
    co_return tooMany;
}

QCoro::Task<BackendTransport::Received> BackendTransport::sendWithToken(Outgoing out)
{
    const BackendConnection::Headers plain = out.headers;
    // The upload and the download carry the token and nothing else of their
    // own: a JSON content type would replace the multipart one.
    const auto withToken = [&](const QString &token) {
        if (out.kind == Kind::Json)
            return plain + authHeaders(token);
        BackendConnection::Headers headers = plain;
        headers.append({QByteArray("Authorization"), QByteArray("Bearer ") + token.toUtf8()});
        return headers + m_extraHeaders;
    };
    QString token = co_await requireAccessToken();
    out.headers = withToken(token);
    Received received = co_await exchange(out);
    if (received.failure)
        fail(QStringLiteral("Request failed: ") + *received.failure);
    if (received.answer.status != 401)
        co_return received;

    bool resend = false;
    if (QPointer<TokenRefreshGate> gate = refreshGates().value(&m_secureStorage)) {
        // Another request is refreshing: its new token is ours too.
        co_await qCoro(gate.data(), &TokenRefreshGate::finished);
        const QString now = trimmedOrEmpty(co_await m_secureStorage.readAuthAccessToken());
        resend = !now.isEmpty() && now != token;
    } else {
        const QString now = trimmedOrEmpty(co_await m_secureStorage.readAuthAccessToken());
        if (!now.isEmpty() && now != token)
            resend = true; // refreshed meanwhile; a second refresh would spend a used token
        else
            resend = co_await refreshAccessToken();
    }
    if (!resend)
        co_return received;

    token = co_await requireAccessToken();
    out.headers = withToken(token);
    received = co_await exchange(out);
    if (received.failure)
        fail(QStringLiteral("Request failed: ") + *received.failure);
    co_return received;
}

QCoro::Task<bool> BackendTransport::refreshAccessToken()
{
    const QString refreshToken = trimmedOrEmpty(co_await m_secureStorage.readAuthRefreshToken());
    if (refreshToken.isEmpty())
        co_return false;

    QPointer<TokenRefreshGate> gate = new TokenRefreshGate;
    SecureStorageService *store = &m_secureStorage;
    refreshGates().insert(store, gate);
    auto release = qScopeGuard([store, gate] {
        if (refreshGates().value(store) == gate)
            refreshGates().remove(store);
        // Waiters resume from the event loop, not from inside this frame.
        QTimer::singleShot(0, gate, [gate] {
            emit gate->finished();
            gate->deleteLater();
        });
    });

    Outgoing out;
    out.verb = "POST";
    out.url = buildUrl(QStringLiteral("/api/auth/refresh"));
    out.headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
    nlohmann::ordered_json body;
    body["refresh_token"] = refreshToken.toStdString();
    out.body = QByteArray::fromStdString(body.dump());
    out.answerLimit = 1 << 20;
    const Received received = co_await exchange(out);
    if (received.failure)
        fail(QStringLiteral("Token refresh failed: ") + *received.failure);

    // Tokens are replaced or dropped only while the store still holds the
    // refresh token sent: a sign-in or sign-out meanwhile wins.
    const auto stillOurs = [&]() -> QCoro::Task<bool> {
        co_return trimmedOrEmpty(co_await m_secureStorage.readAuthRefreshToken()) == refreshToken;
    };
    const int status = received.answer.status;
    if (status == 400 || status == 401) {
        if (co_await stillOurs())
            co_await m_secureStorage.deleteAuthTokens();
        co_return false;
    }
    const QString text = decodeBody(received.answer.body, received.answer.contentType);
    if (status < 200 || status > 299)
        fail(extractError(text).value_or(QStringLiteral("Token refresh failed.")), status);

    nlohmann::json decoded;
    try {
        decoded = JsonDepth::parse(text.toStdString(), kCappedBody);
    } catch (const nlohmann::json::parse_error &e) {
        throw FormatException(QString::fromUtf8(e.what()));
    }
    if (!decoded.is_object())
        fail(QStringLiteral("Token refresh response invalid."));
    QString access;
    QString refresh;
    try {
        access = JsonFields::readText(decoded, "access_token").trimmed();
        refresh = JsonFields::readText(decoded, "refresh_token").trimmed();
    } catch (const JsonTypeError &) {
        fail(QStringLiteral("Token refresh response invalid."));
    }
    if (access.isEmpty() || refresh.isEmpty())
        fail(QStringLiteral("Token refresh response missing tokens."));
    if (co_await stillOurs())
        co_await m_secureStorage.writeAuthTokens(access, refresh);
    co_return true;
}

QCoro::Task<BackendAnswer> BackendTransport::getResponse(QString path, BackendQuery query,
                                                         std::optional<QString> ifNoneMatch)
{
    Outgoing out;
    out.url = buildUrl(path, query);
    out.answerLimit = m_answerLimit;
    if (ifNoneMatch && !ifNoneMatch->trimmed().isEmpty())
        out.headers.append({QByteArray("If-None-Match"), ifNoneMatch->trimmed().toUtf8()});
    const Received received = co_await sendWithToken(std::move(out));
    co_return received.answer;
}

QCoro::Task<nlohmann::json> BackendTransport::get(QString path, BackendQuery query)
{
    const BackendAnswer answer = co_await getResponse(std::move(path), std::move(query));
    co_return decodeResponse(answer);
}

QCoro::Task<nlohmann::json> BackendTransport::post(QString path, nlohmann::ordered_json body, BackendQuery query)
{
    const BackendAnswer answer = co_await postResponse(std::move(path), std::move(body), std::move(query));
    co_return decodeResponse(answer);
}

QCoro::Task<BackendAnswer> BackendTransport::postResponse(QString path, nlohmann::ordered_json body, BackendQuery query,
                                                          qint64 answerLimit)
{
    Outgoing out;
    out.verb = "POST";
    out.url = buildUrl(path, query);
    out.body = QByteArray::fromStdString(body.dump());
    out.answerLimit = answerLimit > 0 ? answerLimit : m_answerLimit;
    const Received received = co_await sendWithToken(std::move(out));
    co_return received.answer;
}

QCoro::Task<nlohmann::json> BackendTransport::getPublic(QString path)
{
    Outgoing out;
    out.url = buildUrl(path);
    out.answerLimit = m_answerLimit;
    const Received received = co_await exchange(std::move(out));
    if (received.failure)
        fail(QStringLiteral("Request failed: ") + *received.failure);
    co_return decodeResponse(received.answer);
}

QCoro::Task<nlohmann::json> BackendTransport::uploadFile(QString path, BackendQuery query, QString filePath,
                                                         QString partName)
{
    {
        // The file's own error, before anything is sent.
        QFile probe(filePath);
        if (!probe.open(QIODevice::ReadOnly))
            throw FileSystemException(QStringLiteral("Cannot open \"%1\": %2").arg(filePath, probe.errorString()));
    }
    Outgoing out;
    out.kind = Kind::Upload;
    out.verb = "POST";
    out.url = buildUrl(path, query);
    out.filePath = filePath;
    out.partName = partName;
    out.answerLimit = m_answerLimit;
    // The multipart encoding brings its own content type.
    const Received received = co_await sendWithToken(std::move(out));
    co_return decodeResponse(received.answer);
}

QCoro::Task<QString> BackendTransport::downloadToFile(QString path, BackendQuery query, QString targetPath,
                                                      QString emptyMessage, bool *lengthStated)
{
    Outgoing out;
    out.kind = Kind::Download;
    out.url = buildUrl(path, query);
    out.targetPath = targetPath;
    out.answerLimit = kErrorBodyLimit;
    const Received received = co_await sendWithToken(std::move(out));
    const int status = received.answer.status;
    if (status < 200 || status > 299)
        fail(extractError(QString::fromUtf8(received.answer.body)).value_or(QStringLiteral("Request failed.")), status);
    if (received.written == 0) {
        QFile::remove(targetPath);
        fail(emptyMessage);
    }
    if (lengthStated)
        *lengthStated = received.answer.statedLength == received.written;
    co_return targetPath;
}
