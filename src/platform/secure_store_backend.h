#pragma once

#include "services/errors.h"

#include <QByteArray>
#include <QCoroTask>
#include <QMap>
#include <QString>

#include <memory>
#include <optional>

// The store exists but cannot be decrypted with the key at hand (another
// user's or machine's store, a lost key, a damaged file).
class SecureStoreDecryptError : public AppException {
public:
    using AppException::AppException;
};

// The OS-protected key-value store for short secrets.
class SecureStoreBackend {
public:
    virtual ~SecureStoreBackend() = default;
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;
    virtual QCoro::Task<QMap<QString, QString>> readAll() = 0;
    virtual QCoro::Task<void> deleteAll() = 0;
};

// Supplies the 32-byte key that protects the store file.
class SecureStoreKeyHolder {
public:
    virtual ~SecureStoreKeyHolder() = default;
    virtual QCoro::Task<QByteArray> loadOrCreateKey() = 0;
};

// A key kept in a file that only its owner may read; used where no OS key
// service answers.
class OwnerOnlyKeyFile : public SecureStoreKeyHolder {
public:
    explicit OwnerOnlyKeyFile(QString path);
    QCoro::Task<QByteArray> loadOrCreateKey() override;
    QByteArray loadOrCreateKeyNow();
    QString path() const { return m_path; }

private:
    QString m_path;
};

// The key held by the OS key service (QtKeychain: Secret Service, Windows
// credential store). A key file that already exists wins, since it holds the
// key the store was written with; when the service does not answer, the key
// goes to such a file and a console line says so.
class KeychainKeyHolder : public SecureStoreKeyHolder {
public:
    // `storeFile` is the store this key opens: while it exists under a key
    // the OS holds, an unclear key service failure must not replace that key.
    KeychainKeyHolder(QString service, QString fallbackKeyFile, QString storeFile = QString());
    QCoro::Task<QByteArray> loadOrCreateKey() override;

private:
    QByteArray useFallback(const QString &why);

    QString m_service;
    OwnerOnlyKeyFile m_fallback;
    QString m_storeFile;
};

// All entries in one file, AES-256-GCM encrypted as a JSON object. Every write
// replaces the whole file atomically.
class EncryptedFileStore : public SecureStoreBackend {
public:
    EncryptedFileStore(QString filePath, std::shared_ptr<SecureStoreKeyHolder> keys);

    // "secure_store.bin" in the application's data folder, its key from the
    // OS key service or the owner-only file beside it.
    static std::shared_ptr<EncryptedFileStore> createDefault();

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    QCoro::Task<QMap<QString, QString>> readAll() override;
    QCoro::Task<void> deleteAll() override;

    QString filePath() const { return m_path; }

private:
    QCoro::Task<QByteArray> key();
    QMap<QString, QString> decode(const QByteArray &key, const QByteArray &file) const;
    QByteArray encode(const QByteArray &key, const QMap<QString, QString> &entries) const;
    void save(const QByteArray &key, const QMap<QString, QString> &entries);

    QString m_path;
    std::shared_ptr<SecureStoreKeyHolder> m_keys;
    QByteArray m_key;
};

// Writes bytes to a temporary file beside `path` and renames it over `path`,
// so a crash leaves either the old or the new content. With ownerOnly the
// temporary file is created readable by its owner only.
void writeFileAtomically(const QString &path, const QByteArray &bytes, bool ownerOnly);
