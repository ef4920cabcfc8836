#pragma once

#include "core/errors.h"
#include "llm/llm_sources.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The authentication tag did not match: a wrong key or altered data.
class CipherAuthenticationError : public AppException {
public:
    using AppException::AppException;
};

// Encrypts the personal texts of log lines and call records for the signed-in
// user (AES-256-GCM under a key derived from the password at sign-in). The key
// lives in memory only. The calls do not wait on anything and so are plain
// synchronous calls on the event loop.
class LogCryptoService : public LogTextCipher {
public:
    static constexpr auto kPrefix = "enc:v1:";
    static constexpr int kIterations = 120000;

    // The process-wide instance; it outlives in-process restarts.
    static LogCryptoService &instance();

    LogCryptoService() = default;
    LogCryptoService(const LogCryptoService &) = delete;
    LogCryptoService &operator=(const LogCryptoService &) = delete;

    // Derives the key of (userId, role) from the password and makes that user
    // active. Refusals throw StateError and leave the earlier state.
    void activate(const QString &password, const QString &role, qint64 userId);
    void clear();

    bool isActive() const { return m_activeUserId.has_value(); }
    std::optional<qint64> activeUserId() const override { return m_activeUserId; }
    std::optional<QString> activeRole() const override { return m_activeRole; }

    // "" stays ""; anything else needs an active user.
    QString encryptForCurrentUser(const QString &text) const override;
    // Holds its own copy of the key, wiped when the last copy of the sealer goes.
    Sealer sealerForCurrentUser() const override;
    // Plain text passes through; another owner's text gives none.
    std::optional<QString> decryptForCurrentUser(const std::optional<QString> &text) const override;

private:
    QByteArray requireActiveKey() const;

    QByteArray m_activeKey;
    std::optional<qint64> m_activeUserId;
    std::optional<QString> m_activeRole;
};
