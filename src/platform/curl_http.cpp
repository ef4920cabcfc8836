/*
 * Carries http and https requests of a QNetworkAccessManager over libcurl, driven by Qt's event
 * loop. A new CurlReply queues start(), which sets up a libcurl handle and adds it to the
 * manager's shared Multi; socket notifiers and a timer then call Multi::act(), which lets libcurl
 * move data. The callbacks libcurl makes meanwhile record head, body and upload counts in the
 * reply's Easy and queue deliver(), which turns that state into Qt signals. Multi::collect() marks
 * ended transfers, after which deliver() reports the error or the end through failWith() and
 * finishNow(). A handle belongs to the multi handle while started is set and done is not, and the
 * removal paths rely on this.
 */
#include "platform/curl_http.h"

#include <QCoreApplication>
#include <QHash>
#include <QLibrary>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <curl/curl.h>

#ifdef __linux__
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

namespace {

// The error Qt's own HTTP layer gives an answer of this status.
QNetworkReply::NetworkError errorOfStatus(int status)
{
    // Used for statuses from 400 up. Those without a case of their own fall to the default: 502
    // gives UnknownServerError, 422 gives UnknownContentError.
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

// Tells whether a text can stand as a method or header name. The range test comes first because
// strchr() also finds the terminating NUL, and the unsigned value puts bytes above 127 out of
// range as well.
bool isToken(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (char c : text) {
        const auto u = uchar(c);
        if (u <= 32 || u >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c))
            return false;
    }
    return true;
}

// A line break inside a value would begin a further header line, and a NUL would cut the value
// short when it is passed on as a C string.
bool hasLineBreak(const QByteArray &text)
{
    return text.contains('\r') || text.contains('\n') || text.contains('\0');
}

// A decimal length of digits alone; -1 otherwise.
qint64 parseLength(const QByteArray &text)
{
    const QByteArray digits = text.trimmed();
    // Eighteen digits stay below the limit of qint64 (about 9.2e18), so the multiplication below
    // cannot overflow. Signs and inner spaces fail the digit test.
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

// Looked up in the "QHttp" context, so a loaded translation of Qt's own messages applies to this
// text too.
QString connectionClosed()
{
    return QCoreApplication::translate("QHttp", "Connection closed");
}

QString dataCorrupted()
{
    return QCoreApplication::translate("QHttp", "Data corrupted");
}

QString headTooLarge()
{
    return QStringLiteral("The server's answer head is too large.");
}

// libcurl is loaded when the first request is made, not with the program:
// it and the twenty-odd libraries it brings would add to every start, and
// the welcome page needs none of them.
struct Libcurl {
    // The types come from the curl header, so a call through these pointers is checked like a
    // direct one. lib() fills them and ends the program if one is missing, which is why callers do
    // not test for null.
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_version_info) version_info = nullptr;
    decltype(&curl_multi_init) multi_init = nullptr;
    decltype(&curl_multi_setopt) multi_setopt = nullptr;
    decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&curl_multi_socket_action) multi_socket_action = nullptr;
    decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&curl_multi_info_read) multi_info_read = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_easy_pause) easy_pause = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

const Libcurl &lib()
{
    // A function-local static is initialised once, even with several threads arriving together;
    // later calls just return the table.
    static const Libcurl loaded = [] {
        // The 4 is the library's major version, so on Linux this loads libcurl.so.4.
        static QLibrary library(QStringLiteral("curl"), 4);
        if (!library.load())
            qFatal("%s", qPrintable(library.errorString()));
        Libcurl api;
        const auto resolve = [](auto &function, const char *name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(library.resolve(name));
            if (!function)
                qFatal("%s", qPrintable(library.errorString()));
        };
        resolve(api.global_init, "curl_global_init");
        resolve(api.version_info, "curl_version_info");
        resolve(api.multi_init, "curl_multi_init");
        resolve(api.multi_setopt, "curl_multi_setopt");
        resolve(api.multi_cleanup, "curl_multi_cleanup");
        resolve(api.multi_socket_action, "curl_multi_socket_action");
        resolve(api.multi_add_handle, "curl_multi_add_handle");
        resolve(api.multi_remove_handle, "curl_multi_remove_handle");
        resolve(api.multi_info_read, "curl_multi_info_read");
        resolve(api.easy_cleanup, "curl_easy_cleanup");
        resolve(api.easy_init, "curl_easy_init");
        resolve(api.easy_setopt, "curl_easy_setopt");
        resolve(api.easy_getinfo, "curl_easy_getinfo");
        resolve(api.easy_strerror, "curl_easy_strerror");
        resolve(api.easy_pause, "curl_easy_pause");
        resolve(api.slist_append, "curl_slist_append");
        resolve(api.slist_free_all, "curl_slist_free_all");
        // Has to come before the first handle is made; being inside the initialiser, it runs
        // before a caller can get at the table.
        api.global_init(CURL_GLOBAL_DEFAULT);
        return api;
    }();
    return loaded;
}

// Asks the library actually loaded, which may lack HTTP/2 whatever the headers used for building
// offer.
bool http2Available()
{
    const curl_version_info_data *info = lib().version_info(CURLVERSION_NOW);
    return info && (info->features & CURL_VERSION_HTTP2);
}

// A variable that is set but empty counts as not set.
bool envSet(const char *name)
{
    return !qEnvironmentVariableIsEmpty(name);
}

// Whether the environment names a proxy for this scheme the way libcurl reads
// it: the lower-case name for http (a CGI program gets HTTP_PROXY from a
// request's "Proxy:" header, so neither libcurl nor this reads it), either
// case for https, and the fallback for all schemes.
bool environmentNamesProxy(const QString &scheme)
{
    // When this function says true, start() leaves the proxy option alone and libcurl reads the
    // environment itself. When it says false, start() sets the option from the desktop's settings.
    if (envSet("all_proxy") || envSet("ALL_PROXY"))
        return true;
    if (scheme == QLatin1String("https"))
        return envSet("https_proxy") || envSet("HTTPS_PROXY");
    return envSet("http_proxy");
}

