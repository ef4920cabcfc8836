/*
 * Gives typed access to a store of named strings: API keys, tokens, key pairs, bundle versions and
 * sync bookkeeping. Each entry's name is built by one of the static name functions, and the bulk
 * operations find entries by the same name prefixes, so the two must change together. Numbers,
 * times and small JSON records are converted to text on write; on read, content that does not
 * parse counts as absent, while failures of the store itself pass to the caller.
 * ensureReadableOrReset() probes the store and replaces it when it cannot be decrypted. The
 * coroutines take strings and times by value, because a reference could dangle once they suspend.
 */
#include "services/shell/secure_storage_service.h"

#include "core/json_depth.h"
#include "platform/device_info.h"
#include "security/pin_hasher.h"

#include <QDebug>

#include <nlohmann/json.hpp>

using ordered_json = nlohmann::ordered_json;

namespace {

// Name building and prefix scans both go through this, so "Courses " and "courses" reach the same
// entries.
QString normalizedDomain(const QString &domain)
{
    return domain.trimmed().toLower();
}

// Missing, blank, non-numeric and overflowing text all give none: " 42 " reads as 42, "12a" as
// absent.
std::optional<qint64> parseInteger(const std::optional<QString> &stored)
{
    if (!stored)
        return std::nullopt;
    const QString text = stored->trimmed();
    if (text.isEmpty())
        return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

// Blank or invalid text gives none, so callers treat a damaged time like one that was never
// written.
std::optional<QDateTime> parseIsoTime(const QString &stored)
{
    const QString text = stored.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    const QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid())
        return std::nullopt;
    return t;
}

// Converting to UTC puts a "Z" at the end, so the text names the same instant even if the
// machine's time zone changes: 10:00 at +02:00 is stored as 08:00:00.000Z.
QString isoUtc(const QDateTime &t)
{
    return t.toUTC().toString(Qt::ISODateWithMs);
}

} // namespace

SecureStorageService::SecureStorageService(std::shared_ptr<SecureStoreBackend> backend)
    : m_backend(std::move(backend))
{
}

std::unique_ptr<SecureStorageService> SecureStorageService::createDefault()
{
    return std::make_unique<SecureStorageService>(EncryptedFileStore::createDefault());
}

QString SecureStorageService::deviceHash()
{
    // Worked out on the first call and then kept for the life of the process.
    static const QString hash = DeviceInfo::current().hash();
    return hash;
}

// ---- key names ---------------------------------------------------------------

QString SecureStorageService::legacyApiKeyName() { return QStringLiteral("openai_api_key"); }

QString SecureStorageService::apiKeyName(const QString &baseUrl)
{
    return QStringLiteral("api_key_base:") + PinHasher::hash(baseUrl.trimmed().toLower());
}

QString SecureStorageService::accessTokenName() { return QStringLiteral("auth_access_token"); }
QString SecureStorageService::refreshTokenName() { return QStringLiteral("auth_refresh_token"); }

QString SecureStorageService::userPublicKeyName(qint64 remoteUserId)
{
    return QStringLiteral("user_public_key:%1").arg(remoteUserId);
}

QString SecureStorageService::userPrivateKeyName(qint64 remoteUserId)
{
    return QStringLiteral("user_private_key:%1").arg(remoteUserId);
}

QString SecureStorageService::installedCourseBundleVersionName(qint64 remoteUserId, qint64 remoteCourseId)
{
    return QStringLiteral("installed_course_bundle_version:%1:%2").arg(remoteUserId).arg(remoteCourseId);
}

QString SecureStorageService::refusedCourseBundleVersionName(qint64 remoteUserId, qint64 remoteCourseId)
{
    return QStringLiteral("refused_course_bundle_version:%1:%2").arg(remoteUserId).arg(remoteCourseId);
}

QString SecureStorageService::promptMetadataAppliedAtName(qint64 remoteUserId, qint64 remoteCourseId)
{
    return QStringLiteral("prompt_metadata_applied_at:%1:%2").arg(remoteUserId).arg(remoteCourseId);
}

