#include "platform/audio_recorder.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QFile>
#include <QMediaDevices>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr double kFloorDb = -160.0;

double toDbfs(int peakSample)
{
    if (peakSample <= 0)
        return kFloorDb;
    return std::max(kFloorDb, 20.0 * std::log10(double(peakSample) / 32768.0));
}

constexpr std::chrono::milliseconds kDeviceCheckInterval{200};

// 16-bit PCM from the default input, written as WAV by hand: the header is
// written first and its sizes are filled in at stop. The bit rate of the
// start call has no meaning for PCM.
class QtAudioRecorder : public AudioRecorder {
public:
    QtAudioRecorder()
    {
        // The sound server moves a recording whose device went away to
        // another input (even the monitor of what the speakers play) and Qt
        // reports nothing, so the take watches its device itself.
        m_deviceCheck.setInterval(kDeviceCheckInterval);
        connect(&m_deviceCheck, &QTimer::timeout, this, [this] {
            const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
            if (m_source && !inputs.contains(m_device))
                endLostTake();
        });
    }

    bool hasPermission() override
    {
        // Qt 6.4 has no permission call on this platform: the device itself
        // decides, and a missing one fails the start.
        return true;
    }

    bool isEncoderSupported(const QString &encoder) override
    {
        return encoder == QLatin1String(kWavEncoder);
    }

    void start(const AudioRecordConfig &config, const QString &path) override
    {
        if (config.encoder != QLatin1String(kWavEncoder))
            throw AudioRecorderError("Only WAV takes are supported.");
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (device.isNull())
            throw AudioRecorderError("No audio input device.");
        QAudioFormat format;
        format.setSampleRate(config.sampleRate);
        format.setChannelCount(config.numChannels);
        format.setSampleFormat(QAudioFormat::Int16);
        if (!device.isFormatSupported(format))
            throw AudioRecorderError("The audio input does not support 16-bit PCM at this rate.");
        auto file = std::make_unique<QFile>(path);
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw AudioRecorderError(file->errorString().toStdString());
        file->write(header(format, 0));
        auto source = std::make_unique<QAudioSource>(device, format);
        QIODevice *input = source->start();
        if (!input || source->error() != QAudio::NoError) {
            file->close();
            throw AudioRecorderError("The audio input could not be started.");
        }
        m_format = format;
        m_device = device;
        m_lost = false;
        m_file = std::move(file);
        m_source = std::move(source);
        m_dataBytes = 0;
        m_intervalPeak = 0;
        m_maxDb = kFloorDb;
        connect(input, &QIODevice::readyRead, this, [this, input] { take(input->readAll()); });
        m_deviceCheck.start();
    }

    std::optional<QString> stop() override
    {
        if (m_lost) {
            // The take already ended, complete, when its device went away.
            m_lost = false;
            throw AudioRecorderError("The audio input device was disconnected.");
        }
        if (!m_source)
            return std::nullopt;
        return finishTake();
    }

    void startLevelReadings(std::chrono::milliseconds interval) override
    {
        if (m_levelTimer.isActive())
            return;
        m_levelTimer.setInterval(interval);
        connect(&m_levelTimer, &QTimer::timeout, this, [this] {
            if (!m_source)
                return;
            const double current = toDbfs(m_intervalPeak);
            m_intervalPeak = 0;
            m_maxDb = std::max(m_maxDb, current);
            emit levelReading(current, m_maxDb);
        });
        m_levelTimer.start();
    }

private:
    // Ends the recording and completes the file's header.
    QString finishTake()
    {
        m_deviceCheck.stop();
        m_source->stop();
        m_source.reset();
        const QString path = m_file->fileName();
        m_file->seek(0);
        m_file->write(header(m_format, m_dataBytes));
        const bool ok = m_file->flush();
        m_file->close();
        m_file.reset();
        if (!ok)
            throw AudioRecorderError("The take could not be written.");
        return path;
    }

    // What was heard before the device went away stays a whole WAV file.
    void endLostTake()
    {
        try {
            finishTake();
        } catch (const AudioRecorderError &) {
            // stop() reports the loss either way.
        }
        m_lost = true;
    }

    void take(const QByteArray &bytes)
    {
        if (!m_file || bytes.isEmpty())
            return;
        m_file->write(bytes);
        m_dataBytes += bytes.size();
        const auto *samples = reinterpret_cast<const uchar *>(bytes.constData());
        for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
            m_intervalPeak = std::max(m_intervalPeak, std::abs(int(qFromLittleEndian<qint16>(samples + i))));
    }

    static QByteArray header(const QAudioFormat &format, qint64 dataBytes)
    {
        QByteArray h(44, '\0');
        auto *p = reinterpret_cast<uchar *>(h.data());
        const int blockAlign = format.channelCount() * 2;
        memcpy(p, "RIFF", 4);
        qToLittleEndian<quint32>(quint32(36 + dataBytes), p + 4);
        memcpy(p + 8, "WAVEfmt ", 8);
        qToLittleEndian<quint32>(16, p + 16);
        qToLittleEndian<quint16>(1, p + 20);
        qToLittleEndian<quint16>(quint16(format.channelCount()), p + 22);
        qToLittleEndian<quint32>(quint32(format.sampleRate()), p + 24);
        qToLittleEndian<quint32>(quint32(format.sampleRate() * blockAlign), p + 28);
        qToLittleEndian<quint16>(quint16(blockAlign), p + 32);
        qToLittleEndian<quint16>(16, p + 34);
        memcpy(p + 36, "data", 4);
        qToLittleEndian<quint32>(quint32(dataBytes), p + 40);
        return h;
    }

    std::unique_ptr<QAudioSource> m_source;
    std::unique_ptr<QFile> m_file;
    QAudioFormat m_format;
    QAudioDevice m_device;
    bool m_lost = false;
    QTimer m_deviceCheck;
    qint64 m_dataBytes = 0;
    int m_intervalPeak = 0;
    double m_maxDb = kFloorDb;
    QTimer m_levelTimer;
};

} // namespace

// Looked up by name when the module is loaded (platform/audio_module.cpp).
extern "C" Q_DECL_EXPORT AudioRecorder *brightlore_audio_create_recorder()
{
    return new QtAudioRecorder();
}
