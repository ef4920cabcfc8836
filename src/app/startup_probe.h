#pragma once

class QQuickWindow;
class RestartHost;

// Start-up figure for the README. When the launcher puts its clock reading
// (CLOCK_REALTIME in nanoseconds, taken just before exec) into
// BRIGHTLORE_STARTUP_T0, one console line gives the milliseconds from then
// to the first frame painted with the running application in it, and the
// resident memory at that moment; a sign-in gives one more such line.
// Without the variable nothing is done. With BRIGHTLORE_STARTUP_EXIT set as
// well, the process ends right after the welcome page's line, so that the
// work of a start (CPU time, instructions) can be counted from outside.
namespace StartupProbe {
// The application: reports the window's first frame, the first one with the
// screens running (the same frame when the services were built before the
// window showed) and the first one after each sign-in.
void watch(QQuickWindow *window, RestartHost *host);
} // namespace StartupProbe
