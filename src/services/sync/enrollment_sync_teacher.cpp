// The teacher's courses: link every server course to a local version, pull
// newer bundle versions with the teacher's prompt data, upload changed local
// folders as new versions, and fold local duplicates into linked courses.
#include "services/sync/enrollment_sync_service.h"

#include "core/errors.h"
#include "db/app_database.h"
#include "llm/prompt_repository.h"
#include "services/bundles/bundle_worker.h"
#include "services/bundles/course_bundle_install.h"
#include "services/bundles/course_bundle_service.h"
#include "services/bundles/marketplace_api_service.h"
#include "services/bundles/prompt_bundle_metadata.h"
#include "services/bundles/remote_student_identity_service.h"
#include "services/shell/secure_storage_service.h"

#include <QFile>

#include <algorithm>
#include <filesystem>
#include <system_error>

using Json = nlohmann::ordered_json;

namespace {
using PromptBundleMetadata::optionalText;
using PromptBundleMetadata::trimmedText;
using PromptBundleMetadata::wrongType;

// The pull and the upload share this text. Word for word the same message for the same course is
// what lets _syncTeacherCourses drop the repeats.
QString conflictMessage(const QString &subject)
{
    return QStringLiteral("Teacher course sync conflict for \"%1\". Pull latest server course before uploading "
                          "local changes.")
        .arg(subject);
}

// Deletes a temporary archive when it goes out of scope.
class ArchiveGuard {
public:
    // Takes over the archive at this path: whoever creates the guard must not need the file after
    // the scope ends.
    explicit ArchiveGuard(QString path) : m_path(std::move(path)) {}
    ~ArchiveGuard()
    {
        // An empty path or a file already gone is left alone, so the guard may also stand over an
        // archive that something else has removed.
        if (!m_path.isEmpty() && QFile::exists(m_path))
            QFile::remove(m_path);
    }
    // A copy would delete the same file twice, the first time while the other guard's scope may
    // still be reading it.
    ArchiveGuard(const ArchiveGuard &) = delete;
    ArchiveGuard &operator=(const ArchiveGuard &) = delete;

private:
    QString m_path;
};

// A missing or null field gives 0, which callers treat as "no id". A number written as 12.0 is
// accepted and becomes 12, with a fraction cut off; a value that is no number goes to wrongType.
qint64 integerOrZero(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return 0;
    if (!it->is_number())
        wrongType(key);
    return it->is_number_float() ? qint64(it->get<double>()) : it->get<qint64>();
}
} // namespace

// ---- the teacher step ------------------------------------------------------------

QCoro::Task<void> EnrollmentSyncService::_syncTeacherCourses(User user, qint64 remoteUserId)
{
    // A first run loads the server's courses over the local ones unchecked.
    // The device hash changes with a kernel update or a new host name, but
    // this machine's store still knows what it synced, so its unsent course
    // changes meet the conflict check and are uploaded.
    const bool first = !co_await m_secureStorage.hasSyncRunOnThisMachine(kCategoryTeacher, remoteUserId);
    // This one list serves the metadata step, the first pull and the upload. It is fetched again
    // below once uploads may have changed it.
    const QList<TeacherCourseSummary> courses = co_await _loadTeacherCourses(true, remoteUserId);
    // Has to come before the pull, which looks each course up by its link. Afterwards each listed
    // course has a linked local version.
    _reconcileTeacherCourseMetadata(user, courses);
    // A course out of step is reported once the others are done; the last
    // pass over the courses tells which are still out of step.
    QStringList conflicts;
    const auto collect = [&conflicts](const TeacherCourseConflicts &e) {
        for (const QString &message : e.messages())
            if (!conflicts.contains(message))
                conflicts << message;
    };
    // Conflicts alone are held back here. Another kind of error ends the whole step at once,
    // before the upload and the cleanup.
    try {
        co_await _pullTeacherCoursesFromServer(user, first, courses, remoteUserId);
    } catch (const TeacherCourseConflicts &e) {
        collect(e);
    }
    // A first run on a device only pulls: its folders may be older than the
    // server's versions.
    if (!first) {
        // Conflicts of the first pull are forgotten because the upload and the second pull test
        // the same courses again. On a first run neither follows, so there the list is kept.
        conflicts.clear();
        try {
            co_await _uploadLocalTeacherCourses(user, courses, remoteUserId);
        } catch (const TeacherCourseConflicts &e) {
            collect(e);
        }
        // Asked without the stored etag, since the upload may have added courses and raised
        // version ids that the list in hand does not show.
        const QList<TeacherCourseSummary> again = co_await _loadTeacherCourses(false, remoteUserId);
        _reconcileTeacherCourseMetadata(user, again);
        try {
            co_await _pullTeacherCoursesFromServer(user, false, again, remoteUserId);
        } catch (const TeacherCourseConflicts &e) {
            collect(e);
        }
    }
    // Runs after the last pull, when the links are settled, and before the conflicts are thrown,
    // so a course out of step does not keep duplicates from being folded.
    _cleanupTeacherLocalDuplicates(user.id);
    if (!conflicts.isEmpty())
        throw TeacherCourseConflicts(conflicts);
}

