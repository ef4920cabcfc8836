#pragma once

#include "db/tables.h"
#include "llm/llm_providers.h"
#include "models/tutor_contract.h"

#include <QString>
#include <QDateTime>
#include <QStringList>

#include <functional>

#include <optional>
#include <vector>

// The session screen's rules that need no screen: prompt names, row labels,
// the provider the screen works with and the models it offers.
namespace TutorTurnLogic {

// "learn"/"review" with the step give the tutor prompt; any other word comes
// back trimmed and lower-cased.
QString _resolvePromptNameForAction(const QString &action, TutorTurnStep step);
// The prompt a Send uses for the visible mode and step.
QString _resolvePromptNameForSend(TutorMode mode, TutorTurnStep step);

bool _sameFinishedActions(const std::vector<TutorFinishedAction> &a, const std::vector<TutorFinishedAction> &b);

// 1 for an empty text, else the line count, at most 3.
int _estimateInputLineCount(const QString &text);

// The text-table keys of a row's label: "Student", "Summary" or "Tutor (word)".
// `translate` maps a key to its wording.
QString _actionLabel(const std::optional<QString> &action, const std::function<QString(const char *)> &translate);
QString _messageLabel(const ChatMessage &message, const std::function<QString(const char *)> &translate);

// The provider the screen works with. A settings row naming no known
// provider by id or base URL means its own endpoint, which has no models of
// its own and no speech interface.
LlmProvider resolveScreenProvider(const std::optional<AppSetting> &settings, const QList<LlmProvider> &providers);

// OpenAI and SiliconFlow have the speech interfaces the screen uses.
bool isSpeechProvider(const std::optional<AppSetting> &settings, const LlmProvider &provider);
bool ttsAvailable(const std::optional<AppSetting> &settings, const LlmProvider &provider);
bool sttAvailable(const std::optional<AppSetting> &settings, const LlmProvider &provider);

// The model selector's items: the provider's suggestions, the settings model
// and the models of saved configurations of the same base URL; each once,
// sorted.
QStringList buildModelItems(const LlmProvider &provider, const QString &settingsModel,
                            const std::vector<ApiConfig> &configs);
// The model the selector shows: the chosen one while it is offered, else the
// settings model, falling back to the first item when the list lacks it.
QString resolveCurrentModel(const QStringList &items, const std::optional<QString> &selected,
                            const QString &settingsModel);

// The override a request carries: the chosen model, else the settings model.
std::optional<QString> _resolveModelOverride(const std::optional<QString> &selected,
                                             const std::optional<AppSetting> &settings);

// The input's value before a take: the same text with the caret (a
// collapsed selection) at its end.
struct DraftValue {
    QString text;
    int selectionStart = 0;
    int selectionEnd = 0;
    bool operator==(const DraftValue &) const = default;
};
DraftValue normalizeDraftForSttRecording(const DraftValue &value);

// "hh:mm:ss" in local time.
QString formatMessageTime(const QDateTime &time);

} // namespace TutorTurnLogic
