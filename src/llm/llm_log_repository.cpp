/*
 * Turns one event into a line of JSON and appends it to the log file. appendEntry() calls
 * writeLine(), which asks the settings for the path, makes sure the file exists, builds the line
 * with the current time and writes it. The steps report failure by throwing, and appendEntry()
 * alone swallows those exceptions, so direct callers of resolveFile() or buildLine() must handle
 * them.
 */
#include "llm/llm_log_repository.h"
#include "platform/private_dir.h"

#include "core/errors.h"
#include "llm/llm_sources.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <chrono>

using nlohmann::ordered_json;

namespace {
ordered_json text(const QString &value) { return value.toStdString(); }

// An empty optional becomes JSON null. Text takes its own branch because it has to be converted to
// UTF-8 first; numbers and booleans convert directly.
template <typename T>
ordered_json optional(const std::optional<T> &value)
{
    if (!value)
        return nullptr;
    if constexpr (std::is_same_v<T, QString>)
        return value->toStdString();
    else
        return *value;
}
} // namespace

LlmLogRepository::LlmLogRepository(LlmSettingsSource &settings, LogTextCipher &logCrypto)
    : m_settings(settings), m_logCrypto(logCrypto)
{
}

qint64 LlmLogRepository::nowMicroseconds()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

QString LlmLogRepository::formatTimestamp(qint64 microsecondsSinceEpoch)
{
    qint64 ms = microsecondsSinceEpoch / 1000;
    qint64 micros = microsecondsSinceEpoch % 1000;
    // Division truncates toward zero, so times before the epoch leave a negative remainder. For
    // -1500 the split is -1 ms and -500 µs, corrected to -2 ms and 500 µs.
    if (micros < 0) {
        micros += 1000;
        ms -= 1;
    }
    QString out = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // Padded to three digits so the fraction stays correct: 7 µs after .123 gives .123007, not
    // .1237.
    if (micros != 0)
        out += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
    return out;
}

QString LlmLogRepository::logFilePath(const std::optional<QString> &configuredPath)
{
    const QString path = configuredPath.value_or(QString()).trimmed();
    if (path.isEmpty())
        return QDir(QDir::currentPath()).filePath(QStringLiteral("llm_logs.jsonl"));
    return path;
}

QString LlmLogRepository::resolveFile()
{
    const QString path = logFilePath(m_settings.load().llmLogPath);
    // A relative path is taken from the working folder. mkpath() also succeeds when the folder is
    // already there.
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        throw AppException(QStringLiteral("Cannot create the folder %1.").arg(folder));
    // Owner-only wherever the folder is (one outside the program's own may
    // be readable by others); a log of this user made readable is made
    // owner-only again.
    if (!PrivateDir::createOwnerOnlyFile(path) && !QFileInfo::exists(path)) {
        // Reached only when the owner-only creation failed and no file is there. Opening creates
        // an empty one, and append mode keeps whatever another writer may have put there
        // meanwhile.
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Append))
            throw AppException(QStringLiteral("Cannot create %1: %2").arg(path, f.errorString()));
    }
    return path;
}

QByteArray LlmLogRepository::buildLine(const LlmLogLine &line, const QString &createdAt) const
{
    auto enc = [this](const QString &value) { return text(m_logCrypto.encryptForCurrentUser(value)); };
    auto encOptional = [this](const std::optional<QString> &value) -> ordered_json {
        // An absent value stays a plain null, so a reader can tell it from an encrypted empty
        // text.
        if (!value)
            return nullptr;
        return text(m_logCrypto.encryptForCurrentUser(*value));
    };
    // Encrypted in the Part's order: prompt name, model, base URL, mode,
    // status, call hash, parse error, action, retry reason.
    const ordered_json promptName = enc(line.promptName);
    const ordered_json model = enc(line.model);
    const ordered_json baseUrl = enc(line.baseUrl);
    const ordered_json mode = enc(line.mode);
    const ordered_json status = enc(line.status);
    const ordered_json callHash = encOptional(line.callHash);
    const ordered_json parseError = encOptional(line.parseError);
    const ordered_json action = enc(line.action);
    const ordered_json retryReason = encOptional(line.retryReason);

    // ordered_json keeps insertion order, so the assignments below fix the order of keys in the
    // line, independently of the encryption order above.
    ordered_json o = ordered_json::object();
    o["log_version"] = 2;
    o["created_at"] = text(createdAt);
    o["prompt_name_enc"] = promptName;
    o["model_enc"] = model;
    o["base_url_enc"] = baseUrl;
    o["mode_enc"] = mode;
    o["status_enc"] = status;
    o["call_hash_enc"] = callHash;
    o["latency_ms"] = optional(line.latencyMs);
    o["parse_valid"] = optional(line.parseValid);
    o["parse_error_enc"] = parseError;
    o["teacher_id"] = line.teacherId;
    o["student_id"] = optional(line.studentId);
    o["course_version_id"] = line.courseVersionId;
    o["session_id"] = line.sessionId;
    o["kp_key"] = optional(line.kpKey);
    o["action_enc"] = action;
    o["attempt"] = optional(line.attempt);
    o["retry_reason_enc"] = retryReason;
    o["backoff_ms"] = optional(line.backoffMs);
    o["rendered_chars"] = optional(line.renderedChars);
    o["response_chars"] = optional(line.responseChars);
    o["db_write_ok"] = optional(line.dbWriteOk);
    o["ui_commit_ok"] = optional(line.uiCommitOk);
    // The owner comes from the cipher at the moment the line is built, not from the caller's
    // values.
    o["owner_user_id"] = optional(m_logCrypto.activeUserId());
    o["owner_role"] = optional(m_logCrypto.activeRole());
    // Indent -1 puts everything on one line, and line feeds inside texts are escaped, so one event
    // stays one line. Non-ASCII characters are kept as UTF-8; invalid bytes are replaced instead
    // of making dump() throw.
    return QByteArray::fromStdString(o.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

void LlmLogRepository::writeLine(const LlmLogLine &line)
{
    const QString path = resolveFile();
    // Built in full before the file is opened, so a failed encryption leaves no partial line.
    const QByteArray json = buildLine(line, formatTimestamp(nowMicroseconds())) + '\n';
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        throw AppException(QStringLiteral("Cannot open %1: %2").arg(path, file.errorString()));
    // flush() pushes out QFile's buffer here, where an error can still be reported; the destructor
    // would lose it. A short write counts as a failure too.
    if (file.write(json) != json.size() || !file.flush())
        throw AppException(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}

QCoro::Task<void> LlmLogRepository::appendEntry(LlmLogLine line)
{
    // Every step of the chain is synchronous on the event loop, so the step
    // of this call ends before the next call can start one: the chain's
    // order is the order of the calls.
    try {
        writeLine(line);
    } catch (const std::exception &) {
        // Dropped: the log never fails its writer.
    }
    // Nothing above is awaited; this statement is what makes the function a coroutine that hands
    // back a task.
    co_return;
}
