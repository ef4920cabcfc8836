/*
 * Runs the teacher's home page: three lists fed by database watches, course cards enriched with
 * marketplace data, navigation to other pages, and the synchronisation cycles. _watch() ties the
 * lists to the signed-in teacher, and _rebuildCards() joins the local courses with the cached
 * server courses, links and running uploads. start() leads through startCycles(): marketplace
 * state first, then one foreground cycle, then background cycles on a timer. Course actions go
 * through _ownCourse(), so an id sent by QML counts only if it is in the teacher's current list.
 * Coroutines and callbacks hold the page weakly, since their work may outlast it.
 */
#include "ui/pages/teacher_home_page.h"
#include "models/user_roles.h"

#include "app/app_context.h"
#include "app/page_navigator.h"
#include "app/snack_bar_host.h"
#include "core/errors.h"
#include "db/app_database.h"
#include "l10n/app_localizations.h"
#include "platform/timer_source.h"
#include "services/shell/app_services.h"
#include "services/shell/backend_transport.h"
#include "services/sync/enrollment_sync_service.h"
#include "services/bundles/marketplace_api_service.h"
#include "services/sync/session_sync_service.h"
#include "services/sync/sync_cycle_events.h"
#include "services/bundles/teacher_marketplace_upload_service.h"
#include "state/auth_controller.h"
#include "ui/models/record_list_model.h"
#include "ui/pages/courses/teacher_course_actions.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QGuiApplication>
#include <QRegularExpression>

namespace {

// The enrolment step a page uses by default. Missing services are thrown as an error, so the
// cycle's catch block reports them like a failed synchronisation. The user is taken by value
// because the coroutine outlives the caller's expression.
QCoro::Task<void> runEnrollmentSync(User user, bool foreground)
{
    AppServices *services = AppContext::services();
    if (!services)
        throw StateError(QStringLiteral("Services are not ready."));
    co_await services->enrollmentSyncService().syncIfReady(std::move(user), foreground);
}
} // namespace

TeacherHomePage::TeacherHomePage(QObject *parent)
    : TeacherHomePage(TimerSource::system(), BackendTransport::kStallTimeout, parent)
{
}

TeacherHomePage::TeacherHomePage(TimerSource &timers, std::chrono::milliseconds stallTimeout, QObject *parent)
    : SignedInPage(parent), m_timers(timers), m_schedule(this, timers, kSyncInterval),
      m_enrollmentSyncRun(runEnrollmentSync),
      m_students(new RecordListModel({"studentId", "name"}, "studentId", this)),
      m_courses(new RecordListModel({"courseVersionId", "title", "labelsLine", "approvalLine", "folderLine",
                                     "linkLine", "uploading", "uploadEnabled"},
                                    "courseVersionId", this)),
      m_assignments(new RecordListModel({"rowKey", "courseVersionId", "studentId", "title"}, "rowKey", this))
{
    // Without services the page still comes up, but with no marketplace client:
    // _refreshMarketplaceState() then returns at once.
    if (AppServices *services = AppContext::services()) {
        m_marketplaceApi = std::make_shared<MarketplaceApiService>(services->secureStorage(),
                                                                   services->backendBaseUrl(), stallTimeout);
        m_uploadService = std::make_shared<TeacherMarketplaceUploadService>(services->database(), *m_marketplaceApi);
        // A background run's bundle work on a course shows on its card as an
        // upload of the page does.
        connect(&services->enrollmentSyncService().courseBundleWork(), &CourseBundleWork::changed, this,
                [this] { _rebuildCards(); });
    }
    m_courseActions = new TeacherCourseActions(this);
    if (m_marketplaceApi)
        m_courseActions->setMarketplaceApi(m_marketplaceApi);
    // The actions may finish after the page has gone: they reach it weakly.
    const QPointer<TeacherHomePage> self(this);
    m_courseActions->setMessageSink([self](const QString &text, bool isError) {
        if (self && !self->m_disposed)
            self->_setPersistentMessage(text, isError);
    });
    // The finder and the label source read the page's cached server state at the time of the call,
    // so the actions see what the latest refresh brought.
    m_courseActions->setRemoteCourseFinder([self](const QString &name) -> std::optional<TeacherCourseSummary> {
        if (!self)
            return std::nullopt;
        return self->_findRemoteCourse(name);
    });
    m_courseActions->setSubjectLabels([self] { return self ? self->m_subjectLabels : QList<SubjectLabelSummary>{}; });
    m_courseActions->setRefresh([self]() -> QCoro::Task<> {
        if (self && !self->m_disposed)
            co_await self->_refreshMarketplaceState();
    });
    // deleteCourse() and editSubjectLabels() emit this signal after their ownership check; here it
    // is turned into the matching action. Another action name is ignored.
    connect(this, &TeacherHomePage::courseActionRequested, m_courseActions,
            [this](const QString &action, qint64 courseVersionId) {
                if (action == QLatin1String("delete"))
                    m_courseActions->deleteCourse(courseVersionId);
                else if (action == QLatin1String("subjectLabels"))
                    m_courseActions->editSubjectLabels(courseVersionId);
            });
    // Plain captures of this are enough here: the schedule tests its weak page pointer before it
    // calls the cycle or the sink.
    m_schedule.setCycle([this](bool foreground) { return _runSyncCycle(foreground); },
                        [this](const QString &error) {
                            if (_shown())
                                _setPersistentMessage(error);
                        });
    connect(m_dialog.get(), &PageDialog::changed, this, &TeacherHomePage::dialogChanged);
    // The signal covers later changes of user; the direct call below sets up the lists for whoever
    // is signed in already.
    connect(this, &SignedInPage::userChanged, this, &TeacherHomePage::_watch);
    _watch();
}

