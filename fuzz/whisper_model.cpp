// The ggml Whisper reader on arbitrary files, then a transcription of a tenth of a second
// with whatever loads (and asks for it). Dimensions the decoder loops over are capped so each run stays fast.
#include "FuzzSupport.h"

#include "engine/common/Error.h"
#include "engine/whisper/GgmlFile.h"
#include "engine/whisper/WhisperEngine.h"

#include <cmath>
#include <memory>
#include <vector>

using namespace engine::whisper;

namespace {

constexpr int32_t kMaxWidth = 64;
constexpr int32_t kMaxLayers = 2;
constexpr int32_t kMaxTextCtx = 16;
constexpr int32_t kMaxMels = 80;

bool tooLarge(const uint8_t *data, size_t size)
{
    if (size < 4 + sizeof(Hparams))
        return false;
    Hparams hp;
    quillmere::fuzz::Fields f(data + 4, size - 4);
    for (int32_t Hparams::*field : kHparamFields)
        hp.*field = f.take<int32_t>();
    return hp.nAudioState > kMaxWidth || hp.nTextState > kMaxWidth || hp.nAudioLayer > kMaxLayers ||
           hp.nTextLayer > kMaxLayers || hp.nTextCtx > kMaxTextCtx || hp.nMels > kMaxMels;
}

} // namespace

// A file the reader takes builds the whole vocabulary at load (tens of milliseconds under the
// sanitizers) where one it refuses costs microseconds: the fuzzer's energy is scaled by each
// input's execution time, so the few whole models do not take the run from the reader's fields.
// First after the program name, so a flag given on the command line still decides.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static char scaleByTime[] = "-entropic_scale_per_exec_time=1";
    static std::vector<char *> args;
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + (args.empty() ? 0 : 1), scaleByTime);
    args.push_back(nullptr);
    *argc = int(args.size()) - 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (tooLarge(data, size))
        return 0;
    static quillmere::fuzz::MemoryFile file;
    const std::string &path = file.write(data, size);
    std::unique_ptr<Engine> engine;
    try {
        EngineOptions options;
        options.maxThreads = 1;
        engine = Engine::load(path, options);
    } catch (const engine::Error &e) {
        quillmere::fuzz::note(std::string("not loaded: ") + e.what());
        return 0;
    }
    // A transcription decodes over the whole 51865-token vocabulary with temperature fallback
    // (seconds under the sanitizers): only files with bit 16 of the unused ftype field set run
    // one, so the corpus holds both kinds.
    if (size < 48 || !(data[46] & 1))
        return 0;
    std::vector<float> samples(1600);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(float(i) * 0.17f);
    try {
        for (const Segment &s : engine->transcribe(samples.data(), samples.size()))
            FUZZ_CHECK(s.startMs <= s.endMs);
        quillmere::fuzz::note("transcribed");
    } catch (const engine::Error &e) {
        quillmere::fuzz::note(std::string("not transcribed: ") + e.what());
    }
    return 0;
}
