// Development build only (BRIGHTLORE_FUNCTION_TRACE): records every function
// of the program that runs, in the order each first ran, so that the code
// start-up needs can be laid out together (scripts/startup-order.py).
// On SIGUSR1 it writes one line per function, "<file>\t<hex offset>", to the
// file named by BRIGHTLORE_FUNCTION_TRACE, then a line "end".
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>

#define NO_TRACE __attribute__((no_instrument_function))

extern "C" {
void __cyg_profile_func_enter(void *fn, void *site) NO_TRACE;
void __cyg_profile_func_exit(void *fn, void *site) NO_TRACE;
}

namespace {

constexpr int kSlotBits = 21;
constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
constexpr std::size_t kOrderLimit = kSlots / 2; // keeps the table half empty

std::atomic<std::uintptr_t> seen[kSlots];
std::atomic<std::uintptr_t> order[kOrderLimit];
std::atomic<std::size_t> orderCount{0};

NO_TRACE void dump(const char *path)
{
    FILE *out = std::fopen(path, "w");
    if (!out)
        return;
    const std::size_t n = std::min(orderCount.load(), kOrderLimit);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uintptr_t fn = order[i].load(std::memory_order_acquire);
        Dl_info info{};
        if (fn == 0 || !dladdr(reinterpret_cast<void *>(fn), &info) || !info.dli_fname)
            continue;
        std::fprintf(out, "%s\t%lx\n", info.dli_fname,
                     static_cast<unsigned long>(fn - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
    }
    std::fprintf(out, "end\n");
    std::fclose(out);
}

NO_TRACE void *waitForSignal(void *)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) == 0 && signal == SIGUSR1) {
            if (const char *path = std::getenv("BRIGHTLORE_FUNCTION_TRACE"))
                dump(path);
        }
    }
    return nullptr;
}

// Before main, so every thread the program starts inherits the blocked
// signal and only the waiting thread takes it.
__attribute__((constructor(101))) NO_TRACE void startWaiting()
{
    if (!std::getenv("BRIGHTLORE_FUNCTION_TRACE"))
        return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, waitForSignal, nullptr) == 0)
        pthread_detach(thread);
}

} // namespace

void __cyg_profile_func_enter(void *fn, void *)
{
    if (orderCount.load(std::memory_order_relaxed) >= kOrderLimit)
        return;
    const auto address = reinterpret_cast<std::uintptr_t>(fn);
    std::size_t slot = static_cast<std::size_t>((address >> 4) * 0x9E3779B97F4A7C15ull >> (64 - kSlotBits));
    for (;;) {
        std::uintptr_t current = seen[slot].load(std::memory_order_relaxed);
        if (current == address)
            return;
        if (current == 0) {
            if (seen[slot].compare_exchange_strong(current, address)) {
                const std::size_t n = orderCount.fetch_add(1);
                if (n < kOrderLimit)
                    order[n].store(address, std::memory_order_release);
                return;
            }
            if (current == address)
                return;
        }
        slot = (slot + 1) & (kSlots - 1);
    }
}

void __cyg_profile_func_exit(void *, void *) {}