// The device hash comes last so that passing an empty one yields the prefix shared by the entries
// of all devices; hasSyncRunOnThisMachine() uses it that way.
QString SecureStorageService::syncRunAtName(qint64 remoteUserId, const QString &domain, const QString &deviceHash)
{
    return QStringLiteral("sync_run_at:%1:").arg(remoteUserId) + normalizedDomain(domain) + u':' + deviceHash;
}

// The domain stays readable so clearSyncDomainState() can match it by prefix, while the scope key
// is hashed and may hold any characters, ":" included. The scope key is trimmed but keeps its
// case.
QString SecureStorageService::syncListEtagName(qint64 remoteUserId, const QString &domain, const QString &scopeKey)
{
    return QStringLiteral("sync_list_etag:%1:").arg(remoteUserId) + normalizedDomain(domain) + u':'
        + PinHasher::hash(scopeKey.trimmed());
}

// The middle segment is fixed and not taken from a caller's domain, so clearing a sync domain does
// not touch these entries.
QString SecureStorageService::syncItemStateName(qint64 remoteUserId, const QString &scopeKey)
{
    return QStringLiteral("sync_item_state:%1:enrollment_sync_teacher_upload:").arg(remoteUserId)
        + PinHasher::hash(scopeKey.trimmed());
}

QString SecureStorageService::enrollmentDeletionCursorName(qint64 remoteUserId)
{
    return QStringLiteral("enrollment_deletion_cursor:%1").arg(remoteUserId);
}

// ---- start-up check ------------------------------------------------------------

bool SecureStorageService::isDecryptFailure(const std::exception &error)
{
    // Only the store's own decryption result counts: a key service failure
    // whose text happens to look alike must never wipe the store.
    return dynamic_cast<const SecureStoreDecryptError *>(&error) != nullptr;
}

// A readable store returns at once and any failure other than decryption is rethrown, leaving the
// data where it is. After a decryption failure the unreadable store is set aside and a second read
// must succeed before m_wasReset is set.
QCoro::Task<void> SecureStorageService::ensureReadableOrReset()
{
    // Carries the error text out of the handler: co_await is not allowed inside a catch block, so
    // the reset has to run after it.
    QString original;
    try {
        co_await m_backend->readAll();
        co_return;
    } catch (const std::exception &e) {
        if (!isDecryptFailure(e))
            throw;
        original = QString::fromUtf8(e.what());
    }
    qWarning().noquote() << "Secure storage DPAPI decrypt failed. Resetting secure storage. error=" + original;
    // Kept aside rather than deleted, so the data can still be recovered.
    co_await m_backend->setAsideUnreadable();
    try {
        co_await m_backend->readAll();
        m_wasReset = true;
    } catch (const std::exception &e) {
        // Holds both messages, since the first failure would otherwise be lost behind the second.
        throw StateError(QStringLiteral("Secure storage reset verification failed after DPAPI decrypt error. original=")
                         + original + QStringLiteral(" verify=") + QString::fromUtf8(e.what()));
    }
}

// ---- API keys and tokens -------------------------------------------------------

QCoro::Task<std::optional<QString>> SecureStorageService::readApiKey()
{
    co_return co_await m_backend->read(legacyApiKeyName());
}

QCoro::Task<std::optional<QString>> SecureStorageService::readApiKeyForBaseUrl(QString baseUrl)
{
    co_return co_await m_backend->read(apiKeyName(baseUrl));
}

QCoro::Task<void> SecureStorageService::writeApiKeyForBaseUrl(QString baseUrl, QString apiKey)
{
    // Trimmed on write, so a key pasted with a line break is stored without it and reads need no
    // clean-up.
    co_await m_backend->write(apiKeyName(baseUrl), apiKey.trimmed());
}

QCoro::Task<void> SecureStorageService::deleteApiKeyForBaseUrl(QString baseUrl)
{
    co_await m_backend->remove(apiKeyName(baseUrl));
}

QCoro::Task<void> SecureStorageService::writeAuthTokens(QString accessToken, QString refreshToken)
{
    co_await m_backend->write(accessTokenName(), accessToken.trimmed());
    co_await m_backend->write(refreshTokenName(), refreshToken.trimmed());
}

