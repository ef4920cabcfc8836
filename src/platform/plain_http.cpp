/*
 * Carries out HTTP and HTTPS requests as HTTP/1.1 exchanges, each over a socket of its own. A
 * reply starts from the event loop, connects, queues the head and feeds the body in pieces; pump()
 * then moves a stage machine from the status line through headers and body to the end. Body bytes
 * go from the socket into one buffer, which readData() empties, and a full buffer stops the
 * reading until the caller takes some. Both a failure and a completed body end in finishNow().
 * Signal handlers may abort or delete the reply, so state is checked again after signals.
 */
#include "platform/plain_http.h"

#include <QCoreApplication>
#include <QTcpSocket>
#ifndef QT_NO_SSL
#include <QSslSocket>
#endif

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// The error Qt's own HTTP layer gives an answer of this status.
QNetworkReply::NetworkError errorOfStatus(int status)
{
    // Called for statuses from 400 up. Codes without a case of their own fall to the default: 429
    // gives UnknownContentError, 502 gives UnknownServerError.
    switch (status) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        return status > 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
    }
}

bool isToken(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    // Control characters, the space and bytes from 127 up are refused before strchr() runs, which
    // would match a zero byte against the string's own terminator.
    for (char c : text) {
        const auto u = uchar(c);
        if (u <= 32 || u >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c))
            return false;
    }
    return true;
}

// A CR or LF inside a value would end its header line early and begin another, so sendHead()
// refuses such values; a zero byte counts as well.
bool hasLineBreak(const QByteArray &text)
{
    return text.contains('\r') || text.contains('\n') || text.contains('\0');
}

// A decimal length of digits alone; -1 otherwise.
qint64 parseLength(const QByteArray &text)
{
    const QByteArray digits = text.trimmed();
    // Eighteen digits stay below 10^18, which fits a qint64, so the loop needs no overflow check.
    // "204" builds up as 2, 20, 204.
    if (digits.isEmpty() || digits.size() > 18)
        return -1;
    qint64 value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

QString connectionClosed()
{
    return QCoreApplication::translate("QHttp", "Connection closed");
}

QString dataCorrupted()
{
    return QCoreApplication::translate("QHttp", "Data corrupted");
}

} // namespace

PlainHttpAccessManager::PlainHttpAccessManager(QObject *parent) : QNetworkAccessManager(parent)
{
}

QNetworkReply *PlainHttpAccessManager::createRequest(Operation op, const QNetworkRequest &request,
                                                     QIODevice *outgoingData)
{
    const QString scheme = request.url().scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QNetworkAccessManager::createRequest(op, request, outgoingData);
    QByteArray verb;
    switch (op) {
    case HeadOperation:
        verb = "HEAD";
        break;
    case GetOperation:
        verb = "GET";
        break;
    case PutOperation:
        verb = "PUT";
        break;
    case PostOperation:
        verb = "POST";
        break;
    case DeleteOperation:
        verb = "DELETE";
        break;
    default:
        // A missing attribute gives an empty verb, which start() turns down through isToken().
        verb = request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
        break;
    }
    // The manager becomes the parent, so a reply the caller does not delete goes with it.
    return new PlainHttpReply(op, request, verb, outgoingData, this);
}

PlainHttpReply::PlainHttpReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QByteArray verb,
                               QIODevice *outgoingData, QObject *parent)
    : QNetworkReply(parent), m_verb(std::move(verb)), m_outgoing(outgoingData)
{
    QNetworkRequest sent = request;
    // Without a word of the caller's a server could pick any coding, which
    // nothing here would decode.
    if (!sent.hasRawHeader("Accept-Encoding"))
        sent.setRawHeader("Accept-Encoding", "identity");
    setRequest(sent);
    setOperation(op);
    setUrl(sent.url());
    // Unbuffered, because m_buffer already holds the body; a second buffer in QIODevice would take
    // bytes out of it that roomInBuffer() then no longer counts.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    if (m_outgoing) {
        // A stated length wins over the device's own size, and sendMoreBody() fails the reply if
        // the device yields less. Otherwise only what lies after the current position is sent:
        // size 100 at position 40 gives 60.
        if (const QVariant stated = sent.header(QNetworkRequest::ContentLengthHeader); stated.isValid()) {
            m_bodyLength = stated.toLongLong();
        } else if (!m_outgoing->isSequential()) {
            m_bodyLength = m_outgoing->size() - m_outgoing->pos();
        } else {
            // The caller's own data: its length must be known for the head.
            m_outgoingHeld = m_outgoing->readAll();
            m_bodyLength = m_outgoingHeld.size();
        }
    }
    // Started from the event loop, as Qt's replies are: the caller connects
    // its signals first.
    QMetaObject::invokeMethod(this, &PlainHttpReply::start, Qt::QueuedConnection);
}

