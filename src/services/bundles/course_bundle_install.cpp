#include "services/bundles/course_bundle_install.h"

#include "db/app_database.h"
#include "models/user_roles.h"
#include "services/bundles/bundle_worker.h"
#include "services/bundles/course_bundle_service.h"
#include "services/bundles/marketplace_api_service.h"
#include "core/file_errors.h"
#include "services/bundles/prompt_bundle_metadata.h"

#include <QFile>
#include <QRegularExpression>

#include <zip.h>

#include <algorithm>
#include <memory>
#include <tuple>

namespace CourseBundleInstall {

namespace {
// Removes the temporary archive when the fetch ends, however it ends.
class TempArchive {
public:
    explicit TempArchive(QString path) : m_path(std::move(path)) {}
    ~TempArchive()
    {
        if (!m_file.isEmpty() && m_file != m_path)
            QFile::remove(m_file);
        QFile::remove(m_path);
    }
    TempArchive(const TempArchive &) = delete;
    TempArchive &operator=(const TempArchive &) = delete;
    const QString &path() const { return m_path; }
    void setFile(const QString &file) { m_file = file; }

private:
    QString m_path;
    QString m_file;
};

// Why libzip cannot open the file: 0 when it opens, ZIP_ER_NOZIP or
// ZIP_ER_INCONS when it is no (whole) zip archive, another code when it
// cannot be read (a lock of a virus scanner, a permission).
int zipOpenError(const QString &path)
{
    int code = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code);
    if (!archive)
        return code == 0 ? ZIP_ER_INTERNAL : code;
    zip_discard(archive);
    return 0;
}

} // namespace

QCoro::Task<FetchedBundle> fetchBundle(MarketplaceApiService &api, qint64 bundleVersionId, QString courseName,
                                       FetchReport *report)
{
    FetchReport own;
    FetchReport &progress = report ? *report : own;
    // The download then writes into a file of our own.
    TempArchive archive(CourseBundleService::reserveTempBundlePath(courseName));
    bool lengthStated = false;
    const QString file = co_await api.downloadBundleToFile(bundleVersionId, archive.path(), &lengthStated);
    archive.setFile(file);
    progress.transferred = true;
    progress.lengthStated = lengthStated;
    // Validated, its metadata read and extracted in one pass, off the event
    // loop; a refused bundle leaves no folder.
    auto opened = std::make_shared<int>(0);
    auto metadata = std::make_shared<std::optional<nlohmann::ordered_json>>();
    auto import = [file, courseName, metadata, opened] {
        try {
            return CourseBundleService().importBundleFromFile(file, courseName, *metadata);
        } catch (...) {
            // Asked only of a refused bundle: an installed one opened.
            *opened = zipOpenError(file);
            throw;
        }
    };
    QCoro::Task<QString> importing = BundleWorker::run(std::move(import));
    FetchedBundle fetched;
    try {
        fetched.folder = co_await std::move(importing);
    } catch (...) {
        progress.notZip = *opened == ZIP_ER_NOZIP || *opened == ZIP_ER_INCONS;
        progress.unreadable = *opened != 0 && !progress.notZip;
        throw;
    }
    fetched.promptMetadata = std::move(*metadata);
    co_return fetched;
}

InstallFailure classifyFailure(const std::exception_ptr &failure, const FetchReport &report)
{
    try {
        std::rethrow_exception(failure);
    } catch (const MarketplaceApiException &e) {
        if (report.transferred)
            return InstallFailure::Local;
        // No status: no answer came whole (a cut, a silence, a deadline).
        return e.statusCode() ? InstallFailure::Transfer : InstallFailure::CutTransfer;
    } catch (const FileSystemException &) {
        return InstallFailure::Local;
    } catch (const AppException &) {
        if (!report.transferred)
            return InstallFailure::Local;
        if (report.unreadable)
            return InstallFailure::Local;
        // A connection closed early can look like the end of an answer of
        // no stated length; with the length met, what came is what was sent.
        if (report.notZip)
            return report.lengthStated ? InstallFailure::Bundle : InstallFailure::CutTransfer;
        // The bundle's format, names, content or outline, or the loader's refusal.
        return InstallFailure::Bundle;
    } catch (...) {
        // The database, memory and whatever else is this computer's.
        return InstallFailure::Local;
    }
}