// Returns the complete list in either mode. With the stored etag a second request is made just
// when the server answers "not modified", because that answer has no items to work on.
QCoro::Task<QList<TeacherCourseSummary>> EnrollmentSyncService::_loadTeacherCourses(bool useStoredEtag,
                                                                                    qint64 remoteUserId)
{
    if (useStoredEtag) {
        const std::optional<QString> etag =
            co_await m_secureStorage.readSyncListEtag(kCategoryTeacher, remoteUserId, kTeacherCoursesScope);
        const MarketplaceListResult<TeacherCourseSummary> answer = co_await m_marketplace.listTeacherCoursesDelta(etag);
        // Stored for a "not modified" answer as well, before the items are looked at.
        co_await _writeSyncListEtag(kCategoryTeacher, answer.etag, remoteUserId, kTeacherCoursesScope);
        if (!answer.notModified)
            co_return answer.items;
    }
    // The step always works on the whole list, so "not modified" asks again.
    co_return co_await m_marketplace.listTeacherCourses();
}

// Gives each server course a linked local version: the one already linked, else an unlinked one
// with a matching name, else a new row. The server's name is then written over the local one.
void EnrollmentSyncService::_reconcileTeacherCourseMetadata(const User &user,
                                                            const QList<TeacherCourseSummary> &courses)
{
    std::vector<CourseVersion> locals = m_database.getCourseVersionsForTeacher(user.id);
    // Kept in step with the database while the loop runs. A version linked for one server course
    // is then no candidate for a later one with the same name.
    QHash<qint64, qint64> links;
    for (const CourseVersion &local : locals)
        if (const std::optional<qint64> remote = m_database.getRemoteCourseId(local.id))
            links.insert(local.id, *remote);

    for (const TeacherCourseSummary &course : courses) {
        std::optional<qint64> local = m_database.getCourseVersionIdForRemoteCourse(course.courseId);
        if (!local) {
            if (const std::optional<CourseVersion> candidate =
                    _findLocalCourseCandidate(locals, links, course.subject)) {
                local = candidate->id;
            } else {
                // Created so that the link below has a version to point to. The row is also added
                // to the local list, but the link recorded next rules it out as a candidate for
                // the courses that follow.
                const qint64 id = m_database.createCourseVersion(user.id, course.subject, std::nullopt, 1, QString());
                if (const std::optional<CourseVersion> row = m_database.getCourseVersionById(id))
                    locals.push_back(*row);
                local = id;
            }
            m_database.upsertCourseRemoteLink(*local, course.courseId);
            links.insert(*local, course.courseId);
        }
        // Also runs for a course linked long ago, so renaming it on the server reaches this
        // device. A version suffix in the local name disappears the same way.
        _ensureCourseSubject(*local, course.subject);
    }
}

// Finds the unlinked local version that fits a server course best, comparing names without suffix,
// case or extra spaces. Returns nothing when no name fits, and the caller then creates a version.
std::optional<CourseVersion> EnrollmentSyncService::_findLocalCourseCandidate(const std::vector<CourseVersion> &locals,
                                                                              const QHash<qint64, qint64> &links,
                                                                              const QString &serverSubject)
{
    const QString target = _normalizeCourseName(_stripVersionSuffix(serverSubject));
    std::vector<CourseVersion> candidates;
    for (const CourseVersion &local : locals) {
        if (links.value(local.id, 0) >= 1)
            continue;
        if (_normalizeCourseName(_stripVersionSuffix(local.subject)) == target)
            candidates.push_back(local);
    }
    // Needed before the search below, which returns the end of an empty list, and that must not be
    // dereferenced.
    if (candidates.empty())
        return std::nullopt;
    // Compared from left to right with false before true: a plain name wins over a suffixed one,
    // then a version with a folder over one without, then the lowest id. "Algebra" without folder,
    // id 9, beats "Algebra_1700000000" with folder, id 3, because the suffix is compared first.
    const auto rank = [](const CourseVersion &c) {
        const bool suffixed = _hasVersionSuffix(c.subject);
        const bool noFolder = c.sourcePath.value_or(QString()).trimmed().isEmpty();
        return std::make_tuple(suffixed, noFolder, c.id);
    };
    return *std::min_element(candidates.begin(), candidates.end(),
                             [&](const CourseVersion &a, const CourseVersion &b) { return rank(a) < rank(b); });
}

