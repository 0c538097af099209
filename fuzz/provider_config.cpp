// The two stored provider configurations' decoding on arbitrary bytes: a document decodes
// or fails with ConfigDecodingError, and what decodes survives its own encoding unchanged.
#include "FuzzSupport.h"

#include "configuration/ASRProviderConfig.h"
#include "configuration/ConfigDecoding.h"
#include "configuration/LLMProviderConfig.h"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray json(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const ASRProviderConfig config = decodeASRProviderConfig(json);
        FUZZ_CHECK(decodeASRProviderConfig(encodeASRProviderConfig(config)) == config);
    } catch (const ConfigDecodingError &) {
    }
    try {
        const LLMProviderConfig config = decodeLLMProviderConfig(json);
        FUZZ_CHECK(decodeLLMProviderConfig(encodeLLMProviderConfig(config)) == config);
    } catch (const ConfigDecodingError &) {
    }
    return 0;
}
