/*
 * Drives the marketplace page: it loads the catalogue, sends enrolment and quit requests, and
 * installs course bundles, while MarketplaceCatalog holds what is displayed. User actions start
 * coroutines through _runGuarded, which turns an uncaught error into the page message. Each flow
 * keeps a QPointer to the page and its own hold on the client, and after a wait checks that the
 * page is still there before touching it. m_loadGeneration lets a newer load overrule older
 * answers. Requests first wait for an answer through _askDialog, then send, set the message and
 * load again.
 */
#include "ui/pages/marketplace_page.h"

#include "app/app_context.h"
#include "app/snack_bar_host.h"
#include "core/errors.h"
#include "l10n/app_localizations.h"
#include "services/shell/app_services.h"
#include "services/bundles/course_bundle_install.h"
#include "services/bundles/course_bundle_service.h"
#include "services/bundles/course_install_marks.h"
#include "services/tutoring/course_service.h"
#include "services/bundles/marketplace_api_service.h"
#include "services/bundles/remote_teacher_identity_service.h"
#include "services/shell/secure_storage_service.h"
#include "state/auth_controller.h"
#include "ui/pages/marketplace_catalog.h"
#include "ui/pages/marketplace_client.h"

#include <QCoro/QCoroSignal>

#include <QClipboard>
#include <QGuiApplication>

#include <nlohmann/json.hpp>

MarketplacePage::MarketplacePage(QObject *parent) : MarketplacePage(AppContext::services(), AppContext::auth(), parent)
{
}

MarketplacePage::MarketplacePage(AppServices *services, AuthController *auth, QObject *parent)
    : QObject(parent), m_services(services), m_auth(auth), m_catalog(new MarketplaceCatalog(this))
{
    // Without services the client stays null; _load then reports that as a load failure.
    ensureMarketplaceApi(m_api, m_services);
    if (AppLocalizations *l10n = AppContext::l10n())
        connect(l10n, &AppLocalizations::languageChanged, m_catalog, &MarketplaceCatalog::rebuild);
}

MarketplacePage::~MarketplacePage()
{
    // Work still under way finishes without touching the page; an open
    // dialog counts as cancelled.
    m_disposed = true;
    if (m_dialogReply)
        m_dialogReply->finish(QVariant());
}

QString MarketplacePage::text(const char *key) { return marketplaceText(key); }

QString MarketplacePage::loadErrorText() const
{
    // m_loadError holds only the reason; the lead-in text is added on reading, and an empty reason
    // means no error.
    return m_loadError.isEmpty() ? QString() : text("marketplaceLoadFailed") + m_loadError;
}

bool MarketplacePage::isStudent() const { return m_catalog->isStudent(); }

bool MarketplacePage::isDownloading(qint64 courseId) const { return m_catalog->isDownloading(courseId); }

QVariantList MarketplacePage::downloadingCourseIds() const
{
    QVariantList ids;
    for (const qint64 id : m_catalog->downloadingIds())
        ids << id;
    return ids;
}

void MarketplacePage::_setEnrollments(const QList<EnrollmentSummary> &enrollments)
{
    // Keyed by course id; if a course occurs twice, the later enrolment replaces the earlier one.
    QHash<qint64, EnrollmentSummary> byCourse;
    for (const EnrollmentSummary &e : enrollments)
        byCourse.insert(e.courseId, e);
    m_catalog->setEnrollments(std::move(byCourse));
}

const QHash<qint64, EnrollmentSummary> &MarketplacePage::_enrollmentsByCourseId() const
{
    return m_catalog->enrollmentsByCourseId();
}

void MarketplacePage::_setPersistentMessage(const QString &text, bool isError)
{
    if (!_shown())
        return;
    m_message = text;
    m_messageIsError = !text.isEmpty() && isError;
    // Every new message loses its link to a request or quit. A caller that wants the message
    // dropped later must set m_messageAbout and m_messageSubject after this call, not before. An
    // empty text clears the card and never counts as an error.
    m_messageAbout = MessageAbout::Nothing;
    emit persistentMessageChanged();
}

void MarketplacePage::copyText(const QString &text)
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
    // The class name is needed because the parameter called text hides the method.
    SnackBarHost::instance().show(MarketplacePage::text("marketplaceCopied"));
}

