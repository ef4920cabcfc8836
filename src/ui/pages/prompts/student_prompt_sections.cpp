/*
 * Holds the two student cards of the prompt page: one edits the stored profile fields, the other
 * shows the profile and preference texts resolved for the scope. The profile card loads when
 * setScope brings a different key, collects edits through setValue and writes them in _save, whose
 * saved signal leads the page to resolve the preview again. Both ask the m_allowed callback before
 * they use the database. Exceptions end in a snack bar for the profile and in the card's own error
 * text for the preview.
 */
#include "ui/pages/prompts/student_prompt_sections.h"

#include "app/app_context.h"
#include "app/snack_bar_host.h"
#include "core/errors.h"
#include "db/app_database.h"
#include "l10n/app_localizations.h"
#include "ui/pages/prompts/prompt_settings_page.h"

namespace {
// Keeps an empty text as a value: a blank field beside a filled one is passed on as an empty
// string, not as nullopt.
std::optional<QString> asValue(const QString &text) { return text; }

// The receiver is the context of the connection, so Qt drops the callback when the receiver is
// destroyed.
void connectLanguage(QObject *receiver, std::function<void()> onChange)
{
    if (AppLocalizations *l10n = AppContext::l10n())
        QObject::connect(l10n, &AppLocalizations::languageChanged, receiver, std::move(onChange));
}
} // namespace

// The order is binding: the array in readStored and the arguments in _save match these keys by
// position, so index 3 is the interests in each. A key added or moved here has to change there
// too.
const QStringList &StudentPromptProfileSection::fieldKeys()
{
    static const QStringList keys{"grade_level",    "reading_level",  "preferred_language", "interests",
                                  "preferred_tone", "preferred_pace", "preferred_format",   "support_notes"};
    return keys;
}

StudentPromptProfileSection::StudentPromptProfileSection(AppDatabase *db, std::function<bool()> allowed,
                                                         QObject *parent)
    : QObject(parent), m_db(db), m_allowed(std::move(allowed))
{
    // One slot per key; _save relies on indexes 0 to 7 being present.
    for (int i = 0; i < fieldKeys().size(); ++i)
        m_values << QString();
    connectLanguage(this, [this] { emit changed(); });
}

QString StudentPromptProfileSection::statusText() const
{
    if (!m_lastSaved)
        return PromptSettingsPage::text("promptProfileNotSaved");
    return PromptSettingsPage::text("promptProfileLastSaved") + PromptSettingsPage::_formatTime(*m_lastSaved);
}

void StudentPromptProfileSection::setScope(const PromptScopeKey &scope)
{
    // The page calls this on each redraw. Loading the same scope again would overwrite text typed
    // but not yet saved.
    if (m_scope && *m_scope == scope)
        return;
    m_scope = scope;
    _load();
}

void StudentPromptProfileSection::setValue(int index, const QString &text)
{
    // Kept in memory without a signal until _save; an index out of range is ignored.
    if (index >= 0 && index < m_values.size())
        m_values[index] = text;
}

void StudentPromptProfileSection::fail(const std::exception &e)
{
    const QString text = describeError(e);
    AppLocalizations *l10n = AppContext::l10n();
    SnackBarHost::instance().show(l10n ? l10n->message(text) : text);
}

// Needs m_scope to be set and lets database exceptions through; _load takes care of both.
void StudentPromptProfileSection::readStored()
{
    const auto row = m_db->getStudentPromptProfile(m_scope->teacherId, m_scope->courseKey, m_scope->studentId);
    if (row) {
        const std::optional<QString> stored[] = {row->gradeLevel,    row->readingLevel,  row->preferredLanguage,
                                                 row->interests,     row->preferredTone, row->preferredPace,
                                                 row->preferredFormat, row->supportNotes};
        for (int i = 0; i < m_values.size(); ++i)
            m_values[i] = stored[i].value_or(QString());
        // A row that has no update time is dated by its creation.
        m_lastSaved = row->updatedAt ? *row->updatedAt : row->createdAt;
    } else {
        for (QString &v : m_values)
            v.clear();
        m_lastSaved.reset();
    }
}

