/*
 * Sets up one user and a teacher on both sides of a sync, the fake backend and the local database,
 * with tokens and key pairs in place, and builds the real sync services over them. Tests add
 * courses, sessions and progress, call run(), then look at the requests the server recorded or
 * decrypt the envelopes in them. Local and remote ids are separate numbers, joined by the user
 * rows and the course links. The member `now` is the time for both the added rows and the
 * service's clock.
 */
#include "support/session_sync_fixture.h"

#include "db/app_database.h"
#include "services/shell/secure_storage_service.h"
#include "services/sync/session_sync_api_service.h"
#include "services/sync/session_sync_service.h"
#include "services/sync/sync_state_repository.h"
#include "services/sync/user_key_service.h"
#include "support/task_runner.h"

SessionSyncFixture::SessionSyncFixture(const std::string &role, Download download) : download(download)
{
    remoteUserId = server.addAccount("amy", "pw", role);
    teacherRemoteId = server.addAccount("mr.tan", "pw", "teacher");
    const auto [access, refresh] = server.issueTokens(remoteUserId);
    runTask(storage.service->writeAuthTokens(QString::fromStdString(access), QString::fromStdString(refresh)));

    const QString roleText = QString::fromStdString(role);
    // The teacher comes first, because a student's row names the teacher's local id. Another role
    // gets no teacher.
    teacherLocalId = db().createUser(QStringLiteral("mr.tan"), QStringLiteral("h"), QStringLiteral("teacher"),
                                     std::nullopt, teacherRemoteId);
    const qint64 userId = db().createUser(QStringLiteral("amy"), QStringLiteral("h"), roleText,
                                          role == "student" ? std::optional<qint64>(teacherLocalId) : std::nullopt,
                                          remoteUserId);
    user = *db().getUserById(userId);

    // Each service takes the ones before it, so the order matters.
    states = std::make_unique<DatabaseSyncStateRepository>(db());
    api = std::make_unique<SessionSyncApiService>(*storage.service, server.baseUrl());
    keys = std::make_unique<UserKeyService>(*storage.service, *api, crypto);
    sync = std::make_unique<SessionSyncService>(db(), *states, *api, *keys, crypto, teachers);
    // Going through whole seconds drops the milliseconds.
    now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    // The clock reads the member at each call, so a test moves the service's time by changing
    // `now`. It holds `this`, so the fixture must stay where it was made.
    sync->setClock([this] { return now; });

    // Key pairs made here rather than through a sign-in, which would run a
    // slow key derivation in every test.
    userKeys = runTask(crypto.generateKeyPair());
    // The user's whole pair goes into local storage and only its public half to the server. The
    // teacher's pair stays in the fixture, for opening what was encrypted to the teacher.
    runTask(keys->_storeKeyPair(remoteUserId, userKeys));
    server.setKeyRecord(remoteUserId, {{"public_key", userKeys.publicKey.toBase64().toStdString()}});
    teacherKeys = runTask(crypto.generateKeyPair());
    server.setKeyRecord(teacherRemoteId, {{"public_key", teacherKeys.publicKey.toBase64().toStdString()}});

    // A run time of now keeps the download's category from running (one in
    // the future would not: it counts as a clock set back).
    if (download == Download::HeldBack)
        runTask(states->writeRunAt(SessionSyncService::kCategoryDownload, remoteUserId, now));
}

SessionSyncFixture::~SessionSyncFixture() = default;

// Returns the local id; the remote one is kept in the link. The local course belongs to the
// teacher whatever the user's role, and only a student user is assigned and enrolled, on both
// sides.
qint64 SessionSyncFixture::addCourse(qint64 remoteCourseId, const QString &subject)
{
    const qint64 id = db().createCourseVersion(teacherLocalId, subject, std::nullopt, 2, QStringLiteral("1 One"));
    db().upsertCourseRemoteLink(id, remoteCourseId);
    if (user.role == QLatin1String("student")) {
        db().assignStudent(id, user.id);
        server.enrollStudent(remoteCourseId, remoteUserId);
    }
    server.setCourseTeacher(remoteCourseId, teacherRemoteId);
    return id;
}

