/*
 * Declares a holder of references to secure storage, the session sync API and session crypto that
 * cannot be copied.
 */
#pragma once

#include <QHash>
#include <QString>

class SecureStorageService;
class SessionSyncApiService;
class SessionCryptoService;

// The user's X25519 key pair, here and on the backend.
class UserKeyService {
public:
    UserKeyService(SecureStorageService &secureStorage, SessionSyncApiService &api, SessionCryptoService &crypto);
    UserKeyService(const UserKeyService &) = delete;
    UserKeyService &operator=(const UserKeyService &) = delete;

private:
    // Borrowed, not owned: all three services must outlive this object.
    SecureStorageService &m_secureStorage;
    SessionSyncApiService &m_api;
    SessionCryptoService &m_crypto;
};
