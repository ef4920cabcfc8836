// The HTTP/1.1 reading under every outgoing call: how an answer's body is
// framed, what a broken or endless head does, what the request carries, and
// TLS with a certificate the caller trusts or does not.
#include "platform/plain_http.h"
#include "support/hang_limit.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// Answers one connection with the given bytes once the request's head (and
// a body of its stated length) has come, then closes it or, with
// `keepOpen`, leaves it open until the client goes.
class RawPeer {
public:
    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once, even if serve() has not yet reached accept().
    RawPeer(QByteArray answer, bool keepOpen) : m_answer(std::move(answer)), m_keepOpen(keepOpen)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero here, which lets the system pick a free one; getsockname() then
        // reads it back for url().
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listener, 1) != 0)
            qFatal("RawPeer: cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Started in the body, when all members are initialised, since serve() also uses the mutex
        // and fields declared after m_thread.
        m_thread = std::thread([this] { serve(); });
    }
    // On Linux shutdown() wakes an accept() that no client ever came to, so join() can return. The
    // descriptor is closed only after the join because serve() reads it. With keepOpen the join
    // also waits for the client to hang up, so tests declare the peer before the network manager,
    // which is then destroyed first.
    ~RawPeer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }

    QUrl url(const QString &pathAndQuery = QStringLiteral("/answer")) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port) + pathAndQuery);
    }
    // Empty until serve() has read the whole request. It is stored before the first byte of the
    // answer goes out, so a caller that has received an answer sees it complete.
    QByteArray request() const
    {
        std::lock_guard lock(m_mutex);
        return m_request;
    }
    bool connected() const { return m_connected; }

private:
    void serve()
    {
        const int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0)
            return;
        m_connected = true;
        QByteArray got;
        char buffer[4096];
        for (;;) {
            const qsizetype end = got.indexOf("\r\n\r\n");
            if (end >= 0) {
                // Without a Content-Length the body counts as empty, so a GET is complete at its
                // blank line. The prefix is 15 characters long, and trimmed() drops the '\r' that
                // splitting at '\n' leaves.
                qint64 length = 0;
                for (const QByteArray &line : got.left(end).split('\n'))
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
                if (got.size() >= end + 4 + length)
                    break;
            }
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            // Zero means the client closed and a negative value an error; in both cases what has
            // come so far is still stored and the answer is still tried.
            if (n <= 0)
                break;
            got.append(buffer, n);
        }
        {
            std::lock_guard lock(m_mutex);
            m_request = got;
        }
        // One send() may take only part of a large answer, so the loop goes on from what was
        // accepted. MSG_NOSIGNAL turns writing to a client that has hung up into an error return;
        // a SIGPIPE would end the whole test program.
        for (qsizetype done = 0; done < m_answer.size();) {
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
    mutable std::mutex m_mutex;
    QByteArray m_request;
    std::atomic<bool> m_connected{false};
};

// What fetch() copies out of the reply before deleting it. A status of 0 means the reply had no
// status attribute, as when no whole head was read.
struct Result {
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
    QNetworkReply *reply = verb == "GET" ? network.get(request) : network.sendCustomRequest(request, verb, body);
    // A 300 KiB body is almost 19 times this size, so it comes through whole only if reading goes
    // on each time readAll() has made room.
    reply->setReadBufferSize(16 * 1024);
    Result result;
    // Both lambdas hold references to locals of this function; the reply, their sender and
    // context, is deleted before these go out of scope.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] { result.body += reply->readAll(); });
    bool done = false;
    QObject::connect(reply, &QNetworkReply::finished, reply, [&] { done = true; });
    // QVERIFY would return without a value, which a function returning Result cannot do, so a
    // reply that hangs ends the program instead.
    if (!QTest::qWaitFor([&] { return done; }, kHangLimitMs))
        qFatal("the reply never finished");
    // Picks up bytes still buffered when finished came without a further readyRead.
    result.body += reply->readAll();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.error = reply->error();
    result.errorText = reply->errorString();
    delete reply;
    return result;
}

// A self-signed certificate for 127.0.0.1 (by address and name) and its key.
struct TestCertificate {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    // Builds the certificate step by step and signs it last, because the signature covers every
    // field set before it.
    TestCertificate()
    {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        // The offsets are seconds from now: valid from one hour ago until one hour ahead, so the
        // certificate never expires in the source tree.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        // This pointer belongs to the certificate, so the entry added through it lands in the
        // subject itself. Setting the same name as issuer makes the certificate self-issued.
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        // No configuration database is needed, as the extension's value is given literally below.
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        // A client that connects to an IP address looks for it among the certificate's alternative
        // names, so the common name alone would not do.
        if (X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
            // X509_add_ext() stores a copy, which is why the original is freed here.
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
    }
    // The certificate took its own reference to the key in X509_set_pubkey(), so both pointers are
    // released.
    ~TestCertificate()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    QSslCertificate qt() const
    {
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        // The data pointer refers to memory inside the BIO; QByteArray copies it before BIO_free()
        // takes that memory away.
        const QByteArray pem(data, size);
        BIO_free(bio);
        return QSslCertificate(pem, QSsl::Pem);
    }
};

// No line end follows the 200 KiB, and the peer keeps the connection open, so only the client's
// own bound can end the reading.
const QByteArray kEndlessHeaderLine = "HTTP/1.1 200 OK\r\nX-Long: " + QByteArray(200 * 1024, 'h');

} // namespace

