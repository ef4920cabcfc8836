/*
 * Hands out audio objects at once and puts off loading the code behind them until it is needed.
 * Each wrapper holds a source for the module; its inner() asks that source on first real use,
 * creates the real object and relays that object's signals as the wrapper's own. A failed attempt
 * stays in m_error and reaches the caller through a signal or an exception. The default source is
 * audioModule(), which keeps one module for the process, either linked in or searched for in
 * audioModuleFolders().
 */
#include "platform/audio_module.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>

namespace {

// An empty module means that this folder gave none; the reason is appended to errors, so the
// caller can go on to the next folder.
AudioModule loadFrom(const QString &folder, QStringList &errors)
{
    // QLibrary adds the platform's prefix and suffix itself: on Linux "brightlore_audio" is also
    // tried as "libbrightlore_audio.so".
    QLibrary library(QDir(folder).filePath(QString::fromLatin1(kAudioModuleName)));
    if (!library.load()) {
        errors << library.errorString();
        return {};
    }
    AudioModule module;
    // resolve() gives null for a missing symbol, so a library with just one of the two functions
    // is turned down below.
    module.createPlayer = reinterpret_cast<AudioPlayer *(*)()>(library.resolve("brightlore_audio_create_player"));
    module.createRecorder =
        reinterpret_cast<AudioRecorder *(*)()>(library.resolve("brightlore_audio_create_recorder"));
    if (!module.loaded()) {
        errors << library.fileName() + QStringLiteral(": not Brightlore's audio module");
        library.unload();
        return {};
    }
    // Stays loaded for the life of the process: its objects' code lives there.
    return module;
}

// Forwards to the module's player, made when a sound is first prepared or
// loaded; until then it is an idle player without media.
class ModuleAudioPlayer : public AudioPlayer {
public:
    explicit ModuleAudioPlayer(AudioModuleSource module)
        : m_module(std::move(module))
    {
    }

    void setVolume(double volume) override
    {
        // Kept even without a player, so that inner() can hand it on later; setting the volume
        // does not load the module.
        m_volume = volume;
        if (m_inner)
            m_inner->setVolume(volume);
    }

    void prepareOutput() override
    {
        if (AudioPlayer *player = inner())
            player->prepareOutput();
    }

    void load(const QString &path) override
    {
        // Without a module the failure is emitted from within this call, so a listener must be
        // connected before it calls load().
        if (AudioPlayer *player = inner())
            player->load(path);
        else
            emit loadFinished(false, m_error);
    }

    void play() override
    {
        // Playing does not create the player, as nothing could have been loaded into it yet. The
        // signal is still sent, so a waiter gets its answer.
        if (m_inner)
            m_inner->play();
        else
            emit playStarted(false, QStringLiteral("no playable media"));
    }

    void pause() override
    {
        if (m_inner)
            m_inner->pause();
    }

    void stop() override
    {
        if (m_inner)
            m_inner->stop();
    }

    bool playing() const override { return m_inner && m_inner->playing(); }

    std::optional<std::chrono::milliseconds> duration() const override
    {
        return m_inner ? m_inner->duration() : std::nullopt;
    }

    AudioProcessingState processingState() const override
    {
        return m_inner ? m_inner->processingState() : AudioProcessingState::Idle;
    }

private:
    AudioPlayer *inner()
    {
        // One attempt is made per wrapper: after a failure m_error is set and m_inner stays empty,
        // so later calls return null without asking the source again.
        if (m_inner || !m_error.isEmpty())
            return m_inner.get();
        const AudioModule &module = m_module();
        if (!module.loaded()) {
            m_error = QStringLiteral("The audio module could not be loaded: ") + module.error;
            return nullptr;
        }
        // The wrapper owns the new player. Volume and relays are set before the caller gets it, so
        // no signal of its first operation is missed.
        m_inner.reset(module.createPlayer());
        m_inner->setVolume(m_volume);
        connect(m_inner.get(), &AudioPlayer::loadFinished, this, &AudioPlayer::loadFinished);
        connect(m_inner.get(), &AudioPlayer::playStarted, this, &AudioPlayer::playStarted);
        connect(m_inner.get(), &AudioPlayer::positionChanged, this, &AudioPlayer::positionChanged);
        connect(m_inner.get(), &AudioPlayer::durationChanged, this, &AudioPlayer::durationChanged);
        connect(m_inner.get(), &AudioPlayer::processingStateChanged, this, &AudioPlayer::processingStateChanged);
        connect(m_inner.get(), &AudioPlayer::playerStateChanged, this, &AudioPlayer::playerStateChanged);
        connect(m_inner.get(), &AudioPlayer::playbackEvent, this, &AudioPlayer::playbackEvent);
        return m_inner.get();
    }

    AudioModuleSource m_module;
    std::unique_ptr<AudioPlayer> m_inner;
    QString m_error;
    double m_volume = 1.0;
};

// Forwards to the module's recorder, made when a take is first asked about.
class ModuleAudioRecorder : public AudioRecorder {
public:
    explicit ModuleAudioRecorder(AudioModuleSource module)
        : m_module(std::move(module))
    {
    }

