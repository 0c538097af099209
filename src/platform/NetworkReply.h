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
// The same in words, e.g. "Connection refused" or "The request timed out.". A redirect loop
// says so.
QString transferErrorDescription(const QNetworkReply &reply);

// "The server redirected the request in a loop (too many redirects)".
QString redirectLoopText();

// What an HTTP status means to the user, with the code: "The server refused the API key
// (HTTP 401)". Statuses without words of their own say what their class means.
QString httpStatusText(int status);

} // namespace quillmere
