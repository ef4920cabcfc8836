#pragma once

#include "core/errors.h"
#include "db/tables.h"
#include "services/bundles/course_bundle_install.h"
#include "services/bundles/course_bundle_work.h"
#include "services/bundles/marketplace_records.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

class AppDatabase;
class CourseService;
class MarketplaceApiService;
class PromptRepository;
class RemoteStudentIdentityService;
class RemoteTeacherIdentityService;
class SecureStorageService;

// The teacher courses that a pull or upload left out of step, one message
// each; the step went on with the other courses before failing with these.
class TeacherCourseConflicts : public StateError {
public:
    explicit TeacherCourseConflicts(const QStringList &messages)
        : StateError(messages.join(QLatin1Char('\n'))), m_messages(messages)
    {
    }
    const QStringList &messages() const { return m_messages; }

private:
    QStringList m_messages;
};

// Keeps a signed-in user's local courses in step with the backend: the
// enrolments the backend removed, a student's enrolments and a teacher's
// server courses.
class EnrollmentSyncService {
public:
    EnrollmentSyncService(AppDatabase &database, SecureStorageService &secureStorage, CourseService &courseService,
                          MarketplaceApiService &marketplace, PromptRepository &promptRepository,
                          const RemoteTeacherIdentityService &teacherIdentities,
                          const RemoteStudentIdentityService &studentIdentities);
    EnrollmentSyncService(const EnrollmentSyncService &) = delete;
    EnrollmentSyncService &operator=(const EnrollmentSyncService &) = delete;

    static inline const QString kCategoryDeletions = QStringLiteral("enrollment_sync_deletions");
    static inline const QString kCategoryTeacher = QStringLiteral("enrollment_sync_teacher");
    static inline const QString kCategoryStudent = QStringLiteral("enrollment_sync_student");
    static inline const QString kEnrollmentsScope = QStringLiteral("enrollments");
    static inline const QString kTeacherCoursesScope = QStringLiteral("teacher_courses");
    // A category runs at most once in this many seconds per user and device.
    static constexpr qint64 kCategorySpacingSeconds = 60;

    bool isRunning() const { return m_running; }
    // The teacher's course versions whose bundle a run is working on.
    const CourseBundleWork &courseBundleWork() const { return m_bundleWork; }

    // One run, or nothing while another runs or without a remote user id
    // above 0. `foreground` tells whether the caller shows its overlay; the
    // run does not depend on it. The first failing category's error reaches
    // the caller; the running flag is cleared either way.
    QCoro::Task<void> syncIfReady(User user, bool foreground = false);
    // Clears the run times (and the list ETags of the user's own category)
    // and runs every category without spacing, the list asked without ETag.
    QCoro::Task<void> forcePullFromServer(User user);

    // The clock of run times (UTC); tests set their own.
    using Clock = std::function<QDateTime()>;
    void setClock(Clock clock) { m_clock = std::move(clock); }
    QDateTime _now() const;

    // ---- runs ------------------------------------------------------------------
    // Runs `work` unless not forced and the category's last successful run
    // started less than 60 s before `runAt` (signed: a time ahead of the
    // clock waits too); stores `runAt` only after the work succeeded.
    QCoro::Task<void> _runCategoryIfDue(std::function<QCoro::Task<void>()> work, QString category, bool forced,
                                        QDateTime runAt, qint64 remoteUserId);
    QCoro::Task<void> _resetForcePullState(qint64 remoteUserId, QString role);
    // A blank or absent ETag leaves the stored one.
    QCoro::Task<void> _writeSyncListEtag(QString category, std::optional<QString> etag, qint64 remoteUserId,
                                         QString scope);
    // The student category: the enrolment list (with the stored ETag unless
    // forced) and its enrolments; the ETag is kept only when all succeeded.
    QCoro::Task<void> _syncStudentCategory(User user, qint64 remoteUserId, bool forced);

    // ---- deletion events ---------------------------------------------------------
    QCoro::Task<void> _applyDeletionEvents(User user, qint64 remoteUserId);
    void _removeRemoteCourseFromStudent(qint64 studentId, qint64 remoteCourseId);
    // Deletes the course version once nobody is assigned to it, unless it is
    // another local account's own course (for `userId`, whose run this is).
    void _cleanupCourseIfOrphaned(qint64 courseVersionId, qint64 userId);

    // ---- the student's enrolments ------------------------------------------------
    // Every enrolment is handled, also after one failed; courses no longer
    // enrolled go and stale duplicates are folded in; then one state error
    // names the failures, if any.
    QCoro::Task<void> _syncStudentEnrollments(User user, QList<EnrollmentSummary> enrollments, qint64 remoteUserId);
    QCoro::Task<void> _syncStudentEnrollment(User user, EnrollmentSummary enrollment, qint64 remoteUserId);

