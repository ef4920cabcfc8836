#include "platform/audio_player.h"

#include <QAudioOutput>
#include <QBuffer>
#include <QFile>
#include <QMediaPlayer>
#include <QUrl>

#include <memory>

namespace {

// QMediaPlayer keeps LoadedMedia after stop(), so its states are mapped here:
// stopped after playing, failed or empty is Idle, the end of media is
// Completed. The backend reports the stop at the end of media before the
// end itself, so a stop is judged once the event loop has both.
class QtAudioPlayer : public AudioPlayer {
public:
    void setVolume(double volume) override
    {
        m_volume = volume;
        if (m_output)
            m_output->setVolume(float(volume));
    }

    void prepareOutput() override
    {
        if (m_player || m_warm || m_warmed)
            return;
        m_warmed = true;
        // A tenth of a second of silence, played by a player of its own that
        // goes when it is done or when the first real sound is loaded.
        m_warmAudio = std::make_unique<QBuffer>();
        m_warmAudio->setData(silentWav(100));
        m_warmAudio->open(QIODevice::ReadOnly);
        m_warmOutput = std::make_unique<QAudioOutput>();
        m_warm = std::make_unique<QMediaPlayer>();
        m_warm->setAudioOutput(m_warmOutput.get());
        connect(m_warm.get(), &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
            if (status == QMediaPlayer::LoadedMedia)
                m_warm->play();
            else if (status == QMediaPlayer::EndOfMedia || status == QMediaPlayer::InvalidMedia)
                QMetaObject::invokeMethod(this, [this] { dropWarmUp(); }, Qt::QueuedConnection);
        });
        connect(m_warm.get(), &QMediaPlayer::errorOccurred, this,
                [this] { QMetaObject::invokeMethod(this, [this] { dropWarmUp(); }, Qt::QueuedConnection); });
        m_warm->setSourceDevice(m_warmAudio.get(), QUrl(QStringLiteral("silence.wav")));
    }

    void load(const QString &path) override
    {
        dropWarmUp();
        m_failed = false;
        m_started = false;
        // Handed over as a device, the file's bytes reach the back end's
        // threads only from this thread's event loop. Given a file name, the
        // back end reads it on its own while it still sets the new source up,
        // and the two can lock each other for good on a busy machine.
        auto file = std::make_unique<QFile>(path);
        if (!file->open(QIODevice::ReadOnly)) {
            m_loading = false;
            emit loadFinished(false, file->errorString());
            return;
        }
        // A fresh player for every source: one handed a second device may
        // never learn that source's duration.
        dropPlayer();
        m_file = std::move(file);
        m_loading = true;
        player().setSourceDevice(m_file.get(), QUrl::fromLocalFile(path));
        if (m_loading && m_player->mediaStatus() == QMediaPlayer::LoadedMedia) {
            m_loading = false;
            emit loadFinished(true, QString());
        }
    }

    void play() override
    {
        m_failed = false;
        m_playPending = true;
        // Without playable media the backend ignores play() and says nothing;
        // its pipeline, set playing without a source, can also hang the next
        // load, so it is not asked at all.
        const QMediaPlayer::MediaStatus status = m_player ? m_player->mediaStatus() : QMediaPlayer::NoMedia;
        if (status == QMediaPlayer::NoMedia || status == QMediaPlayer::InvalidMedia) {
            finishPlay(false, QStringLiteral("no playable media"));
            return;
        }
        m_player->play();
        if (m_player->playbackState() == QMediaPlayer::PlayingState) {
            m_started = true;
            finishPlay(true, QString());
        }
    }

    void pause() override
    {
        if (m_player)
            m_player->pause();
        finishPlay(false, QStringLiteral("paused before it started"));
    }

    void stop() override
    {
        if (m_player)
            m_player->stop();
        finishPlay(false, QStringLiteral("stopped before it started"));
    }

    bool playing() const override { return m_player && m_player->playbackState() == QMediaPlayer::PlayingState; }

    std::optional<std::chrono::milliseconds> duration() const override
    {
        const qint64 ms = m_player ? m_player->duration() : 0;
        return ms > 0 ? std::optional(std::chrono::milliseconds(ms)) : std::nullopt;
    }

