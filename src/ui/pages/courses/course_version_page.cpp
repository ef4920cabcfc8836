/*
 * Lets a teacher pick a course folder and load it as a new course or over an existing version.
 * start reads the version named by the page's parameter, the folder methods update the path and
 * the proposed name, and loadCourse runs the load itself: preview, questions where needed, then
 * apply. m_loaded holds the version the page works on and decides the name, the button text and
 * whether the tree can be opened. m_loading covers the first read and m_busy a running load, and
 * _loadCourse refuses to begin while either is set.
 */
#include "ui/pages/courses/course_version_page.h"
#include "models/user_roles.h"

#include "app/app_context.h"
#include "app/page_navigator.h"
#include "app/snack_bar_host.h"
#include "core/errors.h"
#include "db/app_database.h"
#include "l10n/app_localizations.h"
#include "services/shell/app_services.h"
#include "state/auth_controller.h"

#include <QDir>
#include <QPointer>
#include <QUrl>

namespace {
}

CourseVersionPage::CourseVersionPage(QObject *parent) : SignedInPage(parent)
{
    connect(m_dialog.get(), &PageDialog::changed, this, &CourseVersionPage::dialogChanged);
}

CourseVersionPage::~CourseVersionPage()
{
    // A load waiting on a dialog stops there without applying anything.
    m_disposed = true;
    // The flag has to be set before this call, which may resume a waiting coroutine at once, while
    // its QPointer to the page is not null yet.
    m_dialog->close();
}

AppLocalizations *CourseVersionPage::l10n() const { return AppContext::l10n(); }

QString CourseVersionPage::_text(const char *key) const
{
    const QString name = QString::fromLatin1(key);
    AppLocalizations *l = AppContext::l10n();
    // Without localizations the key itself is returned, so a caller gets readable text rather than
    // a null pointer.
    return l ? l->text(name) : name;
}

void CourseVersionPage::setTeacherId(qint64 id)
{
    if (m_teacherId == id)
        return;
    m_teacherId = id;
    emit paramsChanged();
}

void CourseVersionPage::setCourseVersionId(qint64 id)
{
    // An id of 0 or below means that no version was given; both 0 and -1 are stored as nullopt, so
    // switching between them signals no change.
    const std::optional<qint64> value = id > 0 ? std::optional<qint64>(id) : std::nullopt;
    if (m_courseVersionId == value)
        return;
    m_courseVersionId = value;
    emit paramsChanged();
}

std::optional<User> CourseVersionPage::_teacher() const
{
    // Serves as the page's permission check: the result is set only if the signed-in user is a
    // teacher and is the very one the page was opened for.
    if (!m_auth)
        return std::nullopt;
    std::optional<User> user = m_auth->currentUser();
    if (!user || user->role != kTeacherRole || user->id != m_teacherId)
        return std::nullopt;
    return user;
}

bool CourseVersionPage::canViewTree() const
{
    // The tree needs a loaded version with a source path; a path of blanks counts as none.
    return m_loaded && !m_loaded->sourcePath.value_or(QString()).trimmed().isEmpty();
}

QString CourseVersionPage::loadButtonText() const
{
    if (m_busy)
        return _text("loadingButton");
    return m_loaded ? _text("reloadCourseButton") : _text("loadCourseButton");
}

void CourseVersionPage::start()
{
    if (m_started)
        return;
    m_started = true;
    _load();
}

void CourseVersionPage::_load()
{
    // Without a version id there is nothing to read, and the page just leaves its loading state.
    if (m_courseVersionId) {
        try {
            AppServices *services = AppContext::services();
            // The throw ends in the catch below, so missing services show up in the same banner as
            // a database error.
            if (!services)
                throw StateError(QStringLiteral("Services are not ready."));
            std::optional<CourseVersion> version = services->database().getCourseVersionById(*m_courseVersionId);
            // Another teacher's version is as good as missing here.
            if (version && _teacher() && version->teacherId == m_teacherId) {
                m_loaded = version;
                m_folderText = version->sourcePath.value_or(QString());
                m_courseName = version->subject;
            } else {
                _showErrorDialog(_text("courseLoadFailed"),
                                 _text("courseVersionNotFound") + QString::number(*m_courseVersionId));
            }
        } catch (const std::exception &e) {
            _showErrorDialog(_text("courseLoadFailed"), describeError(e));
        }
    }
    // Reached after success and failure alike, because _loadCourse does nothing while this is set.
    // After a failed read m_loaded stays empty, which _loadCourse then reports.
    m_loading = false;
    emit stateChanged();
}

void CourseVersionPage::folderPicked(const QVariant &folder)
{
    QString path;
    if (folder.canConvert<QUrl>() && folder.typeId() == QMetaType::QUrl)
        path = folder.toUrl().toLocalFile();
    else if (const QString text = folder.toString(); text.startsWith(QLatin1String("file:")))
        path = QUrl(text).toLocalFile();
    else
        path = folder.toString();
    _browseFolder(path);
}

