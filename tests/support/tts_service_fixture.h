#pragma once

#include "db/app_database.h"
#include "services/shell/settings_repository.h"
#include "services/speech/tts_log_repository.h"
#include "services/speech/tts_service.h"
#include "support/fake_audio_player.h"
#include "support/fake_key_holder.h"
#include "support/manual_timer_source.h"
#include "support/test_helpers.h"

// The speech service over a fresh database file and key store, with its log,
// a hand-driven clock and stand-in players; last chunks go to "docs" in the
// database's folder.
struct TtsServiceFixture {
    TempDatabase t;
    SettingsRepository settings{*t.db};
    TtsLogRepository log{settings, *t.db};
    TempSecureStorage storage;
    ManualTimerSource timers;
    FakeAudioPlayerFactory players;
    TtsService tts{*storage.service, settings, log, timers, nullptr, players.factory(),
                   t.dir.filePath(QStringLiteral("docs"))};

    TtsServiceFixture() { settings.load(); }
};