TeacherHomePage::~TeacherHomePage()
{
    // Work still under way finishes without touching the page; a dialog that
    // is still open counts as declined.
    m_disposed = true;
    m_schedule.stop();
    m_dialog->close();
}

AppLocalizations *TeacherHomePage::l10n() const { return AppContext::l10n(); }

QString TeacherHomePage::_text(const char *key) const
{
    // Without a localisation object the key itself is shown, unlike an empty label.
    const QString name = QString::fromLatin1(key);
    AppLocalizations *l = AppContext::l10n();
    return l ? l->text(name) : name;
}

// The gate for what needs a teacher: nobody signed in and a user of another role both give
// nullopt, so callers need one test.
std::optional<User> TeacherHomePage::_teacher() const
{
    if (!m_auth)
        return std::nullopt;
    std::optional<User> user = m_auth->currentUser();
    if (!user || user->role != kTeacherRole)
        return std::nullopt;
    return user;
}

// Looks the course up in the watched list, not in the database, and compares the owner as well. It
// gives a copy, which stays valid when the watch replaces m_courseVersions. Before the first watch
// result the list is empty and the answer is nullopt.
std::optional<CourseVersion> TeacherHomePage::_ownCourse(qint64 courseVersionId) const
{
    const std::optional<User> teacher = _teacher();
    if (!teacher)
        return std::nullopt;
    for (const CourseVersion &course : m_courseVersions)
        if (course.id == courseVersionId && course.teacherId == teacher->id)
            return course;
    return std::nullopt;
}

void TeacherHomePage::_runGuarded(QCoro::Task<> task) { m_schedule.runGuarded(std::move(task)); }

// ---- the three lists -----------------------------------------------------------

