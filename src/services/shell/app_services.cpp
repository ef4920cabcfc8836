#include "services/shell/app_services.h"

#include "platform/timer_source.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include "core/errors.h"
#include "db/app_database.h"
#include "db/database_errors.h"
#include "llm/llm_call_repository.h"
#include "llm/llm_log_repository.h"
#include "llm/llm_service.h"
#include "llm/prompt_repository.h"
#include "llm/schema_validator.h"
#include "security/password_hasher.h"
#include "services/shell/backend_connection.h"
#include "services/shell/backup_service.h"
#include "services/tutoring/course_service.h"
#include "services/sync/enrollment_sync_service.h"
#include "services/shell/installation_settings.h"
#include "services/shell/log_crypto_service.h"
#include "services/bundles/marketplace_api_service.h"
#include "services/bundles/remote_student_identity_service.h"
#include "services/bundles/remote_teacher_identity_service.h"
#include "services/shell/secure_storage_service.h"
#include "services/sync/session_crypto_service.h"
#include "services/tutoring/session_service.h"
#include "services/sync/session_sync_api_service.h"
#include "services/sync/session_sync_service.h"
#include "services/shell/settings_repository.h"
#include "services/shell/startup_cleanup.h"
#include "services/speech/stt_service.h"
#include "services/sync/sync_cycle_events.h"
#include "services/sync/sync_state_repository.h"
#include "services/speech/tts_log_repository.h"
#include "services/speech/tts_service.h"
#include "services/sync/user_key_service.h"

namespace {
// A file written by a newer version: this one would take it for its own and
// mark it as its version, and the newer one would then run its upgrade steps
// on it again.
void refuseNewerDatabase(const QString &path)
{
    if (!QFileInfo(path).isFile() || QFileInfo(path).size() == 0)
        return;
    int version = 0;
    try {
        SQLite::Database peek(path.toStdString(), SQLite::OPEN_READONLY);
        version = peek.execAndGet("PRAGMA user_version").getInt();
    } catch (const std::exception &) {
        // The opener itself says what is wrong with the file.
        return;
    }
    if (version > AppDatabase::kSchemaVersion)
        throw DatabaseUnusableError(DatabaseProblem::NewerVersion, path,
                                    QStringLiteral("The database \"%1\" was written by a newer version of Brightlore "
                                                   "(schema version %2; this version knows up to %3).")
                                        .arg(QDir::toNativeSeparators(path))
                                        .arg(version)
                                        .arg(AppDatabase::kSchemaVersion));
}

DatabaseUnusableError unusableDatabase(const QString &path, const std::exception &error)
{
    if (auto *unusable = dynamic_cast<const DatabaseUnusableError *>(&error))
        return *unusable;
    QString message = describeError(error);
    const QString shown = QDir::toNativeSeparators(path);
    if (!message.contains(shown) && !message.contains(QDir::toNativeSeparators(QFileInfo(path).absolutePath())))
        message = QStringLiteral("The database \"%1\" cannot be opened: %2").arg(shown, message);
    return DatabaseUnusableError(DatabaseErrors::classify(error), path, message);
}
} // namespace

AppServices::~AppServices() = default;