PlainHttpReply::~PlainHttpReply()
{
    // The signals are cut first, so that abort() cannot call back into a reply that is being
    // destroyed.
    if (m_socket) {
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
    }
}

void PlainHttpReply::start()
{
    // An abort() made before the event loop got here has already finished the reply, and no socket
    // is opened then.
    if (m_stage != Stage::Connecting || isFinished())
        return;
    // The verb goes into the request line as it is, so a space or line break in it would change
    // the request.
    if (!isToken(m_verb)) {
        failWith(ProtocolInvalidOperationError, QStringLiteral("Invalid request method."));
        return;
    }
    const QUrl target = url();
    const bool tls = target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    if (tls) {
#ifndef QT_NO_SSL
        auto *socket = new QSslSocket(this);
        socket->setSslConfiguration(request().sslConfiguration());
        // Over TLS the head waits for the finished handshake, not for the TCP connection. This
        // slot is connected before the one relaying the signal, so the head is queued before the
        // caller hears of encrypted().
        connect(socket, &QSslSocket::encrypted, this, &PlainHttpReply::sendHead);
        connect(socket, &QSslSocket::encrypted, this, [this] { emit encrypted(); });
        m_socket = socket;
#else
        failWith(ProtocolUnknownError, QCoreApplication::translate("QHttp", "Unknown protocol specified"));
        return;
#endif
    } else {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QAbstractSocket::connected, this, &PlainHttpReply::sendHead);
    }
    // The kernel holds the rest back from the server until this is read.
    m_socket->setReadBufferSize(kSocketChunk);
    connect(m_socket, &QIODevice::readyRead, this, &PlainHttpReply::pump);
    connect(m_socket, &QIODevice::bytesWritten, this, &PlainHttpReply::onBytesWritten);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &PlainHttpReply::onSocketError);
    connect(m_socket, &QAbstractSocket::disconnected, this, &PlainHttpReply::onDisconnected);
    const QString host = target.host();
#ifndef QT_NO_SSL
    if (tls) {
        static_cast<QSslSocket *>(m_socket)->connectToHostEncrypted(host, quint16(target.port(443)));
        return;
    }
#endif
    m_socket->connectToHost(host, quint16(target.port(80)));
}

void PlainHttpReply::sendHead()
{
    if (isFinished())
        return;
    const QUrl target = url();
    // The request target keeps only path and query. A URL with the query x=1 and no path gives
    // "?x=1", which becomes "/?x=1" below.
    QByteArray path = target.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (!path.startsWith('/'))
        path.prepend('/');
    QByteArray host = target.host(QUrl::FullyEncoded).toLatin1();
    // A colon means an IPv6 literal, which needs brackets to keep its own colons apart from the
    // one before the port.
    if (host.contains(':'))
        host = '[' + host + ']';
    const bool tls = target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    // The port is named only when it differs from the scheme's default: 8080 is added, 443 over
    // https is not.
    if (const int port = target.port(); port != -1 && port != (tls ? 443 : 80))
        host += ':' + QByteArray::number(port);

    QByteArray head = m_verb + ' ' + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    const QNetworkRequest &req = request();
    for (const QByteArray &name : req.rawHeaderList()) {
        const QByteArray value = req.rawHeader(name);
        // Checked while the head is still being put together, so a bad header fails the reply
        // before any of the request is written.
        if (!isToken(name) || hasLineBreak(value)) {
            failWith(ProtocolInvalidOperationError, QStringLiteral("Invalid request header."));
            return;
        }
        const QByteArray lower = name.toLower();
        // Host and Connection are set by this method, the length comes from the counted body, and
        // the body is not sent in chunks. The caller's versions are dropped, since they could
        // contradict these.
        if (lower == "host" || lower == "content-length" || lower == "connection" || lower == "transfer-encoding")
            continue;
        head += name + ": " + value + "\r\n";
    }
    if (!req.hasRawHeader("User-Agent"))
        head += "User-Agent: Mozilla/5.0\r\n";
    // POST and PUT state a length even without a body device, so that the server does not wait for
    // a body.
    if (m_outgoing || m_verb == "POST" || m_verb == "PUT")
        head += "Content-Length: " + QByteArray::number(m_bodyLength) + "\r\n";
    head += "Connection: close\r\n\r\n";

    // Past Connecting, pump() may read, and a closed connection is judged by what the socket still
    // holds instead of failing at once.
    m_stage = Stage::StatusLine;
    m_headQueued = head.size();
    m_socket->write(head);
    sendMoreBody();
    pump();
}