void TeacherHomePage::_watch()
{
    const std::optional<User> teacher = _teacher();
    // 0 stands for "no teacher". A change of user details under the same id returns below and
    // leaves the running watches alone; signing out, or a change to another role, gives 0 and
    // empties the page.
    const qint64 teacherId = teacher ? teacher->id : 0;
    if (teacherId == m_watchedUserId)
        return;
    m_watchedUserId = teacherId;
    // The former teacher's watches end and the lists are emptied before new ones start, so one
    // teacher's rows are not left standing for the next, or after signing out.
    m_studentsWatch.reset();
    m_coursesWatch.reset();
    m_assignmentsWatch.reset();
    m_courseVersions.clear();
    m_students->setRecords({});
    m_assignments->setRecords({});
    _rebuildCards();
    AppServices *services = AppContext::services();
    if (!services || teacherId == 0)
        return;
    AppDatabase &db = services->database();
    // The watch callbacks share this weak pointer and also ask _shown(), as a result may arrive
    // when the page is no longer in a state to show it.
    QPointer<TeacherHomePage> self(this);
    const auto onError = [self](const QString &error) {
        if (self && self->_shown())
            self->_setPersistentMessage(error);
    };
    m_studentsWatch = db.watchStudents(teacherId).listen(
        [self](const std::vector<User> &students) {
            if (!self || !self->_shown())
                return;
            QList<QVariantMap> rows;
            for (const User &student : students)
                rows.append({{QStringLiteral("studentId"), student.id}, {QStringLiteral("name"), student.username}});
            self->m_students->setRecords(std::move(rows));
        },
        onError);
    m_coursesWatch = db.watchCourseVersions(teacherId).listen(
        [self](const std::vector<CourseVersion> &courses) {
            if (!self || !self->_shown())
                return;
            // Kept as records besides the cards: _ownCourse() and later rebuilds read them without
            // another query.
            self->m_courseVersions = courses;
            self->_rebuildCards();
        },
        onError);
    m_assignmentsWatch = db.watchCourseStudentTrees(teacherId).listen(
        [self](const std::vector<CourseStudentTreeInfo> &pairs) {
            if (!self || !self->_shown())
                return;
            QList<QVariantMap> rows;
            // A student can be in several courses and a course has several students, so neither id
            // identifies a row. The key joins both: course 7 with student 12 gives "7/12".
            for (const CourseStudentTreeInfo &pair : pairs)
                rows.append({{QStringLiteral("rowKey"),
                              QStringLiteral("%1/%2").arg(pair.courseVersionId).arg(pair.studentId)},
                             {QStringLiteral("courseVersionId"), pair.courseVersionId},
                             {QStringLiteral("studentId"), pair.studentId},
                             {QStringLiteral("title"),
                              _stripVersionSuffix(pair.courseSubject) + QStringLiteral(" / ") + pair.studentUsername}});
            self->m_assignments->setRecords(std::move(rows));
        },
        onError);
}

