// The HTTP client under every outgoing call: how an answer's body is framed,
// what a broken or endless head does, what the request carries, TLS with a
// certificate the caller trusts or does not, proxies as users set them (a
// real tinyproxy), credentials in an address, and pooled connections.
#include "platform/curl_http.h"
#include "support/closed_port.h"
#include "support/hang_limit.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QProcess>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QSslConfiguration>
#include <QtTest>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace {

// Answers one connection with the given bytes once the request's head (and
// a body of its stated length) has come, then closes it or, with
// `keepOpen`, leaves it open until the client goes.
class RawPeer {
public:
    // Listens on a port the kernel picks, since the port is left at 0 and read back with
    // getsockname(). The thread starts last, when the socket can already accept.
    RawPeer(QByteArray answer, bool keepOpen) : m_answer(std::move(answer)), m_keepOpen(keepOpen)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A constructor cannot fail a test through the QtTest macros, so a peer that cannot listen
        // ends the program.
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listener, 1) != 0)
            qFatal("RawPeer: cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // On Linux shutdown() wakes an accept() that no client came to. With a client connected, the
    // join waits until serve() is through, and with keepOpen that takes the client hanging up. So
    // such a peer is declared before the manager, which is then destroyed first.
    ~RawPeer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }

    QUrl url(const QString &pathAndQuery = QStringLiteral("/answer")) const
    {
        // The path is appended after arg() has run; inside the pattern, a "%20" in it would be
        // read as a place marker.
        return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port) + pathAndQuery);
    }
    // Empty until serve() has read the request. It is stored before the answer goes out, so
    // whoever has the answer gets the complete request.
    QByteArray request() const
    {
        std::lock_guard lock(m_mutex);
        return m_request;
    }
    bool connected() const { return m_connected; }

private:
    // Runs on m_thread and serves one connection: read a full request, publish it, send the
    // answer, then close or wait for the client to leave.
    void serve()
    {
        const int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0)
            return;
        m_connected = true;
        QByteArray got;
        char buffer[4096];
        for (;;) {
            // Looked for anew after every read, since head and body may come in any number of
            // pieces.
            const qsizetype end = got.indexOf("\r\n\r\n");
            if (end >= 0) {
                qint64 length = 0;
                // Splitting at the line feed leaves the carriage return on each line, which
                // trimmed() removes. 15 is the length of "content-length:".
                for (const QByteArray &line : got.left(end).split('\n'))
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
                // The 4 is the blank line's "\r\n\r\n". With the head ending at 60 and a length of
                // 2, reading stops at 66 bytes.
                if (got.size() >= end + 4 + length)
                    break;
            }
            // A client that goes early ends the reading; what had arrived is still kept as the
            // request.
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.append(buffer, n);
        }
        {
            std::lock_guard lock(m_mutex);
            m_request = got;
        }
        for (qsizetype done = 0; done < m_answer.size();) {
            // One send() may take only part of the answer. MSG_NOSIGNAL keeps a client that left
            // from ending the process through SIGPIPE.
            const ssize_t sent = ::send(client, m_answer.constData() + done, m_answer.size() - done, MSG_NOSIGNAL);
            if (sent <= 0)
                break;
            done += sent;
        }
        if (m_keepOpen) {
            // Until the client hangs up.
            while (::recv(client, buffer, sizeof buffer, 0) > 0) {
            }
        }
        ::close(client);
    }

    QByteArray m_answer;
    bool m_keepOpen;
    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    // Guards m_request, which the serving thread writes and the test reads; mutable for the const
    // getter.
    mutable std::mutex m_mutex;
    QByteArray m_request;
    std::atomic<bool> m_connected{false};
};

struct Result {
    // Stays 0 when the reply has no status to show, because a missing attribute converts to 0.
    // Tests use that to tell "no valid head" from an HTTP error.
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
};

// Sends the request and reads the whole answer as a caller would, a piece
// per readyRead, under the read buffer every capped reader sets.
Result fetch(QNetworkAccessManager &network, const QNetworkRequest &request, const QByteArray &verb = "GET",
             const QByteArray &body = {})
{
    // `body` is left out for a GET; the other verbs go out as custom requests.
    QNetworkReply *reply = verb == "GET" ? network.get(request) : network.sendCustomRequest(request, verb, body);
    reply->setReadBufferSize(16 * 1024);
    Result result;
    // Taking each piece as it comes matters for long bodies: with the buffer bounded at 16 KiB, an
    // unread reply would hold up the transfer.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] { result.body += reply->readAll(); });
    bool done = false;
    QObject::connect(reply, &QNetworkReply::finished, reply, [&] { done = true; });
    // Runs the event loop until finished() has come. As this function returns a value, QVERIFY
    // cannot be used here, and a hanging reply ends the program.
    if (!QTest::qWaitFor([&] { return done; }, kHangLimitMs))
        qFatal("the reply never finished");
    // Picks up bytes that came with the end and had no readyRead of their own.
    result.body += reply->readAll();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.error = reply->error();
    result.errorText = reply->errorString();
    delete reply;
    return result;
}