void PlainHttpReply::sendMoreBody()
{
    // Feeds the socket only while less than one chunk waits in it, so after a piece is added it
    // holds less than two. A large upload is thus not copied into memory whole; onBytesWritten()
    // calls again as the socket drains.
    while (!isFinished() && m_bodyQueued < m_bodyLength && m_socket->bytesToWrite() < kSocketChunk) {
        const qint64 want = std::min(kSocketChunk, m_bodyLength - m_bodyQueued);
        QByteArray piece;
        if (!m_outgoingHeld.isNull())
            piece = m_outgoingHeld.mid(m_bodyQueued, want);
        else if (m_outgoing)
            piece = m_outgoing->read(want);
        if (piece.isEmpty()) {
            failWith(UnknownNetworkError, QStringLiteral("The request's body ended before its stated length."));
            return;
        }
        m_bodyQueued += piece.size();
        m_socket->write(piece);
    }
}

void PlainHttpReply::onBytesWritten(qint64 bytes)
{
    if (isFinished())
        return;
    // The socket reports head and body as one count, the head first. With 200 head bytes queued
    // and 500 written, 200 clear the head and 300 count as upload progress.
    const qint64 ofHead = std::min(bytes, m_headQueued);
    m_headQueued -= ofHead;
    if (const qint64 ofBody = bytes - ofHead; ofBody > 0) {
        m_bodySent += ofBody;
        emit uploadProgress(m_bodySent, m_bodyLength);
        if (isFinished())
            return;
    }
    sendMoreBody();
    // Without a body both lengths are equal from the start, so this fires as soon as the head is
    // out. The flag keeps later calls from repeating the signal.
    if (!isFinished() && !m_requestSent && m_headQueued == 0 && m_bodySent >= m_bodyLength) {
        m_requestSent = true;
        emit requestSent();
    }
}

void PlainHttpReply::onSocketError()
{
    if (isFinished() || !m_socket)
        return;
    const QAbstractSocket::SocketError error = m_socket->error();
    // A close by the server is also the regular end of an answer without a length, so it is not an
    // error by itself.
    if (error == QAbstractSocket::RemoteHostClosedError) {
        onDisconnected();
        return;
    }
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        failWith(ConnectionRefusedError, QCoreApplication::translate("QHttp", "Connection refused"));
        return;
    case QAbstractSocket::HostNotFoundError:
        failWith(HostNotFoundError, QCoreApplication::translate("QHttp", "Host %1 not found").arg(url().host()));
        return;
    case QAbstractSocket::SocketTimeoutError:
        failWith(TimeoutError, m_socket->errorString());
        return;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        // Internal TLS errors and unusable certificate or key data are reported as a failed
        // handshake too; the appended socket text tells them apart.
        failWith(SslHandshakeFailedError,
                 QCoreApplication::translate("QHttp", "SSL handshake failed") + QStringLiteral(": ") + m_socket->errorString());
        return;
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        failWith(ProxyAuthenticationRequiredError, m_socket->errorString());
        return;
    case QAbstractSocket::ProxyConnectionRefusedError:
        failWith(ProxyConnectionRefusedError, m_socket->errorString());
        return;
    case QAbstractSocket::ProxyNotFoundError:
        failWith(ProxyNotFoundError, m_socket->errorString());
        return;
    default:
        failWith(UnknownNetworkError, m_socket->errorString());
        return;
    }
}

void PlainHttpReply::onDisconnected()
{
    // The request has not been sent at this point, so there is no answer to wait for.
    if (m_stage == Stage::Connecting) {
        failWith(RemoteHostClosedError, connectionClosed());
        return;
    }
    // What is still buffered is read first; pump() decides how it ends.
    schedulePump();
}

