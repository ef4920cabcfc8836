#include "platform/audio_player.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

namespace {

// QMediaPlayer keeps LoadedMedia after stop(), so its states are mapped here:
// stopped, failed or empty is Idle, the end of media is Completed.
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
        connect(&m_player, &QMediaPlayer::playbackStateChanged, this, [this] { update(); });
        connect(&m_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString &text) {
            m_failed = true;
            if (m_loading) {
                m_loading = false;
                emit loadFinished(false, text);
            }
            emit playbackEvent(QStringLiteral("error: ") + text);
            update();
        });
    }

    void setVolume(double volume) override { m_output.setVolume(float(volume)); }

    void load(const QString &path) override
    {
        m_failed = false;
        m_loading = true;
        m_player.setSource(QUrl::fromLocalFile(path));
        if (m_player.mediaStatus() == QMediaPlayer::LoadedMedia) {
            m_loading = false;
            emit loadFinished(true, QString());
        }
    }

    void play() override
    {
        m_failed = false;
        m_player.play();
    }
    void pause() override { m_player.pause(); }
    void stop() override { m_player.stop(); }
    bool playing() const override { return m_player.playbackState() == QMediaPlayer::PlayingState; }

    std::optional<std::chrono::milliseconds> duration() const override
    {
        const qint64 ms = m_player.duration();
        return ms > 0 ? std::optional(std::chrono::milliseconds(ms)) : std::nullopt;
    }

    AudioProcessingState processingState() const override { return m_state; }

private:
    AudioProcessingState mapState() const
    {
        if (m_failed)
            return AudioProcessingState::Idle;
        switch (m_player.mediaStatus()) {
        case QMediaPlayer::NoMedia:
        case QMediaPlayer::InvalidMedia:
            return AudioProcessingState::Idle;
        case QMediaPlayer::LoadingMedia:
            return AudioProcessingState::Loading;
        case QMediaPlayer::StalledMedia:
        case QMediaPlayer::BufferingMedia:
            return AudioProcessingState::Buffering;
        case QMediaPlayer::EndOfMedia:
            return AudioProcessingState::Completed;
        case QMediaPlayer::LoadedMedia:
        case QMediaPlayer::BufferedMedia:
            // Stopped after it had started playing: decided, not ready again.
            return m_player.playbackState() == QMediaPlayer::StoppedState && m_started ? AudioProcessingState::Idle
                                                                                        : AudioProcessingState::Ready;
        }
        return AudioProcessingState::Idle;
    }

    void update()
    {
        if (m_player.playbackState() == QMediaPlayer::PlayingState)
            m_started = true;
        if (m_player.playbackState() == QMediaPlayer::StoppedState && m_player.mediaStatus() != QMediaPlayer::EndOfMedia
            && m_started) {
            m_state = AudioProcessingState::Idle;
        } else {
            m_state = mapState();
        }
        emit processingStateChanged(m_state);
        emit playerStateChanged(playing(), m_state);
        if (m_player.playbackState() == QMediaPlayer::StoppedState)
            m_started = false;
    }

    QMediaPlayer m_player;
    QAudioOutput m_output;
    AudioProcessingState m_state = AudioProcessingState::Idle;
    bool m_loading = false;
    bool m_failed = false;
    bool m_started = false;
};

} // namespace

std::unique_ptr<AudioPlayer> createQtAudioPlayer()
{
    return std::make_unique<QtAudioPlayer>();
}
