#pragma once

#include "services/shell/answer_caps.h"
#include "services/shell/backend_transport.h"

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <QList>
#include <QByteArray>
#include <QString>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

class SecureStorageService;

// The failure of a synchronisation call: its message, and the HTTP status
// when an answer of the server caused it.
class SessionSyncApiException : public std::exception {
public:
    explicit SessionSyncApiException(const QString &message, std::optional<int> statusCode = std::nullopt)
        : m_message(message), m_statusCode(statusCode), m_what(message.toStdString())
    {
    }
    const QString &message() const noexcept { return m_message; }
    std::optional<int> statusCode() const noexcept { return m_statusCode; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    QString m_message;
    std::optional<int> m_statusCode;
    std::string m_what;
};

// ---- records this client writes (keys in wire order) ------------------------------

struct SessionUploadEntry {
    QString sessionSyncId;
    qint64 courseId = 0;
    qint64 studentUserId = 0;
    QString chapterKey;
    QString updatedAt;
    QString envelope;
    QString envelopeHash;
    nlohmann::ordered_json toJson() const;
};

struct ProgressChunkUploadEntry {
    qint64 courseId = 0;
    QString chapterKey;
    qint64 itemCount = 0;
    QString updatedAt;
    QString envelope;
    QString envelopeHash;
    nlohmann::ordered_json toJson() const;
};

struct ProgressUploadEntry {
    qint64 courseId = 0;
    QString kpKey;
    QString updatedAt;
    QString envelope;
    QString envelopeHash;
    nlohmann::ordered_json toJson() const;
};

struct ProgressChunkFetchKey {
    qint64 studentUserId = 0;
    qint64 courseId = 0;
    QString chapterKey;
    nlohmann::ordered_json toJson() const;
};

struct ProgressRowFetchKey {
    qint64 studentUserId = 0;
    qint64 courseId = 0;
    QString kpKey;
    nlohmann::ordered_json toJson() const;
};

struct SyncDownloadFetchRequest {
    QList<QString> sessionSyncIds;
    QList<ProgressChunkFetchKey> progressChunks;
    QList<ProgressRowFetchKey> progressRows;
    nlohmann::ordered_json toJson() const;
};

// The user's key record on the backend; written and read.
struct UserKeyRecord {
    QString publicKey;
    QString encPrivateKey;
    QString kdfSalt;
    qint64 kdfIterations = 0;
    QString kdfAlgorithm;
    nlohmann::ordered_json toJson() const;
    static UserKeyRecord fromJson(const nlohmann::json &json);
};

// ---- records this client reads ---------------------------------------------------

struct CourseKeyBundle {
    qint64 teacherUserId = 0;
    QString teacherPublicKey;
    qint64 studentUserId = 0;
    QString studentPublicKey;
    static CourseKeyBundle fromJson(const nlohmann::json &json);
};

// Read records keep the texts that are only compared, hashed, decoded or
// passed on (the manifest's ids, times and hashes, ciphertexts) as the UTF-8
// bytes the answer gave: half the memory of UTF-16 in the longest answers.
struct SessionSyncManifestItem {
    QByteArray sessionSyncId;
    QByteArray updatedAt;
    QByteArray envelopeHash;
    static SessionSyncManifestItem fromJson(const nlohmann::json &json);
};
// Records of long answers move as bytes: a growing list of them is enlarged
// in place rather than copied to a second block.
Q_DECLARE_TYPEINFO(SessionSyncManifestItem, Q_RELOCATABLE_TYPE);

struct ProgressSyncChunkManifestItem {
    qint64 studentUserId = 0;
    qint64 courseId = 0;
    QString chapterKey;
    QByteArray updatedAt;
    QByteArray envelopeHash;
    static ProgressSyncChunkManifestItem fromJson(const nlohmann::json &json);
};
Q_DECLARE_TYPEINFO(ProgressSyncChunkManifestItem, Q_RELOCATABLE_TYPE);

struct ProgressSyncManifestItem {
    qint64 studentUserId = 0;
    qint64 courseId = 0;
    QString kpKey;
    QByteArray updatedAt;
    QByteArray envelopeHash;
    static ProgressSyncManifestItem fromJson(const nlohmann::json &json);
};
Q_DECLARE_TYPEINFO(ProgressSyncManifestItem, Q_RELOCATABLE_TYPE);

struct SessionSyncItem {
    QString sessionSyncId;
    qint64 teacherUserId = 0;
    QString updatedAt;
    QByteArray envelope;
    QByteArray envelopeHash;
    static SessionSyncItem fromJson(const nlohmann::json &json);
};
Q_DECLARE_TYPEINFO(SessionSyncItem, Q_RELOCATABLE_TYPE);

struct ProgressSyncChunkItem {
    qint64 courseId = 0;
    QString courseSubject;
    qint64 studentUserId = 0;
    QString chapterKey;
    QString updatedAt;
    QByteArray envelope;
    QByteArray envelopeHash;
    static ProgressSyncChunkItem fromJson(const nlohmann::json &json);
};
Q_DECLARE_TYPEINFO(ProgressSyncChunkItem, Q_RELOCATABLE_TYPE);

struct ProgressSyncItem {
    qint64 courseId = 0;
    qint64 teacherUserId = 0;
    qint64 studentUserId = 0;
    QString courseSubject;
    QString kpKey;
    bool lit = false;
    qint64 litPercent = 0;
    QString questionLevel;
    QString summaryText;
    QString summaryRawResponse;
    std::optional<bool> summaryValid;
    QString updatedAt;
    QByteArray envelope;
    QByteArray envelopeHash;
    static ProgressSyncItem fromJson(const nlohmann::json &json);
};
Q_DECLARE_TYPEINFO(ProgressSyncItem, Q_RELOCATABLE_TYPE);

struct SyncDownloadManifestResult {
    QList<SessionSyncManifestItem> sessions;
    QList<ProgressSyncChunkManifestItem> progressChunks;
    QList<ProgressSyncManifestItem> progressRows;
    std::optional<QString> etag;
    bool notModified = false;
};

struct SyncDownloadFetchResult {
    QList<SessionSyncItem> sessions;
    QList<ProgressSyncChunkItem> progressChunks;
    QList<ProgressSyncItem> progressRows;
};

// Client of the backend's synchronisation and key endpoints. Every request
// carries the token and this device's "X-Device-Id"; the transport (refresh,
// error texts, stall bound) is the marketplace client's.
class SessionSyncApiService {
public:
    // The manifest and every other answer but the fetch (AnswerCaps).
    static constexpr qint64 kAnswerLimit = AnswerCaps::kSyncManifest;
    // The fetch of changed items: a first download of a few hundred sessions
    // fits well inside this.
    static constexpr qint64 kFetchLimit = AnswerCaps::kSyncFetch;

