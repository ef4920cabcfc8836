/*
 * Keeps a map of strings in one encrypted file and manages the key that opens it. Reading runs
 * from readAll through key() and decode to the map; a change reads the whole map, alters it and
 * sends it through encode and writeFileAtomically. The key comes from the holder, which prefers
 * the OS key service and falls back to an owner-only key file. The store's header records which of
 * the two was used, and the holder reads it back before it looks for a key. For that reason the
 * key must be loaded before anything is encoded. Failures that mean the store cannot be opened
 * throw SecureStoreDecryptError, apart from those that may pass.
 */
#include "platform/secure_store_backend.h"

#include "core/json_depth.h"

#include <QCoroSignal>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <qt6keychain/keychain.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

// AES-256 takes exactly 32 bytes, so a stored key of another length is treated as unusable.
constexpr int kKeyBytes = 32;
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
// Files before the key source was recorded: "BLSS1", nonce, cipher text, tag.
// Now: "BLSS2", one byte naming the key source, nonce, cipher text, tag. The
// header is bound in as associated data.
const QByteArray kLegacyMagic("BLSS1");
const QByteArray kMagic("BLSS2");
// These letters are part of the files on disk: with a changed letter, existing stores would no
// longer name their key source.
constexpr char kSourceKeyService = 'K';
constexpr char kSourceKeyFile = 'F';
// The key is found again only under this name; after a rename, a store that relies on the key
// service would count as undecryptable.
constexpr auto kKeychainEntry = "secure_store_key";

// Gives six bytes, for example "BLSS2F" for a key file. The same bytes are written in front of the
// nonce and authenticated.
QByteArray headerFor(StoreKeySource source)
{
    return kMagic + (source == StoreKeySource::KeyFile ? kSourceKeyFile : kSourceKeyService);
}

// Renames `path` to `path + suffix` when it exists.
void renameAside(const QString &path, const QString &suffix)
{
    // A missing file is no error, so the store and its key file can be set aside with one suffix
    // even if only one of them exists.
    if (!QFile::exists(path))
        return;
    QFile file(path);
    if (!file.rename(path + suffix))
        throw AppException(QStringLiteral("Cannot move %1 aside: %2").arg(path, file.errorString()));
    qWarning().noquote() << "Kept the unreadable" << path << "as" << path + suffix;
}

// A key that other users can read is no secret: the open file is taken back
// to its owner, or refused when that fails.
void requireOwnerOnly(QFile &file)
{
#ifdef Q_OS_UNIX
    // The check works on the open handle and not on the path, so the file that is judged is the
    // one the caller then reads.
    struct stat st {};
    if (::fstat(file.handle(), &st) != 0 || (st.st_mode & 077) == 0)
        return;
    if (::fchmod(file.handle(), S_IRUSR | S_IWUSR) != 0)
        throw AppException(QStringLiteral("The secure store key file %1 can be read by other users and cannot be "
                                          "made private (%2). Allow only its owner to read it (chmod 600) and start "
                                          "Brightlore again.")
                               .arg(file.fileName(), QString::fromLocal8Bit(std::strerror(errno))));
    qWarning().noquote() << "The secure store key file" << file.fileName()
                         << "could be read by other users; it is readable only by its owner now.";
#else
    Q_UNUSED(file);
#endif
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Throws when OpenSSL cannot deliver, so the uninitialized buffer never goes out as a key or
// nonce.
QByteArray randomBytes(int count)
{
    QByteArray out(count, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), count) != 1)
        throw AppException(QStringLiteral("The secure random source failed."));
    return out;
}

const unsigned char *u(const QByteArray &b) { return reinterpret_cast<const unsigned char *>(b.constData()); }
// data() detaches a shared array first, so OpenSSL writes into this copy alone.
unsigned char *u(QByteArray &b) { return reinterpret_cast<unsigned char *>(b.data()); }

} // namespace