std::optional<User> MarketplacePage::_student() const
{
    // Gives a copy of the user, or nothing when signed out or in another role. Flows ask again
    // after a dialog, since the account may have changed while it was open.
    if (!m_auth || !m_auth->currentUser() || m_auth->currentUser()->role != QLatin1String("student"))
        return std::nullopt;
    return m_auth->currentUser();
}

// QCoro tasks start running at once, so the work is already under way when it arrives here; its
// exception is kept in the task and thrown at the co_await. The lambda takes the page and the task
// as parameters, not captures, because parameters are moved into the coroutine's frame while
// captures would go with the temporary lambda at the first suspension.
void MarketplacePage::_runGuarded(QCoro::Task<> task)
{
    // Nothing that fails on this page may end the program: what a step does
    // not catch itself shows on the message card.
    [](QPointer<MarketplacePage> self, QCoro::Task<> work) -> QCoro::Task<> {
        try {
            co_await std::move(work);
        } catch (const std::exception &e) {
            if (self)
                self->_setPersistentMessage(describeError(e), true);
        }
    }(QPointer<MarketplacePage>(this), std::move(task));
}

// ---- load ------------------------------------------------------------------------

void MarketplacePage::reload() { _runGuarded(_load()); }

QCoro::Task<> MarketplacePage::_load()
{
    QPointer<MarketplacePage> self(this);
    // Only the newest load may set the page: an older answer landing late
    // would bring back a state that a later load already replaced.
    const quint64 generation = ++m_loadGeneration;
    // The page pointer is tested first, since the other two conditions read the page. With two
    // quick reloads numbered 1 and 2, the answers of load 1 find m_loadGeneration at 2 and are
    // dropped; m_loading then stays true until load 2 ends.
    const auto current = [&] { return self && self->_shown() && generation == self->m_loadGeneration; };
    m_loading = true;
    m_loadError.clear();
    emit loadStateChanged();

    const std::optional<User> user = m_auth ? m_auth->currentUser() : std::nullopt;
    const bool student = user && user->role == QLatin1String("student");
    // This copy keeps the client alive through the waits even if the page and its own pointer go
    // away.
    std::shared_ptr<MarketplaceApiService> api = m_api;
    QString failure;
    QList<SubjectLabelSummary> labels;
    QList<CatalogCourse> catalog;
    QList<CatalogCourse> courses;
    QHash<qint64, EnrollmentRequestSummary> requests;
    QHash<qint64, EnrollmentSummary> enrollments;
    QSet<qint64> enrolled;
    try {
        // Thrown rather than returned, so it reaches the common failure path below, which also
        // ends the loading state.
        if (!api)
            throw StateError(QStringLiteral("Services are not ready."));
        labels = co_await api->listSubjectLabels();
        if (!current())
            co_return;
        catalog = co_await api->listCourses();
        if (!current())
            co_return;
        if (student) {
            const QList<EnrollmentSummary> enrollmentList = co_await api->listEnrollments();
            if (!current())
                co_return;
            // What follows in this block fills local values only; the check after the try covers
            // this wait too.
            const QList<EnrollmentRequestSummary> requestList = co_await api->listStudentRequests();
            // Courses the student has joined win over their duplicates, so the tile that stays is
            // the one she is enrolled in.
            QSet<qint64> preferred;
            for (const EnrollmentSummary &e : enrollmentList)
                preferred.insert(e.courseId);
            courses = MarketplaceCatalog::_dedupeCoursesByTeacherAndName(catalog, preferred);
            placeOnKeptCourses(catalog, courses, enrollmentList, requestList, requests, enrollments, enrolled);
        } else {
            courses = MarketplaceCatalog::_dedupeCoursesByTeacherAndName(catalog);
        }
    } catch (const std::exception &e) {
        failure = marketplaceFailureText(e);
        // Below, an empty text means success, so a failure without wording needs a substitute or
        // it would be taken for a good load.
        if (failure.isEmpty())
            failure = QStringLiteral("Request failed.");
    }
    if (!current())
        co_return;
    m_loading = false;
    if (!failure.isEmpty()) {
        // The lists keep what the last good load gave.
        m_loadError = failure;
        emit loadStateChanged();
        co_return;
    }
    // Keeps the dropped duplicates as well: _refreshEnrollmentState needs them to find which kept
    // course an enrolment belongs to. Other roles never refresh, so they store nothing. The move
    // must come after the de-duplication and placement that read the list.
    m_wholeCatalog = student ? std::move(catalog) : QList<CatalogCourse>();
    m_catalog->setLoaded(std::move(courses), std::move(labels), student, std::move(requests), std::move(enrollments),
                         std::move(enrolled));
    emit loadStateChanged();
    // Comes after setLoaded, because it judges the message by the enrolments now in the catalogue.
    _dropStaleMessage();
}

