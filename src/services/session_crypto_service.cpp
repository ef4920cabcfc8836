/*
 * Defines the empty constructor of a class without instance data.
 */
#include "services/session_crypto_service.h"

SessionCryptoService::SessionCryptoService()
{
}
