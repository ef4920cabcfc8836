#include "platform/audio_player.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

namespace {

// QMediaPlayer keeps LoadedMedia after stop(), so its states are mapped here:
// stopped after playing, failed or empty is Idle, the end of media is
// Completed. The backend reports the stop at the end of media before the
// end itself, so a stop is judged once the event loop has both.
class QtAudioPlayer : public AudioPlayer {
public:
    QtAudioPlayer()
    {
        m_player.setAudioOutput(&m_output);
        connect(&m_player, &QMediaPlayer::positionChanged, this, &AudioPlayer::positionChanged);
        connect(&m_player, &QMediaPlayer::durationChanged, this, &AudioPlayer::durationChanged);
        connect(&m_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
            if (m_loading) {
                if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia) {
                    m_loading = false;
                    emit loadFinished(true, QString());
                } else if (status == QMediaPlayer::InvalidMedia) {
                    m_loading = false;
                    emit loadFinished(false, m_player.errorString());
                }
            }
            update();
        });
        connect(&m_player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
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
        connect(&m_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString &text) {
            m_failed = true;
            if (m_loading) {
                m_loading = false;
                emit loadFinished(false, text);
            }
            finishPlay(false, text);
            emit playbackEvent(QStringLiteral("error: ") + text);
            update();
        });
    }

    void setVolume(double volume) override { m_output.setVolume(float(volume)); }

    void load(const QString &path) override
    {
        m_failed = false;
        m_started = false;
        m_loading = true;
        m_player.setSource(QUrl::fromLocalFile(path));
        if (m_loading && m_player.mediaStatus() == QMediaPlayer::LoadedMedia) {
            m_loading = false;
            emit loadFinished(true, QString());
        }
    }

    void play() override
    {
        m_failed = false;
        m_playPending = true;
        m_player.play();
        if (m_player.playbackState() == QMediaPlayer::PlayingState) {
            m_started = true;
            finishPlay(true, QString());
            return;
        }
        // Without playable media the backend ignores play() and says nothing.
        const QMediaPlayer::MediaStatus status = m_player.mediaStatus();
        if (status == QMediaPlayer::NoMedia || status == QMediaPlayer::InvalidMedia)
            finishPlay(false, QStringLiteral("no playable media"));
    }

    void pause() override
    {
        m_player.pause();
        finishPlay(false, QStringLiteral("paused before it started"));
    }

    void stop() override
    {
        m_player.stop();
        finishPlay(false, QStringLiteral("stopped before it started"));
    }

    bool playing() const override { return m_player.playbackState() == QMediaPlayer::PlayingState; }

    std::optional<std::chrono::milliseconds> duration() const override
    {
        const qint64 ms = m_player.duration();
        return ms > 0 ? std::optional(std::chrono::milliseconds(ms)) : std::nullopt;
    }

    AudioProcessingState processingState() const override { return m_state; }

private:
    void finishPlay(bool ok, const QString &error)
    {
        if (!m_playPending)
            return;
        m_playPending = false;
        emit playStarted(ok, error);
    }

    AudioProcessingState mapState() const
    {
        if (m_failed)
            return AudioProcessingState::Idle;
        const QMediaPlayer::MediaStatus status = m_player.mediaStatus();
        if (status == QMediaPlayer::EndOfMedia)
            return AudioProcessingState::Completed;
        if (m_player.playbackState() == QMediaPlayer::StoppedState && m_started)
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

    QMediaPlayer m_player;
    QAudioOutput m_output;
    AudioProcessingState m_state = AudioProcessingState::Idle;
    bool m_announcedPlaying = false;
    bool m_loading = false;
    bool m_failed = false;
    bool m_started = false; // played since the last load
    bool m_playPending = false;
};

} // namespace

std::unique_ptr<AudioPlayer> createQtAudioPlayer()
{
    return std::make_unique<QtAudioPlayer>();
}