void PlainHttpReply::schedulePump()
{
    // At most one queued pass is pending; pump() clears the flag as it starts. Queuing also keeps
    // readyRead() from being emitted inside the caller's own read().
    if (m_pumpQueued || isFinished())
        return;
    m_pumpQueued = true;
    QMetaObject::invokeMethod(this, &PlainHttpReply::pump, Qt::QueuedConnection);
}

void PlainHttpReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    // A larger limit may make room for bytes the socket already holds, and the socket would not
    // signal those again.
    schedulePump();
}

qint64 PlainHttpReply::roomInBuffer() const
{
    // A limit of 0 means unlimited. With a limit of 1000 and 400 bytes held, 600 more fit; a limit
    // lowered below what is held gives 0, not a negative number.
    const qint64 limit = readBufferSize();
    const qint64 held = m_buffer.size() - m_bufferStart;
    if (limit <= 0)
        return std::numeric_limits<qint64>::max() - held;
    return std::max<qint64>(limit - held, 0);
}

bool PlainHttpReply::readLine(QByteArray *line, qsizetype limit)
{
    // False means either that the line is still incomplete, its bytes left in the socket for the
    // next pass, or that the reply has failed. Callers tell the two apart by isFinished().
    if (!m_socket->canReadLine()) {
        if (m_socket->bytesAvailable() >= limit)
            failWith(ProtocolFailure, QStringLiteral("The server's answer head is too large."));
        return false;
    }
    *line = m_socket->readLine(limit + 1);
    // A line longer than limit + 1 bytes comes back cut off, without its newline, and fails here.
    if (!line->endsWith('\n')) {
        failWith(ProtocolFailure, QStringLiteral("The server's answer head is too large."));
        return false;
    }
    // Both CRLF and a bare LF end a line.
    line->chop(line->endsWith("\r\n") ? 2 : 1);
    return true;
}

void PlainHttpReply::pump()
{
    // Cleared before the work, so that a read made by a signal handler below can queue another
    // pass.
    m_pumpQueued = false;
    if (isFinished() || !m_socket || m_stage == Stage::Connecting)
        return;
    // The signals emitted during a pass run the caller's code, which may delete this reply. The
    // pointer turns null then, and no member may be touched any more.
    const QPointer<PlainHttpReply> self(this);
    while (m_stage == Stage::StatusLine || m_stage == Stage::Headers) {
        if (!readHead())
            break;
    }
    if (!self || isFinished())
        return;
    if (m_stage == Stage::Body || m_stage == Stage::Done) {
        // Counted from the read offset, so take() may drop consumed bytes without disturbing the
        // comparison. One readyRead() covers all that a pass brought in.
        const qsizetype before = m_buffer.size() - m_bufferStart;
        if (m_stage == Stage::Body)
            readBody();
        if (isFinished())
            return;
        if (m_buffer.size() - m_bufferStart > before) {
            emit readyRead();
            if (!self || isFinished())
                return;
        }
    }
    // Gone, and what it left can never complete a line or a body: bytes
    // still held back from a full read buffer are taken first.
    const bool closed = m_socket->state() == QAbstractSocket::UnconnectedState
        && (m_socket->bytesAvailable() == 0 || m_stage != Stage::Body || roomInBuffer() > 0);
    if (m_stage == Stage::Body && closed) {
        // An answer that runs until the close is now complete, while one with a length or chunks
        // was cut short. If 600 of 1000 stated bytes came, those 600 have been announced and the
        // reply then fails.
        if (m_framing == Framing::UntilClose)
            m_stage = Stage::Done;
        else {
            failWith(RemoteHostClosedError, connectionClosed());
            return;
        }
    } else if (closed && m_stage != Stage::Done) {
        // The connection went before the head was complete, which includes a server that sent
        // nothing.
        failWith(RemoteHostClosedError, connectionClosed());
        return;
    }
    if (m_stage == Stage::Done)
        bodyComplete();
}

