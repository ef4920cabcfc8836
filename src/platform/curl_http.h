#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPair>
#include <QPointer>

#include <memory>

class CurlReply;

// A network access manager whose HTTP and HTTPS requests are carried out by
// libcurl's multi interface, driven from this object's thread's event loop.
// Each manager keeps one pool of connections: the calls of one client object
// reuse them (keep-alive, HTTP/2 where the server offers it). Proxies are
// taken from the environment as libcurl reads it (http_proxy, https_proxy,
// HTTPS_PROXY, ALL_PROXY, no_proxy/NO_PROXY) and, where it names none for
// the request, from Qt's proxy factory for the request's URL. Redirects are
// never followed (a 3xx is an answer with its Location header), no coding is
// asked for or decoded, and the body of every status reaches the caller as
// it arrives, never more than the reply's read buffer ahead of the reader.
// Other schemes go to Qt as before.
class CurlAccessManager : public QNetworkAccessManager {
public:
    explicit CurlAccessManager(QObject *parent = nullptr);
    ~CurlAccessManager() override;

    // New connections this manager opened so far (a reused one counts once).
    qint64 connectionsOpened() const;

    struct Multi;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    std::unique_ptr<Multi> d;
};

// One exchange of a CurlAccessManager.
class CurlReply : public QNetworkReply {
public:
    // Limits on the head of an answer (interim heads and trailers count too).
    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;
    static constexpr int kMaxHeaderLines = 200;

    CurlReply(CurlAccessManager::Multi *multi, QNetworkAccessManager::Operation op, const QNetworkRequest &request,
              QByteArray verb, QIODevice *outgoingData, QObject *parent);
    ~CurlReply() override;

    void abort() override;
    void close() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }
    void setReadBufferSize(qint64 size) override;

    // A URL as it may be shown: without user name or password.
    static QString shownUrl(const QUrl &url);

    struct Easy;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    friend struct CurlAccessManager::Multi;
    friend struct CurlCallbacks;
    void start();
    void deliver();
    void scheduleDeliver();
    void resume();
    void pollSent();
    void failWith(NetworkError code, const QString &text);
    void finishNow();
    void detach();
    qint64 roomInBuffer() const;

    std::unique_ptr<Easy> e;
};