// Takes the certificate from OpenSSL to Qt as PEM text in memory, with no file in between.
QSslCertificate qtCertificate(X509 *cert)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // Copies the text, since the pointer leads into the BIO's own buffer, which is freed on the
    // next line.
    const QByteArray pem(data, size);
    BIO_free(bio);
    return QSslCertificate(pem, QSsl::Pem);
}

// A certificate and its key: signed by `issuer` (a test authority), or by
// itself when there is none.
struct TestCertificate {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    // The validity bounds are seconds relative to now: the defaults run from an hour ago to an
    // hour ahead. Without an issuer, the certificate names itself as issuer and is signed with its
    // own key.
    TestCertificate(const char *commonName, const char *altNames, const TestCertificate *issuer = nullptr,
                    long validFrom = -3600, long validTo = 3600, bool authority = false)
    {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        cert = X509_new();
        // Versions count from 0, so 2 means X.509 v3, which the extensions below need.
        X509_set_version(cert, 2);
        // Shared by all certificates of the process, so two from one issuer never carry the same
        // serial number. The first one gets 2.
        static int serial = 1;
        ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
        X509_gmtime_adj(X509_getm_notBefore(cert), validFrom);
        X509_gmtime_adj(X509_getm_notAfter(cert), validTo);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert) : name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The context tells OpenSSL which certificates the extensions are about: the issuer's, or
        // this one when it signs itself.
        X509V3_set_ctx(&ctx, issuer ? issuer->cert : cert, cert, nullptr, nullptr, 0);
        const auto add = [&](int nid, const char *value) {
            // A value that OpenSSL cannot turn into an extension gives null and is left out
            // without an error.
            if (X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
                X509_add_ext(cert, ext, -1);
                // X509_add_ext() stored a copy, so the extension made here must still be freed.
                X509_EXTENSION_free(ext);
            }
        };
        if (altNames)
            add(NID_subject_alt_name, altNames);
        add(NID_basic_constraints, authority ? "critical,CA:TRUE" : "CA:FALSE");
        // Only an authority gets the right to sign certificates; the ones it issues are marked
        // CA:FALSE above.
        if (authority)
            add(NID_key_usage, "critical,keyCertSign,cRLSign");
        // Comes last because the signature covers everything set before; a later change would make
        // it invalid.
        X509_sign(cert, issuer ? issuer->key : key, EVP_sha256());
    }
    ~TestCertificate()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    QSslCertificate qt() const { return qtCertificate(cert); }
};

const TestCertificate &testAuthority()
{
    // Made on first use and kept for the whole process, so the authority that signs a server's
    // certificate is the one that trustingRequest() trusts. It is valid for a day, longer than
    // what it signs.
    static const TestCertificate authority("Brightlore test authority", nullptr, nullptr, -3600, 86400, true);
    return authority;
}

// A request that trusts the test authority alone.
QNetworkRequest trustingRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    // Keeps Qt's other TLS defaults and replaces only the list of authorities. Plain http requests
    // may carry this as well, where it changes nothing.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({testAuthority().qt()});
    request.setSslConfiguration(tls);
    return request;
}

