/*
 * Declares a non-copyable service that borrows its secure storage, settings and log repository; it
 * holds them only as references, so forward declarations are enough here.
 */
#pragma once

#include <QHash>
#include <QString>

class SecureStorageService;
class SettingsRepository;
class TtsLogRepository;

// Dictation: recording, transcription and MP3 storage.
class SttService {
public:
    SttService(SecureStorageService &secureStorage, SettingsRepository &settings, TtsLogRepository &logRepository);
    SttService(const SttService &) = delete;
    SttService &operator=(const SttService &) = delete;

private:
    SecureStorageService &m_secureStorage;
    SettingsRepository &m_settings;
    TtsLogRepository &m_logRepository;
};
