/*
 * Builds the list of known providers, looks entries up by id or base URL, and converts the call
 * mode to and from its stored text. Lookups walk the list in order and return a copy of the first
 * match, so the position of an entry decides which one wins. No state is kept between calls.
 */
#include "llm/llm_providers.h"

#include <QtGlobal>

QString LlmProvider::maxTokensField(const QString &model) const
{
    // The name must begin with the prefix, in any letter case: "GPT-5.2" matches, "openai/gpt-5"
    // does not.
    if (maxTokensParam == MaxTokensParam::Auto && model.toLower().startsWith(QLatin1String("gpt-5")))
        return QStringLiteral("max_completion_tokens");
    return QStringLiteral("max_tokens");
}

LlmProvider LlmProvider::custom(const QString &baseUrl)
{
    // Fields not set here keep the struct's defaults: bearer authorization, the usual chat path,
    // "max_tokens" and no suggested models.
    LlmProvider p;
    p.id = QStringLiteral("custom");
    p.name = QStringLiteral("Custom");
    p.baseUrl = baseUrl;
    return p;
}

LlmMode LlmModes::fromText(const std::optional<QString> &text)
{
    // Letter case matters: "replay" falls through to LiveRecord, as does an absent text.
    if (text && *text == QLatin1String("REPLAY"))
        return LlmMode::Replay;
    if (text && *text == QLatin1String("LIVE"))
        return LlmMode::Live;
    return LlmMode::LiveRecord;
}

QString LlmModes::toText(LlmMode mode)
{
    switch (mode) {
    case LlmMode::Replay:
        return QStringLiteral("REPLAY");
    case LlmMode::Live:
        return QStringLiteral("LIVE");
    // Shares the final return, which also gives a value outside the enum a text that fromText()
    // can read.
    case LlmMode::LiveRecord:
        break;
    }
    return QStringLiteral("LIVE_RECORD");
}

namespace {
LlmProvider builtIn(const char *id, const char *name, const char *baseUrl, QStringList models,
                    MaxTokensParam param = MaxTokensParam::MaxTokens,
                    const char *authHeader = "Authorization", const char *authPrefix = "Bearer ")
{
    LlmProvider p;
    p.id = QString::fromLatin1(id);
    p.name = QString::fromLatin1(name);
    p.baseUrl = QString::fromLatin1(baseUrl);
    p.models = std::move(models);
    p.maxTokensParam = param;
    p.authHeader = QString::fromLatin1(authHeader);
    p.authPrefix = QString::fromLatin1(authPrefix);
    return p;
}
} // namespace

QList<LlmProvider> LlmProviders::defaultProviders(const QString &envBaseUrl, const QString &envModel)
{
    QList<LlmProvider> list;
    const QString envBase = envBaseUrl.trimmed();
    // Placed first, so when its URL equals a built-in one, findByBaseUrl() returns this entry.
    if (!envBase.isEmpty()) {
        LlmProvider env;
        env.id = QStringLiteral("env");
        env.name = QStringLiteral("Env (OPENAI_BASE_URL)");
        env.baseUrl = envBase;
        const QString model = envModel.trimmed();
        // A blank model leaves the list empty, so this entry then offers no default model.
        if (!model.isEmpty())
            env.models = {model};
        list << env;
    }
    // Auto matters for this mixed list: "gpt-5.2-2025-12-11" gets "max_completion_tokens", while
    // "gpt-4.1" gets "max_tokens".
    list << builtIn("openai", "OpenAI", "https://api.openai.com/v1",
                    {QStringLiteral("gpt-5.2-2025-12-11"), QStringLiteral("gpt-4.1"), QStringLiteral("gpt-4o-mini")},
                    MaxTokensParam::Auto)
         << builtIn("anthropic", "Anthropic", "https://api.anthropic.com/v1",
                    {QStringLiteral("claude-3-5-sonnet-20240620"), QStringLiteral("claude-3-5-haiku-20241022")},
                    MaxTokensParam::MaxTokens, "x-api-key", "")
         << builtIn("gemini", "Google Gemini", "https://generativelanguage.googleapis.com/v1beta/openai",
                    {QStringLiteral("gemini-3-pro-preview"), QStringLiteral("gemini-3-flash-preview")})
         << builtIn("grok", "Grok", "https://api.x.ai/v1", {QStringLiteral("grok-2"), QStringLiteral("grok-2-mini")})
         << builtIn("siliconflow", "SiliconFlow", "https://api.siliconflow.cn/v1",
                    {QStringLiteral("deepseek-ai/DeepSeek-V3.2")})
         << builtIn("deepseek", "DeepSeek", "https://api.deepseek.com/v1",
                    {QStringLiteral("deepseek-chat"), QStringLiteral("deepseek-reasoner")});
    return list;
}

QList<LlmProvider> LlmProviders::fromEnvironment()
{
    return defaultProviders(qEnvironmentVariable("OPENAI_BASE_URL"), qEnvironmentVariable("OPENAI_MODEL"));
}

std::optional<LlmProvider> LlmProviders::findById(const QList<LlmProvider> &providers,
                                                  const std::optional<QString> &id)
{
    // Trimming serves only the blank test; the comparison below is exact, so " openai" finds
    // nothing.
    if (!id || id->trimmed().isEmpty())
        return std::nullopt;
    for (const LlmProvider &p : providers)
        if (p.id == *id)
            return p;
    return std::nullopt;
}

std::optional<LlmProvider> LlmProviders::findByBaseUrl(const QList<LlmProvider> &providers, const QString &baseUrl)
{
    const QString wanted = normalizeBaseUrl(baseUrl);
    for (const LlmProvider &p : providers)
        if (normalizeBaseUrl(p.baseUrl) == wanted)
            return p;
    return std::nullopt;
}

QString LlmProviders::normalizeBaseUrl(const QString &baseUrl)
{
    QString s = baseUrl.trimmed();
    // Trimming comes first, since a trailing blank would hide the slash. Only one is dropped:
    // "/v1//" becomes "/v1/".
    if (s.endsWith(u'/'))
        s.chop(1);
    return s;
}
