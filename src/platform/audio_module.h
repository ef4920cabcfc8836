#pragma once

#include "platform/audio_player.h"
#include "platform/audio_recorder.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// Qt Multimedia, with the sound server's client and codecs it pulls in, is
// built into a module of its own that is loaded when audio is first used:
// most starts never play or record anything.
struct AudioModule {
    AudioPlayer *(*createPlayer)() = nullptr;
    AudioRecorder *(*createRecorder)() = nullptr;
    // Why it could not be loaded, when it could not.
    QString error;

    bool loaded() const { return createPlayer && createRecorder; }
};

// The module's file name without prefix and suffix.
inline constexpr const char *kAudioModuleName = "brightlore_audio";

// Loads the module from the first of `folders` that holds a loadable one.
AudioModule loadAudioModule(const QStringList &folders);
// Beside the program first, then where the build put it.
QStringList audioModuleFolders();
// The process's module, loaded from audioModuleFolders() on the first call.
const AudioModule &audioModule();

using AudioModuleSource = std::function<const AudioModule &()>;

// A player and a recorder that load `module` on their first real use. Without
// a module a load fails and a take cannot start, each with the reason.
std::unique_ptr<AudioPlayer> createModuleAudioPlayer(AudioModuleSource module);
std::unique_ptr<AudioRecorder> createModuleAudioRecorder(AudioModuleSource module);
