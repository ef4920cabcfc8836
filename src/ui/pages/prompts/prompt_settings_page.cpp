/*
 * Drives the page on which a signed-in teacher edits prompt templates for a chosen scope. Once the
 * teacher id matches the signed-in user, a database watch delivers the scope list; applyScopes
 * carries the selection over and calls redraw, which hands the key to the profile and preview
 * sections and starts one history watch per prompt name. Actions that write check the key, the
 * sign-in and the prompt name, then drop the cached prompt and read the active template again. The
 * view reads its properties anew whenever the scopes or sections signal is emitted.
 */
#include "ui/pages/prompts/prompt_settings_page.h"

#include "app/app_context.h"
#include "app/snack_bar_host.h"
#include "core/errors.h"
#include "db/app_database.h"
#include "l10n/app_localizations.h"
#include "llm/prompt_repository.h"
#include "services/shell/app_services.h"
#include "state/auth_controller.h"

#include <algorithm>

namespace {
// Compares identity only. The course key, subject and student name are left out because they can
// change while the entry stays the same; sameList compares them in addition.
bool sameEntry(const PromptSettingsPage::Scope &a, const PromptSettingsPage::Scope &b)
{
    return a.teacherDefault == b.teacherDefault && a.courseVersionId == b.courseVersionId
        && a.studentId == b.studentId;
}

// Order counts as well as content, because the view names scopes by their index.
bool sameList(const std::vector<PromptSettingsPage::Scope> &a, const std::vector<PromptSettingsPage::Scope> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!sameEntry(a[i], b[i]) || a[i].courseKey != b[i].courseKey || a[i].subject != b[i].subject
            || a[i].studentName != b[i].studentName)
            return false;
    }
    return true;
}
} // namespace

PromptSettingsPage::PromptSettingsPage(QObject *parent) : QObject(parent), m_auth(AppContext::auth())
{
    // Without services both pointers stay null; allowed() then returns false and the guarded
    // methods stop before using them.
    if (AppServices *services = AppContext::services()) {
        m_db = &services->database();
        m_prompts = &services->promptRepository();
    }
    // The sections call this before each load, save or resolve, so a sign-out takes effect there
    // without them knowing the auth state.
    const auto gate = [this] { return allowed(); };
    m_profile = new StudentPromptProfileSection(m_db, gate, this);
    m_preview = new StudentPromptPreviewSection(m_db, gate, this);
    // A profile save changes what the preview resolves to.
    connect(m_profile, &StudentPromptProfileSection::saved, this, &PromptSettingsPage::refreshPreview);
    // One default section per prompt name from the start: no active template, no history,
    // collapsed.
    for (const QString &name : PromptRepository::promptNames())
        m_sections.insert(name, Section{});
    // Labels and subtitles are put together when the getters run, so a new language needs no
    // reload, only the signals that make the view read them again.
    if (AppLocalizations *l10n = AppContext::l10n()) {
        connect(l10n, &AppLocalizations::languageChanged, this, [this] {
            emit scopesChanged();
            emit sectionsChanged();
        });
    }
    if (m_auth) {
        // Signing out (or in as someone else) stops the page; the teacher
        // signing in again resumes it.
        connect(m_auth, &AuthController::changed, this, &PromptSettingsPage::maybeLoadScopes);
    }
}

PromptSettingsPage::~PromptSettingsPage() = default;

AppLocalizations *PromptSettingsPage::l10n() const { return AppContext::l10n(); }

// Checked anew on each call against the current user. m_auth is a QPointer, so a destroyed
// controller reads as null and the answer becomes false. The initial id 0 does not pass either.
bool PromptSettingsPage::allowed() const
{
    if (!m_db || !m_prompts || !m_auth || m_teacherId <= 0)
        return false;
    const auto user = m_auth->currentUser();
    return user && user->role == QLatin1String("teacher") && user->id == m_teacherId;
}