namespace {
// A failed write in the user's words: a full disk or a folder that cannot be
// written is said as such, with the folder.
[[noreturn]] void throwWriteFailure(const QString &path, const QString &what, int error)
{
    const QString folder = QDir::toNativeSeparators(QFileInfo(path).absolutePath());
    // `error` is an errno value; 0 means the system gave no reason, and then Qt's own text in
    // `what` is used.
    const QString why = error ? QString::fromLocal8Bit(std::strerror(error)) : what;
    if (error == ENOSPC
#ifdef EDQUOT
        || error == EDQUOT
#endif
    )
        throw DiskFullError(diskFullMessage(folder, why));
    // A read-only file system and missing rights look the same to the user: another folder or
    // other rights are needed.
    if (error == EROFS || error == EACCES || error == EPERM)
        throw FolderNotWritableError(folderNotWritableMessage(folder, why));
    throw AppException(QStringLiteral("Cannot write ") + path + (why.isEmpty() ? QString() : QStringLiteral(": ") + why));
}
} // namespace

// Writes a temporary file beside the target and renames it over the target, so a reader finds
// either the old content or the whole new one. When a step fails, the old file is still in place.
void writeFileAtomically(const QString &path, const QByteArray &bytes, bool ownerOnly)
{
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        throw AppException(QStringLiteral("Cannot create the folder of ") + path);
    // The same folder means the same file system, which the rename needs. Six random bytes give
    // the twelve hex digits that unfinishedAtomicWrites looks for.
    const QString temp = path + QStringLiteral(".tmp-") + QString::fromLatin1(randomBytes(6).toHex());
    QFile file(temp);
    const QFileDevice::Permissions perms = ownerOnly
        ? (QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        : (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    // Created with its final permissions: never readable by others, not even briefly.
    errno = 0;
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, perms))
        throwWriteFailure(temp, file.errorString(), errno);
    // Cleared so that an errno left by an earlier call is not reported as the reason of this
    // write.
    errno = 0;
    const bool written = file.write(bytes) == bytes.size() && file.flush();
#ifdef Q_OS_UNIX
    // The data must be on the disk before the rename; otherwise a power cut could leave the final
    // name on an incomplete file.
    const bool synced = written && ::fsync(file.handle()) == 0;
#else
    const bool synced = written;
#endif
    // Saved at once, since close() and remove() may change errno.
    const int error = errno;
    file.close();
    if (!synced) {
        QFile::remove(temp);
        throwWriteFailure(temp, file.errorString(), error);
    }
    std::error_code ec;
    // Unlike QFile::rename, which refuses an existing target, this call replaces it.
    std::filesystem::rename(std::filesystem::path(temp.toStdU16String()),
                            std::filesystem::path(path.toStdU16String()), ec);
    if (ec) {
        QFile::remove(temp);
        throw AppException(QStringLiteral("Cannot replace ") + path + QStringLiteral(": ")
                           + QString::fromStdString(ec.message()));
    }
}

// Lists temporary files that an interrupted writeFileAtomically left beside `path`; it deletes
// nothing. A write still in progress looks the same.
QStringList unfinishedAtomicWrites(const QString &path)
{
    const QFileInfo info(path);
    const QDir dir = info.absoluteDir();
    const QString prefix = info.fileName() + QStringLiteral(".tmp-");
    static const QRegularExpression suffix(QStringLiteral("^[0-9a-f]{12}$"));
    QStringList found;
    for (const QString &name : dir.entryList({prefix + QStringLiteral("*")}, QDir::Files | QDir::Hidden | QDir::System)) {
        // The wildcard alone is too wide: "x.tmp-0123456789ab" belongs to x, "x.tmp-old" does not.
        if (suffix.match(QStringView(name).mid(prefix.size())).hasMatch())
            found << dir.filePath(name);
    }
    return found;
}

// ---- OwnerOnlyKeyFile -------------------------------------------------------

OwnerOnlyKeyFile::OwnerOnlyKeyFile(QString path)
    : m_path(std::move(path))
{
}

