/*
 * Runs a student's home page: it keeps a live list of assigned courses with progress, syncs
 * enrollments and sessions in repeated cycles, sends quit requests and takes a fresh server copy
 * on request. Database watches feed the tiles, and _rebuildRows joins these with the remote
 * enrollment maps into the rows of the list model. The long operations are coroutines that test
 * after a suspension whether the page still exists and is shown. A sync cycle and a server copy
 * share m_cycleRunning, so one does not start while the other runs. Questions to the user go out
 * through _askDialog and come back through answerDialog.
 */
#include "ui/pages/student_home_page.h"
#include "models/user_roles.h"

#include "app/app_context.h"
#include "app/page_navigator.h"
#include "core/errors.h"
#include "core/worker_thread.h"
#include "db/app_database.h"
#include "l10n/app_localizations.h"
#include "models/skill_tree.h"
#include "platform/timer_source.h"
#include "services/shell/app_services.h"
#include "services/shell/backup_service.h"
#include "services/sync/enrollment_sync_service.h"
#include "services/bundles/marketplace_api_service.h"
#include "services/sync/session_sync_service.h"
#include "state/auth_controller.h"
#include "ui/models/record_list_model.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQuickItem>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace {
} // namespace

StudentHomePage::StudentHomePage(QObject *parent) : StudentHomePage(TimerSource::system(), parent) {}

StudentHomePage::StudentHomePage(TimerSource &timers, QObject *parent)
    : SignedInPage(parent), m_schedule(this, timers, kSyncInterval),
      m_courses(new RecordListModel({"courseVersionId", "title", "percent", "openable", "note", "quitPending",
                                     "quitSending", "canQuit"},
                                    "courseVersionId", this))
{
    // Without services at construction m_marketplaceApi stays null. The methods that need it test
    // for that and report that services are not ready.
    if (AppServices *services = AppContext::services())
        m_marketplaceApi =
            std::make_shared<MarketplaceApiService>(services->secureStorage(), services->backendBaseUrl());
    // The schedule decides when a cycle runs and whether it is a foreground one; that flag becomes
    // showOverlay in _runSyncCycle. Errors that reach the schedule end up as the page's message.
    m_schedule.setCycle([this](bool foreground) { return _runSyncCycle(foreground); },
                        [this](const QString &error) {
                            if (_shown())
                                _setPersistentMessage(error);
                        });
    // The signal covers later changes of user, the direct call the user who is already signed in
    // when the page is made.
    connect(this, &SignedInPage::userChanged, this, &StudentHomePage::_watchCourses);
    _watchCourses();
}

StudentHomePage::~StudentHomePage()
{
    // Work still under way finishes without touching the page; a dialog that
    // is still open counts as closed.
    m_disposed = true;
    m_schedule.stop();
    // This wakes a coroutine waiting in _askDialog, so it has to come after m_disposed is set: the
    // woken code must find the page already on its way out.
    emit dialogAnswered();
}

AppLocalizations *StudentHomePage::l10n() const { return AppContext::l10n(); }

// Without localizations the key itself is returned, so a caller always gets some text to show.
QString StudentHomePage::_text(const char *key) const
{
    const QString name = QString::fromLatin1(key);
    AppLocalizations *l = AppContext::l10n();
    return l ? l->text(name) : name;
}

std::optional<User> StudentHomePage::_user() const
{
    if (!m_auth)
        return std::nullopt;
    return m_auth->currentUser();
}

void StudentHomePage::_runGuarded(QCoro::Task<> task) { m_schedule.runGuarded(std::move(task)); }

// ---- course list -------------------------------------------------------------