// A cpp-httplib server on 127.0.0.1 (TLS with `certificate`), on a thread
// of its own, answering GET /hello with "hi"; it counts the requests that
// reached it and the connections they came on, and, with `credentials`,
// answers only those who sign in with them (basic authentication).
class Target {
public:
    // Binds and starts serving before it returns, so port() and url() can be used at once. Without
    // a certificate it speaks plain HTTP.
    explicit Target(const TestCertificate *certificate = nullptr, std::string credentials = {})
        : m_credentials(std::move(credentials))
    {
        if (certificate)
            m_server = std::make_unique<httplib::SSLServer>(certificate->cert, certificate->key);
        else
            m_server = std::make_unique<httplib::Server>();
        // Runs on the server's threads, while the getters are called from the test's, hence the
        // lock.
        m_server->Get("/hello", [this](const httplib::Request &req, httplib::Response &res) {
            {
                std::lock_guard lock(m_mutex);
                // Counted before the credentials are looked at, so a request answered with 401
                // counts as well.
                ++m_requests;
                // Each open connection has a client port of its own, so the size of this set is
                // the number of connections: twelve requests over one connection leave one entry.
                m_ports.insert(req.remote_port);
                // A proxy that forwards a request adds this header; it is empty for a request that
                // came directly.
                m_via = req.get_header_value("Via");
            }
            // The expected header is "Basic " and the Base64 form of "user:password" in decoded
            // form, compared as a whole.
            if (!m_credentials.empty()
                && req.get_header_value("Authorization")
                    != "Basic " + QByteArray::fromStdString(m_credentials).toBase64().toStdString()) {
                res.status = 401;
                res.set_header("WWW-Authenticate", "Basic realm=\"t\"");
                res.set_content("sign in", "text/plain");
                return;
            }
            res.set_content("hi", "text/plain");
        });
        // As a real server keeps a connection for many requests.
        m_server->set_keep_alive_max_count(1000);
        // Bound on this thread, so the port is known before the server's thread starts to listen.
        m_port = m_server->bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        // Waits up to 2000 times 5 ms, 10 s in all, so that neither a request nor the destructor's
        // stop() comes before the server is running.
        for (int i = 0; i < 2000 && !m_server->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Target()
    {
        m_server->stop();
        m_thread.join();
    }
    int port() const { return m_port; }
    QUrl url(bool tls, const QString &host = QStringLiteral("127.0.0.1"), const QString &userInfo = {}) const
    {
        QUrl url(QStringLiteral("%1://%2:%3/hello").arg(tls ? "https" : "http", host).arg(m_port));
        if (!userInfo.isEmpty())
            url.setUserInfo(userInfo);
        return url;
    }
    int requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    int connections() const
    {
        std::lock_guard lock(m_mutex);
        return int(m_ports.size());
    }
    std::string via() const
    {
        std::lock_guard lock(m_mutex);
        return m_via;
    }

private:
    std::string m_credentials;
    std::unique_ptr<httplib::Server> m_server;
    int m_port = 0;
    std::thread m_thread;
    // Guards the counters, the port set and m_via below.
    mutable std::mutex m_mutex;
    int m_requests = 0;
    std::set<int> m_ports;
    std::string m_via;
};

// A real tinyproxy on a free port of 127.0.0.1, with `rules` added to its
// configuration; its log tells which requests it carried and how.
class TinyProxy {
public:
    // Tries the usual places first, since /usr/sbin is often missing from a user's PATH. An empty
    // result means there is no such program, and the proxy test then skips itself.
    static QString program()
    {
        for (const char *path : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"})
            if (QFileInfo::exists(QString::fromLatin1(path)))
                return QString::fromLatin1(path);
        return QStandardPaths::findExecutable(QStringLiteral("tinyproxy"));
    }

    explicit TinyProxy(const QString &rules)
    {
        // Lets the system choose a free port and gives it up again for the proxy. Another program
        // can take it in between; failed() tells that case and the test then tries again with a
        // new port.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        m_port = probe.serverPort();
        probe.close();
        m_log = m_dir.filePath(QStringLiteral("proxy.log"));
        QFile config(m_dir.filePath(QStringLiteral("proxy.conf")));
        if (!config.open(QIODevice::WriteOnly))
            qFatal("cannot write the proxy's configuration");
        // The log path and the rules are filled in by one call, so a percent sign in the path is
        // not taken for the marker of the rules.
        config.write(QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 60\nMaxClients 16\nLogLevel Info\n"
                                    "LogFile \"%2\"\n%3\n")
                         .arg(m_port)
                         .arg(m_log, rules)
                         .toUtf8());
        // Closed before the start, so the proxy finds the whole text on disk and not a part still
        // in the buffer.
        config.close();
        m_process.setProgram(program());
        // "-d" keeps tinyproxy in the foreground. Were it to detach, the process watched and ended
        // here would not be the one that serves.
        m_process.setArguments({QStringLiteral("-d"), QStringLiteral("-c"), config.fileName()});
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start();
    }
    // Asks the proxy to end and kills it only if it is still there after the limit.
    ~TinyProxy()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(kHangLimitMs))
            m_process.kill();
    }
    // Judged by the proxy's own log, which is read from disk again on each call.
    bool ready() const { return log().contains("Accepting connections"); }
    // Gone before it was ready: another program took its port meanwhile.
    bool failed() const { return m_process.state() == QProcess::NotRunning && !ready(); }
    // A log that does not exist yet reads as empty, which simply means not ready.
    QByteArray log() const
    {
        QFile file(m_log);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QString url(const QString &userInfo = {}) const
    {
        return QStringLiteral("http://") + (userInfo.isEmpty() ? QString() : userInfo + '@')
            + QStringLiteral("127.0.0.1:%1").arg(m_port);
    }

private:
    // Declared first and so removed last, after the process that writes its log into it has gone.
    QTemporaryDir m_dir;
    QString m_log;
    int m_port = 0;
    QProcess m_process;
};

// The proxy settings of the environment, cleared for a test and put back after.
class ProxyEnvironment {
public:
    // Both spellings are listed, because a variable left over from the user's own setup could
    // decide the way of a request.
    static constexpr const char *kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                             "ALL_PROXY",  "no_proxy",   "NO_PROXY"};
    ProxyEnvironment()
    {
        for (const char *name : kNames) {
            // nullopt marks a variable that was not set, as opposed to one set to nothing, so that
            // each can be put back exactly as it was.
            m_saved.append(qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
            qunsetenv(name);
        }
    }
    ~ProxyEnvironment()
    {
        // Goes through every name, so a variable that only the test had set is removed again.
        for (qsizetype i = 0; i < m_saved.size(); ++i) {
            if (m_saved.at(i))
                qputenv(kNames[i], *m_saved.at(i));
            else
                qunsetenv(kNames[i]);
        }
    }

private:
    // Entry i belongs to kNames[i].
    QList<std::optional<QByteArray>> m_saved;
};

// 204800 letters and no line end after them: a header line that never finishes, on a connection
// the peer holds open.
const QByteArray kEndlessHeaderLine = "HTTP/1.1 200 OK\r\nX-Long: " + QByteArray(200 * 1024, 'h');

} // namespace