void MarketplacePage::refreshEnrollmentState()
{
    // What the refresh cannot fetch stays as the last load left it; the
    // refresh icon loads everything and shows what failed.
    [](QCoro::Task<> work) -> QCoro::Task<> {
        try {
            co_await std::move(work);
        } catch (const std::exception &) {
        }
    }(_refreshEnrollmentState());
}

QCoro::Task<> MarketplacePage::_refreshEnrollmentState()
{
    // Only a student's tiles show request and enrolment state; a load under
    // way brings it anyway.
    if (m_loading || !m_catalog->isStudent() || !_student())
        co_return;
    QPointer<MarketplacePage> self(this);
    // Read but not raised, so a refresh never makes a running load give way, whereas any load
    // started later makes this answer be dropped.
    const quint64 generation = m_loadGeneration;
    // A load started meanwhile sets the whole page; this answer is older.
    const auto current = [&] { return self && self->_shown() && generation == self->m_loadGeneration; };
    std::shared_ptr<MarketplaceApiService> api = m_api;
    if (!api)
        co_return;
    // Both lists are fetched before anything is set; if the second call fails, the first answer is
    // not shown alone.
    const QList<EnrollmentSummary> enrollmentList = co_await api->listEnrollments();
    if (!current())
        co_return;
    const QList<EnrollmentRequestSummary> requestList = co_await api->listStudentRequests();
    if (!current())
        co_return;
    QHash<qint64, EnrollmentRequestSummary> requests;
    QHash<qint64, EnrollmentSummary> enrollments;
    QSet<qint64> enrolled;
    // The kept courses are those of the last load and are not chosen again here, so the tiles keep
    // their places. An enrolment in a dropped duplicate is counted for the course standing in for
    // it.
    placeOnKeptCourses(m_wholeCatalog, m_catalog->courses(), enrollmentList, requestList, requests, enrollments,
                       enrolled);
    m_catalog->setEnrollmentState(std::move(requests), std::move(enrollments), std::move(enrolled));
    _dropStaleMessage();
}

void MarketplacePage::placeOnKeptCourses(const QList<CatalogCourse> &catalog, const QList<CatalogCourse> &kept,
                                         const QList<EnrollmentSummary> &enrollmentList,
                                         const QList<EnrollmentRequestSummary> &requestList,
                                         QHash<qint64, EnrollmentRequestSummary> &requests,
                                         QHash<qint64, EnrollmentSummary> &enrollments, QSet<qint64> &enrolled)
{
    // Both tables serve the lookup in moved(): from id to course in the whole catalogue, then from
    // that course's key to the kept id.
    QHash<QString, qint64> keptByKey;
    for (const CatalogCourse &c : kept)
        keptByKey.insert(MarketplaceCatalog::_courseUniqKey(c), c.courseId);
    QHash<qint64, CatalogCourse> byId;
    for (const CatalogCourse &c : catalog)
        byId.insert(c.courseId, c);
    // A request or an enrolment of a dropped duplicate counts for the
    // course kept in its place.
    const auto moved = [&](qint64 courseId) {
        // If teacher 7 offers courses 5 and 9, both "Algebra", and 9 was kept, id 5 leads to the
        // key "7:algebra" and so to 9. An id the catalogue does not list stays as it is.
        const auto it = byId.constFind(courseId);
        if (it == byId.constEnd())
            return courseId;
        return keptByKey.value(MarketplaceCatalog::_courseUniqKey(*it), courseId);
    };
    // Several requests may land on one kept course; the last in the list wins. Only the hash key
    // changes, the record keeps its own course id.
    for (const EnrollmentRequestSummary &r : requestList)
        requests.insert(moved(r.courseId), r);
    for (const EnrollmentSummary &e : enrollmentList) {
        const qint64 id = moved(e.courseId);
        enrolled.insert(id);
        // The stored enrolment keeps its own enrollmentId, which is what a quit request sends,
        // even when it is filed under another course's id.
        enrollments.insert(id, e);
    }
}

