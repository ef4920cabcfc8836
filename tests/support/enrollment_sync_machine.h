#pragma once

#include "llm/prompt_repository.h"
#include "services/tutoring/course_service.h"
#include "services/sync/enrollment_sync_service.h"
#include "services/bundles/marketplace_api_service.h"
#include "services/bundles/remote_student_identity_service.h"
#include "services/bundles/remote_teacher_identity_service.h"
#include "support/fake_backend_server.h"
#include "support/fake_key_holder.h"
#include "support/test_helpers.h"

#include <QDateTime>

#include <functional>

class AppDatabase;
class SecureStorageService;

// One machine of the enrolment synchronisation against the backend stand-in:
// its own database file and key store, the real services over them, and the
// synchronisation's clock (`now`, UTC).
struct EnrollmentSyncMachine {
    FakeBackendServer &server;
    TempDatabase database;
    TempSecureStorage storage;
    CourseService courses{*database.db};
    MarketplaceApiService api;
    PromptRepository prompts{*database.db};
    RemoteTeacherIdentityService teachers;
    RemoteStudentIdentityService students;
    EnrollmentSyncService sync;
    QDateTime now = QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);

    explicit EnrollmentSyncMachine(FakeBackendServer &server);

    AppDatabase &db() { return *database.db; }
    SecureStorageService &secure() { return *storage.service; }
    // Fresh tokens of a backend account in the key store, as its sign-in
    // leaves them: the backend calls from then on are that account's.
    void storeTokensOf(qint64 remoteUserId);
};

// The text a call's failure shows (describeError), empty when it succeeds.
QString failureText(const std::function<void()> &call);
