#pragma once

#include <QProcessEnvironment>
#include <QString>

// Values supplied by the installation, not by the user: the backend server's
// base URL and the password given to the local administrator account when
// none exists. They come from "brightlore.conf" (INI, values taken exactly as
// written) beside the executable;
// the environment variables BRIGHTLORE_BACKEND_URL and
// BRIGHTLORE_INITIAL_ADMIN_PASSWORD, when set and not empty, win over it.
class InstallationSettings {
public:
    static constexpr const char *kFileName = "brightlore.conf";
    static constexpr const char *kBackendUrlKey = "backend_url";
    static constexpr const char *kAdminPasswordKey = "initial_admin_password";
    static constexpr const char *kBackendUrlVariable = "BRIGHTLORE_BACKEND_URL";
    static constexpr const char *kAdminPasswordVariable = "BRIGHTLORE_INITIAL_ADMIN_PASSWORD";

    // The installation's file beside the executable and this process's environment.
    static InstallationSettings load();
    static InstallationSettings load(const QString &filePath, const QProcessEnvironment &environment);

    // "brightlore.conf" in the executable's folder.
    static QString defaultFilePath();

    QString filePath() const { return m_filePath; }

    // Trimmed, one trailing "/" removed; empty when none is configured.
    QString backendBaseUrl() const;

    // The configured password exactly as written. Throws a StateError when
    // none is configured: the admin account must never get a guessable one.
    QString initialAdminPassword() const;
    bool hasInitialAdminPassword() const;

private:
    QString m_filePath;
    QString m_backendBaseUrl;
    QString m_initialAdminPassword;
};
