/*
 * Pairs a borrowed secure store with its own copy of the backend base URL, which callers can read
 * back.
 */
#pragma once

#include <QHash>
#include <QString>

class SecureStorageService;

// Client of the backend's key and synchronisation endpoints.
class SessionSyncApiService {
public:
    SessionSyncApiService(SecureStorageService &secureStorage, const QString &baseUrl);
    SessionSyncApiService(const SessionSyncApiService &) = delete;
    SessionSyncApiService &operator=(const SessionSyncApiService &) = delete;
    QString baseUrl() const { return m_baseUrl; }

private:
    // Not owned; it must outlive this object.
    SecureStorageService &m_secureStorage;
    QString m_baseUrl;
};