bool PlainHttpReply::readHead()
{
    QByteArray line;
    // Each line gets what earlier lines left of one budget. The counters are not reset for a new
    // status line, so a run of interim answers uses up the same budget.
    if (!readLine(&line, kMaxHeadBytes - m_headBytes))
        return false;
    m_headBytes += line.size() + 2;
    if (m_headBytes > kMaxHeadBytes || ++m_headLines > kMaxHeaderLines) {
        failWith(ProtocolFailure, QStringLiteral("The server's answer head is too large."));
        return false;
    }
    if (m_stage == Stage::StatusLine) {
        // "HTTP/1.1 200 OK"
        const qsizetype space = line.indexOf(' ');
        // The reason may be missing, but what follows the three-character code must be a space:
        // "HTTP/1.1 200" and "HTTP/1.1 404 Not Found" pass, "HTTP/1.1 2000" fails.
        const QByteArray version = line.left(space);
        const QByteArray code = line.mid(space + 1, 3);
        if (space < 0 || !(version == "HTTP/1.1" || version == "HTTP/1.0") || code.size() != 3
            || (line.size() > space + 4 && line.at(space + 4) != ' ')) {
            failWith(ProtocolFailure, dataCorrupted());
            return false;
        }
        // parseLength() gives -1 for anything but digits and trims blanks, so a code of "20 "
        // comes out as 20; the range check refuses both.
        const qint64 status = parseLength(code);
        if (status < 100 || status > 999) {
            failWith(ProtocolFailure, dataCorrupted());
            return false;
        }
        m_status = int(status);
        m_reason = line.mid(space + 5);
        m_headers.clear();
        m_stage = Stage::Headers;
        return true;
    }
    if (!line.isEmpty())
        return takeHeadLine(line);
    // The end of the head. An interim answer is followed by the real one.
    if (m_status >= 100 && m_status <= 199 && m_status != 101) {
        // The interim head's fields are cleared when the next status line is read. 101 is not
        // treated as interim, since no second head follows it; beginBody() ends it without a body.
        m_stage = Stage::StatusLine;
        return true;
    }
    // Headers reach the reply only here, once the head is known to be the final one. Repeated ones
    // are joined: "a" and "b" become "a, b", but Set-Cookie values are joined by a newline,
    // because a cookie can itself contain a comma.
    for (const auto &[name, value] : std::as_const(m_headers)) {
        const QByteArray before = rawHeader(name);
        if (hasRawHeader(name))
            setRawHeader(name, before + (name.compare("set-cookie", Qt::CaseInsensitive) == 0 ? "\n" : ", ") + value);
        else
            setRawHeader(name, value);
    }
    m_headers.clear();
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, m_status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(m_reason));
    setAttribute(QNetworkRequest::Http2WasUsedAttribute, false);
    setAttribute(QNetworkRequest::ConnectionEncryptedAttribute,
                 url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0);
    // The target is only recorded, and may be relative, just as the server wrote it; no second
    // request is made here.
    if (m_status >= 300 && m_status <= 399 && hasRawHeader("Location"))
        setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(rawHeader("Location")));
    // Must follow the loop above, as it reads the framing headers through rawHeader(). Coming
    // before metaDataChanged(), it lets a malformed length fail the reply before the headers are
    // announced.
    beginBody();
    if (isFinished())
        return false;
    const QPointer<PlainHttpReply> self(this);
    emit metaDataChanged();
    return self && !isFinished();
}

bool PlainHttpReply::takeHeadLine(const QByteArray &line)
{
    if (line.startsWith(' ') || line.startsWith('\t')) {
        // A folded line continues the header before it.
        if (m_headers.isEmpty()) {
            failWith(ProtocolFailure, dataCorrupted());
            return false;
        }
        // "X: a" followed by the line " b" gives the value "a b".
        m_headers.last().second += ' ' + line.trimmed();
        return true;
    }
    const qsizetype colon = line.indexOf(':');
    const QByteArray name = line.left(colon);
    // The position is -1 without a colon and 0 for an empty name. isToken() also refuses a blank
    // between name and colon.
    if (colon <= 0 || !isToken(name)) {
        failWith(ProtocolFailure, dataCorrupted());
        return false;
    }
    m_headers.append({name, line.mid(colon + 1).trimmed()});
    return true;
}

