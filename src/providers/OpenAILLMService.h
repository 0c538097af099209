#pragma once
// Chat completions and model listing of an OpenAI-style API at a base URL.
#include "providers/RemoteLLMService.h"

namespace quillmere {

class OpenAILLMService final : public RemoteLLMService {
public:
    // Stored as given; the model may be empty when the instance only lists.
    OpenAILLMService(QString apiKey, QString endpoint, QString model)
        : m_apiKey(std::move(apiKey)), m_endpoint(std::move(endpoint)), m_model(std::move(model)) {}

    const QString &apiKey() const { return m_apiKey; }
    const QString &endpoint() const { return m_endpoint; }
    const QString &model() const { return m_model; }

    // GET endpoint + "/models": ids beginning "gpt-", greatest id first.
    QCoro::Task<QList<LLMModelInfo>> listModels() override;
    // POST endpoint + "/chat/completions" with one user message; the first choice's content.
    QCoro::Task<QString> complete(QString prompt) override;

    // The decoding of their 200 answers' bodies; RemoteLLMServiceError when one does not decode.
    static QList<LLMModelInfo> decodeModels(const QByteArray &body);
    static QString decodeCompletion(const QByteArray &body);

private:
    QString m_apiKey;
    QString m_endpoint;
    QString m_model;
};

} // namespace quillmere
