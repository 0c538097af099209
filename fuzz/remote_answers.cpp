// The answer decoding of the three remote clients (OpenAI transcription, OpenAI chat,
// Anthropic) on arbitrary bodies: every body decodes or fails with the client's own error.
#include "FuzzSupport.h"

#include "configuration/LLMProviderConfig.h"
#include "providers/AnthropicLLMService.h"
#include "platform/JSONReader.h"
#include "providers/OpenAIASRService.h"
#include "providers/OpenAILLMService.h"

using namespace quillmere;

namespace {

template <typename Decode> void asr(Decode decode)
{
    try {
        decode();
    } catch (const JSONDecodingError &) {
    }
}

template <typename Decode> void chat(Decode decode)
{
    try {
        decode();
    } catch (const RemoteLLMServiceError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    asr([&] { (void)OpenAIASRService::decodeTranscription(body); });
    asr([&] {
        for (const ASRModelInfo &m : OpenAIASRService::decodeModels(body))
            FUZZ_CHECK(m.id.contains(QLatin1String("whisper")) || m.id.contains(QLatin1String("transcribe")));
    });
    chat([&] { (void)OpenAILLMService::decodeCompletion(body); });
    chat([&] {
        for (const LLMModelInfo &m : OpenAILLMService::decodeModels(body))
            FUZZ_CHECK(m.id.startsWith(QLatin1String("gpt-")));
    });
    chat([&] { (void)AnthropicLLMService::decodeCompletion(body); });
    chat([&] { (void)AnthropicLLMService::decodeModels(body); });
    return 0;
}
