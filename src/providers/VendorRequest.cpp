#include "providers/VendorRequest.h"

#include "platform/BoundedReply.h"
#include "platform/NetworkReply.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QStringDecoder>
#include <QThread>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroThread>

namespace quillmere {

std::optional<QUrl> parseEndpointURL(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        return std::nullopt;
    return url;
}

QNetworkRequest makeVendorRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(int(networkTransferTimeout().count()));
    // sendRequest decides on each redirect (isFollowedRedirect).
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    return request;
}

bool isFollowedRedirect(const QUrl &from, const QUrl &to)
{
    const QString http = QStringLiteral("http");
    const QString https = QStringLiteral("https");
    const auto portOf = [&](const QUrl &url) { return url.port(url.scheme() == https ? 443 : 80); };
    if (!from.isValid() || !to.isValid() || from.host().isEmpty() || from.host() != to.host())
        return false;
    if (from.scheme() == to.scheme())
        return (to.scheme() == http || to.scheme() == https) && portOf(from) == portOf(to);
    // The one upgrade: on the same port, or from the default port to the default port.
    return from.scheme() == http && to.scheme() == https
           && (portOf(from) == portOf(to) || (portOf(from) == 80 && portOf(to) == 443));
}

namespace {

// The values of the credential headers a request carries, and the key of a bearer token.
QList<QByteArray> credentialsOf(const QNetworkRequest &request)
{
    QList<QByteArray> secrets;
    for (const QByteArray &name : request.rawHeaderList()) {
        const QByteArray lower = name.toLower();
        if (lower != "authorization" && lower != "x-api-key" && lower != "proxy-authorization")
            continue;
        const QByteArray value = request.rawHeader(name);
        if (value.isEmpty())
            continue;
        secrets.append(value);
        const qsizetype space = value.indexOf(' ');
        if (space > 0 && space + 1 < value.size())
            secrets.append(value.mid(space + 1));
    }
    return secrets;
}

} // namespace

QString answerTooLargeText()
{
    return QStringLiteral("Answer larger than %1 MB").arg(maxAnswerBytes / (1024 * 1024));
}

QString redactSecrets(QString text, const QList<QByteArray> &secrets)
{
    // Longest first: a bearer value is redacted whole, not around its key.
    QList<QByteArray> ordered = secrets;
    std::sort(ordered.begin(), ordered.end(), [](const QByteArray &a, const QByteArray &b) { return a.size() > b.size(); });
    for (const QByteArray &secret : ordered) {
        // A key of a few characters guards nothing, and hiding it would garble the message.
        if (secret.size() >= minimumRedactedLength)
            text.replace(QString::fromUtf8(secret), QStringLiteral("[redacted]"));
    }
    return text;
}

QString quotableAnswerText(QString text, const QList<QByteArray> &secrets, qsizetype most)
{
    // Redacted before the cut, so that no part of a secret is left at the end.
    text = redactSecrets(std::move(text), secrets);
    if (text.size() > most) {
        qsizetype cut = most;
        if (text.at(cut - 1).isHighSurrogate())
            --cut;
        text = text.left(cut) + QChar(0x2026);
    }
    return text;
}

