// A development tool: the project's stand-in backend and model provider on
// loopback, seeded with an administrator, a teacher, a student and a small
// course (support/standins_seed.h), for trying the real application with
// every role on one machine. Prints the settings that point the application
// at them, then serves until stopped (Ctrl+C or SIGTERM).
//
//   brightlore_standins [--transcript TEXT] [--transcription-delay MS]
#include "support/standins_seed.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <unistd.h>

namespace {

int g_stopPipe[2] = {-1, -1};

void requestStop(int)
{
    const char byte = 1;
    (void)!::write(g_stopPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption transcript(QStringLiteral("transcript"), QStringLiteral("What every dictation reads as."),
                                        QStringLiteral("text"));
    const QCommandLineOption delay(QStringLiteral("transcription-delay"),
                                   QStringLiteral("Milliseconds before a transcription answers."), QStringLiteral("ms"));
    parser.addOption(transcript);
    parser.addOption(delay);
    parser.process(app);

    StandIns::Options options;
    if (parser.isSet(transcript))
        options.transcript = parser.value(transcript);
    if (parser.isSet(delay)) {
        bool ok = false;
        const int ms = parser.value(delay).toInt(&ok);
        if (!ok || ms < 0) {
            QTextStream(stderr) << "--transcription-delay takes milliseconds (0 or more)\n";
            return 2;
        }
        options.transcriptionDelay = std::chrono::milliseconds(ms);
    }

    if (::pipe(g_stopPipe) != 0)
        return 1;
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);

    StandIns standIns(options);

    QSocketNotifier stop(g_stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });

    QTextStream out(stdout);
    out << standIns.settingsText();
    out.flush();
    return app.exec();
}
