#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

class SettingsRepository;
class AppDatabase;

// One speech-log line as the log page shows it.
struct TtsLogEntry {
    QDateTime createdAt;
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

// The speech log: one JSON line per speech event.
class TtsLogRepository {
public:
    TtsLogRepository(SettingsRepository &settings, AppDatabase &database);
    TtsLogRepository(const TtsLogRepository &) = delete;
    TtsLogRepository &operator=(const TtsLogRepository &) = delete;

    // The lines the signed-in user may read, newest first; empty while no
    // log key is active. A line that is not a JSON object, a member of the
    // wrong type or a malformed encrypted member fails the whole read.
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
    static bool isRelevantToActiveUser(const std::optional<QString> &ownerRole, std::optional<qint64> ownerId,
                                       std::optional<qint64> studentId, std::optional<qint64> teacherId);

    SettingsRepository &m_settings;
    AppDatabase &m_database;
};
