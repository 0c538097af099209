// Load time, prompt and generation speed and peak memory of the chat-model engine,
// for one GGUF file and one prompt, as one JSON line.
//   llm_bench --model FILE [--prompt TEXT] [--threads N] [--tokens N] [--seed N] [--context N]
//             [--temperature T]
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/llm/ChatModel.h"

namespace {

const char *const kDefaultPrompt =
    "Fix any grammar, spelling, and punctuation errors in the following text. Return only the corrected text "
    "without explanations.\n\nText: i has went to the store yesterday and buyed three apple, then me and him "
    "walks home becuase the bus were late and it start raining\n\nCorrected:";

// Peak resident memory of the whole process so far. Linux gives ru_maxrss in KiB, hence the factor
// 1024: 2048 becomes 2097152 bytes. It is a high-water mark that does not fall when memory is
// freed, so when it is read matters.
long peakRssBytes()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss * 1024L;
}

} // namespace

int main(int argc, char **argv)
{
    std::string model, prompt = kDefaultPrompt;
    int threads = 0, tokens = 128, context = 0;
    // Taken from the engine's own settings, so a run without --temperature follows the engine's
    // default if that changes.
    float temperature = engine::llm::GenerationSettings{}.temperature;
    uint64_t seed = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the current option and moves i onto it, so the loop's own ++i
        // lands on the next option. With "--model" as the last argument, i + 1 equals argc and the
        // program exits with 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << a << "\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--model")
            model = value();
        else if (a == "--prompt")
            prompt = value();
        else if (a == "--threads")
            threads = std::stoi(value());
        else if (a == "--tokens")
            tokens = std::stoi(value());
        else if (a == "--seed")
            seed = std::stoull(value());
        else if (a == "--context")
            context = std::stoi(value());
        else if (a == "--temperature")
            temperature = std::stof(value());
        else {
            std::cerr << "usage: llm_bench --model FILE [--prompt TEXT] [--threads N] [--tokens N] [--seed N] [--context N] [--temperature T]\n";
            return 2;
        }
    }
    if (model.empty()) {
        std::cerr << "llm_bench: --model is required\n";
        return 2;
    }
    try {
        const auto t0 = std::chrono::steady_clock::now();
        engine::llm::LoadOptions options;
        options.maxThreads = threads;
        options.contextLength = context;
        auto chat = engine::llm::ChatModel::load(model, options);
        const double loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Read before reply() runs, so that memory first touched during generation stays out of
        // the load figure.
        const long loadPeakRss = peakRssBytes();
        engine::llm::GenerationSettings settings;
        settings.maxTokens = tokens;
        settings.seed = seed;
        settings.temperature = temperature;
        const auto r = chat->reply(prompt, settings);
        struct stat st {};
        stat(model.c_str(), &st);
        // The 1e-9 floor keeps both rates finite when a phase took no measurable time; 128 tokens
        // in 4 s give 32 per second. "threads" is the number asked for, 0 without --threads.
        // "peak_rss_bytes" is sampled here, after the reply, so it covers loading and generation
        // and is at least "load_peak_rss_bytes".
        nlohmann::json j = {
            {"engine", "quillmere"},
            {"model", model},
            {"threads", threads},
            {"load_seconds", loadSeconds},
            {"prompt_tokens", r.promptTokens},
            {"prompt_tokens_per_second", r.promptTokens / std::max(1e-9, r.promptSeconds)},
            {"generated_tokens", r.generatedTokens},
            {"generation_tokens_per_second", r.generatedTokens / std::max(1e-9, r.generationSeconds)},
            {"ended_by_model", r.endedByModel},
            {"load_peak_rss_bytes", loadPeakRss},
            {"peak_rss_bytes", peakRssBytes()},
            {"file_bytes", (long long)st.st_size},
            {"kv_cache_bytes", chat->cacheBytes()},
            {"text", r.text},
        };
        std::cout << j.dump() << std::endl;
    } catch (const std::exception &e) {
        // Failures while loading or generating end with 1 and no JSON on standard output; usage
        // errors end with 2.
        std::cerr << "llm_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
