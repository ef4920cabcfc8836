/*
 * Seals a call's texts into a row, writes that row directly or on a worker, and reads one back by
 * its call hash. insert() is sealedRow() followed by store(); storeOnWorker() takes an already
 * sealed row and runs the same insert inside a transaction. findByHash() goes the other way and
 * yields a record only if every stored text decrypts for the current user.
 */
#include "llm/llm_call_repository.h"

#include "core/errors.h"
#include "db/app_database.h"
#include "db/llm_call_copy.h"
#include "db/worker_write.h"
#include "llm/llm_sources.h"

LlmCallRepository::LlmCallRepository(AppDatabase &database, LogTextCipher &logCrypto) : m_database(database), m_logCrypto(logCrypto)
{
}

qint64 LlmCallRepository::insert(const LlmCallInsert &call) { return store(sealedRow(call, sealer())); }

LogTextCipher::Sealer LlmCallRepository::sealer() const { return m_logCrypto.sealerForCurrentUser(); }

qint64 LlmCallRepository::store(const LlmCallsCompanion &row) { return m_database.insert(row, InsertMode::OrReplace); }

QCoro::Task<void> LlmCallRepository::storeOnWorker(LlmCallsCompanion row,
                                                  std::shared_ptr<const std::atomic<bool>> cancelled)
{
    // The closure owns the row and shares the flag, so the worker touches neither this repository
    // nor the caller's data.
    auto write = [row = std::move(row), cancelled](AppDatabase &database) {
        return database.transaction([&] {
            const qint64 id = database.insert(row, InsertMode::OrReplace);
            // Tested inside the transaction, so the throw undoes the insert just made. A flag set
            // after this load no longer stops the write, and a null flag means it cannot be
            // cancelled.
            if (cancelled && cancelled->load())
                throw StateError(QStringLiteral("Request cancelled."));
            return QSet<qint64>{id};
        });
    };
    QCoro::Task<QSet<qint64>> writing = WorkerWrite::run(m_database, LlmCall::table().name, std::move(write));
    co_await std::move(writing);
}

LlmCallsCompanion LlmCallRepository::sealedRow(const LlmCallInsert &call, const LogTextCipher::Sealer &sealer)
{
    const QString prompt = sealer(call.renderedPrompt);
    const QString response = sealer(call.responseText);
    const OptText json = call.responseJson ? OptText(sealer(*call.responseJson)) : OptText();
    const OptText error = call.parseError ? OptText(sealer(*call.parseError)) : OptText();

    // The call hash goes in unencrypted, which lets findByHash() match it by plain comparison.
    LlmCallsCompanion row = LlmCallsCompanion::insert(call.callHash, call.promptName, prompt, call.model, call.baseUrl,
                                                      call.mode);
    row.responseText = OptText(response);
    row.responseJson = json;
    row.parseValid = call.parseValid;
    row.parseError = error;
    row.latencyMs = OptInt(call.latencyMs);
    row.teacherId = OptInt(call.teacherId);
    row.studentId = call.studentId;
    row.courseVersionId = OptInt(call.courseVersionId);
    row.sessionId = OptInt(call.sessionId);
    row.kpKey = call.kpKey;
    row.action = OptText(call.action);
    return row;
}

std::optional<LlmCall> LlmCallRepository::findByHash(const QString &callHash)
{
    const auto row = m_database.selectSingleRow<LlmCall>(QStringLiteral("\"call_hash\" = ?"), {callHash});
    if (!row)
        return std::nullopt;
    const auto prompt = m_logCrypto.decryptForCurrentUser(row->renderedPrompt);
    if (!prompt)
        return std::nullopt;
    LlmCallsCompanion changes;
    changes.renderedPrompt = *prompt;
    // A stored text that decrypts to none belongs to another user.
    bool foreign = false;
    // None has two meanings here: no text was stored, which is fine, or a stored text did not
    // decrypt. The flag keeps them apart and is tested after each text, before the next is tried.
    auto decrypt = [&](const OptText &stored) -> OptText {
        if (!stored)
            return std::nullopt;
        const auto plain = m_logCrypto.decryptForCurrentUser(stored);
        if (!plain)
            foreign = true;
        return plain;
    };
    changes.responseText = decrypt(row->responseText);
    if (foreign)
        return std::nullopt;
    changes.responseJson = decrypt(row->responseJson);
    if (foreign)
        return std::nullopt;
    changes.parseError = decrypt(row->parseError);
    if (foreign)
        return std::nullopt;
    // The result is the stored row overlaid with plain texts, so it must not be written back
    // without sealing it again.
    return copyWith(*row, changes);
}