// The proxy the desktop's settings give for this URL, as libcurl names one:
// "" for none.
QByteArray systemProxyFor(const QUrl &url)
{
    // The list is in order of preference. The first usable entry wins, and a NoProxy entry met
    // before one ends the search with a direct connection.
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url));
    for (const QNetworkProxy &proxy : proxies) {
        QByteArray scheme;
        switch (proxy.type()) {
        case QNetworkProxy::NoProxy:
            return QByteArray();
        case QNetworkProxy::HttpProxy:
        case QNetworkProxy::HttpCachingProxy:
            scheme = "http";
            break;
        case QNetworkProxy::Socks5Proxy:
            // The "h" form leaves resolving the host name to the proxy.
            scheme = "socks5h";
            break;
        default:
            // A proxy type not handled above is passed over and the next entry gets its turn.
            continue;
        }
        if (proxy.hostName().isEmpty())
            continue;
        QUrl named;
        named.setScheme(QString::fromLatin1(scheme));
        named.setHost(proxy.hostName());
        // An entry without a port gets 1080, the port libcurl itself assumes for a proxy that
        // names none.
        named.setPort(proxy.port() > 0 ? proxy.port() : 1080);
        if (!proxy.user().isEmpty()) {
            named.setUserName(proxy.user());
            named.setPassword(proxy.password());
        }
        // The encoded form keeps a user name or password with special characters readable for
        // libcurl: "p@ss" becomes "p%40ss", so its "@" is not taken for the start of the host.
        return named.toEncoded();
    }
    return QByteArray();
}

// The certificate authorities the request names (its own configuration, or
// the process's default one), as PEM, when they are not the system's: empty
// to trust the system's store.
QByteArray requestedAuthorities(const QNetworkRequest &request)
{
    const QList<QSslCertificate> named = request.sslConfiguration().caCertificates();
    if (named.isEmpty())
        return QByteArray();
    // Read once and kept for the life of the process, as loading the system's certificates is
    // costly.
    static const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    // The lists are compared as they stand, order included; a list that differs is handed to
    // libcurl as PEM.
    if (named == system)
        return QByteArray();
    QByteArray pem;
    for (const QSslCertificate &certificate : named)
        pem += certificate.toPem();
    return pem;
}

} // namespace

// ---------------------------------------------------------------------------

struct CurlAccessManager::Multi {
    // The state shared by the manager's transfers: libcurl's multi handle, the notifiers and timer
    // that wake it, and the maps from a libcurl handle back to its reply and socket.
    CURLM *handle = nullptr;
    QObject *owner = nullptr;
    QTimer timer;
    struct Watch {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
    };
    // The notifiers by socket; a connection kept open by libcurl can serve several requests in
    // turn, so they belong to the socket and not to a reply.
    QHash<curl_socket_t, Watch> watches;
    // Weak pointers, so a reply that has been deleted reads as null here.
    QHash<CURL *, QPointer<CurlReply>> replies;
    QHash<CURL *, curl_socket_t> sockets; // the socket an exchange last used
    // Summed up in collect() from transfers that ran to their end or failure. A request sent over
    // a reused connection adds 0.
    qint64 connections = 0;
    // Set while act() is inside libcurl, so that a nested call returns at once instead of entering
    // libcurl again.
    bool acting = false;

    // Hooks libcurl's two requests to its host program, "watch this socket" and "wake me after
    // this time", to Qt's notifiers and timer. Nothing here blocks or polls the sockets.
    explicit Multi(QObject *owner_) : owner(owner_)
    {
        handle = lib().multi_init();
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, owner, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
        lib().multi_setopt(handle, CURLMOPT_SOCKETFUNCTION, &Multi::onSocket);
        lib().multi_setopt(handle, CURLMOPT_SOCKETDATA, this);
        lib().multi_setopt(handle, CURLMOPT_TIMERFUNCTION, &Multi::onTimer);
        lib().multi_setopt(handle, CURLMOPT_TIMERDATA, this);
    }

    ~Multi()
    {
        // The replies can outlive this object, so they let go of it before the multi handle is
        // cleaned up. detach() leaves the map as it is, which keeps this loop's iterator valid.
        for (auto it = replies.begin(); it != replies.end(); ++it)
            if (it.value())
                it.value()->detach();
        for (const Watch &w : std::as_const(watches)) {
            delete w.read;
            delete w.write;
        }
        lib().multi_cleanup(handle);
    }