// Decides for each server course whether to skip it, note a conflict or load the server's version
// over the local one. Conflicts are collected and thrown after the loop, so the other courses are
// still pulled.
QCoro::Task<void> EnrollmentSyncService::_pullTeacherCoursesFromServer(User user, bool firstRun,
                                                                       QList<TeacherCourseSummary> courses,
                                                                       qint64 remoteUserId)
{
    QStringList conflicts;
    for (const TeacherCourseSummary &course : courses) {
        const qint64 latest = course.latestBundleVersionId.value_or(0);
        if (latest < 1)
            continue;
        const std::optional<qint64> local = m_database.getCourseVersionIdForRemoteCourse(course.courseId);
        const std::optional<qint64> installed =
            co_await m_secureStorage.readInstalledCourseBundleVersion(course.courseId, remoteUserId);
        const std::optional<CourseVersion> row = local ? m_database.getCourseVersionById(*local) : std::nullopt;

        if (row && _teacherFolderPresent(row->sourcePath)) {
            // On a first run the recorded number is not relied on, and the contents are compared
            // even if it says the course is up to date.
            if (!firstRun && installed && latest <= *installed)
                continue;
            const std::optional<TeacherBundleVersionSummary> version =
                co_await _readLatestTeacherBundleVersion(latest, course.courseId);
            if (version && !version->hash.trimmed().isEmpty()) {
                // Hashing packs the whole folder, so the course is shown as busy meanwhile. The
                // mark ends with this block, and the download further down sets its own.
                const CourseBundleWork::Mark busy(m_bundleWork, row->id);
                const QString localHash = co_await _computeTeacherCourseSyncHash(*row, course.courseId, user);
                // The same content is already here: with installed 5 and latest 7 but equal
                // hashes, 7 is simply recorded and nothing is downloaded.
                if (version->hash.trimmed() == localHash) {
                    co_await _initializeTeacherCourseSyncState(latest, user, *row, course.courseId, remoteUserId);
                    continue;
                }
                if (!firstRun && installed) {
                    // The stored hash describes the folder at the last sync. If today's hash
                    // differs from it, the teacher has edited the folder since, and loading the
                    // newer server version would overwrite that work.
                    const std::optional<SyncItemState> state = co_await m_secureStorage.readSyncItemState(
                        remoteUserId, _teacherCourseScopeKey(course.courseId));
                    // Changed here since the last sync and moved on there.
                    if (state && state->contentHash != localHash) {
                        conflicts << conflictMessage(course.subject);
                        continue;
                    }
                }
            }
        } else if (installed && latest <= *installed) {
            // The folder is gone, but the record says the version was installed: with 7 installed
            // and 7 latest it is not fetched again, with 8 it is. This holds on a first run too.
            continue;
        }
        // Unchanged here since the last sync, or never synchronised: the
        // server's version is loaded over it and the course moves to the
        // downloaded folder (the teacher home shows where it now is).
        co_await _downloadAndImportTeacherCourse(latest, course.subject, user, local, course.courseId, remoteUserId);
    }
    if (!conflicts.isEmpty())
        throw TeacherCourseConflicts(conflicts);
}

// Looks up the entry of the latest version for its hash. If the list does not contain that id, the
// first entry in the server's order is returned, and an empty list gives nothing.
QCoro::Task<std::optional<TeacherBundleVersionSummary>>
EnrollmentSyncService::_readLatestTeacherBundleVersion(qint64 latestVersionId, qint64 remoteCourseId)
{
    const QList<TeacherBundleVersionSummary> versions = co_await m_marketplace.listTeacherBundleVersions(remoteCourseId);
    if (versions.isEmpty())
        co_return std::nullopt;
    for (const TeacherBundleVersionSummary &version : versions)
        if (version.bundleVersionId == latestVersionId)
            co_return version;
    co_return versions.first();
}