void CourseVersionPage::folderTyped(const QString &text)
{
    // Text equal to what is already shown changes nothing, and no edit is accepted while a load is
    // running.
    if (m_busy || text == m_folderText)
        return;
    if (text.trimmed().isEmpty()) {
        m_folderText.clear();
        // Clearing the folder does not unload the course: its subject stays as the name, and only
        // without a loaded course does the name become empty too.
        m_courseName = m_loaded ? m_loaded->subject : QString();
        emit stateChanged();
        return;
    }
    folderPicked(text.trimmed());
}

void CourseVersionPage::folderPickerFailed(const QString &error)
{
    _showErrorDialog(_text("courseLoadFailed"), error);
}

void CourseVersionPage::_browseFolder(const QString &path)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty() || m_busy)
        return;
    m_folderText = trimmed;
    // A loaded course keeps its own name whatever folder is picked. Otherwise the last folder
    // gives the name, so "/courses/Math/" proposes "Math".
    if (m_loaded) {
        m_courseName = m_loaded->subject;
    } else {
        QString normalized = QDir::cleanPath(QDir::fromNativeSeparators(trimmed));
        // The length check leaves a lone "/" in place; its last section is empty, and so is the
        // proposed name.
        while (normalized.size() > 1 && normalized.endsWith(QLatin1Char('/')))
            normalized.chop(1);
        m_courseName = normalized.section(QLatin1Char('/'), -1);
    }
    emit stateChanged();
}

void CourseVersionPage::viewTree()
{
    // Also guards the dereferences of m_loaded below.
    if (!canViewTree())
        return;
    PageNavigator::instance().pushNamed(
        QStringLiteral("SkillTreePage"),
        {{QStringLiteral("courseVersionId"), m_loaded->id}, {QStringLiteral("isTeacher"), true}},
        m_loaded->subject);
}

void CourseVersionPage::closeBanner()
{
    m_bannerTitle.clear();
    m_bannerMessage.clear();
    emit stateChanged();
}

void CourseVersionPage::_showErrorDialog(const QString &title, const QString &message)
{
    if (!_shown())
        return;
    // A new banner replaces the one shown.
    m_bannerTitle = title;
    m_bannerMessage = message;
    emit stateChanged();
}

void CourseVersionPage::_showMessage(const QString &text)
{
    if (_shown())
        SnackBarHost::instance().show(text);
}

