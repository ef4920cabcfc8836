#pragma once

#include "db/query_results.h"
#include "db/tables.h"
#include "db/watch.h"
#include "services/bundles/course_bundle_service.h"
#include "services/bundles/marketplace_records.h"
#include "services/bundles/prompt_bundle_metadata.h"
#include "state/auth_controller.h"
#include "ui/pages/page_dialog.h"
#include "ui/pages/signed_in_page.h"
#include "ui/pages/sync_cycle_schedule.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSet>
#include <QVariant>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AppLocalizations;

class MarketplaceApiService;
class RecordListModel;
class TeacherCourseActions;
class TeacherMarketplaceUploadService;
class TimerHandle;
class TimerSource;

// The home page of a signed-in teacher: students, course cards and
// assignments from the database, the teacher's server courses and the public
// subject labels (the marketplace state) for the cards, the sync cycle (first
// under the overlay, then every minute), the course upload, and one
// message card for every outcome. A failure stays on the card until it is
// cleared or replaced; a report of success goes at the teacher's next action
// on the page or after kTransientMessageTime, whichever comes first.
//
// The upload's confirmation is announced through dialogKind ("uploadConfirm")
// with dialogTitle and dialogText and answered with answerDialog(true); any
// other answer, or the page going away, is a "no".
class TeacherHomePage : public SignedInPage {
    Q_OBJECT
    QML_NAMED_ELEMENT(TeacherHomePageController)
    Q_PROPERTY(qint64 userId READ userId NOTIFY userChanged)
    Q_PROPERTY(AppLocalizations *l10n READ l10n CONSTANT)
    Q_PROPERTY(RecordListModel *students READ students CONSTANT)
    Q_PROPERTY(RecordListModel *courses READ courses CONSTANT)
    Q_PROPERTY(RecordListModel *assignments READ assignments CONSTANT)
    Q_PROPERTY(bool cycleRunning READ cycleRunning NOTIFY stateChanged)
    Q_PROPERTY(bool overlayVisible READ overlayVisible NOTIFY stateChanged)
    Q_PROPERTY(QString overlayText READ overlayText NOTIFY stateChanged)
    Q_PROPERTY(QString message READ message NOTIFY stateChanged)
    Q_PROPERTY(bool messageIsError READ messageIsError NOTIFY stateChanged)
    Q_PROPERTY(QString dialogKind READ dialogKind NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogTitle READ dialogTitle NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogText READ dialogText NOTIFY dialogChanged)
    Q_PROPERTY(TeacherCourseActions *courseActions READ courseActions CONSTANT)
public:
    static constexpr std::chrono::seconds kSyncInterval{60};
    static constexpr std::chrono::seconds kTransientMessageTime{10};
    // The enrolment run of a cycle (user, foreground flag).
    using EnrollmentSyncRun = std::function<QCoro::Task<void>(User, bool)>;

    explicit TeacherHomePage(QObject *parent = nullptr);
    // `stallTimeout` bounds every call of the page's own marketplace client.
    TeacherHomePage(TimerSource &timers, std::chrono::milliseconds stallTimeout, QObject *parent = nullptr);
    ~TeacherHomePage() override;

    // The signed-in teacher's local id, which the teacher's pages are opened with.
    qint64 userId() const { return m_auth && m_auth->currentUser() ? m_auth->currentUser()->id : 0; }
    AppLocalizations *l10n() const;
    RecordListModel *students() const { return m_students; }
    RecordListModel *courses() const { return m_courses; }
    RecordListModel *assignments() const { return m_assignments; }
    bool cycleRunning() const { return m_cycleRunning; }
    bool overlayVisible() const { return m_overlayVisible; }
    QString overlayText() const { return m_overlayText; }
    QString message() const { return m_message; }
    bool messageIsError() const { return m_messageIsError; }
    QString dialogKind() const { return m_dialog->kind(); }
    QString dialogTitle() const { return m_dialog->title(); }
    QString dialogText() const { return m_dialog->text(); }
    const QList<TeacherCourseSummary> &remoteCourses() const { return m_remoteCourses; }
    const QList<SubjectLabelSummary> &subjectLabels() const { return m_subjectLabels; }
    bool isUploading(qint64 courseVersionId) const { return m_uploading.contains(courseVersionId); }

    // Replaces the enrolment run the cycle awaits (default: the application's
    // enrolment synchronisation).
    void setEnrollmentSyncRun(EnrollmentSyncRun run) { m_enrollmentSyncRun = std::move(run); }

    // Called once the page's first frame is on screen: the marketplace state,
    // the first cycle, then the periodic timer.
    Q_INVOKABLE void start();
    Q_INVOKABLE void startAfterFirstFrame(QQuickItem *item);
    Q_INVOKABLE void clearMessage() { _setPersistentMessage({}); }
    // The teacher did something else on the page (every action below calls
    // it): a report of success has been read.
    Q_INVOKABLE void userActed();
    Q_INVOKABLE void copyMessage();
    Q_INVOKABLE void answerDialog(const QVariant &value);
    // True when this build has the page file `name`.qml; controls of pages
    // still to come stay disabled.
    Q_INVOKABLE bool hasPage(const QString &name) const;
    // The card actions with their dialogs: bundle versions, deletion, labels.
    TeacherCourseActions *courseActions() const { return m_courseActions; }

