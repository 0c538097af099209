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
    return reply.error() == QNetworkReply::OperationCanceledError ? QStringLiteral("The request timed out.")
                                                                  : reply.errorString();
}

} // namespace quillmere
