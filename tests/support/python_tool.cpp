/*
 * Runs a Python script as a child process, waits for it and returns its output as text.
 */
#include "support/python_tool.h"

#include <QProcess>
#include <QProcessEnvironment>

QString runEnvelopeTool(const QStringList &arguments, QString *error)
{
    // Set by CTest for every test.
    const QString source = QProcessEnvironment::systemEnvironment().value(QStringLiteral("BRIGHTLORE_SOURCE_DIR"));
    QProcess process;
    process.start(QStringLiteral("python3"),
                  QStringList{source + QStringLiteral("/tests/support/envelope_tool.py")} + arguments);
    // A python3 that cannot start also fails the wait, as does a run longer than 60 seconds.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("envelope_tool.py failed: %1 %2")
                     .arg(process.errorString(), QString::fromUtf8(process.readAllStandardError()));
        return {};
    }
    // Cleared on success, so an empty *error tells success from failure even when the output is
    // empty.
    error->clear();
    return QString::fromUtf8(process.readAllStandardOutput());
}