void StudentHomePage::_watchCourses()
{
    // User id 0 stands for nobody signed in. The same user with a live watch needs nothing new,
    // but the same user without one, as when services were absent at the last call, goes on and
    // tries again.
    const std::optional<User> user = _user();
    const qint64 userId = user ? user->id : 0;
    if (userId == m_watchedUserId && (m_coursesWatch || userId == 0))
        return;
    m_watchedUserId = userId;
    // The old watch ends and the rows are emptied before the new user's courses arrive, so the
    // previous user's list is not left on show in between.
    m_coursesWatch.reset();
    m_tiles.clear();
    _rebuildRows();
    AppServices *services = AppContext::services();
    if (!services || userId == 0)
        return;
    // The listeners reach the page through a guarded pointer and test it on each delivery, because
    // a delivery may find the page gone or no longer shown.
    QPointer<StudentHomePage> self(this);
    m_coursesWatch = services->database().watchAssignedCourses(userId).listen(
        [self](const std::vector<CourseVersion> &courses) {
            if (self && self->_shown())
                self->_adoptCourses(courses);
        },
        [self](const QString &error) {
            if (self && self->_shown())
                self->_setPersistentMessage(error);
        });
}

// Takes a new course list over into tiles, in the order of the list. A course that already has a
// tile keeps it, along with its progress rows and its running subscription; a new course gets a
// tile and a progress watch for m_watchedUserId. Reuse across users cannot happen, because
// _watchCourses empties the tiles when the user changes.
void StudentHomePage::_adoptCourses(const std::vector<CourseVersion> &courses)
{
    AppServices *services = AppContext::services();
    std::vector<std::unique_ptr<Tile>> tiles;
    tiles.reserve(courses.size());
    for (const CourseVersion &course : courses) {
        std::unique_ptr<Tile> tile;
        for (auto &old : m_tiles)
            if (old && old->course.id == course.id) {
                // Moving the tile out leaves a null in the old list, which is why the search tests
                // each pointer before reading its course.
                tile = std::move(old);
                break;
            }
        if (tile) {
            // The leaf ids depend on the outline text alone, so the outline is parsed again only
            // when that text differs. The comparison has to come before the course is overwritten
            // below, or it would never see a difference.
            if (tile->course.textbookText != course.textbookText)
                tile->leafIds = _computeLeafIds(course.textbookText);
            tile->course = course;
        } else {
            tile = std::make_unique<Tile>();
            tile->course = course;
            tile->leafIds = _computeLeafIds(course.textbookText);
            if (services) {
                QPointer<StudentHomePage> self(this);
                // The pointer stays valid while the owning unique_ptr is moved between lists,
                // since the tile itself keeps its place on the heap.
                Tile *raw = tile.get();
                // The tile owns the subscription, so the listener never
                // outlives the tile it writes to.
                tile->progressWatch = services->database()
                                          .watchProgressForCourse(m_watchedUserId, course.id)
                                          .listen([self, raw](const std::vector<ProgressEntry> &rows) {
                                              if (!self || !self->_shown())
                                                  return;
                                              raw->progress = rows;
                                              self->_rebuildRows();
                                          });
            }
        }
        tiles.push_back(std::move(tile));
    }
    // Tiles that no course claimed are still in the old list and are destroyed by this assignment,
    // together with their progress subscriptions.
    m_tiles = std::move(tiles);
    // A quit request still "waiting for approval" for a course the sync has
    // taken away was approved: the message no longer says how things stand.
    if (m_messageQuitVersionId != 0
        && std::none_of(courses.begin(), courses.end(),
                        [this](const CourseVersion &c) { return c.id == m_messageQuitVersionId; }))
        _setPersistentMessage(QString(), false);
    _rebuildRows();
}