class TestPlainHttp : public QObject {
    Q_OBJECT
private slots:
    void answerIsFramedAsItSays_data();
    void answerIsFramedAsItSays();
    void requestCarriesWhatTheCallerSet();
    void headerThatWouldSplitTheRequestIsRefused();
    void tlsTrustsOnlyWhatTheCallerTrusts();
};

// Where keepOpen is true, a client that waited for the close would wait for a peer that is itself
// waiting, and fetch() would run into its limit. The rows with false are those where the close
// itself is the event under test.
void TestPlainHttp::answerIsFramedAsItSays_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("keepOpen"); // the body must end by its framing, not by the close
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("error");

    const int none = QNetworkReply::NoError;
    const int broken = QNetworkReply::ProtocolFailure;
    const int closed = QNetworkReply::RemoteHostClosedError;
    QTest::newRow("stated length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello") << true << 200
                                   << QByteArray("hello") << none;
    // The size 5 is followed by an extension to be skipped, then 6 more bytes, so the body is 11
    // bytes long. The trailer after the zero chunk must be consumed but must not show up in the
    // body.
    QTest::newRow("chunks with extensions and a trailer")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n6\r\n world\r\n0\r\n"
                      "X-Sum: 1\r\n\r\n")
        << true << 200 << QByteArray("hello world") << none;
    // With neither a length nor chunks the close is the regular end of the body, so it is no error
    // here, unlike in the rows cut short.
    QTest::newRow("to the close") << QByteArray("HTTP/1.0 200 OK\r\n\r\nall of it") << false << 200
                                  << QByteArray("all of it") << none;
    // Both heads arrive in one stream; the 100 must be passed over and the 201 reported.
    QTest::newRow("an interim answer first")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok") << true << 201
        << QByteArray("ok") << none;
    // A 204 has no body whatever its length says. Waiting for the 9 stated bytes would hang on the
    // open connection.
    QTest::newRow("no body for 204") << QByteArray("HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n") << true
                                     << 204 << QByteArray() << none;
    // The status maps to an error, yet the body still has to reach the caller.
    QTest::newRow("a challenge and its body") << QByteArray("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n"
                                                            "Content-Length: 4\r\n\r\nnope")
                                              << true << 401 << QByteArray("nope")
                                              << int(QNetworkReply::AuthenticationRequiredError);
    QTest::newRow("a proxy challenge and its body")
        << QByteArray("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n4\r\nnope\r\n0\r\n\r\n")
        << true << 407 << QByteArray("nope") << int(QNetworkReply::ProxyAuthenticationRequiredError);
    // Ten bytes were promised and five came: those five are delivered, and the early close is
    // reported as the error.
    QTest::newRow("cut short of its length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello")
                                             << false << 200 << QByteArray("hello") << closed;
    QTest::newRow("cut short in a chunk") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhel")
                                          << false << 200 << QByteArray("hel") << closed;
    // The status line came whole, but the status stays 0 because the head never ended.
    QTest::newRow("closed before the head ends") << QByteArray("HTTP/1.1 200 OK\r\nContent-") << false << 0
                                                 << QByteArray() << closed;
    // The head was complete, so the status is already known when the body turns out to be broken.
    QTest::newRow("a chunk size that is no number")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") << true << 200 << QByteArray()
        << broken;
    // A number parser that accepts a sign would let this through as a size.
    QTest::newRow("a negative chunk size")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n") << true << 200 << QByteArray()
        << broken;
    // Neither length may be picked, so not even the five bytes that did arrive are handed over.
    QTest::newRow("lengths that disagree") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello") << true
                                           << 200 << QByteArray() << broken;
    QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n") << true << 0 << QByteArray() << broken;
    // Refused at its bound, never waited on or kept growing.
    QTest::newRow("a header line without end") << kEndlessHeaderLine << true << 0 << QByteArray() << broken;
    // Each line has only 8 bytes, so a bound on line length would never be met; the 40,000 bytes
    // together must trip a bound on the whole head.
    QTest::newRow("endless header lines") << QByteArray("HTTP/1.1 200 OK\r\n") + QByteArray("X-A: b\r\n").repeated(5000)
                                          << true << 0 << QByteArray() << broken;
}

