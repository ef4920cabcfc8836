#pragma once

#include <QtGlobal>

#include <atomic>
#include <thread>

// The most memory this process held above what it held when the object was
// made. Without the address sanitizer: the resident size's high-water mark,
// started afresh (/proc/self/clear_refs). With it: the heap's live bytes,
// sampled every millisecond on a thread of its own, since the resident size
// there counts shadow memory and freed blocks held in quarantine. Neither
// figure carries an allowance for the sanitizer.
class PeakMemory {
public:
    PeakMemory();
    ~PeakMemory();
    PeakMemory(const PeakMemory &) = delete;
    PeakMemory &operator=(const PeakMemory &) = delete;

    // Bytes above the start at the peak so far.
    qint64 growth();
    // What is measured: "resident size" or "live heap".
    static const char *measure();

private:
    qint64 m_before = 0;
#if defined(__SANITIZE_ADDRESS__)
    std::atomic<qint64> m_peak{0};
    std::atomic<bool> m_stop{false};
    std::thread m_sampler;
#endif
};