// The work needs no waiting, so KeychainKeyHolder calls the plain function directly.
QCoro::Task<QByteArray> OwnerOnlyKeyFile::loadOrCreateKey()
{
    co_return loadOrCreateKeyNow();
}

// Never creates a key: a file that is missing, cannot be opened or has the wrong length gives
// nullopt. It still throws when the key file is open to others and cannot be closed to them.
std::optional<QByteArray> OwnerOnlyKeyFile::loadExisting() const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    requireOwnerOnly(file);
    const QByteArray key = file.readAll();
    if (key.size() != kKeyBytes)
        return std::nullopt;
    return key;
}

void OwnerOnlyKeyFile::setAside(const QString &suffix)
{
    renameAside(m_path, suffix);
}

QByteArray OwnerOnlyKeyFile::loadOrCreateKeyNow()
{
    QFile file(m_path);
    if (file.exists()) {
        // A key that cannot be read right now may still be good, so this stops instead of
        // replacing it.
        if (!file.open(QIODevice::ReadOnly))
            throw AppException(QStringLiteral("Cannot read the secure store key file: ") + file.errorString());
        requireOwnerOnly(file);
        const QByteArray key = file.readAll();
        if (key.size() == kKeyBytes)
            return key;
        // A damaged key cannot open the store anyway; a new one lets start-up
        // see the store as undecryptable and reset it.
        qWarning().noquote() << "Secure store key file is damaged; a new key replaces it:" << m_path;
    }
    const QByteArray key = randomBytes(kKeyBytes);
    // Saved before it is returned, so no store is ever encrypted with a key that was not kept.
    writeFileAtomically(m_path, key, true);
    return key;
}

// ---- OS key service ---------------------------------------------------------

QCoro::Task<void> SecureStoreBackend::setAsideUnreadable()
{
    // A backend that cannot keep its old data starts over by deleting it; EncryptedFileStore
    // renames its files instead.
    co_await deleteAll();
}

namespace {
// Starts the job and waits for its end. The caller keeps ownership and reads the result from the
// job afterwards, so the job must not delete itself.
QCoro::Task<void> runJob(QKeychain::Job *job)
{
    // A job may finish inside start(), before anyone awaits the signal. The flag records that, and
    // the wait, which would never end, is skipped.
    auto done = std::make_shared<bool>(false);
    QObject::connect(job, &QKeychain::Job::finished, job, [done] { *done = true; });
    job->start();
    if (!*done)
        co_await qCoro(job, &QKeychain::Job::finished);
}

OsKeyService::Status statusOf(QKeychain::Error error)
{
    using S = OsKeyService::Status;
    switch (error) {
    case QKeychain::NoError: return S::Ok;
    case QKeychain::EntryNotFound: return S::EntryNotFound;
    case QKeychain::CouldNotDeleteEntry: return S::CouldNotDeleteEntry;
    case QKeychain::AccessDeniedByUser: return S::AccessDeniedByUser;
    case QKeychain::AccessDenied: return S::AccessDenied;
    case QKeychain::NoBackendAvailable: return S::NoBackendAvailable;
    case QKeychain::NotImplemented: return S::NotImplemented;
    case QKeychain::OtherError: return S::OtherError;
    }
    // Reached only by a value the library's enum does not name here; it counts as an unspecific
    // error.
    return S::OtherError;
}

// No key service to talk to (none installed, none running, no answer).
// Without a session bus the key service reports only an unspecific error.
bool serviceUnavailable(OsKeyService::Status status)
{
    using S = OsKeyService::Status;
    // Only these allow a new key to go to the key file. A service that is there but denies access
    // is not passed over.
    return status == S::NoBackendAvailable || status == S::NotImplemented || status == S::OtherError;
}

// Not a SecureStoreDecryptError, because the store may open normally once the service answers.
AppException keyServiceFailure(const OsKeyService::Answer &answer)
{
    return AppException(QStringLiteral("The OS key service (the desktop's keyring or wallet) did not give the key of "
                                       "the secure store: %1. The store is kept as it is; start or unlock the key "
                                       "service and start Brightlore again.")
                             .arg(answer.message.isEmpty() ? QStringLiteral("no answer") : answer.message));
}
} // namespace