QCoro::Task<HttpAnswer> sendRequest(QNetworkRequest request, QByteArray verb,
                                    std::optional<QByteArray> body)
{
    // The shared manager may only be used on its own (the main) thread.
    if (QCoreApplication *app = QCoreApplication::instance(); app && QThread::currentThread() != app->thread()) {
        auto hop = QCoro::moveToThread(app->thread());
        co_await std::move(hop);
    }
    QNetworkAccessManager *manager = sharedNetworkAccessManager();
    // Where the request stands; the reply's own url already names a redirect's target when
    // it announces the redirect.
    QUrl current = request.url();
    const std::chrono::milliseconds deadline = requestDeadline();
    ReplyHandle reply(body ? manager->sendCustomRequest(request, verb, *body)
                           : manager->sendCustomRequest(request, verb));

    QNetworkReply *pending = reply.get();
    // A refused redirect ends the reply: the answer is the redirect itself, its status and
    // whatever body came with it.
    QUrl refusedRedirect;
    int redirects = 0;
    bool redirectLoop = false;
    QObject::connect(pending, &QNetworkReply::redirected, pending,
                     [pending, &current, &refusedRedirect, &redirects, &redirectLoop](const QUrl &target) {
                         if (++redirects > maxRedirects) {
                             redirectLoop = true;
                             pending->abort();
                         } else if (isFollowedRedirect(current, target)) {
                             current = target;
                             Q_EMIT pending->redirectAllowed();
                         } else {
                             refusedRedirect = target;
                             pending->abort();
                         }
                     });
    BoundedBody reading = co_await readWithinLimits(pending, {maxAnswerBytes, deadline});

    HttpAnswer answer;
    answer.secrets = credentialsOf(request);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Qt turns other statuses into errors of its own; with 200 any error is the transfer's,
    // which broke off after the status line (connection closed or reset, idle time-out).
    const bool brokenOff = status.isValid() && status.toInt() == 200 && reply->error() != QNetworkReply::NoError;
    if (reading.overflowed && status.isValid() && status.toInt() == 200) {
        answer.kind = HttpAnswer::Kind::tooLarge;
    } else if (reading.pastDeadline) {
        answer.kind = HttpAnswer::Kind::transferFailed;
        answer.error.code = QNetworkReply::TimeoutError;
        answer.error.description = QStringLiteral("No complete answer within ") + durationText(deadline);
    } else if (redirectLoop || reply->error() == QNetworkReply::TooManyRedirectsError
               || (redirects > 0 && status.isValid() && status.toInt() < 200)) {
        // Qt ends some loops itself, with an informational status as the last answer's.
        answer.kind = HttpAnswer::Kind::transferFailed;
        answer.error.code = QNetworkReply::TooManyRedirectsError;
        answer.error.description = redirectLoopText();
    } else if (status.isValid() && (!brokenOff || reading.overflowed)) {
        // An error answer cut at the limit still says its status.
        answer.kind = HttpAnswer::Kind::http;
        answer.status = status.toInt();
        answer.body = std::move(reading.body);
        answer.refusedRedirect = refusedRedirect;
    } else if (reply->error() != QNetworkReply::NoError) {
        answer.kind = HttpAnswer::Kind::transferFailed;
        answer.error.code = transferError(*reply);
        answer.error.description = transferErrorDescription(*reply);
    } else {
        answer.kind = HttpAnswer::Kind::notHttp;
    }
    co_return answer;
}

std::optional<QString> vendorErrorMessage(const QString &body)
{
    const nlohmann::json parsed = nlohmann::json::parse(body.toStdString(), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object())
        return std::nullopt;
    const auto stringAt = [](const nlohmann::json &object, const char *key) -> std::optional<QString> {
        const auto it = object.find(key);
        if (it == object.end() || !it->is_string() || it->get_ref<const std::string &>().empty())
            return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
    };
    // {"error": {"message": ...}} (OpenAI, Anthropic), {"error": "..."}, {"message": "..."}.
    if (const auto error = parsed.find("error"); error != parsed.end()) {
        if (error->is_object())
            if (auto message = stringAt(*error, "message"))
                return message;
        if (auto message = stringAt(parsed, "error"))
            return message;
    }
    return stringAt(parsed, "message");
}

QString httpStatusErrorText(const HttpAnswer &answer)
{
    if (!answer.refusedRedirect.isEmpty()) {
        const QString target = answer.refusedRedirect.toDisplayString(
            QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
        return QStringLiteral("The server redirected the request to %1, where the API key is not sent (HTTP %2)")
            .arg(quotableAnswerText(target, answer.secrets))
            .arg(answer.status);
    }
    std::optional<QString> text = decodeUTF8(answer.body);
    if (!text) {
        // A body cut at the limit may end inside a character.
        for (int drop = 1; drop <= 3 && !text && answer.body.size() >= maxAnswerBytes; ++drop)
            text = decodeUTF8(answer.body.left(answer.body.size() - drop));
    }
    const QString status = httpStatusText(answer.status);
    // Only the vendor's own message: an error page's markup or a proxy's text says nothing
    // the status does not.
    const std::optional<QString> message = text ? vendorErrorMessage(*text) : std::nullopt;
    if (!message || message->trimmed().isEmpty())
        return status;
    return status + QStringLiteral(": ")
           + quotableAnswerText(message->trimmed(), answer.secrets, quotedMessageCharacters);
}

std::optional<QString> decodeUTF8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace quillmere
