#include "platform/NetworkReply.h"

namespace quillmere {

void ReplyDeleter::operator()(QNetworkReply *reply) const
{
    if (!reply)
        return;
    QObject::disconnect(reply, &QNetworkReply::finished, nullptr, nullptr);
    QObject::disconnect(reply, &QIODevice::readyRead, nullptr, nullptr);
    QObject::disconnect(reply, &QNetworkReply::redirected, nullptr, nullptr);
    QObject::disconnect(reply, &QNetworkReply::metaDataChanged, nullptr, nullptr);
    if (reply->isRunning())
        reply->abort();
    reply->deleteLater();
}

QNetworkReply::NetworkError transferError(const QNetworkReply &reply)
{
    return reply.error() == QNetworkReply::OperationCanceledError ? QNetworkReply::TimeoutError : reply.error();
}

QString transferErrorDescription(const QNetworkReply &reply)
{
    switch (reply.error()) {
    case QNetworkReply::OperationCanceledError: return QStringLiteral("The request timed out.");
    case QNetworkReply::TooManyRedirectsError: return redirectLoopText();
    default: return reply.errorString();
    }
}

QString redirectLoopText()
{
    return QStringLiteral("The server redirected the request in a loop (too many redirects)");
}

QString httpStatusText(int status)
{
    const auto words = [status]() -> QString {
        switch (status) {
        case 400: return QStringLiteral("The server refused the request as malformed");
        case 401: return QStringLiteral("The server refused the API key");
        case 402: return QStringLiteral("The account needs payment");
        case 403: return QStringLiteral("The server denied access");
        case 404: return QStringLiteral("Nothing found at this address");
        case 405: return QStringLiteral("The address does not take this kind of request");
        case 408: return QStringLiteral("The server waited too long for the request");
        case 409: return QStringLiteral("The request conflicts with the server's state");
        case 410: return QStringLiteral("The address is gone");
        case 413: return QStringLiteral("The request is too large for the server");
        case 415: return QStringLiteral("The server does not take this kind of data");
        case 422: return QStringLiteral("The server could not process the request");
        case 429: return QStringLiteral("Too many requests, or the quota is used up");
        case 500: return QStringLiteral("The server failed with an internal error");
        case 501: return QStringLiteral("The server does not offer this");
        case 502: return QStringLiteral("A gateway got no valid answer from the server behind it");
        case 503: return QStringLiteral("The server is unavailable for now");
        case 504: return QStringLiteral("A gateway timed out waiting for the server behind it");
        case 529: return QStringLiteral("The server is overloaded");
        default: break;
        }
        if (status >= 300 && status < 400)
            return QStringLiteral("The server redirected the request");
        if (status >= 400 && status < 500)
            return QStringLiteral("The server refused the request");
        if (status >= 500 && status < 600)
            return QStringLiteral("The server failed");
        return QStringLiteral("The server gave an unexpected answer");
    };
    return words() + QStringLiteral(" (HTTP ") + QString::number(status) + QLatin1Char(')');
}

} // namespace quillmere