QtKeychainService::QtKeychainService(QString service) : m_service(std::move(service)) {}

QCoro::Task<OsKeyService::Answer> QtKeychainService::readEntry(QString entry)
{
    std::unique_ptr<QKeychain::ReadPasswordJob> job(new QKeychain::ReadPasswordJob(m_service));
    // The unique_ptr owns the job, whose result is read after it has finished; deleting itself
    // would free it twice.
    job->setAutoDelete(false);
    // Without a key service the job must fail and not store the key in plain text; the holder has
    // its own fallback.
    job->setInsecureFallback(false);
    job->setKey(entry);
    co_await runJob(job.get());
    co_return Answer{statusOf(job->error()), job->binaryData(), job->errorString()};
}

QCoro::Task<OsKeyService::Answer> QtKeychainService::writeEntry(QString entry, QByteArray data)
{
    std::unique_ptr<QKeychain::WritePasswordJob> job(new QKeychain::WritePasswordJob(m_service));
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(entry);
    // The key is raw bytes, not text, so it goes in and out as binary data.
    job->setBinaryData(data);
    co_await runJob(job.get());
    co_return Answer{statusOf(job->error()), QByteArray(), job->errorString()};
}

// ---- KeychainKeyHolder ------------------------------------------------------

KeychainKeyHolder::KeychainKeyHolder(QString service, QString fallbackKeyFile, QString storeFile)
    : KeychainKeyHolder(std::make_shared<QtKeychainService>(std::move(service)), std::move(fallbackKeyFile),
                        std::move(storeFile))
{
}

// Takes any key service. An empty `storeFile` means there is no store to ask for its key source,
// and nothing is read until a key is requested.
KeychainKeyHolder::KeychainKeyHolder(std::shared_ptr<OsKeyService> keyService, QString fallbackKeyFile,
                                     QString storeFile)
    : m_keyService(std::move(keyService)), m_fallback(std::move(fallbackKeyFile)), m_storeFile(std::move(storeFile))
{
}

// Moves to the key file for good: a store saved afterwards names it as its source, so later starts
// no longer ask the key service.
QByteArray KeychainKeyHolder::useFallback(const QString &why)
{
    qWarning().noquote() << "No OS key service answered (" + why + "); the secure store key is kept in"
                         << m_fallback.path() << "readable only by its owner.";
    m_source = StoreKeySource::KeyFile;
    return m_fallback.loadOrCreateKeyNow();
}

void KeychainKeyHolder::setAside(const QString &suffix)
{
    // Only the key file is renamed; a key in the OS key service stays there and is used again.
    m_fallback.setAside(suffix);
}