    // libcurl calls this when its interest in a socket changes. Notifiers are made on first need
    // and then switched on and off: a wait to write followed by a wait to read leaves the write
    // notifier disabled and the read one enabled.
    static int onSocket(CURL *easy, curl_socket_t s, int what, void *userp, void *)
    {
        auto *self = static_cast<Multi *>(userp);
        // Creates an empty entry for a socket not seen before. The reference must not be used
        // after the entry is removed below.
        Watch &w = self->watches[s];
        if (what == CURL_POLL_REMOVE) {
            // Never deleted under its own signal.
            for (QSocketNotifier *n : {w.read, w.write}) {
                if (n) {
                    n->setEnabled(false);
                    n->deleteLater();
                }
            }
            self->watches.remove(s);
            return 0;
        }
        // Remembered for pollSent(), which asks the kernel how much this socket has yet to send.
        self->sockets.insert(easy, s);
        const auto want = [&](QSocketNotifier *&n, QSocketNotifier::Type type, bool on) {
            if (!on) {
                if (n)
                    n->setEnabled(false);
                return;
            }
            if (!n) {
                // Made without a parent, so it lives until libcurl drops the socket or Multi is
                // destroyed.
                n = new QSocketNotifier(qintptr(s), type);
                const int event = type == QSocketNotifier::Read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
                QObject::connect(n, &QSocketNotifier::activated, self->owner,
                                 [self, s, event] { self->act(s, event); });
            }
            n->setEnabled(true);
        };
        want(w.read, QSocketNotifier::Read, what == CURL_POLL_IN || what == CURL_POLL_INOUT);
        want(w.write, QSocketNotifier::Write, what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
        return 0;
    }

    // A negative time means that no wake-up is wanted, and a new time replaces the one before.
    // Even a wait of 0 goes through the timer, because libcurl must not be entered again from
    // inside its own callback.
    static int onTimer(CURLM *, long timeoutMs, void *userp)
    {
        auto *self = static_cast<Multi *>(userp);
        if (timeoutMs < 0)
            self->timer.stop();
        else
            self->timer.start(int(std::min<long>(timeoutMs, std::numeric_limits<int>::max())));
        return 0;
    }

    // Tells libcurl that a socket is ready or that its time is up, and lets it do what it can
    // without blocking. Ended transfers are collected after the flag is cleared, once libcurl has
    // returned.
    void act(curl_socket_t s, int event)
    {
        if (acting)
            return;
        acting = true;
        int running = 0;
        lib().multi_socket_action(handle, s, event, &running);
        acting = false;
        collect();
    }

    void add(CURL *easy, CurlReply *reply)
    {
        // The map entry comes first, so the reply can be found from the moment libcurl knows the
        // handle. Adding the handle makes libcurl ask for a timeout through onTimer(), and that is
        // what sets the transfer going.
        replies.insert(easy, reply);
        lib().multi_add_handle(handle, easy);
    }

    // Takes the handle out of the multi handle without destroying it: deliver() may still query
    // it, and ~Easy frees it.
    void remove(CURL *easy)
    {
        replies.remove(easy);
        sockets.remove(easy);
        lib().multi_remove_handle(handle, easy);
    }

    void collect();
};

// What a reply keeps about its transfer. The callbacks write here and deliver() reads from here,
// so the "Done" and "Shown" pairs separate what has arrived from what the caller has been told.
struct CurlReply::Easy {
    CurlAccessManager::Multi *multi = nullptr;
    CURL *handle = nullptr;
    curl_slist *headers = nullptr;
    // libcurl writes its detailed message here, so the array has to last as long as the handle
    // does.
    char error[CURL_ERROR_SIZE] = {};
    QByteArray verb;
    QByteArray authorities; // PEM, kept for the handle's life
    QByteArray proxy;
    QByteArray target;

    QPointer<QIODevice> outgoing;
    // When this is not null, upload() takes the body from here and leaves the device alone.
    QByteArray outgoingHeld; // a sequential body of unknown length, read up front
    qint64 bodyLength = -1;   // of the request; -1: none
    qint64 bodyHanded = 0;    // bytes of the request body given to libcurl
    qint64 bodyReported = 0;  // bytes of it libcurl wrote to the socket
    qint64 bodyLeft = 0;      // bytes of the request body that left this machine
    // Keeps requestSent() to one emission per reply.
    bool requestSentShown = false;
    QTimer *sentPoll = nullptr;

    // The head as it comes.
    qsizetype headBytes = 0;
    // Counts across interim heads and trailers too, as does headBytes, since neither is reset.
    int headLines = 0;
    int status = 0;
    QByteArray reason;
    bool http2 = false;
    QList<QPair<QByteArray, QByteArray>> headerLines;
    bool headDone = false;
    bool headShown = false;

    QByteArray buffer; // body bytes not yet read by the caller
    // Bytes before this index have been read already. With 100 bytes in buffer and bufferStart at
    // 40, 60 are still unread.
    qsizetype bufferStart = 0;
    // Bytes that arrived since the last readyRead(); how many are waiting to be read is a separate
    // matter.
    qint64 newBytes = 0;
    // Set when body() has refused a piece for lack of room, cleared by resume().
    bool paused = false;
    bool resumeQueued = false;

    // Set just before the handle is added to the multi handle; done is set once it has been taken
    // out again.
    bool started = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    // A refusal of this side's own, made inside a callback.
    std::optional<std::pair<QNetworkReply::NetworkError, QString>> refusal;
    bool deliverQueued = false;
    bool finishedSignalled = false;

    ~Easy()
    {
        // The handle goes first because it still refers to the header list, the error buffer and
        // the certificate bytes.
        if (handle)
            lib().easy_cleanup(handle);
        lib().slist_free_all(headers);
    }
};

void CurlAccessManager::Multi::collect()
{
    int left = 0;
    // Several transfers may have ended in one go, so the queue is read until it is empty.
    while (CURLMsg *message = lib().multi_info_read(handle, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL *easy = message->easy_handle;
        // Copied out now, because the message is no longer valid once the handle has been removed.
        const CURLcode result = message->data.result;
        long opened = 0;
        lib().easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &opened);
        connections += opened;
        // Looked up before remove() erases the entry. It is null when the reply no longer exists,
        // and then nobody is left to tell.
        const QPointer<CurlReply> reply = replies.value(easy);
        remove(easy);
        if (reply) {
            reply->e->done = true;
            reply->e->result = result;
            // Queued and not called directly, since a slot run from here could start or abort
            // other transfers while this loop still reads the queue.
            reply->scheduleDeliver();
        }
    }
}

// ---------------------------------------------------------------------------

// The multi handle, and with it libcurl, waits for the first request: the
// services make their managers at start, while the graphics driver's load
// holds the loader's lock that loading libcurl would wait for.
CurlAccessManager::CurlAccessManager(QObject *parent) : QNetworkAccessManager(parent) {}

// Defined here, where Multi is a complete type. Multi is gone before the QObject base deletes the
// child replies, which is why detach() clears their pointer to it.
CurlAccessManager::~CurlAccessManager() = default;

// Zero before the first http or https request, when there is no Multi yet.
qint64 CurlAccessManager::connectionsOpened() const
{
    return d ? d->connections : 0;
}

QNetworkReply *CurlAccessManager::createRequest(Operation op, const QNetworkRequest &request,
                                                QIODevice *outgoingData)
{
    const QString scheme = request.url().scheme().toLower();
    // Other schemes, such as file or data, stay with Qt's own implementation.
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
        // The verb is the caller's own text, possibly empty. It is not checked here: start() fails
        // the reply if it is no token, so the caller hears of it through the usual signals.
        verb = request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
        break;
    }
    if (!d)
        d = std::make_unique<Multi>(this);
    return new CurlReply(d.get(), op, request, verb, outgoingData, this);
}

