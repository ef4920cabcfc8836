/*
 * Records a spoken answer, has it transcribed by an OpenAI-style HTTP service and later stores it
 * as an MP3 for its message. A take runs from startRecording to stopAndTranscribe, which drops
 * short or silent audio, tidies the recording folder and hands the file to transcribeFile;
 * cancelRecording abandons it instead. saveMessageAudio is a separate, later step that converts
 * the file and removes the source. The members about the current take are valid only while
 * m_recording is true, and the last base address and model are kept to label the log lines.
 * Expected failures are logged and come back in result structs.
 */
#include "services/speech/stt_service.h"
#include "platform/curl_http.h"

#include "llm/llm_providers.h"
#include "platform/capped_reply.h"
#include "platform/private_dir.h"
#include "platform/process_runner.h"
#include "platform/timer_source.h"
#include "services/shell/bounded_reply.h"
#include "services/speech/mp3_encoder.h"
#include "services/shell/secure_storage_service.h"
#include "services/shell/settings_repository.h"
#include "services/speech/tts_log_repository.h"
#include "services/speech/wav_reader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>


namespace {

// Used only as the first value of m_lastModel, for log lines written before the settings are read.
// It is no fallback for a request: with a blank model setting resolveSttConfig gives no
// configuration.
const QString kOpenAiTranscribeModel = QStringLiteral("gpt-4o-mini-transcribe");

// An id that is not among the default providers gives an empty address, not an error.
QString providerBaseUrl(const QString &id)
{
    const auto provider = LlmProviders::findById(LlmProviders::defaultProviders(), id);
    return provider ? provider->baseUrl : QString();
}

// QFileInfo reports 0 for a missing file too, so a caller that must tell missing from empty has to
// test for existence first, as stopAndTranscribe does.
qint64 fileSize(const QString &path)
{
    return QFileInfo(path).size();
}

SttStartResult startFailed(const QString &error)
{
    SttStartResult r;
    r.error = error;
    return r;
}

SttStartResult startOk()
{
    SttStartResult r;
    r.started = true;
    return r;
}

// The path and the status are optional because many failures come before there is a file or an
// HTTP answer; callers pass what they have by then.
SttTranscriptionResult transcriptionFailed(const QString &error, std::optional<QString> path = std::nullopt,
                                           std::optional<int> status = std::nullopt)
{
    SttTranscriptionResult r;
    r.error = error;
    r.audioPath = std::move(path);
    r.statusCode = status;
    return r;
}

// conversionFailed separates audio that could not be encoded from the other failures, such as a
// missing source or a folder that cannot be made.
SttSaveResult saveFailed(const QString &error, bool conversionFailed = false)
{
    SttSaveResult r;
    r.error = error;
    r.conversionFailed = conversionFailed;
    return r;
}

} // namespace

// The null network and recorder make the other constructor create the real ones.
SttService::SttService(SecureStorageService &secureStorage, SettingsRepository &settings,
                       TtsLogRepository &logRepository, QObject *parent)
    : SttService(secureStorage, settings, logRepository, TimerSource::system(), nullptr, nullptr, parent)
{
}

// Takes the clock source, network and recorder from outside. A null network is replaced by a
// CurlAccessManager owned by this object, a null recorder by the Qt one; a network that is passed
// in gets no new parent here.
SttService::SttService(SecureStorageService &secureStorage, SettingsRepository &settings,
                       TtsLogRepository &logRepository, TimerSource &timers, QNetworkAccessManager *network,
                       std::unique_ptr<AudioRecorder> recorder, QObject *parent)
    : QObject(parent)
    , m_secureStorage(secureStorage)
    , m_settings(settings)
    , m_logRepository(logRepository)
    , m_timers(timers)
    , m_network(network ? network : new CurlAccessManager(this))
    , m_recorder(recorder ? std::move(recorder) : createQtAudioRecorder())
    , m_lastBaseUrl(providerBaseUrl(QStringLiteral("openai")))
    , m_lastModel(kOpenAiTranscribeModel)
    , m_nowMs([] { return QDateTime::currentMSecsSinceEpoch(); })
{
}

SttService::~SttService() = default;

