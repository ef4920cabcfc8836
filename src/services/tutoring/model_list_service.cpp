/*
 * Fetches a provider's model list over HTTP and sorts model ids into text, speech-synthesis and
 * transcription lists. fetchModels sends one GET, waits for the capped reply and hands a 2xx body
 * to parseModels; refusals, timeouts and exceptions become error text instead. parseModels accepts
 * several JSON shapes and keeps the order received. splitModels is a separate step for the caller,
 * and it looks for audio models only when the provider or URL points to OpenAI or SiliconFlow. The
 * service holds just a network manager and a timeout, both settled at construction.
 */
#include "services/tutoring/model_list_service.h"
#include "platform/curl_http.h"

#include "core/json_depth.h"
#include "platform/capped_reply.h"
#include "platform/timer_source.h"
#include "services/shell/bounded_reply.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

using nlohmann::json;

namespace {

// OpenAI's API host; a base URL containing it is treated as OpenAI's.
constexpr auto kOpenAiDomain = "api.openai.com";

// Null gives no value, so a caller can go on to another key. A number such as 42 becomes "42", and
// an object becomes its compact JSON.
std::optional<QString> textForm(const json &value)
{
    if (value.is_null())
        return std::nullopt;
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

// An absent key and a null value look the same to the caller.
std::optional<QString> member(const json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    return textForm(*it);
}

enum class AudioKind { None, Tts, Stt };

// The first match wins, so the order of the checks decides. Both flags can be set, and then the
// SiliconFlow rules go first. With openAi alone, "whisper-1" gives Stt and "tts-1" gives Tts.
AudioKind inferKind(const ApiModelInfo &model, bool openAi, bool siliconFlow)
{
    const QString id = model.id.toLower();
    const QString type = model.type.value_or(QString()).toLower();
    const QString sub = model.subType.value_or(QString()).toLower();
    // Plain substring match; the parts must be lower case because the strings searched have been
    // lowered.
    auto has = [](const QString &s, std::initializer_list<const char *> parts) {
        return std::any_of(parts.begin(), parts.end(), [&](const char *p) { return s.contains(QLatin1String(p)); });
    };
    if (siliconFlow) {
        if (has(sub, {"speech-recognition", "asr", "transcription"}))
            return AudioKind::Stt;
        if (has(sub, {"speech-synthesis", "tts", "text-to-speech"}))
            return AudioKind::Tts;
        if (has(id, {"sensevoice", "telespeech"}))
            return AudioKind::Stt;
        if (has(id, {"cosyvoice", "tts"}))
            return AudioKind::Tts;
    }
    if (openAi) {
        if (has(id, {"transcribe", "whisper"}))
            return AudioKind::Stt;
        if (has(id, {"tts"}))
            return AudioKind::Tts;
    }
    // Reached by either provider when nothing above matched. The words here are looser, so the
    // type must mention speech or audio first: type "audio" with subtype "voice-synthesis" gives
    // Tts.
    if (has(type, {"speech", "audio"})) {
        if (has(sub, {"recognition", "asr"}))
            return AudioKind::Stt;
        if (has(sub, {"synthesis", "tts"}))
            return AudioKind::Tts;
    }
    if (id.contains(QLatin1String("asr")))
        return AudioKind::Stt;
    return AudioKind::None;
}

// Keeps the first occurrence, which also makes ids that differ only in outer spaces collapse,
// since the caller trims them.
void addOnce(QStringList &list, const QString &id)
{
    if (!list.contains(id))
        list << id;
}

} // namespace

ModelListService::ModelListService(QNetworkAccessManager *network, std::chrono::milliseconds timeout)
    : m_network(network), m_timeout(timeout)
{
    // A manager passed in stays the caller's and must outlive the service's use of it;
    // m_ownNetwork is then left null.
    if (!m_network) {
        m_ownNetwork = new CurlAccessManager();
        m_network = m_ownNetwork;
    }
}

ModelListService::~ModelListService()
{
    // Does nothing when the caller supplied the manager.
    delete m_ownNetwork;
}

QList<ApiModelInfo> ModelListService::parseModels(const QByteArray &body)
{
    // Ids and types that are not texts are taken in their JSON text form,
    // which walks them: the depth is bounded before anything is built.
    const json doc = JsonDepth::parse(std::string_view(body.constData(), std::size_t(body.size())),
                                      {.maxBytes = std::size_t(BoundedReply::kSmallAnswerBytes)});
    const json *list = nullptr;
    // A bare array is the list itself. In an object, "data" wins over "models", but only if it is
    // an array.
    if (doc.is_array()) {
        list = &doc;
    } else if (doc.is_object()) {
        const auto data = doc.find("data");
        const auto models = doc.find("models");
        if (data != doc.end() && data->is_array())
            list = &*data;
        else if (models != doc.end() && models->is_array())
            list = &*models;
    }
    QList<ApiModelInfo> out;
    // Valid JSON of another shape, such as {"error": "x"}, yields an empty list, not an exception.
    if (!list)
        return out;
    for (const json &element : *list) {
        if (element.is_object()) {
            std::optional<QString> id;
            // The first key with a non-null value ends the search. {"id": null, "name": "m1"}
            // gives "m1", while {"id": " ", "name": "m1"} is skipped because the blank id was
            // already taken.
            for (const char *key : {"id", "name", "model"}) {
                id = member(element, key);
                if (id)
                    break;
            }
            const QString trimmed = id.value_or(QString()).trimmed();
            if (trimmed.isEmpty())
                continue;
            ApiModelInfo info;
            info.id = trimmed;
            info.type = member(element, "type");
            info.subType = member(element, "sub_type");
            if (!info.subType)
                info.subType = member(element, "subType");
            out << info;
        } else if (element.is_string()) {
            const QString trimmed = QString::fromStdString(element.get<std::string>()).trimmed();
            if (!trimmed.isEmpty())
                out << ApiModelInfo{trimmed, std::nullopt, std::nullopt};
        }
    }
    return out;
}

// The parameters are taken by value so that the coroutine owns them. The service must stay alive
// until the task ends, as m_timeout is read after the await.
QCoro::Task<ModelListResult> ModelListService::fetchModels(QString apiKey, QString baseUrl, LlmProvider provider)
{
    ModelListResult result;
    try {
        QNetworkRequest request(QUrl(LlmProviders::normalizeBaseUrl(baseUrl) + QStringLiteral("/models")));
        request.setRawHeader("Content-Type", "application/json");
        BoundedReply::requestIdentityEncoding(request);
        // Only the key is trimmed, so a space that ends the prefix still separates the two.
        request.setRawHeader(provider.authHeader.toUtf8(), (provider.authPrefix + apiKey.trimmed()).toUtf8());
        if (provider.id == QLatin1String("anthropic"))
            request.setRawHeader("anthropic-version", "2023-06-01");
        // A redirect is the answer: the key is never sent to another address.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

        QNetworkReply *reply = m_network->get(request);
        // Covers every return and exception. It uses deleteLater because the coroutine may resume
        // from one of the reply's own signals, and it is declared before capped so that the reply
        // outlives it.
        std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> guard(reply,
                                                                        [](QNetworkReply *r) { r->deleteLater(); });
        CappedReply::Limits limits;
        limits.answerBytes = BoundedReply::kSmallAnswerBytes;
        limits.errorBytes = BoundedReply::kSmallAnswerBytes;
        limits.deadline = m_timeout;
        CappedReply capped(reply, limits, TimerSource::system());
        const CappedReply::End end = co_await capped;
        switch (end) {
        case CappedReply::End::TooLarge:
            result.error = BoundedReply::tooLargeMessage(BoundedReply::kSmallAnswerBytes);
            co_return result;
        case CappedReply::End::PastDeadline:
            // Milliseconds shown as seconds: 20000 gives 20 and 1500 gives 1.5.
            result.error = QStringLiteral("The model list request timed out after %1 seconds.")
                               .arg(double(m_timeout.count()) / 1000.0);
            co_return result;
        default:
            break;
        }
        if (!capped.answered()) {
            result.error = capped.failureText();
            co_return result;
        }
        const int status = capped.status();
        const QByteArray body = capped.takeBody();
        // Redirects are not followed, so a 302 ends here as an error too.
        if (status < 200 || status > 299) {
            result.error = body.isEmpty() ? QStringLiteral("HTTP %1").arg(status)
                                          : BoundedReply::shownError(QString::fromUtf8(body));
            co_return result;
        }
        result.models = parseModels(body);
    } catch (const std::exception &e) {
        result.models.clear();
        result.error = QString::fromUtf8(e.what());
    }
    co_return result;
}

ApiModelLists ModelListService::splitModels(const QString &baseUrl, const QList<ApiModelInfo> &models,
                                            const QString &providerId)
{
    const QString url = LlmProviders::normalizeBaseUrl(baseUrl).toLower();
    // Either the provider id or the address is enough, so a provider with another id that uses
    // this host gets the same rules.
    const bool openAi = providerId == QLatin1String("openai") || url.contains(QLatin1String(kOpenAiDomain));
    const bool siliconFlow = providerId == QLatin1String("siliconflow") || url.contains(QLatin1String("siliconflow"));
    ApiModelLists lists;
    for (const ApiModelInfo &model : models) {
        ApiModelInfo m = model;
        m.id = model.id.trimmed();
        if (m.id.isEmpty())
            continue;
        // For other providers even "whisper-1" is listed as a text model.
        AudioKind kind = (openAi || siliconFlow) ? inferKind(m, openAi, siliconFlow) : AudioKind::None;
        switch (kind) {
        case AudioKind::Tts:
            addOnce(lists.ttsModels, m.id);
            break;
        case AudioKind::Stt:
            addOnce(lists.sttModels, m.id);
            break;
        case AudioKind::None:
            addOnce(lists.textModels, m.id);
            break;
        }
    }
    // Plain code-unit order.
    for (QStringList *l : {&lists.textModels, &lists.ttsModels, &lists.sttModels})
        std::sort(l->begin(), l->end());
    return lists;
}
