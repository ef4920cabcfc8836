/*
 * Binds the three services this object borrows; nothing is called here.
 */
#include "services/user_key_service.h"

UserKeyService::UserKeyService(SecureStorageService &secureStorage, SessionSyncApiService &api, SessionCryptoService &crypto) : m_secureStorage(secureStorage), m_api(api), m_crypto(crypto)
{
}