// The arguments are taken by value because a coroutine can outlive the caller's temporaries: a
// reference could dangle after the first suspension. The address and model come from the last ones
// noted, so they must be set before the event is logged. The text length is filled in only when
// there is a snippet.
QCoro::Task<void> SttService::logEvent(QString event, QString message, qint64 sessionId,
                                       std::optional<int> statusCode, std::optional<QString> textSnippet)
{
    TtsLogLine line{.baseUrl = m_lastBaseUrl,
                    .event = event,
                    .message = message,
                    .model = m_lastModel,
                    .sessionId = sessionId,
                    .statusCode = statusCode ? std::optional<qint64>(*statusCode) : std::nullopt,
                    .textLength = textSnippet ? std::optional<qint64>(textSnippet->size()) : std::nullopt,
                    .textSnippet = textSnippet,
                    .voice = QString()};
    co_await m_logRepository.appendEvent(std::move(line));
}

QCoro::Task<void> SttService::logError(QString message, qint64 sessionId, std::optional<int> statusCode)
{
    co_await logEvent(QStringLiteral("error"), std::move(message), sessionId, statusCode);
}

// Gives the folder for takes, making it if needed, or an empty string when there is no private
// base folder or it cannot be created. buildRecordingPath turns the empty string into an
// exception.
QString SttService::recordingFolder()
{
    // The takes hold the student's voice: they live in the user's private
    // folder, never in a temporary folder shared with other users.
    const QString base = PrivateDir::runtimeDir();
    if (base.isEmpty())
        return QString();
    const QString folder = QDir(base).filePath(QStringLiteral("stt_tmp"));
    if (!QDir().mkpath(folder))
        return QString();
    // Applied on each call, so a folder that already existed is also set to owner access only.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return folder;
}

// Reserves a new take file and returns its path. The file exists, still without sound, before the
// recorder starts, so whoever fails after this call has to remove it. Throws AudioRecorderError
// when there is no folder or no name could be taken.
QString SttService::buildRecordingPath(qint64 sessionId) const
{
    const QString folder = recordingFolder();
    if (folder.isEmpty())
        throw AudioRecorderError("No private folder for recordings.");
    qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    QString error;
    // Each failed try moves one microsecond on: if stt_1000_s7.wav cannot be created,
    // stt_1001_s7.wav is next. The limit of 1000 ends the loop when the cause is not a taken name,
    // such as a full disk; the last error then goes into the exception.
    for (int attempt = 0; attempt < 1000; ++attempt, ++micros) {
        const QString path = QDir(folder).filePath(QStringLiteral("stt_%1_s%2.wav").arg(micros).arg(sessionId));
        if (PrivateDir::createExclusive(path, &error))
            return path;
    }
    throw AudioRecorderError(("No take file could be created: " + error).toStdString());
}

// Resets the state of the take only. It neither stops the recorder nor removes the file; the
// callers see to that.
void SttService::clearTake()
{
    m_recording = false;
    m_currentPath.reset();
    m_startedAt.reset();
    m_peakDb.reset();
    m_hasReading = false;
}

// Keeps the loudest level of the running take. Levels are in decibels, where nearer to zero is
// louder: after -50 and -38 the peak is -38.
void SttService::onLevelReading(double currentDb, double maxDb)
{
    // The connection outlasts a single take, so readings that arrive between takes must be dropped
    // here.
    if (!m_recording)
        return;
    // A pair of exact zeros does not count as a reading. Taken as one, it would set the peak to 0
    // dB, and silence would pass for loud sound.
    if (currentDb == 0.0 && maxDb == 0.0)
        return;
    m_hasReading = true;
    const double level = std::max(currentDb, maxDb);
    if (!m_peakDb || level > *m_peakDb)
        m_peakDb = level;
}