// Turns a sync error into the text for the page. Two known errors carry a remote course id, which
// is traced back through m_remoteCourseIdByVersion to the tile's display name.
QString StudentHomePage::_syncFailureText(const QString &failure) const
{
    // The course-key refusal reads as what happened to which course and
    // that nothing here was lost; any other failure follows the prefix as it came.
    static const QRegularExpression keys(
        QStringLiteral("^(?:Bad state: )?Course keys do not match for course (\\d+)\\.$"));
    static const QRegularExpression noTeacherKey(
        QStringLiteral("^(?:Bad state: )?The teacher of course (\\d+) has no encryption key yet\\.$"));
    // Both patterns hold the course number in their first group, so the code below serves either
    // match; the key of the text is then chosen by which one matched. Trimming first lets the
    // anchored patterns match despite surrounding whitespace.
    const auto missing = noTeacherKey.match(failure.trimmed());
    const auto m = missing.hasMatch() ? missing : keys.match(failure.trimmed());
    if (m.hasMatch()) {
        const qint64 remoteId = m.captured(1).toLongLong();
        QString course;
        for (const auto &tile : m_tiles) {
            const auto remote = m_remoteCourseIdByVersion.constFind(tile->course.id);
            if (remote != m_remoteCourseIdByVersion.constEnd() && *remote == remoteId) {
                course = _displayCourseName(tile->course.subject);
                break;
            }
        }
        // The name is not found while the map has not been filled by
        // _refreshRemoteEnrollmentState, or when the course has no tile here. The message then
        // names the course by its remote number.
        if (course.isEmpty())
            course = _text("syncCourseNumbered").arg(remoteId);
        return _text("sessionSyncFailed")
               + _text(missing.hasMatch() ? "syncTeacherKeyMissing" : "syncCourseKeysMismatch").arg(course);
    }
    AppLocalizations *l = AppContext::l10n();
    return _text("sessionSyncFailed") + (l ? l->message(failure) : failure);
}

// Builds the whole row list anew from the tiles and the enrollment state, so whoever changes one
// of these calls it afterwards. The keys differ: tiles and m_sendingQuitVersionIds use the local
// course version id, while pending quits and enrollments use the remote course id. A version
// without a remote id therefore shows neither a pending quit nor a way to quit.
void StudentHomePage::_rebuildRows()
{
    QList<QVariantMap> rows;
    rows.reserve(qsizetype(m_tiles.size()));
    for (const auto &tile : m_tiles) {
        const qint64 id = tile->course.id;
        const auto remote = m_remoteCourseIdByVersion.constFind(id);
        const bool mapped = remote != m_remoteCourseIdByVersion.constEnd();
        const bool quitPending = mapped && m_pendingQuitCourseIds.contains(*remote);
        const bool quitSending = m_sendingQuitVersionIds.contains(id);
        const bool canQuit = mapped && m_enrollmentByCourse.contains(*remote);
        rows.append(QVariantMap{
            {QStringLiteral("courseVersionId"), id},
            {QStringLiteral("title"), _displayCourseName(tile->course.subject)},
            {QStringLiteral("percent"), _calculateProgressPercent(tile->progress, tile->leafIds)},
            {QStringLiteral("openable"), _openable(*tile)},
            {QStringLiteral("quitPending"), quitPending},
            {QStringLiteral("quitSending"), quitSending},
            {QStringLiteral("canQuit"), canQuit},
        });
    }
    m_courses->setRecords(std::move(rows));
}

// A missing source path and one of nothing but whitespace both count as none. The row's "openable"
// value and openCourse use this same test, so a call for a row marked as not openable does
// nothing.
bool StudentHomePage::_openable(const Tile &tile)
{
    return !tile.course.sourcePath.value_or(QString()).trimmed().isEmpty();
}

// Collects the ids that progress is measured against: nodes without children that are not
// placeholders. An outline that cannot be parsed gives an empty set, which
// _calculateProgressPercent shows as 0 percent.
QSet<QString> StudentHomePage::_computeLeafIds(const QString &outline)
{
    QSet<QString> leaves;
    try {
        const SkillTreeParseResult result = SkillTreeParser().parse(outline);
        for (const SkillNodePtr &node : result.nodes)
            if (node && !node->isPlaceholder && node->children.isEmpty())
                leaves.insert(node->id);
    } catch (const std::exception &) {
        return {};
    }
    return leaves;
}