QCoro::Task<std::optional<QString>> SecureStorageService::readAuthAccessToken()
{
    co_return co_await m_backend->read(accessTokenName());
}

QCoro::Task<std::optional<QString>> SecureStorageService::readAuthRefreshToken()
{
    co_return co_await m_backend->read(refreshTokenName());
}

QCoro::Task<void> SecureStorageService::deleteAuthTokens()
{
    co_await m_backend->remove(accessTokenName());
    co_await m_backend->remove(refreshTokenName());
}

// ---- key pair ------------------------------------------------------------------

QCoro::Task<void> SecureStorageService::writeUserPublicKey(qint64 remoteUserId, QString publicKey)
{
    co_await m_backend->write(userPublicKeyName(remoteUserId), publicKey.trimmed());
}

QCoro::Task<void> SecureStorageService::writeUserPrivateKey(qint64 remoteUserId, QString privateKey)
{
    co_await m_backend->write(userPrivateKeyName(remoteUserId), privateKey.trimmed());
}

QCoro::Task<std::optional<QString>> SecureStorageService::readUserPublicKey(qint64 remoteUserId)
{
    co_return co_await m_backend->read(userPublicKeyName(remoteUserId));
}

QCoro::Task<std::optional<QString>> SecureStorageService::readUserPrivateKey(qint64 remoteUserId)
{
    co_return co_await m_backend->read(userPrivateKeyName(remoteUserId));
}

// ---- bundles and prompt metadata -----------------------------------------------

QCoro::Task<void> SecureStorageService::writeInstalledCourseBundleVersion(qint64 remoteCourseId, qint64 remoteUserId,
                                                                          qint64 bundleVersionId)
{
    // The public methods take the course id first and the name functions take the user id first.
    // Both are qint64, so a swap compiles and silently addresses another entry.
    co_await m_backend->write(installedCourseBundleVersionName(remoteUserId, remoteCourseId),
                              QString::number(bundleVersionId));
}

QCoro::Task<std::optional<qint64>> SecureStorageService::readInstalledCourseBundleVersion(qint64 remoteCourseId,
                                                                                          qint64 remoteUserId)
{
    // Damaged text gives none, the same answer as when no version was ever recorded.
    co_return parseInteger(co_await m_backend->read(installedCourseBundleVersionName(remoteUserId, remoteCourseId)));
}

QCoro::Task<void> SecureStorageService::writeRefusedCourseBundleVersion(qint64 remoteCourseId, qint64 remoteUserId,
                                                                        qint64 bundleVersionId, QString message)
{
    constexpr qsizetype kMaxMessage = 500;
    // Bounds the size of the entry: a message of 600 characters is stored as its first 500 plus
    // "...", 503 in all, while one of exactly 500 stays whole.
    if (message.size() > kMaxMessage)
        message = message.left(kMaxMessage) + QStringLiteral("...");
    ordered_json value;
    value["bundle_version_id"] = bundleVersionId;
    value["message"] = message.toStdString();
    co_await m_backend->write(refusedCourseBundleVersionName(remoteUserId, remoteCourseId),
                              QString::fromStdString(value.dump()));
}

QCoro::Task<std::optional<RefusedBundleVersion>> SecureStorageService::readRefusedCourseBundleVersion(
    qint64 remoteCourseId, qint64 remoteUserId)
{
    const auto stored = co_await m_backend->read(refusedCourseBundleVersionName(remoteUserId, remoteCourseId));
    if (!stored)
        co_return std::nullopt;
    // Bad content counts as no entry: the version is tried again.
    const auto doc = ordered_json::parse(stored->toStdString(), nullptr, false);
    // With exceptions turned off, a parse failure yields a discarded value, which is not an
    // object. This one test therefore covers both broken JSON and JSON of another shape.
    if (!doc.is_object())
        co_return std::nullopt;
    const auto id = doc.find("bundle_version_id");
    const auto message = doc.find("message");
    // The types are checked before get(), which would throw on a mismatch, and nothing here
    // catches that.
    if (id == doc.end() || !id->is_number_integer() || message == doc.end() || !message->is_string())
        co_return std::nullopt;
    co_return RefusedBundleVersion{id->get<qint64>(), QString::fromStdString(message->get<std::string>())};
}

