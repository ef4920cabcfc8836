#include "support/virtual_sound.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The daemon and the listener end with the test process, even when it dies.
void endWithParent()
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// A start that never answers is a machine that cannot run the daemon.
constexpr int kVirtualSoundStartLimitMs = 60000;

// The daemon's own raised priority (--high-priority), for the clients too.
constexpr int kRaisedNice = -11;

} // namespace

VirtualSound::VirtualSound()
    : m_dir(QDir(QDir::tempPath()).filePath(QStringLiteral("brightlore-sound-XXXXXX")))
{
    // A write into a microphone that was just removed must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    if (!m_dir.isValid()) {
        m_failure = QStringLiteral("no private folder for the sound server");
        return;
    }
    const QString program = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (program.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty()) {
        m_failure = QStringLiteral("pulseaudio or pactl is not installed (scripts/install-deps.sh installs them)");
        return;
    }
    const QString dir = m_dir.path();
    for (const char *sub : {"runtime", "state", "config"})
        QDir(dir).mkpath(QString::fromLatin1(sub));
    // Everything the daemon reads or writes stays in the folder: no user or
    // system configuration, no session bus, no autospawned sibling.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), dir + QStringLiteral("/state"));
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), dir + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("PULSE_STATE_PATH"), dir + QStringLiteral("/state"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + dir + QStringLiteral("/no-bus"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("PULSE_SERVER"));

    m_daemon = std::make_unique<QProcess>();
    m_daemon->setProcessEnvironment(env);
    m_daemon->setChildProcessModifier(endWithParent);
    m_daemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // -n: no default script, only these modules. Root may run a per-user
    // daemon (it only warns), which CI needs.
    m_daemon->start(program,
                    {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--system=no"),
                     QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
                     QStringLiteral("--disable-shm=yes"), QStringLiteral("--realtime=no"),
                     QStringLiteral("--high-priority=yes"), QStringLiteral("--no-cpu-limit=yes"),
                     QStringLiteral("--log-target=stderr"), QStringLiteral("--log-level=error"),
                     QStringLiteral("-L"),
                     QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + dir
                         + QStringLiteral("/native"),
                     QStringLiteral("-L"),
                     QStringLiteral("module-null-sink sink_name=%1 rate=%2 channels=1").arg(QLatin1String(kSpeaker)).arg(kRate)});
    if (!m_daemon->waitForStarted(kVirtualSoundStartLimitMs)) {
        m_failure = QStringLiteral("pulseaudio did not start: ") + m_daemon->errorString();
        return;
    }
    const QDeadlineTimer limit(kVirtualSoundStartLimitMs);
    while (!pactl({QStringLiteral("info")})) {
        if (m_daemon->state() != QProcess::Running) {
            m_failure = QStringLiteral("pulseaudio ended at start (exit code %1)").arg(m_daemon->exitCode());
            return;
        }
        if (limit.hasExpired()) {
            m_failure = QStringLiteral("pulseaudio does not answer");
            return;
        }
        QThread::msleep(20);
    }
    if (!restoreMicrophone() || !pactl({QStringLiteral("set-default-sink"), QLatin1String(kSpeaker)})) {
        m_failure = QStringLiteral("pulseaudio did not take the virtual devices");
        return;
    }
}

VirtualSound::~VirtualSound()
{
    stopListening();
    finishWriter();
    if (m_daemon && m_daemon->state() != QProcess::NotRunning) {
        m_daemon->terminate();
        if (!m_daemon->waitForFinished(10000)) {
            m_daemon->kill();
            m_daemon->waitForFinished(10000);
        }
    }
}

QString VirtualSound::server() const
{
    return QStringLiteral("unix:") + m_dir.path() + QStringLiteral("/native");
}

void VirtualSound::useInThisProcess() const
{
    qputenv("PULSE_SERVER", server().toLocal8Bit());
    // Sound runs ahead of other work on a desktop (its daemon asks for a
    // raised priority): where the system allows it, this thread and those
    // made after it (the player's, the listener) go before busy processes
    // too, or a starved player falls behind its clock and GStreamer drops
    // the late sound.
    ::setpriority(PRIO_PROCESS, 0, kRaisedNice);
}

