#pragma once

#include "db/tables.h"

#include <QString>

#include <optional>

class AppDatabase;
class LogTextCipher;

// The values of one recorded model call.
struct LlmCallInsert {
    QString action;
    QString baseUrl;
    QString callHash;
    qint64 courseVersionId = 0;
    std::optional<QString> kpKey;
    qint64 latencyMs = 0;
    QString mode;
    QString model;
    std::optional<QString> parseError;
    std::optional<bool> parseValid;
    QString promptName;
    QString renderedPrompt;
    std::optional<QString> responseJson;
    QString responseText;
    qint64 sessionId = 0;
    std::optional<qint64> studentId;
    qint64 teacherId = 0;
};

// Recorded model calls in llm_calls, their four texts encrypted for the
// signed-in user. Synchronous; failures pass on as exceptions.
class LlmCallRepository {
public:
    LlmCallRepository(AppDatabase &database, LogTextCipher &logCrypto);
    LlmCallRepository(const LlmCallRepository &) = delete;
    LlmCallRepository &operator=(const LlmCallRepository &) = delete;

    // Encrypts rendered prompt, answer text, answer JSON and parse error (in
    // this order, the optional ones when given) and inserts or replaces the
    // row of the call hash; returns the new row id. Without a signed-in user
    // the encryption throws StateError and nothing is stored.
    qint64 insert(const LlmCallInsert &call);

    // The row of the call hash with its texts decrypted; none when there is
    // no row or it was recorded for another user. A damaged payload, or no
    // signed-in user, throws.
    std::optional<LlmCall> findByHash(const QString &callHash);

private:
    AppDatabase &m_database;
    LogTextCipher &m_logCrypto;
};
