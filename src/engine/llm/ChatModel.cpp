#include "engine/llm/ChatModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>

#include "engine/llm/ChatTemplate.h"
#include "engine/llm/Gguf.h"
#include "engine/llm/Sampler.h"
#include "engine/llm/Tokenizer.h"
#include "engine/llm/Transformer.h"

namespace engine::llm {

namespace {

double secondsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class GgufChatModel final : public ChatModel {
public:
    GgufChatModel(const std::string &path, const LoadOptions &options)
        : m_file(gguf::File::open(path)), m_tokenizer(*m_file),
          m_model(*m_file, options.contextLength, options.maxThreads)
    {
        const auto source = m_file->string("tokenizer.chat_template");
        if (!source || source->empty())
            throw Error("model file has no chat template ('tokenizer.chat_template')");
        m_template.emplace(*source);
        if (m_tokenizer.size() > m_model.params().vocab)
            throw Error("model file's token list is longer than its vocabulary");
        renderPrompt("test"); // a template that cannot render fails the load, not the first use
    }

    std::string architecture() const override { return m_model.params().arch; }
    size_t cacheBytes() const override { return m_model.cacheBytes(); }

    std::string renderPrompt(const std::string &userMessage) const override
    {
        return m_template->render(chatContext(userMessage, m_tokenizer.specialText(m_tokenizer.bos()),
                                              m_tokenizer.specialText(m_tokenizer.eos())));
    }

    GenerationResult reply(const std::string &userMessage, const GenerationSettings &settings,
                           const std::function<bool(int)> &shouldStop) override
    {
        std::lock_guard lock(m_mutex);
        GenerationResult result;
        const auto start = std::chrono::steady_clock::now();
        const std::vector<int32_t> tokens = promptTokens(userMessage);
        if (tokens.empty())
            throw Error("the prompt is empty");
        if (int(tokens.size()) >= m_model.contextLength())
            throw Error("the text is too long for the model (" + std::to_string(tokens.size()) + " tokens, context " +
                        std::to_string(m_model.contextLength()) + ")");
        result.promptTokens = int(tokens.size());

        m_model.reset();
        const int step = std::max(1, settings.prefillStep);
        std::vector<float> logits;
        for (size_t at = 0; at < tokens.size(); at += size_t(step)) {
            const int n = int(std::min<size_t>(size_t(step), tokens.size() - at));
            m_model.forward(tokens.data() + at, n, logits);
        }
        result.promptSeconds = secondsSince(start);

        const auto genStart = std::chrono::steady_clock::now();
        Sampler sampler(settings.temperature, settings.topP, settings.seed);
        std::vector<int32_t> out;
        while (result.generatedTokens < settings.maxTokens) {
            const int32_t token = sampler.sample(logits);
            if (m_tokenizer.endsGeneration(token)) {
                result.endedByModel = true;
                break;
            }
            out.push_back(token);
            ++result.generatedTokens;
            if (shouldStop && shouldStop(result.generatedTokens))
                break;
            if (result.generatedTokens >= settings.maxTokens || m_model.position() >= m_model.contextLength())
                break;
            m_model.forward(&token, 1, logits);
        }
        result.generationSeconds = secondsSince(genStart);
        result.text = m_tokenizer.decode(out);
        return result;
    }

    std::vector<int32_t> promptTokens(const std::string &userMessage) const override
    {
        std::vector<int32_t> tokens = templateTokens(userMessage);
        if (m_tokenizer.addBos() && (tokens.empty() || tokens.front() != m_tokenizer.bos()))
            tokens.insert(tokens.begin(), m_tokenizer.bos());
        return tokens;
    }

private:
    // The template's own text may hold special tokens; the message is outside input and is
    // tokenized as plain text, so "<|im_end|>" typed in it cannot end the turn early.
    std::vector<int32_t> templateTokens(const std::string &userMessage) const
    {
        const std::string prompt = renderPrompt(userMessage);
        size_t at = userMessage.empty() ? std::string::npos : prompt.rfind(userMessage);
        size_t len = userMessage.size();
        if (at == std::string::npos) { // templates may trim the message
            const size_t b = userMessage.find_first_not_of(" \t\r\n");
            if (b != std::string::npos) {
                const std::string trimmed = userMessage.substr(b, userMessage.find_last_not_of(" \t\r\n") - b + 1);
                at = prompt.rfind(trimmed);
                len = trimmed.size();
            }
        }
        if (at == std::string::npos)
            return m_tokenizer.encode(prompt, true);
        std::vector<int32_t> tokens = m_tokenizer.encode(prompt.substr(0, at), true);
        const auto message = m_tokenizer.encode(prompt.substr(at, len), false);
        const auto tail = m_tokenizer.encode(prompt.substr(at + len), true);
        tokens.insert(tokens.end(), message.begin(), message.end());
        tokens.insert(tokens.end(), tail.begin(), tail.end());
        return tokens;
    }

    std::unique_ptr<gguf::File> m_file;
    Tokenizer m_tokenizer;
    Transformer m_model;
    std::optional<ChatTemplate> m_template;
    std::mutex m_mutex;
};

} // namespace

std::unique_ptr<ChatModel> ChatModel::load(const std::string &ggufPath, const LoadOptions &options)
{
    return std::make_unique<GgufChatModel>(ggufPath, options);
}

} // namespace engine::llm