// ---------------------------------------------------------------------------

namespace {

size_t onHeader(char *data, size_t size, size_t count, void *userp);
size_t onBody(char *data, size_t size, size_t count, void *userp);
size_t onUpload(char *data, size_t size, size_t count, void *userp);
int onProgress(void *userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow);

} // namespace

QString CurlReply::shownUrl(const QUrl &url)
{
    return url.toString(QUrl::RemoveUserInfo);
}

// Settles the request and the length of its body but sends nothing yet. From here on url() lacks
// the sign-in, while request() still carries it for start() to use.
CurlReply::CurlReply(CurlAccessManager::Multi *multi, QNetworkAccessManager::Operation op,
                     const QNetworkRequest &request, QByteArray verb, QIODevice *outgoingData, QObject *parent)
    : QNetworkReply(parent), e(std::make_unique<Easy>())
{
    e->multi = multi;
    e->verb = std::move(verb);
    e->outgoing = outgoingData;
    QNetworkRequest sent = request;
    // Without a word of the caller's a server could pick any coding, which
    // nothing here decodes.
    if (!sent.hasRawHeader("Accept-Encoding"))
        sent.setRawHeader("Accept-Encoding", "identity");
    setRequest(sent);
    setOperation(op);
    // Credentials in the address are sent as a sign-in, never shown.
    setUrl(QUrl(shownUrl(sent.url())));
    // Unbuffered keeps QIODevice from holding a second copy, so what counts against the read
    // buffer size is what lies in e->buffer.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    if (e->outgoing) {
        // A length stated by the caller wins over the device's own size.
        if (const QVariant stated = sent.header(QNetworkRequest::ContentLengthHeader); stated.isValid()) {
            e->bodyLength = stated.toLongLong();
        } else if (!e->outgoing->isSequential()) {
            // Counts from the current position: a device of 100 bytes standing at 30 sends 70.
            e->bodyLength = e->outgoing->size() - e->outgoing->pos();
        } else {
            // The caller's own data: its length must be known for the head.
            e->outgoingHeld = e->outgoing->readAll();
            e->bodyLength = e->outgoingHeld.size();
        }
    } else if (e->verb == "POST" || e->verb == "PUT") {
        // A POST or PUT without data still sends a length of 0. Other verbs without data keep -1,
        // which start() takes as no body.
        e->bodyLength = 0;
    }
    // Started from the event loop, as Qt's replies are: the caller connects
    // its signals first.
    QMetaObject::invokeMethod(this, &CurlReply::start, Qt::QueuedConnection);
}

CurlReply::~CurlReply()
{
    // A transfer still under way has to leave the multi handle before ~Easy frees its handle.
    if (e->handle && e->multi && e->started && !e->done)
        e->multi->remove(e->handle);
}

// Called from ~Multi. With multi null the later removal paths skip it; the libcurl handle stays
// with the reply and is freed by ~Easy.
void CurlReply::detach()
{
    // The manager goes first: its transfers end with it.
    if (e->handle && e->multi && e->started && !e->done)
        lib().multi_remove_handle(e->multi->handle, e->handle);
    e->multi = nullptr;
}

