#pragma once
// Remote transcription through an OpenAI-style endpoint: one multipart upload of a WAV file.
#include "configuration/ASRProviderConfig.h"
#include "providers/ASRService.h"

#include <QList>

namespace quillmere {

class OpenAIASRService final : public ASRService {
public:
    OpenAIASRService(QString apiKey, OpenAIASRConfig config)
        : m_apiKey(std::move(apiKey)), m_config(std::move(config)) {}

    const QString &apiKey() const { return m_apiKey; }
    const OpenAIASRConfig &config() const { return m_config; }

    // Returns the answer's "text" unchanged. Fails with ASRServiceError, or with
    // JSONDecodingError for a 200 answer that does not decode.
    QCoro::Task<QString> transcribe(std::vector<float> samples) override;

    // The transcription models of the account, listed two path components above the
    // transcription endpoint: ids containing "whisper" or "transcribe", sorted by id.
    static QCoro::Task<QList<ASRModelInfo>> fetchModels(QString apiKey, QString endpoint);

    // The request body for the samples and boundary (exposed for tests).
    static QByteArray multipartBody(const QByteArray &wav, const QString &boundary,
                                    const OpenAIASRConfig &config);
    // The listing URL for a transcription endpoint.
    static QUrl modelsURL(const QUrl &endpoint);

    // The decoding of the 200 answers' bodies; JSONDecodingError when one does not decode.
    static QString decodeTranscription(const QByteArray &body);
    static QList<ASRModelInfo> decodeModels(const QByteArray &body);

private:
    QString m_apiKey;
    OpenAIASRConfig m_config;
};

} // namespace quillmere
