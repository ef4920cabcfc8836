#include "services/course_bundle_install.h"

#include "db/app_database.h"
#include "models/user_roles.h"
#include "services/bundle_worker.h"
#include "services/course_bundle_service.h"
#include "services/marketplace_api_service.h"
#include "services/prompt_bundle_metadata.h"

#include <QFile>

#include <zip.h>

#include <memory>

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

// Whether the file opens as a zip archive: a transfer cut short loses the
// archive's end record, so it never does.
bool opensAsZip(const QString &path)
{
    int code = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code);
    if (!archive)
        return false;
    zip_discard(archive);
    return true;
}

} // namespace

QCoro::Task<FetchedBundle> fetchBundle(MarketplaceApiService &api, qint64 bundleVersionId, QString courseName,
                                       bool *downloaded)
{
    // The download then writes into a file of our own.
    TempArchive archive(CourseBundleService::reserveTempBundlePath(courseName));
    const QString file = co_await api.downloadBundleToFile(bundleVersionId, archive.path());
    archive.setFile(file);
    // A connection cut part-way through an answer of no stated length can
    // look like its end, and a cut archive never opens. So only an archive
    // that opens counts as downloaded: what refuses it after that would
    // refuse it again, while one that does not open is tried again.
    auto whole = std::make_shared<bool>(false);
    // Validated, its metadata read and extracted in one pass, off the event
    // loop; a refused bundle leaves no folder.
    auto metadata = std::make_shared<std::optional<nlohmann::ordered_json>>();
    auto import = [file, courseName, metadata, whole] {
        try {
            return CourseBundleService().importBundleFromFile(file, courseName, *metadata);
        } catch (...) {
            // Asked only of a refused bundle: an installed one opened.
            *whole = opensAsZip(file);
            throw;
        }
    };
    QCoro::Task<QString> importing = BundleWorker::run(std::move(import));
    FetchedBundle fetched;
    try {
        fetched.folder = co_await std::move(importing);
    } catch (...) {
        if (downloaded)
            *downloaded = *whole;
        throw;
    }
    if (downloaded)
        *downloaded = true;
    fetched.promptMetadata = std::move(*metadata);
    co_return fetched;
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

bool isKeptByAnotherAccount(AppDatabase &db, std::optional<qint64> linkedCourseVersionId, qint64 courseTeacherId,
                            qint64 userId)
{
    if (linkedCourseVersionId)
        return isAnotherAccountsCourse(db, *linkedCourseVersionId, userId);
    return isAnotherSignedInTeacher(db, courseTeacherId, userId);
}

QString anotherAccountsCourseRefusal(const QString &subject)
{
    return QStringLiteral("\"%1\" cannot be installed for you on this device: its teacher signs in here too and "
                          "keeps it as their own course.")
        .arg(subject.trimmed());
}

} // namespace CourseBundleInstall