// Averages the lit percentages over all leaves, so a leaf without a row counts as 0, and rows for
// keys that are not leaves are skipped. With four leaves and rows of 100 and 50 the sum is 150 out
// of 400, which is 37.5 and rounds to 38. The early return for no leaves also avoids a division by
// zero.
int StudentHomePage::_calculateProgressPercent(const std::vector<ProgressEntry> &rows, const QSet<QString> &leafIds)
{
    if (leafIds.isEmpty())
        return 0;
    double sum = 0;
    for (const ProgressEntry &row : rows) {
        if (!leafIds.contains(row.kpKey))
            continue;
        // A row that is lit but has a percentage of 0 counts as fully lit. The clamp keeps a
        // stored value outside 0 to 100 from pushing the total out of range.
        const qint64 value = (row.litPercent == 0 && row.lit) ? 100 : row.litPercent;
        sum += double(std::clamp<qint64>(value, 0, 100));
    }
    return int(std::round(sum / (double(leafIds.size()) * 100.0) * 100.0));
}

// Cuts a trailing underscore followed by ten or more digits: "Algebra_1712345678" is shown as
// "Algebra", while "Algebra_2024" stays as it is. The name is trimmed first so that trailing
// spaces do not hide the suffix from the end anchor.
QString StudentHomePage::_displayCourseName(const QString &name)
{
    static const QRegularExpression versionSuffix(QStringLiteral("_(\\d{10,})$"));
    QString shown = name.trimmed();
    shown.remove(versionSuffix);
    return shown;
}

// Opens the skill tree in its student form. An id that has no tile, for example of a course just
// taken away, is ignored.
void StudentHomePage::openCourse(qint64 courseVersionId)
{
    for (const auto &tile : m_tiles) {
        if (tile->course.id != courseVersionId)
            continue;
        if (!_openable(*tile))
            return;
        PageNavigator::instance().pushNamed(
            QStringLiteral("SkillTreePage"),
            {{QStringLiteral("courseVersionId"), courseVersionId}, {QStringLiteral("isTeacher"), false}},
            _displayCourseName(tile->course.subject));
        return;
    }
}

// ---- page state ----------------------------------------------------------------

void StudentHomePage::_setSyncState(const QString &text, bool overlay)
{
    if (!_shown())
        return;
    m_overlayText = text;
    m_overlayVisible = overlay;
    emit stateChanged();
}

// Each new message forgets which quit request the previous one spoke of. Code that wants a message
// tied to a quit must therefore set m_messageQuitVersionId after this call, as _requestQuitCourse
// does; _adoptCourses later uses it to clear the message.
void StudentHomePage::_setPersistentMessage(const QString &text, bool isError)
{
    if (!_shown())
        return;
    m_message = text;
    m_messageIsError = isError;
    m_messageQuitVersionId = 0;
    emit stateChanged();
}

// Shows a dialog and suspends until it is answered. An invalid QVariant comes back when the page
// went away meanwhile, so callers must test the answer's type or value before acting on it. The
// arguments are taken by value because they must outlive the suspension.
QCoro::Task<QVariant> StudentHomePage::_askDialog(QString kind, QString title, QString text)
{
    m_dialogKind = std::move(kind);
    m_dialogTitle = std::move(title);
    m_dialogText = std::move(text);
    m_dialogAnswer = QVariant();
    m_dialogAnswered = false;
    emit dialogChanged();
    QPointer<StudentHomePage> self(this);
    // A listener of dialogChanged may already have answered during the emission above. Waiting
    // then would be for a signal that has gone by, and the coroutine would hang.
    if (!m_dialogAnswered)
        co_await qCoro(this, &StudentHomePage::dialogAnswered);
    if (!self || !self->_shown())
        co_return QVariant();
    m_dialogKind.clear();
    m_dialogTitle.clear();
    m_dialogText.clear();
    emit dialogChanged();
    co_return m_dialogAnswer;
}

// The first answer counts; a second one, or one that comes with no dialog open, is dropped. The
// flag is set before the signal so that the woken coroutine finds both the answer and the flag in
// place.
void StudentHomePage::answerDialog(const QVariant &value)
{
    if (m_dialogKind.isEmpty() || m_dialogAnswered)
        return;
    m_dialogAnswer = value;
    m_dialogAnswered = true;
    emit dialogAnswered();
}

// ---- sync cycles ---------------------------------------------------------------