class TestCurlHttp : public QObject {
    Q_OBJECT
private slots:
    // First: it needs a process that has not loaded libcurl yet.
    void libcurlComesWithTheFirstRequest();
    void answerIsFramedAsItSays_data();
    void answerIsFramedAsItSays();
    void requestCarriesWhatTheCallerSet();
    void headerThatWouldSplitTheRequestIsRefused();
    void tlsIsVerified_data();
    void tlsIsVerified();
    void proxiesAsUsersSetThem_data();
    void proxiesAsUsersSetThem();
    void credentialsInTheAddress_data();
    void credentialsInTheAddress();
    void callsOfOneClientShareAConnection();
};

void TestCurlHttp::libcurlComesWithTheFirstRequest()
{
    // RTLD_NOLOAD asks whether the library is there without loading it. A handle that comes back
    // counts as one more use, which dlclose() gives up.
    const auto loaded = [] {
        void *handle = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
        if (handle)
            dlclose(handle);
        return handle != nullptr;
    };
    // Once loaded for whatever reason, the library would make the checks below meaningless, so the
    // case is skipped and not failed.
    if (loaded())
        QSKIP("libcurl was loaded before this case (run it on its own or first)");
    // The services make their managers at start, while the graphics driver
    // loads; libcurl's load would wait for the driver's.
    CurlAccessManager network;
    // Making the manager alone must not load the library; the fetch below is what does.
    QVERIFY(!loaded());
    // Destroyed before the manager, against the usual order here. That works because keepOpen is
    // false: the peer closes by itself after the answer.
    RawPeer peer("HTTP/1.1 204 No Content\r\n\r\n", false);
    QCOMPARE(fetch(network, QNetworkRequest(peer.url(QStringLiteral("/")))).status, 204);
    QVERIFY(loaded());
}

void TestCurlHttp::answerIsFramedAsItSays_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("keepOpen"); // the body must end by its framing, not by the close
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("said"); // a part of the error's text

    const int none = QNetworkReply::NoError;
    const int broken = QNetworkReply::ProtocolFailure;
    const int closed = QNetworkReply::RemoteHostClosedError;
    // With the connection held open, a client that waited for the close would never finish, so
    // passing shows that the length ended the body.
    QTest::newRow("stated length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello") << true << 200
                                   << QByteArray("hello") << none << QString();
    // "5;x=1" gives "hello" and "6" gives " world", 11 bytes together. The extension and the
    // trailer must not show up in the body.
    QTest::newRow("chunks with extensions and a trailer")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n6\r\n world\r\n0\r\n"
                      "X-Sum: 1\r\n\r\n")
        << true << 200 << QByteArray("hello world") << none << QString();
    // With neither a length nor chunks only the close can end the body, so this peer has to close.
    QTest::newRow("to the close") << QByteArray("HTTP/1.0 200 OK\r\n\r\nall of it") << false << 200
                                  << QByteArray("all of it") << none << QString();
    // The 100 is passed over: the status reported is that of the final answer, 201.
    QTest::newRow("an interim answer first")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok") << true << 201
        << QByteArray("ok") << none << QString();
    // A 204 has no body whatever its head says. A client that waited for the 9 bytes would hang on
    // the open connection.
    QTest::newRow("no body for 204") << QByteArray("HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n") << true
                                     << 204 << QByteArray() << none << QString();
    // An HTTP error still delivers its body, along with both the status and the error code.
    QTest::newRow("a challenge and its body") << QByteArray("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n"
                                                            "Content-Length: 4\r\n\r\nnope")
                                              << true << 401 << QByteArray("nope")
                                              << int(QNetworkReply::AuthenticationRequiredError) << QString();
    QTest::newRow("a proxy challenge and its body")
        << QByteArray("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n4\r\nnope\r\n0\r\n\r\n")
        << true << 407 << QByteArray("nope") << int(QNetworkReply::ProxyAuthenticationRequiredError) << QString();
    // Five of ten bytes came. They are handed over, but the error tells that the body is not
    // whole.
    QTest::newRow("cut short of its length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello")
                                             << false << 200 << QByteArray("hello") << closed << QString();
    // The chunk announces 9 bytes and 3 arrive before the close.
    QTest::newRow("cut short in a chunk") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhel")
                                          << false << 200 << QByteArray("hel") << closed << QString();
    // The status line did arrive, yet the status stays 0 because the head was never completed.
    QTest::newRow("closed before the head ends") << QByteArray("HTTP/1.1 200 OK\r\nContent-") << false << 0
                                                 << QByteArray() << closed << QString();
    // The head was complete and its status stands; the failure comes only with the body. Framing
    // faults in the head itself, further down, give status 0.
    QTest::newRow("a chunk size that is no number")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") << true << 200 << QByteArray()
        << broken << QString();
    QTest::newRow("a negative chunk size")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n") << true << 200 << QByteArray()
        << broken << QString();
    // A single header with two values. Either one could be the true end of the body, so neither is
    // believed.
    QTest::newRow("lengths that disagree") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello") << true
                                           << 0 << QByteArray() << broken << QString();
    QTest::newRow("two lengths") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello")
                                 << true << 0 << QByteArray() << broken << QStringLiteral("two different lengths");
    // Nothing here decodes a coding, and none was asked for.
    QTest::newRow("a transfer coding not asked for")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n") << true
        << 0 << QByteArray() << broken << QStringLiteral("(gzip)");
    // The bytes after the head belong to no HTTP body, and none of them may reach the caller.
    QTest::newRow("a switch of protocols not asked for")
        << QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nxx") << true
        << 0 << QByteArray() << broken << QStringLiteral("switched to another protocol");
    QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n") << true << 0 << QByteArray() << broken << QString();
    // Refused at its bound, never waited on or kept growing.
    QTest::newRow("a header line without end") << kEndlessHeaderLine << true << 0 << QByteArray() << broken << QString();
    // 5000 complete lines of 8 bytes and no blank line after them. Each is short, so the bound met
    // here is one on the head as a whole, not on a line.
    QTest::newRow("endless header lines") << QByteArray("HTTP/1.1 200 OK\r\n") + QByteArray("X-A: b\r\n").repeated(5000)
                                          << true << 0 << QByteArray() << broken << QString();
}

