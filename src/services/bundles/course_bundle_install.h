#pragma once

#include "services/tutoring/course_service.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>

class AppDatabase;
class MarketplaceApiService;

// The install of a downloaded course bundle, shared by the marketplace
// download and the enrolment synchronisation.
namespace CourseBundleInstall {

struct FetchedBundle {
    QString folder; // the extracted course root; it stays as the course's folder
    std::optional<nlohmann::ordered_json> promptMetadata;
};

// How a failed install counts, for what is remembered of it.
enum class InstallFailure {
    // The download failed with an answer of the server: tried again at the
    // next cycle.
    Transfer,
    // The transfer broke off (or ended without a stated length as no zip,
    // as a cut one does): tried again after a growing pause.
    CutTransfer,
    // A fault of this computer (writing, permissions, space, the database):
    // tried again at the next cycle, nothing remembered.
    Local,
    // The bundle itself was refused (not a zip though complete, its format,
    // names or content, the course loader): remembered until another
    // version comes or a forced pull.
    Bundle,
};

// What fetchBundle learnt of the transfer, for classifyFailure.
struct FetchReport {
    bool transferred = false;  // the archive is here
    bool lengthStated = false; // and the server stated its length
    // Only asked of an archive that was refused: whether libzip took it for
    // a zip archive (false: none, or a cut one), or could not read it.
    bool notZip = false;
    bool unreadable = false;
};

// Downloads a bundle version into a temporary archive, validates it, reads
// its prompt metadata and extracts it. The archive is gone afterwards
// whatever happened, a partly written one included. `report` tells how far
// it came, for classifyFailure.
QCoro::Task<FetchedBundle> fetchBundle(MarketplaceApiService &api, qint64 bundleVersionId, QString courseName,
                                       FetchReport *report = nullptr);

// How a failure of fetching a bundle, or of loading what was fetched, counts.
InstallFailure classifyFailure(const std::exception_ptr &failure, const FetchReport &report);

// Loads the extracted folder into `courseVersionId` ("override") or a new
// course version ("fresh"). When an existing version moves to the new folder,
// its prompt data follow to the new course key first.
CourseLoadResult loadFetchedBundle(CourseService &courses, AppDatabase &db, const QString &courseName,
                                   std::optional<qint64> courseVersionId, const QString &folder, qint64 teacherId);

// True when the course version is another local account's own course: its
// teacher signed in on this device (a teacher sharing the device with a
// student). A student may be assigned to it and study it, but nothing done
// for `userId` loads over it, moves its link, renames or deletes it.
bool isAnotherAccountsCourse(AppDatabase &db, qint64 courseVersionId, qint64 userId);

// The course's teacher, another account signed in on this device, loaded the
// course here but never linked it: their version not linked to any server
// course, of the same name (trimmed, case, white space runs and a version
// suffix aside) and with a folder whose bundle content equals
// `fetchedFolder`. Returns its id (the lowest of equals, a name without
// suffix first), or none: then the fetched course is one of its own. Never a
// version of another teacher, a placeholder's, or one with other content.
QCoro::Task<std::optional<qint64>> findTeachersOwnCopy(AppDatabase &db, qint64 teacherId, qint64 userId,
                                                       QString courseName, QString fetchedFolder);

} // namespace CourseBundleInstall
