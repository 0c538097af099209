/*
 * Builds the HTTP requests for listing models and for completing a prompt, and decodes the answers
 * to them. The two members only pass copies of their fields to free coroutines, so a running task
 * never reaches back into the service object. Each coroutine sends its request, awaits the body
 * and decodes it through decodeHidingKey. The decoders are static and work from the bytes alone.
 */
#include "providers/AnthropicLLMService.h"

#include "models/LLMModel.h"
#include "providers/RemoteLLMAnswer.h"

#include <algorithm>

namespace quillmere {

using namespace detail;

namespace {

QNetworkRequest authorizedRequest(const QUrl &url, const QString &apiKey, const QString &version)
{
    QNetworkRequest request = makeVendorRequest(url);
    request.setRawHeader("x-api-key", apiKey.toUtf8());
    request.setRawHeader("anthropic-version", version.toUtf8());
    return request;
}

// The parameters are taken by value because the coroutine frame must own them: references to the
// caller's strings could dangle once the task is suspended.
QCoro::Task<QList<LLMModelInfo>> listWith(QString apiKey, QString endpoint, QString version)
{
    const QUrl url = remoteLLMURL(endpoint, QStringLiteral("/models"));
    auto sending = getRemoteLLM(authorizedRequest(url, apiKey, version));
    const QByteArray answer = co_await sending;
    co_return decodeHidingKey(apiKey, [&] { return AnthropicLLMService::decodeModels(answer); });
}

QCoro::Task<QString> completeWith(QString apiKey, QString endpoint, QString model, QString version,
                                  QString prompt)
{
    const QUrl url = remoteLLMURL(endpoint, QStringLiteral("/messages"));
    // The inner braces become one object, since each of their elements is a pair led by a string;
    // json::array keeps the list around it an array even with a single message.
    nlohmann::json body = {
        {"model", model.toStdString()},
        {"max_tokens", AnthropicLLMService::maxTokens(prompt)},
        {"messages", nlohmann::json::array({{{"role", "user"}, {"content", prompt.toStdString()}}})},
    };
    auto sending = postRemoteLLM(authorizedRequest(url, apiKey, version), std::move(body));
    const QByteArray answer = co_await sending;
    co_return decodeHidingKey(apiKey, [&] { return AnthropicLLMService::decodeCompletion(answer); });
}

} // namespace

qint64 AnthropicLLMService::maxTokens(const QString &prompt)
{
    // Without the vendor's tokenizer: a token is rarely less than three bytes of UTF-8.
    const qint64 estimate = prompt.toUtf8().size() / 3 + 1;
    // The estimate is capped before it is narrowed to int, so a huge prompt cannot overflow. A
    // prompt of 300 bytes is estimated at 101 tokens, an empty one at 1; the outer clamp then
    // keeps the result within 1024 to 4096 whatever correctionReplyTokens returns.
    return std::clamp<qint64>(correctionReplyTokens(int(std::min<qint64>(estimate, maxMaxTokens))), minMaxTokens,
                              maxMaxTokens);
}

QCoro::Task<QList<LLMModelInfo>> AnthropicLLMService::listModels()
{
    return listWith(m_apiKey, m_endpoint, m_anthropicVersion);
}

QCoro::Task<QString> AnthropicLLMService::complete(QString prompt)
{
    return completeWith(m_apiKey, m_endpoint, m_model, m_anthropicVersion, std::move(prompt));
}

QList<LLMModelInfo> AnthropicLLMService::decodeModels(const QByteArray &body)
{
    return decodeRemoteLLMBody(body, [](const JSONValue &root) {
        QList<LLMModelInfo> models;
        for (const JSONValue &model : root["data"].array()) {
            // The id is required: one entry without it fails the whole listing. A missing or null
            // display_name falls back to the id.
            const QString id = model["id"].string();
            const std::optional<JSONValue> name = model.optional("display_name");
            models.append(LLMModelInfo{id, name ? name->string() : id});
        }
        return models;
    });
}

QString AnthropicLLMService::decodeCompletion(const QByteArray &body)
{
    // Kept outside the lambda, which returns only the reply. It tells an answer with no text block
    // from one whose text block is empty.
    bool hasText = false;
    const RemoteLLMReply reply = decodeRemoteLLMBody(body, [&](const JSONValue &root) {
        RemoteLLMReply joined;
        for (const JSONValue &block : root["content"].array()) {
            // Thinking, tool use and every other kind of block hold no part of the reply.
            if (block["type"].string() != QLatin1String("text"))
                continue;
            joined.text += block["text"].string();
            hasText = true;
        }
        joined.truncated = hasStringMember(root.raw(), "stop_reason", "max_tokens");
        return joined;
    });
    QString text = remoteLLMReplyText(reply);
    if (!hasText)
        throw RemoteLLMServiceError::apiError(QStringLiteral("Reply holds no text"));
    return text;
}

} // namespace quillmere
