/*
 * Locks the session through LockWorkStation on Windows; elsewhere it runs loginctl and falls back
 * to a D-Bus call when that does not succeed. The program is started without waiting, so lock()
 * returns before the outcome is known and reports nothing. A heap-allocated QProcess carries each
 * attempt and is deleted by whichever signal handler ends it.
 */
#include "platform/workstation_lock.h"

#include <QLibrary>
#include <QProcess>
#include <QStringList>

namespace {

#ifndef Q_OS_WIN
void lockThroughScreenSaver()
{
    QProcess::startDetached(QStringLiteral("dbus-send"),
                            {QStringLiteral("--session"), QStringLiteral("--type=method_call"),
                             QStringLiteral("--dest=org.freedesktop.ScreenSaver"),
                             QStringLiteral("/org/freedesktop/ScreenSaver"),
                             QStringLiteral("org.freedesktop.ScreenSaver.Lock")});
}
#endif

class SystemWorkstationLocker : public WorkstationLocker {
public:
    void lock() override
    {
#ifdef Q_OS_WIN
        using LockFn = int(__stdcall *)();
        if (auto fn = reinterpret_cast<LockFn>(QLibrary::resolve(QStringLiteral("user32"), "LockWorkStation")))
            fn();
#else
        // logind first; the freedesktop screensaver call where logind cannot
        // lock (no such program, or no session of ours). Never waits.
        auto *process = new QProcess;
        QObject::connect(process, &QProcess::finished, process, [process](int code, QProcess::ExitStatus status) {
            if (status != QProcess::NormalExit || code != 0)
                lockThroughScreenSaver();
            process->deleteLater();
        });
        QObject::connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
            // A crash also emits finished(), whose handler does the fallback and the deletion;
            // acting here too would send the lock call twice. A program that never started emits
            // no finished(), so this handler must do both.
            if (error != QProcess::FailedToStart)
                return;
            lockThroughScreenSaver();
            process->deleteLater();
        });
        process->start(QStringLiteral("loginctl"), {QStringLiteral("lock-session")});
#endif
    }
};

} // namespace

WorkstationLocker &WorkstationLocker::system()
{
    static SystemWorkstationLocker locker;
    return locker;
}
