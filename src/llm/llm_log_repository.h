#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

class LlmSettingsSource;
class LogTextCipher;

// The values of one LLM log line. The first ten are required;
// every optional one left empty is written as JSON null.
struct LlmLogLine {
    QString action;
    QString baseUrl;
    qint64 courseVersionId = 0;
    std::optional<QString> kpKey;
    QString mode;
    QString model;
    QString promptName;
    qint64 sessionId = 0;
    QString status;
    qint64 teacherId = 0;

    std::optional<qint64> attempt;
    std::optional<qint64> backoffMs;
    std::optional<QString> callHash;
    std::optional<bool> dbWriteOk;
    std::optional<qint64> latencyMs;
    std::optional<QString> parseError;
    std::optional<bool> parseValid;
    std::optional<qint64> renderedChars;
    std::optional<qint64> responseChars;
    std::optional<QString> retryReason;
    std::optional<qint64> studentId;
    std::optional<bool> uiCommitOk;
};

// The LLM log: one compact JSON line of 26 keys per event, appended to the
// file of the settings row's llm_log_path (else "llm_logs.jsonl" in the
// working folder), personal texts encrypted for the signed-in user.
class LlmLogRepository {
public:
    // `logCrypto` is the signed-in user's log key (the process-wide one in
    // the application).
    LlmLogRepository(LlmSettingsSource &settings, LogTextCipher &logCrypto);
    LlmLogRepository(const LlmLogRepository &) = delete;
    LlmLogRepository &operator=(const LlmLogRepository &) = delete;

    // Appends one line. Lines reach the file in the order of the calls: each
    // line is resolved, encrypted, written and flushed on the event loop
    // before the call returns, so the returned task has already completed
    // (it is the write chain's step; await it or drop it). It never fails: a
    // line that cannot be written (no signed-in user, a folder or file that
    // cannot be created, a full disk) is dropped.
    QCoro::Task<void> appendEntry(LlmLogLine line);

    // The file the next line goes to; its folder and the file are created
    // when missing (throws when they cannot be).
    QString resolveFile();
    // The configured llm_log_path trimmed, or "llm_logs.jsonl" in the
    // current working folder when it is absent or blank.
    static QString logFilePath(const std::optional<QString> &configuredPath);

    // The compact UTF-8 JSON text of a line (without the line feed), with
    // "created_at" = `createdAt`; throws when a text cannot be encrypted.
    QByteArray buildLine(const LlmLogLine &line, const QString &createdAt) const;

    // Local time of a microsecond count since the epoch as
    // yyyy-MM-ddTHH:mm:ss.mmm, plus three digits of microseconds when not 0.
    static QString formatTimestamp(qint64 microsecondsSinceEpoch);
    static qint64 nowMicroseconds();

private:
    void writeLine(const LlmLogLine &line);

    LlmSettingsSource &m_settings;
    LogTextCipher &m_logCrypto;
};
