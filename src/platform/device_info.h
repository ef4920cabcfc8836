#pragma once

#include <QString>

// The facts of this machine that name it in run-time keys and the sync
// client's device header.
struct DeviceInfo {
    QString osName;        // "windows" on Windows, else the kernel type ("linux")
    QString osVersion;
    QString hostName;
    int processorCount = 0;
    QString pathSeparator;

    static DeviceInfo current();
    // PinHasher hash of the five items joined with "|".
    QString hash() const;
};
