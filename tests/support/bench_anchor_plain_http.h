#pragma once

// The benchmark's anchor ONLY: the project's former hand-written HTTP/1.1
// client (one connection per call), as it was before libcurl took over, so
// bench_backend_http can show the new client's figures beside it in one run.
// Nothing else may use it. Its code is in bench_anchor_plain_http.cpp.inc,
// included by that benchmark alone (not built into the test support).

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

class QAbstractSocket;

// A network access manager whose HTTP and HTTPS requests are read by
// AnchorPlainHttpReply instead of Qt's own HTTP layer. Qt 6.4 keeps the body of a
// 401 or 407 answer to itself until it is complete (it parses it for an
// authentication round of its own), ignoring the reply's read buffer, so a
// server could fill memory with one before any cap saw a byte. Here every
// status reaches the caller as it arrives and obeys the read buffer alike.
// Other schemes go to Qt as before.
class AnchorPlainHttpAccessManager : public QNetworkAccessManager {
public:
    explicit AnchorPlainHttpAccessManager(QObject *parent = nullptr);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;
};

// One HTTP/1.1 exchange on a connection of its own, closed at its end. It
// follows no redirect (a 3xx is an answer with its Location header),
// neither asks for nor decodes a compressed body (a request without an
// Accept-Encoding asks for "identity"), and keeps no cookies or credentials.
// The head is bounded; the body is handed on as it comes, never more than
// the read buffer ahead of the reader.
class AnchorPlainHttpReply : public QNetworkReply {
public:
    // Limits on the head of an answer.
    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;
    static constexpr int kMaxHeaderLines = 200;
    // How much is read from the socket, and queued on it, at a time.
    static constexpr qint64 kSocketChunk = 64 * 1024;

    AnchorPlainHttpReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QByteArray verb,
                   QIODevice *outgoingData, QObject *parent);
    ~AnchorPlainHttpReply() override;

    void abort() override;
    void close() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }
    void setReadBufferSize(qint64 size) override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    enum class Stage { Connecting, StatusLine, Headers, Body, Done };
    enum class Framing { None, Length, Chunked, UntilClose };
    enum class ChunkStage { Size, Data, DataEnd, Trailer };

    void start();
    void sendHead();
    void sendMoreBody();
    void onBytesWritten(qint64 bytes);
    void onSocketError();
    void onDisconnected();
    void pump();
    void schedulePump();
    bool readHead();
    bool takeHeadLine(const QByteArray &line);
    void beginBody();
    bool readBody();
    void bodyComplete();
    void failWith(NetworkError code, const QString &text);
    void finishNow();
    qint64 roomInBuffer() const;
    bool readLine(QByteArray *line, qsizetype limit);

    QByteArray m_verb;
    QPointer<QIODevice> m_outgoing;
    QByteArray m_outgoingHeld; // a sequential body of unknown length, read up front
    qint64 m_bodyLength = 0;   // of the request
    qint64 m_bodySent = 0;     // bytes of the request body the socket took
    qint64 m_bodyQueued = 0;   // bytes of the request body handed to the socket
    qint64 m_headQueued = 0;   // bytes of the request head not yet written
    bool m_requestSent = false;

    QAbstractSocket *m_socket = nullptr;
    Stage m_stage = Stage::Connecting;
    Framing m_framing = Framing::None;
    ChunkStage m_chunkStage = ChunkStage::Size;
    qint64 m_remaining = 0; // of a stated length or of the current chunk
    qsizetype m_headBytes = 0;
    int m_headLines = 0;
    int m_status = 0;
    QByteArray m_reason;
    QList<QPair<QByteArray, QByteArray>> m_headers; // of the head being read
    QByteArray m_buffer;     // body bytes not yet read by the caller
    qsizetype m_bufferStart = 0;
    bool m_pumpQueued = false;
    bool m_finishedSignalled = false;
};
