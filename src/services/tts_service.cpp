/*
 * Turns text into speech by posting it to the configured provider and hands the audio on as a
 * temporary MP3 file. prefetchAudio drives the path: requestAudio picks the configuration, reads
 * the API key, sends the request and logs its outcome; the bytes are then appended to the
 * message's own file, if one is wanted, and written to a new chunk file. stop advances the
 * generation counters, so a fetch still waiting for its audio at that moment delivers nothing.
 */
#include "services/tts_service.h"

#include "platform/private_dir.h"
#include "platform/timer_source.h"
#include "services/secure_storage_service.h"
#include "services/settings_repository.h"
#include "services/tts_log_repository.h"

#include <QAudioOutput>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>
#include <QCoroNetworkReply>

#include <nlohmann/json.hpp>

namespace {

// Removes every trailing slash, because the endpoint path brings its own: "host/v1//" becomes
// "host/v1", and the request goes to "host/v1/audio/speech".
QString normalizeBaseUrl(const QString &baseUrl)
{
    QString url = baseUrl.trimmed();
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

} // namespace

TtsService::TtsService(SecureStorageService &secureStorage, SettingsRepository &settings,
                       TtsLogRepository &logRepository, QObject *parent)
    : TtsService(secureStorage, settings, logRepository, TimerSource::system(), nullptr, parent)
{
}

TtsService::TtsService(SecureStorageService &secureStorage, SettingsRepository &settings,
                       TtsLogRepository &logRepository, TimerSource &timers, QNetworkAccessManager *network,
                       QObject *parent)
    : QObject(parent)
    , m_secureStorage(secureStorage)
    , m_settings(settings)
    , m_logRepository(logRepository)
    , m_timers(timers)
    , m_network(network ? network : new QNetworkAccessManager(this))
{
    m_player = new QMediaPlayer(this);
    m_output = new QAudioOutput(this);
    m_player->setAudioOutput(m_output);
    m_replayPlayer = new QMediaPlayer(this);
    m_replayOutput = new QAudioOutput(this);
    m_replayPlayer->setAudioOutput(m_replayOutput);
}

TtsService::~TtsService() = default;

std::optional<TtsService::TtsConfig> TtsService::resolveTtsConfig() const
{
    const AppSetting row = m_settings.load();
    const QString baseUrl = normalizeBaseUrl(row.baseUrl);
    const QString providerId = row.providerId.value_or(QString()).trimmed().toLower();
    const QString model = row.ttsModel.value_or(QString()).trimmed();
    if (model.isEmpty())
        return std::nullopt;
    // The base URL is tested as written: another letter case is no match.
    if (providerId == QLatin1String("siliconflow") || baseUrl.contains(QLatin1String("siliconflow")))
        return TtsConfig{baseUrl, model, QStringLiteral("FunAudioLLM/CosyVoice2-0.5B:alex"), false};
    // The provider id was lower-cased above, so "OpenAI" matches. The order of the two tests
    // matters: provider "openai" with a base URL that contains "siliconflow" has already taken the
    // branch above.
    if (providerId == QLatin1String("openai") || baseUrl.contains(QLatin1String("api.openai.com")))
        return TtsConfig{baseUrl, model, QStringLiteral("alloy"), std::nullopt};
    return std::nullopt;
}

QString TtsService::buildMessageAudioPath(const QString &directory, qint64 messageId)
{
    return QDir(directory).filePath(QStringLiteral("tts_message_%1.mp3").arg(messageId));
}

QCoro::Task<std::optional<QByteArray>> TtsService::requestAudio(QString text, qint64 sessionId)
{
    const std::optional<TtsConfig> config = resolveTtsConfig();
    if (!config)
        co_return std::nullopt;
    const std::optional<QString> key = co_await m_secureStorage.readApiKeyForBaseUrl(config->baseUrl);
    if (!key || key->trimmed().isEmpty())
        co_return std::nullopt;
    // Set only once a key is found. A call that ends above leaves the values of the previous
    // request in place and writes no log line.
    m_lastBaseUrl = config->baseUrl;
    m_lastModel = config->model;
    m_lastVoice = config->voice;

    // The event stays empty on the failure paths, which use appendError; only a successful answer
    // sets it.
    TtsLogLine line{.baseUrl = m_lastBaseUrl,
                    .event = QString(),
                    .message = QString(),
                    .model = m_lastModel,
                    .sessionId = sessionId,
                    .statusCode = std::nullopt,
                    .textLength = text.size(),
                    .textSnippet = text,
                    .voice = m_lastVoice};

    nlohmann::ordered_json body;
    body["model"] = config->model.toStdString();
    body["input"] = text.toStdString();
    body["response_format"] = "mp3";
    // A blank voice and an absent stream flag are left out of the body altogether. A stream value
    // of false is still sent, which differs from sending none.
    if (!config->voice.trimmed().isEmpty())
        body["voice"] = config->voice.toStdString();
    if (config->stream)
        body["stream"] = *config->stream;

    QNetworkRequest request(QUrl(config->baseUrl + QStringLiteral("/audio/speech")));
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Authorization", "Bearer " + key->trimmed().toUtf8());
    // Held through QPointer because the reply may be deleted while the coroutine waits; it then
    // reads as null, which is handled after the wait. Invalid UTF-8 in the text is replaced during
    // the dump, where the default handler would throw.
    QPointer<QNetworkReply> reply = m_network->post(
        request, QByteArray::fromStdString(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
    bool timedOut = false;
    // The bound covers the whole exchange, the answer body included.
    std::unique_ptr<TimerHandle> timeout = m_timers.start(kRequestTimeout, false, [&timedOut, reply] {
        timedOut = true;
        if (reply)
            reply->abort();
    });
    co_await qCoro(reply.data()).waitForFinished();
    // Let go as soon as the wait ends, since the callback writes to timedOut through a reference
    // into this coroutine.
    timeout.reset();
    if (!reply) {
        line.message = QStringLiteral("TTS request failed: the request was aborted.");
        co_await m_logRepository.appendError(line);
        co_return std::nullopt;
    }
    // From here each exit releases the reply through deleteLater, as Qt asks for while a reply's
    // finished signal may still be in delivery.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> guard(reply.data(),
                                                                    [](QNetworkReply *r) { r->deleteLater(); });
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The timeout is tested along with the status because a status of 200 may have arrived before
    // the body stalled. The limit of 30000 ms is logged as 30 seconds.
    if (timedOut || !statusAttr.isValid()) {
        line.message = QStringLiteral("TTS request failed: ")
            + (timedOut ? QStringLiteral("no complete answer within %1 seconds.").arg(kRequestTimeout.count() / 1000)
                        : reply->errorString());
        co_await m_logRepository.appendError(line);
        co_return std::nullopt;
    }
    const int status = statusAttr.toInt();
    const QByteArray answer = reply->readAll();
    // Qt reports answers such as 404 as errors too. The range test leaves those to the branch
    // below, which logs the server's own text, so only a 2xx answer that broke off ends here.
    if (reply->error() != QNetworkReply::NoError && status >= 200 && status <= 299) {
        // The connection broke while the body arrived.
        line.message = QStringLiteral("TTS request failed: ") + reply->errorString();
        co_await m_logRepository.appendError(line);
        co_return std::nullopt;
    }
    const QString traceId = QString::fromUtf8(reply->rawHeader("x-siliconcloud-trace-id")).trimmed();
    const QString traceSuffix = traceId.isEmpty() ? QString() : QStringLiteral(" trace_id=") + traceId;
    line.statusCode = status;
    if (status < 200 || status > 299) {
        line.message = QStringLiteral("HTTP %1: ").arg(status) + QString::fromUtf8(answer) + traceSuffix;
        co_await m_logRepository.appendError(line);
        co_return std::nullopt;
    }
    line.event = QStringLiteral("response");
    line.message = QStringLiteral("Received TTS audio bytes (%1).").arg(answer.size()) + traceSuffix;
    co_await m_logRepository.appendEvent(line);
    co_return answer;
}

// Chunks of one message share a file and are added in the order in which their fetches finish. A
// failure is silent and does not stop the caller from returning the chunk.
void TtsService::appendMessageAudio(const QString &directory, const QByteArray &bytes, qint64 messageId)
{
    if (!QDir().mkpath(directory))
        return;
    QFile file(buildMessageAudioPath(directory, messageId));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write(bytes);
    file.flush();
}

std::optional<QString> TtsService::writeTemporaryChunk(const QByteArray &bytes)
{
    // The chunk is the user's spoken text as audio: it goes to a folder only
    // this user can reach, into a file nobody else created first.
    QString error;
    const QString folder = PrivateDir::runtimeDir(&error);
    if (folder.isEmpty()) {
        qWarning() << "Speech chunk not written:" << error;
        return std::nullopt;
    }
    qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Names start at the current microsecond and move up by one, so a taken 1700 leads to 1701,
    // for at most 1000 names.
    for (int attempt = 0; attempt < 1000; ++attempt, ++micros) {
        const QString path = QDir(folder).filePath(QStringLiteral("tts_%1.mp3").arg(micros));
        // exists() follows links and is false for a dangling one, hence the separate link test.
        if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
            continue;
        // Another process may take the name after the test above, so a failed creation just moves
        // on to the next name.
        if (!PrivateDir::createExclusive(path, &error))
            continue;
        QFile file(path);
        // A short write counts as a failure, and the file is removed so that no partial chunk
        // stays behind.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()
            || !file.flush()) {
            file.close();
            QFile::remove(path);
            return std::nullopt;
        }
        return path;
    }
    qWarning() << "Speech chunk not written:" << error;
    return std::nullopt;
}

QCoro::Task<std::optional<TtsPrefetchedAudio>> TtsService::prefetchAudio(QString text, QString audioDirectory,
                                                                         std::optional<qint64> messageId,
                                                                         qint64 sessionId)
{
    const QString spoken = text.trimmed();
    if (spoken.isEmpty())
        co_return std::nullopt;
    // Taken before the wait and compared after it. If this is 4 and stop runs meanwhile, the
    // counter is 5 and the audio is dropped before any file is written.
    const quint64 generation = m_queueGeneration;
    const std::optional<QByteArray> audio = co_await requestAudio(spoken, sessionId);
    if (!audio || generation != m_queueGeneration)
        co_return std::nullopt;
    const QString folder = audioDirectory.trimmed();
    if (!folder.isEmpty() && messageId)
        appendMessageAudio(folder, *audio, *messageId);
    const std::optional<QString> file = writeTemporaryChunk(*audio);
    if (!file)
        co_return std::nullopt;
    co_return TtsPrefetchedAudio{*file, spoken, int(spoken.size()), sessionId};
}

// Does not abort a request under way: it runs to its end and is logged, and prefetchAudio then
// discards the result. The replay player is left alone.
QCoro::Task<void> TtsService::stop(qint64 sessionId)
{
    Q_UNUSED(sessionId);
    ++m_queueGeneration;
    ++m_playbackGeneration;
    m_player->stop();
    co_return;
}
