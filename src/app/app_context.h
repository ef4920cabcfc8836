#pragma once

class AppLocalizations;
class AppServices;
class AuthController;
class SettingsController;

// The shared objects of the running screens, which page controllers look up
// (the root sets them; a restart replaces them). Null while nothing is set.
class AppContext {
public:
    static AppServices *services();
    static AuthController *auth();
    static SettingsController *settings();
    static AppLocalizations *l10n();

    static void set(AppServices *services, AuthController *auth, SettingsController *settings,
                    AppLocalizations *l10n);
    static void clear();
};
