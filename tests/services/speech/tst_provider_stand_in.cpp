// The provider stand-in answers as a provider with speech would, and refuses
// what such a provider refuses: the application's speech settings are tried
// against it by hand and by the walk test.
#include "support/fake_provider_server.h"

#include <QElapsedTimer>
#include <QtTest>

#include <httplib.h>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

class TestProviderStandIn : public QObject {
    Q_OBJECT
    std::unique_ptr<FakeProviderServer> m_provider;

    // An empty key leaves the header out altogether, while a key of blanks is sent as it is; the
    // refusal rows need both cases.
    httplib::Result post(const std::string &path, const std::string &key, const std::string &body)
    {
        httplib::Client client("127.0.0.1", m_provider->port());
        // Thirty seconds leave ample room for the 300 ms delay set in init, yet a server that
        // hangs still ends the test.
        client.set_read_timeout(30, 0);
        httplib::Headers headers;
        if (!key.empty())
            headers.emplace("Authorization", "Bearer " + key);
        return client.Post("/siliconflow/v1" + path, headers, body, "application/json");
    }
    // Unlike post, this sends the Authorization header even for an empty key, as "Bearer " with
    // nothing after it. An empty file leaves the whole part out instead of uploading zero bytes.
    httplib::Result transcribe(const std::string &key, const std::string &model, const std::string &file)
    {
        httplib::Client client("127.0.0.1", m_provider->port());
        client.set_read_timeout(30, 0);
        httplib::MultipartFormDataItems items{{"model", model, "", ""}};
        if (!file.empty())
            items.push_back({"file", file, "take.wav", ""});
        return client.Post("/siliconflow/v1/audio/transcriptions", {{"Authorization", "Bearer " + key}}, items);
    }

private slots:
    // Qt Test calls this before each test function and each data row, so every one gets a fresh
    // server and no scripted answer or recorded upload is carried over.
    void init()
    {
        m_provider = std::make_unique<FakeProviderServer>();
        m_provider->serveAsSpeechProvider(QStringLiteral("Three quarters."), 300ms);
    }
    void speechLastsAsLongAsItsText_data();
    void speechLastsAsLongAsItsText();
    void refusals_data();
    void refusals();
    void transcriptionAfterItsDelay();
    void scriptedAnswersGoFirst();
};

// The rows follow a rate of 60 ms a character with limits at both ends. Fifty characters give 3000
// ms; four would give 240 and are raised to 400; 2000 would give 120,000 and are cut to 15,000.
// The Chinese sentence has 14 characters, so 840 ms, where counting its 42 UTF-8 bytes would give
// 2520.
void TestProviderStandIn::speechLastsAsLongAsItsText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("ms");
    QTest::newRow("a word: the shortest") << "Yes." << 400;
    QTest::newRow("a sentence") << QString(50, QLatin1Char('a')) << 3000;
    QTest::newRow("Chinese counts by character") << QStringLiteral("分母相同时，只需把分子相加。") << 840;
    QTest::newRow("a page: the longest") << QString(2000, QLatin1Char('a')) << 15000;
}

void TestProviderStandIn::speechLastsAsLongAsItsText()
{
    QFETCH(QString, text);
    QFETCH(int, ms);
    // The computed length is checked before any request, so a wrong formula shows up apart from a
    // wrong recording.
    QCOMPARE(FakeProviderServer::speechLength(text).count(), ms);
    const auto answer = post("/audio/speech", "k",
                             nlohmann::json{{"model", FakeProviderServer::kSpeechModel},
                                            {"input", text.toStdString()},
                                            {"response_format", "mp3"}}
                                 .dump());
    QVERIFY(answer);
    QCOMPARE(answer->status, 200);
    QCOMPARE(answer->get_header_value("Content-Type"), std::string("audio/mpeg"));
    // Constant 128 kbit/s MP3: 16 bytes a millisecond, and a few frames of
    // the encoder's own.
    const double heardMs = double(answer->body.size()) / 16.0;
    // For the shortest row, 400 ms, the body may have 6400 to 8000 bytes; the 100 ms of slack are
    // 1600 bytes.
    QVERIFY2(heardMs >= ms && heardMs <= ms + 100, qPrintable(QString::number(heardMs)));
    // The body starts with an MP3 frame and not with a tag, whose bytes would count as sound in
    // the size above. The casts matter where char is signed and 0xff would read as -1.
    QCOMPARE(uchar(answer->body[0]), uchar(0xff));
}