// Builds the cards anew from what is cached: m_courseVersions, m_remoteCourses, the upload marks
// and the links in the database. It asks the server nothing, so it can be called after a change in
// one of these sources. Services may be absent; the link lookup and the synchronisation's upload
// marks are then left out.
void TeacherHomePage::_rebuildCards()
{
    AppServices *services = AppContext::services();
    const CourseBundleWork *syncWork = services ? &services->enrollmentSyncService().courseBundleWork() : nullptr;
    AppDatabase *db = services ? &services->database() : nullptr;
    // Which card holds the server link: two cards of one name (the course
    // loaded twice, or installed here for a student beside the teacher's own
    // load) look alike, and only the holder's upload is taken.
    QHash<qint64, qint64> links;
    // Collects the linked courses up front, because linkLine below asks about the other cards too.
    // A missing link is read as 0 and, like other ids below 1, is not entered.
    if (db)
        for (const CourseVersion &course : m_courseVersions)
            if (const qint64 remote = db->getRemoteCourseId(course.id).value_or(0); remote >= 1)
                links.insert(course.id, remote);
    // Words the link line of one card. A course with a link of its own says so; otherwise the
    // holder is sought, first by the server course's id and then by name, and its folder is named.
    // With no holder the line stays empty.
    const auto linkLine = [&](const CourseVersion &course,
                              const std::optional<TeacherCourseSummary> &remote) -> QString {
        if (links.contains(course.id))
            return _text("courseServerLinked");
        std::optional<CourseVersion> holder;
        // The database is asked who holds the id of the matching server course. This can find a
        // holder that is not among the page's own cards.
        if (remote && db)
            if (const std::optional<qint64> id = db->getCourseVersionIdForRemoteCourse(remote->courseId);
                id && *id != course.id)
                holder = db->getCourseVersionById(*id);
        // The name decides when the id led nowhere, for instance while the server's course list
        // has not been read. Of two courses "Algebra" and "algebra_1700000000" with a link on the
        // second, the first card points to the second.
        if (!holder) {
            const QString key = _normalizeCourseName(_stripVersionSuffix(course.subject));
            for (const CourseVersion &other : m_courseVersions)
                if (other.id != course.id && links.contains(other.id)
                    && _normalizeCourseName(_stripVersionSuffix(other.subject)) == key) {
                    holder = other;
                    break;
                }
        }
        if (!holder)
            return {};
        // The holder may have no source folder, or a blank one; a separate text then avoids naming
        // an empty path.
        const QString folder = holder->sourcePath.value_or(QString()).trimmed();
        return folder.isEmpty() ? _text("courseServerLinkedElsewhereNoFolder")
                                : _text("courseServerLinkedElsewhere").arg(QDir::toNativeSeparators(folder));
    };
    QList<QVariantMap> rows;
    rows.reserve(qsizetype(m_courseVersions.size()));
    for (const CourseVersion &course : m_courseVersions) {
        // Matched by name, not by link, so unlinked copies of a course also show the server's
        // labels and approval. Without a match the labels fall back to the "none" text and the
        // approval line is empty.
        const std::optional<TeacherCourseSummary> remote = _findRemoteCourse(course.subject);
        QStringList labelNames;
        if (remote)
            for (const SubjectLabelSummary &label : remote->subjectLabels)
                labelNames << label.name;
        const QString labels = labelNames.isEmpty() ? _text("noSubjectLabels") : labelNames.join(QStringLiteral(", "));
        const QString approval = remote && !remote->approvalStatus.isEmpty()
                                     ? _text("approvalPrefix") + remote->approvalStatus
                                     : QString();
        // Two sources mark a card as busy: the page's own uploads and the bundle work of a
        // synchronisation. Either one also disables the upload button through uploadEnabled.
        const bool uploading = m_uploading.contains(course.id) || (syncWork && syncWork->contains(course.id));
        // A blank path counts as no folder. The folder line below relies on this test when it
        // dereferences sourcePath.
        const bool hasFolder = !course.sourcePath.value_or(QString()).trimmed().isEmpty();
        rows.append({
            {QStringLiteral("courseVersionId"), course.id},
            {QStringLiteral("title"), _stripVersionSuffix(course.subject)},
            {QStringLiteral("labelsLine"), _text("labelsPrefix") + labels},
            {QStringLiteral("approvalLine"), approval},
            // A synchronisation may have loaded the server's version into a
            // downloaded folder: the card tells which folder is the course's.
            {QStringLiteral("folderLine"),
             hasFolder ? _text("courseFolderPrefix") + QDir::toNativeSeparators(course.sourcePath->trimmed())
                       : QString()},
            {QStringLiteral("linkLine"), linkLine(course, remote)},
            {QStringLiteral("uploading"), uploading},
            {QStringLiteral("uploadEnabled"), hasFolder && !uploading},
        });
    }
    m_courses->setRecords(std::move(rows));
}

// ---- course-name matching ------------------------------------------------------

QString TeacherHomePage::_stripVersionSuffix(const QString &name)
{
    // Matches an underscore and at least ten digits at the very end: "Algebra_1700000000" becomes
    // "Algebra", while "Algebra_2024" keeps its number. The name is trimmed first, as trailing
    // blanks would hide the suffix from the end anchor.
    static const QRegularExpression versionSuffix(QStringLiteral("_(\\d{10,})$"));
    QString stripped = name.trimmed();
    stripped.remove(versionSuffix);
    return stripped;
}

// Makes names comparable, not presentable: "  Linear   ALGEBRA " becomes "linear algebra". Inner
// runs of space shrink to one, outer ones go.
QString TeacherHomePage::_normalizeCourseName(const QString &name)
{
    // Every Unicode space counts, as in the enrolment synchronisation.
    return name.toLower().simplified();
}

// Both names lose their version suffix and are normalised before the comparison. If several server
// courses share a name, the first in the server's order is returned. An empty m_remoteCourses, as
// before the first refresh, gives nullopt.
std::optional<TeacherCourseSummary> TeacherHomePage::_findRemoteCourse(const QString &courseName) const
{
    const QString key = _normalizeCourseName(_stripVersionSuffix(courseName));
    for (const TeacherCourseSummary &course : m_remoteCourses)
        if (_normalizeCourseName(_stripVersionSuffix(course.subject)) == key)
            return course;
    return std::nullopt;
}