QCoro::Task<void> SecureStorageService::forgetRefusedCourseBundleVersion(qint64 remoteCourseId, qint64 remoteUserId)
{
    const QString name = refusedCourseBundleVersionName(remoteUserId, remoteCourseId);
    // Tests that the entry exists, not what it holds, so an entry with empty content is removed
    // too.
    if (co_await m_backend->read(name))
        co_await m_backend->remove(name);
}

QCoro::Task<void> SecureStorageService::forgetRefusedCourseBundleVersions(qint64 remoteUserId)
{
    // The closing ":" matters: without it the prefix for user 1 would also match the entries of
    // user 12.
    const QString prefix = QStringLiteral("refused_course_bundle_version:%1:").arg(remoteUserId);
    const auto entries = co_await m_backend->readAll();
    // keys() returns a separate list and the removals go to the backend, so the loop is not
    // disturbed by them.
    for (const QString &key : entries.keys())
        if (key.startsWith(prefix))
            co_await m_backend->remove(key);
}

QCoro::Task<void> SecureStorageService::writePromptMetadataAppliedAt(QDateTime appliedAt, qint64 remoteCourseId,
                                                                     qint64 remoteUserId)
{
    // Milliseconds since the epoch carry no time zone, so the same instant comes back whatever
    // zone the given time was in.
    co_await m_backend->write(promptMetadataAppliedAtName(remoteUserId, remoteCourseId),
                              QString::number(appliedAt.toMSecsSinceEpoch()));
}

QCoro::Task<std::optional<QDateTime>> SecureStorageService::readPromptMetadataAppliedAt(qint64 remoteCourseId,
                                                                                        qint64 remoteUserId)
{
    const auto ms = parseInteger(co_await m_backend->read(promptMetadataAppliedAtName(remoteUserId, remoteCourseId)));
    // Zero and negative values count as no entry, so a time at or before the start of 1970 does
    // not read back.
    if (!ms || *ms <= 0)
        co_return std::nullopt;
    co_return QDateTime::fromMSecsSinceEpoch(*ms);
}

// ---- enrolment sync bookkeeping ------------------------------------------------

QCoro::Task<void> SecureStorageService::writeSyncRunAt(QString domain, qint64 remoteUserId, QDateTime runAt)
{
    // The name includes this device's hash, so runs under different hashes are recorded side by
    // side.
    co_await m_backend->write(syncRunAtName(remoteUserId, domain, deviceHash()), isoUtc(runAt));
}

QCoro::Task<std::optional<QDateTime>> SecureStorageService::readSyncRunAt(QString domain, qint64 remoteUserId)
{
    const auto stored = co_await m_backend->read(syncRunAtName(remoteUserId, domain, deviceHash()));
    if (!stored)
        co_return std::nullopt;
    co_return parseIsoTime(*stored);
}

// Matches the domain's entries whatever device hash they end in, so a run recorded under an
// earlier hash still counts. For user 7 and domain "courses" the prefix is
// "sync_run_at:7:courses:". An entry whose time does not parse is passed over.
QCoro::Task<bool> SecureStorageService::hasSyncRunOnThisMachine(QString domain, qint64 remoteUserId)
{
    const QString prefix = syncRunAtName(remoteUserId, domain, QString());
    const auto entries = co_await m_backend->readAll();
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it.key().startsWith(prefix) && parseIsoTime(it.value()))
            co_return true;
    co_return false;
}

QCoro::Task<void> SecureStorageService::writeSyncListEtag(QString domain, QString etag, qint64 remoteUserId,
                                                          QString scopeKey)
{
    co_await m_backend->write(syncListEtagName(remoteUserId, domain, scopeKey), etag.trimmed());
}

QCoro::Task<std::optional<QString>> SecureStorageService::readSyncListEtag(QString domain, qint64 remoteUserId,
                                                                          QString scopeKey)
{
    co_return co_await m_backend->read(syncListEtagName(remoteUserId, domain, scopeKey));
}