void StudentHomePage::start() { _runGuarded(startCycles()); }

void StudentHomePage::startAfterFirstFrame(QQuickItem *item)
{
    m_schedule.startAfterFirstFrame(item, [this] { start(); });
}

// The first cycle is awaited to its end before the repeating ones are set up, and they are not set
// up if the page went away in the meantime.
QCoro::Task<> StudentHomePage::startCycles()
{
    QPointer<StudentHomePage> self(this);
    co_await _startSync();
    if (self && self->_shown())
        _startAutoSync();
}

QCoro::Task<> StudentHomePage::_startSync() { return m_schedule.runFirstCycle(); }

void StudentHomePage::_startAutoSync() { m_schedule.repeat(); }

// One cycle: enrollments, then sessions, then the remote enrollment state that the rows show.
// showOverlay decides whether the steps are named on an overlay; a background cycle passes empty
// texts and no overlay. Without a signed-in user the cycle does nothing but set and clear its
// state.
QCoro::Task<> StudentHomePage::_runSyncCycle(bool showOverlay)
{
    if (!_shown() || m_cycleRunning)
        co_return;
    QPointer<StudentHomePage> self(this);
    const auto shown = [&self] { return self && self->_shown(); };
    // Set before the first suspension, so that a second cycle or a server copy asked for while
    // this one waits returns at once.
    m_cycleRunning = true;
    _setSyncState(showOverlay ? _text("syncingEnrollments") : QString(), showOverlay);

    if (const std::optional<User> user = _user()) {
        std::optional<QString> failure;
        try {
            AppServices *services = AppContext::services();
            if (!services)
                throw StateError(QStringLiteral("Services are not ready."));
            co_await services->enrollmentSyncService().syncIfReady(*user, showOverlay);
        } catch (const std::exception &e) {
            failure = describeError(e);
        }
        // A course that fails on every run must not keep sessions and
        // progress from syncing: the session step runs either way, and the
        // first error is the one shown.
        if (shown())
            _setSyncState(showOverlay ? _text("syncingSessions") : QString(), showOverlay);
        try {
            // Services are looked up again for this step, since the earlier pointer dates from
            // before a suspension.
            AppServices *services = AppContext::services();
            if (!services)
                throw StateError(QStringLiteral("Services are not ready."));
            co_await services->sessionSyncService().syncIfReady(*user);
        } catch (const std::exception &e) {
            if (!failure)
                failure = describeError(e);
        }
        if (!shown())
            co_return;
        // The failure is shown before the refresh, whose own failure would replace it. The course
        // name in the text comes from the map as the previous refresh left it.
        if (failure)
            _setPersistentMessage(_syncFailureText(*failure));
        _setSyncState(showOverlay ? _text("refreshingEnrollments") : QString(), showOverlay);
        co_await _refreshRemoteEnrollmentState();
        if (!shown())
            co_return;
    }
    _setSyncState(QString(), false);
    m_cycleRunning = false;
    emit stateChanged();
}

