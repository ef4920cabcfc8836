// A development tool: the project's stand-in backend and model provider on
// loopback, seeded with an administrator, a teacher, a student and a small
// course (support/standins_seed.h), for trying the real application with
// every role on one machine. Prints the settings that point the application
// at them, then serves until stopped (Ctrl+C or SIGTERM).
//
//   brightlore_standins [--transcript TEXT] [--transcription-delay MS]
//                       [--backend-port PORT] [--provider-port PORT]
#include "support/standins_seed.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <unistd.h>

namespace {

int g_stopPipe[2] = {-1, -1};

void requestStop(int)
{
    const char byte = 1;
    (void)!::write(g_stopPipe[1], &byte, 1);
}

// A port from the command line: 1 to 65535; none when not valid.
std::optional<int> portOf(const QString &text)
{
    bool ok = false;
    const int port = text.toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        return std::nullopt;
    return port;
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
    const QCommandLineOption backendPort(QStringLiteral("backend-port"),
                                         QStringLiteral("The backend's port on 127.0.0.1 (default: a free one)."),
                                         QStringLiteral("port"));
    const QCommandLineOption providerPort(QStringLiteral("provider-port"),
                                          QStringLiteral("The model provider's port on 127.0.0.1 (default: a free one)."),
                                          QStringLiteral("port"));
    parser.addOption(transcript);
    parser.addOption(delay);
    parser.addOption(backendPort);
    parser.addOption(providerPort);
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
    for (const auto &[option, port] : {std::pair{&backendPort, &options.backendPort}, std::pair{&providerPort, &options.providerPort}}) {
        if (!parser.isSet(*option))
            continue;
        const std::optional<int> value = portOf(parser.value(*option));
        if (!value) {
            QTextStream(stderr) << "--" << option->names().constFirst() << " takes a port (1 to 65535)\n";
            return 2;
        }
        *port = *value;
    }
    if (options.backendPort != 0 && options.backendPort == options.providerPort) {
        QTextStream(stderr) << "--backend-port and --provider-port need two ports\n";
        return 2;
    }

    if (::pipe(g_stopPipe) != 0)
        return 1;
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);

    std::unique_ptr<StandIns> standIns;
    try {
        standIns = std::make_unique<StandIns>(options);
    } catch (const std::exception &e) {
        QTextStream(stderr) << e.what() << "\n";
        return 1;
    }

    QSocketNotifier stop(g_stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });

    QTextStream out(stdout);
    out << standIns->settingsText();
    out.flush();
    return app.exec();
}
