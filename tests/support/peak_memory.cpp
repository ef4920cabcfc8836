/*
 * Takes a baseline in the constructor and reports the peak less that baseline. Under the address
 * sanitizer a thread raises an atomic maximum until the destructor stops it; otherwise the kernel
 * keeps the peak and growth() reads it back. The kernel's mark belongs to the whole process, so
 * making another object restarts it for both.
 */
#include "support/peak_memory.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <chrono>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();

PeakMemory::PeakMemory()
{
    m_before = qint64(__sanitizer_get_current_allocated_bytes());
    m_peak = m_before;
    m_sampler = std::thread([this] {
        while (!m_stop) {
            const qint64 now = qint64(__sanitizer_get_current_allocated_bytes());
            qint64 peak = m_peak;
            // A failed exchange reloads peak, so the loop ends once the stored value is at least
            // now.
            while (now > peak && !m_peak.compare_exchange_weak(peak, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

PeakMemory::~PeakMemory()
{
    m_stop = true;
    m_sampler.join();
}

qint64 PeakMemory::growth()
{
    const qint64 now = qint64(__sanitizer_get_current_allocated_bytes());
    // The present figure counts too, as the last sample may be a little old.
    return std::max<qint64>(m_peak, now) - m_before;
}

const char *PeakMemory::measure()
{
    return "live heap";
}

#else

namespace {
// A field of /proc/self/status in bytes.
qint64 statusBytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        qFatal("cannot read /proc/self/status");
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').front().toLongLong() * 1024;
    qFatal("no %s in /proc/self/status", field);
}
} // namespace

PeakMemory::PeakMemory()
{
    // Starts the high-water mark again from the present resident size.
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (!refs.open(QIODevice::WriteOnly) || refs.write("5") != 1)
        qFatal("cannot reset the peak resident size");
    // QFile may buffer the write, so the close must come before the baseline is read.
    refs.close();
    m_before = statusBytes("VmRSS:");
}

PeakMemory::~PeakMemory() = default;

qint64 PeakMemory::growth()
{
    return statusBytes("VmHWM:") - m_before;
}

const char *PeakMemory::measure()
{
    return "resident size";
}

#endif