// Fetches enrollments and quit requests for a signed-in student with a positive remote id and
// rebuilds the rows. Errors are caught here and shown as a message, so a caller that awaits this
// goes on normally after a failure and must check for itself whether the data it needs has
// arrived.
QCoro::Task<> StudentHomePage::_refreshRemoteEnrollmentState()
{
    if (!_shown())
        co_return;
    const std::optional<User> user = _user();
    if (!user || user->role != kStudentRole || !user->remoteUserId || *user->remoteUserId <= 0)
        co_return;
    QPointer<StudentHomePage> self(this);
    std::optional<QString> failure;
    try {
        AppServices *services = AppContext::services();
        if (!services || !m_marketplaceApi)
            throw StateError(QStringLiteral("Services are not ready."));
        const std::vector<AssignedRemoteCourseInfo> assigned =
            services->database().getAssignedRemoteCoursesForStudent(user->id);
        // The client stays alive for the call even if the page goes.
        const std::shared_ptr<MarketplaceApiService> api = m_marketplaceApi;
        const QList<EnrollmentSummary> enrollments = co_await api->listEnrollments();
        const QList<StudentQuitRequestSummary> quitRequests = co_await api->listStudentQuitRequests();
        if (!self || !self->_shown())
            co_return;
        // The three collections are built aside and put in place together after both server calls
        // have succeeded. A failure in either call therefore keeps the previous state whole, and
        // the rows never mix old and new data.
        QHash<qint64, qint64> remoteByVersion;
        for (const AssignedRemoteCourseInfo &row : assigned)
            remoteByVersion.insert(row.courseVersionId, row.remoteCourseId);
        QHash<qint64, EnrollmentSummary> enrollmentByCourse;
        for (const EnrollmentSummary &enrollment : enrollments)
            enrollmentByCourse.insert(enrollment.courseId, enrollment);
        QSet<qint64> pending;
        for (const StudentQuitRequestSummary &request : quitRequests)
            if (request.status == QLatin1String("pending"))
                pending.insert(request.courseId);
        m_remoteCourseIdByVersion = std::move(remoteByVersion);
        m_enrollmentByCourse = std::move(enrollmentByCourse);
        m_pendingQuitCourseIds = std::move(pending);
        _rebuildRows();
    } catch (const std::exception &e) {
        failure = describeError(e);
    }
    if (failure && self && self->_shown())
        _setPersistentMessage(_text("enrollmentStateFailed") + *failure);
}

// ---- quit request --------------------------------------------------------------

void StudentHomePage::requestQuit(qint64 courseVersionId)
{
    for (const auto &tile : m_tiles)
        if (tile->course.id == courseVersionId) {
            _runGuarded(_requestQuitCourse(tile->course));
            return;
        }
}

// Takes a quit request from its checks through the reason dialog to the server. The course is a
// copy because the tile it came from can be replaced or destroyed while the coroutine waits.
QCoro::Task<> StudentHomePage::_requestQuitCourse(CourseVersion course)
{
    const qint64 versionId = course.id;
    if (m_sendingQuitVersionIds.contains(versionId))
        co_return;
    const std::optional<User> user = _user();
    if (!user) {
        _setPersistentMessage(_text("notLoggedIn"));
        co_return;
    }
    QPointer<StudentHomePage> self(this);
    const auto shown = [&self] { return self && self->_shown(); };

    std::optional<qint64> remoteCourseId;
    // The map from the last refresh is asked first and the local database second, so a course can
    // be quit before any refresh has succeeded. No id, or one below 1, means that the course is
    // not linked to the server.
    if (const auto mapped = m_remoteCourseIdByVersion.constFind(versionId);
        mapped != m_remoteCourseIdByVersion.constEnd())
        remoteCourseId = *mapped;
    else if (AppServices *services = AppContext::services())
        remoteCourseId = services->database().getRemoteCourseId(versionId);
    if (!remoteCourseId || *remoteCourseId < 1) {
        _setPersistentMessage(_text("quitNotLinked"));
        co_return;
    }
    if (m_pendingQuitCourseIds.contains(*remoteCourseId)) {
        _setPersistentMessage(_text("quitAlreadyPending").arg(course.subject), false);
        co_return;
    }
    // An enrollment that is not known yet gets one refresh before the request is given up. The
    // refresh reports its own errors, so the lookup below decides whether it helped.
    if (!m_enrollmentByCourse.contains(*remoteCourseId)) {
        co_await _refreshRemoteEnrollmentState();
        if (!shown())
            co_return;
    }
    const auto enrollment = m_enrollmentByCourse.constFind(*remoteCourseId);
    if (enrollment == m_enrollmentByCourse.constEnd() || enrollment->enrollmentId <= 0) {
        _setPersistentMessage(_text("quitNoEnrollment").arg(course.subject));
        co_return;
    }
    // The id is copied out before the dialog is awaited: a sync cycle during the wait replaces
    // m_enrollmentByCourse, which would leave the iterator dangling.
    const qint64 enrollmentId = enrollment->enrollmentId;

    const QVariant answer = co_await _askDialog(QStringLiteral("quit"), _text("quitDialogTitle") + course.subject);
    // Only a string answer goes on to be sent, and an empty string is accepted as a reason. Any
    // other type, including the invalid value of a page that went away, ends the request without a
    // message.
    if (!shown() || answer.typeId() != QMetaType::QString)
        co_return;
    const QString reason = answer.toString();

    // The row shows the request as being sent from here until the id is removed at the end, which
    // happens after success and failure alike.
    m_sendingQuitVersionIds.insert(versionId);
    _rebuildRows();
    std::optional<QString> failure;
    try {
        const std::shared_ptr<MarketplaceApiService> api = m_marketplaceApi;
        if (!api)
            throw StateError(QStringLiteral("Services are not ready."));
        co_await api->createQuitRequest(enrollmentId, reason);
        if (shown()) {
            _setPersistentMessage(_text("quitSent").arg(course.subject), false);
            // Must follow the message, which resets this field to 0. The refresh after it brings
            // the new request into the pending set, and if that refresh fails its message takes
            // the place of this one.
            m_messageQuitVersionId = versionId;
            co_await _refreshRemoteEnrollmentState();
        }
    } catch (const std::exception &e) {
        failure = describeError(e);
    }
    if (!shown())
        co_return;
    if (failure)
        _setPersistentMessage(_text("quitFailed") + *failure);
    m_sendingQuitVersionIds.remove(versionId);
    _rebuildRows();
}

