/*
 * Keeps the speech log as a file of JSON rows, one per line, with the message, snippet, base URL,
 * model and voice encrypted for the signed-in user. Writing runs from appendError or appendEvent
 * to writeLine, which finds the file, works out whom the row concerns and appends it. Reading runs
 * from loadEntries through readLine, which drops rows of no concern to the active user, decrypts
 * the others and hands them to TtsLogEntry::fromJson. Both directions take the user from the one
 * LogCryptoService instance, so without an active user nothing is written and an empty list is
 * read. Failed writes are swallowed and damaged rows skipped, but a log that cannot be opened for
 * reading throws.
 */
#include "services/speech/tts_log_repository.h"
#include "platform/private_dir.h"

#include "core/errors.h"
#include "db/app_database.h"
#include "services/shell/log_crypto_service.h"
#include "services/shell/settings_repository.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace {
// Absent and null both mean no value, while a wrong type throws, which makes loadEntries skip the
// whole row. Fractions are cut toward zero: 3.9 gives 3 and -3.9 gives -3.
std::optional<qint64> optionalNumber(const QJsonObject &row, const char *key)
{
    const QJsonValue v = row.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isDouble())
        throw FormatException(QStringLiteral("TTS log member \"%1\" is not a number.").arg(QLatin1String(key)));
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

