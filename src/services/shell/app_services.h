#pragma once

#include "platform/audio_player.h"
#include "platform/audio_recorder.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

class AppDatabase;
class BackupService;
class CourseService;
class DatabaseSyncStateRepository;
class EnrollmentSyncService;
class LlmCallRepository;
class LlmLogRepository;
class LlmService;
class MarketplaceApiService;
class PromptRepository;
class RemoteStudentIdentityService;
class RemoteTeacherIdentityService;
class SchemaValidator;
class SecureStorageService;
class SessionCryptoService;
class SessionService;
class SessionSyncApiService;
class SessionSyncService;
class SettingsRepository;
class SttService;
class SyncCycleEvents;
class TtsLogRepository;
class TtsService;
class UserKeyService;

// What AppServices::create builds on; the defaults are the installed ones,
// tests put their own database file, key store and settings in.
struct AppServicesOptions {
    QString databasePath;                                              // empty: the documents folder
    std::function<std::unique_ptr<SecureStorageService>()> secureStorage; // empty: the OS-backed store
    std::optional<QString> backendBaseUrl;                             // empty: the installation setting
    std::optional<QString> initialAdminPassword;                       // empty: the installation setting
    // Speakers of speech output (empty: the system's) and the folder of
    // "tts_last.mp3" (empty: the documents folder); tests put stand-ins in.
    AudioPlayerFactory audioPlayers;
    QString lastChunkFolder;
    // The microphone of speech input (empty: the system's).
    std::function<std::unique_ptr<AudioRecorder>()> audioRecorder;
};

// The long-lived services of one run of the screens, built once in a fixed
// order; a restart builds a new one.
class AppServices {
public:
    ~AppServices();
    AppServices(const AppServices &) = delete;
    AppServices &operator=(const AppServices &) = delete;

    static QCoro::Task<std::unique_ptr<AppServices>> create(AppServicesOptions options = {});

    AppDatabase &database() const { return *m_database; }
    SettingsRepository &settingsRepository() const { return *m_settingsRepository; }
    SecureStorageService &secureStorage() const { return *m_secureStorage; }
    PromptRepository &promptRepository() const { return *m_promptRepository; }
    BackupService &backupService() const { return *m_backupService; }
    CourseService &courseService() const { return *m_courseService; }
    SessionService &sessionService() const { return *m_sessionService; }
    EnrollmentSyncService &enrollmentSyncService() const { return *m_enrollmentSyncService; }
    SessionSyncService &sessionSyncService() const { return *m_sessionSyncService; }
    // Told by the page that runs the synchronisation cycles when one ends.
    SyncCycleEvents &syncCycleEvents() const { return *m_syncCycleEvents; }
    SttService &sttService() const { return *m_sttService; }
    TtsService &ttsService() const { return *m_ttsService; }
    TtsLogRepository &ttsLogRepository() const { return *m_ttsLogRepository; }
    LlmLogRepository &llmLogRepository() const { return *m_llmLogRepository; }

    // The normalised backend base URL the backend clients use.
    QString backendBaseUrl() const { return m_backendBaseUrl; }

private:
    AppServices() = default;

    QString m_backendBaseUrl;
    // Fields in their order; the holders' own services come after them so
    // they outlive nothing that refers to them.
    std::unique_ptr<AppDatabase> m_database;
    std::unique_ptr<SettingsRepository> m_settingsRepository;
    std::unique_ptr<SecureStorageService> m_secureStorage;
    std::unique_ptr<PromptRepository> m_promptRepository;
    std::unique_ptr<LlmCallRepository> m_llmCallRepository;
    std::unique_ptr<LlmLogRepository> m_llmLogRepository;
    std::unique_ptr<SchemaValidator> m_schemaValidator;
    std::unique_ptr<LlmService> m_llmService;
    std::unique_ptr<BackupService> m_backupService;
    std::unique_ptr<CourseService> m_courseService;
    std::unique_ptr<MarketplaceApiService> m_marketplace;
    std::unique_ptr<RemoteTeacherIdentityService> m_teacherIdentities;
    std::unique_ptr<RemoteStudentIdentityService> m_studentIdentities;
    std::unique_ptr<EnrollmentSyncService> m_enrollmentSyncService;
    std::unique_ptr<SessionService> m_sessionService;
    std::unique_ptr<SessionSyncApiService> m_sessionSyncApi;
    std::unique_ptr<SessionCryptoService> m_sessionCrypto;
    std::unique_ptr<DatabaseSyncStateRepository> m_syncStateRepository;
    std::unique_ptr<UserKeyService> m_userKeyService;
    std::unique_ptr<SessionSyncService> m_sessionSyncService;
    std::unique_ptr<SyncCycleEvents> m_syncCycleEvents;
    std::unique_ptr<TtsLogRepository> m_ttsLogRepository;
    std::unique_ptr<TtsService> m_ttsService;
    std::unique_ptr<SttService> m_sttService;
};
