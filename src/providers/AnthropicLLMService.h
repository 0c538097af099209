#pragma once
// Messages and model listing of the Anthropic API at a base URL.
#include "providers/RemoteLLMService.h"

namespace quillmere {

class AnthropicLLMService final : public RemoteLLMService {
public:
    // The API version every caller passes.
    static inline const QString apiVersion = QStringLiteral("2023-06-01");
    // The token limit of a completion: room for a reply as long as the prompt
    // (correctionReplyTokens over an estimate of its tokens), between these two. The
    // upper one is the smallest output limit of the vendor's current models.
    static constexpr qint64 minMaxTokens = 1024;
    static constexpr qint64 maxMaxTokens = 4096;
    static qint64 maxTokens(const QString &prompt);

    // Stored as given; the model may be empty when the instance only lists.
    AnthropicLLMService(QString apiKey, QString endpoint, QString model, QString anthropicVersion)
        : m_apiKey(std::move(apiKey))
        , m_endpoint(std::move(endpoint))
        , m_model(std::move(model))
        , m_anthropicVersion(std::move(anthropicVersion))
    {
    }

    const QString &apiKey() const { return m_apiKey; }
    const QString &endpoint() const { return m_endpoint; }
    const QString &model() const { return m_model; }
    const QString &anthropicVersion() const { return m_anthropicVersion; }

    // GET endpoint + "/models": every model in the answer's order, named by its
    // "display_name" when it has one.
    QCoro::Task<QList<LLMModelInfo>> listModels() override;
    // POST endpoint + "/messages" with one user message; the text of its text blocks, in
    // order (thinking and tool-use blocks are skipped). An answer without a text block fails.
    QCoro::Task<QString> complete(QString prompt) override;

    // The decoding of their 200 answers' bodies; RemoteLLMServiceError when one does not decode.
    static QList<LLMModelInfo> decodeModels(const QByteArray &body);
    static QString decodeCompletion(const QByteArray &body);

private:
    QString m_apiKey;
    QString m_endpoint;
    QString m_model;
    QString m_anthropicVersion;
};

} // namespace quillmere
