/*
 * Works out what the session screen shows and asks for: prompt names, message labels, the provider
 * and model in use, whether speech is on offer, and small draft and time values. The functions
 * keep no state between calls and need no order; the result follows from the arguments, with
 * translations coming through a passed function. The narrower functions build on the wider ones,
 * so a change to the speech provider test reaches both speech checks, and one to the prompt naming
 * also reaches sending.
 */
#include "ui/pages/session/tutor_turn_logic.h"

#include <QSet>

#include <algorithm>

namespace TutorTurnLogic {

// " Learn " with continueTurn gives "learn_cont", with another step "learn_init". Other words
// ignore the step and come back trimmed and in lower case.
QString _resolvePromptNameForAction(const QString &action, TutorTurnStep step)
{
    const QString word = action.trimmed().toLower();
    const bool cont = step == TutorTurnStep::continueTurn;
    if (word == QLatin1String("learn"))
        return cont ? QStringLiteral("learn_cont") : QStringLiteral("learn_init");
    if (word == QLatin1String("review"))
        return cont ? QStringLiteral("review_cont") : QStringLiteral("review_init");
    return word;
}

QString _resolvePromptNameForSend(TutorMode mode, TutorTurnStep step)
{
    return _resolvePromptNameForAction(mode == TutorMode::review ? QStringLiteral("review") : QStringLiteral("learn"),
                                       step);
}

// Order counts: the same actions in another order are not equal.
bool _sameFinishedActions(const std::vector<TutorFinishedAction> &a, const std::vector<TutorFinishedAction> &b)
{
    return a == b;
}

// Counts line breaks only, not wrapped lines, and stops at 3: "a\nb" gives 2, five lines give 3.
int _estimateInputLineCount(const QString &text)
{
    if (text.isEmpty())
        return 1;
    return int(std::min<qsizetype>(text.count(u'\n') + 1, 3));
}

// The match is exact, without the trimming and lower-casing of _resolvePromptNameForAction, so
// "Learn" gets the reply label, as does a missing action.
QString _actionLabel(const std::optional<QString> &action, const std::function<QString(const char *)> &translate)
{
    const QString word = action.value_or(QString());
    if (word == QLatin1String("learn"))
        return translate("chatActionLearn");
    if (word == QLatin1String("review"))
        return translate("chatActionReview");
    if (word == QLatin1String("summary"))
        return translate("chatActionSummarize");
    return translate("chatActionReply");
}

// The role is tested first, so a student message keeps its label whatever its action. The tutor
// text needs a %1 for the action label.
QString _messageLabel(const ChatMessage &message, const std::function<QString(const char *)> &translate)
{
    if (message.role == QLatin1String("user"))
        return translate("chatLabelStudent");
    if (message.action && *message.action == QLatin1String("summary"))
        return translate("chatLabelSummary");
    return translate("chatLabelTutor").arg(_actionLabel(message.action, translate));
}

// The stored id wins over the base URL. When neither is known, the URL lives on in a custom
// provider.
LlmProvider resolveScreenProvider(const std::optional<AppSetting> &settings, const QList<LlmProvider> &providers)
{
    if (!settings)
        return providers.isEmpty() ? LlmProvider::custom(QString()) : providers.first();
    if (auto byId = LlmProviders::findById(providers, settings->providerId))
        return *byId;
    if (auto byUrl = LlmProviders::findByBaseUrl(providers, settings->baseUrl))
        return *byUrl;
    return LlmProvider::custom(LlmProviders::normalizeBaseUrl(settings->baseUrl));
}

// The URL test lets a custom provider count when it points at one of these services. Missing
// settings give false, which the two checks below rely on.
bool isSpeechProvider(const std::optional<AppSetting> &settings, const LlmProvider &provider)
{
    if (!settings)
        return false;
    if (provider.id == QLatin1String("openai") || provider.id == QLatin1String("siliconflow"))
        return true;
    const QString base = settings->baseUrl.toLower();
    return base.contains(QLatin1String("api.openai.com")) || base.contains(QLatin1String("siliconflow"));
}

// The order of the && matters: settings is dereferenced only after isSpeechProvider has ruled out
// an empty optional.
bool ttsAvailable(const std::optional<AppSetting> &settings, const LlmProvider &provider)
{
    return isSpeechProvider(settings, provider) && !settings->ttsModel.value_or(QString()).trimmed().isEmpty();
}

bool sttAvailable(const std::optional<AppSetting> &settings, const LlmProvider &provider)
{
    return isSpeechProvider(settings, provider) && !settings->sttModel.value_or(QString()).trimmed().isEmpty();
}

// The set drops duplicates after trimming but has no fixed order, hence the sort, which puts
// capitals before small letters.
QStringList buildModelItems(const LlmProvider &provider, const QString &settingsModel,
                            const std::vector<ApiConfig> &configs)
{
    QSet<QString> items;
    for (const QString &model : provider.models)
        if (const QString m = model.trimmed(); !m.isEmpty())
            items.insert(m);
    if (const QString m = settingsModel.trimmed(); !m.isEmpty())
        items.insert(m);
    // Both sides are normalized before comparing, so saved configs match by address and not by
    // exact spelling.
    const QString base = LlmProviders::normalizeBaseUrl(provider.baseUrl);
    for (const ApiConfig &config : configs) {
        if (LlmProviders::normalizeBaseUrl(config.baseUrl) != base)
            continue;
        if (const QString m = config.model.trimmed(); !m.isEmpty())
            items.insert(m);
    }
    QStringList sorted(items.begin(), items.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

// With items a and b, a selected " b " gives b and an unknown c gives a. An empty list keeps the
// wanted name, which may be blank.
QString resolveCurrentModel(const QStringList &items, const std::optional<QString> &selected,
                            const QString &settingsModel)
{
    const QString chosen = selected.value_or(QString()).trimmed();
    QString current = chosen.isEmpty() ? settingsModel.trimmed() : chosen;
    if (!items.contains(current) && !items.isEmpty())
        current = items.first();
    return current;
}

// Unlike resolveCurrentModel, the name is not checked against a list; nullopt means both sources
// were blank.
std::optional<QString> _resolveModelOverride(const std::optional<QString> &selected,
                                             const std::optional<AppSetting> &settings)
{
    if (const QString chosen = selected.value_or(QString()).trimmed(); !chosen.isEmpty())
        return chosen;
    if (settings) {
        if (const QString model = settings->model.trimmed(); !model.isEmpty())
            return model;
    }
    return std::nullopt;
}

QString formatMessageTime(const QDateTime &time)
{
    return time.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

// The incoming selection is ignored: "abc" with 0, 0 comes back with 3, 3, a caret at the end with
// nothing selected.
DraftValue normalizeDraftForSttRecording(const DraftValue &value)
{
    const int end = int(value.text.size());
    return DraftValue{value.text, end, end};
}

} // namespace TutorTurnLogic