    AudioProcessingState processingState() const override { return m_state; }

private:
    // Qt's media back end is loaded when the first player is made, which
    // takes a good part of a start-up; a player is only needed once audio
    // is played.
    QMediaPlayer &player()
    {
        if (m_player)
            return *m_player;
        m_output = std::make_unique<QAudioOutput>();
        m_output->setVolume(float(m_volume));
        m_player = std::make_unique<QMediaPlayer>();
        m_player->setAudioOutput(m_output.get());
        connect(m_player.get(), &QMediaPlayer::positionChanged, this, &AudioPlayer::positionChanged);
        connect(m_player.get(), &QMediaPlayer::durationChanged, this, &AudioPlayer::durationChanged);
        connect(m_player.get(), &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
            if (m_loading) {
                if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia) {
                    m_loading = false;
                    emit loadFinished(true, QString());
                } else if (status == QMediaPlayer::InvalidMedia) {
                    m_loading = false;
                    emit loadFinished(false, m_player->errorString());
                }
            }
            update();
        });
        connect(m_player.get(), &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
            if (state == QMediaPlayer::PlayingState) {
                m_started = true;
                finishPlay(true, QString());
            }
            if (state == QMediaPlayer::StoppedState) {
                QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
                return;
            }
            update();
        });
        connect(m_player.get(), &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString &text) {
            m_failed = true;
            if (m_loading) {
                m_loading = false;
                emit loadFinished(false, text);
            }
            finishPlay(false, text);
            emit playbackEvent(QStringLiteral("error: ") + text);
            update();
        });
        return *m_player;
    }

    // 16-bit mono PCM silence at 44.1 kHz as a WAV file.
    static QByteArray silentWav(int ms)
    {
        constexpr quint32 rate = 44100;
        const quint32 bytes = rate * 2 * quint32(ms) / 1000;
        QByteArray wav;
        const auto put32 = [&wav](quint32 v) {
            for (int i = 0; i < 4; ++i)
                wav.append(char((v >> (8 * i)) & 0xff));
        };
        const auto put16 = [&wav](quint16 v) {
            wav.append(char(v & 0xff));
            wav.append(char(v >> 8));
        };
        wav.append("RIFF");
        put32(36 + bytes);
        wav.append("WAVEfmt ");
        put32(16);
        put16(1); // PCM
        put16(1); // mono
        put32(rate);
        put32(rate * 2);
        put16(2);
        put16(16);
        wav.append("data");
        put32(bytes);
        wav.append(QByteArray(qsizetype(bytes), '\0'));
        return wav;
    }

    // The warm-up player goes from the event loop: it may be delivering a signal.
    void dropWarmUp()
    {
        if (!m_warm)
            return;
        m_warm->disconnect(this);
        m_warm->stop();
        m_warm.release()->deleteLater();
        m_warmOutput.release()->deleteLater();
        m_warmAudio.release()->deleteLater();
    }

    // Ends the current player quietly, then says what that means: idle.
    void dropPlayer()
    {
        if (!m_player)
            return;
        m_player->disconnect(this);
        m_player->stop();
        // A load may come from a handler of this player's own signal: it is
        // deleted from the event loop, before the output and file it uses.
        m_player.release()->deleteLater();
        m_output.release()->deleteLater();
        m_file.release()->deleteLater();
        finishPlay(false, QStringLiteral("replaced before it started"));
        update();
    }

    void finishPlay(bool ok, const QString &error)
    {
        if (!m_playPending)
            return;
        m_playPending = false;
        emit playStarted(ok, error);
    }

    AudioProcessingState mapState() const
    {
        if (m_failed || !m_player)
            return AudioProcessingState::Idle;
        const QMediaPlayer::MediaStatus status = m_player->mediaStatus();
        if (status == QMediaPlayer::EndOfMedia)
            return AudioProcessingState::Completed;
        if (m_player->playbackState() == QMediaPlayer::StoppedState && m_started)
            return AudioProcessingState::Idle;
        switch (status) {
        case QMediaPlayer::NoMedia:
        case QMediaPlayer::InvalidMedia:
            return AudioProcessingState::Idle;
        case QMediaPlayer::LoadingMedia:
            return AudioProcessingState::Loading;
        case QMediaPlayer::StalledMedia:
        case QMediaPlayer::BufferingMedia:
            return AudioProcessingState::Buffering;
        case QMediaPlayer::LoadedMedia:
        case QMediaPlayer::BufferedMedia:
        case QMediaPlayer::EndOfMedia:
            return AudioProcessingState::Ready;
        }
        return AudioProcessingState::Idle;
    }

    // Announces the state when it or the playing flag changed.
    void update()
    {
        const AudioProcessingState state = mapState();
        const bool playingNow = playing();
        if (state == m_state && playingNow == m_announcedPlaying)
            return;
        m_state = state;
        m_announcedPlaying = playingNow;
        emit processingStateChanged(state);
        emit playerStateChanged(playingNow, state);
    }

    // The warm-up's player, output and sound, while it plays.
    std::unique_ptr<QBuffer> m_warmAudio;
    std::unique_ptr<QAudioOutput> m_warmOutput;
    std::unique_ptr<QMediaPlayer> m_warm;
    bool m_warmed = false;
    // The output and the file go after the player that uses them.
    std::unique_ptr<QFile> m_file;
    std::unique_ptr<QAudioOutput> m_output;
    std::unique_ptr<QMediaPlayer> m_player;
    double m_volume = 1.0;
    AudioProcessingState m_state = AudioProcessingState::Idle;
    bool m_announcedPlaying = false;
    bool m_loading = false;
    bool m_failed = false;
    bool m_started = false; // played since the last load
    bool m_playPending = false;
};

} // namespace

// Looked up by name when the module is loaded (platform/audio_module.cpp).
extern "C" Q_DECL_EXPORT AudioPlayer *brightlore_audio_create_player()
{
    return new QtAudioPlayer();
}
