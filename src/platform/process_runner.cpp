/*
 * Runs a child process to its end inside a coroutine, so the caller's event loop goes on
 * meanwhile, and keeps only its exit code and error output.
 */
#include "platform/process_runner.h"

#include <QCoreApplication>
#include <QProcess>

#include <QCoro/QCoroProcess>

namespace ProcessRunner {

QCoro::Task<Outcome> run(QString program, QStringList arguments)
{
    Outcome outcome;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardInputFile(QProcess::nullDevice());
    if (!co_await qCoro(process).start(QIODevice::ReadOnly)) {
        outcome.startError = process.errorString();
        co_return outcome;
    }
    outcome.started = true;
    // A quick program may have ended already; -1 sets no time limit for the others.
    if (process.state() != QProcess::NotRunning)
        co_await qCoro(process).waitForFinished(-1);
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.errorOutput = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    co_return outcome;
}

QString executableFolder()
{
    return QCoreApplication::applicationDirPath();
}

} // namespace ProcessRunner