// Starts a take and reports whether it runs. The checks go from permission to encoder to file, so
// no file is made for a microphone that cannot be used. On the way to success nothing is awaited
// before m_recording is set, so a second call cannot slip in between and start another take.
QCoro::Task<SttStartResult> SttService::startRecording(qint64 sessionId)
{
    // A take already running counts as success and goes on unchanged, under the session id it was
    // started with.
    if (m_recording)
        co_return startOk();
    bool permitted = false;
    // C++ does not allow co_await inside a catch block, so the message is carried out of it and
    // logged afterwards. The same pattern recurs below wherever an exception leads to a log line.
    std::optional<QString> checkError;
    try {
        permitted = m_recorder->hasPermission();
    } catch (const std::exception &e) {
        checkError = QString::fromUtf8(e.what());
    }
    if (checkError) {
        co_await logError(QStringLiteral("Permission check failed: ") + *checkError, sessionId);
        co_return startFailed(QStringLiteral("Microphone permission check failed."));
    }
    if (!permitted) {
        co_await logError(QStringLiteral("Microphone permission denied."), sessionId);
        // A refusal has its own flag and no error text, so the caller can tell it from a technical
        // failure.
        SttStartResult denied;
        denied.permissionDenied = true;
        co_return denied;
    }
    const QString encoder = QString::fromLatin1(AudioRecorder::kWavEncoder);
    if (!m_recorder->isEncoderSupported(encoder)) {
        co_await logError(QStringLiteral("Encoder ") + encoder + QStringLiteral(" not supported."), sessionId);
        co_return startFailed(QStringLiteral("Microphone encoder not supported."));
    }
    QString path;
    std::optional<QString> startError;
    try {
        path = buildRecordingPath(sessionId);
        m_recorder->start(AudioRecordConfig{.encoder = encoder,
                                            .bitRate = 96000,
                                            .sampleRate = 44100,
                                            .numChannels = 1,
                                            .autoGain = false,
                                            .echoCancel = false,
                                            .noiseSuppress = false},
                          path);
    } catch (const std::exception &e) {
        startError = QString::fromUtf8(e.what());
    }
    if (startError) {
        // The path is set only if buildRecordingPath succeeded, and then its empty file is already
        // on disk. If that call itself threw, there is nothing to remove.
        if (!path.isEmpty())
            QFile::remove(path);
        clearTake();
        co_await logError(QStringLiteral("Recording start failed: ") + *startError, sessionId);
        co_return startFailed(QStringLiteral("Recording start failed."));
    }
    // The take counts as running only once the recorder has started. Peak and reading flag are
    // cleared so that nothing of the previous take affects the silence check.
    m_recording = true;
    m_currentPath = path;
    m_startedAt = m_nowMs();
    m_peakDb.reset();
    m_hasReading = false;
    // Connected once for the life of the service. A second connect would deliver each reading
    // twice.
    if (!m_levelSubscribed) {
        m_levelSubscribed = true;
        connect(m_recorder.get(), &AudioRecorder::levelReading, this, &SttService::onLevelReading);
        m_recorder->startLevelReadings(kLevelInterval);
    }
    co_await logEvent(QStringLiteral("stt_record_start"), QStringLiteral("Recording started."), sessionId);
    co_return startOk();
}

QCoro::Task<void> SttService::cancelRecording(qint64 sessionId)
{
    if (!m_recording)
        co_return;
    // Cleared before the recorder stops, so the service is idle again even if stop() throws, and
    // late level readings are ignored.
    clearTake();
    try {
        m_recorder->stop();
    } catch (const std::exception &) {
        // The take is abandoned either way.
    }
    co_await logEvent(QStringLiteral("stt_record_cancel"), QStringLiteral("Recording cancelled."), sessionId);
}

// Ends the take, decides whether it is worth sending, and returns the transcription or the reason
// there is none. The state is copied to locals and cleared before the first co_await, so a second
// call during the wait gets "Not recording." instead of handling the same take again.
QCoro::Task<SttTranscriptionResult> SttService::stopAndTranscribe(qint64 sessionId)
{
    if (!m_recording)
        co_return transcriptionFailed(QStringLiteral("Not recording."));
    m_recording = false;
    const std::optional<qint64> startedAt = m_startedAt;
    // Without a usable reading the peak stays unknown instead of counting as silence; the WAV data
    // is then measured further down.
    const std::optional<double> peakDb = m_hasReading ? m_peakDb : std::nullopt;
    m_startedAt.reset();
    m_peakDb.reset();
    m_hasReading = false;

    std::optional<QString> answer;
    std::optional<QString> stopError;
    try {
        answer = m_recorder->stop();
    } catch (const std::exception &e) {
        stopError = QString::fromUtf8(e.what());
    }
    if (stopError)
        co_await logError(QStringLiteral("Recording stop failed: ") + *stopError, sessionId);
    // The path reported by the recorder wins. If stop() failed or gave none, the path chosen at
    // the start is used, so a take that did reach the disk can still be transcribed.
    const std::optional<QString> path = answer ? answer : m_currentPath;
    m_currentPath.reset();
    co_await logEvent(QStringLiteral("stt_record_stop"), QStringLiteral("Recording stopped."), sessionId);
    if (!path || path->isEmpty())
        co_return transcriptionFailed(QStringLiteral("No recording captured."));
    if (!QFileInfo::exists(*path)) {
        co_await logError(QStringLiteral("Recording file missing: ") + *path, sessionId);
        co_return transcriptionFailed(QStringLiteral("Recording file missing."), *path);
    }
    if (fileSize(*path) == 0) {
        co_await logError(QStringLiteral("Recording file empty: ") + *path, sessionId);
        co_return transcriptionFailed(QStringLiteral("Recording file empty."), *path);
    }
    // Taken from the clock at start and now, so it also covers the time spent stopping and
    // logging. If the clock was set back the result can be negative; the check below treats that
    // like an unknown duration.
    const std::optional<qint64> durationMs = startedAt ? std::optional(m_nowMs() - *startedAt) : std::nullopt;
    bool discarded = co_await discardIfShortSilentRecording(*path, durationMs, peakDb, sessionId);
    // Second check, for takes without level readings: the first one could then go only by duration
    // and size, so the samples themselves are measured.
    if (!discarded && !peakDb && path->endsWith(QLatin1String(".wav"), Qt::CaseInsensitive))
        discarded = co_await discardIfShortSilentWav(*path, sessionId);
    if (discarded)
        co_return transcriptionFailed(QStringLiteral("Recording too short or silent."), *path);
    // Runs only after this take was found worth keeping, and is told its path so that it skips it.
    co_await cleanupTempRecordings(*path, sessionId);
    co_await logEvent(QStringLiteral("stt_saved"), QStringLiteral("Saved recording: ") + *path, sessionId);
    co_return co_await transcribeFile(*path, sessionId);
}

