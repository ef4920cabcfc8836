#pragma once

#include <QNetworkReply>

// Qt's reply errors that stand for an HTTP status answer (4xx, 5xx) rather
// than a transport failure.
inline bool isHttpStatusError(QNetworkReply::NetworkError error, int status)
{
    return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
        || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError)
        || (error == QNetworkReply::ProtocolInvalidOperationError && status >= 400 && status <= 499)
        || (error == QNetworkReply::ProxyAuthenticationRequiredError && status == 407);
}