// Looks first at what an existing store says about its key. If there is one, only that source is
// asked and no key is ever made. Without a store, the order is an existing key file, the key
// service, then a new key. Each path that returns a key also sets m_source.
QCoro::Task<QByteArray> KeychainKeyHolder::loadOrCreateKey()
{
    using Answer = OsKeyService::Answer;
    using Status = OsKeyService::Status;
    const QString entry = QLatin1String(kKeychainEntry);
    const auto recorded = m_storeFile.isEmpty()
        ? std::optional<StoreKeySource>()
        : EncryptedFileStore::recordedKeySource(m_storeFile, m_fallback.path());

    // This includes an older store without a recorded source that has a key file beside it.
    if (recorded == StoreKeySource::KeyFile) {
        // Without its key file the store cannot be read; a new key would not help.
        const auto key = m_fallback.loadExisting();
        if (!key)
            throw SecureStoreDecryptError(QStringLiteral("Secure store decrypt failed: its key file %1 is missing or "
                                                         "damaged.").arg(m_fallback.path()));
        m_source = StoreKeySource::KeyFile;
        co_return *key;
    }
    if (recorded == StoreKeySource::KeyService) {
        // The store's key is in the key service: any failure there stops
        // here, since a new key would make the store unreadable for good.
        const Answer answer = co_await m_keyService->readEntry(entry);
        if (answer.status == Status::Ok && answer.data.size() == kKeyBytes) {
            m_source = StoreKeySource::KeyService;
            co_return answer.data;
        }
        // The service did answer, but with no entry or one of the wrong length, so waiting would
        // not help. Other answers, such as a denied access, may change and leave the store as it
        // is.
        if (answer.status == Status::Ok || answer.status == Status::EntryNotFound)
            throw SecureStoreDecryptError(
                QStringLiteral("Secure store decrypt failed: the OS key service holds no usable key for it."));
        throw keyServiceFailure(answer);
    }

    // No store yet: a key file that is already there is used.
    if (QFile::exists(m_fallback.path())) {
        qWarning().noquote() << "The secure store key is kept in" << m_fallback.path() << "readable only by its owner.";
        m_source = StoreKeySource::KeyFile;
        // No store depends on this key yet, so a damaged key file may be replaced here.
        co_return m_fallback.loadOrCreateKeyNow();
    }
    const Answer reading = co_await m_keyService->readEntry(entry);
    if (reading.status == Status::Ok && reading.data.size() == kKeyBytes) {
        m_source = StoreKeySource::KeyService;
        co_return reading.data;
    }
    // An entry of the wrong length passes this test like a missing one and is overwritten below;
    // with no store, nothing is lost by that.
    if (reading.status != Status::Ok && reading.status != Status::EntryNotFound) {
        if (serviceUnavailable(reading.status))
            co_return useFallback(reading.message);
        throw keyServiceFailure(reading);
    }

    const QByteArray key = randomBytes(kKeyBytes);
    // The new key is used only once the service has taken it.
    const Answer writing = co_await m_keyService->writeEntry(entry, key);
    if (writing.status == Status::Ok) {
        m_source = StoreKeySource::KeyService;
        co_return key;
    }
    // A service can answer the read and still fail the write. The fallback then takes its key from
    // the key file and this one is dropped.
    if (serviceUnavailable(writing.status))
        co_return useFallback(writing.message);
    throw keyServiceFailure(writing);
}

// ---- EncryptedFileStore -----------------------------------------------------

EncryptedFileStore::EncryptedFileStore(QString filePath, std::shared_ptr<SecureStoreKeyHolder> keys)
    : m_path(std::move(filePath)), m_keys(std::move(keys))
{
}

// The order matters: createDefault takes the first path as the store and the second as the key
// file.
QStringList EncryptedFileStore::defaultFiles()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (folder.isEmpty())
        folder = QDir::homePath() + QStringLiteral("/.brightlore");
    const QDir dir(folder);
    return {dir.filePath(QStringLiteral("secure_store.bin")), dir.filePath(QStringLiteral("secure_store.key"))};
}

std::shared_ptr<EncryptedFileStore> EncryptedFileStore::createDefault()
{
    const QStringList files = defaultFiles();
    // The holder needs the store's path too, since it reads the key source from that file's
    // header; both must name the same store.
    auto keys = std::make_shared<KeychainKeyHolder>(QStringLiteral("Brightlore"), files[1], files[0]);
    return std::make_shared<EncryptedFileStore>(files[0], keys);
}

// Asks the holder once and keeps the key until setAsideUnreadable clears it.
QCoro::Task<QByteArray> EncryptedFileStore::key()
{
    if (m_key.isEmpty()) {
        QByteArray k = co_await m_keys->loadOrCreateKey();
        // OpenSSL gets only a pointer to the key and would read past the end of a shorter one.
        if (k.size() != kKeyBytes)
            throw AppException(QStringLiteral("The secure store key has the wrong length."));
        m_key = k;
    }
    // QCoro's return_value moves from a non-const lvalue: hand out a copy.
    co_return QByteArray(m_key);
}