    SessionSyncApiService(SecureStorageService &secureStorage, const QString &baseUrl,
                          std::chrono::milliseconds stallTimeout = BackendTransport::kStallTimeout,
                          std::chrono::milliseconds deadline = BackendTransport::kDeadline);
    SessionSyncApiService(const SessionSyncApiService &) = delete;
    SessionSyncApiService &operator=(const SessionSyncApiService &) = delete;

    QString baseUrl() const { return m_transport.baseUrl(); }
    // The largest answer any call reads (kAnswerLimit, and kFetchLimit for
    // the fetch, until set).
    void setAnswerLimit(qint64 bytes)
    {
        m_transport.setAnswerLimit(bytes);
        m_fetchLimit = bytes;
    }

    QCoro::Task<void> uploadSessionBatch(QList<SessionUploadEntry> entries);
    QCoro::Task<void> uploadSession(QString chapterKey, qint64 courseId, QString envelope, QString envelopeHash,
                                    QString sessionSyncId, qint64 studentUserId, QString updatedAt);
    QCoro::Task<void> uploadProgressChunkBatch(QList<ProgressChunkUploadEntry> entries);
    QCoro::Task<void> uploadProgressBatch(QList<ProgressUploadEntry> entries);
    QCoro::Task<SyncDownloadManifestResult> getDownloadManifest(std::optional<QString> etag, bool includeProgress);
    QCoro::Task<SyncDownloadFetchResult> fetchDownloadPayload(SyncDownloadFetchRequest request);
    QCoro::Task<CourseKeyBundle> getCourseKeys(qint64 courseId, qint64 studentUserId);
    // None when the backend holds no key ({} or no object).
    QCoro::Task<std::optional<UserKeyRecord>> getUserKey();
    QCoro::Task<void> upsertUserKey(UserKeyRecord record);

private:
    QCoro::Task<void> _postBatch(QString path, nlohmann::ordered_json items);

    BackendTransport m_transport;
    qint64 m_fetchLimit = kFetchLimit;
};