std::optional<QString> VirtualSound::pactl(const QStringList &arguments) const
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_SERVER"), server());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("pactl"), arguments);
    if (!p.waitForFinished(kVirtualSoundStartLimitMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

int VirtualSound::loadModule(const QStringList &arguments)
{
    const std::optional<QString> index = pactl(QStringList{QStringLiteral("load-module")} + arguments);
    bool ok = false;
    const int value = index ? index->trimmed().toInt(&ok) : -1;
    return ok ? value : -1;
}

bool VirtualSound::restoreMicrophone()
{
    if (m_micModule >= 0)
        return true;
    m_micModule = loadModule({QStringLiteral("module-pipe-source"),
                              QStringLiteral("source_name=") + QLatin1String(kMicrophone),
                              QStringLiteral("file=") + m_dir.filePath(QStringLiteral("microphone")),
                              QStringLiteral("format=s16le"), QStringLiteral("rate=%1").arg(kRate),
                              QStringLiteral("channels=1")});
    return m_micModule >= 0 && pactl({QStringLiteral("set-default-source"), QLatin1String(kMicrophone)});
}

bool VirtualSound::removeMicrophone()
{
    if (m_micModule < 0)
        return true;
    const bool ok = pactl({QStringLiteral("unload-module"), QString::number(m_micModule)}).has_value();
    if (ok)
        m_micModule = -1;
    // The pipe has no reader now: a write still under way ends with an error.
    finishWriter();
    return ok;
}

void VirtualSound::finishWriter()
{
    if (m_writer.joinable())
        m_writer.join();
    if (m_fifo >= 0) {
        ::close(m_fifo);
        m_fifo = -1;
    }
}

bool VirtualSound::feedMicrophone(const QByteArray &pcm)
{
    finishWriter();
    if (m_micModule < 0)
        return false;
    const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("microphone")));
    // The daemon holds the reading end, so this open does not wait.
    m_fifo = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_fifo < 0)
        return false;
    ::fcntl(m_fifo, F_SETFL, ::fcntl(m_fifo, F_GETFL) & ~O_NONBLOCK);
    m_writing = true;
    m_writer = std::thread([this, fd = m_fifo, pcm] {
        // 10 ms at a time on a fixed schedule: a late step catches up.
        constexpr qsizetype step = kBytesPerSecond / 100;
        const auto begin = std::chrono::steady_clock::now();
        qsizetype done = 0;
        for (int i = 0; done < pcm.size(); ++i) {
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * i));
            const qsizetype end = std::min(pcm.size(), done + step);
            while (done < end) {
                const ssize_t n = ::write(fd, pcm.constData() + done, size_t(end - done));
                if (n <= 0) {
                    m_writing = false;
                    return;
                }
                done += n;
            }
        }
        m_writing = false;
    });
    return true;
}

bool VirtualSound::microphoneDrained() const
{
    if (m_writing)
        return false;
    if (m_fifo < 0)
        return true;
    int left = 0;
    return ::ioctl(m_fifo, FIONREAD, &left) == 0 && left == 0;
}

bool VirtualSound::startListening()
{
    stopListening();
    m_heard.clear();
    m_listener = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_SERVER"), server());
    m_listener->setProcessEnvironment(env);
    m_listener->setChildProcessModifier(endWithParent);
    m_listener->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(m_listener.get(), &QProcess::readyReadStandardOutput, m_listener.get(),
                     [this] { m_heard += m_listener->readAllStandardOutput(); });
    m_listener->start(QStringLiteral("parec"),
                      {QStringLiteral("--device=") + QLatin1String(kSpeaker) + QStringLiteral(".monitor"),
                       QStringLiteral("--format=s16le"), QStringLiteral("--rate=%1").arg(kRate),
                       QStringLiteral("--channels=1"), QStringLiteral("--raw"), QStringLiteral("--latency-msec=20")});
    return m_listener->waitForStarted(kVirtualSoundStartLimitMs);
}

QByteArray VirtualSound::heard()
{
    if (m_listener)
        m_heard += m_listener->readAllStandardOutput();
    return m_heard;
}

void VirtualSound::stopListening()
{
    if (!m_listener)
        return;
    m_heard += m_listener->readAllStandardOutput();
    m_listener->terminate();
    if (!m_listener->waitForFinished(10000))
        m_listener->kill();
    m_listener->waitForFinished(10000);
    m_listener.reset();
}
