#pragma once

#include "services/sync/session_crypto_service.h"

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <QString>

#include <optional>

class SecureStorageService;
class SessionSyncApiService;
struct UserKeyRecord;

// The user's X25519 key pair: kept in this machine's secure store, with a
// password-protected copy on the backend so that another machine can
// recover the same pair at sign-in.
class UserKeyService {
public:
    UserKeyService(SecureStorageService &secureStorage, SessionSyncApiService &api, SessionCryptoService &crypto);
    UserKeyService(const UserKeyService &) = delete;
    UserKeyService &operator=(const UserKeyService &) = delete;

    // Makes sure the pair is stored here and its copy, protected by
    // `password`, is on the backend; returns the pair.
    QCoro::Task<X25519KeyPair> ensureUserKeyPair(QString password, qint64 remoteUserId);

    // The stored pair, or none unless both entries are present and non-blank.
    // A public entry that does not belong to the private key is rewritten.
    QCoro::Task<std::optional<X25519KeyPair>> _loadLocalKeyPair(qint64 remoteUserId);
    QCoro::Task<void> _storeKeyPair(qint64 remoteUserId, X25519KeyPair keyPair);
    QCoro::Task<void> _upsertServerKey(X25519KeyPair keyPair, QString password);
    static nlohmann::json _decodeJsonMap(const QString &text);
    // The record the backend keeps: the public key and the password-sealed
    // private key with how it was sealed.
    static UserKeyRecord serverKeyRecord(const X25519KeyPair &keyPair, const EncryptedPrivateKey &sealed);

private:
    SecureStorageService &m_secureStorage;
    SessionSyncApiService &m_api;
    SessionCryptoService &m_crypto;
};