// ---- page state ----------------------------------------------------------------

void TeacherHomePage::_setSyncState(const QString &text, bool shown)
{
    if (!_shown())
        return;
    m_overlayText = text;
    m_overlayVisible = shown;
    emit stateChanged();
}

// Shows a message in place of the current one. An error stays until another message replaces it; a
// notice is cleared by a one-shot timer or by userActed(). An empty text clears the line and
// starts no timer.
void TeacherHomePage::_setPersistentMessage(const QString &text, bool isError)
{
    if (!_shown())
        return;
    m_message = text;
    m_messageIsError = isError;
    // The former message's timer must go first, or it would clear the new message before its time,
    // even an error.
    m_messageTimer.reset();
    if (!isError && !text.isEmpty())
        // The spent timer stays until the next message: a timer is not
        // dropped from inside its own call.
        m_messageTimer = m_timers.start(kTransientMessageTime, false, [this] {
            if (!_shown())
                return;
            m_message.clear();
            emit stateChanged();
        });
    emit stateChanged();
}

// Called at the start of the page's actions. It takes away a notice the teacher has moved past,
// but leaves an error to be read and copied.
void TeacherHomePage::userActed()
{
    if (!m_messageIsError && !m_message.isEmpty())
        _setPersistentMessage({});
}

void TeacherHomePage::copyMessage()
{
    if (m_message.isEmpty())
        return;
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(m_message);
    if (_shown())
        SnackBarHost::instance().show(_text("copiedToClipboard"));
}

void TeacherHomePage::answerDialog(const QVariant &value) { m_dialog->answer(value); }

// ---- navigation ------------------------------------------------------------------

bool TeacherHomePage::hasPage(const QString &name) const
{
    // Asks the compiled-in resources whether the page's QML file exists, so the answer is fixed
    // for a given build.
    return QFile::exists(QStringLiteral(":/qt/qml/Brightlore/pages/%1.qml").arg(name));
}

void TeacherHomePage::openMarketplace()
{
    userActed();
    PageNavigator::instance().pushNamed(QStringLiteral("MarketplacePage"), {}, _text("marketplace"));
}

void TeacherHomePage::openLoadCourse()
{
    userActed();
    const std::optional<User> teacher = _teacher();
    if (!teacher)
        return;
    PageNavigator::instance().pushNamed(QStringLiteral("CourseVersionPage"),
                                        {{QStringLiteral("teacherId"), teacher->id}}, _text("loadCourseTitle"));
}

void TeacherHomePage::openEnrollmentRequests()
{
    userActed();
    if (!_teacher())
        return;
    // The requests page reads the signed-in teacher itself.
    PageNavigator::instance().pushNamed(QStringLiteral("TeacherEnrollmentRequestsPage"), {},
                                        _text("enrollmentRequestsButton"));
}

void TeacherHomePage::openPromptSettings()
{
    userActed();
    const std::optional<User> teacher = _teacher();
    if (!teacher)
        return;
    PageNavigator::instance().pushNamed(QStringLiteral("PromptSettingsPage"),
                                        {{QStringLiteral("teacherId"), teacher->id}}, _text("promptSettingsButton"));
}

void TeacherHomePage::openSubjectAdmin()
{
    userActed();
    PageNavigator::instance().pushNamed(QStringLiteral("SubjectAdminPage"), {}, _text("subjectAdminButton"));
}

void TeacherHomePage::openStudentSessions(qint64 studentId)
{
    userActed();
    // The student must be in the watched list, which also supplies the page title. An id that is
    // not there opens nothing.
    for (const QVariantMap &row : m_students->records())
        if (row.value(QStringLiteral("studentId")).toLongLong() == studentId) {
            PageNavigator::instance().pushNamed(QStringLiteral("StudentSessionsPage"),
                                                {{QStringLiteral("studentId"), studentId}},
                                                row.value(QStringLiteral("name")).toString());
            return;
        }
}

