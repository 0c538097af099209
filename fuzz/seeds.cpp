// Writes the generated seed corpora: small valid model files of each format, made by the
// test suites' own builders. Usage: fuzz_seeds OUTDIR (creates OUTDIR/<target>/).
#include "engine/llm/ModelFiles.h"
#include "engine/whisper/ModelWriter.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

void save(const fs::path &dir, const std::string &name, const void *data, size_t size)
{
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary).write(static_cast<const char *>(data), std::streamsize(size));
}

// Whisper files of a tiny model (one wide, one layer, one mel band, the shortest text context),
// whole, and cut or broken at the fields the reader checks in turn: the reader stops at the
// first refused one, so most inputs are a few hundred bytes and cost microseconds. The whole
// files are the costly ones (every load builds the full vocabulary): one of each kind.
void whisperSeeds(const fs::path &dir)
{
    auto model = [](int32_t vocab, int32_t ftype) {
        quillmere::test::WhisperShape shape;
        shape.nVocab = vocab;
        shape.nAudioState = shape.nTextState = 1;
        shape.nAudioHead = shape.nTextHead = 1;
        shape.nAudioLayer = shape.nTextLayer = 1;
        shape.nTextCtx = 8;
        shape.nMels = 1;
        shape.ftype = ftype; // the fuzz target transcribes files with bit 16 set
        quillmere::test::WhisperFileBuilder b(shape);
        b.storeAs(engine::TensorType::F16);
        b.vocabWords = 3;
        return b.bytes();
    };
    const std::string english = model(51864, 1);
    save(dir, "english-whole", english.data(), english.size());
    const std::string transcribed = model(51865, 0x10001);
    save(dir, "multilingual-whole-transcribed", transcribed.data(), transcribed.size());

    // Where the fields are: magic and hyper-parameters, mel filter header and filters (one
    // band), word count and three one-byte words, then the tensors.
    constexpr size_t kHparamsEnd = 4 + 11 * 4;
    constexpr size_t kFiltersEnd = kHparamsEnd + 8 + engine::whisper::kMelFreqs * 4;
    constexpr size_t kWordsEnd = kFiltersEnd + 4 + 3 * 5;
    auto withField = [&](size_t at, int32_t value, size_t length) {
        std::string bytes = english.substr(0, length);
        std::memcpy(bytes.data() + at, &value, 4);
        return bytes;
    };
    const std::pair<const char *, std::string> cuts[] = {
        {"cut-in-hyper-parameters", english.substr(0, 20)},
        {"vocabulary-size-refused", withField(4, 51863, kHparamsEnd)},
        {"text-context-refused", withField(4 + 5 * 4, 7, kHparamsEnd)},
        {"widths-differ", withField(4 + 6 * 4, 2, kHparamsEnd)},
        {"cut-in-mel-filters", english.substr(0, kHparamsEnd + 8 + 100)},
        {"mel-bands-refused", withField(kHparamsEnd, 2, kHparamsEnd + 8)},
        {"cut-in-vocabulary", english.substr(0, kFiltersEnd + 4 + 7)},
        {"word-count-refused", withField(kFiltersEnd, 51865, kFiltersEnd + 4)},
        {"word-length-refused", withField(kFiltersEnd + 4, 1 << 17, kFiltersEnd + 8)},
        // Past the vocabulary: the first tensor's header, cut in its data.
        {"cut-in-first-tensor", english.substr(0, kWordsEnd + 12 + 8 + 28 + 100)},
        {"tensor-type-refused", withField(kWordsEnd + 8, 99, kWordsEnd + 12 + 8 + 28)},
    };
    for (const auto &[name, bytes] : cuts)
        save(dir, name, bytes.data(), bytes.size());
}

