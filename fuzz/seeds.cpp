// Writes the generated seed corpora: small valid model files of each format, made by the
// test suites' own builders. Usage: fuzz_seeds OUTDIR (creates OUTDIR/<target>/).
#include "engine/llm/ModelFiles.h"
#include "engine/whisper/ModelWriter.h"

#include <cmath>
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

// Whisper files with one or two model dimensions, a short vocabulary and small weights.
void whisperSeeds(const fs::path &dir)
{
    struct Case {
        const char *name;
        int32_t vocab, width, layers, mels;
        engine::TensorType type;
        int32_t words;
        bool transcribe; // the fuzz target transcribes files with bit 16 of ftype set
    };
    const Case cases[] = {
        {"multilingual-f16", 51865, 1, 1, 8, engine::TensorType::F16, 300, true},
        {"english-f16", 51864, 1, 1, 4, engine::TensorType::F16, 0, false},
        {"multilingual-two-wide-f16", 51865, 2, 1, 2, engine::TensorType::F16, 600, false},
        {"large-v3-f16", 51866, 1, 2, 2, engine::TensorType::F16, 50, true},
    };
    for (const Case &c : cases) {
        quillmere::test::WhisperShape shape;
        shape.nVocab = c.vocab;
        shape.nAudioState = shape.nTextState = c.width;
        shape.nAudioHead = shape.nTextHead = 1;
        shape.nAudioLayer = shape.nTextLayer = c.layers;
        shape.nTextCtx = 16;
        shape.nMels = c.mels;
        shape.ftype = c.transcribe ? 0x10001 : 1;
        quillmere::test::WhisperFileBuilder b(shape);
        b.storeAs(c.type);
        b.vocabWords = c.words;
        const std::string bytes = b.bytes();
        save(dir, c.name, bytes.data(), bytes.size());
    }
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