// Records a course as synchronised without downloading it, for a folder that already equals the
// server's version. The caller has the course marked too, so marks on the same course must be able
// to overlap.
QCoro::Task<void> EnrollmentSyncService::_initializeTeacherCourseSyncState(qint64 latestVersionId, User user,
                                                                           CourseVersion course,
                                                                           qint64 remoteCourseId, qint64 remoteUserId)
{
    const CourseBundleWork::Mark busy(m_bundleWork, course.id);
    const QString hash = co_await _computeTeacherCourseSyncHash(course, remoteCourseId, user);
    const QDateTime now = _now();
    co_await m_secureStorage.writeInstalledCourseBundleVersion(remoteCourseId, remoteUserId, latestVersionId);
    co_await m_secureStorage.writeSyncItemState(hash, now, now, remoteUserId, _teacherCourseScopeKey(remoteCourseId));
}

// Loads one server version into the given local version, or into a new one if there is none, then
// links it, applies its prompt data and records the state. A failure before the last two writes
// leaves the old record in place.
QCoro::Task<void> EnrollmentSyncService::_downloadAndImportTeacherCourse(qint64 bundleVersionId, QString courseName,
                                                                         User user,
                                                                         std::optional<qint64> localCourseVersionId,
                                                                         qint64 remoteCourseId, qint64 remoteUserId)
{
    // Optional because there may be no local version to mark yet, while an existing one must stay
    // marked until the function ends.
    std::optional<CourseBundleWork::Mark> busy;
    if (localCourseVersionId)
        busy.emplace(m_bundleWork, *localCourseVersionId);
    const CourseBundleInstall::FetchedBundle fetched =
        co_await CourseBundleInstall::fetchBundle(m_marketplace, bundleVersionId, courseName);
    // A version moving to the new folder takes its prompt data along first.
    const CourseLoadResult result = CourseBundleInstall::loadFetchedBundle(
        m_courseService, m_database, courseName, localCourseVersionId, fetched.folder, user.id);
    if (!result.ok || !result.courseVersion)
        throw StateError(result.message);
    const qint64 courseVersionId = result.courseVersion->id;
    m_database.upsertCourseRemoteLink(courseVersionId, remoteCourseId);
    // A bundle without prompt data leaves the teacher's templates and profiles as they are.
    if (fetched.promptMetadata)
        _applyPromptMetadataForTeacher(*result.courseVersion, user, *fetched.promptMetadata);

    // Applying the metadata gives its rows new times, so the downloaded
    // archive's hash would never match this folder again and every run would
    // upload it anew; the state holds the hash of what is here now.
    const std::optional<CourseVersion> loaded = m_database.getCourseVersionById(courseVersionId);
    // The row is read again so the hash covers the course as it is stored now; if it cannot be
    // read, the row returned by the load is used.
    const CourseVersion current = loaded ? *loaded : *result.courseVersion;
    // Covers a version that was created by this load and so had no mark above. For an existing
    // version it is a second mark on the same course.
    const CourseBundleWork::Mark hashing(m_bundleWork, courseVersionId);
    const QString hash = co_await _computeTeacherCourseSyncHash(current, remoteCourseId, user);
    const QDateTime now = _now();
    co_await m_secureStorage.writeInstalledCourseBundleVersion(remoteCourseId, remoteUserId, bundleVersionId);
    co_await m_secureStorage.writeSyncItemState(hash, now, now, remoteUserId, _teacherCourseScopeKey(remoteCourseId));
}