qint64 SessionSyncFixture::addSession(qint64 courseVersionId, const QString &kpKey,
                                      const std::optional<QDateTime> &syncUpdatedAt,
                                      const std::optional<QString> &syncId, std::optional<qint64> studentId)
{
    // Without a studentId the session is the user's own.
    ChatSessionsCompanion row = ChatSessionsCompanion::insert(studentId.value_or(user.id), courseVersionId, kpKey);
    row.startedAt = now.addSecs(-3600).toLocalTime();
    // Left empty when no sync time is given.
    row.syncUpdatedAt = syncUpdatedAt ? OptTime(syncUpdatedAt->toLocalTime()) : OptTime();
    row.syncId = syncId;
    return db().insert(row);
}

// Roles alternate from the user: 0 is user, 1 assistant, 2 user. Times start 50 minutes before
// `now`, after the session's own start an hour before, and rise by a second, so time order is the
// order of insertion. The text holds non-ASCII characters, so encoding is exercised too.
void SessionSyncFixture::addMessages(qint64 sessionId, int count)
{
    for (int i = 0; i < count; ++i) {
        ChatMessagesCompanion row =
            ChatMessagesCompanion::insert(sessionId, i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                          QStringLiteral("Message %1 about fractions, 分数.").arg(i));
        row.createdAt = now.addSecs(-3000 + i).toLocalTime();
        db().insert(row);
    }
}

qint64 SessionSyncFixture::addProgress(qint64 courseVersionId, const QString &kpKey, qint64 percent,
                                       const QDateTime &updatedAt)
{
    ProgressEntriesCompanion row = ProgressEntriesCompanion::insert(user.id, courseVersionId, kpKey);
    row.litPercent = percent;
    // 99 percent is not yet lit; 100 is.
    row.lit = percent >= 100;
    row.updatedAt = updatedAt.toLocalTime();
    return db().insert(row);
}

// Reads the row anew, so it shows what a sync has changed; the id must exist.
ChatSession SessionSyncFixture::session(qint64 id) const { return *db().getSession(id); }

void SessionSyncFixture::run()
{
    // Written again before each run, because `now` may have moved since the constructor or the
    // last run.
    if (download == Download::HeldBack)
        runTask(states->writeRunAt(SessionSyncService::kCategoryDownload, remoteUserId, now));
    runTask(sync->syncIfReady(user));
}

// The path must match exactly; matches keep the order of the server's list.
std::vector<FakeBackendServer::RecordedRequest> SessionSyncFixture::requestsTo(const std::string &path) const
{
    std::vector<FakeBackendServer::RecordedRequest> out;
    for (const auto &r : server.requests())
        if (r.path == path)
            out.push_back(r);
    return out;
}

// One entry for each request, so the outer size is the number of batches and each entry's size the
// number of items in it. ordered_json keeps keys in the order they were sent. A body that is not
// JSON throws, while an object without "items" gives a null entry.
std::vector<nlohmann::ordered_json> SessionSyncFixture::batchesTo(const std::string &path) const
{
    std::vector<nlohmann::ordered_json> out;
    for (const auto &r : requestsTo(path))
        out.push_back(nlohmann::ordered_json::parse(r.body)["items"]);
    return out;
}

// Undoes the layers from the outside in: base64, then the envelope's JSON, then the encryption.
// The pair must be one the envelope was encrypted for, such as userKeys or teacherKeys.
nlohmann::ordered_json SessionSyncFixture::open(const std::string &envelopeBase64, qint64 userId,
                                                const X25519KeyPair &pair)
{
    const QByteArray text = QByteArray::fromBase64(QByteArray::fromStdString(envelopeBase64));
    const EncryptedEnvelope envelope = EncryptedEnvelope::fromJson(nlohmann::json::parse(text.toStdString()));
    return runTask(crypto.decryptEnvelope(envelope, userId, pair));
}