CourseLoadResult loadFetchedBundle(CourseService &courses, AppDatabase &db, const QString &courseName,
                                   std::optional<qint64> courseVersionId, const QString &folder, qint64 teacherId)
{
    const std::optional<CourseVersion> before =
        courseVersionId ? db.getCourseVersionById(*courseVersionId) : std::nullopt;
    CourseLoadResult result;
    try {
        result = courses.loadCourseFromFolder(courseName, courseVersionId, folder, teacherId);
    } catch (...) {
        CourseBundleService::discardExtractedFolder(folder);
        throw;
    }
    // A course the loader refuses keeps no folder: nothing refers to it.
    if (!result.ok || !result.courseVersion) {
        CourseBundleService::discardExtractedFolder(folder);
        return result;
    }
    // The new folder is the course key now: the course's prompt data and
    // preserved local edits move with it.
    if (before)
        PromptBundleMetadata::_moveCoursePromptData(db, result.courseVersion->id, before->teacherId,
                                                    before->sourcePath, result.courseVersion->sourcePath);
    return result;
}

namespace {
// A teacher who signed in on this device, other than `userId`. A placeholder
// stands for a teacher who never did; a course without a real teacher is
// nobody's own.
bool isAnotherSignedInTeacher(AppDatabase &db, qint64 teacherId, qint64 userId)
{
    if (teacherId == userId)
        return false;
    const std::optional<User> owner = db.getUserById(teacherId);
    return owner && owner->role == kTeacherRole && !AppDatabase::_isPlaceholderUser(*owner);
}
} // namespace

bool isAnotherAccountsCourse(AppDatabase &db, qint64 courseVersionId, qint64 userId)
{
    const std::optional<CourseVersion> course = db.getCourseVersionById(courseVersionId);
    return course && isAnotherSignedInTeacher(db, course->teacherId, userId);
}

namespace {
QString courseNameKey(const QString &name)
{
    static const QRegularExpression versionSuffix(QStringLiteral("_(\\d{10,})$"));
    QString key = name.trimmed();
    key.remove(versionSuffix);
    return key.toLower().simplified();
}
} // namespace

QCoro::Task<std::optional<qint64>> findTeachersOwnCopy(AppDatabase &db, qint64 teacherId, qint64 userId,
                                                       QString courseName, QString fetchedFolder)
{
    if (!isAnotherSignedInTeacher(db, teacherId, userId))
        co_return std::nullopt;
    const QString key = courseNameKey(courseName);
    if (key.isEmpty())
        co_return std::nullopt;
    std::vector<CourseVersion> candidates;
    for (const CourseVersion &course : db.getCourseVersionsForTeacher(teacherId)) {
        if (db.getRemoteCourseId(course.id).value_or(0) >= 1)
            continue;
        if (course.sourcePath.value_or(QString()).trimmed().isEmpty() || courseNameKey(course.subject) != key)
            continue;
        candidates.push_back(course);
    }
    // As the teacher's own synchronisation would pick among them.
    const auto rank = [&key](const CourseVersion &c) {
        return std::make_tuple(c.subject.trimmed().toLower().simplified() != key, c.id);
    };
    std::sort(candidates.begin(), candidates.end(),
              [&](const CourseVersion &a, const CourseVersion &b) { return rank(a) < rank(b); });
    for (const CourseVersion &candidate : candidates) {
        const QString folder = candidate.sourcePath->trimmed();
        // Both folders are read whole: off the event loop.
        auto compare = [folder, fetchedFolder] { return CourseBundleService::sameBundleContent(folder, fetchedFolder); };
        QCoro::Task<bool> comparing = BundleWorker::run(std::move(compare));
        if (co_await std::move(comparing))
            co_return candidate.id;
    }
    co_return std::nullopt;
}

} // namespace CourseBundleInstall