void TestCurlHttp::answerIsFramedAsItSays()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, keepOpen);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, error);
    QFETCH(QString, said);

    // Declared before the manager: the rows with keepOpen need the client gone before the peer's
    // thread can be joined.
    RawPeer peer(answer, keepOpen);
    CurlAccessManager network;
    const Result got = fetch(network, QNetworkRequest(peer.url()));
    QCOMPARE(got.status, status);
    QCOMPARE(got.body, body);
    // Compared by hand so that a mismatch prints the reply's own text and not just two numbers.
    QVERIFY2(int(got.error) == error, qPrintable(got.errorText));
    QVERIFY2(got.errorText.contains(said), qPrintable(got.errorText));
}

void TestCurlHttp::requestCarriesWhatTheCallerSet()
{
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", true);
    CurlAccessManager network;
    // The "%20" must reach the server as written, neither decoded nor encoded a second time.
    QNetworkRequest request(peer.url(QStringLiteral("/v1/chat?x=a%20b")));
    request.setRawHeader("Authorization", "Bearer t");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    // 102400 bytes, far more than the peer takes in one read of 4096, so the body has to survive
    // being sent in pieces.
    const QByteArray body = QByteArray(100 * 1024, 'q');
    const Result got = fetch(network, request, "PATCH", body);
    QCOMPARE(got.status, 200);
    QCOMPARE(got.body, QByteArray("{}"));

    const QByteArray sent = peer.request();
    const qsizetype end = sent.indexOf("\r\n\r\n");
    QVERIFY(end > 0);
    const QList<QByteArray> head = sent.left(end).split('\n');
    QCOMPARE(head.first().trimmed(), QByteArray("PATCH /v1/chat?x=a%20b HTTP/1.1"));
    // Finds the first header of that name in any letter case and returns its trimmed value, or an
    // empty array when there is none.
    const auto header = [&head](const QByteArray &name) {
        for (const QByteArray &line : head)
            if (line.toLower().startsWith(name.toLower() + ':'))
                return line.mid(name.size() + 1).trimmed();
        return QByteArray();
    };
    QCOMPARE(header("Host"), QByteArray("127.0.0.1:") + QByteArray::number(peer.url().port()));
    QCOMPARE(header("Authorization"), QByteArray("Bearer t"));
    QCOMPARE(header("Content-Type"), QByteArray("application/json"));
    // Never a compressed answer it could not read.
    QCOMPARE(header("Accept-Encoding"), QByteArray("identity"));
    QCOMPARE(header("Content-Length"), QByteArray::number(body.size()));
    // Everything after the blank line must be the body, byte for byte.
    QCOMPARE(sent.mid(end + 4), body);
}

void TestCurlHttp::headerThatWouldSplitTheRequestIsRefused()
{
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", true);
    CurlAccessManager network;
    QNetworkRequest request(peer.url());
    // Written out as it stands, this value would end its own line and add a second header to the
    // request.
    request.setRawHeader("X-Name", "a\r\nX-Smuggled: 1");
    const Result got = fetch(network, request);
    // The request is refused as an invalid operation on the caller's side, which is why no status
    // exists.
    QCOMPARE(got.error, QNetworkReply::ProtocolInvalidOperationError);
    QCOMPARE(got.status, 0);
    // Nothing went out: the peer saw at most a connection.
    QVERIFY(!peer.request().contains("X-Smuggled"));
}