void CurlReply::start()
{
    // The reply may have been aborted, or the manager destroyed, between the constructor and this
    // queued call.
    if (isFinished() || !e->multi)
        return;
    if (!isToken(e->verb)) {
        failWith(ProtocolInvalidOperationError, QStringLiteral("Invalid request method."));
        return;
    }
    const QNetworkRequest &req = request();
    const QUrl full = req.url();
    const QString scheme = full.scheme().toLower();

    // The headers as the caller set them; libcurl's own additions that the
    // caller did not ask for are taken out.
    bool hasType = false;
    bool hasAgent = false;
    bool hasAccept = false;
    for (const QByteArray &name : req.rawHeaderList()) {
        const QByteArray value = req.rawHeader(name);
        // One bad header fails the whole request before a handle is made; leaving the header out
        // silently would send something other than what was asked.
        if (!isToken(name) || hasLineBreak(value)) {
            failWith(ProtocolInvalidOperationError, QStringLiteral("Invalid request header."));
            return;
        }
        const QByteArray lower = name.toLower();
        // These describe the connection and the framing, which libcurl works out from the address
        // and from bodyLength. A second copy from the caller could contradict them.
        if (lower == "host" || lower == "content-length" || lower == "connection" || lower == "transfer-encoding"
            || lower == "expect")
            continue;
        hasType |= lower == "content-type";
        hasAgent |= lower == "user-agent";
        hasAccept |= lower == "accept";
        // "Name;" sends a header with an empty value, "Name:" would remove it.
        const QByteArray line = value.isEmpty() ? name + ';' : name + ": " + value;
        e->headers = lib().slist_append(e->headers, line.constData());
    }
    // A name with a colon and no value tells libcurl to leave out a header it would add itself,
    // here the form type it gives to a POST.
    if (!hasType)
        e->headers = lib().slist_append(e->headers, "Content-Type:");
    if (!hasAccept)
        e->headers = lib().slist_append(e->headers, "Accept:");
    // A body goes at once, never after a wait for "100 Continue".
    e->headers = lib().slist_append(e->headers, "Expect:");

    CURL *h = lib().easy_init();
    e->handle = h;
    // Without the sign-in, which goes through its own options below, and without the fragment,
    // which is not part of an HTTP request.
    e->target = full.toEncoded(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    lib().easy_setopt(h, CURLOPT_URL, e->target.constData());
    lib().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    lib().easy_setopt(h, CURLOPT_PRIVATE, this);
    // Keeps libcurl from using signals for its timeouts, as these would affect the whole process.
    lib().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib().easy_setopt(h, CURLOPT_ERRORBUFFER, e->error);
    // Redirects are not followed here: a 3xx answer reaches the caller as it is, with its target
    // set as an attribute in deliver().
    lib().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    lib().easy_setopt(h, CURLOPT_HTTPHEADER, e->headers);
    if (!hasAgent)
        lib().easy_setopt(h, CURLOPT_USERAGENT, "Mozilla/5.0");
    lib().easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    lib().easy_setopt(h, CURLOPT_HEADERDATA, this);
    lib().easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    lib().easy_setopt(h, CURLOPT_WRITEDATA, this);
    // libcurl does not call the progress function unless this is switched off.
    lib().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    lib().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    lib().easy_setopt(h, CURLOPT_XFERINFODATA, this);
    // Without this the head of a proxy's answer to CONNECT would come through onHeader() and be
    // parsed as if it were the server's.
    lib().easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    lib().easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // HTTP/2 is offered over TLS, where the handshake settles the version; plain http stays with
    // HTTP/1.1.
    if (http2Available())
        lib().easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));

    // Credentials in the address, as Qt took them: basic authentication.
    if (!full.userName().isEmpty() || !full.password().isEmpty()) {
        // libcurl copies string options, so the temporaries may go at the end of the statement.
        // The decoded form is needed because percent signs belong to the address and not to the
        // name or password.
        lib().easy_setopt(h, CURLOPT_USERNAME, full.userName(QUrl::FullyDecoded).toUtf8().constData());
        lib().easy_setopt(h, CURLOPT_PASSWORD, full.password(QUrl::FullyDecoded).toUtf8().constData());
        lib().easy_setopt(h, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    }

    // The environment first (libcurl reads it, no_proxy included); else what
    // the desktop's settings say for this very URL.
    if (!environmentNamesProxy(scheme)) {
        e->proxy = systemProxyFor(full);
        // An empty string is not the same as leaving the option unset: it tells libcurl to use no
        // proxy at all.
        lib().easy_setopt(h, CURLOPT_PROXY, e->proxy.constData());
    }

    // Verified against the system's store, peer name checked; a request that
    // names its own authorities trusts those alone.
    lib().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    lib().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    e->authorities = requestedAuthorities(req);
    if (!e->authorities.isEmpty()) {
        // NOCOPY means that libcurl reads the bytes in place, so they lie in e->authorities, which
        // outlasts the handle.
        curl_blob blob{e->authorities.data(), size_t(e->authorities.size()), CURL_BLOB_NOCOPY};
        lib().easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
        // The directory of certificates is a source of its own beside the blob, so it has to be
        // switched off too.
        lib().easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }

    // NOBODY makes libcurl send HEAD and expect no body, whatever length the answer states.
    if (e->verb == "HEAD") {
        lib().easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (e->bodyLength >= 0) {
        // The POST mode serves each verb that has a body, because it sends the bytes with a known
        // length; the verb on the request line is then replaced for the others. A PUT without data
        // goes this way with a size of 0.
        lib().easy_setopt(h, CURLOPT_POST, 1L);
        lib().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(e->bodyLength));
        lib().easy_setopt(h, CURLOPT_READFUNCTION, &onUpload);
        lib().easy_setopt(h, CURLOPT_READDATA, this);
        if (e->verb != "POST")
            lib().easy_setopt(h, CURLOPT_CUSTOMREQUEST, e->verb.constData());
    } else if (e->verb != "GET") {
        lib().easy_setopt(h, CURLOPT_CUSTOMREQUEST, e->verb.constData());
    }
    // From here on an abort or a deletion has to take the handle out of the multi handle.
    e->started = true;
    e->multi->add(h, this);
}

namespace {

CurlReply *replyOf(void *userp)
{
    return static_cast<CurlReply *>(userp);
}

} // namespace

// The callbacks run inside libcurl: they only note what came and leave the
// signals to deliver(), from the event loop, where a caller may abort or
// drop the reply.
struct CurlCallbacks {
    // Receives one head line per call. Returning a count other than n makes libcurl end the
    // transfer; the reason is left in refusal, which deliver() reports in place of libcurl's
    // general write error.
    static size_t header(CurlReply *r, const char *data, size_t n)
    {
        CurlReply::Easy &e = *r->e;
        e.headBytes += qsizetype(n);
        if (e.headBytes > CurlReply::kMaxHeadBytes || ++e.headLines > CurlReply::kMaxHeaderLines) {
            e.refusal = {QNetworkReply::ProtocolFailure, headTooLarge()};
            return 0;
        }
        QByteArray line(data, qsizetype(n));
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        // After the end of the head, further lines are trailers. They still count towards the
        // limits above.
        if (e.headDone)
            return n; // a trailer: counted, not kept
        if (line.startsWith("HTTP/")) {
            // "HTTP/1.1 200 OK", "HTTP/2 200"
            const qsizetype space = line.indexOf(' ');
            // In "HTTP/1.1 200 OK" the space is at 8, the status takes 9 to 11 and the reason
            // starts at 13, which is space + 5. "HTTP/2 200" is too short for a reason and gets an
            // empty one.
            const qint64 status = space < 0 ? -1 : parseLength(line.mid(space + 1, 3));
            if (status < 100 || status > 999) {
                e.refusal = {QNetworkReply::ProtocolFailure, dataCorrupted()};
                return 0;
            }
            e.status = int(status);
            e.reason = line.size() > space + 5 ? line.mid(space + 5) : QByteArray();
            e.http2 = line.startsWith("HTTP/2");
            // A new status line begins a new head, so the fields of an interim answer do not mix
            // with those of the real one.
            e.headerLines.clear();
            return n;
        }
        if (!line.isEmpty()) {
            const qsizetype colon = line.indexOf(':');
            // Refuses a line without a colon as well as one whose name is empty.
            if (colon <= 0) {
                e.refusal = {QNetworkReply::ProtocolFailure, dataCorrupted()};
                return 0;
            }
            e.headerLines.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            return n;
        }
        // The end of a head. An interim answer is followed by the real one.
        if (e.status == 101) {
            e.refusal = {QNetworkReply::ProtocolFailure,
                         QStringLiteral("The server switched to another protocol, which was not asked for.")};
            return 0;
        }
        // For 100 or 103, for example, the head stays open and the next status line starts over.
        if (e.status >= 100 && e.status <= 199)
            return n;
        return endOfHead(r) ? n : 0;
    }

