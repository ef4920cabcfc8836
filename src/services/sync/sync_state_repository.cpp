/*
 * Stores sync bookkeeping in two tables: one row per synced item with its content hash and times,
 * and metadata rows holding one text value per user, kind, domain and scope key. Reads and writes
 * reduce domain and scope key to the same form, so a value is found again despite differences in
 * outer blanks or domain case. The coroutine methods wait on nothing but each other: the database
 * work happens in plain calls beneath them. The interface overrides forward to the class's own
 * methods, so both sets of calls see the same rows.
 */
#include "services/sync/sync_state_repository.h"

#include "db/app_database.h"
#include "db/db_time.h"

namespace {
// Scope key for values that exist once per user and domain, such as the run time.
const QString kDefaultScope = QStringLiteral("__default__");
const QString kRunAt = QStringLiteral("run_at");
const QString kListEtag = QStringLiteral("list_etag");
const QString kCursor = QStringLiteral("cursor");
// List ETags are written and read under this one domain, so for a given user only the scope key
// tells them apart.
const QString kManifestDomain = QStringLiteral("download_manifest");

// Every downloaded or uploaded item writes its state: a statement of its own,
// bound by type, that leaves the key columns (and their index) alone when the
// row is there.
const QString kWriteItemStateSql = QStringLiteral(
    "INSERT INTO \"sync_item_states\" (\"remote_user_id\", \"domain\", \"scope_key\", \"content_hash\", "
    "\"last_changed_at\", \"last_synced_at\") VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (\"remote_user_id\", \"domain\", \"scope_key\") DO UPDATE SET "
    "\"content_hash\" = excluded.\"content_hash\", \"last_changed_at\" = excluded.\"last_changed_at\", "
    "\"last_synced_at\" = excluded.\"last_synced_at\"");
} // namespace

// Keeps a reference only, so the database must outlive this object.
DatabaseSyncStateRepository::DatabaseSyncStateRepository(AppDatabase &database) : m_database(database) {}

// " Sessions " and "sessions" both become "sessions". Stored key columns hold this form, so
// changing the rule would leave existing rows out of reach.
QString DatabaseSyncStateRepository::_normalizeDomain(const QString &domain) { return domain.trimmed().toLower(); }

// The value is stored as given; only the key parts are normalised. Callers that want a trimmed
// value trim it first, as writeListEtag does.
void DatabaseSyncStateRepository::_upsertMetadata(const QString &domain, const QString &kind, qint64 remoteUserId,
                                                  const QString &scopeKey, const QString &value)
{
    SyncMetadataEntriesCompanion row =
        SyncMetadataEntriesCompanion::insert(remoteUserId, kind, _normalizeDomain(domain), scopeKey.trimmed(), value);
    // Set explicitly so that an update of an existing row renews it too.
    row.updatedAt = QDateTime::currentDateTimeUtc();
    // A second write under the same key replaces the value instead of failing on the duplicate.
    m_database.insert(row, InsertMode::OrUpdate);
}

