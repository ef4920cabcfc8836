#include "support/fake_provider_server.h"

#include <httplib.h>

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
            std::lock_guard lock(m_mutex);
            m_uploads.push_back(upload);
            answer = m_transcriptionAnswer;
        }
        record(r);
        wait(answer.delay);
        res.status = answer.status;
        if (!answer.siliconTraceId.isEmpty())
            res.set_header("x-siliconcloud-trace-id", answer.siliconTraceId.toStdString());
        if (!answer.requestId.isEmpty())
            res.set_header("x-request-id", answer.requestId.toStdString());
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

        SpeechAnswer answer;
        answer.status = 404;
        answer.body = QByteArray("{\"error\":\"no answer set\"}");
        {
            std::lock_guard lock(m_mutex);
            if (!m_speechAnswers.empty())
                answer = m_speechAnswers[std::min(m_speechServed++, m_speechAnswers.size() - 1)];
        }
        wait(answer.delay);
        if (answer.dropConnection) {
            // A provider that fails to write makes the server close the socket.
            res.set_content_provider(1000, "audio/mpeg",
                                     [](size_t, size_t, httplib::DataSink &) { return false; });
            return;
        }
        res.status = answer.status;
        if (!answer.traceId.isEmpty())
            res.set_header("x-siliconcloud-trace-id", answer.traceId.toStdString());
        res.set_content(answer.body.toStdString(), answer.status / 100 == 2 ? "audio/mpeg" : "application/json");
    });
}