void MarketplacePage::_dropStaleMessage()
{
    // "Request sent" above a course now joined, or "quit request sent" for
    // an enrolment that has ended, no longer says how things stand.
    bool stale = false;
    // The subject is a course id for a request but an enrolment id for a quit, so the two cases
    // need different lookups.
    if (m_messageAbout == MessageAbout::Request)
        stale = m_catalog->enrollmentsByCourseId().contains(m_messageSubject);
    else if (m_messageAbout == MessageAbout::Quit) {
        // Assumed over until an enrolment with that id turns up; with no enrolments left, the
        // message is dropped.
        stale = true;
        for (const EnrollmentSummary &e : m_catalog->enrollmentsByCourseId())
            stale = stale && e.enrollmentId != m_messageSubject;
    }
    if (stale)
        _setPersistentMessage(QString(), false);
}

// ---- dialogs and requests --------------------------------------------------------

QCoro::Task<QVariant> MarketplacePage::_askDialog(QString kind, QString title)
{
    // Shows a dialog and waits for its reply, which answerDialog delivers. An invalid QVariant
    // means cancelled, which is also the result when the page closes or a newer dialog takes over.
    QPointer<MarketplacePage> self(this);
    // A dialog still open stands for an earlier request: it is cancelled.
    if (m_dialogReply)
        std::exchange(m_dialogReply, nullptr)->finish(QVariant());
    // The local pointer keeps the reply alive during the wait, since answerDialog or a later
    // dialog takes it out of m_dialogReply before finishing it.
    auto reply = std::make_shared<MarketplaceDialogReply>();
    m_dialogReply = reply;
    m_dialogKind = std::move(kind);
    m_dialogTitle = std::move(title);
    emit dialogChanged();
    // An answer given while the dialog was announced is already there.
    if (!reply->done)
        co_await qCoro(reply.get(), &MarketplaceDialogReply::answered);
    if (!self || !self->_shown())
        co_return QVariant();
    co_return reply->answer;
}

void MarketplacePage::answerDialog(const QVariant &value)
{
    if (!m_dialogReply)
        return;
    // The page's dialog state is emptied before the reply is finished: finish() may resume the
    // waiting flow at once, and a dialog opened from there would otherwise be wiped by the lines
    // below. A second answer finds no reply and is ignored.
    const std::shared_ptr<MarketplaceDialogReply> reply = std::exchange(m_dialogReply, nullptr);
    m_dialogKind.clear();
    m_dialogTitle.clear();
    emit dialogChanged();
    reply->finish(value);
}

void MarketplacePage::requestEnrollment(qint64 courseId)
{
    if (const std::optional<CatalogCourse> course = m_catalog->course(courseId))
        _runGuarded(_requestEnrollment(*course));
}

void MarketplacePage::requestQuit(qint64 courseId)
{
    // The accessor returns a reference, so both calls look at the same hash. The flow takes the
    // enrolment by value, since the next load replaces that hash.
    const auto it = _enrollmentsByCourseId().constFind(courseId);
    if (it != _enrollmentsByCourseId().constEnd())
        _runGuarded(_requestQuitCourse(*it));
}

void MarketplacePage::download(qint64 courseId)
{
    // A course being installed cannot be started again from its tile.
    if (m_catalog->isDownloading(courseId))
        return;
    if (const std::optional<CatalogCourse> course = m_catalog->course(courseId))
        _runGuarded(_downloadBundle(*course));
}

