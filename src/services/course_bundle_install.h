#pragma once

#include "services/course_service.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <nlohmann/json.hpp>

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

// Downloads a bundle version into a temporary archive, validates it, reads
// its prompt metadata and extracts it. The archive is gone afterwards
// whatever happened, a partly written one included. `downloaded` turns true
// once the archive is here: a failure after that is the bundle's refusal.
QCoro::Task<FetchedBundle> fetchBundle(MarketplaceApiService &api, qint64 bundleVersionId, QString courseName,
                                       bool *downloaded = nullptr);

// Loads the extracted folder into `courseVersionId` ("override") or a new
// course version ("fresh"). When an existing version moves to the new folder,
// its prompt data follow to the new course key first.
CourseLoadResult loadFetchedBundle(CourseService &courses, AppDatabase &db, const QString &courseName,
                                   std::optional<qint64> courseVersionId, const QString &folder, qint64 teacherId);

// True when the course version is another local account's own course: its
// teacher signed in on this device (a teacher sharing the device with a
// student). Nothing done for `userId` loads over it, moves its link, renames
// or deletes it, and a student does not study it: it may hold the teacher's
// drafts and files that are never published.
bool isAnotherAccountsCourse(AppDatabase &db, qint64 courseVersionId, qint64 userId);

// True when a remote course cannot be installed for `userId` here: the course
// version linked to it is another local account's own course or, with none
// linked, its teacher (`courseTeacherId`, local) signed in on this device and
// a copy installed now would be the teacher's course.
bool isKeptByAnotherAccount(AppDatabase &db, std::optional<qint64> linkedCourseVersionId, qint64 courseTeacherId,
                            qint64 userId);

// The reason a course that another local account keeps as its own cannot be
// installed for a student on this device.
QString anotherAccountsCourseRefusal(const QString &subject);

} // namespace CourseBundleInstall
