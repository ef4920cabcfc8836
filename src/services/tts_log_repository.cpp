/*
 * Reads the speech log, a file with one JSON object per line, and returns the entries that concern
 * the signed-in user, last line first. loadEntries gets the path from resolveFile and checks a
 * line's scope with isRelevantToActiveUser before it decrypts any of its texts. Lines of version 2
 * carry their own owner and scope ids and encrypted texts; other lines hold plain texts and get
 * their scope from the database through resolveScope. Both kinds end in TtsLogEntry::fromJson, so
 * its type rules hold for both.
 */
#include "services/tts_log_repository.h"

#include "db/app_database.h"
#include "services/errors.h"
#include "services/log_crypto_service.h"
#include "services/settings_repository.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace {
// Absent and null members both give none, but a value of another type, such as "200" in quotes,
// throws instead of being dropped.
std::optional<qint64> optionalNumber(const QJsonObject &row, const char *key)
{
    const QJsonValue v = row.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isDouble())
        throw FormatException(QStringLiteral("TTS log member \"%1\" is not a number.").arg(QLatin1String(key)));
    // Fractions are cut toward zero: 12.9 gives 12 and -12.9 gives -12.
    return qint64(std::trunc(v.toDouble()));
}

std::optional<QString> optionalText(const QJsonObject &row, const char *key)
{
    const QJsonValue v = row.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString())
        throw FormatException(QStringLiteral("TTS log member \"%1\" is not a text.").arg(QLatin1String(key)));
    return v.toString();
}
} // namespace

TtsLogEntry TtsLogEntry::fromJson(const QJsonObject &row)
{
    TtsLogEntry e;
    const QJsonValue created = row.value(QLatin1String("created_at"));
    e.createdAt = created.isString() ? QDateTime::fromString(created.toString(), Qt::ISODateWithMs) : QDateTime();
    // A missing, non-text or unreadable time becomes the current time, so created_at cannot make
    // the read fail as the other members can.
    if (!e.createdAt.isValid())
        e.createdAt = QDateTime::currentDateTime();
    e.event = optionalText(row, "event").value_or(QStringLiteral("error"));
    // A present "message" wins even when it is empty; "error_message" is read only when "message"
    // is absent or null.
    if (auto m = optionalText(row, "message"))
        e.message = *m;
    else
        e.message = optionalText(row, "error_message").value_or(QString());
    e.statusCode = optionalNumber(row, "status_code");
    e.baseUrl = optionalText(row, "base_url");
    e.model = optionalText(row, "model");
    e.voice = optionalText(row, "voice");
    e.textSnippet = optionalText(row, "text_snippet");
    e.sessionId = optionalNumber(row, "session_id");
    // Not kept, but they must be numbers where present.
    optionalNumber(row, "teacher_id");
    optionalNumber(row, "student_id");
    optionalNumber(row, "course_version_id");
    optionalNumber(row, "text_length");
    return e;
}

TtsLogRepository::TtsLogRepository(SettingsRepository &settings, AppDatabase &database) : m_settings(settings), m_database(database)
{
}

QString TtsLogRepository::resolveFile()
{
    const AppSetting row = m_settings.load();
    QString path = row.ttsLogPath.value_or(QString()).trimmed();
    if (path.isEmpty())
        path = QDir::current().filePath(QStringLiteral("tts_logs.jsonl"));
    // Opening a file does not create its folder, so the folder must come first. A failure here is
    // not reported at once; it shows when the file cannot be opened.
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!QFileInfo::exists(path)) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            throw AppException(QStringLiteral("Cannot create %1: %2").arg(path, f.errorString()));
    }
    return path;
}

TtsLogRepository::Scope TtsLogRepository::resolveScope(qint64 sessionId, QHash<qint64, Scope> *cache)
{
    const LogCryptoService &crypto = LogCryptoService::instance();
    Scope scope;
    scope.ownerUserId = crypto.activeUserId();
    scope.ownerRole = crypto.activeRole();
    const QString role = scope.ownerRole.value_or(QString());
    // Without a session there is nothing to look up, so the active user fills the id that matches
    // the active role and the other id stays empty.
    if (sessionId <= 0) {
        if (role == QLatin1String("teacher"))
            scope.teacherId = scope.ownerUserId;
        if (role == QLatin1String("student"))
            scope.studentId = scope.ownerUserId;
        return scope;
    }
    // The cache is keyed by session id alone although a scope also holds the active user, so a
    // cache must not be kept across a change of user. loadEntries makes a new one for each read.
    if (cache && cache->contains(sessionId))
        return cache->value(sessionId);
    if (const auto session = m_database.getSession(sessionId)) {
        scope.studentId = session->studentId;
        scope.courseVersionId = session->courseVersionId;
        if (const auto course = m_database.getCourseVersionById(session->courseVersionId))
            scope.teacherId = course->teacherId;
    }
    if (scope.ownerUserId && scope.ownerRole) {
        if (role == QLatin1String("teacher") && !scope.teacherId)
            scope.teacherId = scope.ownerUserId;
        if (role == QLatin1String("student") && !scope.studentId)
            scope.studentId = scope.ownerUserId;
    }
    // Sessions that were not found are cached too, which spares a repeated query for each further
    // line of the same session.
    if (cache)
        cache->insert(sessionId, scope);
    return scope;
}