// ---- server copy ---------------------------------------------------------------

namespace {
// The copies a server copy leaves beside the database: the newest few.
constexpr int kKeptServerCopies = 3;

QString keptServerCopyName(const QString &base, int index)
{
    return index <= 1 ? base : base + u'.' + QString::number(index);
}

// The newest copy takes the plain name, older ones move on to ".2", ".3";
// the oldest beyond the kept few goes, and so do copies of this name that
// earlier versions numbered further. Only names made here are touched.
void makeRoomForServerCopy(const QString &base, int kept)
{
    const QFileInfo info(base);
    // The file name is escaped because its dots would otherwise match any character. At most nine
    // digits are accepted, so the number always fits an int.
    const QRegularExpression numbered(QStringLiteral("^") + QRegularExpression::escape(info.fileName())
                                      + QStringLiteral("\\.(\\d{1,9})$"));
    for (const QString &name : info.dir().entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        const QRegularExpressionMatch match = numbered.match(name);
        if (match.hasMatch() && match.captured(1).toInt() >= kept)
            QFile::remove(info.dir().filePath(name));
    }
    // Works from the highest number down so that each target name is free when it is needed. With
    // kept at 3 and copies under the plain name, ".2", ".3" and ".5", the last two are deleted
    // above, then ".2" becomes ".3" and the plain name becomes ".2", which leaves the plain name
    // free for the new copy.
    for (int index = kept - 1; index >= 1; --index) {
        const QString from = keptServerCopyName(base, index);
        if (!QFileInfo::exists(from))
            continue;
        QFile file(from);
        // QFile::rename does not overwrite, so a ".3" that could not be deleted makes this fail.
        // The exception ends the server copy before anything is pulled, and no kept copy is lost
        // to the new one.
        if (!file.rename(keptServerCopyName(base, index + 1)))
            throw AppException(QStringLiteral("Cannot keep the earlier copy %1: %2").arg(from, file.errorString()));
    }
}
} // namespace

// On the window's thread: where no second connection to the file can be had.
QString StudentHomePage::_saveBeforeServerCopy(AppServices &services)
{
    const QString base = services.database().path() + QStringLiteral(".before-server-copy");
    makeRoomForServerCopy(base, kKeptServerCopies);
    services.backupService().exportTo(base);
    return base;
}

