#pragma once

#include "llm/llm_sources.h"
#include "platform/secure_store_backend.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

// The state of one synchronised item.
struct SyncItemState {
    QString contentHash;
    QDateTime lastChangedAt;
    QDateTime lastSyncedAt;
    bool operator==(const SyncItemState &) const = default;
};

// A bundle version of a course that could not be installed, and why.
struct RefusedBundleVersion {
    qint64 bundleVersionId = 0;
    QString message;
};

// The only path to the secure key store: it builds every key name, so no
// other part of the application spells one.
class SecureStorageService : public ApiKeySource {
public:
    explicit SecureStorageService(std::shared_ptr<SecureStoreBackend> backend);

    // The store file in the application's data folder (see EncryptedFileStore).
    static std::unique_ptr<SecureStorageService> createDefault();

    // Names this machine; computed once per process.
    static QString deviceHash();

    // Wipes a store that can no longer be decrypted; other failures pass on.
    QCoro::Task<void> ensureReadableOrReset();
    // Whether ensureReadableOrReset set an unreadable store aside: the user is
    // told once that keys and sign-in must be entered again.
    bool wasReset() const { return m_wasReset; }

    QCoro::Task<std::optional<QString>> readApiKey();
    QCoro::Task<std::optional<QString>> readApiKeyForBaseUrl(QString baseUrl) override;
    QCoro::Task<void> writeApiKeyForBaseUrl(QString baseUrl, QString apiKey);
    QCoro::Task<void> deleteApiKeyForBaseUrl(QString baseUrl);

    QCoro::Task<void> writeAuthTokens(QString accessToken, QString refreshToken);
    QCoro::Task<std::optional<QString>> readAuthAccessToken();
    QCoro::Task<std::optional<QString>> readAuthRefreshToken();
    QCoro::Task<void> deleteAuthTokens();

    QCoro::Task<void> writeUserPublicKey(qint64 remoteUserId, QString publicKey);
    QCoro::Task<void> writeUserPrivateKey(qint64 remoteUserId, QString privateKey);
    QCoro::Task<std::optional<QString>> readUserPublicKey(qint64 remoteUserId);
    QCoro::Task<std::optional<QString>> readUserPrivateKey(qint64 remoteUserId);

    QCoro::Task<void> writeInstalledCourseBundleVersion(qint64 remoteCourseId, qint64 remoteUserId,
                                                        qint64 bundleVersionId);
    QCoro::Task<std::optional<qint64>> readInstalledCourseBundleVersion(qint64 remoteCourseId, qint64 remoteUserId);

    // Kept beside the installed version, so a refused version is not fetched
    // again after a restart either; one per remote user and course, the
    // message cut to a few hundred characters.
    QCoro::Task<void> writeRefusedCourseBundleVersion(qint64 remoteCourseId, qint64 remoteUserId,
                                                      qint64 bundleVersionId, QString message);
    QCoro::Task<std::optional<RefusedBundleVersion>> readRefusedCourseBundleVersion(qint64 remoteCourseId,
                                                                                    qint64 remoteUserId);
    // Removes the entry when there is one.
    QCoro::Task<void> forgetRefusedCourseBundleVersion(qint64 remoteCourseId, qint64 remoteUserId);
    // Removes the entries of every course of the user.
    QCoro::Task<void> forgetRefusedCourseBundleVersions(qint64 remoteUserId);

    QCoro::Task<void> writePromptMetadataAppliedAt(QDateTime appliedAt, qint64 remoteCourseId, qint64 remoteUserId);
    QCoro::Task<std::optional<QDateTime>> readPromptMetadataAppliedAt(qint64 remoteCourseId, qint64 remoteUserId);

    QCoro::Task<void> writeSyncRunAt(QString domain, qint64 remoteUserId, QDateTime runAt);
    QCoro::Task<std::optional<QDateTime>> readSyncRunAt(QString domain, qint64 remoteUserId);
    // Whether a run of the domain is stored for the user under any device
    // hash. The store is this machine's own, so a run under another hash ran
    // here before the hash changed (a kernel update, a new host name).
    QCoro::Task<bool> hasSyncRunOnThisMachine(QString domain, qint64 remoteUserId);

    QCoro::Task<void> writeSyncListEtag(QString domain, QString etag, qint64 remoteUserId, QString scopeKey);
    QCoro::Task<std::optional<QString>> readSyncListEtag(QString domain, qint64 remoteUserId, QString scopeKey);

    QCoro::Task<void> writeEnrollmentDeletionCursor(qint64 remoteUserId, qint64 cursor);
    QCoro::Task<std::optional<qint64>> readEnrollmentDeletionCursor(qint64 remoteUserId);

    QCoro::Task<void> writeSyncItemState(QString contentHash, QDateTime lastChangedAt, QDateTime lastSyncedAt,
                                         qint64 remoteUserId, QString scopeKey);
    QCoro::Task<std::optional<SyncItemState>> readSyncItemState(qint64 remoteUserId, QString scopeKey);

    QCoro::Task<void> clearSyncDomainState(QString domain, qint64 remoteUserId, bool clearListEtags = true);

    // Key names.
    static QString legacyApiKeyName();
    static QString apiKeyName(const QString &baseUrl);
    static QString accessTokenName();
    static QString refreshTokenName();
    static QString userPublicKeyName(qint64 remoteUserId);
    static QString userPrivateKeyName(qint64 remoteUserId);
    static QString installedCourseBundleVersionName(qint64 remoteUserId, qint64 remoteCourseId);
    static QString refusedCourseBundleVersionName(qint64 remoteUserId, qint64 remoteCourseId);
    static QString promptMetadataAppliedAtName(qint64 remoteUserId, qint64 remoteCourseId);
    static QString syncRunAtName(qint64 remoteUserId, const QString &domain, const QString &deviceHash);
    static QString syncListEtagName(qint64 remoteUserId, const QString &domain, const QString &scopeKey);
    static QString syncItemStateName(qint64 remoteUserId, const QString &scopeKey);
    static QString enrollmentDeletionCursorName(qint64 remoteUserId);

    // Whether a failure is the store's own decrypt failure (by its type only).
    static bool isDecryptFailure(const std::exception &error);

    SecureStoreBackend &backend() { return *m_backend; }

private:
    bool m_wasReset = false;
    std::shared_ptr<SecureStoreBackend> m_backend;
};