// Removes a take that is too short or too quiet and tells whether it did so. Under 400 ms or under
// 4096 bytes it goes whatever its level. Beyond that the limit depends on the length: at -50 dB a
// take of 900 ms is dropped (below -45), one of 2000 ms is kept (not below -55). From 3000 ms on
// the level no longer matters.
QCoro::Task<bool> SttService::discardIfShortSilentRecording(QString path, std::optional<qint64> durationMs,
                                                            std::optional<double> peakDb, qint64 sessionId)
{
    // Zero stands for an unknown duration. The tests for a positive value keep it from being read
    // as a very short take, which leaves the size as the only ground for dropping the file.
    const qint64 duration = durationMs.value_or(0);
    const qint64 size = fileSize(path);
    bool discard = false;
    if ((duration > 0 && duration < 400) || (size > 0 && size < 4096))
        discard = true;
    else if (!peakDb || duration <= 0)
        discard = false;
    else if (duration < 1200 && *peakDb < -45)
        discard = true;
    else if (duration >= 3000)
        discard = false;
    else
        discard = *peakDb < -55;
    if (!discard)
        co_return false;
    co_await logEvent(QStringLiteral("stt_discard_short_silent"),
                      QStringLiteral("Discarded short/silent audio: %1 (%2ms, peakDb %3, bytes %4)")
                          .arg(path)
                          .arg(duration)
                          .arg(QString::number(peakDb.value_or(0.0), 'f', 1))
                          .arg(size),
                      sessionId);
    QFile::remove(path);
    co_return true;
}

// The same decision made from the file's own samples, for when no level was measured. A file that
// cannot be read as WAV, or has no data, is kept.
QCoro::Task<bool> SttService::discardIfShortSilentWav(QString path, qint64 sessionId)
{
    const std::optional<WavInfo> info = WavReader::readWavInfo(path);
    if (!info || info->dataSize <= 0)
        co_return false;
    const qint64 duration = info->durationMs();
    const std::optional<AmplitudeStats> stats = WavReader::measureAmplitudeStats(path, *info);
    bool discard = false;
    // Peak and rms must both be low, so one loud click or a steady murmur is enough to keep a
    // take. With peak 0.03 and rms 0.005, 1000 ms is dropped (limits 0.05 and 0.02) but 2000 ms is
    // kept, as its peak is not below 0.02. If the samples could not be measured, only the duration
    // decides, with 1200 ms as the limit.
    if (duration < 400 || info->dataSize < 4096)
        discard = true;
    else if (!stats)
        discard = duration < 1200;
    else if (duration < 1200 && stats->peak < 0.05 && stats->rms < 0.02)
        discard = true;
    else if (duration >= 3000)
        discard = false;
    else
        discard = stats->peak < 0.02 && stats->rms < 0.01;
    if (!discard)
        co_return false;
    // In this line -1 means that the value could not be measured.
    co_await logEvent(QStringLiteral("stt_discard_short_silent"),
                      QStringLiteral("Discarded short/silent WAV: %1 (%2ms, peak %3, rms %4)")
                          .arg(path)
                          .arg(duration)
                          .arg(QString::number(stats ? stats->peak : -1.0, 'f', 4))
                          .arg(QString::number(stats ? stats->rms : -1.0, 'f', 4)),
                      sessionId);
    QFile::remove(path);
    co_return true;
}

