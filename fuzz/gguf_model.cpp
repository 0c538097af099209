// The GGUF reader on arbitrary files, with the tokenizer and chat template set up from the
// metadata, then one generated token with whatever loads. The context is capped, and
// files whose model would be large cannot fit under the input size limit.
#include "FuzzSupport.h"

#include "engine/common/Error.h"
#include "engine/llm/ChatModel.h"
#include "engine/llm/Gguf.h"

#include <memory>

using namespace engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static quillmere::fuzz::MemoryFile file;
    const std::string &path = file.write(data, size);

    // The reader alone, so files without a usable model still exercise every look-up.
    try {
        const auto f = gguf::File::open(path);
        // Every tensor's first and last byte lie in the mapping.
        for (const gguf::TensorInfo &t : f->tensors()) {
            if (t.bytes == 0)
                continue;
            volatile uint8_t edge = t.data[0];
            edge = t.data[t.bytes - 1];
            (void)edge;
        }
        (void)f->string("general.architecture");
        (void)f->integer("general.alignment");
    } catch (const Error &) {
        return 0;
    }

    std::unique_ptr<llm::ChatModel> model;
    try {
        model = llm::ChatModel::load(path, llm::LoadOptions{1, 128});
    } catch (const Error &e) {
        quillmere::fuzz::note(std::string("not loaded: ") + e.what());
        return 0;
    }
    llm::GenerationSettings settings;
    settings.maxTokens = 1;
    settings.seed = 1;
    try {
        const llm::GenerationResult r = model->reply("Fix this sentance.", settings);
        FUZZ_CHECK(r.generatedTokens <= 1);
        quillmere::fuzz::note("generated");
    } catch (const Error &e) {
        quillmere::fuzz::note(std::string("not generated: ") + e.what());
    }
    return 0;
}