void PromptSettingsPage::setTeacherId(qint64 id)
{
    if (id == m_teacherId)
        return;
    // Until the scope watch has started the id can still be replaced, for example when it was set
    // before anyone signed in.
    if (m_scopesRequested)
        return; // the page belongs to the teacher it was opened for
    m_teacherId = id;
    emit teacherIdChanged();
    maybeLoadScopes();
}

// Runs on each id change and each auth change. The flag is set only after allowed() agrees, so a
// call that comes too early leaves the next one free to try, and the watch is started just once.
void PromptSettingsPage::maybeLoadScopes()
{
    if (m_scopesRequested || !allowed())
        return;
    m_scopesRequested = true;
    // The query captures copies of the pointer and the id rather than this, so it does not read
    // the page's members when it runs.
    AppDatabase *db = m_db;
    const qint64 teacherId = m_teacherId;
    auto watch = db->watch<std::vector<Scope>>(
        {CourseVersion::table().name, StudentCourseAssignment::table().name, User::table().name},
        [db, teacherId] { return buildScopes(*db, teacherId); });
    m_scopesSub = watch.listen([this](const std::vector<Scope> &scopes) { applyScopes(scopes); },
                               [this](const QString &error) {
                                   if (!m_loading)
                                       return; // the list shown stays; the next change retries
                                   // No list has arrived yet, so the message is kept for the view
                                   // to show in its place. m_loading stays true until applyScopes
                                   // accepts a list, which also clears the message.
                                   AppLocalizations *l10n = AppContext::l10n();
                                   m_loadError = l10n ? l10n->message(error) : error;
                                   emit scopesChanged();
                               });
}

void PromptSettingsPage::applyScopes(std::vector<Scope> scopes)
{
    if (!allowed())
        return;
    // The first list passes even when it is empty and so equal to the initial m_scopes, because it
    // has to end the loading state. Later lists without a difference stop here and spare a redraw.
    const bool first = m_loading;
    if (!first && sameList(scopes, m_scopes))
        return;
    // The selection follows its course version and student, so a course
    // moved to another folder keeps being edited under its new key.
    int selected = 0;
    // If entry 2 was selected and a new entry now precedes it, the search finds it at 3. If it is
    // gone, the selection falls back to 0.
    if (!first && m_selected >= 0 && m_selected < int(m_scopes.size())) {
        // This refers into the old list, so the search has to finish before m_scopes is replaced.
        const Scope &was = m_scopes[size_t(m_selected)];
        for (size_t i = 0; i < scopes.size(); ++i) {
            if (sameEntry(scopes[i], was)) {
                selected = int(i);
                break;
            }
        }
    }
    m_scopes = std::move(scopes);
    // For an empty list this is 0 although there is no entry 0; selectedKey() checks the range and
    // returns nothing.
    m_selected = selected;
    m_loading = false;
    m_loadError.clear();
    emit scopesChanged();
    redraw();
}

// Labels keep the order of m_scopes, so a position in the view can go straight back to
// selectScope. Subject "Math" with student "Ann" gives "Math - Ann"; without a student it is just
// "Math".
QStringList PromptSettingsPage::scopeLabels() const
{
    QStringList labels;
    for (const Scope &s : m_scopes) {
        if (s.teacherDefault)
            labels << text("promptTeacherDefault");
        else if (s.studentId)
            labels << s.subject + QStringLiteral(" - ") + s.studentName;
        else
            labels << s.subject;
    }
    return labels;
}

// The methods that read or write for a scope begin here, and an empty result means there is
// nothing to act on, as before the first list when m_selected is -1. The teacher id comes from the
// page, not from the entry.
std::optional<PromptScopeKey> PromptSettingsPage::selectedKey() const
{
    if (m_selected < 0 || m_selected >= int(m_scopes.size()))
        return std::nullopt;
    const Scope &s = m_scopes[size_t(m_selected)];
    return PromptScopeKey{m_teacherId, s.courseKey, s.studentId};
}