    // Downloads, checks and loads a bundle version ("fresh" without a local
    // course version, else "override"); the archive never stays behind.
    // `report` tells how far the fetch came (see fetchBundle). Given the
    // student and no local version, the teacher's own unlinked copy of the
    // same course on this device is linked instead of loading a second one;
    // `adopted` then says so and the fetched folder is gone.
    QCoro::Task<CourseVersion> _downloadAndImportCourse(qint64 bundleVersionId, EnrollmentSummary enrollment,
                                                        std::optional<qint64> localCourseVersionId, qint64 teacherId,
                                                        CourseBundleInstall::FetchReport *report = nullptr,
                                                        std::optional<qint64> studentId = std::nullopt,
                                                        bool *adopted = nullptr);
    // A bundle transfer that broke off is tried again after this pause,
    // doubled after each further break up to the longest; a forced pull or
    // another version ends the wait.
    static constexpr qint64 kCutTransferFirstPauseSeconds = 120;
    static constexpr qint64 kCutTransferLongestPauseSeconds = 3600;
    void _ensureCourseTeacher(qint64 courseVersionId, qint64 teacherId);
    void _ensureCourseSubject(qint64 courseVersionId, const QString &subject);
    void _repairStudentStaleDuplicateCourses(const User &user, const QList<EnrollmentSummary> &enrollments);
    // Drops the student's courses without a real teacher unless they are
    // linked to a remote course.
    void _autoApproveLegacyCoursesWithoutTeacher(qint64 studentId);

    // ---- the teacher's courses (enrollment_sync_teacher.cpp) ------------------
    // Links every server course to a local version, pulls newer versions
    // and, after the device's first run, uploads changed local folders.
    QCoro::Task<void> _syncTeacherCourses(User user, qint64 remoteUserId);
    QCoro::Task<QList<TeacherCourseSummary>> _loadTeacherCourses(bool useStoredEtag, qint64 remoteUserId);
    void _reconcileTeacherCourseMetadata(const User &user, const QList<TeacherCourseSummary> &courses);
    static std::optional<CourseVersion> _findLocalCourseCandidate(const std::vector<CourseVersion> &locals,
                                                                  const QHash<qint64, qint64> &links,
                                                                  const QString &serverSubject);
    QCoro::Task<void> _pullTeacherCoursesFromServer(User user, bool firstRun, QList<TeacherCourseSummary> courses,
                                                    qint64 remoteUserId);
    QCoro::Task<std::optional<TeacherBundleVersionSummary>> _readLatestTeacherBundleVersion(qint64 latestVersionId,
                                                                                          qint64 remoteCourseId);
    QCoro::Task<void> _initializeTeacherCourseSyncState(qint64 latestVersionId, User user, CourseVersion course,
                                                        qint64 remoteCourseId, qint64 remoteUserId);
    QCoro::Task<void> _downloadAndImportTeacherCourse(qint64 bundleVersionId, QString courseName, User user,
                                                      std::optional<qint64> localCourseVersionId,
                                                      qint64 remoteCourseId, qint64 remoteUserId);
    // Replaces the course's templates and profiles with the bundle's in one
    // transaction; a wrongly typed entry leaves them as they were.
    void _applyPromptMetadataForTeacher(const CourseVersion &course, const User &user,
                                        const nlohmann::ordered_json &metadata);
    void _cleanupTeacherLocalDuplicates(qint64 teacherId);

    // ---- the teacher's upload ----------------------------------------------------
    struct PreparedTeacherCourseBundle {
        QString archivePath; // a temporary file; the holder deletes it
        QString hash;
    };
    QCoro::Task<void> _uploadLocalTeacherCourses(User user, QList<TeacherCourseSummary> courses,
                                                 qint64 remoteUserId);
    // The metadata is read here; the bundle is written and hashed off the
    // event loop.
    QCoro::Task<PreparedTeacherCourseBundle> _prepareTeacherCourseBundle(CourseVersion course, qint64 remoteCourseId,
                                                                         User user);
    QCoro::Task<QString> _computeTeacherCourseSyncHash(CourseVersion course, qint64 remoteCourseId, User user);
    // The teacher home's metadata, so a course has one hash whoever uploads it.
    nlohmann::ordered_json _buildPromptBundleMetadata(const CourseVersion &course, qint64 remoteCourseId,
                                                      const User &user);
    QCoro::Task<EnsureBundleResult> _resolveTeacherUploadTarget(QString courseName, qint64 courseVersionId,
                                                               QMap<qint64, TeacherCourseSummary> *byId,
                                                               QList<qint64> *order);
    // The first server course of this name, in list order, whose link no
    // other local version holds (0: none); `heldByAnother`, when given, is
    // set when a course of this name is held by another version.
    qint64 _findServerCourseByName(const QString &courseName, qint64 courseVersionId,
                                   const QMap<qint64, TeacherCourseSummary> &byId, const QList<qint64> &order,
                                   bool *heldByAnother);
    static QString _teacherCourseScopeKey(qint64 remoteCourseId);
    // "Exists failed" when the system cannot tell.
    static bool _teacherFolderPresent(const std::optional<QString> &sourcePath);

    static const QRegularExpression &_versionSuffixPattern();
    static QString _stripVersionSuffix(const QString &name);
    static bool _hasVersionSuffix(const QString &name);
    // Trimmed, lower-cased, one blank per run of white space.
    static QString _normalizeCourseName(const QString &name);

private:
    AppDatabase &m_database;
    SecureStorageService &m_secureStorage;
    CourseService &m_courseService;
    MarketplaceApiService &m_marketplace;
    PromptRepository &m_promptRepository;
    const RemoteTeacherIdentityService &m_teacherIdentities;
    const RemoteStudentIdentityService &m_studentIdentities;
    Clock m_clock;
    bool m_running = false;
    // Per remote user and course: the version whose transfer broke off, how
    // often, and when it is tried again.
    struct CutTransfer {
        qint64 bundleVersionId = 0;
        int count = 0;
        QDateTime retryAt;
        QString message;
    };
    QHash<QPair<qint64, qint64>, CutTransfer> m_cutTransfers;
    CourseBundleWork m_bundleWork;
};
