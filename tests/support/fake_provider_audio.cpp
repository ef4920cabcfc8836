/*
 * Answers the speech and transcription routes of the fake provider. A handler copies the request
 * into plain records, stores them, and then offers the request to answerAsService, which plays a
 * working provider if that mode is on and the route has no script. Otherwise the scripted answer
 * goes out, with its delays and cuts. Tests set the scripts while server threads read them, so
 * that state is guarded by m_mutex, and the lock is dropped before a handler waits.
 */
#include "support/fake_provider_server.h"

#include "support/audio_fixtures.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>

// Serving starts again from the first of the new answers. An empty vector removes the script, so
// the route falls back to the served provider or to 404.
void FakeProviderServer::setSpeechAnswers(std::vector<SpeechAnswer> answers)
{
    std::lock_guard lock(m_mutex);
    m_speechAnswers = std::move(answers);
    m_speechServed = 0;
}

void FakeProviderServer::setTranscriptionAnswer(const TranscriptionAnswer &answer)
{
    std::lock_guard lock(m_mutex);
    m_transcriptionAnswer = answer;
    // The flag is what makes the script win over serveAsSpeechProvider, even if the answer holds
    // nothing but defaults.
    m_transcriptionScripted = true;
}

void FakeProviderServer::serveAsSpeechProvider(const QString &transcript, std::chrono::milliseconds transcriptionDelay)
{
    std::lock_guard lock(m_mutex);
    m_serving = true;
    m_servedTranscript = transcript;
    m_servedDelay = transcriptionDelay;
}

// Gives 60 ms per UTF-16 unit, held between 400 and 15000 ms: 5 units make 300 and are raised to
// 400, 100 units give 6000, and from 250 units on the result stays at 15000.
std::chrono::milliseconds FakeProviderServer::speechLength(const QString &text)
{
    // About what a voice takes for text at an unhurried pace.
    return std::chrono::milliseconds(std::clamp<qint64>(qint64(text.size()) * 60, 400, 15000));
}

namespace {
// The status is sent twice, as the HTTP status and as the number in error.code, so a client can
// read either.
void refuseAsProvider(httplib::Response &res, int status, const std::string &message)
{
    res.status = status;
    res.set_content(nlohmann::json{{"error", {{"message", message}, {"code", status}}}}.dump(), "application/json");
}

std::string providerBearer(const httplib::Request &req)
{
    // rfind with position 0 matches the prefix only at the very start, and case counts. A missing
    // header, another scheme or a key made only of spaces all give an empty string, which
    // answerAsService turns into 401; other keys are accepted.
    const std::string value = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    const std::string key = value.rfind(prefix, 0) == 0 ? value.substr(prefix.size()) : std::string();
    return key.find_first_not_of(' ') == std::string::npos ? std::string() : key;
}
} // namespace

// Returns false with res untouched when the caller must answer by itself, and true when res is
// complete, refusals included.
bool FakeProviderServer::answerAsService(const QString &route, const httplib::Request &req, httplib::Response &res)
{
    QString transcript;
    std::chrono::milliseconds delay{0};
    {
        // The transcript and delay are copied out under the lock, because holding it through
        // wait(delay) would block other requests and the test's own calls.
        std::lock_guard lock(m_mutex);
        // Each route has its own mark of being scripted; a name other than models or speech is
        // taken as a transcription.
        const bool scripted = route == QLatin1String("models") ? m_answers.contains(route)
            : route == QLatin1String("speech")                 ? !m_speechAnswers.empty()
                                                               : m_transcriptionScripted;
        if (!m_serving || scripted)
            return false;
        transcript = m_servedTranscript;
        delay = m_servedDelay;
    }
    if (providerBearer(req).empty()) {
        refuseAsProvider(res, 401, "Invalid API key.");
        return true;
    }
    if (route == QLatin1String("models")) {
        // nlohmann reads a brace list as an object only if each element is a pair that starts with
        // a string. The three models are objects themselves, so data becomes an array.
        const nlohmann::json list = {
            {"object", "list"},
            {"data",
             {{{"id", kTextModel}, {"object", "model"}, {"type", "text"}, {"sub_type", "chat"}},
              {{"id", kSpeechModel}, {"object", "model"}, {"type", "audio"}, {"sub_type", "speech-synthesis"}},
              {{"id", kTranscriptionModel}, {"object", "model"}, {"type", "audio"}, {"sub_type", "speech-recognition"}}}}};
        res.status = 200;
        res.set_content(list.dump(), "application/json");
        return true;
    }
    if (route == QLatin1String("speech")) {
        // With exceptions off, a malformed body gives a discarded value instead of a throw. text()
        // then returns an empty string, as it does for a missing or non-string field, and the
        // checks below answer 400.
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        const auto text = [&](const char *key) {
            return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>()
                                                                                   : std::string();
        };
        if (text("model") != kSpeechModel) {
            refuseAsProvider(res, 400, "Model does not exist: " + text("model"));
            return true;
        }
        // Trimming makes input of only whitespace count as missing, and keeps outer spaces out of
        // the length of the sound.
        const QString input = QString::fromStdString(text("input")).trimmed();
        if (input.isEmpty()) {
            refuseAsProvider(res, 400, "input is required.");
            return true;
        }
        // The tone lasts as long as the text would take to speak, so 50 characters give 3000 ms.
        const QByteArray mp3 = AudioFixtures::mp3Tone(int(speechLength(input).count()));
        res.status = 200;
        res.set_content(mp3.toStdString(), "audio/mpeg");
        return true;
    }
    // A transcription.
    const std::string model = req.has_file("model") ? req.get_file_value("model").content : std::string();
    // The form is multipart, where httplib hands out plain fields such as model through the same
    // calls as files.
    if (model != kTranscriptionModel) {
        refuseAsProvider(res, 400, "Model does not exist: " + model);
        return true;
    }
    if (!req.has_file("file") || req.get_file_value("file").content.empty()) {
        refuseAsProvider(res, 400, "file is required.");
        return true;
    }
    // The delay comes after the checks, so refusals go out at once and only a real transcript is
    // slow.
    wait(delay);
    res.status = 200;
    res.set_content(nlohmann::json{{"text", transcript.toStdString()}}.dump(), "application/json");
    return true;
}