QCoro::Task<std::unique_ptr<AppServices>> AppServices::create(AppServicesOptions options)
{
    std::unique_ptr<AppServices> s(new AppServices());

    std::optional<InstallationSettings> installation;
    const auto installed = [&]() -> const InstallationSettings & {
        if (!installation)
            installation = InstallationSettings::load();
        return *installation;
    };
    s->m_backendBaseUrl = BackendConnection::normalizeBaseUrl(
        options.backendBaseUrl ? *options.backendBaseUrl : installed().backendBaseUrl());

    // 1-2: the first statement opens (creates or upgrades) the file.
    s->m_database = options.databasePath.isEmpty() ? AppDatabase::open() : AppDatabase::openFile(options.databasePath);
    const QString databasePath = s->m_database->path();
    // What an earlier run cut short left behind (a restore's copy, a course
    // half extracted, a downloaded archive) goes before anything is opened.
    StartupCleanup::removeLeftoversOnce(StartupCleanup::placesFor(databasePath));
    try {
        refuseNewerDatabase(databasePath);
        s->m_database->connection();
    } catch (const std::exception &e) {
        throw unusableDatabase(databasePath, e);
    }
    try {
        s->m_database->ensureAdminUser([&] {
            return PasswordHasher::make(options.initialAdminPassword ? *options.initialAdminPassword
                                                                     : installed().initialAdminPassword());
        });
    } catch (const std::exception &e) {
        // A damaged page may first show here; other failures (no initial
        // password configured) are no fault of the file.
        if (DatabaseErrors::classify(e) == DatabaseProblem::Other)
            throw;
        throw unusableDatabase(databasePath, e);
    }

    // 3-5: settings and the key store.
    s->m_settingsRepository = std::make_unique<SettingsRepository>(*s->m_database);
    s->m_secureStorage = options.secureStorage ? options.secureStorage() : SecureStorageService::createDefault();
    co_await s->m_secureStorage->ensureReadableOrReset();
    // Sign-in is never restored at start, so no backend call may use the
    // tokens of whoever signed in last. A store that cannot be written (a
    // full disk) keeps them, and the start goes on: the next sign-in or
    // sign-out replaces them.
    try {
        co_await s->m_secureStorage->deleteAuthTokens();
    } catch (const std::exception &e) {
        qWarning().noquote() << "Could not remove the stored sign-in tokens at start:" << describeError(e);
    }
    const AppSetting settings = s->m_settingsRepository->load();

    // 6: an older installation kept one API key for every provider. A copy
    // that cannot be written now is made at a later start.
    const QString baseUrl = settings.baseUrl.trimmed();
    const std::optional<QString> legacy = co_await s->m_secureStorage->readApiKey();
    if (legacy && !legacy->trimmed().isEmpty()) {
        const std::optional<QString> current = co_await s->m_secureStorage->readApiKeyForBaseUrl(baseUrl);
        if (!current || current->trimmed().isEmpty()) {
            try {
                co_await s->m_secureStorage->writeApiKeyForBaseUrl(baseUrl, legacy->trimmed());
            } catch (const std::exception &e) {
                qWarning().noquote() << "Could not copy the legacy API key at start:" << describeError(e);
            }
        }
    }

    // 7: the services, each with its collaborators.
    AppDatabase &db = *s->m_database;
    SettingsRepository &settingsRepository = *s->m_settingsRepository;
    SecureStorageService &secure = *s->m_secureStorage;
    s->m_promptRepository = std::make_unique<PromptRepository>(db);
    s->m_llmCallRepository = std::make_unique<LlmCallRepository>(db, LogCryptoService::instance());
    s->m_llmLogRepository = std::make_unique<LlmLogRepository>(settingsRepository, LogCryptoService::instance());
    s->m_schemaValidator = std::make_unique<SchemaValidator>();
    s->m_llmService = std::make_unique<LlmService>(settingsRepository, secure, *s->m_llmCallRepository,
                                                   *s->m_llmLogRepository, *s->m_schemaValidator);
    s->m_backupService = std::make_unique<BackupService>(db);
    s->m_courseService = std::make_unique<CourseService>(db);
    s->m_marketplace = std::make_unique<MarketplaceApiService>(secure, s->m_backendBaseUrl);
    s->m_teacherIdentities = std::make_unique<RemoteTeacherIdentityService>();
    s->m_studentIdentities = std::make_unique<RemoteStudentIdentityService>();
    s->m_enrollmentSyncService = std::make_unique<EnrollmentSyncService>(
        db, secure, *s->m_courseService, *s->m_marketplace, *s->m_promptRepository, *s->m_teacherIdentities,
        *s->m_studentIdentities);
    s->m_sessionService = std::make_unique<SessionService>(db, *s->m_llmService, *s->m_promptRepository,
                                                           settingsRepository, *s->m_llmLogRepository);
    s->m_sessionSyncApi = std::make_unique<SessionSyncApiService>(secure, s->m_backendBaseUrl);
    s->m_sessionCrypto = std::make_unique<SessionCryptoService>();
    s->m_syncStateRepository = std::make_unique<DatabaseSyncStateRepository>(db);
    s->m_userKeyService = std::make_unique<UserKeyService>(secure, *s->m_sessionSyncApi, *s->m_sessionCrypto);
    s->m_sessionSyncService = std::make_unique<SessionSyncService>(db, *s->m_syncStateRepository, *s->m_sessionSyncApi,
                                                                   *s->m_userKeyService, *s->m_sessionCrypto,
                                                                   *s->m_teacherIdentities);
    s->m_syncCycleEvents = std::make_unique<SyncCycleEvents>();
    s->m_ttsLogRepository = std::make_unique<TtsLogRepository>(settingsRepository, db);
    s->m_ttsService = std::make_unique<TtsService>(secure, settingsRepository, *s->m_ttsLogRepository,
                                                   TimerSource::system(), nullptr, options.audioPlayers,
                                                   options.lastChunkFolder);
    s->m_sttService = std::make_unique<SttService>(secure, settingsRepository, *s->m_ttsLogRepository,
                                                   TimerSource::system(), nullptr,
                                                   options.audioRecorder ? options.audioRecorder() : nullptr);
    co_return s;
}
