#pragma once

#include <cstddef>

// Hands memory a program still owns but will never read again back to the
// system while the block it lies in stays allocated: a large text is
// returned page by page as it is parsed, instead of all at once when it is
// freed.
namespace PageRelease {

// The whole pages within [begin, end) go back to the system; reading them
// afterwards gives zeros (or, where the system offers no such release, what
// was there). Nothing outside the range is touched, however it is aligned.
void discard(const char *begin, const char *end);

// The size of a page, as discard() counts it.
std::size_t pageSize();

} // namespace PageRelease