QCoro::Task<> MarketplacePage::_requestEnrollment(CatalogCourse course)
{
    // The server decides too; this keeps other roles from sending at all.
    if (!_student())
        co_return;
    QPointer<MarketplacePage> self(this);
    const QVariant answer = co_await _askDialog(QStringLiteral("enroll"),
                                                text("marketplaceRequestEnrollmentFor") + course.subject);
    // Only an invalid answer cancels; an empty message is valid and is sent. The role is checked
    // again because the dialog may have been open for long.
    if (!self || !self->_shown() || !answer.isValid() || !_student())
        co_return;
    std::shared_ptr<MarketplaceApiService> api = m_api;
    QString failure;
    try {
        co_await api->createEnrollmentRequest(course.courseId, answer.toString());
    } catch (const std::exception &e) {
        // The error is only noted here, and the page is touched after the check below, as it may
        // have closed during the call.
        failure = marketplaceFailureText(e);
    }
    if (!self || !self->_shown())
        co_return;
    if (!failure.isEmpty()) {
        _setPersistentMessage(text("marketplaceRequestFailed") + failure, true);
        co_return;
    }
    _setPersistentMessage(text("marketplaceRequestSent"), false);
    // Set after the message, which has just reset it, and before the load, whose last step uses it
    // to drop the message if the course is already joined.
    m_messageAbout = MessageAbout::Request;
    m_messageSubject = course.courseId;
    co_await _load();
}

QCoro::Task<> MarketplacePage::_requestQuitCourse(EnrollmentSummary enrollment)
{
    if (!_student())
        co_return;
    // Runs like _requestEnrollment, but sends the enrolment's id instead of the course's.
    QPointer<MarketplacePage> self(this);
    const QVariant answer =
        co_await _askDialog(QStringLiteral("quit"), text("marketplaceRequestQuitFor") + enrollment.courseSubject);
    if (!self || !self->_shown() || !answer.isValid() || !_student())
        co_return;
    std::shared_ptr<MarketplaceApiService> api = m_api;
    QString failure;
    try {
        co_await api->createQuitRequest(enrollment.enrollmentId, answer.toString());
    } catch (const std::exception &e) {
        failure = marketplaceFailureText(e);
    }
    if (!self || !self->_shown())
        co_return;
    if (!failure.isEmpty()) {
        _setPersistentMessage(text("marketplaceQuitFailed") + failure, true);
        co_return;
    }
    _setPersistentMessage(text("marketplaceQuitSent"), false);
    m_messageAbout = MessageAbout::Quit;
    // The enrolment id, not the course id: the message stays while this enrolment is listed and
    // goes once a load or refresh no longer brings it.
    m_messageSubject = enrollment.enrollmentId;
    co_await _load();
}

// ---- course download -------------------------------------------------------------

QCoro::Task<PromptMetadataApplyResult> MarketplacePage::_applyPromptMetadata(qint64 bundleVersionId,
                                                                              CourseVersion course,
                                                                              nlohmann::ordered_json metadata,
                                                                              qint64 remoteCourseId,
                                                                              AppServices &services, User user)
{
    // Works from its arguments alone and reads no page member, so an install can still call it
    // after the page has closed.
    return PromptBundleMetadata::_applyPromptMetadata(bundleVersionId, std::move(course), std::move(metadata),
                                                      remoteCourseId, services.database(), services.secureStorage(),
                                                      &services.promptRepository(), std::move(user));
}

