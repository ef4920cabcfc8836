/*
 * Backs tests of the encrypted store with keys held in memory instead of the real OS key service,
 * and with a store file in a temporary folder. Both fakes count a call before they decide whether
 * it fails, so tests can check attempts as well as results.
 */
#include "support/fake_key_holder.h"

#include <QRandomGenerator>

namespace {
QByteArray randomKey()
{
    QByteArray key(32, Qt::Uninitialized);
    // bounded(256) excludes its upper end, so each byte gets a value from 0 to 255 and none stays
    // uninitialized.
    for (char &c : key)
        c = char(QRandomGenerator::global()->bounded(256));
    return key;
}
} // namespace

FakeKeyHolder::FakeKeyHolder() : key(randomKey()) {}

FakeKeyHolder::FakeKeyHolder(QByteArray k) : key(std::move(k)) {}

QCoro::Task<QByteArray> FakeKeyHolder::loadOrCreateKey()
{
    ++calls;
    if (failure)
        throw AppException(*failure);
    co_return QByteArray(key); // a copy: co_return would move the member out
}

TempSecureStorage::TempSecureStorage()
{
    reopen(keys);
}

QString TempSecureStorage::storePath() const
{
    return dir.filePath(QStringLiteral("secure_store.bin"));
}

// newKeys goes to the store only; the keys member still points to the first holder after a swap.
void TempSecureStorage::reopen(std::shared_ptr<SecureStoreKeyHolder> newKeys)
{
    // The service goes first, so none is left over the old store while that is replaced.
    service.reset();
    store = std::make_shared<EncryptedFileStore>(storePath(), std::move(newKeys));
    service = std::make_unique<SecureStorageService>(store);
}

QCoro::Task<OsKeyService::Answer> FakeOsKeyService::readEntry(QString entry)
{
    ++reads;
    if (failWith)
        co_return Answer{*failWith, QByteArray(), QStringLiteral("planted key service failure")};
    const auto it = entries.constFind(entry);
    if (it == entries.constEnd())
        co_return Answer{Status::EntryNotFound, QByteArray(), QStringLiteral("Entry not found")};
    co_return Answer{Status::Ok, it.value(), QString()};
}

QCoro::Task<OsKeyService::Answer> FakeOsKeyService::writeEntry(QString entry, QByteArray data)
{
    ++writes;
    // A planted failure returns before the insert, so entries stays as it was.
    if (failWith)
        co_return Answer{*failWith, QByteArray(), QStringLiteral("planted key service failure")};
    entries.insert(entry, data);
    co_return Answer{Status::Ok, QByteArray(), QString()};
}