// Rows with 401 lack a usable key, and those with 400 have a key but a wrong model or nothing to
// work on. The single 200 shows that the same key is accepted when the request is in order.
void TestProviderStandIn::refusals_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("payload"); // the text or the file
    QTest::addColumn<int>("status");

    const QString speech = QString::fromLatin1(FakeProviderServer::kSpeechModel);
    const QString stt = QString::fromLatin1(FakeProviderServer::kTranscriptionModel);
    QTest::newRow("model list without a key") << "models" << "" << "" << "" << 401;
    // The header is present here, so the server has to look at the key itself and not just at
    // whether one was sent.
    QTest::newRow("model list with a key of blanks") << "models" << "  " << "" << "" << 401;
    QTest::newRow("model list") << "models" << "k" << "" << "" << 200;
    QTest::newRow("speech without a key") << "speech" << "" << speech << "Hello." << 401;
    QTest::newRow("speech of a text model") << "speech" << "k" << FakeProviderServer::kTextModel << "Hello." << 400;
    QTest::newRow("speech of blanks") << "speech" << "k" << speech << "   " << 400;
    QTest::newRow("transcription of a speech model") << "stt" << "k" << speech << "RIFF" << 400;
    QTest::newRow("transcription without audio") << "stt" << "k" << stt << "" << 400;
    QTest::newRow("transcription without a key") << "stt" << "" << stt << "RIFF" << 401;
}

void TestProviderStandIn::refusals()
{
    QFETCH(QString, call);
    QFETCH(QString, key);
    QFETCH(QString, model);
    QFETCH(QString, payload);
    QFETCH(int, status);

    const auto send = [&]() -> httplib::Result {
        if (call == QLatin1String("models")) {
            httplib::Client client("127.0.0.1", m_provider->port());
            httplib::Headers headers;
            if (!key.isEmpty())
                headers.emplace("Authorization", "Bearer " + key.toStdString());
            return client.Get("/siliconflow/v1/models", headers);
        }
        if (call == QLatin1String("speech"))
            return post("/audio/speech", key.toStdString(),
                        nlohmann::json{{"model", model.toStdString()}, {"input", payload.toStdString()}}.dump());
        return transcribe(key.toStdString(), model.toStdString(), payload.toStdString());
    };
    const httplib::Result answer = send();
    QVERIFY(answer);
    QCOMPARE(answer->status, status);
    // The model list is the one row below 400, which is why any success is expected to hold a list
    // of three entries. Each refusal must carry a message that is not empty, as the application
    // shows or logs it.
    const auto body = nlohmann::json::parse(answer->body, nullptr, false);
    if (status >= 400)
        QVERIFY2(!body["error"].value("message", std::string()).empty(), answer->body.c_str());
    else
        QCOMPARE(body["data"].size(), size_t(3));
}

void TestProviderStandIn::transcriptionAfterItsDelay()
{
    QElapsedTimer clock;
    // Started before the request, so the measured time includes the whole delay of 300 ms and can
    // only be longer than it.
    clock.start();
    const auto answer = transcribe("k", FakeProviderServer::kTranscriptionModel, "RIFF....WAVE");
    QVERIFY(answer);
    QCOMPARE(answer->status, 200);
    QVERIFY(clock.elapsed() >= 300);
    QCOMPARE(nlohmann::json::parse(answer->body)["text"], nlohmann::json("Three quarters."));
    // The name comes from the transcribe helper and shows that the upload was recorded with its
    // file part.
    QCOMPARE(m_provider->transcriptionUploads().back().fileName, QStringLiteral("take.wav"));
}

void TestProviderStandIn::scriptedAnswersGoFirst()
{
    // The requests below have no key and an unusable model or body, which the refusals test
    // expects to be turned down with 401 or 400. Getting the scripted answers instead shows that
    // these are chosen before any such check.
    m_provider->setSpeechAnswers({{503, QByteArray(R"({"error":"busy"})"), {}, 0ms, false}});
    m_provider->setTranscriptionAnswer({200, QByteArray(R"({"text":"scripted"})"), {}, {}, 0ms, 0ms});
    m_provider->setModelsAnswer(200, QByteArray("[]"));
    QCOMPARE(post("/audio/speech", "", "{}")->status, 503);
    QCOMPARE(transcribe("", "any", "")->body, std::string(R"({"text":"scripted"})"));
    httplib::Client client("127.0.0.1", m_provider->port());
    QCOMPARE(client.Get("/siliconflow/v1/models")->body, std::string("[]"));
}

QTEST_GUILESS_MAIN(TestProviderStandIn)
#include "tst_provider_stand_in.moc"