    // Checks the complete head for contradictions about where the body ends. Reading the body by
    // that length or by chunks is left to libcurl.
    static bool endOfHead(CurlReply *r)
    {
        CurlReply::Easy &e = *r->e;
        qint64 length = -1;
        QByteArray lengths;
        QList<QByteArray> codings;
        for (const auto &[name, value] : std::as_const(e.headerLines)) {
            const QByteArray lower = name.toLower();
            if (lower == "content-length") {
                // Repeated lengths are accepted while they agree, in one line or across several:
                // "5, 5" passes, "5, 6" is refused.
                for (const QByteArray &part : value.split(',')) {
                    const qint64 one = parseLength(part);
                    if (one < 0) {
                        e.refusal = {QNetworkReply::ProtocolFailure, dataCorrupted()};
                        return false;
                    }
                    if (length >= 0 && one != length) {
                        e.refusal = {QNetworkReply::ProtocolFailure,
                                     QStringLiteral("The server stated two different lengths for its answer (%1 and %2).")
                                         .arg(length)
                                         .arg(one)};
                        return false;
                    }
                    length = one;
                }
            } else if (lower == "transfer-encoding") {
                for (const QByteArray &part : value.split(',')) {
                    const QByteArray coding = part.trimmed().toLower();
                    // chunked is the coding libcurl undoes itself. Others are gathered, without
                    // repeats, for the message below.
                    if (!coding.isEmpty() && coding != "chunked" && !codings.contains(coding))
                        codings << coding;
                }
            }
        }
        if (!codings.isEmpty()) {
            e.refusal = {QNetworkReply::ProtocolFailure,
                         QStringLiteral("The server sent its answer in a transfer coding that was not asked for (%1).")
                             .arg(QString::fromLatin1(codings.join(", ")))};
            return false;
        }
        e.headDone = true;
        r->scheduleDeliver();
        return true;
    }