void TestCurlHttp::tlsIsVerified_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<bool>("trustTheAuthority");
    QTest::addColumn<QString>("refusal"); // a part of the refusal's text; empty: trusted

    // The same certificate as in the row above; only the trust of the request differs.
    QTest::newRow("from the test authority") << "good" << true << QString();
    // The machine's own roots know nothing of the test authority.
    QTest::newRow("from an authority the system does not know") << "good" << false << "unable to get local issuer";
    // Refused although the request trusts the test authority, because that authority did not sign
    // this certificate.
    QTest::newRow("self-signed") << "self-signed" << true << "self-signed certificate";
    QTest::newRow("for another name") << "other name" << true << "subject name matches target host name";
    QTest::newRow("expired") << "expired" << true << "certificate has expired";
}

// Each refusal names its reason, and nothing reaches the server.
void TestCurlHttp::tlsIsVerified()
{
    QFETCH(QString, certificate);
    QFETCH(bool, trustTheAuthority);
    QFETCH(QString, refusal);
    const TestCertificate *authority = &testAuthority();
    std::unique_ptr<TestCertificate> served;
    // Each bad certificate differs from the good one in a single respect, so the refusal can only
    // come from that. The expired one, in the last branch, was valid from 7200 to 3600 seconds
    // before now.
    if (certificate == QLatin1String("good"))
        served = std::make_unique<TestCertificate>("127.0.0.1", "IP:127.0.0.1", authority);
    else if (certificate == QLatin1String("self-signed"))
        served = std::make_unique<TestCertificate>("127.0.0.1", "IP:127.0.0.1");
    else if (certificate == QLatin1String("other name"))
        served = std::make_unique<TestCertificate>("other.example", "DNS:other.example,IP:127.0.0.2", authority);
    else
        served = std::make_unique<TestCertificate>("127.0.0.1", "IP:127.0.0.1", authority, -7200, -3600);
    const Target target(served.get());
    CurlAccessManager network;
    const QUrl url = target.url(true);
    const Result got = fetch(network, trustTheAuthority ? trustingRequest(url) : QNetworkRequest(url));
    if (refusal.isEmpty()) {
        QVERIFY2(got.error == QNetworkReply::NoError, qPrintable(got.errorText));
        QCOMPARE(got.status, 200);
        QCOMPARE(got.body, QByteArray("hi"));
        QCOMPARE(target.requests(), 1);
        return;
    }
    QCOMPARE(got.error, QNetworkReply::SslHandshakeFailedError);
    QVERIFY2(got.errorText.contains(refusal), qPrintable(got.errorText));
    QCOMPARE(got.status, 0);
    // The handler never ran: the handshake failed before any request was sent.
    QCOMPARE(target.requests(), 0);
}