// Takes plain member names only, so readLine has to decrypt a version 2 row and rename its members
// first. A missing or unparsable time becomes the current time instead of failing the row.
TtsLogEntry TtsLogEntry::fromJson(const QJsonObject &row)
{
    TtsLogEntry e;
    const QJsonValue created = row.value(QLatin1String("created_at"));
    e.createdAt = created.isString() ? QDateTime::fromString(created.toString(), Qt::ISODateWithMs) : QDateTime();
    if (!e.createdAt.isValid())
        e.createdAt = QDateTime::currentDateTime();
    else
        e.createdAtText = created.toString();
    // Still empty only when the time was replaced above; the text is then made from the
    // replacement, so the two fields agree.
    if (e.createdAtText.isEmpty())
        e.createdAtText = e.createdAt.toString(Qt::ISODateWithMs);
    e.event = optionalText(row, "event").value_or(QStringLiteral("error"));
    // Rows without a message may carry their text under error_message instead.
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

// Works out the path anew on each call, from the settings row or else as tts_logs.jsonl in the
// working directory, and creates the missing folders. Both writeLine and loadEntries rely on the
// file being there afterwards.
QString TtsLogRepository::resolveFile()
{
    const AppSetting row = m_settings.load();
    QString path = row.ttsLogPath.value_or(QString()).trimmed();
    if (path.isEmpty())
        path = QDir::current().filePath(QStringLiteral("tts_logs.jsonl"));
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Owner-only wherever the folder is; a log of this user made readable
    // is made owner-only again.
    if (!PrivateDir::createOwnerOnlyFile(path) && !QFileInfo::exists(path)) {
        // WriteOnly alone truncates, so this fallback must stay behind the exists check or it
        // would empty a log that is already there.
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            throw AppException(QStringLiteral("Cannot create %1: %2").arg(path, f.errorString()));
    }
    return path;
}

// Finds the student, teacher and course version a row belongs to. With a session they come from
// the database, and the active user fills only the id of their own role when the lookup left it
// unset. With no session (0 or less) that id is all there is besides the owner: a teacher with id
// 7 gives teacherId 7 and no student.
TtsLogRepository::Scope TtsLogRepository::resolveScope(qint64 sessionId, QHash<qint64, Scope> *cache)
{
    const LogCryptoService &crypto = LogCryptoService::instance();
    Scope scope;
    scope.ownerUserId = crypto.activeUserId();
    scope.ownerRole = crypto.activeRole();
    const QString role = scope.ownerRole.value_or(QString());
    if (sessionId <= 0) {
        if (role == QLatin1String("teacher"))
            scope.teacherId = scope.ownerUserId;
        if (role == QLatin1String("student"))
            scope.studentId = scope.ownerUserId;
        return scope;
    }
    // Cached scopes also hold the active user's id and role, so a cache must not outlive a change
    // of user; loadEntries makes a new one for each call.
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
    if (cache)
        cache->insert(sessionId, scope);
    return scope;
}

// A row concerns the active user when it names them as its teacher or student, according to their
// role, or when they own it in that same role. For active teacher 7, a row owned by student 3 with
// teacherId 7 passes. An unset id never matches, because activeId is known to be set by then.
// Roles are compared case-sensitively, in lower case.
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

QString TtsLogRepository::truncate(const QString &text, int limit)
{
    return text.size() > limit ? text.left(limit) : text;
}

QCoro::Task<void> TtsLogRepository::appendEvent(TtsLogLine line)
{
    // The write is synchronous on the one thread, so lines land in call order
    // without a chain of pending steps.
    try {
        writeLine(line);
    } catch (const std::exception &) {
        // A speech-log line never fails the speech operation that writes it.
    }
    co_return;
}

QCoro::Task<void> TtsLogRepository::appendError(TtsLogLine line)
{
    // Replaces whatever event the caller had put in the line.
    line.event = QStringLiteral("error");
    co_await appendEvent(std::move(line));
}

// Appends one version 2 row. The member names and the choice of encrypted members have to match
// what readLine expects.
void TtsLogRepository::writeLine(const TtsLogLine &line)
{
    const LogCryptoService &crypto = LogCryptoService::instance();
    if (!crypto.isActive())
        return;
    const QString path = resolveFile();
    const Scope scope = resolveScope(line.sessionId, nullptr);
    // The limits apply to the plain text; cutting after encryption would leave something that
    // cannot be decrypted.
    const QString message = crypto.encryptForCurrentUser(truncate(line.message, kMessageLimit));
    const QString snippet = truncate(line.textSnippet.value_or(QString()), kSnippetLimit);
    // An empty snippet is stored as null, which readLine accepts as no snippet.
    const std::optional<QString> snippetEnc =
        snippet.isEmpty() ? std::nullopt : std::optional(crypto.encryptForCurrentUser(snippet));
    // These three are encrypted even when empty, since readLine drops a row in which one of them
    // yields no text.
    const QString baseUrl = crypto.encryptForCurrentUser(line.baseUrl);
    const QString model = crypto.encryptForCurrentUser(line.model);
    const QString voice = crypto.encryptForCurrentUser(line.voice);

    using nlohmann::ordered_json;
    const auto text = [](const QString &v) { return v.toStdString(); };
    const auto optionalInt = [](const std::optional<qint64> &v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
    const QDateTime now = QDateTime::currentDateTime();
    ordered_json row;
    // readLine treats a row with any other number here as the older, unencrypted form, so the two
    // places must change together.
    row["log_version"] = 2;
    // Local time with milliseconds and no offset, in a form that fromJson can parse as ISO.
    row["created_at"] = text(now.date().toString(Qt::ISODate) + QLatin1Char('T') + now.time().toString(QStringLiteral("HH:mm:ss.zzz")));
    row["event"] = text(line.event);
    row["message_enc"] = text(message);
    row["status_code"] = optionalInt(line.statusCode);
    row["base_url_enc"] = text(baseUrl);
    row["model_enc"] = text(model);
    row["voice_enc"] = text(voice);
    row["text_snippet_enc"] = snippetEnc ? ordered_json(text(*snippetEnc)) : ordered_json(nullptr);
    row["session_id"] = line.sessionId;
    row["teacher_id"] = optionalInt(scope.teacherId);
    row["student_id"] = optionalInt(scope.studentId);
    row["course_version_id"] = optionalInt(scope.courseVersionId);
    row["owner_user_id"] = optionalInt(scope.ownerUserId);
    row["owner_role"] = scope.ownerRole ? ordered_json(text(scope.ownerRole->toLower())) : ordered_json(nullptr);
    row["text_length"] = optionalInt(line.textLength);
    // An indent of -1 keeps the row on one line, and line breaks inside values are escaped, so the
    // newline added here is the only one. Invalid UTF-8 is replaced instead of making dump throw
    // and losing the row.
    const std::string encoded = row.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write(encoded.data(), qint64(encoded.size()));
    file.flush();
}

// Returns nothing for a row that is not the active user's or does not decrypt, and throws for a
// malformed one; loadEntries skips both. The cache serves only rows of the older form, because
// version 2 rows carry their own ids.
std::optional<TtsLogEntry> TtsLogRepository::readLine(const QString &line, QHash<qint64, Scope> &cache)
{
    const LogCryptoService &crypto = LogCryptoService::instance();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        throw FormatException(error.errorString());
    if (!doc.isObject())
        throw StateError(QStringLiteral("TTS log row is not a JSON object."));
    const QJsonObject row = doc.object();
    const QJsonValue version = row.value(QLatin1String("log_version"));
    if (!version.isDouble() || version.toDouble() != 2) {
        // Written before lines carried their owner: scoped by session only.
        const auto sessionId = optionalNumber(row, "session_id");
        if (!sessionId || *sessionId <= 0)
            return std::nullopt;
        const Scope scope = resolveScope(*sessionId, &cache);
        if (!isRelevantToActiveUser(std::nullopt, std::nullopt, scope.studentId, scope.teacherId))
            return std::nullopt;
        return TtsLogEntry::fromJson(row);
    }
    const auto ownerRole = optionalText(row, "owner_role");
    // Relevance is decided from the unencrypted ids first, so other users' rows are dropped
    // without trying to decrypt them.
    if (!isRelevantToActiveUser(ownerRole ? std::optional(ownerRole->trimmed()) : std::nullopt,
                                optionalNumber(row, "owner_user_id"), optionalNumber(row, "student_id"),
                                optionalNumber(row, "teacher_id")))
        return std::nullopt;
    const auto message = crypto.decryptForCurrentUser(optionalText(row, "message_enc"));
    if (!message)
        return std::nullopt;
    const auto snippetEnc = optionalText(row, "text_snippet_enc");
    const auto snippet = crypto.decryptForCurrentUser(snippetEnc);
    // Having no snippet is fine, but one that is present and does not decrypt rejects the row.
    if (snippetEnc && !snippet)
        return std::nullopt;
    const auto baseUrl = crypto.decryptForCurrentUser(optionalText(row, "base_url_enc"));
    const auto model = crypto.decryptForCurrentUser(optionalText(row, "model_enc"));
    const auto voice = crypto.decryptForCurrentUser(optionalText(row, "voice_enc"));
    if (!baseUrl || !model || !voice)
        return std::nullopt;
    // Rebuilds the row under the older plain names, so fromJson handles both forms. The owner
    // members have served their purpose in the check above and are left out.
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
    copy("teacher_id");
    copy("student_id");
    copy("course_version_id");
    copy("text_length");
    return TtsLogEntry::fromJson(plain);
}

// Returns the active user's entries, newest first. Unlike appending, it lets a failure to resolve
// or open the file reach the caller.
std::vector<TtsLogEntry> TtsLogRepository::loadEntries()
{
    const LogCryptoService &crypto = LogCryptoService::instance();
    if (!crypto.isActive() || !crypto.activeUserId() || !crypto.activeRole())
        return {};
    QFile file(resolveFile());
    if (!file.open(QIODevice::ReadOnly))
        throw AppException(QStringLiteral("Cannot read %1: %2").arg(file.fileName(), file.errorString()));
    const QString text = QString::fromUtf8(file.readAll());
    // The pair comes first in the pattern, so a Windows line ending matches as one break.
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QHash<qint64, Scope> cache;
    std::vector<TtsLogEntry> entries;
    for (const QString &line : text.split(lineBreak)) {
        if (line.trimmed().isEmpty())
            continue;
        // The try block sits inside the loop so that a bad line costs only itself.
        try {
            if (auto entry = readLine(line, cache))
                entries.push_back(std::move(*entry));
        } catch (const std::exception &) {
            // Unreadable line (damaged, or encrypted under an earlier password).
        }
    }
    // Rows are appended as they happen, so reversing the file order puts the latest first;
    // created_at is not compared.
    std::reverse(entries.begin(), entries.end());
    return entries;
}
