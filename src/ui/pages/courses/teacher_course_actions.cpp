/*
 * Checks that a course belongs to the signed-in teacher, then carries out the card's action as a
 * coroutine that mixes local database work, server calls and, for two of the actions, a dialog.
 * The entry points pass through ownCourse and hand the coroutine to run, which shows whatever it
 * did not catch itself. Deletion and label editing share one PageDialog, and the phrase or label
 * selection held in the members belongs to the dialog now open. After a wait, a flow checks that
 * this object still exists before it touches a member again.
 */
#include "ui/pages/courses/teacher_course_actions.h"

#include "app/app_context.h"
#include "app/page_navigator.h"
#include "core/errors.h"
#include "db/app_database.h"
#include "l10n/app_localizations.h"
#include "services/shell/app_services.h"
#include "services/bundles/marketplace_api_service.h"
#include "state/auth_controller.h"
#include "ui/pages/marketplace_client.h"

#include <QRegularExpression>

TeacherCourseActions::TeacherCourseActions(QObject *parent)
    : TeacherCourseActions(AppContext::services(), AppContext::auth(), parent)
{
}

TeacherCourseActions::TeacherCourseActions(AppServices *services, AuthController *auth, QObject *parent)
    : QObject(parent), m_services(services), m_auth(auth)
{
    connect(m_dialog.get(), &PageDialog::changed, this, &TeacherCourseActions::dialogChanged);
}

TeacherCourseActions::~TeacherCourseActions()
{
    // Work under way finishes without touching this object; an open dialog
    // counts as cancelled.
    m_disposed = true;
    // The flag is set before the dialog closes, so a flow woken by this finds live() false or its
    // QPointer empty and leaves without calling the server.
    m_dialog->close();
}

void TeacherCourseActions::setMarketplaceApi(std::shared_ptr<MarketplaceApiService> api) { m_api = std::move(api); }

// ensureMarketplaceApi gets m_api itself, so a flow calls this first, tests the result and then
// copies m_api. The copy keeps the client alive across a co_await even if setMarketplaceApi swaps
// it meanwhile.
MarketplaceApiService *TeacherCourseActions::api() { return ensureMarketplaceApi(m_api, m_services); }

QString TeacherCourseActions::text(const char *key) const
{
    if (AppLocalizations *l10n = AppContext::l10n())
        return l10n->text(QLatin1String(key));
    AppLocalizations english;
    return english.text(QLatin1String(key));
}

void TeacherCourseActions::show(const QString &text, bool isError)
{
    // Nothing is shown once the destructor has begun. The sink is optional but the signal is not:
    // a host that sets a sink and also listens to message gets the text twice.
    if (!live())
        return;
    if (m_sink)
        m_sink(text, isError);
    emit message(text, isError);
}

// QCoro tasks start when called, so the work has already run to its first wait when it arrives
// here; an exception from that stretch is kept in the task and rethrown at the co_await. The
// lambda captures nothing because its temporary dies at the end of the statement, while parameters
// live on in the coroutine frame.
void TeacherCourseActions::run(QCoro::Task<> task)
{
    // Nothing that fails here may end the program; what a step does not
    // catch itself shows as an error.
    [](QPointer<TeacherCourseActions> self, QCoro::Task<> work) -> QCoro::Task<> {
        try {
            co_await std::move(work);
        } catch (const std::exception &e) {
            if (self)
                self->show(marketplaceFailureText(e), true);
        }
    }(QPointer<TeacherCourseActions>(this), std::move(task));
}

