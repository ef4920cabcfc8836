#include "platform/device_info.h"

#include "security/pin_hasher.h"

#include <QDir>
#include <QStringList>
#include <QSysInfo>
#include <QThread>

#include <thread>

DeviceInfo DeviceInfo::current()
{
    DeviceInfo d;
#ifdef Q_OS_WIN
    d.osName = QStringLiteral("windows");
#else
    d.osName = QSysInfo::kernelType();
#endif
    d.osVersion = QSysInfo::kernelVersion();
    d.hostName = QSysInfo::machineHostName();
    // The machine's processors, not those this process may run on: a program
    // started on fewer cores (a CPU set, a container) is the same machine.
    d.processorCount = int(std::thread::hardware_concurrency());
    if (d.processorCount < 1)
        d.processorCount = QThread::idealThreadCount();
    d.pathSeparator = QString(QDir::separator());
    return d;
}

QString DeviceInfo::hash() const
{
    return PinHasher::hash(QStringList{osName, osVersion, hostName, QString::number(processorCount), pathSeparator}
                               .join(u'|'));
}
