#pragma once

#include "llm/llm_providers.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

// One model as a provider lists it.
struct ApiModelInfo {
    QString id; // trimmed, never empty
    std::optional<QString> type;
    std::optional<QString> subType;
    bool operator==(const ApiModelInfo &) const = default;
};

struct ModelListResult {
    QList<ApiModelInfo> models;   // provider order; empty on failure
    std::optional<QString> error; // present only on failure
};

// Model ids by the use the application makes of them; each sorted, no repeats.
struct ApiModelLists {
    QStringList textModels;
    QStringList ttsModels;
    QStringList sttModels;
};

// Asks a provider which models it offers. Stateless: every call fetches anew.
class ModelListService {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{20000};

    // `network` may be null: the service then uses one of its own.
    explicit ModelListService(QNetworkAccessManager *network = nullptr,
                              std::chrono::milliseconds timeout = kDefaultTimeout);
    ~ModelListService();
    ModelListService(const ModelListService &) = delete;
    ModelListService &operator=(const ModelListService &) = delete;

    // GET <base>/models with the provider's key header; never throws, every
    // failure ends up in the result's error text.
    QCoro::Task<ModelListResult> fetchModels(QString apiKey, QString baseUrl, LlmProvider provider);

    // Sorts models into text, speech-synthesis and transcription lists.
    static ApiModelLists splitModels(const QString &baseUrl, const QList<ApiModelInfo> &models,
                                     const QString &providerId);

    // Reads the models out of a /models answer body; throws on invalid JSON.
    static QList<ApiModelInfo> parseModels(const QByteArray &body);

private:
    QNetworkAccessManager *m_network;
    QNetworkAccessManager *m_ownNetwork = nullptr;
    std::chrono::milliseconds m_timeout;
};