    bool hasPermission() override
    {
        // Without the module the start says why it cannot record.
        AudioRecorder *recorder = inner();
        return !recorder || recorder->hasPermission();
    }

    bool isEncoderSupported(const QString &encoder) override
    {
        AudioRecorder *recorder = inner();
        // Without the module just WAV is accepted, which lets a caller get as far as start(),
        // where the reason is thrown.
        return recorder ? recorder->isEncoderSupported(encoder) : encoder == QLatin1String(kWavEncoder);
    }

    void start(const AudioRecordConfig &config, const QString &path) override
    {
        AudioRecorder *recorder = inner();
        if (!recorder)
            throw AudioRecorderError(("No audio input device: " + m_error).toStdString());
        recorder->start(config, path);
    }

    // Without an inner recorder no take was started, so there is no file to name and no need to
    // load the module.
    std::optional<QString> stop() override { return m_inner ? m_inner->stop() : std::nullopt; }

    void startLevelReadings(std::chrono::milliseconds interval) override
    {
        if (AudioRecorder *recorder = inner())
            recorder->startLevelReadings(interval);
    }

private:
    AudioRecorder *inner()
    {
        // As in the player, a failed attempt is not repeated and gives null.
        if (m_inner || !m_error.isEmpty())
            return m_inner.get();
        const AudioModule &module = m_module();
        if (!module.loaded()) {
            m_error = QStringLiteral("the audio module could not be loaded: ") + module.error;
            return nullptr;
        }
        m_inner.reset(module.createRecorder());
        connect(m_inner.get(), &AudioRecorder::levelReading, this, &AudioRecorder::levelReading);
        return m_inner.get();
    }

    AudioModuleSource m_module;
    std::unique_ptr<AudioRecorder> m_inner;
    QString m_error;
};

} // namespace

// The first folder that works ends the search and drops the earlier errors. If all fail, their
// reasons are joined: two folders give "first reason; second reason".
AudioModule loadAudioModule(const QStringList &folders)
{
    QStringList errors;
    for (const QString &folder : folders) {
        AudioModule module = loadFrom(folder, errors);
        if (module.loaded())
            return module;
    }
    AudioModule missing;
    missing.error = errors.isEmpty() ? QStringLiteral("no folder to look in") : errors.join(QStringLiteral("; "));
    return missing;
}

QStringList audioModuleFolders()
{
    // The program's folder is known only once the application object exists. An empty list here
    // makes loadAudioModule() report "no folder to look in".
    if (!QCoreApplication::instance())
        return {};
    const QString programDir = QCoreApplication::applicationDirPath();
    QStringList folders{programDir};
#if defined(BRIGHTLORE_AUDIO_MODULE_DIR) && defined(BRIGHTLORE_BUILD_DIR)
    // Test programs live in another folder of the build tree. An installed
    // program never looks there: whoever can write that path later would
    // choose the code it runs.
    const QString buildRoot = QDir::cleanPath(QStringLiteral(BRIGHTLORE_BUILD_DIR)) + QLatin1Char('/');
    const QString built = QDir::cleanPath(QStringLiteral(BRIGHTLORE_AUDIO_MODULE_DIR));
    // The slash on both sides makes whole folder names match: below "/b/out/" the folder
    // "/b/out/tests" counts, but "/b/out2" does not.
    if ((QDir::cleanPath(programDir) + QLatin1Char('/')).startsWith(buildRoot) && !folders.contains(built))
        folders << built;
#endif
    return folders;
}

#ifdef BRIGHTLORE_AUDIO_BUILT_IN
// C linkage keeps these names unmangled, the same ones loadFrom() looks up in the separate module.
extern "C" AudioPlayer *brightlore_audio_create_player();
extern "C" AudioRecorder *brightlore_audio_create_recorder();
#endif

const AudioModule &audioModule()
{
#ifdef BRIGHTLORE_AUDIO_BUILT_IN
    static const AudioModule module{&brightlore_audio_create_player, &brightlore_audio_create_recorder, {}};
#else
    // Initialised once, even with several threads calling. A failed result is kept as well, so the
    // first call must come after the application object is made.
    static const AudioModule module = loadAudioModule(audioModuleFolders());
#endif
    return module;
}

std::unique_ptr<AudioPlayer> createModuleAudioPlayer(AudioModuleSource module)
{
    return std::make_unique<ModuleAudioPlayer>(std::move(module));
}

std::unique_ptr<AudioRecorder> createModuleAudioRecorder(AudioModuleSource module)
{
    return std::make_unique<ModuleAudioRecorder>(std::move(module));
}

std::unique_ptr<AudioPlayer> createQtAudioPlayer()
{
    // Passes the function itself, not its result; calling it here would load the module as soon as
    // a player is made.
    return createModuleAudioPlayer(audioModule);
}

std::unique_ptr<AudioRecorder> createQtAudioRecorder()
{
    return createModuleAudioRecorder(audioModule);
}