// Replaces the teacher's templates and profiles for this course with those of the bundle. The
// checks come before the first write, so data of an unknown schema clears nothing.
void EnrollmentSyncService::_applyPromptMetadataForTeacher(const CourseVersion &course, const User &user,
                                                           const Json &metadata)
{
    if (!metadata.is_object())
        return;
    if (trimmedText(metadata, "schema") != QLatin1String(PromptBundleMetadata::kSchema))
        return;
    // The rows are filed under a key made from the folder path, so the course passed in must
    // already point to its folder. Without a key nothing can be stored.
    const std::optional<QString> key = AppDatabase::_normalizeCourseKey(course.sourcePath);
    if (!key)
        return;
    const qint64 teacherId = user.id;

    // Turns the bundle's remote student id into a local one, creating the student if needed. A
    // missing id or one below 1 gives nothing, and the loops below then skip the entry instead of
    // storing it for the whole course.
    const auto studentOf = [&](const Json &entry) -> std::optional<qint64> {
        const qint64 remoteStudent = integerOrZero(entry, "student_remote_user_id");
        const QString username = trimmedText(entry, "student_username");
        if (remoteStudent < 1)
            return std::nullopt;
        return m_studentIdentities.resolveOrCreateLocalStudentId(m_database, remoteStudent, teacherId, username);
    };

    // All or nothing: a bad entry must not leave the course's prompts cleared.
    m_database.transaction([&] {
        // Old templates are switched off and stay in the table, while old profiles are deleted
        // outright.
        m_database.execute(QStringLiteral("UPDATE prompt_templates SET is_active = 0 WHERE teacher_id = ? AND "
                                          "course_key = ?"),
                           {teacherId, *key}, {QStringLiteral("prompt_templates")});
        m_database.execute(QStringLiteral("DELETE FROM student_prompt_profiles WHERE teacher_id = ? AND course_key = ?"),
                           {teacherId, *key}, {QStringLiteral("student_prompt_profiles")});

        // A missing list, or a value that is no list, counts as empty: the old templates are still
        // switched off and none replace them.
        const auto templates = metadata.find("prompt_templates");
        if (templates != metadata.end() && templates->is_array()) {
            for (const Json &entry : *templates) {
                if (!entry.is_object())
                    continue;
                const QString name = trimmedText(entry, "prompt_name");
                const QString content = trimmedText(entry, "content");
                const QString scope = trimmedText(entry, "scope");
                if (name.isEmpty() || content.isEmpty())
                    continue;
                // Stays empty for the scope "course", which makes the entry apply to the whole
                // course. The scope "student" needs a student that can be resolved, and an entry
                // with another scope is skipped.
                std::optional<qint64> student;
                if (scope == QLatin1String("student")) {
                    student = studentOf(entry);
                    if (!student)
                        continue;
                } else if (scope != QLatin1String("course")) {
                    continue;
                }
                m_database.insertPromptTemplate(teacherId, key, student, name, content);
            }
        }

        const auto profiles = metadata.find("student_prompt_profiles");
        if (profiles != metadata.end() && profiles->is_array()) {
            for (const Json &entry : *profiles) {
                if (!entry.is_object())
                    continue;
                const QString scope = trimmedText(entry, "scope");
                // The same scope rule as for the templates. An entry that names a student who
                // cannot be resolved must not become the profile of the whole course.
                std::optional<qint64> student;
                if (scope == QLatin1String("student")) {
                    student = studentOf(entry);
                    if (!student)
                        continue;
                } else if (scope != QLatin1String("course")) {
                    continue;
                }
                // Unlike a template, a profile is stored even when its fields are empty.
                m_database.upsertStudentPromptProfile(
                    teacherId, key, student, optionalText(entry, "grade_level"), optionalText(entry, "reading_level"),
                    optionalText(entry, "preferred_language"), optionalText(entry, "interests"),
                    optionalText(entry, "preferred_tone"), optionalText(entry, "preferred_pace"),
                    optionalText(entry, "preferred_format"), optionalText(entry, "support_notes"));
            }
        }
    });
    // Done after the transaction, so the next reader fills the cache from the new rows. If the
    // transaction throws, this is not reached.
    m_promptRepository.invalidatePromptCache();
}

