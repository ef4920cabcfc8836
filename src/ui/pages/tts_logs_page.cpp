/*
 * Turns stored speech log entries into groups and hands them to QML as lists of text maps. A load
 * reads the entries, folds them into groups and emits changed(). The row and detail lists are then
 * built from those groups on every call and never cached. A row carries its position in the group
 * list, and detailLines() takes that same position, so an index is only good until the next load.
 */
#include "ui/pages/tts_logs_page.h"

#include "app/app_context.h"
#include "core/errors.h"
#include "l10n/app_localizations.h"
#include "services/shell/app_services.h"

#include <QCoro/QCoroTimer>
#include <QPointer>

#include <algorithm>

// Returns a sorted copy, so the group keeps its entries in the order they were loaded. The sort is
// stable: entries with the same time stay in loaded order.
std::vector<TtsLogEntry> TtsLogGroup::orderedEntries() const
{
    std::vector<TtsLogEntry> out = entries;
    std::stable_sort(out.begin(), out.end(),
                     [](const TtsLogEntry &a, const TtsLogEntry &b) { return a.createdAt < b.createdAt; });
    return out;
}

// Names each event once, at its first appearance in time: start, retry, start gives "start →
// retry".
QString TtsLogGroup::eventSummary() const
{
    QStringList names;
    for (const TtsLogEntry &e : orderedEntries())
        if (!names.contains(e.event))
            names << e.event;
    return names.join(QStringLiteral(" → "));
}

// Searches from the latest entry back and skips entries without a status, so 500, 200, none gives
// 200. Empty only when no entry has one.
std::optional<qint64> TtsLogGroup::statusCode() const
{
    const auto ordered = orderedEntries();
    for (auto it = ordered.rbegin(); it != ordered.rend(); ++it)
        if (it->statusCode)
            return it->statusCode;
    return std::nullopt;
}

// Compares an entry with the last group only, so the input order matters: an entry of another
// snippet or session in between splits a run in two. With entries of one snippet at 0, 100 and 130
// seconds, the third opens a new group, although it is only 30 seconds after the second.
std::vector<TtsLogGroup> TtsLogsPage::_groupEntries(const std::vector<TtsLogEntry> &entries)
{
    std::vector<TtsLogGroup> groups;
    for (const TtsLogEntry &e : entries) {
        // A missing and a blank snippet both become empty here, and such an entry always gets a
        // group of its own.
        const QString snippet = e.textSnippet.value_or(QString()).trimmed();
        if (!groups.empty()) {
            TtsLogGroup &current = groups.back();
            // Measured from the group's first entry, not from the entry before,
            // in milliseconds: whole seconds would let 120.9 s join.
            if (!snippet.isEmpty() && current.snippet == snippet && e.sessionId == current.sessionId
                && std::abs(e.createdAt.msecsTo(current.time)) <= kGroupWindowSeconds * 1000) {
                current.entries.push_back(e);
                continue;
            }
        }
        // Model, voice and base URL are taken from the entry that opens the group; entries that
        // join later don't change them.
        TtsLogGroup group;
        group.time = e.createdAt;
        group.timeText = e.createdAtText;
        group.entries = {e};
        group.sessionId = e.sessionId;
        if (!snippet.isEmpty())
            group.snippet = snippet;
        group.model = e.model;
        group.voice = e.voice;
        group.baseUrl = e.baseUrl;
        groups.push_back(std::move(group));
    }
    return groups;
}

TtsLogsPage::TtsLogsPage(QObject *parent) : QObject(parent) { _load(); }

AppLocalizations *TtsLogsPage::l10n() const { return AppContext::l10n(); }

QString TtsLogsPage::text(const char *key) const
{
    static AppLocalizations english;
    const AppLocalizations *table = AppContext::l10n() ? AppContext::l10n() : &english;
    return table->text(QString::fromLatin1(key));
}

QString TtsLogsPage::statusText(std::optional<qint64> status) const
{
    return status ? QString::number(*status) : text("logsUnknown");
}

// Overlapping loads are told apart by the generation number: an older one that wakes up after a
// newer one has started leaves without touching the groups or the loading flag.
QCoro::Task<> TtsLogsPage::_load()
{
    QPointer<TtsLogsPage> self(this);
    const quint64 generation = ++m_generation;
    m_loading = true;
    m_error.clear();
    emit changed();
    // Gives control back to the event loop, so the constructor can return and the loading state
    // can be shown before the read, which is not awaited.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self || generation != m_generation)
        co_return;
    // Emptied only now, so the old rows stay during the wait, and a failed read leaves the error
    // text with no rows.
    m_groups.clear();
    if (AppServices *services = AppContext::services()) {
        try {
            m_groups = _groupEntries(services->ttsLogRepository().loadEntries());
        } catch (const std::exception &e) {
            m_error = describeError(e);
        }
    }
    m_loading = false;
    emit changed();
}

QVariantList TtsLogsPage::rows() const
{
    QVariantList out;
    for (int i = 0; i < int(m_groups.size()); ++i) {
        const TtsLogGroup &g = m_groups[size_t(i)];
        out << QVariantMap{
            {QStringLiteral("index"), i},
            {QStringLiteral("title"), QStringLiteral("TTS ") + g.eventSummary() + QStringLiteral(" - ")
                                          + g.time.toLocalTime().toString(QStringLiteral("HH:mm:ss"))},
            {QStringLiteral("subtitle"), text("logsStatus") + statusText(g.statusCode())}};
    }
    return out;
}

// An index outside the current groups gives an empty list.
QVariantList TtsLogsPage::detailLines(int index) const
{
    if (index < 0 || index >= int(m_groups.size()))
        return {};
    const TtsLogGroup &g = m_groups[size_t(index)];
    QVariantList out;
    const auto add = [&out](const QString &line, const char *kind = "line") {
        out << QVariantMap{{QStringLiteral("text"), line}, {QStringLiteral("kind"), QString::fromLatin1(kind)}};
    };
    add(text("logsTime") + g.timeText);
    add(text("logsEvent") + g.eventSummary());
    add(text("logsStatus") + statusText(g.statusCode()));
    if (g.model && !g.model->isEmpty())
        add(text("logsModel") + *g.model);
    if (g.voice && !g.voice->isEmpty())
        add(text("logsVoice") + *g.voice);
    if (g.baseUrl && !g.baseUrl->isEmpty())
        add(text("logsBaseUrl") + *g.baseUrl);
    if (g.sessionId)
        add(text("logsSessionId") + QString::number(*g.sessionId));
    add(text("logsMessage"), "heading");
    for (const TtsLogEntry &e : g.orderedEntries())
        add(QLatin1Char('[') + e.createdAt.toLocalTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("] ")
                + e.event + QStringLiteral(" (") + statusText(e.statusCode) + QStringLiteral(") ") + e.message,
            "body");
    if (g.snippet) {
        add(text("logsTextSnippet"), "heading");
        add(*g.snippet, "body");
    }
    return out;
}
