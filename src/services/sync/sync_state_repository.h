#pragma once

#include "services/shell/secure_storage_service.h"

#include <QCoro/QCoroTask>

#include <QDateTime>
#include <QHash>
#include <QString>

#include <optional>

class AppDatabase;

// The bookkeeping interface of session and progress synchronisation.
class SyncStateRepository {
public:
    virtual ~SyncStateRepository() = default;
    virtual QCoro::Task<std::optional<SyncItemState>> readSyncItemState(QString domain, qint64 remoteUserId,
                                                                        QString scopeKey) = 0;
    virtual QCoro::Task<void> writeSyncItemState(QString contentHash, QString domain, QDateTime lastChangedAt,
                                                 QDateTime lastSyncedAt, qint64 remoteUserId, QString scopeKey) = 0;
    virtual QCoro::Task<std::optional<QString>> readSyncListEtag(QString domain, qint64 remoteUserId,
                                                                 QString scopeKey) = 0;
    virtual QCoro::Task<void> clearSyncDomainState(QString domain, qint64 remoteUserId, bool clearItemStates = true,
                                                   bool clearListEtags = true) = 0;
};

// Sync bookkeeping of sessions and progress, kept in the database per remote
// user: item states, run times and manifest ETags. Domains are compared
// trimmed and lower-cased, scope keys trimmed.
class DatabaseSyncStateRepository : public SyncStateRepository {
public:
    explicit DatabaseSyncStateRepository(AppDatabase &database);
    DatabaseSyncStateRepository(const DatabaseSyncStateRepository &) = delete;
    DatabaseSyncStateRepository &operator=(const DatabaseSyncStateRepository &) = delete;

    QCoro::Task<std::optional<SyncItemState>> readItemState(QString domain, qint64 remoteUserId, QString scopeKey);
    // The same two as plain calls, for work that runs inside one transaction.
    std::optional<SyncItemState> readItemStateNow(const QString &domain, qint64 remoteUserId, const QString &scopeKey);
    // Every item state of one domain and user, by scope key, in one read.
    QHash<QString, SyncItemState> readItemStatesNow(const QString &domain, qint64 remoteUserId);
    void writeItemStateNow(const QString &contentHash, const QString &domain, const QDateTime &lastChangedAt,
                           const QDateTime &lastSyncedAt, qint64 remoteUserId, const QString &scopeKey);
    // Times are kept in whole seconds.
    QCoro::Task<void> writeItemState(QString contentHash, QString domain, QDateTime lastChangedAt,
                                     QDateTime lastSyncedAt, qint64 remoteUserId, QString scopeKey);
    // A run time that does not parse reads as none.
    QCoro::Task<std::optional<QDateTime>> readRunAt(QString domain, qint64 remoteUserId);
    QCoro::Task<void> writeRunAt(QString domain, qint64 remoteUserId, QDateTime runAt);
    QCoro::Task<std::optional<QString>> readListEtag(qint64 remoteUserId, QString scopeKey);
    QCoro::Task<void> writeListEtag(QString etag, qint64 remoteUserId, QString scopeKey);
    // One transaction: item states (optional), list ETags (optional) and the
    // run time of the domain, for one user.
    QCoro::Task<void> clearDomainState(bool clearItemStates, bool clearListEtags, QString domain, qint64 remoteUserId);
    QCoro::Task<void> deleteSessionSyncCursor(qint64 remoteUserId);
    QCoro::Task<void> deleteProgressSyncCursor(qint64 remoteUserId);

    QCoro::Task<std::optional<SyncItemState>> readSyncItemState(QString domain, qint64 remoteUserId,
                                                                QString scopeKey) override;
    QCoro::Task<void> writeSyncItemState(QString contentHash, QString domain, QDateTime lastChangedAt,
                                         QDateTime lastSyncedAt, qint64 remoteUserId, QString scopeKey) override;
    // Every list ETag here is a manifest ETag: the domain is not used.
    QCoro::Task<std::optional<QString>> readSyncListEtag(QString domain, qint64 remoteUserId, QString scopeKey) override;
    QCoro::Task<void> clearSyncDomainState(QString domain, qint64 remoteUserId, bool clearItemStates = true,
                                           bool clearListEtags = true) override;

    static QString _normalizeDomain(const QString &domain);

private:
    void _upsertMetadata(const QString &domain, const QString &kind, qint64 remoteUserId, const QString &scopeKey,
                         const QString &value);
    std::optional<QString> _readMetadataValue(const QString &domain, const QString &kind, qint64 remoteUserId,
                                              const QString &scopeKey);
    void deleteCursor(qint64 remoteUserId, const QString &domain);

    AppDatabase &m_database;
};