// Goes through the recording folder and drops leftover takes that are tiny or silent. Those with
// enough sound, or of 3000 ms and more, stay. Errors are swallowed, so a failed clean-up does not
// stop the transcription that follows.
QCoro::Task<void> SttService::cleanupTempRecordings(QString keptPath, qint64 sessionId)
{
    try {
        const QString base = PrivateDir::runtimeDir();
        if (base.isEmpty())
            co_return;
        const QDir folder(QDir(base).filePath(QStringLiteral("stt_tmp")));
        if (!folder.exists())
            co_return;
        static const QStringList endings{".m4a", ".wav", ".aac", ".mp4", ".opus", ".flac", ".pcm", ".3gp"};
        // Made absolute so that it compares equal to the listed paths; otherwise the take about to
        // be uploaded could be examined like a leftover.
        const QString kept = QFileInfo(keptPath).absoluteFilePath();
        const QFileInfoList files = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo &file : files) {
            const QString path = file.absoluteFilePath();
            const QString lower = path.toLower();
            if (!lower.contains(QStringLiteral("/stt_")))
                continue;
            if (std::none_of(endings.begin(), endings.end(),
                             [&lower](const QString &e) { return lower.endsWith(e); }))
                continue;
            if (path == kept)
                continue;
            // Neither duration nor level is known for an old file, so this call drops only files
            // of 1 to 4095 bytes. WAV files that remain are then judged by their content.
            const bool removed = co_await discardIfShortSilentRecording(path, std::nullopt, std::nullopt, sessionId);
            if (!removed && lower.endsWith(QLatin1String(".wav")))
                co_await discardIfShortSilentWav(path, sessionId);
        }
    } catch (const std::exception &) {
        // A clean-up that fails leaves the folder as it is.
    }
}

// Reads the settings afresh for each request and picks the address and model, or nothing when the
// model is blank or the provider is neither of the two supported. The provider matches by its id
// or by its name within the address. An empty address falls back to that provider's default: id
// "siliconflow" without an address gives SiliconFlow's own.
std::optional<SttService::SttConfig> SttService::resolveSttConfig()
{
    const AppSetting row = m_settings.load();
    const QString baseUrl = LlmProviders::normalizeBaseUrl(row.baseUrl);
    const QString providerId = row.providerId.value_or(QString()).trimmed().toLower();
    const QString openAiBase = providerBaseUrl(QStringLiteral("openai"));
    // Noted before any early return, so the error line for an unusable configuration already
    // carries the current address.
    m_lastBaseUrl = baseUrl.isEmpty() ? openAiBase : baseUrl;
    const QString model = row.sttModel.value_or(QString()).trimmed();
    if (model.isEmpty())
        return std::nullopt;
    const QString lower = baseUrl.toLower();
    SttConfig config;
    if (providerId == QLatin1String("openai") || lower.contains(QLatin1String("openai")))
        config.baseUrl = baseUrl.isEmpty() ? openAiBase : baseUrl;
    else if (providerId == QLatin1String("siliconflow") || lower.contains(QLatin1String("siliconflow")))
        config.baseUrl = baseUrl.isEmpty() ? providerBaseUrl(QStringLiteral("siliconflow")) : baseUrl;
    else
        return std::nullopt;
    config.model = model;
    m_lastModel = model;
    return config;
}