std::vector<FakeProviderServer::TranscriptionUpload> FakeProviderServer::transcriptionUploads() const
{
    std::lock_guard lock(m_mutex);
    return m_uploads;
}

void FakeProviderServer::registerAudioRoutes()
{
    m_server->Post(R"(.*/audio/transcriptions)", [this](const httplib::Request &req, httplib::Response &res) {
        Request r;
        r.method = QString::fromStdString(req.method);
        r.path = QString::fromStdString(req.path);
        for (const auto &[name, value] : req.headers)
            r.headers.insert(QString::fromStdString(name).toLower(), QString::fromStdString(value));
        r.body = QByteArray::fromStdString(req.body);
        TranscriptionUpload upload;
        if (req.has_file("model"))
            upload.model = QString::fromStdString(req.get_file_value("model").content);
        if (req.has_file("file")) {
            const auto file = req.get_file_value("file");
            upload.hasFile = true;
            upload.fileName = QString::fromStdString(file.filename);
            upload.fileBytes = QByteArray::fromStdString(file.content);
            upload.fileContentType = QString::fromStdString(file.content_type);
        }
        TranscriptionAnswer answer;
        {
            // The upload is stored and the answer copied under one lock; a script set later does
            // not change the answer of a request already taken in.
            std::lock_guard lock(m_mutex);
            m_uploads.push_back(upload);
            answer = m_transcriptionAnswer;
        }
        // Recording comes before the waits, so a test can see the request while its answer is
        // still held back.
        record(r);
        if (answerAsService(QStringLiteral("transcription"), req, res))
            return;
        wait(answer.delay);
        res.status = answer.status;
        if (!answer.siliconTraceId.isEmpty())
            res.set_header("x-siliconcloud-trace-id", answer.siliconTraceId.toStdString());
        if (!answer.requestId.isEmpty())
            res.set_header("x-request-id", answer.requestId.toStdString());
        // Sends the head and at most two bytes of the body, waits, then returns false so that
        // httplib closes the connection with the body unfinished. The body and answer are captured
        // by value because httplib calls the provider after this handler has returned.
        if (answer.stallAfterHead.count() > 0) {
            const std::string body = answer.body.toStdString();
            res.set_chunked_content_provider("application/json",
                                             [this, body, answer](size_t offset, httplib::DataSink &sink) {
                                                 if (offset == 0) {
                                                     sink.write(body.data(), std::min<size_t>(body.size(), 2));
                                                     return true;
                                                 }
                                                 wait(answer.stallAfterHead);
                                                 return false;
                                             });
            return;
        }
        res.set_content(answer.body.toStdString(), "application/json");
    });

    m_server->Post(R"(.*/audio/speech)", [this](const httplib::Request &req, httplib::Response &res) {
        Request r;
        r.method = QString::fromStdString(req.method);
        r.path = QString::fromStdString(req.path);
        for (const auto &[name, value] : req.headers)
            r.headers.insert(QString::fromStdString(name).toLower(), QString::fromStdString(value));
        r.body = QByteArray::fromStdString(req.body);
        record(r);
        if (answerAsService(QStringLiteral("speech"), req, res))
            return;

        // This 404 goes out when the route is neither scripted nor served.
        SpeechAnswer answer;
        answer.status = 404;
        answer.body = QByteArray("{\"error\":\"no answer set\"}");
        {
            std::lock_guard lock(m_mutex);
            // The index stops at the last answer, which then repeats: with two answers, successive
            // requests get 0, 1, 1 and so on.
            if (!m_speechAnswers.empty())
                answer = m_speechAnswers[std::min(m_speechServed++, m_speechAnswers.size() - 1)];
        }
        wait(answer.delay);
        // The 1000 declared bytes never come, so the client sees a cut body and not an empty one.
        // The scripted status, trace id and body are not used here.
        if (answer.dropConnection) {
            // A provider that fails to write makes the server close the socket.
            res.set_content_provider(1000, "audio/mpeg",
                                     [](size_t, size_t, httplib::DataSink &) { return false; });
            return;
        }
        res.status = answer.status;
        if (!answer.traceId.isEmpty())
            res.set_header("x-siliconcloud-trace-id", answer.traceId.toStdString());
        // Any 2xx status is sent as audio; others, such as 404, carry a JSON error.
        res.set_content(answer.body.toStdString(), answer.status / 100 == 2 ? "audio/mpeg" : "application/json");
    });
}
