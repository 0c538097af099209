#include "platform/BoundedReply.h"

#include <QNetworkRequest>
#include <QTimer>

#include <QCoro/QCoroNetworkReply>

namespace quillmere {

QCoro::Task<BoundedBody> readWithinLimits(QNetworkReply *reply, ReplyLimits limits)
{
    // What the handlers below find; each aborts the reply as its last step (the abort
    // finishes the reply, and this coroutine and its caller may end inside it).
    BoundedBody reading;
    const qint64 cap = limits.maxBytes;
    // A 200 answer that announces more than the cap is not read at all.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, &reading, cap] {
        const bool ok = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (ok && length.isValid() && length.toLongLong() > cap) {
            reading.overflowed = true;
            reply->abort();
        }
    });
    // The answer is read as it comes, so that no more than the cap is ever held.
    QObject::connect(reply, &QIODevice::readyRead, reply, [reply, &reading, cap] {
        reading.body += reply->read(cap + 1 - reading.body.size());
        if (reading.body.size() > cap) {
            reading.body.truncate(cap);
            reading.overflowed = true;
            reply->abort();
        }
    });
    QTimer deadlineTimer;
    deadlineTimer.setSingleShot(true);
    QObject::connect(&deadlineTimer, &QTimer::timeout, reply, [reply, &reading] {
        reading.pastDeadline = true;
        reply->abort();
    });
    deadlineTimer.start(limits.deadline);
    co_await reply;
    deadlineTimer.stop();
    if (!reading.overflowed && reply->isOpen())
        reading.body += reply->read(cap - reading.body.size());
    co_return reading;
}

QString durationText(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0)
        return QString::number(duration.count() / 1000) + QStringLiteral(" seconds");
    return QString::number(duration.count()) + QStringLiteral(" ms");
}

} // namespace quillmere
