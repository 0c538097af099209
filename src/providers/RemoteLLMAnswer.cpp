#include "providers/RemoteLLMAnswer.h"

namespace quillmere::detail {

QUrl remoteLLMURL(const QString &endpoint, const QString &path)
{
    const std::optional<QUrl> url = parseEndpointURL(endpoint + path);
    if (!url)
        throw RemoteLLMServiceError::invalidEndpoint();
    return *url;
}

QByteArray remoteLLMOkBody(const HttpAnswer &answer)
{
    switch (answer.kind) {
    case HttpAnswer::Kind::transferFailed: throw RemoteLLMServiceError::networkError(answer.error.description);
    case HttpAnswer::Kind::notHttp: throw RemoteLLMServiceError::apiError(QStringLiteral("Invalid response"));
    case HttpAnswer::Kind::tooLarge: throw RemoteLLMServiceError::apiError(answerTooLargeText());
    case HttpAnswer::Kind::http: break;
    }
    if (answer.status != 200)
        throw RemoteLLMServiceError::apiError(httpStatusErrorText(answer), answer.status);
    return answer.body;
}

QCoro::Task<QByteArray> getRemoteLLM(QNetworkRequest request)
{
    auto sending = sendRequest(std::move(request), QByteArrayLiteral("GET"));
    const HttpAnswer answer = co_await sending;
    co_return remoteLLMOkBody(answer);
}

QCoro::Task<QByteArray> postRemoteLLM(QNetworkRequest request, nlohmann::json body)
{
    request.setRawHeader("Content-Type", "application/json");
    QByteArray bytes = encodeRemoteLLMRequest(body);
    auto sending = sendRequest(std::move(request), QByteArrayLiteral("POST"), std::move(bytes));
    const HttpAnswer answer = co_await sending;
    co_return remoteLLMOkBody(answer);
}

QByteArray encodeRemoteLLMRequest(const nlohmann::json &request)
{
    try {
        return QByteArray::fromStdString(request.dump());
    } catch (const nlohmann::json::exception &) {
        throw RemoteLLMServiceError::apiError(QStringLiteral("Failed to encode request"));
    }
}

QString remoteLLMReplyText(const RemoteLLMReply &reply)
{
    if (reply.truncated)
        throw RemoteLLMServiceError::apiError(QStringLiteral("Reply cut off at the token limit"));
    return reply.text;
}

bool hasStringMember(const nlohmann::json &object, const char *key, std::string_view value)
{
    const auto member = object.find(key);
    return member != object.end() && member->is_string() && member->get_ref<const std::string &>() == value;
}

} // namespace quillmere::detail