void TestCurlHttp::proxiesAsUsersSetThem_data()
{
    // The environment as a user sets it: "P" stands for the proxy's address,
    // "P+" for it with the user's credentials, "D" for a proxy that is not
    // there (a call that went to it fails).
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QString>("rules"); // of the proxy's configuration
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("way"); // "forwarded", "tunnelled" or "direct"
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("refusal"); // a part of the error's text when no answer came

    const QString ip = QStringLiteral("127.0.0.1");
    const QString signIn = QStringLiteral("BasicAuth pupil s3cret-pw");
    // A plain http request is handed to the proxy with its full address and forwarded; an https
    // one goes through a CONNECT tunnel.
    QTest::newRow("http_proxy only") << "http_proxy=P" << QString() << false << ip << "forwarded" << 200 << QString();
    QTest::newRow("https_proxy only") << "https_proxy=P" << QString() << true << ip << "tunnelled" << 200 << QString();
    QTest::newRow("HTTPS_PROXY only") << "HTTPS_PROXY=P" << QString() << true << ip << "tunnelled" << 200 << QString();
    QTest::newRow("ALL_PROXY, http") << "ALL_PROXY=P" << QString() << false << ip << "forwarded" << 200 << QString();
    QTest::newRow("ALL_PROXY, https") << "ALL_PROXY=P" << QString() << true << ip << "tunnelled" << 200 << QString();
    // The proxy named here does not answer, so a 200 proves that no_proxy was obeyed.
    QTest::newRow("no_proxy naming the host") << "http_proxy=D;no_proxy=127.0.0.1" << QString() << false << ip
                                              << "direct" << 200 << QString();
    // The entry ".localhost" has to match the bare host "localhost" too; the first entry of the
    // list does not apply.
    QTest::newRow("no_proxy naming a domain") << "http_proxy=D;https_proxy=D;no_proxy=example.org,.localhost"
                                              << QString() << false << "localhost" << "direct" << 200 << QString();
    QTest::newRow("NO_PROXY for every host") << "https_proxy=D;NO_PROXY=*" << QString() << true << ip << "direct" << 200
                                             << QString();
    // Where the environment names no proxy as libcurl reads it (which leaves
    // HTTP_PROXY alone: a CGI program gets it from a request's "Proxy:"
    // header), Qt's proxy factory is asked for the request's URL, as Qt's
    // own manager did; it reads the desktop's settings and these too.
    QTest::newRow("HTTP_PROXY, through Qt's proxy factory")
        << "HTTP_PROXY=P" << QString() << false << ip << "forwarded" << 200 << QString();
    QTest::newRow("http_proxy for https, through Qt's proxy factory")
        << "http_proxy=P" << QString() << true << ip << "tunnelled" << 200 << QString();
    // A plain provider through a proxy that tunnels only to port 443 (the
    // usual rule): the request is forwarded, not tunnelled.
    QTest::newRow("http provider through a CONNECT-443-only proxy")
        << "http_proxy=P" << "ConnectPort 443" << false << ip << "forwarded" << 200 << QString();
    // The tunnel would have to go to the server's own port, which is not 443, so the proxy turns
    // the CONNECT down and the request is never sent.
    QTest::newRow("https through a CONNECT-443-only proxy") << "https_proxy=P" << "ConnectPort 443" << true << ip
                                                            << "refused" << 0 << "The proxy refused to connect";
    QTest::newRow("proxy credentials, forwarded") << "http_proxy=P+" << signIn << false << ip << "forwarded" << 200
                                                  << QString();
    QTest::newRow("proxy credentials, tunnelled") << "https_proxy=P+" << signIn << true << ip << "tunnelled" << 200
                                                  << QString();
    // When a request is forwarded, the proxy's 407 is itself the answer, so the caller sees that
    // status.
    QTest::newRow("proxy asks for a sign-in, forwarded")
        << "http_proxy=P" << signIn << false << ip << "refused" << 407 << QString();
    // Here the 407 answers the CONNECT and not the request. The status stays 0, and only the
    // error's text names the reason.
    QTest::newRow("proxy asks for a sign-in, tunnelled")
        << "https_proxy=P" << signIn << true << ip << "refused" << 0 << "The proxy asks for a sign-in";
}

void TestCurlHttp::proxiesAsUsersSetThem()
{
    QFETCH(QString, environment);
    QFETCH(QString, rules);
    QFETCH(bool, tls);
    QFETCH(QString, host);
    QFETCH(QString, way);
    QFETCH(int, status);
    QFETCH(QString, refusal);
    if (TinyProxy::program().isEmpty())
        QSKIP("tinyproxy is not installed (Debian package tinyproxy): the proxy rows need a real proxy.");

    // Declared first, so the user's settings come back last and on every way out, including the
    // early returns of the checks below. The proxy process also starts without them.
    const ProxyEnvironment restore;
    std::unique_ptr<TinyProxy> started;
    // Up to five tries, each on a new port, for the case that another program took the chosen port
    // before the proxy could.
    for (int attempt = 0; attempt < 5 && !(started && started->ready()); ++attempt) {
        started = std::make_unique<TinyProxy>(rules);
        QTRY_VERIFY_WITH_TIMEOUT(started->ready() || started->failed(), kHangLimitMs);
    }
    QVERIFY2(started->ready(), "tinyproxy did not start");
    const TinyProxy &proxy = *started;
    const ClosedPort dead;
    for (const QString &setting : environment.split(';')) {
        const QString name = setting.section('=', 0, 0);
        // Takes everything after the first "=", so a value may hold further ones.
        QString value = setting.section('=', 1);
        // "P+" has to go before "P", which would otherwise match its first letter and leave the
        // plus behind. The addresses put in contain no capital P or D for the later replacements
        // to hit.
        value.replace(QLatin1String("P+"), proxy.url(QStringLiteral("pupil:s3cret-pw")));
        value.replace(QLatin1String("P"), proxy.url());
        value.replace(QLatin1String("D"), dead.httpUrl());
        qputenv(name.toLatin1().constData(), value.toUtf8());
    }

    // Names both hosts that the rows use, so the certificate fits whichever one the URL carries.
    const std::unique_ptr<TestCertificate> certificate =
        tls ? std::make_unique<TestCertificate>("localhost", "DNS:localhost,IP:127.0.0.1", &testAuthority()) : nullptr;
    const Target target(certificate.get());
    // Made after the environment is set, so these settings are in place from the manager's start.
    CurlAccessManager network;
    const QUrl url = target.url(tls, host);
    const Result got = fetch(network, trustingRequest(url));
    QVERIFY2(got.status == status, qPrintable(QStringLiteral("%1: %2").arg(got.status).arg(got.errorText)));
    QVERIFY2(got.errorText.contains(refusal), qPrintable(got.errorText));
    // The proxy's password is in no message.
    QVERIFY(!got.errorText.contains(QLatin1String("s3cret")));

    const QByteArray log = proxy.log();
    const QByteArray authority = "127.0.0.1:" + QByteArray::number(target.port());
    // The log shows a forwarded request with its full address but a tunnelled one only as CONNECT
    // with host and port, so the two ways can be told apart.
    const bool forwarded = log.contains("GET http://" + authority + "/hello");
    const bool tunnelled = log.contains("CONNECT " + authority);
    // "refused" has no branch of its own: those rows are judged by the status, the error's text
    // and the count of 0 requests below.
    if (way == QLatin1String("forwarded")) {
        QVERIFY2(forwarded && !tunnelled, log.constData());
        // The header seen by the server confirms from its side that the request passed through
        // this proxy.
        QCOMPARE(target.via().find("tinyproxy") != std::string::npos, true);
    } else if (way == QLatin1String("tunnelled")) {
        QVERIFY2(tunnelled && !forwarded, log.constData());
    } else if (way == QLatin1String("direct")) {
        QVERIFY2(!forwarded && !tunnelled, log.constData());
        QVERIFY(target.via().empty());
    }
    if (status == 200) {
        QCOMPARE(got.body, QByteArray("hi"));
        QCOMPARE(target.requests(), 1);
    } else {
        // Whatever the proxy refused must not have reached the server by another way.
        QCOMPARE(target.requests(), 0);
    }
}

