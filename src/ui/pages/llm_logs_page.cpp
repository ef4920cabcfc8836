/*
 * Loads the log entries that belong to the signed-in teacher or student, decrypts them, and offers
 * them as a tree of teacher, student and date plus the detail lines of one entry. The constructor
 * starts _load, which fills m_entries and emits changed() before and after the read. groups() and
 * detailLines() read m_entries alone; the index that groups() puts in a row is a position there,
 * so it holds only until the next load.
 */
#include "ui/pages/llm_logs_page.h"

#include "app/app_context.h"
#include "core/errors.h"
#include "db/app_database.h"
#include "l10n/app_localizations.h"
#include "services/shell/app_services.h"
#include "services/shell/log_crypto_service.h"
#include "state/auth_controller.h"

#include <QCoro/QCoroTimer>
#include <QPointer>
#include <QTimer>

// QCoro runs _load up to its first wait inside the constructor, so the page starts out as loading.
// That first changed() goes out before anything outside can be connected.
LlmLogsPage::LlmLogsPage(QObject *parent) : QObject(parent) { _load(); }

AppLocalizations *LlmLogsPage::l10n() const { return AppContext::l10n(); }

QString LlmLogsPage::text(const char *key) const
{
    static AppLocalizations english;
    const AppLocalizations *table = AppContext::l10n() ? AppContext::l10n() : &english;
    return table->text(QString::fromLatin1(key));
}

QCoro::Task<> LlmLogsPage::_load()
{
    QPointer<LlmLogsPage> self(this);
    // A newer load overtakes an older one: if the first took 5 and a second raises the counter to
    // 6 during the wait, the first wakes, sees 5 against 6 and stops before reading.
    const quint64 generation = ++m_generation;
    m_loading = true;
    m_error.clear();
    emit changed();
    // Let the page draw its progress indicator before the read.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self || generation != m_generation)
        co_return;
    try {
        m_entries = _loadEntries();
    } catch (const std::exception &e) {
        // Entries of an earlier load are dropped, so the error does not appear beside an old list.
        m_entries.clear();
        m_error = describeError(e);
    }
    m_loading = false;
    emit changed();
}

std::vector<LlmLogEntry> LlmLogsPage::_loadEntries() const
{
    AppServices *services = AppContext::services();
    AuthController *auth = AppContext::auth();
    const auto user = auth ? auth->currentUser() : std::nullopt;
    if (!services || !user)
        return {};
    const bool teacher = user->role == QLatin1String("teacher");
    const bool student = user->role == QLatin1String("student");
    if (!teacher && !student)
        return {};
    const LogCryptoService &crypto = LogCryptoService::instance();
    std::vector<LlmLogEntry> out;
    for (LlmLogEntry e : services->database().getLlmLogEntries()) {
        // Teachers see rows by teacher id, students by student id. A row without the id in
        // question equals no user and is skipped, before any decryption is spent on it.
        if (teacher ? e.teacherId != user->id : e.studentId != user->id)
            continue;
        std::optional<QString> prompt, response, parseError;
        try {
            prompt = crypto.decryptForCurrentUser(e.renderedPrompt);
            response = crypto.decryptForCurrentUser(e.responseText);
            parseError = crypto.decryptForCurrentUser(e.parseError);
        } catch (const std::exception &) {
            // Damaged, or written under the key of an earlier password: as
            // unreadable as another user's row, and one must not hide the rest.
            continue;
        }
        // The prompt is required. A response or parse error may be absent from the row, but one
        // that is stored and gives no plain text drops the whole row, so no entry is shown half
        // readable.
        if (!prompt || (e.responseText && !response) || (e.parseError && !parseError))
            continue;
        e.renderedPrompt = *prompt;
        e.responseText = response;
        e.parseError = parseError;
        out.push_back(std::move(e));
    }
    return out;
}

QString LlmLogsPage::_teacherLabel(const LlmLogEntry &e) const
{
    // The name wins even without an id; with an id of 7 and no name the label ends in "#7".
    // _studentLabel tests the id first, so there a name without an id still gives the "none" text.
    if (e.teacherName && !e.teacherName->isEmpty())
        return text("logsTeacher") + *e.teacherName;
    if (!e.teacherId)
        return text("logsTeacherUnknown");
    return text("logsTeacher") + QLatin1Char('#') + QString::number(*e.teacherId);
}

QString LlmLogsPage::_studentLabel(const LlmLogEntry &e) const
{
    if (!e.studentId)
        return text("logsStudentNone");
    if (!e.studentName || e.studentName->isEmpty())
        return text("logsStudent") + QLatin1Char('#') + QString::number(*e.studentId);
    return text("logsStudent") + *e.studentName;
}

QString LlmLogsPage::_statusLabel(std::optional<bool> parseValid) const
{
    if (!parseValid)
        return text("logsStatusUnknown");
    return *parseValid ? text("logsStatusOk") : text("logsStatusError");
}