void PlainHttpReply::beginBody()
{
    m_stage = Stage::Body;
    // These answers have no body whatever their headers say. The length in an answer to HEAD
    // describes what GET would have sent, and waiting for those bytes would be in vain.
    if (m_verb == "HEAD" || m_status == 204 || m_status == 304 || m_status < 200) {
        m_framing = Framing::None;
        m_stage = Stage::Done;
        return;
    }
    const QByteArray codings = rawHeader("Transfer-Encoding").toLower();
    if (!codings.trimmed().isEmpty()) {
        // The last coding alone decides the framing: "gzip, chunked" is read as chunks, "gzip"
        // until the close. Content-Length is not looked at when this header is present.
        m_framing = codings.split(',').last().trimmed() == "chunked" ? Framing::Chunked : Framing::UntilClose;
        m_chunkStage = ChunkStage::Size;
        return;
    }
    if (hasRawHeader("Content-Length")) {
        // Repeated lengths must agree ("5, 5" is one length).
        qint64 length = -1;
        for (const QByteArray &part : rawHeader("Content-Length").split(',')) {
            const qint64 one = parseLength(part);
            // "5, 6" fails, and so does an empty part, for which parseLength() gives -1.
            if (one < 0 || (length >= 0 && one != length)) {
                failWith(ProtocolFailure, dataCorrupted());
                return;
            }
            length = one;
        }
        m_framing = Framing::Length;
        m_remaining = length;
        // An empty body is complete already; the stage must not wait for bytes that will not come.
        if (length == 0)
            m_stage = Stage::Done;
        return;
    }
    m_framing = Framing::UntilClose;
}

bool PlainHttpReply::readBody()
{
    const auto take = [this](qint64 most) {
        // Takes the smallest of three bounds: with 500 wanted, room for 300 and 800 in the socket,
        // 300 bytes move. A result of 0 tells the caller that nothing could move.
        const qint64 n = std::min({most, roomInBuffer(), m_socket->bytesAvailable()});
        if (n <= 0)
            return qint64(0);
        // Consumed bytes are cut off only once they fill at least half of the buffer, so the rest
        // is not shifted after each small read.
        if (m_bufferStart > 0 && m_bufferStart >= m_buffer.size() / 2) {
            m_buffer.remove(0, m_bufferStart);
            m_bufferStart = 0;
        }
        const qsizetype kept = m_buffer.size();
        m_buffer.resize(kept + n);
        const qint64 got = m_socket->read(m_buffer.data() + kept, n);
        // read() may deliver less than asked, or -1, so the buffer shrinks back to what really
        // came.
        m_buffer.resize(kept + std::max<qint64>(got, 0));
        return std::max<qint64>(got, 0);
    };
    while (m_stage == Stage::Body && !isFinished()) {
        switch (m_framing) {
        case Framing::None:
            m_stage = Stage::Done;
            break;
        case Framing::UntilClose:
            if (take(std::numeric_limits<qint64>::max()) == 0)
                return true;
            break;
        case Framing::Length:
            // Capped by what remains, so bytes after the stated length stay in the socket and do
            // not reach the caller. When room or input runs out, the method returns, and a later
            // read or new data starts the next pass.
            m_remaining -= take(m_remaining);
            if (m_remaining == 0)
                m_stage = Stage::Done;
            else if (roomInBuffer() == 0 || m_socket->bytesAvailable() == 0)
                return true;
            break;
        case Framing::Chunked: {
            QByteArray line;
            // The steps run Size, Data, DataEnd and back to Size, until a size of 0 leads to
            // Trailer. The step is kept in a member, so a chunk may break off at any point and go
            // on in a later pass. "5", "hello", an empty line, "0" and an empty line give the body
            // "hello".
            switch (m_chunkStage) {
            case ChunkStage::Size: {
                if (!readLine(&line, 1024))
                    return true;
                bool ok = false;
                const qsizetype extension = line.indexOf(';');
                const QByteArray digits = (extension < 0 ? line : line.left(extension)).trimmed();
                // The size is hexadecimal and an extension after ";" is ignored: "1A;x=y" means 26
                // bytes. Fifteen digits take 60 bits and so fit a qint64; longer ones are refused.
                const qint64 size = digits.size() <= 15 ? digits.toLongLong(&ok, 16) : -1;
                // toLongLong() accepts a sign, so "+5" and "-0" have to be refused separately.
                if (!ok || size < 0 || digits.startsWith('-') || digits.startsWith('+')) {
                    failWith(ProtocolFailure, dataCorrupted());
                    return false;
                }
                m_remaining = size;
                m_chunkStage = size == 0 ? ChunkStage::Trailer : ChunkStage::Data;
                break;
            }
            case ChunkStage::Data:
                m_remaining -= take(m_remaining);
                if (m_remaining == 0)
                    m_chunkStage = ChunkStage::DataEnd;
                else if (roomInBuffer() == 0 || m_socket->bytesAvailable() == 0)
                    return true;
                break;
            case ChunkStage::DataEnd:
                if (!readLine(&line, 2))
                    return true;
                // Only the line end that closes the chunk may stand here; other bytes show that
                // the data did not match its stated size.
                if (!line.isEmpty()) {
                    failWith(ProtocolFailure, dataCorrupted());
                    return false;
                }
                m_chunkStage = ChunkStage::Size;
                break;
            case ChunkStage::Trailer:
                // Trailers count against the head's bounds and are dropped.
                if (!readLine(&line, std::max<qsizetype>(kMaxHeadBytes - m_headBytes, 1)))
                    return true;
                m_headBytes += line.size() + 2;
                if (m_headBytes > kMaxHeadBytes || ++m_headLines > kMaxHeaderLines) {
                    failWith(ProtocolFailure, QStringLiteral("The server's answer head is too large."));
                    return false;
                }
                // The empty line ends the body, with or without trailers before it.
                if (line.isEmpty())
                    m_stage = Stage::Done;
                break;
            }
            break;
        }
        }
    }
    // pump() does not use the result; it looks at m_stage and isFinished() to see how far the body
    // got.
    return true;
}