// nullopt means only that there is no store. For an existing store the answer comes from its
// header or, failing that, from whether the key file exists.
std::optional<StoreKeySource> EncryptedFileStore::recordedKeySource(const QString &storeFile, const QString &keyFile)
{
    QFile file(storeFile);
    if (!file.exists())
        return std::nullopt;
    QByteArray header;
    if (file.open(QIODevice::ReadOnly))
        header = file.read(kMagic.size() + 1);
    // Six bytes are needed, the magic and the letter; a file cut off after "BLSS2" has no letter
    // to look at.
    if (header.startsWith(kMagic) && header.size() == kMagic.size() + 1) {
        if (header.back() == kSourceKeyService)
            return StoreKeySource::KeyService;
        if (header.back() == kSourceKeyFile)
            return StoreKeySource::KeyFile;
    }
    // Older stores, unknown letters and files that cannot be opened end here: with a key file
    // present, that file is taken as the source, otherwise the key service.
    return QFile::exists(keyFile) ? StoreKeySource::KeyFile : StoreKeySource::KeyService;
}

// Splits the file into header, nonce, cipher text and tag, decrypts it and reads the JSON object
// inside. A wrong key and a changed byte both fail the authentication and cannot be told apart.
QMap<QString, QString> EncryptedFileStore::decode(const QByteArray &key, const QByteArray &file) const
{
    // The header as written, bound in as associated data.
    QByteArray header;
    if (file.startsWith(kMagic))
        header = file.left(kMagic.size() + 1);
    else if (file.startsWith(kLegacyMagic))
        header = kLegacyMagic;
    // 6 + 12 + 16 = 34 bytes for the current format and 33 for the older one. A current file of
    // 100 bytes therefore holds 66 bytes of cipher text.
    const qsizetype minimum = header.size() + kNonceBytes + kTagBytes;
    if (header.isEmpty() || file.size() < minimum)
        throw SecureStoreDecryptError(QStringLiteral("Secure store decrypt failed: the file is not a store file."));
    const QByteArray nonce = file.mid(header.size(), kNonceBytes);
    const QByteArray cipher = file.mid(header.size() + kNonceBytes, file.size() - minimum);
    QByteArray tag = file.right(kTagBytes);

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray plain(cipher.size(), Qt::Uninitialized);
    int len = 0, finalLen = 0;
    // The order is fixed: the nonce length before the nonce, the header (null output) before the
    // cipher text, the tag before the final call. Only that final call checks the tag, so `plain`
    // must not be used before it succeeds.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) != 1
        || EVP_DecryptUpdate(ctx.get(), nullptr, &len, u(header), int(header.size())) != 1
        || EVP_DecryptUpdate(ctx.get(), u(plain), &len, u(cipher), int(cipher.size())) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1
        || EVP_DecryptFinal_ex(ctx.get(), u(plain) + len, &finalLen) != 1)
        throw SecureStoreDecryptError(
            QStringLiteral("Secure store decrypt failed: wrong key or damaged file (authentication failed)."));
    // Each update overwrites `len`, so it now holds the count from the cipher text, not from the
    // header.
    plain.resize(len + finalLen);

    QMap<QString, QString> entries;
    try {
        const auto doc = JsonDepth::parse(std::string_view(plain.constData(), std::size_t(plain.size())));
        if (!doc.is_object())
            throw SecureStoreDecryptError(QStringLiteral("Secure store decrypt failed: unexpected content."));
        for (auto it = doc.begin(); it != doc.end(); ++it)
            if (it->is_string())
                entries.insert(QString::fromStdString(it.key()), QString::fromStdString(it->get<std::string>()));
    } catch (const nlohmann::json::exception &e) {
        // Broken JSON is reported like a wrong key, so callers handle one error type for a store
        // that cannot be read.
        throw SecureStoreDecryptError(QStringLiteral("Secure store decrypt failed: ") + QString::fromUtf8(e.what()));
    }
    // Wipes the decrypted JSON before its memory is freed; the returned map still holds the
    // values.
    OPENSSL_cleanse(plain.data(), size_t(plain.size()));
    return entries;
}

