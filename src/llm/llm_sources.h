#pragma once

#include "db/tables.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

// What the model client takes from the shell, handed in by whoever builds it,
// so that this layer never reaches the settings store, the key store or the
// signed-in user's log key on its own.

// The settings row as it stands now (read afresh for every call).
class LlmSettingsSource {
public:
    virtual ~LlmSettingsSource() = default;
    virtual AppSetting load() = 0;
};

// The API key stored for a provider's base URL, or none.
class ApiKeySource {
public:
    virtual ~ApiKeySource() = default;
    virtual QCoro::Task<std::optional<QString>> readApiKeyForBaseUrl(QString baseUrl) = 0;
};

// Encryption of the personal texts of call records and log lines for the
// signed-in user.
class LogTextCipher {
public:
    virtual ~LogTextCipher() = default;
    // "" stays ""; anything else needs a signed-in user (StateError without).
    virtual QString encryptForCurrentUser(const QString &text) const = 0;
    // Plain text passes through; another owner's text gives none.
    virtual std::optional<QString> decryptForCurrentUser(const std::optional<QString> &text) const = 0;
    virtual std::optional<qint64> activeUserId() const = 0;
    virtual std::optional<QString> activeRole() const = 0;
};
