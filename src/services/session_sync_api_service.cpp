/*
 * Keeps the secure store by reference and copies the base URL.
 */
#include "services/session_sync_api_service.h"

SessionSyncApiService::SessionSyncApiService(SecureStorageService &secureStorage, const QString &baseUrl) : m_secureStorage(secureStorage), m_baseUrl(baseUrl)
{
}
