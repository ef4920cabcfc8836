#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>

class QNetworkAccessManager;
class TimerSource;
class QNetworkReply;

// The HTTP side of one model call: its own connection (a
// network access manager of its own), used for one or two POSTs, closed
// when the object is deleted. Delete it with deleteLater(): handlers of its
// replies may still be on the stack. Failures are thrown as
// LlmTimeoutException and LlmNetworkException (llm/llm_errors.h). Its
// time-outs run on `timers`, which must outlive it.
class ChatConnection : public QObject {
    Q_OBJECT
public:
    // An answer read whole ends the transfer with an error past this size;
    // the body of an error answer is cut here and the answer keeps its status.
    static constexpr qsizetype kMaxWholeBody = 1024 * 1024;
    // A streamed answer ends with an error past this many body bytes.
    static constexpr qsizetype kMaxStreamedBody = 8 * 1024 * 1024;
    // A streamed answer must end within this many time-outs of the settings
    // from its request, however steadily bytes, comments or keep-alives come.
    static constexpr int kStreamDeadlineFactor = 10;

    explicit ChatConnection(TimerSource &timers, QObject *parent = nullptr);
    ~ChatConnection() override;

    // Aborts the transfer in progress at once; later requests are not sent
    // (they fail as aborted). The caller has marked the call cancelled.
    void abort();
    bool isAborted() const { return m_aborted; }

    struct Answer {
        int status = 0;
        QByteArray body;
        QByteArray retryAfter; // the Retry-After header, when given
        QString reason;        // the status line's text
        bool cut = false;      // an error body cut at kMaxWholeBody
    };

    // One POST whose whole exchange is bounded by `timeoutSeconds`.
    // An answered request gives its status and body, whatever the status.
    QCoro::Task<Answer> postWhole(QNetworkRequest request, QByteArray body, int timeoutSeconds);

    // Receives body bytes of a streamed 2xx answer as they arrive; returns
    // false to stop reading (the transfer is then closed).
    using DataHandler = std::function<bool(const QByteArray &bytes)>;
    // Receives the Content-Type of a 2xx answer once, before its first bytes.
    using HeadHandler = std::function<void(const QByteArray &contentType)>;

    struct StreamEnd {
        int status = 0;
        QByteArray errorBody;        // the body of an answer outside 2xx
        bool stoppedByReader = false; // `onData` returned false
        QString reason;              // the status line's text
        bool cut = false;            // the error body was cut at kMaxWholeBody
        QByteArray retryAfter;       // the Retry-After header of such an answer, when given
    };

    // One streamed POST. The head must arrive within `timeoutSeconds`; after
    // it, each wait for body bytes is bounded by the same time, and the whole
    // exchange by kStreamDeadlineFactor times it. A 2xx body (up to
    // kMaxStreamedBody) is handed to `onData` piece by piece, synchronously as
    // it arrives; another status reads the whole body (bounded) and returns it.
    QCoro::Task<StreamEnd> postStreamed(QNetworkRequest request, QByteArray body, int timeoutSeconds,
                                        DataHandler onData, HeadHandler onHead = {});

    // Qt's text of a transfer broken off by abort().
    static bool isAbortError(int networkError);

private:
    QNetworkReply *send(const QNetworkRequest &request, const QByteArray &body);

    TimerSource &m_timers;
    QNetworkAccessManager *m_network;
    QPointer<QNetworkReply> m_reply;
    bool m_aborted = false;
};