    static size_t body(CurlReply *r, const char *data, size_t n)
    {
        CurlReply::Easy &e = *r->e;
        if (n == 0)
            return 0;
        // Full: libcurl holds this piece, and reads no more, until resumed.
        if (r->roomInBuffer() <= 0) {
            e.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // Drops the bytes already read once they make up at least half of the buffer: of 100
        // bytes, 40 read stay in place and 50 read are removed. Moving the rest on each call would
        // cost too much for a large buffer.
        if (e.bufferStart > 0 && e.bufferStart >= e.buffer.size() / 2) {
            e.buffer.remove(0, e.bufferStart);
            e.bufferStart = 0;
        }
        e.buffer.append(data, qsizetype(n));
        e.newBytes += qint64(n);
        r->scheduleDeliver();
        return n;
    }

    // Called often, also when nothing has moved, so a delivery is queued just when the count has
    // grown. Returning 0 lets the transfer go on; another value would abort it.
    static int progress(CurlReply *r, qint64 uploaded)
    {
        if (uploaded > r->e->bodyReported) {
            r->e->bodyReported = uploaded;
            r->scheduleDeliver();
        }
        return 0;
    }

    static size_t upload(CurlReply *r, char *data, size_t n)
    {
        CurlReply::Easy &e = *r->e;
        // Bounded by what remains of the announced length: with 70 announced and 64 handed over,
        // at most 6 more are given, even if the device holds more.
        const qint64 want = std::min<qint64>(qint64(n), e.bodyLength - e.bodyHanded);
        if (want <= 0)
            return 0;
        qint64 got = 0;
        if (!e.outgoingHeld.isNull()) {
            got = want;
            std::memcpy(data, e.outgoingHeld.constData() + e.bodyHanded, size_t(got));
        } else if (e.outgoing) {
            got = e.outgoing->read(data, want);
        }
        // Reached when the device has been deleted, fails or has nothing to give. The head has
        // already promised the full length, so the request cannot be completed.
        if (got <= 0) {
            e.refusal = {QNetworkReply::UnknownNetworkError,
                         QStringLiteral("The request's body ended before its stated length.")};
            return CURL_READFUNC_ABORT;
        }
        e.bodyHanded += got;
        return size_t(got);
    }
};

namespace {

// Plain functions, as libcurl's C interface wants them. The chunk comes as size times count, and
// both have to be multiplied to get the bytes.
size_t onHeader(char *data, size_t size, size_t count, void *userp)
{
    return CurlCallbacks::header(replyOf(userp), data, size * count);
}

size_t onBody(char *data, size_t size, size_t count, void *userp)
{
    return CurlCallbacks::body(replyOf(userp), data, size * count);
}

size_t onUpload(char *data, size_t size, size_t count, void *userp)
{
    return CurlCallbacks::upload(replyOf(userp), data, size * count);
}

int onProgress(void *userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow)
{
    return CurlCallbacks::progress(replyOf(userp), qint64(ulnow));
}

} // namespace

void CurlReply::scheduleDeliver()
{
    // Many callbacks may come before the event loop turns; they share one queued deliver(), which
    // looks at the whole state anyway.
    if (e->deliverQueued || isFinished())
        return;
    e->deliverQueued = true;
    QMetaObject::invokeMethod(this, &CurlReply::deliver, Qt::QueuedConnection);
}

// Works out how much of the body is on its way to the server, emits uploadProgress() when that has
// grown and requestSent() once it is complete. Both deliver() and the poll timer call it.
void CurlReply::pollSent()
{
    if (isFinished() || e->bodyLength <= 0 || e->headShown)
        return;
    // The bytes that left this machine: what libcurl took, less what the
    // kernel still queues to send. On a slow link the queue holds a good part
    // of an upload; counting it as sent would leave the wait for the answer
    // too short for it to drain.
    qint64 queued = 0;
#ifdef __linux__
    if (e->multi && e->handle) {
        if (const auto s = e->multi->sockets.constFind(e->handle); s != e->multi->sockets.cend()) {
            int outq = 0;
            if (::ioctl(int(*s), SIOCOUTQ, &outq) == 0)
                queued = outq;
        }
    }
#endif
    curl_off_t written = 0;
    if (e->handle && !e->done)
        lib().easy_getinfo(e->handle, CURLINFO_SIZE_UPLOAD_T, &written);
    // Takes the larger of the two counts, since either may lag behind the other.
    written = std::max<curl_off_t>(written, e->bodyReported);
    // Keeps the figure from falling and from passing the length. With 100000 written and 30000
    // queued, 70000 have left; if 110000 written and 60000 queued come next, the result stays at
    // 70000.
    const qint64 left = std::clamp<qint64>(qint64(written) - queued, e->bodyLeft, e->bodyLength);
    if (left > e->bodyLeft) {
        e->bodyLeft = left;
        emit uploadProgress(e->bodyLeft, e->bodyLength);
        // A slot may have aborted the reply during the signal. If it deleted the reply, even this
        // test would be too late, so slots have to use deleteLater().
        if (isFinished())
            return;
    }
    if (e->bodyLeft >= e->bodyLength && !e->requestSentShown) {
        e->requestSentShown = true;
        emit requestSent();
        return;
    }
    // libcurl gives no callback when the kernel's queue drains, so a timer has to look again.
    if (written > 0 && !e->sentPoll) {
        // Watched until it has all gone, or the answer came.
        e->sentPoll = new QTimer(this);
        e->sentPoll->setInterval(250);
        connect(e->sentPoll, &QTimer::timeout, this, &CurlReply::pollSent);
        e->sentPoll->start();
    }
}

// Brings the caller up to date in a fixed order: upload, head, body, end. A slot may abort or
// delete the reply during a signal, hence the checks of self and isFinished() after the emissions
// here.
void CurlReply::deliver()
{
    // Cleared first, so that data arriving from now on can queue another round.
    e->deliverQueued = false;
    if (isFinished())
        return;
    const QPointer<CurlReply> self(this);
    pollSent();
    if (!self || isFinished())
        return;
    // The head is shown before the body and the end, so status and headers are there when
    // readyRead() or finished() arrives.
    if (e->headDone && !e->headShown) {
        e->headShown = true;
        if (e->sentPoll)
            e->sentPoll->stop();
        for (const auto &[name, value] : std::as_const(e->headerLines)) {
            if (hasRawHeader(name)) {
                const QByteArray before = rawHeader(name);
                // Repeated fields are joined into one value with a comma. Cookies get a line break
                // instead, because a cookie's expiry date contains a comma itself.
                setRawHeader(name, before + (name.compare("set-cookie", Qt::CaseInsensitive) == 0 ? "\n" : ", ") + value);
            } else {
                setRawHeader(name, value);
            }
        }
        e->headerLines.clear();
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, e->status);
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(e->reason));
        setAttribute(QNetworkRequest::Http2WasUsedAttribute, e->http2);
        setAttribute(QNetworkRequest::ConnectionEncryptedAttribute,
                     url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0);
        if (e->status >= 300 && e->status <= 399 && hasRawHeader("Location"))
            setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(rawHeader("Location")));
        emit metaDataChanged();
        if (!self || isFinished())
            return;
    }
    if (e->newBytes > 0) {
        // Reset before the signal, so bytes that arrive during it are announced by a later
        // delivery.
        e->newBytes = 0;
        emit readyRead();
        if (!self || isFinished())
            return;
    }
    // The transfer is still running; a later callback or collect() queues the next delivery.
    if (!e->done)
        return;
    // Comes before libcurl's result, which for a refusal would just say that a callback failed.
    if (e->refusal) {
        failWith(e->refusal->first, e->refusal->second);
        return;
    }
    if (e->result != CURLE_OK) {
        const QString said = QString::fromUtf8(e->error).trimmed();
        // The error buffer names particulars such as the host; the general text for the code
        // stands in when the buffer is empty.
        const QString text = said.isEmpty() ? QString::fromUtf8(lib().easy_strerror(e->result)) : said;
        // The status of the proxy's answer to CONNECT, 0 when there was none. It is tested before
        // the result code because libcurl's code alone does not tell that the proxy was the one to
        // refuse.
        long connectCode = 0;
        lib().easy_getinfo(e->handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        if (connectCode == 407) {
            failWith(ProxyAuthenticationRequiredError,
                     QStringLiteral("The proxy asks for a sign-in (407 Proxy Authentication Required)."));
            return;
        }
        if (connectCode >= 300) {
            failWith(ProxyConnectionRefusedError,
                     QStringLiteral("The proxy refused to connect to %1 (status %2).").arg(url().host()).arg(connectCode));
            return;
        }
        switch (e->result) {
        case CURLE_COULDNT_RESOLVE_HOST:
            failWith(HostNotFoundError, QCoreApplication::translate("QHttp", "Host %1 not found").arg(url().host()));
            return;
        case CURLE_COULDNT_RESOLVE_PROXY:
            failWith(ProxyNotFoundError, text);
            return;
        case CURLE_COULDNT_CONNECT:
            failWith(ConnectionRefusedError, QCoreApplication::translate("QHttp", "Connection refused"));
            return;
        case CURLE_OPERATION_TIMEDOUT:
            failWith(TimeoutError, text);
            return;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            failWith(SslHandshakeFailedError,
                     QCoreApplication::translate("QHttp", "SSL handshake failed") + QStringLiteral(": ") + text);
            return;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_OUT_OF_MEMORY:
            failWith(ProtocolFailure, dataCorrupted() + QStringLiteral(" (") + text + QStringLiteral(")"));
            return;
        case CURLE_RECV_ERROR:
            // A broken chunk is a framing fault, not a dropped connection.
            if (said.contains(QLatin1String("chunk"), Qt::CaseInsensitive)) {
                failWith(ProtocolFailure, dataCorrupted() + QStringLiteral(" (") + text + QStringLiteral(")"));
                return;
            }
            failWith(RemoteHostClosedError, connectionClosed());
            return;
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_SEND_ERROR:
            failWith(RemoteHostClosedError, connectionClosed());
            return;
        default:
            failWith(UnknownNetworkError, text);
            return;
        }
    }
    // libcurl reports success but no complete head was recorded, so there is no status to give.
    if (!e->headShown) {
        failWith(RemoteHostClosedError, connectionClosed());
        return;
    }
    // An error status still has a whole answer: the error is set, but head and body stay readable,
    // and the reply finishes as usual.
    if (e->status >= 400) {
        const NetworkError code = errorOfStatus(e->status);
        setError(code, QCoreApplication::translate("QNetworkReply", "Error transferring %1 - server replied: %2")
                           .arg(url().toString(), QString::fromLatin1(e->reason)));
        emit errorOccurred(code);
        if (!self || isFinished())
            return;
    }
    finishNow();
}