// The server decides as well; this keeps other roles and other teachers'
// course versions from sending anything at all.
std::optional<CourseVersion> TeacherCourseActions::ownCourse(qint64 courseId) const
{
    if (!m_services || !m_auth || !m_auth->currentUser())
        return std::nullopt;
    const User &user = *m_auth->currentUser();
    if (user.role != QLatin1String("teacher"))
        return std::nullopt;
    std::optional<CourseVersion> course;
    // A failed read is treated like a course that is not there, so the action stops without a
    // message.
    try {
        course = m_services->database().getCourseVersionById(courseId);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    if (!course || course->teacherId != user.id)
        return std::nullopt;
    return course;
}

void TeacherCourseActions::openBundleVersions(qint64 courseId)
{
    if (auto course = ownCourse(courseId))
        run(_openBundleVersionsPage(*course));
}

void TeacherCourseActions::deleteCourse(qint64 courseId)
{
    // Both dialogs use m_dialog and the members behind it, so a request made while one is open is
    // dropped, not queued.
    if (m_dialog->isOpen())
        return;
    if (auto course = ownCourse(courseId))
        run(_confirmDeleteCourse(*course));
}

void TeacherCourseActions::editSubjectLabels(qint64 courseId)
{
    if (m_dialog->isOpen())
        return;
    if (auto course = ownCourse(courseId))
        run(_editCourseSubjectLabels(*course));
}

// ---- course-name rules -------------------------------------------------------------

QString TeacherCourseActions::_stripVersionSuffix(const QString &name)
{
    // Ten or more digits after an underscore at the very end count as a version suffix:
    // "Algebra_1700000000" becomes "Algebra", while "Algebra_2024" stays whole. Trimming comes
    // first, as a trailing space would keep the pattern from matching.
    static const QRegularExpression suffix(QStringLiteral("_(\\d{10,})$"));
    QString out = name.trimmed();
    const auto m = suffix.match(out);
    if (m.hasMatch())
        out.truncate(m.capturedStart());
    return out;
}

QString TeacherCourseActions::_normalizeCourseName(const QString &name)
{
    // Every Unicode space counts, as in the enrolment synchronisation.
    return name.toLower().simplified();
}

std::optional<TeacherCourseSummary> TeacherCourseActions::_matchRemoteCourse(const QList<TeacherCourseSummary> &courses,
                                                                             const QString &courseName)
{
    // Both sides go through the same two steps, so "Algebra_1700000000" finds a server course
    // called " ALGEBRA ".
    const QString key = _normalizeCourseName(_stripVersionSuffix(courseName));
    for (const TeacherCourseSummary &course : courses)
        if (_normalizeCourseName(_stripVersionSuffix(course.subject)) == key)
            return course;
    return std::nullopt;
}

QString TeacherCourseActions::_confirmationPhrase(const QString &subject)
{
    return QStringLiteral("I understand students ") + subject + QStringLiteral(" progress will be deleted");
}

// ---- dialogs -------------------------------------------------------------------------

void TeacherCourseActions::answerDialog(const QVariant &value) { m_dialog->answer(value); }

bool TeacherCourseActions::confirmationMatches(const QString &typed) const
{
    // m_phrase is empty unless a deletion is being confirmed, and the first test keeps an empty
    // field from matching then. Case and inner spaces must agree.
    return !m_phrase.isEmpty() && typed.trimmed() == m_phrase;
}

QVariantList TeacherCourseActions::labelChoices() const
{
    QVariantList out;
    for (const SubjectLabelSummary &label : m_offered)
        out << QVariantMap{{QStringLiteral("labelId"), label.subjectLabelId},
                           {QStringLiteral("name"), label.name},
                           {QStringLiteral("checked"), m_selection.contains(label.subjectLabelId)}};
    return out;
}

void TeacherCourseActions::setLabelChecked(qint64 labelId, bool checked)
{
    if (checked == m_selection.contains(labelId))
        return;
    if (checked)
        m_selection.insert(labelId);
    else
        m_selection.remove(labelId);
    emit selectionChanged();
}

QList<qint64> TeacherCourseActions::selectedLabelIds() const
{
    // The offered order first; ids of the course that are not offered keep theirs.
    QList<qint64> out;
    // A QSet has no order of its own, so the order comes from these two lists. With 3, 1, 2
    // offered, 9, 2 on the course and 1, 2, 9 selected, the first loop gives 1, 2 and the second
    // adds 9.
    for (const SubjectLabelSummary &label : m_offered)
        if (m_selection.contains(label.subjectLabelId) && !out.contains(label.subjectLabelId))
            out << label.subjectLabelId;
    for (qint64 id : m_initialOrder)
        if (m_selection.contains(id) && !out.contains(id))
            out << id;
    return out;
}

// ---- bundle versions -----------------------------------------------------------------

QCoro::Task<> TeacherCourseActions::_openBundleVersionsPage(CourseVersion course)
{
    QPointer<TeacherCourseActions> self(this);
    MarketplaceApiService *client = api();
    if (!client)
        co_return;
    std::shared_ptr<MarketplaceApiService> keep = m_api;
    std::optional<qint64> remoteId;
    try {
        remoteId = m_services->database().getRemoteCourseId(course.id);
        // A stored id below 1 counts as no link. The server's list is then searched by name, and a
        // match is handed to the database as the link, which saves the search next time if it is
        // taken.
        if (!remoteId || *remoteId < 1) {
            remoteId.reset();
            const QList<TeacherCourseSummary> courses = co_await keep->listTeacherCourses();
            if (!self || !self->live())
                co_return;
            if (auto match = _matchRemoteCourse(courses, course.subject); match && match->courseId >= 1) {
                remoteId = match->courseId;
                // Another card's course (the same course loaded twice) keeps
                // its link: its changes go up from there.
                m_services->database().linkCourseUnlessHeld(course.id, *remoteId);
            }
        }
    } catch (const std::exception &e) {
        if (self)
            self->show(text("bundleVersionsOpenFailed") + marketplaceFailureText(e), true);
        co_return;
    }
    // Having no server course is an expected state, so the message is not flagged as an error.
    if (!remoteId) {
        show(QStringLiteral("No remote bundle found for \"") + course.subject
                 + QStringLiteral("\". Upload bundle first."),
             false);
        co_return;
    }
    const QVariantMap properties{{QStringLiteral("remoteCourseId"), *remoteId},
                                 {QStringLiteral("courseName"), course.subject}};
    if (m_pusher)
        m_pusher(QStringLiteral("BundleVersionsPage"), properties);
    else
        PageNavigator::instance().pushNamed(QStringLiteral("BundleVersionsPage"), properties,
                                            QStringLiteral("Bundle Versions"));
}

// ---- course deletion -------------------------------------------------------------------

QCoro::Task<> TeacherCourseActions::_confirmDeleteCourse(CourseVersion course)
{
    QPointer<TeacherCourseActions> self(this);
    m_phrase = _confirmationPhrase(course.subject);
    // Named arguments: a temporary inside co_await is destroyed twice by this compiler.
    const QString kind = QStringLiteral("deleteCourse");
    const QString title = text("courseDeleteTitle").arg(course.subject);
    const QString noText;
    const QVariant answer = co_await m_dialog->ask(kind, title, noText);
    if (!self || !self->live())
        co_return;
    // The typed text is compared again here, whatever the dialog itself checked. The phrase is
    // cleared only afterwards, since confirmationMatches needs it, and dialogChanged makes QML
    // read it again.
    const bool confirmed = answer.metaType().id() == QMetaType::QString && confirmationMatches(answer.toString());
    m_phrase.clear();
    emit dialogChanged();
    if (!confirmed)
        co_return;
    MarketplaceApiService *client = api();
    if (!client)
        co_return;
    std::shared_ptr<MarketplaceApiService> keep = m_api;

    bool remoteDeleted = false;
    try {
        // The server copy goes first: if that call throws, the local deletion is not reached and
        // the teacher can try again. A course without a positive remote id skips the server, and
        // remoteDeleted stays false, which picks the other message should the local deletion fail.
        const std::optional<qint64> remoteId = m_services->database().getRemoteCourseId(course.id);
        if (remoteId && *remoteId > 0) {
            co_await keep->deleteTeacherCourse(*remoteId);
            remoteDeleted = true;
        }
    } catch (const std::exception &e) {
        if (self)
            self->show(QStringLiteral("Failed to delete marketplace course: ") + marketplaceFailureText(e), true);
        co_return;
    }
    if (!self || !self->live())
        co_return;
    try {
        m_services->database().deleteCourseVersion(course.id);
    } catch (const std::exception &e) {
        // Reported, never passed off as done: the server copy may already be gone.
        show((remoteDeleted ? text("courseLocalDeleteFailed") : text("courseLocalDeleteOnlyFailed"))
                 + marketplaceFailureText(e),
             true);
        co_return;
    }
    show(text("courseDeleted"), false);
}

// ---- subject labels --------------------------------------------------------------------

QCoro::Task<> TeacherCourseActions::_editCourseSubjectLabels(CourseVersion course)
{
    QPointer<TeacherCourseActions> self(this);
    const std::optional<TeacherCourseSummary> matched = m_finder ? m_finder(course.subject) : std::nullopt;
    const QList<SubjectLabelSummary> labels = m_labels ? m_labels() : QList<SubjectLabelSummary>();
    if (labels.isEmpty()) {
        show(QStringLiteral("No subject labels available. Ask admin to create labels first."), true);
        co_return;
    }
    m_offered = labels;
    m_selection.clear();
    m_initialOrder.clear();
    // The boxes start from the labels of the matched server course. With no match, or a match
    // without labels, the first label whose slug is "others" is ticked; if there is none,
    // canSaveLabels stays false until the teacher chooses.
    if (matched)
        for (const SubjectLabelSummary &label : matched->subjectLabels) {
            m_selection.insert(label.subjectLabelId);
            m_initialOrder << label.subjectLabelId;
        }
    if (m_selection.isEmpty())
        for (const SubjectLabelSummary &label : labels)
            if (label.slug == QLatin1String("others")) {
                m_selection.insert(label.subjectLabelId);
                break;
            }
    emit selectionChanged();

    const QString kind = QStringLiteral("subjectLabels");
    const QString title = QStringLiteral("Subject labels - ") + course.subject;
    const QString noText;
    const QVariant answer = co_await m_dialog->ask(kind, title, noText);
    if (!self || !self->live())
        co_return;
    // The ids must be read before the clearing below, as selectedLabelIds works from all three
    // members.
    const QList<qint64> ids = selectedLabelIds();
    m_offered.clear();
    m_selection.clear();
    m_initialOrder.clear();
    emit selectionChanged();
    if (answer != QVariant(true) || ids.isEmpty())
        co_return;
    MarketplaceApiService *client = api();
    if (!client)
        co_return;
    std::shared_ptr<MarketplaceApiService> keep = m_api;

    try {
        qint64 remoteId = 0;
        if (matched) {
            remoteId = matched->courseId;
        } else {
            const TeacherCourseSummary created = co_await keep->createTeacherCourse(course.subject, ids);
            if (!self || !self->live())
                co_return;
            remoteId = created.courseId;
        }
        // The link is written before the update, so an update that throws does not cost a newly
        // created server course its link.
        m_services->database().linkCourseUnlessHeld(course.id, remoteId);
        co_await keep->updateCourseSubjectLabels(remoteId, ids);
    } catch (const std::exception &e) {
        if (self)
            self->show(QStringLiteral("Failed to update subject labels: ") + marketplaceFailureText(e), true);
        co_return;
    }
    if (!self || !self->live())
        co_return;
    // The labels are saved; a refresh that fails leaves the cards as they were.
    // A copy: the host may replace its hook while the refresh runs.
    if (Refresh refresh = m_refresh) {
        try {
            co_await refresh();
        } catch (const std::exception &) {
        }
    }
    if (self)
        self->show(QStringLiteral("Course subject labels updated."), false);
}
