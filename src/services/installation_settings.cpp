/*
 * Reads the backend address and the initial administrator password, each from an environment
 * variable or else from an INI file beside the executable. load() takes both values once, so later
 * changes to the file or environment do not reach an existing object. The address is normalised
 * while loading; a missing password raises an error only when it is asked for.
 */
#include "services/installation_settings.h"

#include "services/backend_connection.h"
#include "services/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace {
QString readValue(const QSettings *file, const char *key, const QProcessEnvironment &environment,
                  const char *variable)
{
    // An empty variable counts as unset and lets the file decide.
    const QString fromEnvironment = environment.value(QString::fromLatin1(variable));
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    if (!file)
        return {};
    // A missing key yields an invalid QVariant, which ends as an empty string below.
    const QVariant value = file->value(QString::fromLatin1(key));
    // An unquoted value with commas reads as a list whose exact text is lost.
    if (value.typeId() == QMetaType::QStringList)
        throw StateError(QStringLiteral("The value of %1 in %2 holds a comma; put it in double quotes.")
                             .arg(QString::fromLatin1(key), file->fileName()));
    return value.toString();
}
} // namespace

QString InstallationSettings::defaultFilePath()
{
    // Needs a living QCoreApplication, which supplies the directory.
    return QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromLatin1(kFileName));
}

InstallationSettings InstallationSettings::load()
{
    return load(defaultFilePath(), QProcessEnvironment::systemEnvironment());
}

InstallationSettings InstallationSettings::load(const QString &filePath, const QProcessEnvironment &environment)
{
    InstallationSettings settings;
    settings.m_filePath = filePath;
    std::unique_ptr<QSettings> file;
    // Without the file the pointer stays null, and readValue() then uses the environment alone.
    if (QFileInfo::exists(filePath))
        file = std::make_unique<QSettings>(filePath, QSettings::IniFormat);
    settings.m_backendBaseUrl = BackendConnection::normalizeBaseUrl(
        readValue(file.get(), kBackendUrlKey, environment, kBackendUrlVariable));
    settings.m_initialAdminPassword = readValue(file.get(), kAdminPasswordKey, environment, kAdminPasswordVariable);
    return settings;
}

QString InstallationSettings::backendBaseUrl() const
{
    return m_backendBaseUrl;
}

bool InstallationSettings::hasInitialAdminPassword() const
{
    // A password of blanks only counts as none; the getter below returns any other one untrimmed,
    // with its outer spaces.
    return !m_initialAdminPassword.trimmed().isEmpty();
}

QString InstallationSettings::initialAdminPassword() const
{
    // The message names the key, file and variable to set, so the file path is kept even when no
    // file exists.
    if (!hasInitialAdminPassword())
        throw StateError(QStringLiteral("No initial administrator password is configured. Set %1 in %2 or the "
                                        "environment variable %3.")
                             .arg(QString::fromLatin1(kAdminPasswordKey), m_filePath,
                                  QString::fromLatin1(kAdminPasswordVariable)));
    return m_initialAdminPassword;
}
