#pragma once
// Reading one answer of the shared network manager within limits, for every client that
// reads answers whole (the vendors' API clients, the model hub's listing): the body is read
// as it comes and never held past a byte cap (a 200 answer that announces more is not read at
// all), and the whole request ends at a deadline, however steadily the bytes come. Main thread
// only, like the manager.
#include <QByteArray>
#include <QNetworkReply>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>

namespace quillmere {

// The most an answer read whole may hold: a transcription, a chat reply or a page of the
// hub's listing is a few kilobytes.
inline constexpr qint64 maxAnswerBytes = 4 * 1024 * 1024;

struct ReplyLimits {
    qint64 maxBytes = maxAnswerBytes;
    std::chrono::milliseconds deadline;
};

struct BoundedBody {
    QByteArray body;           // at most the cap
    bool overflowed = false;   // more than the cap came or was announced; reading stopped there
    bool pastDeadline = false; // the request was still under way at the deadline
};

// Waits until the reply finishes, reading its body within the limits; a reply past either
// is aborted there. The reply stays the caller's, started and not yet finished.
QCoro::Task<BoundedBody> readWithinLimits(QNetworkReply *reply, ReplyLimits limits);

// "60 seconds", or "250 ms" for a duration of no whole seconds.
QString durationText(std::chrono::milliseconds duration);

} // namespace quillmere