// Folds suffixed, unlinked copies into the linked course of the same base name. Such a copy is not
// a target itself, because targets must be linked, so a target cannot be folded away during the
// loop.
void EnrollmentSyncService::_cleanupTeacherLocalDuplicates(qint64 teacherId)
{
    const std::vector<CourseVersion> versions = m_database.getCourseVersionsForTeacher(teacherId);
    QHash<qint64, qint64> links;
    // Unlinked versions are entered as 0, so the tests below can treat an id below 1 as "no link".
    for (const CourseVersion &version : versions)
        links.insert(version.id, m_database.getRemoteCourseId(version.id).value_or(0));

    // Only an unlinked version with the version suffix of an older reload is
    // a duplicate. One of the plain name is a course the teacher loaded again
    // (from another folder, say): it stays, unlinked, since its upload never
    // takes the held link; a sync never deletes it.
    for (const CourseVersion &duplicate : versions) {
        if (links.value(duplicate.id) >= 1 || !_hasVersionSuffix(duplicate.subject))
            continue;
        const QString base = _normalizeCourseName(_stripVersionSuffix(duplicate.subject));
        // The suffix is stripped from both names: "Algebra_1700000000" without a link finds a
        // linked "Algebra", and also a linked version that still has a suffix of its own.
        const auto target = std::find_if(versions.begin(), versions.end(), [&](const CourseVersion &other) {
            return other.id != duplicate.id && links.value(other.id) >= 1
                   && _normalizeCourseName(_stripVersionSuffix(other.subject)) == base;
        });
        if (target == versions.end())
            continue;
        // Each assigned student's data is moved first, because the cleanup after the loop may
        // remove the copy.
        for (const StudentCourseAssignment &assignment : m_database.getAssignmentsForCourse(duplicate.id))
            m_database.migrateStudentCourseData(duplicate.id, assignment.studentId, target->id);
        _cleanupCourseIfOrphaned(duplicate.id, teacherId);
    }
}

// ---- the upload step ---------------------------------------------------------------

QCoro::Task<void> EnrollmentSyncService::_uploadLocalTeacherCourses(User user, QList<TeacherCourseSummary> courses,
                                                                    qint64 remoteUserId)
{
    // The map sorts by id, so the separate list keeps the server's order, in which courses are
    // searched by name.
    QMap<qint64, TeacherCourseSummary> byId;
    QList<qint64> order;
    for (const TeacherCourseSummary &course : courses) {
        // A course listed twice keeps its first place in the order, while its later entry replaces
        // the earlier one in the map.
        if (!byId.contains(course.courseId))
            order << course.courseId;
        byId.insert(course.courseId, course);
    }

    QStringList conflicts;
    for (const CourseVersion &version : m_database.getCourseVersionsForTeacher(user.id)) {
        // Without a folder on this device there is nothing to pack. Such a course is left to the
        // pull.
        if (!_teacherFolderPresent(version.sourcePath))
            continue;
        // An unlinked version named like a server course that another local
        // version holds is a duplicate: taking the link would leave the other
        // one to take it back on the next run, each uploading every time.
        // It is folded into the holder at the end of the step instead.
        if (m_database.getRemoteCourseId(version.id).value_or(0) < 1) {
            bool held = false;
            // Both tests are needed: a free course of the same name may be found although another
            // one is held, and then this version can take the free one.
            if (_findServerCourseByName(version.subject, version.id, byId, order, &held) < 1 && held)
                continue;
        }
        // The map and the order are passed by pointer because this call may create courses on the
        // server, and versions later in the loop have to find them.
        const EnsureBundleResult target =
            co_await _resolveTeacherUploadTarget(version.subject, version.id, &byId, &order);
        const qint64 courseId = target.courseId;
        const QString scope = _teacherCourseScopeKey(courseId);
        // Is 0 both for a course missing from the list and for one without a bundle, so neither
        // can count as being ahead of this device.
        const qint64 serverLatest =
            byId.contains(courseId) ? byId.value(courseId).latestBundleVersionId.value_or(0) : 0;
        const std::optional<qint64> installed =
            co_await m_secureStorage.readInstalledCourseBundleVersion(courseId, remoteUserId);
        // Marked until the upload is done: the card shows the course busy.
        const CourseBundleWork::Mark busy(m_bundleWork, version.id);
        // Packed for each course with a folder, changed or not, because the hash that shows a
        // change is taken from the finished archive.
        const PreparedTeacherCourseBundle prepared = co_await _prepareTeacherCourseBundle(version, courseId, user);
        // Removes the archive on each way out of this round: nothing to do, conflict, failed
        // upload or success.
        const ArchiveGuard archive(prepared.archivePath);
        const std::optional<SyncItemState> state = co_await m_secureStorage.readSyncItemState(remoteUserId, scope);

        // Skipped only if the content equals the last synced one and the numbers agree. With an
        // equal hash, installed 7 and server 7, nothing is sent; with server 0 and installed 7 the
        // course is uploaded.
        const bool needed = !state || state->contentHash != prepared.hash || !installed || serverLatest != *installed;
        if (!needed)
            continue;
        // The server has moved on, say 8 against 7 installed here. Uploading now would put this
        // older state on top of it, so the course is reported and left alone.
        if (serverLatest > 0 && installed && serverLatest > *installed) {
            conflicts << conflictMessage(version.subject);
            continue;
        }

        const nlohmann::json answer =
            co_await m_marketplace.uploadBundle(prepared.archivePath, target.bundleId, version.subject);
        // If the answer names no version id, the last known server version is recorded instead.
        qint64 uploaded = serverLatest;
        if (answer.is_object()) {
            const auto it = answer.find("bundle_version_id");
            if (it != answer.end() && it->is_number())
                uploaded = it->is_number_float() ? qint64(it->get<double>()) : it->get<qint64>();
        }
        const QDateTime now = _now();
        // With the new id recorded, the pull that follows sees the course as up to date and does
        // not download what was just sent.
        co_await m_secureStorage.writeInstalledCourseBundleVersion(courseId, remoteUserId, uploaded);
        co_await m_secureStorage.writeSyncItemState(prepared.hash, now, now, remoteUserId, scope);
    }
    if (!conflicts.isEmpty())
        throw TeacherCourseConflicts(conflicts);
}

