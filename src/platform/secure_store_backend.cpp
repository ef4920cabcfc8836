#include "platform/secure_store_backend.h"

#include <QCoroSignal>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <qt6keychain/keychain.h>

#include <filesystem>
#include <memory>
#include <system_error>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

constexpr int kKeyBytes = 32;
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
const QByteArray kMagic("BLSS1");
constexpr auto kKeychainEntry = "secure_store_key";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

QByteArray randomBytes(int count)
{
    QByteArray out(count, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), count) != 1)
        throw AppException(QStringLiteral("The secure random source failed."));
    return out;
}

const unsigned char *u(const QByteArray &b) { return reinterpret_cast<const unsigned char *>(b.constData()); }
unsigned char *u(QByteArray &b) { return reinterpret_cast<unsigned char *>(b.data()); }

} // namespace

void writeFileAtomically(const QString &path, const QByteArray &bytes, bool ownerOnly)
{
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        throw AppException(QStringLiteral("Cannot create the folder of ") + path);
    const QString temp = path + QStringLiteral(".tmp-") + QString::fromLatin1(randomBytes(6).toHex());
    QFile file(temp);
    const QFileDevice::Permissions perms = ownerOnly
        ? (QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        : (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    // Created with its final permissions: never readable by others, not even briefly.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, perms))
        throw AppException(QStringLiteral("Cannot write ") + temp + QStringLiteral(": ") + file.errorString());
    const bool written = file.write(bytes) == bytes.size() && file.flush();
#ifdef Q_OS_UNIX
    const bool synced = written && ::fsync(file.handle()) == 0;
#else
    const bool synced = written;
#endif
    file.close();
    if (!synced) {
        QFile::remove(temp);
        throw AppException(QStringLiteral("Cannot write ") + temp);
    }
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(temp.toStdU16String()),
                            std::filesystem::path(path.toStdU16String()), ec);
    if (ec) {
        QFile::remove(temp);
        throw AppException(QStringLiteral("Cannot replace ") + path + QStringLiteral(": ")
                           + QString::fromStdString(ec.message()));
    }
}

// ---- OwnerOnlyKeyFile -------------------------------------------------------

OwnerOnlyKeyFile::OwnerOnlyKeyFile(QString path)
    : m_path(std::move(path))
{
}

QCoro::Task<QByteArray> OwnerOnlyKeyFile::loadOrCreateKey()
{
    co_return loadOrCreateKeyNow();
}

QByteArray OwnerOnlyKeyFile::loadOrCreateKeyNow()
{
    QFile file(m_path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly))
            throw AppException(QStringLiteral("Cannot read the secure store key file: ") + file.errorString());
        const QByteArray key = file.readAll();
        if (key.size() == kKeyBytes)
            return key;
        // A damaged key cannot open the store anyway; a new one lets start-up
        // see the store as undecryptable and reset it.
        qWarning().noquote() << "Secure store key file is damaged; a new key replaces it:" << m_path;
    }
    const QByteArray key = randomBytes(kKeyBytes);
    writeFileAtomically(m_path, key, true);
    return key;
}

// ---- KeychainKeyHolder ------------------------------------------------------

KeychainKeyHolder::KeychainKeyHolder(QString service, QString fallbackKeyFile, QString storeFile)
    : m_service(std::move(service)), m_fallback(std::move(fallbackKeyFile)), m_storeFile(std::move(storeFile))
{
}

namespace {
// No key service to talk to (none installed, none running, no answer).
// Without a session bus the key service reports only an unspecific error.
bool serviceUnavailable(QKeychain::Error error)
{
    return error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented
        || error == QKeychain::OtherError;
}

QCoro::Task<void> runJob(QKeychain::Job *job)
{
    auto done = std::make_shared<bool>(false);
    QObject::connect(job, &QKeychain::Job::finished, job, [done] { *done = true; });
    job->start();
    if (!*done)
        co_await qCoro(job, &QKeychain::Job::finished);
}
} // namespace

QByteArray KeychainKeyHolder::useFallback(const QString &why)
{
    qWarning().noquote() << "No OS key service answered (" + why + "); the secure store key is kept in"
                         << m_fallback.path() << "readable only by its owner.";
    return m_fallback.loadOrCreateKeyNow();
}