// Uses the same four key parts as _upsertMetadata, normalised the same way; the two must change
// together.
std::optional<QString> DatabaseSyncStateRepository::_readMetadataValue(const QString &domain, const QString &kind,
                                                                       qint64 remoteUserId, const QString &scopeKey)
{
    const auto row = m_database.selectSingleRow<SyncMetadataEntry>(
        QStringLiteral("remote_user_id = ? AND kind = ? AND domain = ? AND scope_key = ?"),
        {remoteUserId, kind, _normalizeDomain(domain), scopeKey.trimmed()});
    if (!row)
        return std::nullopt;
    // A blank value reads as none, so storing an empty text has the same effect for readers as
    // having no row.
    const QString value = row->value.trimmed();
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

std::optional<SyncItemState> DatabaseSyncStateRepository::readItemStateNow(const QString &domain, qint64 remoteUserId,
                                                                       const QString &scopeKey)
{
    // Read once for each row of a download: bound by type, read in place.
    std::optional<SyncItemStateRow> row = m_database.selectSingleRowBound<SyncItemStateRow>(
        QStringLiteral("remote_user_id = ? AND domain = ? AND scope_key = ?"),
        {remoteUserId, _normalizeDomain(domain), scopeKey.trimmed()});
    if (!row)
        return std::nullopt;
    // The row is a local copy that is not used again, so its hash can be moved out.
    return SyncItemState{std::move(row->contentHash), row->lastChangedAt, row->lastSyncedAt};
}

QHash<QString, SyncItemState> DatabaseSyncStateRepository::readItemStatesNow(const QString &domain,
                                                                            qint64 remoteUserId)
{
    // Stays empty when the user has no rows in the domain. Keys are trimmed, so callers must look
    // up with trimmed scope keys.
    QHash<QString, SyncItemState> out;
    for (const SyncItemStateRow &row : m_database.selectRows<SyncItemStateRow>(
             QStringLiteral("remote_user_id = ? AND domain = ?"), {remoteUserId, _normalizeDomain(domain)}))
        out.insert(row.scopeKey.trimmed(), SyncItemState{row.contentHash, row.lastChangedAt, row.lastSyncedAt});
    return out;
}

// The parameter order differs from the column order, and three of the parameters are strings:
// swapping two of them still compiles but files the state under the wrong key.
void DatabaseSyncStateRepository::writeItemStateNow(const QString &contentHash, const QString &domain,
                                                    const QDateTime &lastChangedAt, const QDateTime &lastSyncedAt,
                                                    qint64 remoteUserId, const QString &scopeKey)
{
    // The six values must follow the placeholders of kWriteItemStateSql: user, domain, scope key,
    // hash, changed, synced. An existing row has its hash and both times replaced, even if the new
    // times are older.
    m_database.executeBound(kWriteItemStateSql,
                            {remoteUserId, _normalizeDomain(domain), scopeKey.trimmed(), contentHash.trimmed(),
                             lastChangedAt, lastSyncedAt},
                            SyncItemStateRow::table().name);
}

// Strings are taken by value so that the coroutine owns them for as long as it lives.
QCoro::Task<std::optional<SyncItemState>> DatabaseSyncStateRepository::readItemState(QString domain,
                                                                                     qint64 remoteUserId,
                                                                                     QString scopeKey)
{
    co_return readItemStateNow(domain, remoteUserId, scopeKey);
}

QCoro::Task<void> DatabaseSyncStateRepository::writeItemState(QString contentHash, QString domain,
                                                              QDateTime lastChangedAt, QDateTime lastSyncedAt,
                                                              qint64 remoteUserId, QString scopeKey)
{
    // Runs as a single statement; code already inside a transaction can call the plain version
    // directly.
    writeItemStateNow(contentHash, domain, lastChangedAt, lastSyncedAt, remoteUserId, scopeKey);
    co_return;
}

QCoro::Task<std::optional<QDateTime>> DatabaseSyncStateRepository::readRunAt(QString domain, qint64 remoteUserId)
{
    // No row and a blank value both arrive here as none, meaning no recorded run.
    const std::optional<QString> value = _readMetadataValue(domain, kRunAt, remoteUserId, kDefaultScope);
    if (!value)
        co_return std::nullopt;
    const std::optional<QDateTime> parsed = dbtime::parseIsoDateTime(*value);
    if (!parsed)
        co_return std::nullopt;
    // Returned in UTC, matching how writeRunAt stores it, so callers need no conversion before
    // comparing.
    co_return parsed->toUTC();
}

QCoro::Task<void> DatabaseSyncStateRepository::writeRunAt(QString domain, qint64 remoteUserId, QDateTime runAt)
{
    // Converted before formatting: a run at 10:00 in a zone two hours ahead is stored as 08:00
    // with a trailing "Z", so a later change of the machine's time zone does not shift it.
    _upsertMetadata(domain, kRunAt, remoteUserId, kDefaultScope, runAt.toUTC().toString(Qt::ISODateWithMs));
    co_return;
}

QCoro::Task<std::optional<QString>> DatabaseSyncStateRepository::readListEtag(qint64 remoteUserId, QString scopeKey)
{
    co_return _readMetadataValue(kManifestDomain, kListEtag, remoteUserId, scopeKey);
}

QCoro::Task<void> DatabaseSyncStateRepository::writeListEtag(QString etag, qint64 remoteUserId, QString scopeKey)
{
    // Trimmed because the reader compares nothing and only hands the text back. An empty ETag
    // therefore reads as none later.
    _upsertMetadata(kManifestDomain, kListEtag, remoteUserId, scopeKey, etag.trimmed());
    co_return;
}

QCoro::Task<void> DatabaseSyncStateRepository::clearDomainState(bool clearItemStates, bool clearListEtags,
                                                                QString domain, qint64 remoteUserId)
{
    // Normalised once, since the deletes below compare against stored keys directly and do not
    // normalise for themselves.
    const QString normalized = _normalizeDomain(domain);
    // Grouped so that readers never find the item states gone while the old run time still stands.
    m_database.transaction([&] {
        if (clearItemStates)
            m_database.deleteWhere<SyncItemStateRow>(QStringLiteral("remote_user_id = ? AND domain = ?"),
                                                     {remoteUserId, normalized});
        if (clearListEtags)
            m_database.deleteWhere<SyncMetadataEntry>(QStringLiteral("remote_user_id = ? AND kind = ? AND domain = ?"),
                                                      {remoteUserId, kListEtag, normalized});
        // Not tied to either flag: even with both false, the domain's run time is forgotten.
        m_database.deleteWhere<SyncMetadataEntry>(QStringLiteral("remote_user_id = ? AND kind = ? AND domain = ?"),
                                                  {remoteUserId, kRunAt, normalized});
    });
    co_return;
}

// The domain is compared exactly as passed, so callers must give it already trimmed and in lower
// case, as both callers below do. Deleting a cursor that does not exist changes nothing.
void DatabaseSyncStateRepository::deleteCursor(qint64 remoteUserId, const QString &domain)
{
    m_database.deleteWhere<SyncMetadataEntry>(
        QStringLiteral("remote_user_id = ? AND kind = ? AND domain = ? AND scope_key = ?"),
        {remoteUserId, kCursor, domain, kDefaultScope});
}

QCoro::Task<void> DatabaseSyncStateRepository::deleteSessionSyncCursor(qint64 remoteUserId)
{
    // The cursor's own domain name, separate from the domain under which item states are kept;
    // clearDomainState does not remove rows of the cursor kind.
    deleteCursor(remoteUserId, QStringLiteral("session_sync_cursor"));
    co_return;
}

QCoro::Task<void> DatabaseSyncStateRepository::deleteProgressSyncCursor(qint64 remoteUserId)
{
    // Must differ from the session cursor's domain, because user, kind and scope key are the same
    // for both.
    deleteCursor(remoteUserId, QStringLiteral("progress_sync_cursor"));
    co_return;
}

QCoro::Task<std::optional<SyncItemState>> DatabaseSyncStateRepository::readSyncItemState(QString domain,
                                                                                         qint64 remoteUserId,
                                                                                         QString scopeKey)
{
    // The strings belong to this coroutine and are not used again, so they can be moved on.
    co_return co_await readItemState(std::move(domain), remoteUserId, std::move(scopeKey));
}

QCoro::Task<void> DatabaseSyncStateRepository::writeSyncItemState(QString contentHash, QString domain,
                                                                  QDateTime lastChangedAt, QDateTime lastSyncedAt,
                                                                  qint64 remoteUserId, QString scopeKey)
{
    // Awaited rather than merely started, so that a failed write reaches the caller as an
    // exception.
    co_await writeItemState(std::move(contentHash), std::move(domain), std::move(lastChangedAt),
                            std::move(lastSyncedAt), remoteUserId, std::move(scopeKey));
}

QCoro::Task<std::optional<QString>> DatabaseSyncStateRepository::readSyncListEtag(QString domain, qint64 remoteUserId,
                                                                                  QString scopeKey)
{
    Q_UNUSED(domain);
    // Two lists of one user need different scope keys, since naming different domains does not
    // separate their ETags.
    co_return co_await readListEtag(remoteUserId, std::move(scopeKey));
}

QCoro::Task<void> DatabaseSyncStateRepository::clearSyncDomainState(QString domain, qint64 remoteUserId,
                                                                    bool clearItemStates, bool clearListEtags)
{
    // The flags come first here but last in the interface. Both are plain booleans, so swapping
    // them would compile and clear the wrong kind of state.
    co_await clearDomainState(clearItemStates, clearListEtags, std::move(domain), remoteUserId);
}