// Chat models of both architectures and the main quantisations, tiny in every dimension.
void ggufSeeds(const fs::path &dir)
{
    struct Case {
        const char *name;
        const char *arch;
        engine::TensorType type;
        bool tied, bias;
        int64_t blockCount = 0; // written in place of the real count (a forged header)
    };
    const Case cases[] = {
        {"llama-f32", "llama", engine::TensorType::F32, true, false},
        {"qwen2-f16", "qwen2", engine::TensorType::F16, false, true},
        {"llama-q8_0", "llama", engine::TensorType::Q8_0, true, false},
        {"llama-q4_k", "llama", engine::TensorType::Q4_K, true, false},
        {"llama-q8_0-forged-block-count", "llama", engine::TensorType::Q8_0, true, false, int64_t(1) << 24},
    };
    testmodels::TempDir tmp;
    for (const Case &c : cases) {
        testmodels::ModelShape s;
        s.arch = c.arch;
        const bool superBlocks = c.type == engine::TensorType::Q4_K;
        s.embd = superBlocks ? 256 : 32;
        s.ffn = superBlocks ? 256 : 32;
        s.heads = 2;
        s.kvHeads = 1;
        s.layers = 1;
        s.context = 128;
        s.tiedOutput = c.tied;
        s.qkvBias = c.bias;
        s.blockCount = c.blockCount;
        const std::string path = tmp.file(c.name);
        testmodels::writeTestModel(path, s, c.type, 3);
        fs::create_directories(dir);
        fs::copy_file(path, dir / c.name, fs::copy_options::overwrite_existing);
    }
    // Aligned to two bytes: its F32 tensors would be read through misaligned pointers.
    testmodels::GgufWriter w;
    w.str("general.architecture", "llama");
    w.u32("general.alignment", 2);
    w.str("tokenizer.ggml.model", "gpt2");
    w.strings("tokenizer.ggml.tokens", {"a", "b", "c"});
    w.tensorF32("output_norm.weight", {3}, {1, 2, 3});
    w.tensorF32("token_embd.weight", {3, 3}, std::vector<float>(9, 0.5f));
    const std::vector<uint8_t> bytes = w.build(3, 2);
    save(dir, "alignment-2", bytes.data(), bytes.size());
}

// The tokenizer target's input: a selector byte (pre-tokenizer, special parsing), then text.
void tokenizerSeeds(const fs::path &dir)
{
    const std::string texts[] = {"The store sells apples.", " the  the\tthe\n\nthere 123 4567 it's",
                                 "Caf\xc3\xa9 \xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80!!",
                                 "<|im_start|>user\nhi<|im_end|>\n<|endoftext|>"};
    int n = 0;
    for (int selector : {0, 1, 2, 3, 0x80, 0x83})
        for (const std::string &t : texts) {
            const std::string input = std::string(1, char(selector)) + t;
            save(dir, "text-" + std::to_string(n++), input.data(), input.size());
        }
}

// The chat template the generated models carry.
void templateSeeds(const fs::path &dir)
{
    const std::string t = testmodels::kChatMlTemplate;
    save(dir, "chatml", t.data(), t.size());
}

// The WAV and resampling target's input: a WAV rate (uint32), source and target rates
// (doubles), then float samples.
void wavSeeds(const fs::path &dir)
{
    struct Case {
        const char *name;
        uint32_t rate;
        double from, to;
        int count;
    };
    const Case cases[] = {{"capture-48k", 16000, 48000, 16000, 480}, {"capture-44k1", 16000, 44100, 16000, 441},
                          {"upsample-8k", 8000, 8000, 16000, 160},   {"same-rate", 16000, 16000.5, 16000, 100},
                          {"max-rate", 268435455, 1, 0.5, 3}};
    for (const Case &c : cases) {
        std::string input(reinterpret_cast<const char *>(&c.rate), 4);
        input.append(reinterpret_cast<const char *>(&c.from), 8);
        input.append(reinterpret_cast<const char *>(&c.to), 8);
        for (int i = 0; i < c.count; ++i) {
            float x = i % 50 == 7 ? 1.5f : i % 50 == 9 ? -1.0f : 0.8f * std::sin(float(i) * 0.3f);
            if (i == 11)
                x = std::numeric_limits<float>::quiet_NaN();
            input.append(reinterpret_cast<const char *>(&x), 4);
        }
        save(dir, c.name, input.data(), input.size());
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    whisperSeeds(out / "whisper_model");
    ggufSeeds(out / "gguf_model");
    tokenizerSeeds(out / "bpe_tokenizer");
    templateSeeds(out / "chat_template");
    wavSeeds(out / "wav_resample");
    return 0;
}
