// OpenSSL's PBKDF2 allocates on every round, and under AddressSanitizer each
// allocation records a stack and passes the quarantine: a 600,000-round
// password hash took 0.9 s instead of 0.16 s, most of the test suite's time.
// OpenSSL itself is not instrumented, so its own heap goes straight to the C
// library; every allocation of ours is still checked.
#if defined(__SANITIZE_ADDRESS__)
#include <openssl/crypto.h>

#include <cstddef>

extern "C" void *__libc_malloc(std::size_t);
extern "C" void *__libc_realloc(void *, std::size_t);
extern "C" void __libc_free(void *);

namespace {

void *opensslMalloc(std::size_t size, const char *, int) { return __libc_malloc(size); }
void *opensslRealloc(void *p, std::size_t size, const char *, int) { return __libc_realloc(p, size); }
void opensslFree(void *p, const char *, int) { __libc_free(p); }

// OpenSSL accepts the functions only before its first allocation, which a
// library constructor (libssl's) already makes; the executable's pre-init
// functions run before any of those.
void routeOpensslHeap() { CRYPTO_set_mem_functions(opensslMalloc, opensslRealloc, opensslFree); }

}  // namespace

__attribute__((section(".preinit_array"), used)) static void (*const kRouteOpensslHeap)() = routeOpensslHeap;
#endif
