// Greedy replies of the chat-model engine with the top logits of every step, for side-by-side
// checks against another runtime. One JSON line per message:
//   {"message", "prompt" (as rendered), "prompt_ids", "tokens", "top": [[[id, logit], ...] per step]}
//   llm_greedy --model FILE --messages JSON_FILE [--threads N] [--tokens N] [--top K]
// JSON_FILE holds a list of user messages; each is run through the file's chat template.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/llm/ChatModel.h"
#include "engine/llm/Gguf.h"
#include "engine/llm/Tokenizer.h"
#include "engine/llm/Transformer.h"

namespace {

nlohmann::json topOf(const std::vector<float> &logits, int k)
{
    std::vector<int32_t> ids(logits.size());
    std::iota(ids.begin(), ids.end(), 0);
    k = std::min<int>(k, int(ids.size()));
    // Ties keep the lower id first, as an argmax that takes the first maximum does.
    std::partial_sort(ids.begin(), ids.begin() + k, ids.end(), [&](int32_t a, int32_t b) {
        return logits[size_t(a)] > logits[size_t(b)] || (logits[size_t(a)] == logits[size_t(b)] && a < b);
    });
    nlohmann::json top = nlohmann::json::array();
    for (int i = 0; i < k; ++i)
        top.push_back({ids[size_t(i)], logits[size_t(ids[size_t(i)])]});
    return top;
}

} // namespace

int main(int argc, char **argv)
{
    std::string model, messagesPath;
    int threads = 0, tokens = 48, top = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "usage: llm_greedy --model FILE --messages JSON_FILE [--threads N] [--tokens N] [--top K]\n";
            return 2;
        }
        const std::string v = argv[++i];
        if (a == "--model")
            model = v;
        else if (a == "--messages")
            messagesPath = v;
        else if (a == "--threads")
            threads = std::stoi(v);
        else if (a == "--tokens")
            tokens = std::stoi(v);
        else if (a == "--top")
            top = std::stoi(v);
        else {
            std::cerr << "llm_greedy: unknown option " << a << "\n";
            return 2;
        }
    }
    try {
        std::ifstream in(messagesPath);
        if (!in)
            throw engine::Error("cannot read " + messagesPath);
        const auto messages = nlohmann::json::parse(in).get<std::vector<std::string>>();
        engine::llm::LoadOptions options;
        options.maxThreads = threads;
        const auto chat = engine::llm::ChatModel::load(model, options);
        const auto file = engine::gguf::File::open(model);
        const engine::llm::Tokenizer tokenizer(*file);
        engine::llm::Transformer net(*file, 0, threads);
        const int prefillStep = engine::llm::GenerationSettings{}.prefillStep; // as reply() runs prompts
        for (const auto &message : messages) {
            const std::vector<int32_t> prompt = chat->promptTokens(message);
            net.reset();
            std::vector<float> logits;
            for (size_t at = 0; at < prompt.size(); at += prefillStep) {
                const int n = int(std::min<size_t>(prefillStep, prompt.size() - at));
                net.forward(prompt.data() + at, n, logits);
            }
            nlohmann::json steps = nlohmann::json::array(), out = nlohmann::json::array();
            for (int t = 0; t < tokens; ++t) {
                steps.push_back(topOf(logits, top));
                const int32_t next = steps.back()[0][0].get<int32_t>();
                out.push_back(next);
                if (tokenizer.endsGeneration(next) || net.position() >= net.contextLength())
                    break;
                net.forward(&next, 1, logits);
            }
            std::cout << nlohmann::json{{"message", message}, {"prompt", chat->renderPrompt(message)}, {"prompt_ids", prompt}, {"tokens", out}, {"top", steps}}.dump()
                      << std::endl;
        }
    } catch (const std::exception &e) {
        std::cerr << "llm_greedy: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
