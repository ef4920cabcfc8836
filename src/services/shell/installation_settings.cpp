/*
 * Resolves two installation values, taking each from its environment variable first and from the
 * key=value file second. load() parses the file once into a hash, picks the values through
 * readValue() and returns a filled object whose accessors go back to neither source. The URL is
 * normalized on the way in, while the password is kept raw, and its absence shows when
 * initialAdminPassword() is called, not at load.
 */
#include "services/shell/installation_settings.h"

#include "core/errors.h"
#include "services/shell/backend_connection.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>

namespace {
// The key=value lines of the "General" section (or before any section),
// taken as written: QSettings would end a value at ";", read "\" as an
// escape and "," as a list separator, so a password holding them would
// silently change. Blanks around the value and one pair of surrounding
// double quotes are removed; lines starting with ";" or "#" are comments.
QHash<QString, QString> readIniValues(const QString &path)
{
    QHash<QString, QString> values;
    QFile file(path);
    // No file gives an empty hash, so the environment alone can supply the values. A file that
    // exists but cannot be opened throws instead, so it does not pass for an unconfigured
    // installation.
    if (!file.exists())
        return values;
    if (!file.open(QIODevice::ReadOnly))
        throw StateError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    QString text = QString::fromUtf8(file.readAll());
    // A byte order mark left in place would become part of the first line's key or hide its "[".
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    bool general = true;
    for (QString line : text.split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(u';') || trimmed.startsWith(u'#'))
            continue;
        if (trimmed.startsWith(u'[')) {
            const qsizetype end = trimmed.indexOf(u']');
            // "[ General ]" matches, but the comparison is case-sensitive, so "[general]" switches
            // the following keys off. A header without "]" gives end = -1 and does the same.
            general = end > 0 && trimmed.mid(1, end - 1).trimmed() == QLatin1String("General");
            continue;
        }
        // The first "=" splits the line, so "key = a=b" yields the value "a=b".
        const qsizetype eq = line.indexOf(u'=');
        if (!general || eq < 0)
            continue;
        QString value = line.mid(eq + 1).trimmed();
        // Trimming came first, so blanks inside the quotes survive. The size test keeps a value
        // that is a single quote character, which both starts and ends with one.
        if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
            value = value.mid(1, value.size() - 2);
        values.insert(line.left(eq).trimmed(), value);
    }
    return values;
}

QString readValue(const QHash<QString, QString> &file, const char *key, const QProcessEnvironment &environment,
                  const char *variable)
{
    const QString fromEnvironment = environment.value(QString::fromLatin1(variable));
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return file.value(QString::fromLatin1(key));
}
} // namespace

QString InstallationSettings::defaultFilePath()
{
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
    const QHash<QString, QString> file = readIniValues(filePath);
    settings.m_backendBaseUrl =
        BackendConnection::normalizeBaseUrl(readValue(file, kBackendUrlKey, environment, kBackendUrlVariable));
    settings.m_initialAdminPassword = readValue(file, kAdminPasswordKey, environment, kAdminPasswordVariable);
    return settings;
}

QString InstallationSettings::backendBaseUrl() const
{
    return m_backendBaseUrl;
}

bool InstallationSettings::hasInitialAdminPassword() const
{
    // Trimming serves this test alone: a password of blanks counts as none, while " x " is
    // returned with its blanks.
    return !m_initialAdminPassword.trimmed().isEmpty();
}

QString InstallationSettings::initialAdminPassword() const
{
    if (!hasInitialAdminPassword())
        throw StateError(QStringLiteral("No initial administrator password is configured. Set %1 in %2 or the "
                                        "environment variable %3.")
                             .arg(QString::fromLatin1(kAdminPasswordKey), m_filePath,
                                  QString::fromLatin1(kAdminPasswordVariable)));
    return m_initialAdminPassword;
}
