#include "support/enrollment_sync_machine.h"

#include "db/app_database.h"
#include "core/errors.h"
#include "services/shell/secure_storage_service.h"
#include "support/task_runner.h"

#include <QFile>

#include <memory>

namespace {
// A database file made once, copied for every machine: making the schema is
// the slowest part of a fresh file.
const QString &templateDatabase()
{
    static const std::unique_ptr<TempDatabase> made = [] {
        auto t = std::make_unique<TempDatabase>();
        t->db->connection();
        t->db.reset();
        return t;
    }();
    static const QString path = made->path();
    return path;
}
} // namespace

EnrollmentSyncMachine::EnrollmentSyncMachine(FakeBackendServer &s)
    : server(s), api(*storage.service, s.baseUrl()),
      sync(*database.db, *storage.service, courses, api, prompts, teachers, students)
{
    // The database opens on first use, by then on the copy.
    if (!QFile::copy(templateDatabase(), database.path()))
        qFatal("cannot copy the template database");
    sync.setClock([this] { return now; });
}

void EnrollmentSyncMachine::storeTokensOf(qint64 remoteUserId)
{
    const auto tokens = server.issueTokens(remoteUserId);
    runTask(secure().writeAuthTokens(QString::fromStdString(tokens.first), QString::fromStdString(tokens.second)));
}

QString failureText(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::exception &e) {
        return describeError(e);
    }
    return QString();
}
