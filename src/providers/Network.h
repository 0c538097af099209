#pragma once
// The request/answer plumbing that the remote clients share, over the process's one
// QNetworkAccessManager: one request per call, a transfer time-out, TLS verification on,
// redirects only within the same origin or up from http to https on the same host.
#include "platform/Network.h"

#include <QByteArray>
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

struct HttpAnswer {
    enum class Kind { transferFailed, notHttp, http };

    Kind kind = Kind::notHttp;
    int status = 0;   // http only
    QByteArray body;  // http only
    TransferError error; // transferFailed only
};

// Parses an endpoint the way the clients require: a well-formed absolute http or https URL
// with a host. Anything else gives none, and nothing is sent.
std::optional<QUrl> parseEndpointURL(const QString &text);

// A request for url with the shared settings (time-out, redirect policy) applied.
QNetworkRequest makeRequest(const QUrl &url);

// Whether sendRequest follows a redirect: within the same origin (scheme, host, port), and
// the one upgrade from http to https on the same host and the same port (or from 80 to 443).
// Nothing else: a key never goes to another host or port, nor from https back to http.
bool isFollowedRedirect(const QUrl &from, const QUrl &to);

// Sends one request through the shared manager and waits for the whole answer. A reply
// that carries an HTTP status is an http answer whatever Qt's error code says, except a 200
// whose transfer then failed: that is a failed transfer. The reply is aborted and released
// when the coroutine ends. Runs on the main thread (a call from another
// thread moves there first) and resumes there.
QCoro::Task<HttpAnswer> sendRequest(QNetworkRequest request, QByteArray verb,
                                    std::optional<QByteArray> body = std::nullopt);

// "HTTP <status>: <body>", with "Unknown error" for a body that is not valid UTF-8.
QString httpStatusErrorText(int status, const QByteArray &body);

// Strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF); none otherwise.
std::optional<QString> decodeUTF8(const QByteArray &bytes);

} // namespace quillmere
