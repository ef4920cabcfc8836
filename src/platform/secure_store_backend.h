#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>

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
    // Clears a store that cannot be decrypted. By default it deletes all; a
    // store that can keep the unreadable data aside for recovery does so.
    virtual QCoro::Task<void> setAsideUnreadable();
};

// Where the key of a store file lives; the store's header records it.
enum class StoreKeySource { KeyService, KeyFile };

// Supplies the 32-byte key that protects the store file.
class SecureStoreKeyHolder {
public:
    virtual ~SecureStoreKeyHolder() = default;
    virtual QCoro::Task<QByteArray> loadOrCreateKey() = 0;
    // Where the key last handed out lives.
    virtual StoreKeySource keySource() const { return StoreKeySource::KeyService; }
    // Renames the holder's own files to "<name><suffix>" along with an
    // unreadable store, so both can still be recovered.
    virtual void setAside(const QString &suffix) { Q_UNUSED(suffix); }
};

// A key kept in a file that only its owner may read; used where no OS key
// service answers.
class OwnerOnlyKeyFile : public SecureStoreKeyHolder {
public:
    explicit OwnerOnlyKeyFile(QString path);
    QCoro::Task<QByteArray> loadOrCreateKey() override;
    StoreKeySource keySource() const override { return StoreKeySource::KeyFile; }
    void setAside(const QString &suffix) override;
    QByteArray loadOrCreateKeyNow();
    // The key in the file, or nothing when the file is missing or damaged.
    std::optional<QByteArray> loadExisting() const;
    QString path() const { return m_path; }

private:
    QString m_path;
};

// The OS key service as the key holder sees it: QtKeychain (Secret Service,
// Windows credential store) here, a stand-in in tests.
class OsKeyService {
public:
    enum class Status {
        Ok,
        EntryNotFound,
        CouldNotDeleteEntry,
        AccessDeniedByUser,
        AccessDenied,
        NoBackendAvailable,
        NotImplemented,
        OtherError,
    };
    struct Answer {
        Status status = Status::Ok;
        QByteArray data;
        QString message;
    };
    virtual ~OsKeyService() = default;
    virtual QCoro::Task<Answer> readEntry(QString entry) = 0;
    virtual QCoro::Task<Answer> writeEntry(QString entry, QByteArray data) = 0;
};

// The OS key service through QtKeychain under one service name.
class QtKeychainService : public OsKeyService {
public:
    explicit QtKeychainService(QString service);
    QCoro::Task<Answer> readEntry(QString entry) override;
    QCoro::Task<Answer> writeEntry(QString entry, QByteArray data) override;

private:
    QString m_service;
};

// The key held by the OS key service, or in an owner-only key file beside the
// store where no key service answers (with a console line). An existing store
// is opened only with the key its header names: a store whose key the key
// service holds is never given a new key because the service failed.
class KeychainKeyHolder : public SecureStoreKeyHolder {
public:
    // `storeFile` is the store this key opens.
    KeychainKeyHolder(QString service, QString fallbackKeyFile, QString storeFile = QString());
    KeychainKeyHolder(std::shared_ptr<OsKeyService> keyService, QString fallbackKeyFile, QString storeFile);
    QCoro::Task<QByteArray> loadOrCreateKey() override;
    StoreKeySource keySource() const override { return m_source; }
    void setAside(const QString &suffix) override;

private:
    QByteArray useFallback(const QString &why);

    std::shared_ptr<OsKeyService> m_keyService;
    OwnerOnlyKeyFile m_fallback;
    QString m_storeFile;
    StoreKeySource m_source = StoreKeySource::KeyService;
};

// All entries in one file, AES-256-GCM encrypted as a JSON object. Every write
// replaces the whole file atomically.
class EncryptedFileStore : public SecureStoreBackend {
public:
    EncryptedFileStore(QString filePath, std::shared_ptr<SecureStoreKeyHolder> keys);

    // "secure_store.bin" in the application's data folder, its key from the
    // OS key service or the owner-only file beside it.
    static std::shared_ptr<EncryptedFileStore> createDefault();
    // The files createDefault's store writes: the store and its key file.
    static QStringList defaultFiles();

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    QCoro::Task<QMap<QString, QString>> readAll() override;
    QCoro::Task<void> deleteAll() override;
    // Renames the file (and its key file) to "<name>.unreadable-<UTC time>".
    QCoro::Task<void> setAsideUnreadable() override;

    QString filePath() const { return m_path; }

    // Where the key of the store at `storeFile` lives, by its header; nothing
    // when there is no store. A store without that record (written before
    // it existed) is taken as the key service's unless `keyFile` exists.
    static std::optional<StoreKeySource> recordedKeySource(const QString &storeFile, const QString &keyFile);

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

// The temporary files writeFileAtomically left beside `path` when the program
// ended between creating and renaming one ("<name>.tmp-" and 12 hex digits).
QStringList unfinishedAtomicWrites(const QString &path);
