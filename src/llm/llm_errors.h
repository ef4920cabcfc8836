#pragma once

#include "core/errors.h"

// An answer of the model provider whose status is outside 200 to 299. Its
// message is "HTTP " + status + ": " + the "message" of the body's "error"
// object when it has one, else the body; the status line's text (`reason`)
// for a body of markup, an empty one or one `cut` at the cap. Shown without
// control characters and cut to 300 characters. `waitAsked`: the seconds a
// Retry-After asked for when that was too long to wait, said after it.
class LlmHttpException : public AppException {
public:
    LlmHttpException(int statusCode, const QString &body, const QString &reason = QString(), bool cut = false,
                     const QString &waitAsked = QString());
    // " The provider asks to wait N s before trying again." for a wait asked.
    static QString waitText(const QString &waitAsked);
    int statusCode() const { return m_statusCode; }
    // The body as received (up to the 1 MiB bound).
    const QString &body() const { return m_body; }

    static constexpr int kShownBodyChars = 300;

private:
    int m_statusCode;
    QString m_body;
};

// An answer that reports the provider's own failure in its body (an "error"
// object at the top or in a choice), whatever its status. The message is the
// provider's message, cut to 300 characters like an HTTP error's body.
class LlmProviderError : public AppException {
public:
    explicit LlmProviderError(const QString &providerMessage, const QString &waitAsked = QString());
    const QString &providerMessage() const { return m_providerMessage; }

private:
    QString m_providerMessage;
};

// The provider ended the answer before it was complete, as its
// "finish_reason" says: "length" (the token limit of the settings) or
// "content_filter" (its own filter). Repeating the same request would end the
// same way. The message names the cause; the screens show it in their
// language.
class LlmAnswerCutException : public AppException {
public:
    enum class Cause { TokenLimit, ContentFilter };
    explicit LlmAnswerCutException(Cause cause);
    Cause cause() const { return m_cause; }

    static QString messageFor(Cause cause);

private:
    Cause m_cause;
};

// A model answer that holds only the model's reasoning (a thinking block
// never closed, or nothing after it). Asking again costs another call and
// ends the same way; the reasoning is never shown as the answer.
class LlmReasoningOnlyException : public AppException {
public:
    LlmReasoningOnlyException();
    static QString text();
};

// No answer (or, for a streamed body, no data) within the time-out of the
// settings row: "Request timed out after N seconds." or "No data from the
// model for N seconds."; a streamed answer still running at its deadline:
// "The model's answer did not end within N seconds.".
class LlmTimeoutException : public AppException {
public:
    using AppException::AppException;
};

// The transfer broke off: refused, reset or dropped connection, TLS failure,
// a body larger than the bound. The message is the transport's own text.
class LlmNetworkException : public AppException {
public:
    LlmNetworkException(const QString &message, bool retryable) : AppException(message), m_retryable(retryable) {}
    // A socket failure or an HTTP protocol failure: a whole call tries again.
    bool retryable() const { return m_retryable; }

private:
    bool m_retryable;
};
