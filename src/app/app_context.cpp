/*
 * Holds one process-wide set of pointers to the shared objects; it owns none of them, so whoever
 * sets them must clear them before they are destroyed.
 */
#include "app/app_context.h"

namespace {
struct Current {
    AppServices *services = nullptr;
    AuthController *auth = nullptr;
    SettingsController *settings = nullptr;
    AppLocalizations *l10n = nullptr;
};
Current &current()
{
    static Current c;
    return c;
}
} // namespace

AppServices *AppContext::services() { return current().services; }
AuthController *AppContext::auth() { return current().auth; }
SettingsController *AppContext::settings() { return current().settings; }
AppLocalizations *AppContext::l10n() { return current().l10n; }

void AppContext::set(AppServices *services, AuthController *auth, SettingsController *settings,
                     AppLocalizations *l10n)
{
    // All four are replaced together, so a null argument overwrites the earlier pointer.
    current() = Current{services, auth, settings, l10n};
}

void AppContext::clear() { current() = Current{}; }
