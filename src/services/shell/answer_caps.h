#pragma once

#include <QtGlobal>

// The most a backend JSON answer may be, by what it can hold. Each is several
// times the largest real answer, so that no user meets it, and small enough
// that a hostile or broken server cannot make a call hold more than a few
// times it (its decode costs about its size again, on a worker thread).
namespace AnswerCaps {

inline constexpr qint64 kMiB = 1024 * 1024;

// A catalogue page and the other marketplace answers: the whole public
// catalogue comes in one list. A course record is a few hundred bytes with a
// description of a few kilobytes at most; 20,000 courses at 2.4 KB is 48 MB.
inline constexpr qint64 kMarketplace = 48 * kMiB;

// The download manifest, and the synchronisation answers that are neither
// manifest nor fetch (acknowledgements, keys): one line of about 200 bytes
// per session, chapter chunk or progress row of the user, or of every
// student of a teacher; 500 students with 1,000 sessions and 200 progress
// rows each are about 120 MB.
inline constexpr qint64 kSyncManifest = 128 * kMiB;

// The fetch of changed items: it carries whole encrypted sessions (hundreds
// of messages each), and the first pull on a new machine fetches them all in
// one request.
inline constexpr qint64 kSyncFetch = 512 * kMiB;

} // namespace AnswerCaps
