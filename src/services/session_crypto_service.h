#pragma once

#include <QHash>
#include <QString>


// End-to-end encryption of synchronised data: X25519, AES-256-GCM, PBKDF2.
class SessionCryptoService {
public:
    SessionCryptoService();
    SessionCryptoService(const SessionCryptoService &) = delete;
    SessionCryptoService &operator=(const SessionCryptoService &) = delete;
    static constexpr int kPbkdf2Iterations = 120000;

};
