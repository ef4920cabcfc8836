#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <memory>
#include <mutex>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib
class FakeChatCompletions;

// An OpenAI-compatible provider stand-in on 127.0.0.1 (ephemeral port), served
// from a background thread. Each route has a canned answer that a test can
// switch; every request is recorded. New routes go into registerRoutes().
class FakeProviderServer {
public:
    struct Answer {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
        std::chrono::milliseconds delay{0};
    };

    struct Request {
        QString method;
        QString path;
        QMap<QString, QString> headers; // names lower-cased
        QByteArray body;
    };

    // `port` 0: a free one. A port that cannot be bound throws.
    explicit FakeProviderServer(int port = 0);
    ~FakeProviderServer();
    FakeProviderServer(const FakeProviderServer &) = delete;
    FakeProviderServer &operator=(const FakeProviderServer &) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" + prefix (e.g. "/v1").
    QString baseUrl(const QString &prefix = QStringLiteral("/v1")) const;

    // GET <prefix>/models
    void setModelsAnswer(const Answer &answer);
    void setModelsAnswer(int status, const QByteArray &body,
                         std::chrono::milliseconds delay = std::chrono::milliseconds{0});

    // POST <prefix>/chat/completions: scripted answers (fake_provider_chat.h).
    FakeChatCompletions &chat() { return *m_chat; }
    // POST <prefix>/audio/speech (fake_provider_audio.cpp): answers served in
    // order, the last one repeated.
    struct SpeechAnswer {
        int status = 200;
        QByteArray body;
        QByteArray traceId; // "x-siliconcloud-trace-id" when not empty
        std::chrono::milliseconds delay{0};
        bool dropConnection = false; // closes the connection without an answer
    };
    void setSpeechAnswers(std::vector<SpeechAnswer> answers);

    // POST <prefix>/audio/transcriptions (fake_provider_audio.cpp): one
    // scripted answer; the multipart fields of each request are recorded.
    struct TranscriptionAnswer {
        int status = 200;
        QByteArray body;
        QByteArray siliconTraceId; // "x-siliconcloud-trace-id" when not empty
        QByteArray requestId;      // "x-request-id" when not empty
        std::chrono::milliseconds delay{0}; // before the head
        // After the head and the first body bytes, nothing more for this long.
        std::chrono::milliseconds stallAfterHead{0};
    };
    struct TranscriptionUpload {
        QString model;
        QString fileName;
        QByteArray fileBytes;
        QString fileContentType;
        bool hasFile = false;
    };
    void setTranscriptionAnswer(const TranscriptionAnswer &answer);
    std::vector<TranscriptionUpload> transcriptionUploads() const;

    // Answers as a working provider with speech would, where nothing is
    // scripted: the model list names kTextModel, kSpeechModel and
    // kTranscriptionModel (typed as a SiliconFlow-style list), speech is a
    // real MP3 tone about as long as its text takes to say, and every
    // transcription is `transcript` after `transcriptionDelay`. A request
    // without a key, of a model not listed, or without text or audio is
    // refused with 401 or 400 and an error body. Scripted answers (the
    // setters above) go first.
    static constexpr const char *kTextModel = "deepseek-ai/DeepSeek-V3.2";
    static constexpr const char *kSpeechModel = "FunAudioLLM/CosyVoice2-0.5B";
    static constexpr const char *kTranscriptionModel = "FunAudioLLM/SenseVoiceSmall";
    void serveAsSpeechProvider(const QString &transcript,
                               std::chrono::milliseconds transcriptionDelay = std::chrono::milliseconds{0});
    // How long the speech of `text` lasts in the answers above.
    static std::chrono::milliseconds speechLength(const QString &text);

    std::vector<Request> requests() const;
    std::optional<Request> lastRequest() const;

private:
    void registerRoutes();
    void registerAudioRoutes();
    // The answer of serveAsSpeechProvider for a route with nothing scripted;
    // false when it does not apply.
    bool answerAsService(const QString &route, const httplib::Request &req, httplib::Response &res);
    Answer answerFor(const QString &route) const;
    void record(const Request &request);
    void wait(std::chrono::milliseconds delay) const;

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    QMap<QString, Answer> m_answers;
    std::vector<Request> m_requests;
    std::atomic<bool> m_stopping{false};
    std::unique_ptr<FakeChatCompletions> m_chat;
    std::vector<SpeechAnswer> m_speechAnswers;
    TranscriptionAnswer m_transcriptionAnswer = [] {
        TranscriptionAnswer a;
        a.status = 404;
        a.body = QByteArray("{\"error\":\"no answer set\"}");
        return a;
    }();
    std::vector<TranscriptionUpload> m_uploads;
    size_t m_speechServed = 0;
    bool m_transcriptionScripted = false;
    bool m_serving = false; // serveAsSpeechProvider
    QString m_servedTranscript;
    std::chrono::milliseconds m_servedDelay{0};
};
