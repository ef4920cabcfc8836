#include "platform/capped_reply.h"

#include "platform/http_status.h"
#include "platform/timer_source.h"

#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>

using std::chrono::milliseconds;

QByteArray CappedReply::unrequestedCoding(const QByteArray &acceptEncoding, const QByteArray &contentEncoding)
{
    // Without an Accept-Encoding of the caller's the network layer asks, and
    // decodes, on its own.
    if (acceptEncoding.trimmed().isEmpty())
        return {};
    QList<QByteArray> offered;
    for (const QByteArray &entry : acceptEncoding.split(',')) {
        const QList<QByteArray> parts = entry.split(';');
        const QByteArray name = parts.front().trimmed().toLower();
        bool refused = false;
        for (qsizetype i = 1; i < parts.size(); ++i) {
            const QByteArray parameter = parts.at(i).trimmed().toLower();
            if (parameter.startsWith("q=")) {
                bool ok = false;
                const double weight = parameter.mid(2).toDouble(&ok);
                refused = ok && weight <= 0.0;
            }
        }
        if (!name.isEmpty() && !refused)
            offered << name;
    }
    for (const QByteArray &entry : contentEncoding.split(',')) {
        const QByteArray coding = entry.trimmed().toLower();
        if (coding.isEmpty() || coding == "identity" || offered.contains(coding) || offered.contains("*"))
            continue;
        return coding;
    }
    return {};
}

CappedReply::CappedReply(QNetworkReply *reply, Limits limits, TimerSource &timers, Sink sink, HeadHandler onHead)
    : m_reply(reply),
      m_limits(limits),
      m_timers(timers),
      m_sink(std::move(sink)),
      m_onHead(std::move(onHead)),
      m_startedAt(timers.now()),
      m_lastMoved(m_startedAt)
{
    holdBack();
    // A request with a body is started from the event loop: its network side
    // learns the buffer's size only from a call made after that.
    QMetaObject::invokeMethod(this, &CappedReply::holdBack, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::requestSent, this, &CappedReply::holdBack);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        holdBack();
        noteMoved(0);
        takeHead();
    });
    connect(reply, &QNetworkReply::readyRead, this, &CappedReply::readAvailable);
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) {
        if (sent > m_uploaded) {
            noteMoved(sent - m_uploaded);
            m_uploaded = sent;
        }
    });
    connect(reply, &QNetworkReply::finished, this, &CappedReply::replyFinished);
    connect(reply, &QObject::destroyed, this, &CappedReply::replyDestroyed);
    if (reply->isFinished())
        QMetaObject::invokeMethod(this, &CappedReply::replyFinished, Qt::QueuedConnection);
    else
        arm();
}

CappedReply::~CappedReply() = default;

// A reply deleted before its waiter went on went with its manager, and so did
// the manager's owner, whose frame waits here: it is never resumed.
void CappedReply::replyDestroyed()
{
    m_reply = nullptr;
    if (m_notified)
        return;
    m_abandoned = true;
    if (m_end == End::Running)
        m_end = End::Gone;
    if (m_timer) {
        m_timer->cancel();
        m_spent = std::move(m_timer);
    }
}

void CappedReply::holdBack()
{
    if (m_reply && !m_reply->isFinished())
        m_reply->setReadBufferSize(kReadAhead);
}

void CappedReply::stop()
{
    endWith(End::Stopped);
}

void CappedReply::noteMoved(qint64 bytes)
{
    m_moved += bytes;
    m_lastMoved = m_timers.now();
}

bool CappedReply::takeHead()
{
    if (m_headSeen)
        return true;
    if (!m_reply || m_end != End::Running)
        return false;
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return false;
    m_headSeen = true;
    m_status = status.toInt();
    const bool success = m_status >= 200 && m_status <= 299;
    m_limit = success ? m_limits.answerBytes : m_limits.errorBytes;
    m_cuts = !success && m_limits.cutErrorBody;
    if (const QVariant declared = m_reply->header(QNetworkRequest::ContentLengthHeader); declared.isValid())
        m_declared = declared.toLongLong();
    // A body in a coding the request did not offer can be read by nobody:
    // it ends here rather than run on as bytes no reader understands.
    if (const QByteArray coding = unrequestedCoding(m_reply->request().rawHeader("Accept-Encoding"),
                                                    m_reply->rawHeader("Content-Encoding"));
        !coding.isEmpty()) {
        if (success) {
            m_failure = QStringLiteral("The server sent its answer compressed (%1), which was not asked for.")
                            .arg(QString::fromLatin1(coding));
        } else {
            // An error stands with its status; its text is unreadable.
            m_answered = true;
            m_cut = true;
        }
        endWith(End::Finished);
        return true;
    }
    if (m_onHead)
        m_onHead();
    if (!m_cuts && m_declared > m_limit) {
        endWith(End::TooLarge);
        return true;
    }
    // A kept body of a declared length is set aside once. Grown piece by
    // piece, a large one is copied whole at each step on this thread once
    // the allocator keeps blocks of that size in its heap, as it does after
    // the first large block it freed; untouched, the room costs nothing.
    if (m_declared > 0 && !(m_sink && success))
        m_body.reserve(qsizetype(std::min(m_declared, m_limit)));
    // From the wait for the head to the bound on each silence.
    if (m_limits.headWait > milliseconds(0))
        arm();
    return true;
}

