#include "platform/workstation_lock.h"

#include <QLibrary>
#include <QProcess>
#include <QStringList>

namespace {

class SystemWorkstationLocker : public WorkstationLocker {
public:
    void lock() override
    {
#ifdef Q_OS_WIN
        using LockFn = int(__stdcall *)();
        if (auto fn = reinterpret_cast<LockFn>(QLibrary::resolve(QStringLiteral("user32"), "LockWorkStation")))
            fn();
#else
        // logind first; the freedesktop screensaver call where there is none.
        if (QProcess::startDetached(QStringLiteral("loginctl"), {QStringLiteral("lock-session")}))
            return;
        QProcess::startDetached(QStringLiteral("dbus-send"),
                                {QStringLiteral("--session"), QStringLiteral("--type=method_call"),
                                 QStringLiteral("--dest=org.freedesktop.ScreenSaver"),
                                 QStringLiteral("/org/freedesktop/ScreenSaver"),
                                 QStringLiteral("org.freedesktop.ScreenSaver.Lock")});
#endif
    }
};

} // namespace

WorkstationLocker &WorkstationLocker::system()
{
    static SystemWorkstationLocker locker;
    return locker;
}