// The reverse of decode. Entries holding just "{}" give 6 + 12 + 2 + 16 = 36 bytes.
QByteArray EncryptedFileStore::encode(const QByteArray &key, const QMap<QString, QString> &entries) const
{
    // The holder knows the source only after it has delivered a key; write and remove ensure that
    // by calling readAll first.
    const QByteArray header = headerFor(m_keys->keySource());
    nlohmann::json doc = nlohmann::json::object();
    for (auto it = entries.begin(); it != entries.end(); ++it)
        doc[it.key().toStdString()] = it.value().toStdString();
    std::string plain = doc.dump();
    // GCM loses its protection when a nonce is used twice with one key, so each save draws a new
    // one.
    const QByteArray nonce = randomBytes(kNonceBytes);
    QByteArray cipher(qsizetype(plain.size()), Qt::Uninitialized);
    QByteArray tag(kTagBytes, Qt::Uninitialized);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0, finalLen = 0;
    // The tag exists only after the final call, so it is fetched last.
    const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1
        && EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) == 1
        && EVP_EncryptUpdate(ctx.get(), nullptr, &len, u(header), int(header.size())) == 1
        && EVP_EncryptUpdate(ctx.get(), u(cipher), &len, reinterpret_cast<const unsigned char *>(plain.data()),
                             int(plain.size())) == 1
        && EVP_EncryptFinal_ex(ctx.get(), u(cipher) + len, &finalLen) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) == 1;
    // Wiped before the result is tested, so a failed encryption leaves no plain text either.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok)
        throw AppException(QStringLiteral("Secure store encryption failed."));
    cipher.resize(len + finalLen);
    return header + nonce + cipher + tag;
}

void EncryptedFileStore::save(const QByteArray &key, const QMap<QString, QString> &entries)
{
    writeFileAtomically(m_path, encode(key, entries), true);
}

// The key is loaded even when there is no store yet, because the first write needs it and its
// source. A missing store is an empty map, but one that cannot be opened throws, so it is not
// taken for empty and overwritten.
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

// Decrypts the whole file for each lookup, as only the key is cached.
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
    // `this->` is needed because the parameter hides the method of the same name.
    save(co_await this->key(), entries);
}

QCoro::Task<void> EncryptedFileStore::remove(QString key)
{
    auto entries = co_await readAll();
    // Without such an entry the file is not rewritten.
    if (entries.remove(key) > 0)
        save(co_await this->key(), entries);
}

QCoro::Task<void> EncryptedFileStore::setAsideUnreadable()
{
    QString suffix = QStringLiteral(".unreadable-")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // When the name is taken, "~2" is added, then "~3". Cutting at the "~" first keeps the numbers
    // from piling up as "~2~3".
    for (int n = 2; QFile::exists(m_path + suffix); ++n)
        suffix = suffix.section(u'~', 0, 0) + QStringLiteral("~%1").arg(n);
    // The store and its key file get the same suffix, so a pair that belongs together can be
    // recognized later.
    renameAside(m_path, suffix);
    m_keys->setAside(suffix);
    // The next key comes from the holder afresh: the old one may have gone aside.
    m_key.clear();
    co_return;
}

// Deletes the store alone: the key stays with its holder and in m_key, and the next write uses it
// again. A store that does not exist counts as deleted.
QCoro::Task<void> EncryptedFileStore::deleteAll()
{
    QFile file(m_path);
    if (file.exists() && !file.remove())
        throw AppException(QStringLiteral("Cannot delete the secure store: ") + file.errorString());
    co_return;
}