void TestCurlHttp::credentialsInTheAddress_data()
{
    QTest::addColumn<QString>("userInfo");
    QTest::addColumn<bool>("serverThere");
    QTest::addColumn<int>("status");

    // "%20" and "%3A" stand for a space and a colon inside the password. They must be decoded
    // before the header is built, or the server's comparison fails.
    QTest::newRow("signed in") << "pupil:pa%20ss%3Aword" << true << 200;
    QTest::newRow("a wrong password") << "pupil:wrong-word" << true << 401;
    // Connecting fails here, so the error's text is one about the address, which is where
    // credentials could slip in.
    QTest::newRow("no server there") << "pupil:pa%20ss%3Aword" << false << 0;
}

// Credentials in an address become basic authentication, as with Qt's own
// manager, and are never part of what a reply shows.
void TestCurlHttp::credentialsInTheAddress()
{
    QFETCH(QString, userInfo);
    QFETCH(bool, serverThere);
    QFETCH(int, status);
    // The server holds the decoded form, against the encoded one in the URL.
    const Target target(nullptr, "pupil:pa ss:word");
    const ClosedPort closed;
    QUrl url = target.url(false, QStringLiteral("127.0.0.1"), userInfo);
    if (!serverThere)
        url.setPort(closed.port());
    CurlAccessManager network;
    // fetch() is not used, because it deletes the reply, whose url() and errorString() are
    // examined below.
    QNetworkReply *reply = network.get(QNetworkRequest(url));
    reply->setReadBufferSize(16 * 1024);
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kHangLimitMs);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    if (status == 200)
        QCOMPARE(reply->readAll(), QByteArray("hi"));
    else
        QVERIFY(reply->error() != QNetworkReply::NoError);
    // password() returns the decoded form, which is what the first check in the loop looks for.
    const QString password = url.password();
    QVERIFY(!password.isEmpty());
    for (const QString &shown : {reply->errorString(), reply->url().toString(), reply->url().toDisplayString()}) {
        QVERIFY2(!shown.contains(password), qPrintable(shown));
        // Both passwords in the rows end in these letters. This also catches one shown in its
        // encoded form, which the check above would miss.
        QVERIFY2(!shown.contains(QLatin1String("word")), qPrintable(shown));
    }
    delete reply;
}

// Calls of one client object reuse one connection: one handshake, not one a call.
void TestCurlHttp::callsOfOneClientShareAConnection()
{
    const TestCertificate certificate("127.0.0.1", "IP:127.0.0.1", &testAuthority());
    const Target target(&certificate);
    CurlAccessManager network;
    constexpr int kCalls = 12;
    for (int i = 0; i < kCalls; ++i) {
        // Request and TLS settings are built anew for each call, so reuse has to follow from equal
        // settings and not from a shared object.
        const Result got = fetch(network, trustingRequest(target.url(true)));
        QVERIFY2(got.status == 200, qPrintable(got.errorText));
    }
    QCOMPARE(target.requests(), kCalls);
    // Counted on both sides: the server saw one client port, and the manager says that it opened
    // one connection.
    QCOMPARE(target.connections(), 1);
    QCOMPARE(network.connectionsOpened(), qint64(1));

    // Another client object has connections of its own.
    CurlAccessManager other;
    QCOMPARE(fetch(other, trustingRequest(target.url(true))).status, 200);
    // The set still holds the first client's port, so one new connection makes two.
    QCOMPARE(target.connections(), 2);
}

QTEST_GUILESS_MAIN(TestCurlHttp)
#include "tst_curl_http.moc"