void PromptSettingsPage::selectScope(int index)
{
    // Choosing the current entry again is ignored, which avoids reading everything a second time.
    if (!allowed() || index < 0 || index >= int(m_scopes.size()) || index == m_selected)
        return;
    m_selected = index;
    emit scopesChanged();
    redraw();
}

void PromptSettingsPage::redraw()
{
    const auto key = selectedKey();
    if (!key || !allowed())
        return;
    m_profile->setScope(*key);
    refreshPreview();
    // One subscription serves all scopes, since refreshPreview looks up the selected key when it
    // runs. The query returns a constant because only the notification matters, not a result.
    if (!m_profilesSub) {
        // Profiles written elsewhere (a synchronisation) reach the preview.
        auto watch = m_db->watch<int>({StudentPromptProfile::table().name}, [] { return 0; });
        m_profilesSub = watch.listen([this](int) { refreshPreview(); });
    }
    // Read before the check on m_shownKey, so the subtitles are brought up to date even when the
    // history watches can stay.
    for (const QString &name : PromptRepository::promptNames())
        readActive(name);
    emit sectionsChanged();
    // The history watches already fit this key. A course moved to another folder has a new course
    // key, so it gets past this check and its watches are replaced.
    if (m_shownKey && *m_shownKey == *key)
        return;
    m_shownKey = key;
    for (const QString &name : PromptRepository::promptNames()) {
        Section &section = m_sections[name];
        // These rows belong to the previous scope. showDiff and useVersion accept ids found here,
        // so they must not remain under the new key.
        section.history.clear();
        auto watch = m_db->watchPromptTemplates(key->teacherId, key->courseKey, key->studentId, name);
        // The assignment replaces the subscription of the previous scope. The name is captured by
        // value because the callback runs after the loop variable is gone.
        section.sub = watch.listen(
            [this, name](const std::vector<PromptTemplate> &rows) {
                // Versions saved within one second: the later id is the newer.
                std::vector<PromptTemplate> sorted = rows;
                // Newest first: with equal times, ids 7 and 9 come out as 9, 7.
                std::stable_sort(sorted.begin(), sorted.end(), [](const PromptTemplate &a, const PromptTemplate &b) {
                    return a.createdAt != b.createdAt ? a.createdAt > b.createdAt : a.id > b.id;
                });
                m_sections[name].history = std::move(sorted);
                // The same write may have changed which version is in force.
                readActive(name);
                emit sectionsChanged();
            },
            [this](const QString &error) {
                AppLocalizations *l10n = AppContext::l10n();
                SnackBarHost::instance().show(l10n ? l10n->message(error) : error);
            });
    }
}

// Updates the stored template without a signal; callers emit sectionsChanged afterwards, so redraw
// can read all prompts and notify once. If the read throws, the assignment does not happen and the
// previous template stays.
void PromptSettingsPage::readActive(const QString &promptName)
{
    const auto key = selectedKey();
    if (!key || !allowed())
        return;
    try {
        m_sections[promptName].active =
            m_db->getActivePromptTemplate(key->teacherId, key->courseKey, key->studentId, promptName);
    } catch (const std::exception &e) {
        showError(e);
    }
}

void PromptSettingsPage::refreshPreview()
{
    if (const auto key = selectedKey())
        m_preview->resolve(*key);
}

// Built on each read by walking promptNames() rather than the hash, whose order is not defined, so
// the sections keep their places in the view.
QVariantList PromptSettingsPage::sections() const
{
    QVariantList out;
    for (const QString &name : PromptRepository::promptNames()) {
        const Section &section = m_sections[name];
        QVariantList history;
        for (const PromptTemplate &row : section.history) {
            history << QVariantMap{{"id", row.id},
                                   {"time", _formatTime(row.createdAt)},
                                   {"snippet", _snippet(row.content)}};
        }
        const QString subtitle = section.active ? text("promptCurrentCustom") + _formatTime(section.active->createdAt)
                                                      + text("promptCurrentCustomEnd")
                                                : text("promptCurrentDefault");
        out << QVariantMap{{"promptName", name},
                           {"label", promptLabel(name)},
                           {"subtitle", subtitle},
                           {"expanded", section.expanded},
                           {"history", history}};
    }
    return out;
}

