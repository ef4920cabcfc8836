#pragma once

// The tutoring engine over real files: a database, a course folder loaded by
// CourseService, the delivered prompts and schemas, an encrypted key store,
// the LLM log and the provider stand-in.

#include "db/app_database.h"
#include "llm/llm_call_repository.h"
#include "llm/llm_log_repository.h"
#include "llm/llm_service.h"
#include "llm/prompt_repository.h"
#include "llm/schema_validator.h"
#include "services/tutoring/course_service.h"
#include "services/shell/log_crypto_service.h"
#include "services/tutoring/session_service.h"
#include "services/shell/settings_repository.h"
#include "support/fake_key_holder.h"
#include "support/fake_provider_chat.h"
#include "support/fake_provider_server.h"
#include "support/manual_timer_source.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

// Members are built in the order they are declared and destroyed in reverse. Those taking *t.db,
// llm, prompts or timers in their initialisers must therefore stay below them.
struct SessionWorld {
    FakeProviderServer server;
    TempDatabase t;
    SettingsRepository settings{*t.db};
    TempSecureStorage keys;
    // Held by reference and not owned: the caller's object must outlive this world, and several
    // worlds may share it.
    LogCryptoService &crypto;
    LlmCallRepository calls;
    LlmLogRepository log;
    SchemaValidator validator;
    LlmService llm;
    PromptRepository prompts{*t.db};
    ManualTimerSource timers;
    SessionService service;
    CourseService courses{*t.db};
    QTemporaryDir courseDir;
    // Set by configure() from the settings it stored, and read by logLines().
    QString logPath;

    qint64 teacherId = 0;
    qint64 studentId = 0;
    // Copied when the constructor loads the course. No method here refreshes it or node after a
    // later reload.
    CourseVersion version;
    CourseNode node; // "1.2" Fractions

    explicit SessionWorld(LogCryptoService &crypto)
        : crypto(crypto), calls(*t.db, crypto), log(settings, crypto), llm(settings, *keys.service, calls, log, validator),
          service(*t.db, llm, prompts, settings, log, timers)
    {
        // The settings and the key below both take their address from server.baseUrl(); they must
        // agree for the key to be found for the model's address.
        configure();
        runTask(keys.service->writeApiKeyForBaseUrl(server.baseUrl(), QStringLiteral("sk-test")));
        teacherId = t.db->createUser(QStringLiteral("teacher"), QStringLiteral("h"), QStringLiteral("teacher"));
        studentId = t.db->createUser(QStringLiteral("student"), QStringLiteral("h"), QStringLiteral("student"),
                                     teacherId);
        // The files must be on disk before the load reads them, and the teacher must exist by now
        // because the load is given that id.
        writeCourse();
        const CourseLoadResult loaded =
            courses.loadCourseFromFolder(QStringLiteral("Maths"), std::nullopt, coursePath(), teacherId);
        // The next lines dereference the loaded version and its node, so a failed load ends the
        // process here with its message.
        if (!loaded.ok)
            qFatal("course did not load: %s", qPrintable(loaded.message));
        version = *loaded.courseVersion;
        node = *t.db->getCourseNodeByKey(version.id, QStringLiteral("1.2"));
    }