void StudentPromptProfileSection::_load()
{
    // Set before the checks, so a refused or failed load leaves it true. _save and _clear then do
    // nothing, and fields that were not read cannot overwrite the stored row.
    m_loading = true;
    emit changed();
    if (!m_scope || !m_allowed())
        return;
    try {
        readStored();
    } catch (const std::exception &e) {
        // Stays on its progress bar; the fields would show nothing true.
        fail(e);
        return;
    }
    m_loading = false;
    // Tells the view that the fields themselves were replaced. A save emits only changed, as the
    // typed text stays.
    emit valuesChanged();
    emit changed();
}

// Fields holding only spaces count as blank, so a profile made of them is deleted rather than
// stored. The trimming serves this test alone; _save writes the text as typed.
bool StudentPromptProfileSection::_hasAnyValue() const
{
    for (const QString &v : m_values) {
        if (!v.trimmed().isEmpty())
            return true;
    }
    return false;
}

void StudentPromptProfileSection::_save()
{
    if (!m_scope || m_loading || !m_allowed())
        return;
    const PromptScopeKey scope = *m_scope;
    try {
        if (_hasAnyValue()) {
            m_db->upsertStudentPromptProfile(scope.teacherId, scope.courseKey, scope.studentId, asValue(m_values[0]),
                                            asValue(m_values[1]), asValue(m_values[2]), asValue(m_values[3]),
                                            asValue(m_values[4]), asValue(m_values[5]), asValue(m_values[6]),
                                            asValue(m_values[7]));
            // Read back so that the status shows the stored time, not a clock reading taken here.
            const auto row = m_db->getStudentPromptProfile(scope.teacherId, scope.courseKey, scope.studentId);
            m_lastSaved = row ? std::optional<QDateTime>(row->updatedAt ? *row->updatedAt : row->createdAt)
                              : std::nullopt;
            emit changed();
            // Must follow the write, because the preview is resolved from the database.
            emit saved();
            SnackBarHost::instance().show(PromptSettingsPage::text("promptProfileSaved"));
        } else {
            m_db->deleteStudentPromptProfile(scope.teacherId, scope.courseKey, scope.studentId);
            m_lastSaved.reset();
            emit changed();
            emit saved();
            SnackBarHost::instance().show(PromptSettingsPage::text("promptProfileCleared"));
        }
    } catch (const std::exception &e) {
        fail(e); // the fields keep what was typed
    }
}

void StudentPromptProfileSection::_clear()
{
    if (!m_scope || m_loading || !m_allowed())
        return;
    for (QString &v : m_values)
        v.clear();
    emit valuesChanged();
    // With all fields blank this takes the delete branch.
    _save();
}

StudentPromptPreviewSection::StudentPromptPreviewSection(AppDatabase *db, std::function<bool()> allowed,
                                                         QObject *parent)
    : QObject(parent), m_db(db), m_allowed(std::move(allowed))
{
    connectLanguage(this, [this] { emit changed(); });
}

QString StudentPromptPreviewSection::errorText() const
{
    return m_error ? PromptSettingsPage::text("promptPreviewFailed") + *m_error : QString();
}

QString StudentPromptPreviewSection::profileText() const
{
    return m_profile.isEmpty() ? PromptSettingsPage::text("promptNoProfileData") : m_profile;
}

QString StudentPromptPreviewSection::preferencesText() const
{
    return m_preferences.isEmpty() ? PromptSettingsPage::text("promptNoProfileData") : m_preferences;
}

void StudentPromptPreviewSection::resolve(const PromptScopeKey &scope)
{
    if (!m_allowed())
        return;
    try {
        const StudentPromptContext context =
            m_db->resolveStudentPromptContext(scope.teacherId, scope.courseKey, scope.studentId);
        m_profile = context.profileText.trimmed();
        m_preferences = context.preferencesText.trimmed();
        m_error.reset();
    } catch (const std::exception &e) {
        // The texts of the last successful resolve stay; errorText() reports the failure.
        m_error = describeError(e);
    }
    // Unlike the profile card, this one also ends loading after a failure, since it has an error
    // text to show.
    m_loading = false;
    emit changed();
}