// An unknown name and a prompt without an active template both give nullopt; _openEditor then uses
// its default text.
std::optional<QString> PromptSettingsPage::activeContent(const QString &promptName) const
{
    const auto it = m_sections.constFind(promptName);
    if (it == m_sections.constEnd() || !it->active)
        return std::nullopt;
    return it->active->content;
}

void PromptSettingsPage::setExpanded(const QString &promptName, bool expanded)
{
    // The name is checked first because operator[] would insert a section for an unknown one. The
    // expanded state survives a change of scope, as redraw replaces only the template, history and
    // subscription.
    if (!knownPrompt(promptName) || m_sections[promptName].expanded == expanded)
        return;
    m_sections[promptName].expanded = expanded;
    emit sectionsChanged();
}

bool PromptSettingsPage::knownPrompt(const QString &promptName) const
{
    return PromptRepository::promptNames().contains(promptName);
}

void PromptSettingsPage::showError(const std::exception &e)
{
    const QString message = describeError(e);
    AppLocalizations *l10n = AppContext::l10n();
    SnackBarHost::instance().show(l10n ? l10n->message(message) : message);
}

void PromptSettingsPage::_openEditor(const QString &promptName)
{
    const auto key = selectedKey();
    if (!key || !allowed() || !knownPrompt(promptName))
        return;
    QString defaultText;
    try {
        // A scope with a course key starts from its append prompt, one without from the bundled
        // system prompt. This is loaded even when an active version will replace it below, so a
        // failure here keeps the editor closed in both cases.
        defaultText = key->courseKey
            ? m_prompts->loadAppendPrompt(promptName, key->courseKey, key->studentId, key->teacherId)
            : m_prompts->loadBundledSystemPrompt(promptName);
    } catch (const std::exception &e) {
        showError(e);
        return;
    }
    const QString label = promptLabel(promptName);
    QVariantMap editor;
    editor.insert("promptName", promptName);
    editor.insert("title", text("promptEditTitle") + label + text("promptEditTitleEnd"));
    editor.insert("text", activeContent(promptName).value_or(defaultText));
    editor.insert("required",
                  text("promptRequiredVariables") + m_validator.requiredVariables(promptName).join(QStringLiteral(", ")));
    editor.insert("allowed",
                  text("promptAllowedVariables") + m_validator.allowedVariables(promptName).join(QStringLiteral(", ")));
    // Two tables: the variables allowed in this prompt, and those supported in any prompt.
    editor.insert("promptRows", _buildVariableRows(promptName));
    editor.insert("allRows", _buildVariableRowsForVariables(m_validator.allSupportedVariables()));
    emit editorRequested(editor);
}

// Validation comes before the write, so a rejected text leaves the database and the cache as they
// were. False covers a refused call, an invalid text and a failed write, and no success message is
// shown for them.
bool PromptSettingsPage::saveEditor(const QString &promptName, const QString &content)
{
    const auto key = selectedKey();
    if (!key || !allowed() || !knownPrompt(promptName))
        return false;
    const PromptValidationResult result = m_validator.validate(content, promptName);
    if (!result.isValid()) {
        _showValidationErrors(result);
        return false;
    }
    try {
        m_db->insertPromptTemplate(key->teacherId, key->courseKey, key->studentId, promptName, content);
        // Reached only when the insert did not throw. Without it the repository could go on
        // serving the text it cached before the save.
        m_prompts->invalidatePromptCache(promptName);
    } catch (const std::exception &e) {
        showError(e);
        return false;
    }
    // The next Edit must start from what was just saved.
    readActive(promptName);
    emit sectionsChanged();
    SnackBarHost::instance().show(text("promptSaved"));
    return true;
}

