#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>
#include <vector>

class SettingsRepository;
class AppDatabase;

// One speech-log line as the log page shows it.
struct TtsLogEntry {
    QDateTime createdAt;
    // "created_at" as stored (fractional seconds kept), for the details line.
    QString createdAtText;
    QString event;
    QString message;
    std::optional<qint64> statusCode;
    std::optional<QString> baseUrl;
    std::optional<QString> model;
    std::optional<QString> voice;
    std::optional<QString> textSnippet;
    std::optional<qint64> sessionId;

    // Fails with a FormatException when a member has the wrong type.
    static TtsLogEntry fromJson(const QJsonObject &row);
};

// What one speech-log line is about. The event is ignored by appendError.
struct TtsLogLine {
    QString baseUrl;
    QString event;
    QString message;
    QString model;
    qint64 sessionId = 0;
    std::optional<qint64> statusCode;
    std::optional<qint64> textLength;
    std::optional<QString> textSnippet;
    QString voice;
};

// The speech log: one JSON line per speech event.
class TtsLogRepository {
public:
    static constexpr int kMessageLimit = 800;
    static constexpr int kSnippetLimit = 8000;

    TtsLogRepository(SettingsRepository &settings, AppDatabase &database);
    TtsLogRepository(const TtsLogRepository &) = delete;
    TtsLogRepository &operator=(const TtsLogRepository &) = delete;

    // Writes one line, personal members encrypted for the signed-in user.
    // Never fails: without an active user key, or on any error, the line is
    // dropped. Each line is written before the call returns, so lines keep
    // call order.
    QCoro::Task<void> appendEvent(TtsLogLine line);
    QCoro::Task<void> appendError(TtsLogLine line);

    // The lines the signed-in user may read, newest first; empty while no
    // log key is active. A line that cannot be read (not JSON, not an object,
    // a member of the wrong type, an encrypted member that is malformed or
    // does not authenticate) is skipped: after a password change every older
    // line fails authentication, and one such line must not hide the rest.
    // Only an unreadable file fails the read.
    std::vector<TtsLogEntry> loadEntries();

    // The log file of the settings row ("tts_logs.jsonl" in the working
    // folder when blank); its folder and the file are created when missing.
    QString resolveFile();

private:
    struct Scope {
        std::optional<qint64> teacherId;
        std::optional<qint64> studentId;
        std::optional<qint64> courseVersionId;
        std::optional<qint64> ownerUserId;
        std::optional<QString> ownerRole;
    };
    Scope resolveScope(qint64 sessionId, QHash<qint64, Scope> *cache);
    void writeLine(const TtsLogLine &line);
    // The entry of one line, or none when the line is not for this user.
    std::optional<TtsLogEntry> readLine(const QString &line, QHash<qint64, Scope> &cache);
    static QString truncate(const QString &text, int limit);
    static bool isRelevantToActiveUser(const std::optional<QString> &ownerRole, std::optional<qint64> ownerId,
                                       std::optional<qint64> studentId, std::optional<qint64> teacherId);

    SettingsRepository &m_settings;
    AppDatabase &m_database;
};