void CappedReply::readAvailable()
{
    if (m_end != End::Running || !m_reply || !takeHead() || m_end != End::Running)
        return;
    const bool toSink = m_sink && m_status >= 200 && m_status <= 299;
    while (m_end == End::Running && m_reply->bytesAvailable() > 0) {
        const qint64 room = m_limit - m_received;
        if (room <= 0) {
            // More than the cap: an error text stands as far as it came.
            if (m_cuts) {
                m_cut = true;
                m_answered = true;
                endWith(End::Finished);
            } else {
                endWith(End::TooLarge);
            }
            return;
        }
        // Never more than has arrived: a read sets aside as much as it asks for.
        const qint64 want = std::min(m_reply->bytesAvailable(), room);
        if (toSink) {
            const QByteArray piece = m_reply->read(want);
            if (piece.isEmpty())
                return;
            m_received += piece.size();
            noteMoved(piece.size());
            if (!m_sink(piece))
                endWith(End::Stopped);
        } else {
            const qsizetype kept = m_body.size();
            m_body.resize(kept + want);
            const qint64 got = m_reply->read(m_body.data() + kept, want);
            m_body.resize(kept + std::max<qint64>(got, 0));
            if (got <= 0)
                return;
            m_received += got;
            noteMoved(got);
        }
    }
}

void CappedReply::replyFinished()
{
    if (m_end != End::Running || !m_reply)
        return;
    takeHead();
    readAvailable();
    if (m_end != End::Running)
        return;
    const QNetworkReply::NetworkError error = m_reply->error();
    const bool success = m_status >= 200 && m_status <= 299;
    // Qt may take a connection closed part-way through a body for its end.
    const bool cutShort = success && m_status != 204 && m_declared >= 0 && m_received < m_declared;
    m_answered = m_headSeen && (error == QNetworkReply::NoError || isHttpStatusError(error, m_status)) && !cutShort;
    if (!m_answered)
        m_failure = cutShort && error == QNetworkReply::NoError ? QStringLiteral("Connection closed") : m_reply->errorString();
    endWith(End::Finished);
}

void CappedReply::endWith(End end)
{
    if (m_end != End::Running)
        return;
    m_end = end;
    if (m_timer) {
        m_timer->cancel();
        m_spent = std::move(m_timer);
    }
    if (end != End::Finished || !m_answered)
        m_body = QByteArray();
    if (m_reply) {
        // Nothing more is read; only the reply's end still matters.
        disconnect(m_reply, nullptr, this, nullptr);
        connect(m_reply, &QObject::destroyed, this, &CappedReply::replyDestroyed);
        if (!m_reply->isFinished())
            QMetaObject::invokeMethod(m_reply, &QNetworkReply::abort, Qt::QueuedConnection);
    }
    // From this thread's event loop, after the abort: the waiter finds the
    // reply ended, and may drop this object as it goes on.
    QTimer::singleShot(0, [self = QPointer<CappedReply>(this)] {
        if (!self || self->m_abandoned)
            return;
        self->m_notified = true;
        if (const std::coroutine_handle<> waiter = std::exchange(self->m_waiter, {}))
            waiter.resume();
    });
}

milliseconds CappedReply::deadlineAt() const
{
    milliseconds at = m_startedAt + m_limits.deadline;
    if (m_limits.deadlineBytesPerSecond > 0)
        at += milliseconds(m_moved * 1000 / m_limits.deadlineBytesPerSecond);
    return at;
}

std::optional<milliseconds> CappedReply::nextCheck() const
{
    std::optional<milliseconds> at;
    const auto earliest = [&at](milliseconds t) {
        if (!at || t < *at)
            at = t;
    };
    if (!m_headSeen && m_limits.headWait > milliseconds(0))
        earliest(m_startedAt + m_limits.headWait);
    else if (m_limits.silence > milliseconds(0))
        earliest(m_lastMoved + m_limits.silence);
    if (m_limits.deadline > milliseconds(0))
        earliest(deadlineAt());
    return at;
}

void CappedReply::arm()
{
    if (m_end != End::Running)
        return;
    // Data only notes the time; the one timer looks at it when it fires, as
    // re-arming a timer for each of a long answer's reads costs more than the reads.
    const std::optional<milliseconds> at = nextCheck();
    if (m_timer) {
        m_timer->cancel();
        m_spent = std::move(m_timer);
    }
    if (!at)
        return;
    m_timer = m_timers.start(std::max(*at - m_timers.now(), milliseconds(0)), false, [this] { checkBounds(); });
}

void CappedReply::checkBounds()
{
    const milliseconds now = m_timers.now();
    if (m_limits.deadline > milliseconds(0) && now >= deadlineAt())
        return endWith(End::PastDeadline);
    if (!m_headSeen && m_limits.headWait > milliseconds(0)) {
        if (now >= m_startedAt + m_limits.headWait)
            return endWith(End::HeadTimeout);
    } else if (m_limits.silence > milliseconds(0) && now >= m_lastMoved + m_limits.silence) {
        return endWith(End::Silent);
    }
    arm();
}
