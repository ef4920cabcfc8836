#include "services/bounded_reply.h"

#include <QNetworkReply>
#include <QPointer>

namespace BoundedReply {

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

    void overflow()
    {
        exceeded = true;
        body.clear();
        if (reply)
            reply->abort();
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
        auto state = weak.lock();
        if (!state || !state->reply || state->exceeded)
            return;
        const QVariant length = state->reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > state->maxBytes)
            state->overflow();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [weak] {
        auto state = weak.lock();
        if (!state || !state->reply || state->exceeded)
            return;
        state->body += state->reply->read(state->maxBytes + 1 - state->body.size());
        if (state->body.size() > state->maxBytes)
            state->overflow();
    });
}

bool BodyCollector::exceeded() const
{
    return m_state->exceeded;
}

QByteArray BodyCollector::take()
{
    if (m_state->exceeded)
        return {};
    if (m_state->reply)
        m_state->body += m_state->reply->read(m_state->maxBytes + 1 - m_state->body.size());
    if (m_state->body.size() > m_state->maxBytes) {
        m_state->overflow();
        return {};
    }
    return std::exchange(m_state->body, QByteArray());
}

} // namespace BoundedReply
