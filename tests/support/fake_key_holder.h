#pragma once

#include "platform/secure_store_backend.h"
#include "services/shell/secure_storage_service.h"

#include <QTemporaryDir>

#include <memory>
#include <optional>

// Stands in for the OS key service: hands out a key kept in memory. Tests
// swap the key to play another user or a lost key, or make it fail.
class FakeKeyHolder : public SecureStoreKeyHolder {
public:
    FakeKeyHolder();
    explicit FakeKeyHolder(QByteArray key);

    QCoro::Task<QByteArray> loadOrCreateKey() override;

    QByteArray key;
    std::optional<QString> failure; // thrown as AppException when set
    int calls = 0;
};

// Stands in for the OS key service behind KeychainKeyHolder: entries kept in
// memory; with `failWith` set every call answers with that status.
class FakeOsKeyService : public OsKeyService {
public:
    QCoro::Task<Answer> readEntry(QString entry) override;
    QCoro::Task<Answer> writeEntry(QString entry, QByteArray data) override;

    QMap<QString, QByteArray> entries;
    std::optional<Status> failWith;
    int reads = 0;
    int writes = 0;
};

// A real encrypted store file in a temporary folder, with its key from a
// FakeKeyHolder, and the service over it.
struct TempSecureStorage {
    QTemporaryDir dir;
    std::shared_ptr<FakeKeyHolder> keys = std::make_shared<FakeKeyHolder>();
    std::shared_ptr<EncryptedFileStore> store;
    std::unique_ptr<SecureStorageService> service;

    TempSecureStorage();
    QString storePath() const;
    // A new store object and service over the same file, with the given keys.
    void reopen(std::shared_ptr<SecureStoreKeyHolder> newKeys);
};
