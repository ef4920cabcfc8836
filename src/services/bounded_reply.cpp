#include "services/bounded_reply.h"

#include "platform/http_status.h"

#include <QNetworkReply>
#include <QPointer>

#include <algorithm>

namespace BoundedReply {

void requestIdentityEncoding(QNetworkRequest &request)
{
    request.setRawHeader("Accept-Encoding", "identity");
}

QString shownError(const QString &text)
{
    if (text.size() <= kShownErrorChars)
        return text;
    qsizetype cut = kShownErrorChars;
    // Never split a surrogate pair.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QChar(0x2026);
}

QString tooLargeMessage(qint64 maxBytes)
{
    constexpr qint64 mib = 1024 * 1024;
    if (maxBytes % mib == 0)
        return QStringLiteral("The server's answer is larger than %1 MiB.").arg(maxBytes / mib);
    return QStringLiteral("The server's answer is larger than %1 bytes.").arg(maxBytes);
}

struct BodyCollector::State {
    QPointer<QNetworkReply> reply;
    qint64 maxBytes = 0;
    QByteArray body;
    bool exceeded = false;
    bool finished = false;
    // The reply ended without its whole body (lost connection, abort): what
    // came is no answer, not even an error's.
    bool broken = false;

    void overflow()
    {
        if (exceeded)
            return;
        exceeded = true;
        body = QByteArray();
        if (!reply)
            return;
        // Nothing more is read or kept (the reply stops at its read buffer's
        // size). The abort is queued: aborting inside the reply's own signal
        // re-enters it while it still delivers.
        if (!reply->isFinished())
            QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    }

    void checkDeclaredLength()
    {
        if (exceeded || !reply)
            return;
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maxBytes)
            overflow();
    }

    void readAvailable()
    {
        if (exceeded || !reply)
            return;
        // One byte past the cap is enough to know it was passed.
        while (reply->bytesAvailable() > 0 && body.size() <= maxBytes) {
            // Never more than has arrived: a read sets aside as much as it asks for.
            const QByteArray piece = reply->read(std::min(reply->bytesAvailable(), maxBytes + 1 - body.size()));
            if (piece.isEmpty())
                break;
            body += piece;
        }
        if (body.size() > maxBytes)
            overflow();
    }

    void finish()
    {
        checkDeclaredLength();
        readAvailable();
        finished = true;
        if (!reply)
            return;
        const QNetworkReply::NetworkError error = reply->error();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (error != QNetworkReply::NoError && !(status.isValid() && isHttpStatusError(error, status.toInt()))) {
            broken = true;
            body = QByteArray();
        }
    }
};

BodyCollector::BodyCollector(QNetworkReply *reply, qint64 maxBytes) : m_state(std::make_shared<State>())
{
    m_state->reply = reply;
    m_state->maxBytes = maxBytes;
    // The reply reads no further ahead than this while we have not taken it.
    reply->setReadBufferSize(64 * 1024);
    std::weak_ptr<State> weak = m_state;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [weak] {
        if (auto state = weak.lock())
            state->checkDeclaredLength();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [weak] {
        if (auto state = weak.lock())
            state->readAvailable();
    });
    // Connected before any waiter, so the body is complete (or refused)
    // before anyone resumes on the end of the reply.
    QObject::connect(reply, &QNetworkReply::finished, reply, [weak] {
        auto state = weak.lock();
        if (!state)
            return;
        state->finish();
    });
}

bool BodyCollector::exceeded() const
{
    return m_state->exceeded;
}

QByteArray BodyCollector::take()
{
    State &state = *m_state;
    if (state.exceeded)
        return {};
    if (!state.finished) {
        if (!state.reply || !state.reply->isFinished())
            return {};
        state.finish();
        if (state.exceeded)
            return {};
    }
    if (state.broken)
        return {};
    return std::exchange(state.body, QByteArray());
}

} // namespace BoundedReply
