#pragma once

#include "db/tables.h"
#include "services/bundles/remote_teacher_identity_service.h"
#include "services/sync/session_crypto_service.h"
#include "support/fake_backend_server.h"
#include "support/fake_key_holder.h"
#include "support/test_helpers.h"

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class DatabaseSyncStateRepository;
class SessionSyncApiService;
class SessionSyncService;
class UserKeyService;

// One device of a signed-in user against the backend stand-in: a real
// database file, a real encrypted key store holding the user's key pair, the
// real sync client and engine, and a teacher whose public key the stand-in
// hands out for every course added here. The engine's clock is `now`.
struct SessionSyncFixture {
    // Most runs here are about the uploads and keep the download from
    // running; `Runs` lets it run against the stand-in as it does for real.
    enum class Download { HeldBack, Runs };

    explicit SessionSyncFixture(const std::string &role = "student", Download download = Download::HeldBack);
    Download download = Download::HeldBack;
    ~SessionSyncFixture();

    FakeBackendServer server;
    TempDatabase temp;
    TempSecureStorage storage;
    SessionCryptoService crypto;
    RemoteTeacherIdentityService teachers;
    std::unique_ptr<DatabaseSyncStateRepository> states;
    std::unique_ptr<SessionSyncApiService> api;
    std::unique_ptr<UserKeyService> keys;
    std::unique_ptr<SessionSyncService> sync;

    User user;
    qint64 remoteUserId = 0;
    X25519KeyPair userKeys;
    qint64 teacherRemoteId = 0;
    qint64 teacherLocalId = 0;
    X25519KeyPair teacherKeys;
    QDateTime now; // UTC, whole seconds

    AppDatabase &db() const { return *temp.db; }

    // A course version of the local teacher, linked to the remote course,
    // whose teacher on the stand-in is `teacherRemoteId`.
    qint64 addCourse(qint64 remoteCourseId, const QString &subject = QStringLiteral("Math"));
    qint64 addSession(qint64 courseVersionId, const QString &kpKey, const std::optional<QDateTime> &syncUpdatedAt,
                      const std::optional<QString> &syncId = std::nullopt, std::optional<qint64> studentId = {});
    void addMessages(qint64 sessionId, int count);
    qint64 addProgress(qint64 courseVersionId, const QString &kpKey, qint64 percent, const QDateTime &updatedAt);
    ChatSession session(qint64 id) const;

    // syncIfReady for the user; rethrows the run's failure.
    void run();
    // Moves the clock on.
    void advance(qint64 seconds) { now = now.addSecs(seconds); }

    // Requests to one path so far.
    std::vector<FakeBackendServer::RecordedRequest> requestsTo(const std::string &path) const;
    // The "items" of every batch request to a path, in order of sending.
    std::vector<nlohmann::ordered_json> batchesTo(const std::string &path) const;
    // Opens a wire envelope (base64 of the envelope text) for a recipient.
    nlohmann::ordered_json open(const std::string &envelopeBase64, qint64 userId, const X25519KeyPair &pair);
};
