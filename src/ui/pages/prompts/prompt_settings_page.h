#pragma once

#include "db/tables.h"
#include "db/watch.h"
#include "llm/prompt_template_validator.h"
#include "ui/pages/prompts/student_prompt_sections.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

class AppDatabase;
class AppLocalizations;
class AuthController;
class PromptRepository;

// The teacher's prompt templates and student prompt profiles per scope.
// It acts only for the signed-in teacher whose id it was given, and every
// read and write addresses a scope from its own list: the view names
// scopes by index, prompts by name and versions by an id from the shown
// history.
//
// The scope list, the section subtitles, the editor's starting text and the
// preview card follow the database, so a synchronisation that rewrites the
// prompt data or moves a course is shown at once.
class PromptSettingsPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(PromptSettingsPageController)
    Q_PROPERTY(AppLocalizations *l10n READ l10n CONSTANT)
    Q_PROPERTY(qint64 teacherId READ teacherId WRITE setTeacherId NOTIFY teacherIdChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY scopesChanged)
    Q_PROPERTY(QString loadError READ loadError NOTIFY scopesChanged)
    Q_PROPERTY(QStringList scopeLabels READ scopeLabels NOTIFY scopesChanged)
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY scopesChanged)
    Q_PROPERTY(QVariantList sections READ sections NOTIFY sectionsChanged)
    Q_PROPERTY(StudentPromptProfileSection *profile READ profile CONSTANT)
    Q_PROPERTY(StudentPromptPreviewSection *preview READ preview CONSTANT)
public:
    // One entry of the scope selector.
    struct Scope {
        bool teacherDefault = false;
        std::optional<QString> courseKey; // the folder path, trimmed
        std::optional<qint64> studentId;
        qint64 courseVersionId = 0;
        QString subject;
        QString studentName; // the user name, or the id when the row is missing
    };

    explicit PromptSettingsPage(QObject *parent = nullptr);
    ~PromptSettingsPage() override;

    // ---- pure helpers ------------------------------------------------------
    // Trimmed; past 120 UTF-16 code units, the first 120 and "...".
    static QString _snippet(const QString &content);
    // Local time as YYYY-MM-DD HH:MM.
    static QString _formatTime(const QDateTime &time);
    // At every "\n"; a "\r" stays in its line; "" gives one empty line.
    static QStringList _splitLines(const QString &text);
    // Longest-common-subsequence diff: "  " common, "- " current only,
    // "+ " historical only; on a tie the historical line is taken first.
    static QStringList _lineDiff(const QStringList &a, const QStringList &b);
    static QString _buildUnifiedDiff(const QString &current, const QString &historical);
    // Help texts of the editor, in this order; English in both languages.
    static const std::vector<std::pair<QString, QString>> &_variableDescriptions();
    // Rows {name, description} for the prompt's allowed variables, sorted by name.
    static QVariantList _buildVariableRows(const QString &promptName);
    static QVariantList _buildVariableRowsForVariables(const QStringList &names);
    // The label of a prompt name in the active language.
    static QString promptLabel(const QString &promptName);
    // A page text in the active language (English without a text table).
    static QString text(const char *key);
    // The scope list of a teacher's course versions, in database order.
    static std::vector<Scope> buildScopes(AppDatabase &db, qint64 teacherId);

    // ---- state for the view -----------------------------------------------
    AppLocalizations *l10n() const;
    qint64 teacherId() const { return m_teacherId; }
    void setTeacherId(qint64 id);
    bool loading() const { return m_loading; }
    QString loadError() const { return m_loadError; }
    const std::vector<Scope> &scopes() const { return m_scopes; }
    QStringList scopeLabels() const;
    int selectedIndex() const { return m_selected; }
    // Per prompt name: promptName, label, subtitle, expanded, history
    // ({id, time, snippet}, newest first).
    QVariantList sections() const;
    StudentPromptProfileSection *profile() const { return m_profile; }
    StudentPromptPreviewSection *preview() const { return m_preview; }
    // The content the editor starts from for a prompt of the selected scope.
    std::optional<QString> activeContent(const QString &promptName) const;

    // ---- actions (view) ---------------------------------------------------
    Q_INVOKABLE void selectScope(int index);
    Q_INVOKABLE void setExpanded(const QString &promptName, bool expanded);
    // Emits editorRequested with the dialog's texts.
    Q_INVOKABLE void openEditor(const QString &promptName) { _openEditor(promptName); }
    // The editor's Save; true when the text was stored.
    Q_INVOKABLE bool saveEditor(const QString &promptName, const QString &content);
    Q_INVOKABLE void showPreview(const QString &promptName) { _showCurrentPreview(promptName); }
    Q_INVOKABLE void showDiff(const QString &promptName, qint64 versionId) { _showPromptDiff(promptName, versionId); }
    Q_INVOKABLE void useVersion(const QString &promptName, qint64 versionId);
    Q_INVOKABLE void useDefault(const QString &promptName);

    void _openEditor(const QString &promptName);
    void _showValidationErrors(const PromptValidationResult &result);
    void _showCurrentPreview(const QString &promptName);
    void _showPromptDiff(const QString &promptName, qint64 versionId);

signals:
    void teacherIdChanged();
    void scopesChanged();
    void sectionsChanged();
    // {promptName, title, text, required, allowed, promptRows, allRows}
    void editorRequested(const QVariantMap &editor);
    void validationFailed(const QString &title, const QString &message);
    // Preview and diff: a read-only text.
    void textDialogRequested(const QString &kind, const QString &title, const QString &text);

private:
    struct Section {
        std::optional<PromptTemplate> active;
        std::vector<PromptTemplate> history;
        bool expanded = false;
        Subscription sub;
    };

    // The signed-in teacher is the one this page was opened for.
    bool allowed() const;
    void maybeLoadScopes();
    void applyScopes(std::vector<Scope> scopes);
    std::optional<PromptScopeKey> selectedKey() const;
    // Re-reads everything shown for the selected scope and watches its history.
    void redraw();
    void readActive(const QString &promptName);
    void refreshPreview();
    bool knownPrompt(const QString &promptName) const;
    // The text in force (preview), or with a version in place of its part.
    QString currentText(const PromptScopeKey &key, const QString &promptName,
                        const std::optional<QString> &version = std::nullopt) const;
    void showError(const std::exception &e);

    AppDatabase *m_db = nullptr;
    PromptRepository *m_prompts = nullptr;
    QPointer<AuthController> m_auth;
    PromptTemplateValidator m_validator;
    qint64 m_teacherId = 0;
    bool m_scopesRequested = false;
    bool m_loading = true;
    QString m_loadError;
    std::vector<Scope> m_scopes;
    int m_selected = -1;
    std::optional<PromptScopeKey> m_shownKey; // the scope the sections watch
    QHash<QString, Section> m_sections;
    Subscription m_scopesSub;
    Subscription m_profilesSub;
    StudentPromptProfileSection *m_profile = nullptr;
    StudentPromptPreviewSection *m_preview = nullptr;
};