QCoro::Task<QByteArray> KeychainKeyHolder::loadOrCreateKey()
{
    if (QFile::exists(m_fallback.path())) {
        qWarning().noquote() << "The secure store key is kept in" << m_fallback.path() << "readable only by its owner.";
        co_return m_fallback.loadOrCreateKeyNow();
    }

    std::unique_ptr<QKeychain::ReadPasswordJob> reading(new QKeychain::ReadPasswordJob(m_service));
    reading->setAutoDelete(false);
    reading->setInsecureFallback(false);
    reading->setKey(QLatin1String(kKeychainEntry));
    co_await runJob(reading.get());
    const QKeychain::Error readError = reading->error();
    if (readError == QKeychain::NoError && reading->binaryData().size() == kKeyBytes)
        co_return reading->binaryData();
    if (readError != QKeychain::NoError && readError != QKeychain::EntryNotFound) {
        // A store written under the OS-held key would be lost with a new key;
        // only a service that plainly is not there lets the key file take over.
        const bool storeAtStake = readError == QKeychain::OtherError && !m_storeFile.isEmpty()
                                  && QFile::exists(m_storeFile);
        if (serviceUnavailable(readError) && !storeAtStake)
            co_return useFallback(reading->errorString());
        throw AppException(QStringLiteral("The OS key service refused the secure store key: ") + reading->errorString());
    }

    const QByteArray key = randomBytes(kKeyBytes);
    std::unique_ptr<QKeychain::WritePasswordJob> writing(new QKeychain::WritePasswordJob(m_service));
    writing->setAutoDelete(false);
    writing->setInsecureFallback(false);
    writing->setKey(QLatin1String(kKeychainEntry));
    writing->setBinaryData(key);
    co_await runJob(writing.get());
    const QKeychain::Error writeError = writing->error();
    if (writeError == QKeychain::NoError)
        co_return key;
    if (serviceUnavailable(writeError))
        co_return useFallback(writing->errorString());
    throw AppException(QStringLiteral("The OS key service refused the secure store key: ") + writing->errorString());
}

// ---- EncryptedFileStore -----------------------------------------------------

EncryptedFileStore::EncryptedFileStore(QString filePath, std::shared_ptr<SecureStoreKeyHolder> keys)
    : m_path(std::move(filePath)), m_keys(std::move(keys))
{
}

std::shared_ptr<EncryptedFileStore> EncryptedFileStore::createDefault()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (folder.isEmpty())
        folder = QDir::homePath() + QStringLiteral("/.brightlore");
    const QDir dir(folder);
    auto keys = std::make_shared<KeychainKeyHolder>(QStringLiteral("Brightlore"),
                                                    dir.filePath(QStringLiteral("secure_store.key")),
                                                    dir.filePath(QStringLiteral("secure_store.bin")));
    return std::make_shared<EncryptedFileStore>(dir.filePath(QStringLiteral("secure_store.bin")), keys);
}

QCoro::Task<QByteArray> EncryptedFileStore::key()
{
    if (m_key.isEmpty()) {
        QByteArray k = co_await m_keys->loadOrCreateKey();
        if (k.size() != kKeyBytes)
            throw AppException(QStringLiteral("The secure store key has the wrong length."));
        m_key = k;
    }
    // QCoro's return_value moves from a non-const lvalue: hand out a copy.
    co_return QByteArray(m_key);
}