// Packs the course folder with its prompt data and returns the archive's path and hash. The caller
// owns the archive from then on and has to delete it, as both callers do with an ArchiveGuard.
QCoro::Task<EnrollmentSyncService::PreparedTeacherCourseBundle>
EnrollmentSyncService::_prepareTeacherCourseBundle(CourseVersion course, qint64 remoteCourseId, User user)
{
    const QString folder = course.sourcePath.value_or(QString()).trimmed();
    if (folder.isEmpty())
        throw StateError(QStringLiteral("Course source path missing for \"%1\".").arg(course.subject));
    // Built from the database before the work is handed over. The job gets copies of the folder
    // name and of this data, so it uses neither the database nor this object.
    const Json metadata = _buildPromptBundleMetadata(course, remoteCourseId, user);
    // Reading, compressing and hashing a whole course takes seconds for a
    // large one: the event loop must go on meanwhile.
    auto prepare = [folder, metadata]() -> PreparedTeacherCourseBundle {
        const CourseBundleService bundles;
        const QString archive = bundles.createBundleFromFolder(folder, metadata);
        try {
            // If hashing fails, the path never reaches a caller who could delete the archive, so
            // it is removed here before the error goes on.
            return {archive, bundles.computeBundleSemanticHash(archive)};
        } catch (...) {
            QFile::remove(archive);
            throw;
        }
    };
    QCoro::Task<PreparedTeacherCourseBundle> preparing = BundleWorker::run(std::move(prepare));
    co_return co_await std::move(preparing);
}

// Packs the whole course just to read its hash and deletes the archive on return. The upload gets
// its hash by the same route, which is why hashes from here can be compared with the one it
// stores. The cost is that of preparing an upload.
QCoro::Task<QString> EnrollmentSyncService::_computeTeacherCourseSyncHash(CourseVersion course, qint64 remoteCourseId,
                                                                         User user)
{
    const PreparedTeacherCourseBundle prepared = co_await _prepareTeacherCourseBundle(course, remoteCourseId, user);
    const ArchiveGuard archive(prepared.archivePath);
    co_return prepared.hash;
}

Json EnrollmentSyncService::_buildPromptBundleMetadata(const CourseVersion &course, qint64 remoteCourseId,
                                                       const User &user)
{
    // Without a folder the data still names the course and the teacher, with two empty lists.
    if (course.sourcePath.value_or(QString()).trimmed().isEmpty()) {
        Json out = Json::object();
        out["schema"] = PromptBundleMetadata::kSchema;
        out["remote_course_id"] = remoteCourseId;
        out["teacher_username"] = user.username.toStdString();
        out["prompt_templates"] = Json::array();
        out["student_prompt_profiles"] = Json::array();
        return out;
    }
    // The course's own templates and profiles only: a teacher-level edit
    // changes no course, so it uploads none (and puts no other device of the
    // teacher into a conflict).
    return PromptBundleMetadata::_buildPromptBundleMetadata(m_database, course, remoteCourseId, user,
                                                            PromptBundleMetadata::TeacherLevel::Left);
}