void TestPlainHttp::answerIsFramedAsItSays()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, keepOpen);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, error);

    RawPeer peer(answer, keepOpen);
    PlainHttpAccessManager network;
    const Result got = fetch(network, QNetworkRequest(peer.url()));
    QCOMPARE(got.status, status);
    QCOMPARE(got.body, body);
    QVERIFY2(int(got.error) == error, qPrintable(got.errorText));
}

void TestPlainHttp::requestCarriesWhatTheCallerSet()
{
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", true);
    PlainHttpAccessManager network;
    QNetworkRequest request(peer.url(QStringLiteral("/v1/chat?x=a%20b")));
    request.setRawHeader("Authorization", "Bearer t");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    // Far larger than the peer's 4096-byte buffer, so RawPeer has to collect it over at least 26
    // reads before it answers.
    const QByteArray body = QByteArray(100 * 1024, 'q');
    const Result got = fetch(network, request, "PATCH", body);
    QCOMPARE(got.status, 200);
    QCOMPARE(got.body, QByteArray("{}"));

    const QByteArray sent = peer.request();
    const qsizetype end = sent.indexOf("\r\n\r\n");
    QVERIFY(end > 0);
    const QList<QByteArray> head = sent.left(end).split('\n');
    QCOMPARE(head.first().trimmed(), QByteArray("PATCH /v1/chat?x=a%20b HTTP/1.1"));
    // Finds the first header of that name without regard to case; a missing one gives an empty
    // array, which then fails the comparison.
    const auto header = [&head](const QByteArray &name) {
        for (const QByteArray &line : head)
            if (line.toLower().startsWith(name.toLower() + ':'))
                return line.mid(name.size() + 1).trimmed();
        return QByteArray();
    };
    // The port is part of the value because it is not the default one for http.
    QCOMPARE(header("Host"), QByteArray("127.0.0.1:") + QByteArray::number(peer.url().port()));
    QCOMPARE(header("Authorization"), QByteArray("Bearer t"));
    QCOMPARE(header("Content-Type"), QByteArray("application/json"));
    // Never a compressed answer it could not read.
    QCOMPARE(header("Accept-Encoding"), QByteArray("identity"));
    QCOMPARE(header("Content-Length"), QByteArray::number(body.size()));
    QCOMPARE(sent.mid(end + 4), body);
}

void TestPlainHttp::headerThatWouldSplitTheRequestIsRefused()
{
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", true);
    PlainHttpAccessManager network;
    QNetworkRequest request(peer.url());
    // Written out as it stands, this value would end its own line and start a second header.
    request.setRawHeader("X-Name", "a\r\nX-Smuggled: 1");
    const Result got = fetch(network, request);
    QCOMPARE(got.error, QNetworkReply::ProtocolInvalidOperationError);
    QCOMPARE(got.status, 0);
    // Nothing went out: the peer saw at most a connection.
    QVERIFY(!peer.request().contains("X-Smuggled"));
}

void TestPlainHttp::tlsTrustsOnlyWhatTheCallerTrusts()
{
    // Declared before the server, so its key and certificate are freed after it.
    const TestCertificate certificate;
    httplib::SSLServer server(certificate.cert, certificate.key);
    server.Get("/secure", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(std::string(300 * 1024, 's'), "text/plain");
    });
    // Binding on this thread makes the port known before listen_after_bind() blocks the other one.
    const int port = server.bind_to_any_port("127.0.0.1");
    QVERIFY(port > 0);
    std::thread thread([&server] { server.listen_after_bind(); });
    // A failed check returns from the test early; the guard still joins, since destroying a
    // joinable std::thread terminates the program.
    const auto stop = qScopeGuard([&] {
        server.stop();
        thread.join();
    });
    QTRY_VERIFY_WITH_TIMEOUT(server.is_running(), kHangLimitMs);
    const QUrl url(QStringLiteral("https://127.0.0.1:%1/secure").arg(port));

    PlainHttpAccessManager network;
    // The machine's own roots know nothing of this certificate.
    const Result refused = fetch(network, QNetworkRequest(url));
    QCOMPARE(refused.error, QNetworkReply::SslHandshakeFailedError);
    // The handshake failed before any HTTP was exchanged, so there is no status.
    QCOMPARE(refused.status, 0);

    QNetworkRequest trusting(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // This replaces the list of roots rather than adding to it. The configuration belongs to this
    // one request, while the manager is the same one that was just refused.
    tls.setCaCertificates({certificate.qt()});
    trusting.setSslConfiguration(tls);
    const Result got = fetch(network, trusting);
    QVERIFY2(got.error == QNetworkReply::NoError, qPrintable(got.errorText));
    QCOMPARE(got.status, 200);
    QCOMPARE(got.body, QByteArray(300 * 1024, 's'));
}

QTEST_GUILESS_MAIN(TestPlainHttp)
#include "tst_plain_http.moc"
