#pragma once

#include "db/tables.h"
#include "llm/llm_sources.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

class AppDatabase;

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

    // insert() in two steps, so that the texts of a long answer are
    // encrypted away from the event loop: sealedRow() runs on any thread with
    // the sealer taken on the event loop, store() writes its row.
    LogTextCipher::Sealer sealer() const;
    static LlmCallsCompanion sealedRow(const LlmCallInsert &call, const LogTextCipher::Sealer &sealer);
    qint64 store(const LlmCallsCompanion &row);
    // store() on a worker thread over its own connection (the texts of a
    // long answer take long to convert and write); the table's watchers hear
    // of it on this thread as of store().
    // A write `cancelled` finds set once the row is written is undone and
    // fails with "Request cancelled.".
    QCoro::Task<void> storeOnWorker(LlmCallsCompanion row,
                                    std::shared_ptr<const std::atomic<bool>> cancelled = nullptr);

    // The row of the call hash with its texts decrypted; none when there is
    // no row or it was recorded for another user. A damaged payload, or no
    // signed-in user, throws.
    std::optional<LlmCall> findByHash(const QString &callHash);

private:
    AppDatabase &m_database;
    LogTextCipher &m_logCrypto;
};
