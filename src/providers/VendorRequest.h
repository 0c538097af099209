#pragma once
// The request/answer plumbing that the vendors' API clients share, over the process's one
// QNetworkAccessManager: one request per call, a transfer time-out and an overall deadline,
// answers of at most maxAnswerBytes, TLS verification on, redirects only within the same
// origin or up from http to https on the same host.
#include "platform/BoundedReply.h"
#include "platform/NetworkAccess.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <optional>

namespace quillmere {

// A transfer that failed below HTTP: no connection, time-out, TLS failure.
struct TransferError {
    QNetworkReply::NetworkError code = QNetworkReply::UnknownNetworkError;
    QString description; // human-readable, e.g. "Connection refused"
};

// maxAnswerBytes (platform/BoundedReply.h): the most a vendor's answer may hold.
// The most redirects one request follows; more is a loop.
inline constexpr int maxRedirects = 10;
// How much of an answer's text a message quotes, and of a vendor's own error message
// (the longest the vendors send fit whole).
inline constexpr qsizetype quotedBodyCharacters = 300;
inline constexpr qsizetype quotedMessageCharacters = 1000;

struct HttpAnswer {
    // tooLarge: a 200 answer past maxAnswerBytes, abandoned there.
    enum class Kind { transferFailed, notHttp, http, tooLarge };

    Kind kind = Kind::notHttp;
    int status = 0;   // http only
    QByteArray body;  // http only; an error answer's body may be cut at maxAnswerBytes
    TransferError error; // transferFailed only
    QUrl refusedRedirect; // http only: where a redirect that was not followed pointed
    // The credentials the request carried (header values, and the key after "Bearer "),
    // which no message may repeat.
    QList<QByteArray> secrets;
};

// "Answer larger than 4 MB".
QString answerTooLargeText();
// text with every secret of at least minimumRedactedLength bytes in it replaced by
// "[redacted]".
inline constexpr qsizetype minimumRedactedLength = 6;
QString redactSecrets(QString text, const QList<QByteArray> &secrets);

// Parses an endpoint the way the clients require: a well-formed absolute http or https URL
// with a host. Anything else gives none, and nothing is sent.
std::optional<QUrl> parseEndpointURL(const QString &text);

// A request to a vendor's API for url, with the shared settings applied: the transfer
// time-out, and redirects checked by sendRequest (isFollowedRedirect: the key stays with
// the origin).
QNetworkRequest makeVendorRequest(const QUrl &url);

// Whether sendRequest follows a redirect: within the same origin (scheme, host, port), and
// the one upgrade from http to https on the same host and the same port (or from 80 to 443).
// Nothing else: a key never goes to another host or port, nor from https back to http.
bool isFollowedRedirect(const QUrl &from, const QUrl &to);

// Sends one request through the shared manager and waits for the whole answer. A reply
// that carries an HTTP status is an http answer whatever Qt's error code says, except a 200
// whose transfer then failed: that is a failed transfer. A request still under way at
// requestDeadline() fails as a time-out; a 200 answer past maxAnswerBytes is tooLarge, read
// no further. The reply is aborted and released when the coroutine ends. Runs on the main
// thread (a call from another thread moves there first) and resumes there.
QCoro::Task<HttpAnswer> sendRequest(QNetworkRequest request, QByteArray verb,
                                    std::optional<QByteArray> body = std::nullopt);

// Text taken from an answer as a message may quote it: the secrets redacted, then its first
// `most` characters and "…" when it is longer.
QString quotableAnswerText(QString text, const QList<QByteArray> &secrets, qsizetype most = quotedBodyCharacters);

// The status in words (httpStatusText), then the vendor's own message from its error JSON
// ({"error": {"message": ...}}, as OpenAI and Anthropic send it), redacted, its first
// quotedMessageCharacters: "The server refused the API key (HTTP 401): invalid x-api-key".
// Any other body (an error page, a proxy's text, nothing) is not quoted: the status in words
// stands alone. A refused redirect names where it pointed.
QString httpStatusErrorText(const HttpAnswer &answer);
// The message of a vendor's error JSON, as it stands; none when the body has none.
std::optional<QString> vendorErrorMessage(const QString &body);

// Strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF); none otherwise.
std::optional<QString> decodeUTF8(const QByteArray &bytes);

} // namespace quillmere
