/*
 * Rounds a byte range inward to whole pages and advises Linux to drop them; elsewhere discarding
 * does nothing.
 */
#include "platform/page_release.h"

#include <QtGlobal>

#include <cstdint>

#if defined(Q_OS_LINUX)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace PageRelease {

std::size_t pageSize()
{
#if defined(Q_OS_LINUX)
    static const std::size_t size = std::size_t(sysconf(_SC_PAGESIZE));
    return size;
#else
    return 4096;
#endif
}

void discard(const char *begin, const char *end)
{
#if defined(Q_OS_LINUX)
    const std::uintptr_t page = pageSize();
    // The start rounds up, the end down: with 4096-byte pages, 5000 to 13000 becomes 8192 to
    // 12288, one page.
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
    const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(end) / page * page;
    // A range holding no whole page ends here, before the subtraction could wrap.
    if (from >= to)
        return;
    // Advice only: a refusal leaves the pages as they were.
    madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
#else
    Q_UNUSED(begin);
    Q_UNUSED(end);
#endif
}

} // namespace PageRelease
