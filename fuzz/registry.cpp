// The registry reader on arbitrary documents: both lists decode or fail with the
// registry's own error, and every decoded entry holds a safe variant or repository id.
#include "FuzzSupport.h"

#include "models/HubClient.h"
#include "models/ModelRegistry.h"

using namespace quillmere;

namespace {

// A path the models folder may join: one or two safe components.
bool safeFolderName(const QString &name)
{
    return isSafeHubFileName(name) && name.count(QLatin1Char('/')) <= 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray document(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const WhisperModelRegistry registry = WhisperModelRegistry::fromJson(document);
        for (const WhisperModelSpec &s : registry.availableModels()) {
            FUZZ_CHECK(safeFolderName(s.variant) && !s.variant.contains(QLatin1Char('/')));
            (void)s.formattedSize();
        }
    } catch (const RegistryDecodingError &) {
    }
    try {
        const LLMModelRegistry registry = LLMModelRegistry::fromJson(document);
        for (const LLMModelSpec &s : registry.availableModels()) {
            FUZZ_CHECK(safeFolderName(s.huggingFaceRepo) && s.huggingFaceRepo.count(QLatin1Char('/')) == 1);
            (void)s.formattedSize();
        }
    } catch (const RegistryDecodingError &) {
    }
    return 0;
}