// Reports an error and then ends the reply. A slot of errorOccurred() may call abort(), which
// comes through here again and finishes the reply; the outer finishNow() then finds
// finishedSignalled set and does nothing.
void CurlReply::failWith(NetworkError code, const QString &text)
{
    if (isFinished())
        return;
    setError(code, text);
    const QPointer<CurlReply> self(this);
    emit errorOccurred(code);
    if (self)
        finishNow();
}

// The common end of success, failure and abort, run once per reply.
void CurlReply::finishNow()
{
    if (e->finishedSignalled)
        return;
    e->finishedSignalled = true;
    if (e->sentPoll)
        e->sentPoll->stop();
    // Cuts off a transfer still under way. Setting done keeps the destructor from removing the
    // handle a second time and makes a resume() still in the queue do nothing.
    if (e->handle && e->multi && e->started && !e->done) {
        e->multi->remove(e->handle);
        e->done = true;
    }
    // Set before the signals, so that slots see a finished reply and readData() answers -1 at the
    // end of the body.
    setFinished(true);
    const QPointer<CurlReply> self(this);
    emit readChannelFinished();
    if (self)
        emit finished();
}

void CurlReply::abort()
{
    if (isFinished())
        return;
    // Unread body bytes are dropped, so nothing is left to read after an abort. An abort of a
    // finished reply returns above and keeps them.
    e->buffer.clear();
    e->bufferStart = 0;
    failWith(OperationCanceledError, QCoreApplication::translate("QNetworkReply", "Operation canceled"));
}

void CurlReply::close()
{
    // Does nothing when the reply has finished; then just the device is closed.
    abort();
    QNetworkReply::close();
}

void CurlReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    // A larger size can make room without a read, so a paused transfer has to be woken from here
    // as well.
    if (e->paused && roomInBuffer() > 0 && !e->resumeQueued) {
        e->resumeQueued = true;
        QMetaObject::invokeMethod(this, &CurlReply::resume, Qt::QueuedConnection);
    }
}

// Says how much more body() may take. A limit of 0 or less means no limit; a buffer already past
// its limit, say 1500 held with 1000 allowed, gives 0 and not a negative number.
qint64 CurlReply::roomInBuffer() const
{
    const qint64 limit = readBufferSize();
    const qint64 held = e->buffer.size() - e->bufferStart;
    if (limit <= 0)
        return std::numeric_limits<qint64>::max() - held;
    return std::max<qint64>(limit - held, 0);
}

void CurlReply::resume()
{
    e->resumeQueued = false;
    // The state may have changed since this call was queued: the reply may have ended, lost its
    // manager, or had its buffer limit lowered.
    if (!e->paused || isFinished() || e->done || !e->handle || !e->multi || roomInBuffer() <= 0)
        return;
    // Cleared before the call because body() may run inside it and set the flag again; clearing it
    // afterwards would lose that pause and leave the transfer stuck.
    e->paused = false;
    // libcurl hands over what it held back at once, and may pause again.
    lib().easy_pause(e->handle, CURLPAUSE_CONT);
    // This call into libcurl did not go through act(), so transfers that have ended are picked up
    // here.
    e->multi->collect();
}

// Adds what the QIODevice base may hold to the unread part of this buffer.
qint64 CurlReply::bytesAvailable() const
{
    return e->buffer.size() - e->bufferStart + QNetworkReply::bytesAvailable();
}

qint64 CurlReply::readData(char *data, qint64 maxSize)
{
    const qint64 held = e->buffer.size() - e->bufferStart;
    // 0 means nothing yet, -1 means that the body is over, so a caller can tell a pause from the
    // end.
    if (held == 0)
        return isFinished() ? -1 : 0;
    const qint64 n = std::min(maxSize, held);
    std::memcpy(data, e->buffer.constData() + e->bufferStart, size_t(n));
    e->bufferStart += n;
    // Everything has been read, so the buffer can be emptied without moving bytes.
    if (e->bufferStart == e->buffer.size()) {
        e->buffer.clear();
        e->bufferStart = 0;
    }
    // Room again: what libcurl holds back may follow.
    if (e->paused && !e->resumeQueued) {
        e->resumeQueued = true;
        QMetaObject::invokeMethod(this, &CurlReply::resume, Qt::QueuedConnection);
    }
    return n;
}