// Uploads the file as a multipart form and reads the transcript from the JSON answer. Failures are
// sorted in order: configuration, key, transport, HTTP status, JSON, missing text. The audio file
// is not removed here on any path, so it is still there for saveMessageAudio.
QCoro::Task<SttTranscriptionResult> SttService::transcribeFile(QString file, qint64 sessionId)
{
    const std::optional<SttConfig> config = resolveSttConfig();
    if (!config) {
        const QString error = QStringLiteral("STT requires OpenAI or SiliconFlow.");
        co_await logError(error, sessionId);
        co_return transcriptionFailed(error);
    }
    const std::optional<QString> key = co_await m_secureStorage.readApiKeyForBaseUrl(config->baseUrl);
    if (!key || key->trimmed().isEmpty()) {
        const QString error = QStringLiteral("Missing API key.");
        co_await logError(error, sessionId);
        co_return transcriptionFailed(error);
    }
    // Another call may have changed these while the key was being read, so they are set again for
    // the log lines of this request.
    m_lastBaseUrl = config->baseUrl;
    m_lastModel = config->model;
    co_await logEvent(QStringLiteral("stt_request"), QStringLiteral("Uploading audio for transcription."), sessionId);

    QString failure;
    std::optional<int> status;
    QByteArray body;
    QString traceId;
    {
        // Ownership passes along a chain: the file to the multipart body, the body to the reply.
        // The file must stay open until the upload ends, and deleting the reply frees all three.
        // If it cannot be opened there is no owner yet, hence the direct delete.
        auto *audio = new QFile(file);
        if (!audio->open(QIODevice::ReadOnly)) {
            failure = audio->errorString();
            delete audio;
        } else {
            auto *multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
            QHttpPart model;
            model.setHeader(QNetworkRequest::ContentDispositionHeader, QStringLiteral("form-data; name=\"model\""));
            model.setBody(config->model.toUtf8());
            multipart->append(model);
            QHttpPart part;
            QString fileName = QFileInfo(file).fileName();
            // A quote in the name would end the quoted filename in the part's header early.
            fileName.replace(QLatin1Char('"'), QLatin1Char('_'));
            part.setHeader(QNetworkRequest::ContentDispositionHeader,
                           QStringLiteral("form-data; name=\"file\"; filename=\"%1\"").arg(fileName));
            part.setBodyDevice(audio);
            audio->setParent(multipart);
            multipart->append(part);

            QNetworkRequest request(QUrl(config->baseUrl + QStringLiteral("/audio/transcriptions")));
            request.setRawHeader("Authorization", "Bearer " + key->trimmed().toUtf8());
            BoundedReply::requestIdentityEncoding(request);
            // A redirect is the answer: the key and the audio never go to another address.
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
            QPointer<QNetworkReply> reply = m_network->post(request, multipart);
            multipart->setParent(reply.data());
            // Until the head: one bound on the whole upload. After it: a
            // bound on each silence of the body, so a stalled answer ends.
            // Over both: one deadline for the whole exchange, which a server
            // that keeps sending a byte now and then does not move.
            const qint64 deadlineSeconds = std::max<qint64>(m_settings.load().timeoutSeconds, 1) * kDeadlineTimeouts;
            // A timeout setting of 0 or less counts as one second in the deadline, so it cannot
            // expire at once. The limit on the answer's size is the same for good and error
            // answers.
            CappedReply::Limits limits;
            limits.answerBytes = kMaxAnswerBytes;
            limits.errorBytes = kMaxAnswerBytes;
            limits.headWait = kHeadTimeout;
            limits.silence = kBodyStallTimeout;
            limits.deadline = std::chrono::seconds(deadlineSeconds);
            CappedReply capped(reply.data(), limits, m_timers);
            const CappedReply::End end = co_await capped;
            switch (end) {
            case CappedReply::End::HeadTimeout:
                failure = QStringLiteral("no answer within %1 seconds.").arg(kHeadTimeout.count() / 1000);
                break;
            case CappedReply::End::Silent:
                failure = QStringLiteral("no answer data for %1 seconds.").arg(kBodyStallTimeout.count() / 1000);
                break;
            case CappedReply::End::PastDeadline:
                failure = QStringLiteral("no complete answer within %1 seconds.").arg(deadlineSeconds);
                break;
            case CappedReply::End::TooLarge:
                failure = BoundedReply::tooLargeMessage(kMaxAnswerBytes);
                break;
            case CappedReply::End::Finished:
                // A finished exchange may still have brought no HTTP answer; the reason then comes
                // from the reply.
                if (!capped.answered())
                    failure = capped.failureText();
                break;
            default:
                failure = capped.failureText();
                break;
            }
            if (failure.isEmpty()) {
                // Set only when the exchange succeeded. The status is dereferenced further down,
                // which relies on the return for a non-empty failure coming first.
                status = capped.status();
                body = capped.takeBody();
                traceId = QString::fromUtf8(reply->rawHeader("x-siliconcloud-trace-id")).trimmed();
                // SiliconFlow's own trace header comes first, the general request id second. Both
                // are read before the reply is handed over for deletion.
                if (traceId.isEmpty())
                    traceId = QString::fromUtf8(reply->rawHeader("x-request-id")).trimmed();
            }
            reply->deleteLater();
        }
    }
    if (!failure.isEmpty()) {
        co_await logError(QStringLiteral("STT request failed: ") + failure, sessionId);
        co_return transcriptionFailed(QStringLiteral("STT request failed."), file);
    }
    // Redirects are not followed, so a 302 also ends here as a failure. At most 400 characters of
    // the answer go into the log.
    if (*status < 200 || *status > 299) {
        const QString text = QString::fromUtf8(body).left(400);
        const QString message = traceId.isEmpty()
            ? QStringLiteral("STT error %1: %2").arg(*status).arg(text)
            : QStringLiteral("STT error %1 (trace %2): %3").arg(*status).arg(traceId, text);
        co_await logError(message, sessionId, status);
        co_return transcriptionFailed(QStringLiteral("Transcription failed (%1).").arg(*status), file, status);
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        co_await logError(QStringLiteral("STT request failed: ") + parseError.errorString(), sessionId);
        co_return transcriptionFailed(QStringLiteral("STT request failed."), file);
    }
    const QJsonValue textValue = doc.isObject() ? doc.object().value(QLatin1String("text")) : QJsonValue();
    // Only a "text" of the wrong type is refused here: {"text": 5} is a failed request. A missing
    // or null one, or an answer that is not an object, becomes an empty string and is reported
    // below as missing text.
    if (doc.isObject() && !textValue.isUndefined() && !textValue.isNull() && !textValue.isString()) {
        co_await logError(QStringLiteral("STT request failed: the \"text\" member is not a text."), sessionId);
        co_return transcriptionFailed(QStringLiteral("STT request failed."), file);
    }
    const QString transcript = textValue.toString().trimmed();
    if (transcript.isEmpty()) {
        const QString error = QStringLiteral("Transcription missing text.");
        co_await logError(error, sessionId, status);
        co_return transcriptionFailed(error, file, status);
    }
    const QString message = traceId.isEmpty()
        ? QStringLiteral("STT response received (%1 bytes).").arg(body.size())
        : QStringLiteral("STT response received (%1 bytes, trace %2).").arg(body.size()).arg(traceId);
    co_await logEvent(QStringLiteral("stt_response"), message, sessionId, status, transcript);
    SttTranscriptionResult result;
    result.text = transcript;
    result.statusCode = status;
    result.audioPath = file;
    co_return result;
}