void TeacherHomePage::openAssignment(qint64 courseVersionId, qint64 studentId)
{
    userActed();
    // The course is checked against the teacher's own before the student is read. Unlike
    // openStudentSessions(), the name comes from the database, and the course goes along as the
    // initial filter.
    if (!_ownCourse(courseVersionId))
        return;
    AppServices *services = AppContext::services();
    if (!services)
        return;
    const std::optional<User> student = services->database().getUserById(studentId);
    if (!student || !_shown())
        return;
    PageNavigator::instance().pushNamed(QStringLiteral("StudentSessionsPage"),
                                        {{QStringLiteral("studentId"), student->id},
                                         {QStringLiteral("initialCourseVersionId"), courseVersionId}},
                                        student->username);
}

void TeacherHomePage::openAssignmentTree(qint64 courseVersionId, qint64 studentId)
{
    userActed();
    const std::optional<CourseVersion> course = _ownCourse(courseVersionId);
    if (!course)
        return;
    PageNavigator::instance().pushNamed(QStringLiteral("SkillTreePage"),
                                        {{QStringLiteral("courseVersionId"), courseVersionId},
                                         {QStringLiteral("studentId"), studentId},
                                         {QStringLiteral("isTeacher"), true}},
                                        _stripVersionSuffix(course->subject));
}

void TeacherHomePage::reloadCourse(qint64 courseVersionId)
{
    userActed();
    // teacherId can be taken from the course: _ownCourse() has matched it with the signed-in
    // teacher. Passing courseVersionId as well tells this call from openLoadCourse(), which sends
    // the teacher alone.
    const std::optional<CourseVersion> course = _ownCourse(courseVersionId);
    if (!course)
        return;
    PageNavigator::instance().pushNamed(QStringLiteral("CourseVersionPage"),
                                        {{QStringLiteral("teacherId"), course->teacherId},
                                         {QStringLiteral("courseVersionId"), courseVersionId}},
                                        _text("loadCourseTitle"));
}

void TeacherHomePage::openBundleVersions(qint64 courseVersionId)
{
    userActed();
    if (_ownCourse(courseVersionId))
        m_courseActions->openBundleVersions(courseVersionId);
}

void TeacherHomePage::deleteCourse(qint64 courseVersionId)
{
    userActed();
    // The deletion with its confirmation belongs to the course actions.
    if (_ownCourse(courseVersionId))
        emit courseActionRequested(QStringLiteral("delete"), courseVersionId);
}

void TeacherHomePage::editSubjectLabels(qint64 courseVersionId)
{
    userActed();
    // As for the deletion: the label dialog belongs to the course actions.
    if (_ownCourse(courseVersionId))
        emit courseActionRequested(QStringLiteral("subjectLabels"), courseVersionId);
}

void TeacherHomePage::uploadCourse(qint64 courseVersionId)
{
    userActed();
    const std::optional<User> teacher = _teacher();
    const std::optional<CourseVersion> course = _ownCourse(courseVersionId);
    if (!teacher || !course)
        return;
    // Runs unawaited. Teacher and course are passed as the records found now, and an exception
    // ends as a message on the page through the schedule's sink.
    _runGuarded(_uploadCourseToMarketplace(*teacher, *course));
}

// ---- marketplace state and sync cycles ---------------------------------------------

void TeacherHomePage::start()
{
    // One task after the first frame, however often this is called.
    if (m_started)
        return;
    // Set before the task starts, because a coroutine runs at once up to its first wait and a call
    // coming back here must already find it.
    m_started = true;
    _runGuarded(startCycles());
}

void TeacherHomePage::startAfterFirstFrame(QQuickItem *item)
{
    m_schedule.startAfterFirstFrame(item, [this] { start(); });
}

// The marketplace state comes first, so labels and approvals need not wait for a whole cycle. The
// timer starts after the first cycle has ended, so its interval is counted from there. The page is
// checked after each wait, and if it is no longer shown the later steps are dropped.
QCoro::Task<> TeacherHomePage::startCycles()
{
    QPointer<TeacherHomePage> self(this);
    co_await _refreshMarketplaceState();
    if (!self || !self->_shown())
        co_return;
    co_await _startSync();
    if (self && self->_shown())
        _startAutoSync();
}

