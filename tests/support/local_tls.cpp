/*
 * Makes a key and a certificate in memory, hands both to an HTTPS server and keeps the certificate
 * as PEM, so no files are needed. That PEM is what a TrustedCertificate takes to swap the
 * process-wide Qt TLS defaults for its lifetime. As each one restores what it found, nested ones
 * must end in reverse order.
 */
#include "support/local_tls.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QList>
#include <QSslCertificate>

#include <atomic>
#include <stdexcept>

namespace {

// Serial numbers differ between the certificates of one process.
std::atomic<long> g_localTlsSerial{1};

QByteArray localTlsPem(X509 *cert)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied before it is freed.
    QByteArray pem(data, int(size));
    BIO_free(bio);
    return pem;
}

} // namespace

LocalTlsServer::LocalTlsServer()
{
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509 *cert = X509_new();
    if (!key || !cert)
        throw std::runtime_error("cannot make a test certificate");
    // Versions count from zero, so 2 means X.509 v3, which extensions need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), g_localTlsSerial++);
    // Valid from an hour ago, so a slightly late clock still accepts it, until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1,
                               -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate needs.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Its own authority, so that trusting it is all a client needs.
    for (const auto &[nid, value] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // The certificate takes a copy, so the extension is still ours to free.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // The signature covers every field above, so it comes after them and before the PEM is
    // written.
    X509_sign(cert, key, EVP_sha256());
    certificatePem = localTlsPem(cert);
    // The server's context keeps its own references to both.
    server = std::make_unique<httplib::SSLServer>(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!server->is_valid())
        throw std::runtime_error("cannot set up the test TLS server");
}

// Defined here, where SSLServer is a complete type, as the unique_ptr needs to delete it.
LocalTlsServer::~LocalTlsServer() = default;
LocalTlsServer::LocalTlsServer(LocalTlsServer &&) noexcept = default;

TrustedCertificate::TrustedCertificate(const QByteArray &pem)
    : m_before(QSslConfiguration::defaultConfiguration())
{
    QSslConfiguration tls = m_before;
    tls.setCaCertificates(QSslCertificate::fromData(pem, QSsl::Pem));
    QSslConfiguration::setDefaultConfiguration(tls);
}

TrustedCertificate::~TrustedCertificate()
{
    QSslConfiguration::setDefaultConfiguration(m_before);
}
