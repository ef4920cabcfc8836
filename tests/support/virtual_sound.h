#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <thread>

// A sound server of the test's own: a PulseAudio daemon in a private runtime
// folder with a null sink as the speaker and a pipe source as the microphone,
// so the real Qt Multimedia player and recorder run against real devices on
// a headless machine. The daemon is a child of the test process and ends with
// it. scripts/virtual-sound.sh starts the same devices by hand.
class VirtualSound {
public:
    // The microphone's and the listener's PCM: 16-bit little-endian mono.
    static constexpr int kRate = 44100;
    static constexpr int kBytesPerSecond = kRate * 2;
    static constexpr const char *kSpeaker = "brightlore_speaker";
    static constexpr const char *kMicrophone = "brightlore_microphone";

    VirtualSound();
    ~VirtualSound();
    VirtualSound(const VirtualSound &) = delete;
    VirtualSound &operator=(const VirtualSound &) = delete;

    // Empty once the daemon answers; otherwise why it could not start.
    QString failure() const { return m_failure; }
    // "unix:<folder>/native", the value of PULSE_SERVER.
    QString server() const;
    // Points this process's sound clients at the daemon and, where the system
    // allows it, raises the priority of this thread and those made after it
    // to the daemon's. Call it before Qt Multimedia is first used: its sound
    // system connects once.
    void useInThisProcess() const;

    // Speaks `pcm` into the microphone from a writer thread at the pace of
    // speech (the pipe itself has none); a recording gets exactly these bytes.
    bool feedMicrophone(const QByteArray &pcm);
    // Every byte fed so far has been taken by the daemon.
    bool microphoneDrained() const;
    // The microphone goes away as an unplugged one does, and comes back.
    bool removeMicrophone();
    bool restoreMicrophone();
    bool hasMicrophone() const { return m_micModule >= 0; }

    // Records what the speaker plays (its monitor) from now on; heard()
    // returns everything recorded since, a continuous time line.
    bool startListening();
    QByteArray heard();
    void stopListening();

    // pactl against the daemon; its output, or none when it failed.
    std::optional<QString> pactl(const QStringList &arguments) const;

private:
    int loadModule(const QStringList &arguments);
    void finishWriter();

    QTemporaryDir m_dir;
    QString m_failure;
    std::unique_ptr<QProcess> m_daemon;
    std::unique_ptr<QProcess> m_listener;
    QByteArray m_heard;
    int m_micModule = -1;
    int m_fifo = -1; // the writer's end, kept open to see what is left in the pipe
    std::thread m_writer;
    std::atomic<bool> m_writing{false};
};