QString LlmLogsPage::_formatDate(const QDateTime &time)
{
    // The local day decides the group: an entry made at 23:30 UTC falls under the next day at
    // UTC+2.
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
}

QString LlmLogsPage::_formatTime(const QDateTime &time)
{
    return time.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

QVariantList LlmLogsPage::groups() const
{
    // Each level keeps the order in which its keys first occur.
    QVariantList teachers;
    // These tables run parallel to the nested lists and map a label to its position. For entries
    // of teachers A, B, A with students x, x, y, teacherAt holds A at 0 and B at 1, and the third
    // entry adds y at 1 in studentAt[0]. Entries with equal labels share a group.
    QHash<QString, int> teacherAt;
    QList<QHash<QString, int>> studentAt;
    QList<QList<QHash<QString, int>>> dateAt;
    for (int i = 0; i < int(m_entries.size()); ++i) {
        const LlmLogEntry &e = m_entries[size_t(i)];
        const QString t = _teacherLabel(e), s = _studentLabel(e), d = _formatDate(e.createdAt);
        if (!teacherAt.contains(t)) {
            teacherAt.insert(t, int(teachers.size()));
            teachers << QVariantMap{{QStringLiteral("label"), t}, {QStringLiteral("students"), QVariantList()}};
            studentAt.append(QHash<QString, int>());
            dateAt.append(QList<QHash<QString, int>>());
        }
        const int ti = teacherAt.value(t);
        QVariantMap teacher = teachers[ti].toMap();
        QVariantList students = teacher.value(QStringLiteral("students")).toList();
        if (!studentAt[ti].contains(s)) {
            studentAt[ti].insert(s, int(students.size()));
            students << QVariantMap{{QStringLiteral("label"), s}, {QStringLiteral("dates"), QVariantList()}};
            dateAt[ti].append(QHash<QString, int>());
        }
        const int si = studentAt[ti].value(s);
        QVariantMap student = students[si].toMap();
        QVariantList dates = student.value(QStringLiteral("dates")).toList();
        if (!dateAt[ti][si].contains(d)) {
            dateAt[ti][si].insert(d, int(dates.size()));
            dates << QVariantMap{{QStringLiteral("label"), d}, {QStringLiteral("entries"), QVariantList()}};
        }
        const int di = dateAt[ti][si].value(d);
        QVariantMap date = dates[di].toMap();
        QVariantList rows = date.value(QStringLiteral("entries")).toList();
        rows << QVariantMap{
            {QStringLiteral("index"), i},
            {QStringLiteral("title"), _formatTime(e.createdAt) + QStringLiteral(" • ") + e.promptName},
            {QStringLiteral("subtitle"),
             e.model + QStringLiteral(" • ") + e.mode + QStringLiteral(" • ") + _statusLabel(e.parseValid)}};
        // toMap() and toList() gave copies, so the new row has to be written back level by level
        // from the inside out; a level left out would lose it.
        date.insert(QStringLiteral("entries"), rows);
        dates[di] = date;
        student.insert(QStringLiteral("dates"), dates);
        students[si] = student;
        teacher.insert(QStringLiteral("students"), students);
        teachers[ti] = teacher;
    }
    return teachers;
}

QVariantList LlmLogsPage::detailLines(int index) const
{
    // An index kept from before a reload may lie outside the list now and gives no lines.
    if (index < 0 || index >= int(m_entries.size()))
        return {};
    const LlmLogEntry &e = m_entries[size_t(index)];
    QVariantList out;
    const auto add = [&out](const QString &line, const char *kind = "line") {
        out << QVariantMap{{QStringLiteral("text"), line}, {QStringLiteral("kind"), QString::fromLatin1(kind)}};
    };
    add(text("logsTime") + e.createdAt.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
    add(text("logsPrompt") + e.promptName);
    add(text("logsMode") + e.mode);
    add(text("logsModel") + e.model);
    add(text("logsBaseUrl") + e.baseUrl);
    // A latency that was not recorded shows as 0.
    add(text("logsLatency") + QString::number(e.latencyMs.value_or(0)) + text("logsMs"));
    add(text("logsCallHash") + e.callHash);
    add(_teacherLabel(e));
    add(_studentLabel(e));
    if (e.kpKey && !e.kpKey->isEmpty())
        add(text("logsKp") + *e.kpKey);
    if (e.action && !e.action->isEmpty())
        add(text("logsAction") + *e.action);
    add(text("logsRenderedPrompt"), "heading");
    add(e.renderedPrompt, "body");
    add(text("logsResponse"), "heading");
    // The response heading stays even when there is no response, with an empty body under it,
    // while the parse error section is left out altogether when empty.
    add(e.responseText.value_or(QString()), "body");
    if (e.parseError && !e.parseError->isEmpty()) {
        add(text("logsParseError"), "heading");
        add(*e.parseError, "body");
    }
    return out;
}
