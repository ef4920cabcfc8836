#pragma once

#include "core/errors.h"

// An answer of the model provider whose status is outside 200 to 299. Its
// message is "HTTP " + status + ": " + body (the body cut to 300 characters).
class LlmHttpException : public AppException {
public:
    LlmHttpException(int statusCode, const QString &body);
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
    explicit LlmProviderError(const QString &providerMessage);
    const QString &providerMessage() const { return m_providerMessage; }

private:
    QString m_providerMessage;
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