// The name depends only on the message id, so saving the same message again replaces its file: id
// 42 gives stt_audio/stt_message_42.mp3 under the base folder.
QString SttService::buildMessageAudioPath(const QString &baseDirectory, qint64 messageId)
{
    return QDir(QDir(baseDirectory).filePath(QStringLiteral("stt_audio")))
        .filePath(QStringLiteral("stt_message_%1.mp3").arg(messageId));
}

// Audio goes below the configured log folder; a blank setting means the user's documents folder.
QString SttService::resolveAudioBaseDirectory() const
{
    const QString folder = m_settings.load().logDirectory.value_or(QString()).trimmed();
    return folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) : folder;
}

// Converts the take into the MP3 of its message and returns the new path. The source is removed
// only after the conversion succeeded, so after a failure it is still there for another try.
QCoro::Task<SttSaveResult> SttService::saveMessageAudio(qint64 messageId, qint64 sessionId, QString sourcePath)
{
    const QString source = sourcePath.trimmed();
    if (source.isEmpty())
        co_return saveFailed(QStringLiteral("Empty source path."));
    QString failure;
    try {
        if (!QFileInfo::exists(source)) {
            co_await logError(QStringLiteral("STT audio file missing: ") + source, sessionId);
            co_return saveFailed(QStringLiteral("Source audio missing."));
        }
        const QString target = buildMessageAudioPath(resolveAudioBaseDirectory(), messageId);
        const QString folder = QFileInfo(target).absolutePath();
        // Thrown so that it takes the same way out as other exceptions: one log line and "Save
        // failed.".
        if (!QDir().mkpath(folder))
            throw std::runtime_error(("cannot create the folder " + folder).toStdString());
        if (!co_await convertToMp3(source, target, sessionId))
            co_return saveFailed(QStringLiteral("Conversion failed."), true);
        QFile::remove(source);
        SttSaveResult saved;
        saved.ok = true;
        saved.path = target;
        co_return saved;
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    co_await logError(QStringLiteral("Failed to save STT audio: ") + failure, sessionId);
    co_return saveFailed(QStringLiteral("Save failed."));
}

// Tries Mp3Encoder in this process first and a system ffmpeg second. Each way of failing passes
// its own reason on, which appears in the log if the fallback works. The in-process conversion
// runs without suspending, so the calling thread is busy until it is done.
QCoro::Task<bool> SttService::convertToMp3(QString source, QString target, qint64 sessionId)
{
    if (!m_inProcessConverter) {
        co_await logError(QStringLiteral("FFmpeg plugin missing: the in-process encoder is switched off."), sessionId);
        co_return co_await convertWithSystemFfmpeg(QStringLiteral("missing_plugin"), source, target, sessionId);
    }
    // Starts out as not ok, so an exception with an empty message still ends in the fallback at
    // the bottom and not as a success.
    Mp3Encoder::Result result;
    QString error;
    try {
        result = Mp3Encoder::convertWav(source, target);
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    }
    if (!error.isEmpty()) {
        co_await logError(QStringLiteral("FFmpeg conversion error: ") + error, sessionId);
        co_return co_await convertWithSystemFfmpeg(QStringLiteral("inprocess_error"), source, target, sessionId);
    }
    if (result.ok)
        co_return true;
    co_await logError(QStringLiteral("FFmpeg conversion failed: ") + result.log, sessionId);
    co_return co_await convertWithSystemFfmpeg(QStringLiteral("inprocess_failed"), source, target, sessionId);
}

// Tries each ffmpeg candidate in turn until one leaves a usable MP3, and returns false when none
// does. Each failed candidate gets its own log line.
QCoro::Task<bool> SttService::convertWithSystemFfmpeg(QString reason, QString source, QString target,
                                                      qint64 sessionId)
{
#ifdef Q_OS_WIN
    const QString besideName = QStringLiteral("ffmpeg.exe");
#else
    const QString besideName = QStringLiteral("ffmpeg");
#endif
    // Beside the program, then on the search path; never the working folder,
    // whose owner would pick the program. Always an absolute path and an
    // argument list: no command line for a shell to split.
    QStringList candidates;
    const QString folder = m_executableFolder.isEmpty() ? ProcessRunner::executableFolder() : m_executableFolder;
    candidates << QDir(folder).absoluteFilePath(besideName);
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    // A bare name is not an absolute path, so the loop does not run it; it only yields a "not
    // found" line in the log.
    candidates << (onPath.isEmpty() ? QStringLiteral("ffmpeg") : onPath);
    // With -y ffmpeg overwrites without asking; a question would have nobody to answer it.
    const QStringList arguments{QStringLiteral("-y"),
                                QStringLiteral("-i"),
                                QFileInfo(source).absoluteFilePath(),
                                QStringLiteral("-codec:a"),
                                QStringLiteral("libmp3lame"),
                                QStringLiteral("-b:a"),
                                QStringLiteral("128k"),
                                QFileInfo(target).absoluteFilePath()};
    for (const QString &candidate : candidates) {
        // Whatever an earlier run left there must not pass for this one's output.
        QFile::remove(target);
        ProcessRunner::Outcome outcome;
        if (QDir::isAbsolutePath(candidate) && QFileInfo(candidate).isFile()) {
            outcome = co_await ProcessRunner::run(candidate, arguments);
        } else {
            outcome.startError = QStringLiteral("not found");
        }
        if (!outcome.started) {
            co_await logError(QStringLiteral("System ffmpeg error (%1): %2").arg(candidate, outcome.startError),
                              sessionId);
            continue;
        }
        // A zero exit code alone is not enough: the target must also exist and hold data, because
        // the caller removes the source recording on success.
        if (outcome.exitCode == 0 && QFileInfo(target).isFile() && QFileInfo(target).size() > 0) {
            co_await logEvent(QStringLiteral("stt_convert_fallback"),
                              QStringLiteral("Converted via system ffmpeg (%1) after %2.").arg(candidate, reason),
                              sessionId);
            co_return true;
        }
        co_await logError(
            QStringLiteral("System ffmpeg failed (%1): %2 %3").arg(candidate).arg(outcome.exitCode).arg(outcome.errorOutput),
            sessionId);
    }
    co_return false;
}
