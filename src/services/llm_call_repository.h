#pragma once

#include <QHash>
#include <QString>

class AppDatabase;
class LogCryptoService;

// Recorded model calls, their texts encrypted for the signed-in user.
class LlmCallRepository {
public:
    LlmCallRepository(AppDatabase &database, LogCryptoService &logCrypto);
    LlmCallRepository(const LlmCallRepository &) = delete;
    LlmCallRepository &operator=(const LlmCallRepository &) = delete;

private:
    AppDatabase &m_database;
    LogCryptoService &m_logCrypto;
};
