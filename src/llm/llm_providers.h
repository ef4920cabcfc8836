#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// How a provider wants the answer-token limit named in a chat request.
enum class MaxTokensParam {
    MaxTokens, // always "max_tokens"
    Auto,      // "max_completion_tokens" for gpt-5 models, else "max_tokens"
};

// One chat-completion provider the application knows.
struct LlmProvider {
    QString id;
    QString name;
    QString baseUrl;
    QStringList models; // suggested model ids; the first is the default
    MaxTokensParam maxTokensParam = MaxTokensParam::MaxTokens;
    QString authHeader = QStringLiteral("Authorization");
    QString authPrefix = QStringLiteral("Bearer ");
    QString chatPath = QStringLiteral("/chat/completions");

    // JSON key that carries the token limit for this model.
    QString maxTokensField(const QString &model) const;

    // The entry used for a base URL that matches no known provider.
    static LlmProvider custom(const QString &baseUrl);

    bool operator==(const LlmProvider &) const = default;
};

// Call mode stored as text in the settings row.
enum class LlmMode { LiveRecord, Replay, Live };

namespace LlmModes {
// Exact comparison: "REPLAY", "LIVE"; anything else records.
LlmMode fromText(const std::optional<QString> &text);
QString toText(LlmMode mode);
} // namespace LlmModes

class LlmProviders {
public:
    // Built afresh at each call: the built-in providers, headed by an "env"
    // entry when the environment base URL is not blank.
    static QList<LlmProvider> defaultProviders(const QString &envBaseUrl = QString(),
                                               const QString &envModel = QString());
    // defaultProviders() with the current OPENAI_BASE_URL / OPENAI_MODEL values.
    static QList<LlmProvider> fromEnvironment();

    static std::optional<LlmProvider> findById(const QList<LlmProvider> &providers,
                                               const std::optional<QString> &id);
    static std::optional<LlmProvider> findByBaseUrl(const QList<LlmProvider> &providers, const QString &baseUrl);

    // Trim, then drop one trailing "/".
    static QString normalizeBaseUrl(const QString &baseUrl);
};
