#pragma once
// Request and answer handling shared by the chat clients.
#include "configuration/LLMProviderConfig.h"
#include "platform/JSONReader.h"
#include "providers/VendorRequest.h"

#include <QByteArray>

#include <string_view>

namespace quillmere::detail {

// endpoint + path as a URL; invalidEndpoint when that is not one the clients accept.
QUrl remoteLLMURL(const QString &endpoint, const QString &path);

// The body of a 200 answer; every other answer becomes its RemoteLLMServiceError.
QByteArray remoteLLMOkBody(const HttpAnswer &answer);

// Sends the request as a GET; the body of its 200 answer.
QCoro::Task<QByteArray> getRemoteLLM(QNetworkRequest request);
// Sends body as a JSON POST (Content-Type added after the request's own headers); the body
// of its 200 answer.
QCoro::Task<QByteArray> postRemoteLLM(QNetworkRequest request, nlohmann::json body);

// Runs decode on the parsed body; a body that does not decode gives decodingError.
template <typename Decode>
auto decodeRemoteLLMBody(const QByteArray &body, Decode decode)
{
    try {
        const nlohmann::json document = JSONValue::parseAnswer(body);
        return decode(JSONValue(document));
    } catch (const JSONDecodingError &error) {
        throw RemoteLLMServiceError::decodingError(error.message());
    }
}

// Runs decode (the decoding of a 200 body); a decodingError's message does not repeat the
// API key (the parser quotes what it last read, which a server may have echoed).
template <typename Decode>
auto decodeHidingKey(const QString &apiKey, Decode decode)
{
    try {
        return decode();
    } catch (const RemoteLLMServiceError &error) {
        if (error.kind() != RemoteLLMServiceError::Kind::decodingError)
            throw;
        throw RemoteLLMServiceError::decodingError(quotableAnswerText(error.detail(), {apiKey.toUtf8()}));
    }
}

// The request body as compact JSON; apiError("Failed to encode request") when it cannot be.
QByteArray encodeRemoteLLMRequest(const nlohmann::json &request);

// A completion's text and whether the server cut it off at its token limit.
struct RemoteLLMReply {
    QString text;
    bool truncated = false;
};

// The reply's text; apiError("Reply cut off at the token limit") when it was cut off.
QString remoteLLMReplyText(const RemoteLLMReply &reply);

// True when object has a string member key equal to value.
bool hasStringMember(const nlohmann::json &object, const char *key, std::string_view value);

} // namespace quillmere::detail
