#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

// Runs helper programs (the external MP3 converter) without a console and
// without a shell: the program path and each argument are passed as they are.
namespace ProcessRunner {

struct Outcome {
    bool started = false;
    QString startError; // why it could not be started
    int exitCode = -1;  // -1 when it crashed
    QString errorOutput;
};

// Starts `program` (an absolute path) with `arguments`, stdin closed and
// stdout discarded, and waits for its end.
QCoro::Task<Outcome> run(QString program, QStringList arguments);

// The folder of the running executable.
QString executableFolder();

} // namespace ProcessRunner