namespace {
// A copy of a large database takes seconds: it is made over a connection of
// its own on a worker thread while the window goes on. Gives its name.
QCoro::Task<QString> saveBeforeServerCopy(AppDatabase::SharedFile file, QString base)
{
    // The lambda captures by value because it runs on another thread and must not depend on the
    // page or its database object.
    auto work = [file, base] {
        makeRoomForServerCopy(base, kKeptServerCopies);
        AppDatabase beside(file);
        BackupService(beside).exportTo(base);
        return base;
    };
    QCoro::Task<QString> saving = WorkerThread::run(std::move(work));
    co_return co_await std::move(saving);
}
} // namespace

void StudentHomePage::takeServerCopy() { _runGuarded(_takeServerCopy()); }

// Replaces the local data by the server's after asking the user. The order matters: ask, save a
// copy if there is local-only data, pull enrollments, then pull sessions. Unlike in _runSyncCycle
// the steps share one try block, so a failure in one keeps the later ones from running.
QCoro::Task<> StudentHomePage::_takeServerCopy()
{
    if (!_shown() || m_cycleRunning)
        co_return;
    const std::optional<User> user = _user();
    if (!user || user->role != kStudentRole)
        co_return;
    QPointer<StudentHomePage> self(this);
    const auto shown = [&self] { return self && self->_shown(); };

    // The question names what the server never had from here: the forced
    // pull deletes it, and a failing sync is when this button is reached for.
    QString question;
    if (AppServices *services = AppContext::services()) {
        const SessionSyncService::LocalOnlyData only = services->sessionSyncService().countLocalOnlyData(*user);
        if (only.any())
            question = _text("serverCopyLocalOnly")
                           .arg(only.sessions)
                           .arg(only.messages)
                           .arg(only.progressRows);
    }
    const QVariant answer = co_await _askDialog(QStringLiteral("serverCopy"), _text("serverCopyTitle"), question);
    // A periodic cycle may have started while the dialog was open; the two
    // never run together.
    if (!shown() || answer != QVariant(true) || m_cycleRunning)
        co_return;

    m_cycleRunning = true;
    _setSyncState(_text("serverCopyEnrollments"), true);
    std::optional<QString> failure;
    QString savedAt;
    try {
        AppServices *services = AppContext::services();
        if (!services)
            throw StateError(QStringLiteral("Services are not ready."));
        // Nothing that exists only here is replaced before the database is
        // saved beside itself; with nothing of the kind no copy is needed.
        if (services->sessionSyncService().countLocalOnlyData(*user).any()) {
            if (const auto file = services->database().fileForWorker()) {
                QCoro::Task<QString> saving =
                    saveBeforeServerCopy(*file, services->database().path() + QStringLiteral(".before-server-copy"));
                savedAt = co_await std::move(saving);
            } else {
                savedAt = _saveBeforeServerCopy(*services);
            }
            // The copy may have taken seconds, so the services are fetched again before they are
            // used.
            services = AppContext::services();
            if (!services)
                throw StateError(QStringLiteral("Services are not ready."));
        }
        co_await services->enrollmentSyncService().forcePullFromServer(*user);
        if (shown())
            _setSyncState(_text("serverCopySessions"), true);
        services = AppContext::services();
        if (!services)
            throw StateError(QStringLiteral("Services are not ready."));
        co_await services->sessionSyncService().forcePullFromServer(*user);
        if (shown()) {
            // The refresh comes before the closing message, so a refresh error does not hide that
            // the copy is done and where the earlier data was saved.
            co_await _refreshRemoteEnrollmentState();
            if (shown())
                _setPersistentMessage(_text("serverCopyDone")
                                          + (savedAt.isEmpty() ? QString() : u' ' + _text("serverCopySavedAt").arg(savedAt)),
                                      false);
        }
    } catch (const std::exception &e) {
        failure = describeError(e);
    }
    if (!shown())
        co_return;
    // savedAt is filled as soon as the saving has succeeded, so a pull that fails afterwards still
    // tells the user where the saved copy is.
    if (failure)
        _setPersistentMessage(_text("serverCopyFailed") + *failure
                              + (savedAt.isEmpty() ? QString() : u' ' + _text("serverCopySavedAt").arg(savedAt)));
    _setSyncState(QString(), false);
    m_cycleRunning = false;
    emit stateChanged();
}
