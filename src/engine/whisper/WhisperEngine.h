#pragma once
// On-device speech recognition with Whisper models stored in the ggml ".bin" format.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/Error.h"
#include "engine/whisper/Mel.h"

namespace engine::whisper {

struct Segment {
    std::string text;   // no special tokens
    int64_t startMs = 0;
    int64_t endMs = 0;
};

// The front end's padding of the last 30 s window. Chosen by bench/whisper/grid.py: over 82
// clips both paddings gave 4 wrong-language clips, zeros the lower word error rate.
constexpr MelPadding kDefaultMelPadding = MelPadding::Zeros;

struct EngineOptions {
    int maxThreads = 0; // 0: all threads of the shared pool
    MelPadding padding = kDefaultMelPadding;
    // The desktop's language ("en", as languageOfLocale gives it): taken for speech whose
    // detected language is not sure enough of itself. Empty: the detection alone decides.
    std::string desktopLanguage;
};

// The Whisper language code of a locale name ("de_DE.UTF-8" gives "de", "C" gives "en");
// empty for a language Whisper does not know.
std::string languageOfLocale(const std::string &locale);

// Timings of the last transcription, for benchmarks.
struct EngineStats {
    double melMs = 0;
    double encoderMs = 0; // all windows
    double decoderMs = 0; // all windows, language detection and fallbacks included
    double languageMs = 0; // language detection: one decoder step on the first window's encoder output
    int windows = 0;      // encoder runs
    int tokens = 0;       // tokens sampled, fallbacks included
    std::string language; // detected language code ("en"), empty for English-only models
    float languageProb = 0;
};

class Engine {
public:
    virtual ~Engine() = default;

    // Maps and checks the model file, allocates the scratch buffers (prewarmed).
    // Throws engine::Error saying what is wrong with the file.
    static std::unique_ptr<Engine> load(const std::string &modelPath, const EngineOptions &options = {});

    // Transcribes 16000 Hz mono samples (-1..1) with the default decoding
    // (language detection for multilingual models, task transcribe, greedy with
    // temperature fallback). One call at a time per engine.
    virtual std::vector<Segment> transcribe(const float *samples, std::size_t count) = 0;

    virtual bool isMultilingual() const = 0;

    // Timings of the last transcribe call (zeros before the first).
    virtual EngineStats lastStats() const { return {}; }
};

} // namespace engine::whisper
