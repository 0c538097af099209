#pragma once
// On-device chat models (llama and qwen2 architectures) stored in GGUF.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/Error.h"

namespace engine::llm {

struct LoadOptions {
    int maxThreads = 0;    // 0: all threads of the shared pool
    int contextLength = 0; // 0: the model's own, capped at 4096
};

struct GenerationSettings {
    float temperature = 0.1f;
    float topP = 1.0f;
    int prefillStep = 512; // prompt tokens per forward step
    int maxTokens = 256;   // hard cap on generated tokens
    uint64_t seed = 0;     // 0: a random seed
};

struct GenerationResult {
    std::string text;          // the generated reply, special tokens removed
    int promptTokens = 0;
    int generatedTokens = 0;
    bool endedByModel = false; // an end-of-sequence or end-of-turn token ended it (not the cap)
    double promptSeconds = 0;     // time spent on the prompt
    double generationSeconds = 0; // time spent generating
};

class ChatModel {
public:
    virtual ~ChatModel() = default;

    // Maps and checks the GGUF file, reads tokenizer and chat template from its metadata.
    // Throws engine::Error saying what is wrong.
    static std::unique_ptr<ChatModel> load(const std::string &ggufPath, const LoadOptions &options = {});

    // Renders the file's chat template with one user message (and the template's own
    // default system text, if any) and the generation prompt, then generates.
    // shouldStop, when set, is asked after each generated token with the count so far.
    // One call at a time per model.
    virtual GenerationResult reply(const std::string &userMessage, const GenerationSettings &settings,
                                   const std::function<bool(int generated)> &shouldStop = {}) = 0;

    virtual std::string architecture() const = 0;

    // The prompt exactly as reply() renders it for this message (template applied).
    virtual std::string renderPrompt(const std::string &userMessage) const = 0;
    // The token ids reply() runs for this message (template applied, begin token added
    // where the file asks for it); empty for models that do not run tokens themselves.
    virtual std::vector<int32_t> promptTokens(const std::string &) const { return {}; }
    // Bytes of the key-value cache reserved for the context.
    virtual size_t cacheBytes() const = 0;
};

} // namespace engine::llm