QCoro::Task<> MarketplacePage::_downloadBundle(CatalogCourse course)
{
    // Installs the latest bundle of a course for the signed-in student. It ends in one of three
    // ways: a copy already here under another account is shared, the teacher's own copy is linked,
    // or the fetched bundle is loaded. The outcome is gathered in local variables and reaches the
    // page only at the end, if it still exists.
    QPointer<MarketplacePage> self = this;
    const qint64 courseId = course.courseId;
    // A missing version becomes 0, so it takes the same path as an invalid id.
    const qint64 bundleVersionId = course.latestBundleVersionId.value_or(0);
    if (bundleVersionId < 1) {
        _setPersistentMessage(text("marketplaceBundleNotUploaded"), true);
        co_return;
    }
    if (!m_services || !m_auth || !m_auth->currentUser()) {
        _setPersistentMessage(text("marketplaceNotLoggedIn"), true);
        co_return;
    }
    // Another role installs nothing from here, and says nothing.
    if (!_student())
        co_return;
    // A copy, so the course goes to the student who started the download even if the account
    // changes meanwhile.
    const User user = *m_auth->currentUser();
    // The flow outlives a closed page: keep what it uses.
    AppServices &services = *m_services;
    const std::shared_ptr<MarketplaceApiService> api = m_api;
    const QString failedForm = text("marketplaceDownloadFailed");
    // The enrolment as the last load left it.
    const std::optional<EnrollmentSummary> enrollment =
        _enrollmentsByCourseId().contains(courseId) ? std::optional(_enrollmentsByCourseId().value(courseId))
                                                    : std::nullopt;
    // Set before the first wait, so a second click already finds the mark in download(). From here
    // on the flow has to reach the end, where the mark is removed.
    m_catalog->setDownloading(courseId, true);
    emit downloadingChanged();

    QString message;
    // Counts as an error until a branch reaches a finished outcome and says otherwise.
    bool isError = true;
    // How far the fetch came: a refusal of the bundle itself is remembered,
    // so the background synchronisation does not fetch that version again.
    CourseBundleInstall::FetchReport report;
    // Tells whether the course is in the database. An error after that point, such as in applying
    // the metadata, is not held against the bundle.
    bool loaded = false;
    std::optional<QString> refusal;
    try {
        if (!enrollment) {
            message = QStringLiteral("Cannot download course: enrollment metadata not found. Refresh marketplace and "
                                     "try again.");
        } else if (enrollment->teacherId < 1) {
            message = QStringLiteral("Cannot download course: enrollment is missing teacher identity.");
        } else {
            AppDatabase &db = services.database();
            // The enrolment carries the teacher's remote id, while the local database needs its
            // own; the two must not be mixed in the calls below.
            const qint64 teacherId = RemoteTeacherIdentityService().resolveOrCreateLocalTeacherId(db, enrollment->teacherId);
            // One install of a course at a time in this process (the
            // enrolment synchronisation takes the same mark).
            CourseInstallMarks::Mark mark = co_await CourseInstallMarks::acquire(courseId);

            // Looked up only once the mark is held: an install that was running during the wait
            // may have just created this link.
            const std::optional<qint64> existing = db.getCourseVersionIdForRemoteCourse(courseId);
            if (existing && CourseBundleInstall::isAnotherAccountsCourse(db, *existing, user.id)) {
                // The course's own teacher signed in on this device and keeps
                // it, with its one link: she studies that version as it is
                // here; nothing is fetched or loaded over it.
                db.assignStudent(*existing, user.id);
                // The version record is kept per remote account, so a user without a remote id
                // gets none.
                if (user.remoteUserId.value_or(0) >= 1)
                    co_await services.secureStorage().writeInstalledCourseBundleVersion(courseId, *user.remoteUserId,
                                                                                        bundleVersionId);
                message = text("marketplaceCourseSharedHere");
                isError = false;
            } else {
                // The temporary zip goes whatever happens, a partial one included.
                const CourseBundleInstall::FetchedBundle fetched =
                    co_await CourseBundleInstall::fetchBundle(*api, bundleVersionId, course.subject, &report);
                const std::optional<nlohmann::ordered_json> &metadata = fetched.promptMetadata;

                // Her teacher loaded this very course here and never
                // synchronised: the teacher's copy takes the link rather than
                // a second copy beside it.
                std::optional<qint64> own;
                // An existing link means the bundle is loaded into that version, so a teacher's
                // copy is looked for only when there is none.
                if (!existing) {
                    try {
                        own = co_await CourseBundleInstall::findTeachersOwnCopy(db, teacherId, user.id, course.subject,
                                                                               fetched.folder);
                    } catch (...) {
                        // The outer handlers do not know the extracted folder, so it has to be
                        // discarded here before the error goes on to them.
                        CourseBundleService::discardExtractedFolder(fetched.folder);
                        throw;
                    }
                }
                // If the link cannot be taken, adopted is false and the fetched bundle is loaded
                // as its own copy.
                const bool adopted = own && db.linkCourseUnlessHeld(*own, courseId);
                // When a copy was adopted, this is an empty placeholder; the adopted branch comes
                // first, so its ok flag is never read as a failed load.
                const CourseLoadResult result =
                    adopted ? CourseLoadResult{}
                            : CourseBundleInstall::loadFetchedBundle(services.courseService(), db, course.subject,
                                                                     existing, fetched.folder, teacherId);
                if (adopted) {
                    CourseBundleService::discardExtractedFolder(fetched.folder);
                    loaded = true;
                    db.assignStudent(*own, user.id);
                    if (user.remoteUserId.value_or(0) >= 1)
                        co_await services.secureStorage().writeInstalledCourseBundleVersion(courseId, *user.remoteUserId,
                                                                                            bundleVersionId);
                    message = text("marketplaceCourseSharedHere");
                    isError = false;
                } else if (!result.ok || !result.courseVersion) {
                    // Keeps the loader's plain message for the record; the advice added below is
                    // meant only for the user.
                    refusal = result.message;
                    QString reason = result.message;
                    if (reason.contains(QLatin1String("Missing file:")))
                        reason += QStringLiteral("\nThe course bundle is incomplete. Ask the teacher to reload and upload "
                                                 "the course again.");
                    message = failedForm.arg(reason);
                } else {
                    // Set before the database steps, so a fault in them is not remembered as a
                    // refusal of the bundle.
                    loaded = true;
                    const CourseVersion &loadedVersion = *result.courseVersion;
                    db.updateCourseVersionTeacherId(loadedVersion.id, teacherId);
                    db.upsertCourseRemoteLink(loadedVersion.id, courseId);
                    db.assignStudent(loadedVersion.id, user.id);

                    message = QStringLiteral("Course downloaded.");
                    bool preserved = false;
                    if (metadata) {
                        // Needs the loaded version and comes after it has been linked and
                        // assigned. Local edits that were kept change only the wording of the
                        // success message.
                        const PromptMetadataApplyResult applied = co_await _applyPromptMetadata(
                            bundleVersionId, loadedVersion, *metadata, courseId, services, user);
                        preserved = applied.preservedLocalEdits;
                    }
                    // Written after the metadata step, so an install that fails there does not
                    // leave this version recorded as installed.
                    if (user.remoteUserId.value_or(0) >= 1)
                        co_await services.secureStorage().writeInstalledCourseBundleVersion(courseId, *user.remoteUserId,
                                                                                            bundleVersionId);
                    message = preserved ? QStringLiteral("Course downloaded. Local prompt/profile changes were preserved; "
                                                         "remote prompt metadata was not applied.")
                                        : text("marketplaceCourseDownloaded");
                    isError = false;
                }
            }
        }
    } catch (const MarketplaceApiException &e) {
        // Caught before the general handler, which would match it too. It sets no refusal, so a
        // backend error does not mark the version as refused.
        message = failedForm.arg(e.message());
        isError = true;
    } catch (const std::exception &e) {
        AppLocalizations *l10n = AppContext::l10n();
        message = failedForm.arg(l10n ? l10n->message(describeError(e)) : describeError(e));
        isError = true;
        // Only the bundle's own refusal is remembered: a fault of this
        // computer (writing, space, a lock) is gone at the next try.
        if (!loaded
            && CourseBundleInstall::classifyFailure(std::current_exception(), report)
                == CourseBundleInstall::InstallFailure::Bundle)
            refusal = QString::fromUtf8(e.what());
    }
    // C++ does not allow co_await inside a catch handler, so the handlers above only note the
    // refusal and it is written here. If the transfer did not complete, nothing is changed; if
    // there is neither a refusal nor a loaded course, an earlier record stays as it was.
    if (report.transferred && user.remoteUserId.value_or(0) >= 1) {
        try {
            if (refusal)
                co_await services.secureStorage().writeRefusedCourseBundleVersion(courseId, *user.remoteUserId,
                                                                                 bundleVersionId, *refusal);
            else if (loaded)
                co_await services.secureStorage().forgetRefusedCourseBundleVersion(courseId, *user.remoteUserId);
        } catch (const std::exception &) {
            // The outcome above stands; at worst the version is fetched once more.
        }
    }
    // The first use of the page since the waits began. The catalogue is its child and goes with
    // it, so the download mark needs clearing only while the page exists.
    if (self) {
        self->_setPersistentMessage(message, isError);
        self->m_catalog->setDownloading(courseId, false);
        emit self->downloadingChanged();
    }
}