QCoro::Task<> TeacherHomePage::_refreshMarketplaceState()
{
    // The client stays alive for the calls even if the page goes.
    const std::shared_ptr<MarketplaceApiService> api = m_marketplaceApi;
    if (!api || !_teacher())
        co_return;
    QPointer<TeacherHomePage> self(this);
    // Filled by the two calls and moved into the page together: if the second call fails, the
    // first answer is dropped and both cached lists stay as a matching pair.
    std::optional<QList<TeacherCourseSummary>> courses;
    std::optional<QList<SubjectLabelSummary>> labels;
    try {
        courses = co_await api->listTeacherCourses();
        labels = co_await api->listSubjectLabels();
    } catch (const std::exception &) {
        co_return; // the cached state stays; nothing is shown
    }
    if (!self || !self->_shown())
        co_return;
    // Both optionals hold a value here, since a failure of either call has returned above. Cards
    // are rebuilt once, after the second list is in place.
    m_remoteCourses = std::move(*courses);
    m_subjectLabels = std::move(*labels);
    _rebuildCards();
}

QCoro::Task<> TeacherHomePage::_startSync() { return m_schedule.runFirstCycle(); }

void TeacherHomePage::_startAutoSync() { m_schedule.repeat(); }

// One cycle: enrolments, then sessions, then a marketplace refresh if both went well, then the
// announcement to other pages. A failure in either run is remembered and shown at the end, so the
// second run is still tried.
QCoro::Task<> TeacherHomePage::_runSyncCycle(bool foreground)
{
    // A timer tick that comes while a cycle is still running is skipped, not queued; the next tick
    // tries again.
    if (!_shown() || m_cycleRunning)
        co_return;
    QPointer<TeacherHomePage> self(this);
    // Captures the weak pointer by reference. That is sound because both live in this coroutine's
    // frame, which outlasts the page if need be.
    const auto shown = [&self] { return self && self->_shown(); };
    m_cycleRunning = true;
    // The overlay belongs to the foreground cycle. A background one passes an empty text and
    // false, so it works without covering the page.
    _setSyncState(foreground ? _text("teacherSyncingEnrollments") : QString(), foreground);

    // Copied once, so both runs work for the same user even if somebody else signs in during the
    // first.
    const std::optional<User> user = m_auth ? m_auth->currentUser() : std::nullopt;
    if (!user) {
        _setSyncState(QString(), false);
        m_cycleRunning = false;
        emit stateChanged();
        co_return;
    }

    // The session run goes ahead after a failed enrolment run: one course
    // that fails every time must not keep the students' work away.
    std::optional<QString> failure;
    try {
        // A copy held in the coroutine frame: the page's member may be destroyed during the wait,
        // and a stored closure has to live as long as the coroutine it started.
        const EnrollmentSyncRun enrollmentRun = m_enrollmentSyncRun;
        co_await enrollmentRun(*user, foreground);
    } catch (const std::exception &e) {
        failure = describeError(e);
    }
    if (shown())
        _setSyncState(foreground ? _text("teacherSyncingSessions") : QString(), foreground);
    try {
        AppServices *services = AppContext::services();
        if (!services)
            throw StateError(QStringLiteral("Services are not ready."));
        // Called whether or not the page is still there: it needs the copied user and the
        // services, not the page's members.
        co_await services->sessionSyncService().syncIfReady(*user);
    } catch (const std::exception &e) {
        // The first failure is the one reported. If enrolments fail with A and sessions with B,
        // the message carries A.
        if (!failure)
            failure = describeError(e);
    }
    // After a failure the cached labels and approvals are left as they are until a later cycle
    // succeeds.
    if (!failure && shown())
        co_await _refreshMarketplaceState();
    // Open pages that show what a cycle may have changed read it again.
    if (AppServices *services = AppContext::services())
        services->syncCycleEvents().announceFinished(!failure);
    if (!shown())
        co_return;
    if (failure)
        _setPersistentMessage(_text("sessionSyncFailed") + *failure);
    _setSyncState(QString(), false);
    // Released last, after the refresh and the announcement, so a tick during either does not
    // start a second cycle.
    m_cycleRunning = false;
    emit stateChanged();
}
