#pragma once

#include <QByteArray>
#include <QSslConfiguration>

#include <memory>

namespace httplib {
class SSLServer;
} // namespace httplib

// A TLS stand-in on 127.0.0.1: a server with a new self-signed certificate
// for that address (a P-256 key), which nothing trusts until a
// TrustedCertificate names it.
struct LocalTlsServer {
    std::unique_ptr<httplib::SSLServer> server;
    QByteArray certificatePem;

    LocalTlsServer();
    ~LocalTlsServer();
    LocalTlsServer(LocalTlsServer &&) noexcept;
};

// While it lives, the process's default TLS configuration trusts one
// certificate (and no other); the configuration before comes back after.
class TrustedCertificate {
public:
    explicit TrustedCertificate(const QByteArray &pem);
    ~TrustedCertificate();
    TrustedCertificate(const TrustedCertificate &) = delete;
    TrustedCertificate &operator=(const TrustedCertificate &) = delete;

private:
    QSslConfiguration m_before;
};
