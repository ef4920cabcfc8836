#pragma once

// Every local date-time Qt builds asks the C library for the zone. With TZ
// unset, glibc then checks /etc/localtime on disk each time (two file-status
// calls per date-time read from the database). Naming that same file in TZ,
// before any thread starts, keeps the zone and lets glibc load it once; a
// change of the system zone is then seen at the next start. Nothing happens
// when TZ is set or on other platforms.
void pinLocalTimeZone();