QCoro::Task<void> SecureStorageService::writeEnrollmentDeletionCursor(qint64 remoteUserId, qint64 cursor)
{
    co_await m_backend->write(enrollmentDeletionCursorName(remoteUserId), QString::number(cursor));
}

QCoro::Task<std::optional<qint64>> SecureStorageService::readEnrollmentDeletionCursor(qint64 remoteUserId)
{
    // A damaged cursor reads as none, like one that was never stored.
    co_return parseInteger(co_await m_backend->read(enrollmentDeletionCursorName(remoteUserId)));
}

QCoro::Task<void> SecureStorageService::writeSyncItemState(QString contentHash, QDateTime lastChangedAt,
                                                           QDateTime lastSyncedAt, qint64 remoteUserId,
                                                           QString scopeKey)
{
    // The hash and both times share one entry and one write, so a reader does not meet a new hash
    // beside old times.
    ordered_json value;
    value["hash"] = contentHash.trimmed().toStdString();
    value["last_changed_at"] = isoUtc(lastChangedAt).toStdString();
    value["last_synced_at"] = isoUtc(lastSyncedAt).toStdString();
    co_await m_backend->write(syncItemStateName(remoteUserId, scopeKey), QString::fromStdString(value.dump()));
}

QCoro::Task<std::optional<SyncItemState>> SecureStorageService::readSyncItemState(qint64 remoteUserId,
                                                                                 QString scopeKey)
{
    // Read outside the try block, so a failing store reaches the caller and is not mistaken for an
    // absent state.
    const auto stored = co_await m_backend->read(syncItemStateName(remoteUserId, scopeKey));
    if (!stored || stored->trimmed().isEmpty())
        co_return std::nullopt;
    try {
        const auto doc = JsonDepth::parse<ordered_json>(stored->toStdString());
        if (!doc.is_object())
            co_return std::nullopt;
        // A missing key and a JSON null both give none. A number or other type makes get() throw,
        // which the handler below turns into an absent state.
        auto text = [&doc](const char *key) -> std::optional<QString> {
            const auto it = doc.find(key);
            if (it == doc.end() || it->is_null())
                return std::nullopt;
            // A value of another type is bad content: the state is absent.
            return QString::fromStdString(it->get<std::string>()).trimmed();
        };
        const QString hash = text("hash").value_or(QString());
        const auto changed = text("last_changed_at");
        const auto synced = text("last_synced_at");
        // The state is all or nothing: a blank hash or a missing time discards the whole record,
        // and so does a time that fails to parse below.
        if (hash.isEmpty() || !changed || !synced)
            co_return std::nullopt;
        const auto changedAt = parseIsoTime(*changed);
        const auto syncedAt = parseIsoTime(*synced);
        if (!changedAt || !syncedAt)
            co_return std::nullopt;
        co_return SyncItemState{hash, *changedAt, *syncedAt};
    } catch (const nlohmann::json::exception &) {
        // Covers both syntax errors from parsing and type errors from get(); exceptions from
        // outside the JSON library still pass.
        co_return std::nullopt;
    }
}

// Removes the run times of one domain for all device hashes, and its list etags only when asked.
// Item states and the deletion cursor have other prefixes and stay.
QCoro::Task<void> SecureStorageService::clearSyncDomainState(QString domain, qint64 remoteUserId,
                                                             bool clearListEtags)
{
    const QString d = normalizedDomain(domain);
    // Both prefixes repeat the formats of syncRunAtName() and syncListEtagName() and must follow
    // any change there. The ":" after the domain keeps "course" from matching "courses".
    const QString runPrefix = QStringLiteral("sync_run_at:%1:").arg(remoteUserId) + d + u':';
    const QString etagPrefix = QStringLiteral("sync_list_etag:%1:").arg(remoteUserId) + d + u':';
    const auto entries = co_await m_backend->readAll();
    for (const QString &key : entries.keys()) {
        if (key.startsWith(runPrefix) || (clearListEtags && key.startsWith(etagPrefix)))
            co_await m_backend->remove(key);
    }
}