QString CourseVersionPage::_deletedNodesText(const std::vector<CourseReloadEntry> &entries, const QString &intro)
{
    // Entries with 2 and 1 sessions add up to 3 in the summary line, which is left out when the
    // total is 0.
    qint64 total = 0;
    for (const CourseReloadEntry &entry : entries)
        total += entry.sessionCount;
    QStringList lines{intro, QString()};
    if (total >= 1)
        lines << QStringLiteral("This reload will delete %1 linked sessions.").arg(total) << QString();
    for (const CourseReloadEntry &entry : entries) {
        QString line = entry.line.trimmed();
        // An entry's own line is preferred. Without one it is built from key and title, so "1.2"
        // and "Fractions" give "1.2 Fractions", with " (sessions deleted: 3)" added if three
        // sessions go with it.
        if (line.isEmpty()) {
            const QString title = entry.title.trimmed();
            line = title.isEmpty() ? entry.kpKey : entry.kpKey + QLatin1Char(' ') + title;
        }
        if (entry.sessionCount >= 1)
            line += QStringLiteral(" (sessions deleted: %1)").arg(entry.sessionCount);
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

void CourseVersionPage::answerDialog(const QVariant &value) { m_dialog->answer(value); }

QCoro::Task<std::optional<CourseReloadMode>> CourseVersionPage::_resolveReloadMode(CourseLoadPreview preview)
{
    // With no choice to make, no dialog opens and the load goes ahead as fresh. Further down,
    // nullopt means a cancelled question or a page no longer shown, which the caller does not
    // treat as an error.
    if (!preview.requiresReloadChoice)
        co_return CourseReloadMode::fresh;
    QPointer<CourseVersionPage> self(this);
    // Named arguments: a temporary inside co_await is destroyed twice by this compiler.
    const QString noText;
    const QString choiceKind = QStringLiteral("reloadChoice");
    const QVariant choice = co_await m_dialog->ask(choiceKind, noText, noText);
    // After each answer the page is checked before its members are used, since it may have closed
    // while the question was open.
    if (!self || !self->_shown())
        co_return std::nullopt;
    // Wiping takes two answers, "delete" and then true; any other second answer cancels the whole
    // load rather than falling back to an override.
    if (choice == QVariant(QStringLiteral("delete"))) {
        const QString confirmKind = QStringLiteral("confirmDelete");
        const QVariant confirmed = co_await m_dialog->ask(confirmKind, noText, noText);
        if (!self || !self->_shown() || confirmed != QVariant(true))
            co_return std::nullopt;
        co_return CourseReloadMode::wipe;
    }
    if (choice != QVariant(QStringLiteral("override")))
        co_return std::nullopt;
    // An override that removes no nodes needs no further question; otherwise the list of what
    // would go has to be accepted first.
    if (preview.deletedNodes.empty())
        co_return CourseReloadMode::override;
    const QString nodesKind = QStringLiteral("deletedNodes");
    const QString nodesText = _deletedNodesText(preview.deletedNodes, _text("deletedNodesIntro"));
    const QVariant accepted = co_await m_dialog->ask(nodesKind, noText, nodesText);
    if (!self || !self->_shown() || accepted != QVariant(true))
        co_return std::nullopt;
    co_return CourseReloadMode::override;
}

void CourseVersionPage::loadCourse()
{
    // The lambda captures nothing and takes all it needs as parameters. Those are moved into the
    // coroutine's frame, whereas captures would vanish with the temporary lambda at its first
    // wait.
    [](QPointer<CourseVersionPage> self, QCoro::Task<> work) -> QCoro::Task<> {
        try {
            // Catches what _loadCourse throws outside its own try block; without this await the
            // exception would stay unnoticed in the task.
            co_await std::move(work);
        } catch (const std::exception &e) {
            if (self && self->_shown())
                self->_showErrorDialog(self->_text("courseLoadFailed"), describeError(e));
        }
    }(QPointer<CourseVersionPage>(this), _loadCourse());
}

QCoro::Task<> CourseVersionPage::_loadCourse()
{
    // A second press during a load is ignored silently, as is one before the first read has
    // finished.
    if (m_busy || m_loading)
        co_return;
    const QString folder = m_folderText.trimmed();
    if (folder.isEmpty()) {
        _showErrorDialog(_text("courseLoadFailed"), _text("courseFolderRequired"));
        co_return;
    }
    // Loads are the signed-in teacher's own, into their own versions only.
    const std::optional<User> teacher = _teacher();
    if (!teacher) {
        _showErrorDialog(_text("courseLoadFailed"), _text("notLoggedIn"));
        co_return;
    }
    // The page was opened for a version that could not be read or belongs to another teacher, so
    // the load stops here instead of going ahead with that id.
    if (m_courseVersionId && !m_loaded) {
        _showErrorDialog(_text("courseLoadFailed"),
                         _text("courseVersionNotFound") + QString::number(*m_courseVersionId));
        co_return;
    }
    AppServices *services = AppContext::services();
    if (!services)
        co_return;

    QPointer<CourseVersionPage> self(this);
    const auto shown = [&self] { return self && self->_shown(); };
    // Set before the first wait, so that further presses and folder edits are turned away while
    // the dialogs are open.
    m_busy = true;
    emit stateChanged();

    std::optional<QString> failure;
    try {
        // The page's own id comes first, then the version from an earlier load. If a page opened
        // without an id has just loaded version 12, the next press previews against 12.
        std::optional<qint64> versionId = m_courseVersionId;
        if (!versionId && m_loaded)
            versionId = m_loaded->id;
        const CourseLoadPreview preview = services->courseService().previewCourseLoad(versionId, folder);
        if (!preview.ok) {
            failure = preview.message;
        } else {
            // The preview comes before any question because it decides which dialogs are needed;
            // nothing is applied until a mode has been returned.
            const std::optional<CourseReloadMode> mode = co_await _resolveReloadMode(preview);
            if (!shown())
                co_return;
            // Without a mode the user has cancelled: no message appears, and control falls through
            // to clear m_busy.
            if (mode) {
                // Fetched again because the dialogs may have been open for a long time, and the
                // pointer taken before them need not be valid any more.
                services = AppContext::services();
                if (!services)
                    throw StateError(QStringLiteral("Services are not ready."));
                const CourseLoadResult result = services->courseService().applyCourseLoad(*mode, preview, teacher->id);
                if (!shown())
                    co_return;
                if (result.ok) {
                    // A successful result may come without a version; the one loaded before then
                    // stays in use.
                    if (result.courseVersion)
                        m_loaded = result.courseVersion;
                    if (m_loaded) {
                        m_courseName = m_loaded->subject;
                        // The field shows the path stored with the version, or the folder that was
                        // just used if none is stored.
                        const QString source = m_loaded->sourcePath.value_or(QString());
                        m_folderText = source.isEmpty() ? folder : source;
                    }
                    _showMessage(_text("courseLoaded"));
                } else {
                    failure = result.message;
                }
            }
        }
    } catch (const std::exception &e) {
        failure = describeError(e);
    }
    // The wait in the try block may also have ended in an exception, so the page is checked once
    // more before the banner and m_busy are touched.
    if (!shown())
        co_return;
    if (failure)
        _showErrorDialog(_text("courseLoadFailed"), *failure);
    m_busy = false;
    emit stateChanged();
}
