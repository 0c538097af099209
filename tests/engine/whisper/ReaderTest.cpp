// Reading generated ggml whisper files, and every way a damaged file is refused.
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/whisper/GgmlFile.h"
#include "engine/whisper/Transcriber.h"
#include "engine/whisper/ModelWriter.h"
#include "engine/whisper/TempFiles.h"

using namespace engine;
using namespace engine::whisper;
using quillmere::test::FakeTensor;
using quillmere::test::WhisperFileBuilder;

namespace {

// Files this test process wrote, removed when it ends.
quillmere::test::TempFiles g_temp;

std::string tempPath(const std::string &name)
{
    return g_temp.add(::testing::TempDir() + "whisper_reader_" + std::to_string(::getpid()) + "_" + name);
}

std::string writeBytes(const std::string &name, const std::string &bytes)
{
    const std::string p = tempPath(name);
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return p;
}

std::string loadError(const std::string &path)
{
    try {
        Engine::load(path);
    } catch (const Error &e) {
        return e.what();
    }
    return "(loaded)";
}

// Offset of the first byte of a tensor's data in the builder's output.
size_t dataOffset(const WhisperFileBuilder &b, const std::string &name)
{
    const std::string bytes = b.bytes();
    const size_t at = bytes.find(name);
    return at + name.size();
}

} // namespace

TEST(WhisperReader, LoadsGeneratedModelWithItsVocabularyAndFilters)
{
    WhisperFileBuilder b;
    const std::string p = tempPath("ok.bin");
    b.write(p);
    GgmlFile f(p);
    EXPECT_EQ(f.hparams().nAudioState, 64);
    EXPECT_EQ(f.hparams().nTextLayer, 2);
    ASSERT_EQ(f.vocab().size(), 51865u);
    EXPECT_EQ(f.vocab()[300], WhisperFileBuilder::token(300));
    EXPECT_EQ(f.melFilters().size(), 80u * 201u);
    EXPECT_EQ(f.melFilters()[5 * 201 + 7], quillmere::test::slaneyFilters(80)[5 * 201 + 7]);
    EXPECT_EQ(f.tensors().size(), b.tensors.size());
    const TensorView &emb = f.tensors().at("decoder.token_embedding.weight");
    EXPECT_EQ(emb.ne[0], 64);
    EXPECT_EQ(emb.ne[1], 51865);

    auto eng = Engine::load(p);
    EXPECT_TRUE(eng->isMultilingual());
}

TEST(WhisperReader, ShortVocabularyIsFilledUpToTheModelsCount)
{
    WhisperFileBuilder b;
    b.vocabWords = 50257; // plain tokens only, as older converters wrote
    const std::string p = tempPath("shortvocab.bin");
    b.write(p);
    GgmlFile f(p);
    EXPECT_EQ(f.vocab().size(), 51865u);
    EXPECT_NO_THROW(Engine::load(p));
}

TEST(WhisperReader, EnglishOnlyVocabularyIsNotMultilingual)
{
    quillmere::test::WhisperShape s;
    s.nVocab = 51864;
    WhisperFileBuilder b(s);
    const std::string p = tempPath("en.bin");
    b.write(p);
    auto eng = Engine::load(p);
    EXPECT_FALSE(eng->isMultilingual());
}

