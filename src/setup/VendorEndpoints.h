#pragma once
// Where the wizard's remote steps reach the vendors: always the public defaults in the
// application, loopback servers in tests.
#include "configuration/ASRProviderConfig.h"
#include "configuration/LLMProviderConfig.h"

#include <QString>

namespace quillmere {

struct VendorEndpoints {
    QString openAITranscription; // full transcription URL
    QString openAI;              // chat API base URL ending "/v1"
    QString anthropic;           // messages API base URL ending "/v1"

    static VendorEndpoints vendors()
    {
        return {RemoteASRProvider::defaultEndpoint(RemoteASRProviderType::openai),
                RemoteLLMProvider::defaultEndpoint(RemoteLLMProviderType::openai),
                RemoteLLMProvider::defaultEndpoint(RemoteLLMProviderType::anthropic)};
    }
    QString chat(RemoteLLMProviderType type) const
    {
        return type == RemoteLLMProviderType::anthropic ? anthropic : openAI;
    }
};

} // namespace quillmere