// Ids are compared only within the active role. With teacher 7 active, a line with teacher id 7
// matches, and so does one owned by role "teacher" and id 7; owner id 7 with role "student" does
// not match by itself. An absent id never matches, because the active id is known to be present
// here.
bool TtsLogRepository::isRelevantToActiveUser(const std::optional<QString> &ownerRole, std::optional<qint64> ownerId,
                                              std::optional<qint64> studentId, std::optional<qint64> teacherId)
{
    const LogCryptoService &crypto = LogCryptoService::instance();
    const auto activeId = crypto.activeUserId();
    const auto activeRole = crypto.activeRole();
    if (!activeId || !activeRole)
        return false;
    if (*activeRole == QLatin1String("teacher"))
        return teacherId == activeId || (ownerRole == QStringLiteral("teacher") && ownerId == activeId);
    if (*activeRole == QLatin1String("student"))
        return studentId == activeId || (ownerRole == QStringLiteral("student") && ownerId == activeId);
    return false;
}

std::vector<TtsLogEntry> TtsLogRepository::loadEntries()
{
    const LogCryptoService &crypto = LogCryptoService::instance();
    // Tested before resolveFile, so that no log file is created while nobody is signed in.
    if (!crypto.isActive() || !crypto.activeUserId() || !crypto.activeRole())
        return {};
    QFile file(resolveFile());
    if (!file.open(QIODevice::ReadOnly))
        throw AppException(QStringLiteral("Cannot read %1: %2").arg(file.fileName(), file.errorString()));
    const QString text = QString::fromUtf8(file.readAll());
    // The two-character line end stands first in the pattern, so it is taken as one break and not
    // as two.
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QHash<qint64, Scope> cache;
    std::vector<TtsLogEntry> entries;
    for (const QString &line : text.split(lineBreak)) {
        if (line.trimmed().isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError)
            throw FormatException(error.errorString());
        if (!doc.isObject())
            throw StateError(QStringLiteral("TTS log row is not a JSON object."));
        const QJsonObject row = doc.object();
        const QJsonValue version = row.value(QLatin1String("log_version"));
        // A missing version, or "2" written as text, also counts as the older kind.
        if (!version.isDouble() || version.toDouble() != 2) {
            // Written before lines carried their owner: scoped by session only.
            const auto sessionId = optionalNumber(row, "session_id");
            if (!sessionId || *sessionId <= 0)
                continue;
            const Scope scope = resolveScope(*sessionId, &cache);
            if (isRelevantToActiveUser(std::nullopt, std::nullopt, scope.studentId, scope.teacherId))
                entries.push_back(TtsLogEntry::fromJson(row));
            continue;
        }
        const auto ownerRole = optionalText(row, "owner_role");
        if (!isRelevantToActiveUser(ownerRole ? std::optional(ownerRole->trimmed()) : std::nullopt,
                                    optionalNumber(row, "owner_user_id"), optionalNumber(row, "student_id"),
                                    optionalNumber(row, "teacher_id")))
            continue;
        const auto message = crypto.decryptForCurrentUser(optionalText(row, "message_enc"));
        if (!message)
            continue;
        const auto snippetEnc = optionalText(row, "text_snippet_enc");
        const auto snippet = crypto.decryptForCurrentUser(snippetEnc);
        // The snippet is optional: a line without one passes, but a snippet that is present and
        // yields no text drops the line.
        if (snippetEnc && !snippet)
            continue;
        const auto baseUrl = crypto.decryptForCurrentUser(optionalText(row, "base_url_enc"));
        const auto model = crypto.decryptForCurrentUser(optionalText(row, "model_enc"));
        const auto voice = crypto.decryptForCurrentUser(optionalText(row, "voice_enc"));
        // Unlike the snippet, an empty result for any of these three drops the line, whether or
        // not the member was there.
        if (!baseUrl || !model || !voice)
            continue;
        // Rebuilds the line under the plain member names that fromJson expects, so one conversion
        // serves both kinds of line.
        QJsonObject plain;
        const auto copy = [&](const char *key) {
            if (row.contains(QLatin1String(key)))
                plain.insert(QLatin1String(key), row.value(QLatin1String(key)));
        };
        copy("created_at");
        copy("event");
        plain.insert(QStringLiteral("message"), *message);
        copy("status_code");
        plain.insert(QStringLiteral("base_url"), *baseUrl);
        plain.insert(QStringLiteral("model"), *model);
        plain.insert(QStringLiteral("voice"), *voice);
        if (snippet)
            plain.insert(QStringLiteral("text_snippet"), *snippet);
        copy("session_id");
        // These four are not kept in the entry; they are passed on so that fromJson still rejects
        // wrong types in them.
        copy("teacher_id");
        copy("student_id");
        copy("course_version_id");
        copy("text_length");
        entries.push_back(TtsLogEntry::fromJson(plain));
    }
    // The order comes from the position in the file; created_at is not compared.
    std::reverse(entries.begin(), entries.end());
    return entries;
}