void PromptSettingsPage::_showValidationErrors(const PromptValidationResult &result)
{
    emit validationFailed(text("promptValidationFailed"),
                          text("promptUnknownVariables") + result.unknownVariables.join(QStringLiteral(", ")));
}

QString PromptSettingsPage::currentText(const PromptScopeKey &key, const QString &promptName,
                                        const std::optional<QString> &version) const
{
    // Without a course key a version is the whole text, so it is returned as it is.
    if (!key.courseKey)
        return version ? *version : m_prompts->loadResolvedSystemPrompt(promptName, key.teacherId);
    if (!version)
        return m_prompts->buildPromptPreview(key.courseKey, promptName, key.studentId, key.teacherId);
    // A student's version goes into the last argument, with the one before it left empty; a course
    // version goes into that earlier argument. Swapping them would put the text in place of the
    // wrong part.
    if (key.studentId)
        return m_prompts->buildPromptPreview(key.courseKey, promptName, key.studentId, key.teacherId, std::nullopt,
                                             version);
    return m_prompts->buildPromptPreview(key.courseKey, promptName, key.studentId, key.teacherId, version);
}

void PromptSettingsPage::_showCurrentPreview(const QString &promptName)
{
    const auto key = selectedKey();
    if (!key || !allowed() || !knownPrompt(promptName))
        return;
    try {
        emit textDialogRequested(QStringLiteral("preview"), text("promptPreviewTitle"), currentText(*key, promptName));
    } catch (const std::exception &e) {
        showError(e);
    }
}

void PromptSettingsPage::_showPromptDiff(const QString &promptName, qint64 versionId)
{
    const auto key = selectedKey();
    if (!key || !allowed() || !knownPrompt(promptName))
        return;
    // Only a version listed for this scope can be compared.
    std::optional<QString> content;
    for (const PromptTemplate &row : m_sections[promptName].history) {
        if (row.id == versionId)
            content = row.content;
    }
    if (!content)
        return;
    try {
        // Both sides go through currentText, so for a course or student scope the diff compares
        // complete prompts, not just the edited part.
        const QString current = currentText(*key, promptName);
        const QString historical = currentText(*key, promptName, content);
        emit textDialogRequested(QStringLiteral("diff"), QStringLiteral("Diff to current"),
                                 _buildUnifiedDiff(current, historical));
    } catch (const std::exception &e) {
        showError(e);
    }
}

void PromptSettingsPage::useVersion(const QString &promptName, qint64 versionId)
{
    const auto key = selectedKey();
    if (!key || !allowed() || !knownPrompt(promptName))
        return;
    const auto &history = m_sections[promptName].history;
    // An id outside the shown history is dropped silently and does not reach the database.
    if (std::none_of(history.begin(), history.end(), [versionId](const PromptTemplate &r) { return r.id == versionId; }))
        return;
    try {
        m_db->setActivePromptTemplate(key->teacherId, key->courseKey, key->studentId, promptName, versionId);
        m_prompts->invalidatePromptCache(promptName);
    } catch (const std::exception &e) {
        showError(e);
        return;
    }
    // Read at once instead of waiting for the history watch, so the subtitle and the next edit
    // already match when the message appears.
    readActive(promptName);
    emit sectionsChanged();
    SnackBarHost::instance().show(text("promptSetActive"));
}

// Needs no version id, as it clears the active templates of this scope and prompt. A failed write
// returns before the cache, the section and the message are touched.
void PromptSettingsPage::useDefault(const QString &promptName)
{
    const auto key = selectedKey();
    if (!key || !allowed() || !knownPrompt(promptName))
        return;
    try {
        m_db->clearActivePromptTemplates(key->teacherId, key->courseKey, key->studentId, promptName);
        m_prompts->invalidatePromptCache(promptName);
    } catch (const std::exception &e) {
        showError(e);
        return;
    }
    readActive(promptName);
    emit sectionsChanged();
    SnackBarHost::instance().show(text("promptRevertedDefault"));
}