// Picks the server course for an upload in this order: the linked one if the list has it, a free
// one of the same name, the linked one the list lacks, and last a newly created one. The link is
// written on the way, so a later run ends up at the same course.
QCoro::Task<EnsureBundleResult> EnrollmentSyncService::_resolveTeacherUploadTarget(
    QString courseName, qint64 courseVersionId, QMap<qint64, TeacherCourseSummary> *byId, QList<qint64> *order)
{
    // Enters a new course into the caller's map and order, so that another local version in the
    // same run can find it by name.
    const auto remember = [&](const TeacherCourseSummary &created) {
        if (!byId->contains(created.courseId))
            *order << created.courseId;
        byId->insert(created.courseId, created);
    };

    const std::optional<qint64> linked = m_database.getRemoteCourseId(courseVersionId);
    qint64 remoteId = 0;
    if (linked && *linked >= 1 && byId->contains(*linked)) {
        remoteId = *linked;
    } else {
        remoteId = _findServerCourseByName(courseName, courseVersionId, *byId, *order, nullptr);
        // A course the list lacks may still exist; ensure-bundle tells.
        if (remoteId < 1 && linked)
            remoteId = *linked;
    }
    if (remoteId < 1) {
        const TeacherCourseSummary created = co_await m_marketplace.createTeacherCourse(courseName);
        remember(created);
        remoteId = created.courseId;
    }
    // Written before the next request. If that one fails, a course just created is already linked,
    // and the next run uses it instead of creating another.
    m_database.upsertCourseRemoteLink(courseVersionId, remoteId);

    std::optional<EnsureBundleResult> ensured;
    try {
        ensured = co_await m_marketplace.ensureBundle(remoteId, courseName);
    } catch (const MarketplaceApiException &e) {
        // Only "not found" means the course is gone. Any other error is passed on, as a new course
        // would then duplicate one that may still exist.
        if (e.statusCode() != 404)
            throw;
    }
    // The new course is created here and not in the handler above, because co_await is not allowed
    // inside a catch block. The empty result carries the news out.
    if (!ensured) {
        // Deleted on the server: start a new course.
        const TeacherCourseSummary created = co_await m_marketplace.createTeacherCourse(courseName);
        remember(created);
        m_database.upsertCourseRemoteLink(courseVersionId, created.courseId);
        ensured = co_await m_marketplace.ensureBundle(created.courseId, courseName);
    }
    // The link follows the course id in the server's answer, in case it differs from the id asked
    // for.
    m_database.upsertCourseRemoteLink(courseVersionId, ensured->courseId);
    co_return *ensured;
}

// Returns the first server course of this name that no other local version holds, or 0. The
// version suffix is not stripped, so "Algebra_1700000000" does not find "Algebra". The flag is set
// to true but not reset, so the caller starts it at false.
qint64 EnrollmentSyncService::_findServerCourseByName(const QString &courseName, qint64 courseVersionId,
                                                     const QMap<qint64, TeacherCourseSummary> &byId,
                                                     const QList<qint64> &order, bool *heldByAnother)
{
    const QString key = _normalizeCourseName(courseName);
    for (const qint64 id : order) {
        if (_normalizeCourseName(byId.value(id).subject) != key)
            continue;
        const std::optional<qint64> holder = m_database.getCourseVersionIdForRemoteCourse(id);
        // A course held by this same version is still a match. One held by another is passed over
        // and the search goes on, since a second course of that name may be free.
        if (holder && *holder != courseVersionId) {
            if (heldByAnother)
                *heldByAnother = true;
            continue;
        }
        return id;
    }
    return 0;
}

// Gives "course:42" for course 42. The sync state is written and read under this key, so changing
// its form would cut each course off from its stored state.
QString EnrollmentSyncService::_teacherCourseScopeKey(qint64 remoteCourseId)
{
    return QStringLiteral("course:") + QString::number(remoteCourseId);
}

// Tells whether the course's folder exists on this device. No path, a missing folder or a path to
// a plain file all give false.
bool EnrollmentSyncService::_teacherFolderPresent(const std::optional<QString> &sourcePath)
{
    const QString folder = sourcePath.value_or(QString()).trimmed();
    if (folder.isEmpty())
        return false;
    std::error_code error;
    const bool directory = std::filesystem::is_directory(std::filesystem::path(folder.toStdU16String()), error);
    // Other errors, such as a denied access, are thrown. Returning false would make an unreachable
    // folder look like a missing one, and the pull could then skip its comparison and load over
    // the course.
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory)
        throw FileSystemException(QStringLiteral("Exists failed: %1").arg(folder));
    return directory;
}
