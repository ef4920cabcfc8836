/*
 * Sets up speech and transcription for a test against a given provider address. The constructor
 * points the settings row at that address, stores the API key under the same one, and creates the
 * student whose log key it activates.
 */
#pragma once

#include "services/shell/log_crypto_service.h"
#include "services/speech/stt_service.h"
#include "support/audio_fixtures.h"
#include "support/fake_audio_recorder.h"
#include "support/task_runner.h"
#include "support/tts_service_fixture.h"

#include <QFile>
#include <QStringList>

// Speech and transcription against one provider address, with their log
// (newest line last) and a student whose log key is active.
struct SpeechProviderWorld : TtsServiceFixture {
    SttService stt{*storage.service, settings, log, timers, nullptr, std::make_unique<FakeAudioRecorder>()};

    explicit SpeechProviderWorld(const QString &baseUrl)
    {
        t.db->customStatement(QStringLiteral("UPDATE app_settings SET tts_log_path = ?, provider_id = 'openai', "
                                             "base_url = ?, tts_model = 'tts-1', stt_model = 'whisper-1'"),
                              {t.dir.filePath(QStringLiteral("tts.jsonl")), baseUrl});
        runTask(storage.service->writeApiKeyForBaseUrl(baseUrl, QStringLiteral("sk-provider-key")));
        const qint64 student = t.db->createUser("s", "h", "student");
        LogCryptoService::instance().activate(QStringLiteral("pw"), QStringLiteral("student"), student);
    }
    // The log crypto service is one shared instance, so a key left active would still be there for
    // whatever runs next in the process.
    ~SpeechProviderWorld() { LogCryptoService::instance().clear(); }

    // A short spoken take to transcribe.
    QString take()
    {
        const QString path = t.dir.filePath(QStringLiteral("take.wav"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write the take");
        // The file closes as it goes out of scope, so the samples are written out before the
        // caller uses the path.
        file.write(AudioFixtures::wav(AudioFixtures::shapedSamples(16000, 0.5, 0.2), AudioFixtures::WavSpec()));
        return path;
    }
    QStringList messages()
    {
        QStringList out;
        // Prepending turns the loaded order round: entries read as C, B, A come out as A, B, C.
        for (const TtsLogEntry &e : log.loadEntries())
            out.prepend(e.message);
        return out;
    }
};
