#pragma once
// Ownership of the replies of the shared network manager (Network.h), for every client of it
// (the model hub client, the remote providers' request helpers).
#include <QNetworkReply>
#include <QString>

#include <memory>

namespace quillmere {

// Releases a reply: drops the connections an awaiter or a handler of ours may hold (so none
// runs over a coroutine frame that is gone), aborts a transfer that still runs (Qt's own
// connections stay, so the abort reaches the transfer), and deletes the reply later. Never
// at once: the owner may go inside one of the reply's own signals (QCoro resumes in
// finished), and Qt's abort paths (its transfer time-out, an abort from a readyRead
// handler) go on using the reply after they emit finished.
struct ReplyDeleter {
    void operator()(QNetworkReply *reply) const;
};

using ReplyHandle = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// The reply's transfer error: Qt reports its own transfer time-out as a cancellation, which
// the callers never ask for themselves, so a cancellation is a time-out.
QNetworkReply::NetworkError transferError(const QNetworkReply &reply);
// The same in words, e.g. "Connection refused" or "The request timed out.".
QString transferErrorDescription(const QNetworkReply &reply);

} // namespace quillmere