QMap<QString, QString> EncryptedFileStore::decode(const QByteArray &key, const QByteArray &file) const
{
    const qsizetype minimum = kMagic.size() + kNonceBytes + kTagBytes;
    if (file.size() < minimum || !file.startsWith(kMagic))
        throw SecureStoreDecryptError(QStringLiteral("Secure store decrypt failed: the file is not a store file."));
    const QByteArray nonce = file.mid(kMagic.size(), kNonceBytes);
    const QByteArray cipher = file.mid(kMagic.size() + kNonceBytes, file.size() - minimum);
    QByteArray tag = file.right(kTagBytes);

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray plain(cipher.size(), Qt::Uninitialized);
    int len = 0, finalLen = 0;
    // The magic is bound in as associated data.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) != 1
        || EVP_DecryptUpdate(ctx.get(), nullptr, &len, u(kMagic), int(kMagic.size())) != 1
        || EVP_DecryptUpdate(ctx.get(), u(plain), &len, u(cipher), int(cipher.size())) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1
        || EVP_DecryptFinal_ex(ctx.get(), u(plain) + len, &finalLen) != 1)
        throw SecureStoreDecryptError(
            QStringLiteral("Secure store decrypt failed: wrong key or damaged file (authentication failed)."));
    plain.resize(len + finalLen);

    QMap<QString, QString> entries;
    try {
        const auto doc = nlohmann::json::parse(plain.constBegin(), plain.constEnd());
        if (!doc.is_object())
            throw SecureStoreDecryptError(QStringLiteral("Secure store decrypt failed: unexpected content."));
        for (auto it = doc.begin(); it != doc.end(); ++it)
            if (it->is_string())
                entries.insert(QString::fromStdString(it.key()), QString::fromStdString(it->get<std::string>()));
    } catch (const nlohmann::json::exception &e) {
        throw SecureStoreDecryptError(QStringLiteral("Secure store decrypt failed: ") + QString::fromUtf8(e.what()));
    }
    OPENSSL_cleanse(plain.data(), size_t(plain.size()));
    return entries;
}

QByteArray EncryptedFileStore::encode(const QByteArray &key, const QMap<QString, QString> &entries) const
{
    nlohmann::json doc = nlohmann::json::object();
    for (auto it = entries.begin(); it != entries.end(); ++it)
        doc[it.key().toStdString()] = it.value().toStdString();
    std::string plain = doc.dump();
    const QByteArray nonce = randomBytes(kNonceBytes);
    QByteArray cipher(qsizetype(plain.size()), Qt::Uninitialized);
    QByteArray tag(kTagBytes, Qt::Uninitialized);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0, finalLen = 0;
    const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1
        && EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) == 1
        && EVP_EncryptUpdate(ctx.get(), nullptr, &len, u(kMagic), int(kMagic.size())) == 1
        && EVP_EncryptUpdate(ctx.get(), u(cipher), &len, reinterpret_cast<const unsigned char *>(plain.data()),
                             int(plain.size())) == 1
        && EVP_EncryptFinal_ex(ctx.get(), u(cipher) + len, &finalLen) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) == 1;
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok)
        throw AppException(QStringLiteral("Secure store encryption failed."));
    cipher.resize(len + finalLen);
    return kMagic + nonce + cipher + tag;
}

void EncryptedFileStore::save(const QByteArray &key, const QMap<QString, QString> &entries)
{
    writeFileAtomically(m_path, encode(key, entries), true);
}

QCoro::Task<QMap<QString, QString>> EncryptedFileStore::readAll()
{
    const QByteArray k = co_await key();
    QFile file(m_path);
    if (!file.exists())
        co_return QMap<QString, QString>();
    if (!file.open(QIODevice::ReadOnly))
        throw AppException(QStringLiteral("Cannot read the secure store: ") + file.errorString());
    co_return decode(k, file.readAll());
}

QCoro::Task<std::optional<QString>> EncryptedFileStore::read(QString key)
{
    const auto entries = co_await readAll();
    const auto it = entries.find(key);
    if (it == entries.end())
        co_return std::nullopt;
    co_return QString(it.value());
}

QCoro::Task<void> EncryptedFileStore::write(QString key, QString value)
{
    auto entries = co_await readAll();
    entries.insert(key, value);
    save(co_await this->key(), entries);
}

QCoro::Task<void> EncryptedFileStore::remove(QString key)
{
    auto entries = co_await readAll();
    if (entries.remove(key) > 0)
        save(co_await this->key(), entries);
}

QCoro::Task<void> EncryptedFileStore::deleteAll()
{
    QFile file(m_path);
    if (file.exists() && !file.remove())
        throw AppException(QStringLiteral("Cannot delete the secure store: ") + file.errorString());
    co_return;
}
