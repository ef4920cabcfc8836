#pragma once

#include "db/app_database.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

// The copy of a damaged database takes seconds for a large file: it reads
// the file over a read-only connection of its own on a worker thread while
// the event loop goes on. Same bounds, results and file modes as
// AppDatabase::salvageTo and saveCopyTo.
namespace SalvageInBackground {

// AppDatabase::salvageTo, read on a worker thread.
QCoro::Task<DatabaseSalvageReport> salvageTo(AppDatabase &database, QString path, DatabaseSalvageBounds bounds = {});

// AppDatabase::saveCopyTo, its row-by-row copy on a worker thread.
QCoro::Task<std::optional<DatabaseSalvageReport>> saveCopyTo(AppDatabase &database, QString path);

} // namespace SalvageInBackground