void PlainHttpReply::bodyComplete()
{
    if (isFinished())
        return;
    // An error status still brings a complete answer, so the error is raised only after the body
    // is in, and the buffered bytes stay readable.
    if (m_status >= 400) {
        const NetworkError code = errorOfStatus(m_status);
        setError(code, QCoreApplication::translate("QNetworkReply", "Error transferring %1 - server replied: %2")
                           .arg(url().toString(), QString::fromLatin1(m_reason)));
        const QPointer<PlainHttpReply> self(this);
        emit errorOccurred(code);
        if (!self || isFinished())
            return;
    }
    finishNow();
}

void PlainHttpReply::failWith(NetworkError code, const QString &text)
{
    if (isFinished())
        return;
    // Set before the signal, so that a handler reading the remaining bytes does not queue another
    // pass through readData().
    m_stage = Stage::Done;
    setError(code, text);
    const QPointer<PlainHttpReply> self(this);
    emit errorOccurred(code);
    if (self)
        finishNow();
}

void PlainHttpReply::finishNow()
{
    // A handler of errorOccurred() may call abort(), which gets here first; the outer call then
    // stops at this flag and finished() is not emitted twice.
    if (m_finishedSignalled)
        return;
    m_finishedSignalled = true;
    m_stage = Stage::Done;
    // Set before the signals, so that their handlers see a finished reply and readData() returns
    // -1 once the buffer is empty.
    setFinished(true);
    if (m_socket) {
        // Cut off before abort(), which would otherwise report the disconnection back to this
        // reply.
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
    }
    const QPointer<PlainHttpReply> self(this);
    emit readChannelFinished();
    if (self)
        emit finished();
}

void PlainHttpReply::abort()
{
    if (isFinished())
        return;
    // An aborted reply drops its unread bytes, while one that failed by itself keeps them.
    m_buffer.clear();
    m_bufferStart = 0;
    failWith(OperationCanceledError, QCoreApplication::translate("QNetworkReply", "Operation canceled"));
}

void PlainHttpReply::close()
{
    // Stops a running exchange first, with its signals; on a finished reply abort() does nothing
    // and only the device is closed.
    abort();
    QNetworkReply::close();
}

qint64 PlainHttpReply::bytesAvailable() const
{
    // The base class adds what QIODevice holds itself, such as characters put back with
    // ungetChar().
    return m_buffer.size() - m_bufferStart + QNetworkReply::bytesAvailable();
}

qint64 PlainHttpReply::readData(char *data, qint64 maxSize)
{
    const qint64 held = m_buffer.size() - m_bufferStart;
    // 0 means that nothing is there yet, -1 that nothing more will come.
    if (held == 0)
        return isFinished() ? -1 : 0;
    const qint64 n = std::min(maxSize, held);
    std::memcpy(data, m_buffer.constData() + m_bufferStart, size_t(n));
    // Only the offset moves: after 400 of 1000 bytes are read it stands at 400 and 600 count as
    // held. The memory is released once all is read, or earlier by take().
    m_bufferStart += n;
    if (m_bufferStart == m_buffer.size()) {
        m_buffer.clear();
        m_bufferStart = 0;
    }
    // Room again: what the socket holds may follow.
    if (m_stage == Stage::Body)
        schedulePump();
    return n;
}