    // This body runs before any member is destroyed, so the deletions happen while the server and
    // the model client still exist.
    ~SessionWorld()
    {
        // Connections closed by the model client go with their deferred
        // deletion; an open one would hold the stand-in's shutdown.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // May be called again after construction to switch model, token limit or provider. Arguments
    // left out return to their defaults: configure("x") also sets maxTokens back to 0.
    void configure(const QString &model = QStringLiteral("gpt-4.1"), qint64 maxTokens = 0,
                   const QString &providerId = QStringLiteral("openai"))
    {
        settings.load();
        SettingsUpdate u;
        u.baseUrl = server.baseUrl();
        u.providerId = providerId;
        u.model = model;
        u.llmMode = QStringLiteral("LIVE_RECORD");
        u.timeoutSeconds = 5;
        u.maxTokens = maxTokens;
        u.logDirectory = t.dir.filePath(QStringLiteral("logs"));
        // The path comes from the updated settings, not from the folder given above, so it follows
        // whatever file name the repository chose.
        logPath = *settings.update(u).llmLogPath;
    }

    QString coursePath() const { return courseDir.filePath(QStringLiteral("Maths")); }

    void writeFile(const QString &relative, const QString &text) const
    {
        const QString file = QDir(coursePath()).filePath(relative);
        // Creates the missing folders above the file, which nested names such as "1.1/lecture.txt"
        // rely on; the first call also creates the course folder itself.
        QDir().mkpath(QFileInfo(file).path());
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot write %s", qPrintable(file));
        f.write(text.toUtf8());
    }

    void removeFile(const QString &relative) const { QFile::remove(QDir(coursePath()).filePath(relative)); }

    void writeCourse() const
    {
        // The lectures use both accepted layouts, flat for 1 and 1.2 and a sub-folder for 1.1, so
        // a load of this course goes through each.
        writeFile(QStringLiteral("contents.txt"), QStringLiteral("1 Numbers\n1.1 Counting\n1.2 Fractions\n"));
        writeFile(QStringLiteral("1_lecture.txt"), QStringLiteral("Lecture 1"));
        writeFile(QStringLiteral("1.1/lecture.txt"), QStringLiteral("Nested lecture 1.1"));
        writeFile(QStringLiteral("1.2_lecture.txt"), QStringLiteral("Flat lecture 1.2"));
        writeFile(QStringLiteral("1.2_easy.txt"), QStringLiteral("Easy questions 1.2"));
        writeFile(QStringLiteral("1.2_hard.txt"), QStringLiteral("Hard questions 1.2"));
        writeFile(QStringLiteral("1.1/medium/questions.txt"), QStringLiteral("Nested medium 1.1"));
    }

    // A teacher-wide template for a prompt name (the prompt cache is cleared).
    void setTemplate(const QString &promptName, const QString &content)
    {
        t.db->insertPromptTemplate(teacherId, std::nullopt, std::nullopt, promptName, content);
        // Without this, a prompt that was already cached could still be used in place of the new
        // template.
        prompts.invalidatePromptCache();
    }

    qint64 addMessage(qint64 sessionId, const QString &role, const QString &content,
                      const std::optional<QString> &action, const std::optional<QString> &raw = std::nullopt,
                      const std::optional<QString> &parsed = std::nullopt,
                      const std::optional<QDateTime> &createdAt = std::nullopt)
    {
        ChatMessagesCompanion row = ChatMessagesCompanion::insert(sessionId, role, content);
        row.action = action;
        row.rawContent = raw;
        row.parsedJson = parsed;
        // Left unset when no time is given, so that the insert decides the value.
        if (createdAt)
            row.createdAt = *createdAt;
        return t.db->insert(row);
    }

    void storeStates(qint64 sessionId, const std::optional<QString> &control, const std::optional<QString> &evidence)
    {
        ChatSessionsCompanion change;
        change.controlStateJson = control;
        change.evidenceStateJson = evidence;
        // The bound id limits the update to this one session's row.
        t.db->update(change, QStringLiteral("\"id\" = ?"), {sessionId});
    }

    SessionService::PrepareArgs prepareArgs(qint64 sessionId, const QString &promptName,
                                             const QString &input = QString()) const
    {
        SessionService::PrepareArgs args;
        args.courseVersion = version;
        args.node = node;
        args.sessionId = sessionId;
        args.promptName = promptName;
        args.helpBias = QStringLiteral("unchanged");
        args.studentInput = input;
        return args;
    }

    // A log line with its "_enc" members decrypted under their plain names.
    nlohmann::ordered_json decrypted(const nlohmann::ordered_json &line) const
    {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (auto it = line.begin(); it != line.end(); ++it) {
            const std::string key = it.key();
            // The length test leaves a key that is exactly "_enc" as it is, since cutting the
            // suffix would give an empty name. "prompt_enc" becomes "prompt".
            if (key.size() > 4 && key.compare(key.size() - 4, 4, "_enc") == 0) {
                const auto plain = it.value().is_string()
                                       ? crypto.decryptForCurrentUser(QString::fromStdString(it.value().get<std::string>()))
                                       : std::nullopt;
                // A value that is not a string, or that the current user cannot decrypt, appears
                // as null under the plain name rather than being dropped.
                out[key.substr(0, key.size() - 4)] = plain ? nlohmann::ordered_json(plain->toStdString())
                                                           : nlohmann::ordered_json(nullptr);
            } else {
                out[key] = it.value();
            }
        }
        return out;
    }

    std::vector<nlohmann::ordered_json> logLines() const
    {
        std::vector<nlohmann::ordered_json> out;
        QFile f(logPath);
        // A log that cannot be opened gives an empty list, the same result as a log without lines.
        if (!f.open(QIODevice::ReadOnly))
            return out;
        // The newline ending the last line leaves an empty piece after the split, which is
        // skipped. A line that is not valid JSON makes parse() throw.
        for (const QByteArray &line : f.readAll().split('\n'))
            if (!line.isEmpty())
                out.push_back(decrypted(nlohmann::ordered_json::parse(line.toStdString())));
        return out;
    }
};

// A template printing every turn variable as "name=<<value>>" lines.
inline QString printingTemplate(const QStringList &names)
{
    // The name "a" gives the line "a=<<{{ a }}>>", the form printedValues() reads back.
    QString out;
    for (const QString &name : names)
        out += name + QStringLiteral("=<<{{ ") + name + QStringLiteral(" }}>>\n");
    return out;
}

// The values a printing template rendered.
inline QHash<QString, QString> printedValues(const QString &rendered)
{
    // With "a=<<x>>\nb=<<y>>", the first "=<<" is at 1 and its ">>\n" at 5, giving a = "x" and a
    // new start at 8. The second has no newline after it, so its end is taken as 15 - 2 = 13,
    // giving b = "y".
    QHash<QString, QString> out;
    qsizetype at = 0;
    while (true) {
        const qsizetype open = rendered.indexOf(QStringLiteral("=<<"), at);
        if (open < 0)
            break;
        const qsizetype lineStart = rendered.lastIndexOf(u'\n', open) + 1;
        // Searching for ">>" with its newline lets a value span several lines or hold ">>" inside
        // a line. A value containing ">>\n" would end there.
        qsizetype close = rendered.indexOf(QStringLiteral(">>\n"), open);
        if (close < 0) // the last line: the prompt text comes trimmed
            close = rendered.endsWith(QStringLiteral(">>")) ? rendered.size() - 2 : -1;
        // Also covers -1, when no closing mark was found.
        if (close < open)
            break;
        out.insert(rendered.mid(lineStart, open - lineStart), rendered.mid(open + 3, close - open - 3));
        at = close + 3;
    }
    return out;
}
