#include "providers/OpenAILLMService.h"

#include "providers/RemoteLLMAnswer.h"

#include <algorithm>

namespace quillmere {

using namespace detail;

namespace {

QNetworkRequest authorizedRequest(const QUrl &url, const QString &apiKey)
{
    QNetworkRequest request = makeVendorRequest(url);
    request.setRawHeader("Authorization", QByteArrayLiteral("Bearer ") + apiKey.toUtf8());
    return request;
}

QCoro::Task<QList<LLMModelInfo>> listWith(QString apiKey, QString endpoint)
{
    const QUrl url = remoteLLMURL(endpoint, QStringLiteral("/models"));
    auto sending = getRemoteLLM(authorizedRequest(url, apiKey));
    const QByteArray answer = co_await sending;
    co_return decodeHidingKey(apiKey, [&] { return OpenAILLMService::decodeModels(answer); });
}

QCoro::Task<QString> completeWith(QString apiKey, QString endpoint, QString model, QString prompt)
{
    const QUrl url = remoteLLMURL(endpoint, QStringLiteral("/chat/completions"));
    nlohmann::json body = {
        {"model", model.toStdString()},
        {"messages", nlohmann::json::array({{{"role", "user"}, {"content", prompt.toStdString()}}})},
    };
    auto sending = postRemoteLLM(authorizedRequest(url, apiKey), std::move(body));
    const QByteArray answer = co_await sending;
    co_return decodeHidingKey(apiKey, [&] { return OpenAILLMService::decodeCompletion(answer); });
}

} // namespace

QCoro::Task<QList<LLMModelInfo>> OpenAILLMService::listModels()
{
    return listWith(m_apiKey, m_endpoint);
}

QCoro::Task<QString> OpenAILLMService::complete(QString prompt)
{
    return completeWith(m_apiKey, m_endpoint, m_model, std::move(prompt));
}

QList<LLMModelInfo> OpenAILLMService::decodeModels(const QByteArray &body)
{
    QStringList ids = decodeRemoteLLMBody(body, [](const JSONValue &root) {
        QStringList all;
        for (const JSONValue &model : root["data"].array())
            all.append(model["id"].string());
        return all;
    });

    ids.erase(std::remove_if(ids.begin(), ids.end(),
                             [](const QString &id) { return !id.startsWith(QLatin1String("gpt-")); }),
              ids.end());
    std::stable_sort(ids.begin(), ids.end(),
                     [](const QString &a, const QString &b) { return a.toUtf8() > b.toUtf8(); });

    QList<LLMModelInfo> models;
    models.reserve(ids.size());
    for (const QString &id : ids)
        models.append(LLMModelInfo{id, id});
    return models;
}

QString OpenAILLMService::decodeCompletion(const QByteArray &body)
{
    return remoteLLMReplyText(decodeRemoteLLMBody(body, [](const JSONValue &root) {
        RemoteLLMReply first;
        const QList<JSONValue> choices = root["choices"].array();
        for (qsizetype i = 0; i < choices.size(); ++i) {
            const JSONValue message = choices[i]["message"];
            message["role"].string();
            const QString content = message["content"].string();
            if (i == 0) {
                first.text = content;
                first.truncated = hasStringMember(choices[i].raw(), "finish_reason", "length");
            }
        }
        return first;
    }));
}

} // namespace quillmere
