/*
 * Keeps references to the database and log encryption, which must outlive it.
 */
#include "services/llm_call_repository.h"

LlmCallRepository::LlmCallRepository(AppDatabase &database, LogCryptoService &logCrypto) : m_database(database), m_logCrypto(logCrypto)
{
}