    // Navigation.
    Q_INVOKABLE void openMarketplace();
    Q_INVOKABLE void openLoadCourse();
    Q_INVOKABLE void openEnrollmentRequests();
    Q_INVOKABLE void openPromptSettings();
    Q_INVOKABLE void openSubjectAdmin();
    Q_INVOKABLE void openStudentSessions(qint64 studentId);
    Q_INVOKABLE void openAssignment(qint64 courseVersionId, qint64 studentId);
    Q_INVOKABLE void openAssignmentTree(qint64 courseVersionId, qint64 studentId);
    // Course card actions.
    Q_INVOKABLE void reloadCourse(qint64 courseVersionId);
    Q_INVOKABLE void uploadCourse(qint64 courseVersionId);
    // Their pages and dialogs come with the course actions object; until it
    // is wired in they open the pages by name.
    Q_INVOKABLE void openBundleVersions(qint64 courseVersionId);
    Q_INVOKABLE void deleteCourse(qint64 courseVersionId);
    Q_INVOKABLE void editSubjectLabels(qint64 courseVersionId);

    QCoro::Task<> startCycles();
    QCoro::Task<> _refreshMarketplaceState();
    QCoro::Task<> _startSync();
    void _startAutoSync();
    QCoro::Task<> _runSyncCycle(bool foreground);
    QCoro::Task<> _uploadCourseToMarketplace(User teacher, CourseVersion course);
    // Downloads one server version to a temporary file, compares the folder
    // with it and deletes the file, whatever happened.
    static QCoro::Task<CourseKpDiffSummary> _buildKpDiffAgainstLatestBundle(std::shared_ptr<MarketplaceApiService> api,
                                                                           QString courseName,
                                                                           qint64 bundleVersionId,
                                                                           QString folderPath);
    QCoro::Task<bool> _confirmUploadWithKpDiff(QString courseName, CourseKpDiffSummary diff);

    std::optional<TeacherCourseSummary> _findRemoteCourse(const QString &courseName) const;
    static QString _normalizeCourseName(const QString &name);
    static QString _stripVersionSuffix(const QString &name);

    // The prompt metadata a bundle of `course` carries (the upload and the
    // teacher course synchronisation hand it to the bundle builder).
    static nlohmann::ordered_json _buildPromptBundleMetadata(AppDatabase &db, const CourseVersion &course,
                                                             qint64 remoteCourseId, const User &teacher);
    static nlohmann::ordered_json _profileToJson(const StudentPromptProfile &profile, const QString &scope,
                                                 std::optional<qint64> studentRemoteUserId = std::nullopt,
                                                 std::optional<QString> studentUsername = std::nullopt);

signals:
    void stateChanged();
    void dialogChanged();
    // A card asks for the deletion ("delete") or the subject labels
    // ("subjectLabels") of one of the teacher's own course versions.
    void courseActionRequested(const QString &action, qint64 courseVersionId);

private:
    void _watch();
    void _rebuildCards();
    void _setSyncState(const QString &text, bool shown);
    void _setPersistentMessage(const QString &text, bool isError = true);
    std::optional<User> _teacher() const;
    std::optional<CourseVersion> _ownCourse(qint64 courseVersionId) const;
    QString _text(const char *key) const;
    bool _shown() const { return !m_disposed; }
    void _runGuarded(QCoro::Task<> task);

    TimerSource &m_timers;
    SyncCycleSchedule m_schedule;
    std::unique_ptr<TimerHandle> m_messageTimer;
    std::shared_ptr<MarketplaceApiService> m_marketplaceApi;
    std::shared_ptr<TeacherMarketplaceUploadService> m_uploadService;
    TeacherCourseActions *m_courseActions = nullptr;
    EnrollmentSyncRun m_enrollmentSyncRun;

    RecordListModel *m_students = nullptr;
    RecordListModel *m_courses = nullptr;
    RecordListModel *m_assignments = nullptr;
    Subscription m_studentsWatch;
    Subscription m_coursesWatch;
    Subscription m_assignmentsWatch;
    qint64 m_watchedUserId = -1;
    std::vector<CourseVersion> m_courseVersions;

    bool m_started = false;
    bool m_cycleRunning = false;
    bool m_overlayVisible = false;
    QString m_overlayText;
    QSet<qint64> m_uploading;

    QList<TeacherCourseSummary> m_remoteCourses;
    QList<SubjectLabelSummary> m_subjectLabels;

    QString m_message;
    bool m_messageIsError = false;

    bool m_disposed = false;
    std::shared_ptr<PageDialog> m_dialog = std::make_shared<PageDialog>();
};
