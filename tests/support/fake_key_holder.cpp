#include "support/fake_key_holder.h"

#include <QRandomGenerator>

namespace {
QByteArray randomKey()
{
    QByteArray key(32, Qt::Uninitialized);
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

void TempSecureStorage::reopen(std::shared_ptr<SecureStoreKeyHolder> newKeys)
{
    service.reset();
    store = std::make_shared<EncryptedFileStore>(storePath(), std::move(newKeys));
    service = std::make_unique<SecureStorageService>(store);
}