TEST(WhisperReader, RefusesDamagedFilesWithAMessageSayingWhatIsWrong)
{
    WhisperFileBuilder good;
    const std::string bytes = good.bytes();
    const size_t tensorStart = dataOffset(good, "encoder.blocks.1.mlp.0.weight");

    struct Case {
        const char *label;
        std::function<std::string()> make;
        const char *expected;
    };
    const Case cases[] = {
        {"empty", [] { return std::string(); }, "truncated file"},
        {"bad magic", [&] { std::string s = bytes; s[0] = 'x'; return s; }, "bad magic"},
        {"cut in the header", [&] { return bytes.substr(0, 20); }, "truncated file"},
        {"cut in the mel filters", [&] { return bytes.substr(0, 4000); }, "truncated file: mel filters"},
        {"cut in the vocabulary", [&] { return bytes.substr(0, 100000); }, "truncated file: vocabulary"},
        {"cut in a tensor", [&] { return bytes.substr(0, tensorStart + 100); },
         "truncated tensor 'encoder.blocks.1.mlp.0.weight'"},
        {"huge vocabulary size",
         [&] {
             std::string s = bytes;
             const int32_t v = 2000000000;
             std::memcpy(&s[4], &v, 4);
             return s;
         },
         "n_vocab is 2000000000"},
        {"huge token length",
         [&] {
             std::string s = bytes;
             const size_t at = 4 + 11 * 4 + 8 + 80 * 201 * 4 + 4; // first token's length
             const uint32_t v = 0xFFFFFFF0u;
             std::memcpy(&s[at], &v, 4);
             return s;
         },
         "token 0 is"},
        {"mel filter count differs from n_mels",
         [&] {
             std::string s = bytes;
             const int32_t v = 81;
             std::memcpy(&s[4 + 11 * 4], &v, 4);
             return s;
         },
         "mel filters are 81 x 201"},
        {"encoder and decoder widths differ",
         [] {
             quillmere::test::WhisperShape sh;
             sh.nTextState = 128;
             return WhisperFileBuilder(sh).bytes();
         },
         "encoder width 64 and decoder width 128 differ"},
        {"wrong tensor shape",
         [] {
             WhisperFileBuilder b;
             b.find("encoder.blocks.0.attn.query.weight")->ne = {64, 32};
             b.find("encoder.blocks.0.attn.query.weight")->values.resize(64 * 32);
             return b.bytes();
         },
         "tensor 'encoder.blocks.0.attn.query.weight' has shape [64, 32], expected [64, 64]"},
        {"unknown type",
         [] {
             WhisperFileBuilder b;
             std::string s = b.bytes();
             const std::string name = "decoder.ln.bias";
             const size_t at = s.find(name) - 4 /* dim */ - 12; // n_dims, name length, type
             const int32_t v = 99;
             std::memcpy(&s[at + 8], &v, 4);
             return s;
         },
         "tensor 'decoder.ln.bias' has unknown type 99"},
        {"missing tensor",
         [] {
             WhisperFileBuilder b;
             b.tensors.erase(b.tensors.begin() + 3);
             return b.bytes();
         },
         "missing tensor 'encoder.conv2.weight'"},
        {"unexpected tensor",
         [] {
             WhisperFileBuilder b;
             b.tensors.push_back({"extra.weight", {4}, TensorType::F32, {1, 2, 3, 4}});
             return b.bytes();
         },
         "unexpected tensor 'extra.weight'"},
        {"duplicate tensor",
         [] {
             WhisperFileBuilder b;
             b.tensors.push_back(b.tensors.back());
             return b.bytes();
         },
         "tensor 'decoder.ln.bias' appears twice"},
        {"quantised rows that are not whole blocks",
         [] {
             WhisperFileBuilder b;
             std::string s = b.bytes();
             const size_t at = s.find("encoder.conv1.weight") - 3 * 4 - 4; // type field
             const int32_t v = int32_t(TensorType::Q8_0);
             std::memcpy(&s[at], &v, 4);
             return s;
         },
         "tensor 'encoder.conv1.weight' has rows of 3 elements"},
        {"negative dimension",
         [] {
             WhisperFileBuilder b;
             std::string s = b.bytes();
             const std::string name = "decoder.ln.bias";
             const size_t at = s.find(name) - 4;
             const int32_t v = -5;
             std::memcpy(&s[at], &v, 4);
             return s;
         },
         "dimension -5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string msg = loadError(writeBytes("bad.bin", c.make()));
        EXPECT_NE(msg.find(c.expected), std::string::npos) << msg;
    }
}

TEST(WhisperReader, MissingFileIsAnError)
{
    EXPECT_NE(loadError(tempPath("does-not-exist.bin")).find("cannot open model file"), std::string::npos);
}
