#include "support/fake_provider_server.h"

#include <httplib.h>

void FakeProviderServer::setSpeechAnswers(std::vector<SpeechAnswer> answers)
{
    std::lock_guard lock(m_mutex);
    m_speechAnswers = std::move(answers);
    m_speechServed = 0;
}

void FakeProviderServer::registerAudioRoutes()
{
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
