/*
 * Fills a settings update from a stored row field by field, so a caller can alter one value and
 * keep the others as stored.
 */
#pragma once

#include "services/shell/settings_repository.h"

// Every editable column of a stored row, to change one or two.
inline SettingsUpdate updateFrom(const AppSetting &row)
{
    SettingsUpdate u;
    u.baseUrl = row.baseUrl;
    u.providerId = row.providerId;
    u.model = row.model;
    // An optional text that is unset in the row goes into the update as an empty string.
    u.ttsModel = row.ttsModel.value_or(QString());
    u.sttModel = row.sttModel.value_or(QString());
    u.timeoutSeconds = row.timeoutSeconds;
    u.maxTokens = row.maxTokens;
    u.ttsInitialDelayMs = row.ttsInitialDelayMs;
    u.ttsTextLeadMs = row.ttsTextLeadMs;
    u.ttsAudioPath = row.ttsAudioPath.value_or(QString());
    u.logDirectory = row.logDirectory.value_or(QString());
    u.llmMode = row.llmMode;
    u.sttAutoSend = row.sttAutoSend;
    u.enterToSend = row.enterToSend;
    u.studyModeEnabled = row.studyModeEnabled;
    return u;
}
