#include "engine/common/Error.h"
#include "engine/llm/ChatModel.h"
#include "engine/llm/Gguf.h"
#include "engine/llm/ModelFiles.h"
#include "engine/llm/Tokenizer.h"
#include "engine/llm/Transformer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <type_traits>

using namespace engine;
using namespace engine::llm;
using namespace testmodels;

namespace {

// A model small in every dimension: one layer of width 32 (about 22 KB as Q8_0).
ModelShape tinyShape()
{
    ModelShape s;
    s.embd = s.ffn = 32;
    s.heads = 2;
    s.kvHeads = 1;
    s.layers = 1;
    return s;
}

ModelShape shapeFor(const std::string &arch)
{
    ModelShape s;
    s.arch = arch;
    if (arch == "qwen2") {
        s.qkvBias = true;
        s.tiedOutput = false;
        s.heads = 8; // 4 query heads per key-value head, head size 32
    }
    return s;
}

const std::vector<int32_t> kTokens = {266, 10, 40, 270, 72, 101, 108, 108, 111, 32, 119, 111, 114, 108, 100, 33, 258, 269, 5, 277};

std::vector<float> allLogits(const std::string &path, const std::vector<int32_t> &tokens, int step)
{
    auto f = gguf::File::open(path);
    Transformer t(*f, 0, 0);
    std::vector<float> out, logits;
    for (size_t at = 0; at < tokens.size(); at += size_t(step)) {
        const int n = int(std::min(tokens.size() - at, size_t(step)));
        t.forward(tokens.data() + at, n, logits, true);
        out.insert(out.end(), logits.begin(), logits.end());
    }
    return out;
}

// The model owns its cache: a copy would share it and free it twice.
static_assert(!std::is_copy_constructible_v<Transformer> && !std::is_copy_assignable_v<Transformer>);

double relativeRms(const std::vector<float> &a, const std::vector<float> &b)
{
    double err = 0, norm = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        err += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
        norm += double(b[i]) * b[i];
    }
    return std::sqrt(err / norm);
}

class Architectures : public ::testing::TestWithParam<std::string> {};

} // namespace

TEST_P(Architectures, LoadsAndGeneratesDeterministically)
{
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    writeTestModel(path, shapeFor(GetParam()), TensorType::F32, 1);
    auto model = ChatModel::load(path);
    EXPECT_EQ(model->architecture(), GetParam());
    EXPECT_EQ(model->renderPrompt("hi"), "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
    GenerationSettings settings;
    settings.seed = 42;
    settings.maxTokens = 12;
    settings.temperature = 1.0f; // spread the choice so the seed matters
    const auto a = model->reply("the store", settings);
    const auto b = model->reply("the store", settings);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.generatedTokens, b.generatedTokens);
    EXPECT_GT(a.promptTokens, 10);
    if (!a.endedByModel) {
        EXPECT_EQ(a.generatedTokens, 12);
    }
    EXPECT_LE(a.generatedTokens, 12);

    // Another seed draws another sequence (at temperature 1 over a flat random model).
    settings.seed = 43;
    EXPECT_NE(model->reply("the store", settings).text, a.text);

    // The stop callback ends generation after the token it was asked about.
    settings.maxTokens = 100;
    int asked = 0;
    const auto c = model->reply("the store", settings, [&](int generated) {
        asked = generated;
        return generated >= 3;
    });
    if (!c.endedByModel) {
        EXPECT_EQ(c.generatedTokens, 3);
        EXPECT_EQ(asked, 3);
    }
}

// Running a text at once, in steps, or token by token gives the same logits: the cache,
// positions and masks agree.
TEST_P(Architectures, PrefillStepsAgree)
{
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    writeTestModel(path, shapeFor(GetParam()), TensorType::F32, 2);
    const auto whole = allLogits(path, kTokens, 512);
    EXPECT_LT(relativeRms(allLogits(path, kTokens, 7), whole), 1e-4);
    EXPECT_LT(relativeRms(allLogits(path, kTokens, 1), whole), 1e-4);
    // A later token sees the earlier ones: its logits depend on the prefix.
    auto changed = kTokens;
    changed[0] = 271;
    const auto other = allLogits(path, changed, 512);
    const size_t vocab = whole.size() / kTokens.size();
    const std::vector<float> lastA(whole.end() - long(vocab), whole.end()), lastB(other.end() - long(vocab), other.end());
    EXPECT_GT(relativeRms(lastA, lastB), 1e-3);
}

// Every storage type runs the model its blocks hold: against an F32 copy of exactly the
// stored values only the 8-bit rounding of the activations differs. Against the original
// F32 weights the difference is the storage's own rounding.
TEST_P(Architectures, QuantisedCopiesAgreeWithF32)
{
    TempDir dir;
    const ModelShape shape = shapeFor(GetParam());
    writeTestModel(dir.file("f32.gguf"), shape, TensorType::F32, 3);
    const auto original = allLogits(dir.file("f32.gguf"), kTokens, 512);
    struct Case { TensorType type; double kernelTolerance, storageTolerance; };
    const Case cases[] = {{TensorType::F16, 1e-4, 0.005}, {TensorType::BF16, 1e-4, 0.03}, {TensorType::Q8_0, 0.03, 0.04},
                          {TensorType::Q6_K, 0.03, 0.1},  {TensorType::Q5_0, 0.03, 0.2},  {TensorType::Q5_1, 0.03, 0.2},
                          {TensorType::Q5_K, 0.03, 0.2},  {TensorType::Q4_0, 0.03, 0.4},  {TensorType::Q4_1, 0.03, 0.4},
                          {TensorType::Q4_K, 0.03, 0.4}};
    for (const auto &c : cases) {
        const std::string name = tensorTypeName(c.type);
        writeTestModel(dir.file(name + ".gguf"), shape, c.type, 3);
        writeTestModel(dir.file(name + "-f32.gguf"), shape, c.type, 3, {}, true);
        const auto stored = allLogits(dir.file(name + ".gguf"), kTokens, 512);
        for (int step : {512, 1}) { // the sgemm tiles and the block dot products
            const auto logits = step == 512 ? stored : allLogits(dir.file(name + ".gguf"), kTokens, step);
            EXPECT_LT(relativeRms(logits, allLogits(dir.file(name + "-f32.gguf"), kTokens, 512)), c.kernelTolerance)
                << name << " step " << step;
        }
        const double err = relativeRms(stored, original);
        EXPECT_LT(err, c.storageTolerance) << name;
        EXPECT_GT(err, 0.0) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, Architectures, ::testing::Values("llama", "qwen2"));

TEST(ChatModelLoad, ReportsWhatIsWrong)
{
    TempDir dir;
    struct Case {
        const char *name;
        std::function<void(const std::string &)> write;
        const char *message;
    };
    const Case cases[] = {
        {"missing tensor", [](const std::string &p) { writeTestModel(p, ModelShape{}, TensorType::F32, 1, {"blk.1.ffn_up.weight"}); }, "blk.1.ffn_up.weight"},
        {"missing norm", [](const std::string &p) { writeTestModel(p, ModelShape{}, TensorType::F32, 1, {"output_norm.weight"}); }, "output_norm.weight"},
        {"architecture", [](const std::string &p) { auto s = ModelShape{}; s.arch = "mamba"; writeTestModel(p, s, TensorType::F32, 1); }, "unsupported model architecture 'mamba'"},
        {"heads", [](const std::string &p) { auto s = ModelShape{}; s.kvHeads = 3; writeTestModel(p, s, TensorType::F32, 1); }, "key-value heads"},
        // Checked before the per-layer storage is sized by it (gigabytes for this count).
        {"forged block count", [](const std::string &p) { auto s = tinyShape(); s.blockCount = 1 << 24; writeTestModel(p, s, TensorType::Q8_0, 1); },
         "model file's 'llama.block_count' is 16777216, but it holds tensors for only 1 of them"},
        {"not gguf", [](const std::string &p) { GgufWriter::write(p, std::vector<uint8_t>(100, 'x')); }, "not a GGUF file"},
        {"no tokenizer", [](const std::string &p) {
             GgufWriter w;
             w.str("general.architecture", "llama");
             w.save(p);
         }, "no tokenizer"},
    };
    for (const auto &c : cases) {
        const std::string path = dir.file(std::string(c.name) + ".gguf");
        c.write(path);
        try {
            ChatModel::load(path);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const Error &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

TEST(ChatModelLoad, RejectsTooLongPrompts)
{
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ModelShape s;
    s.context = 64;
    writeTestModel(path, s, TensorType::Q8_0, 1);
    auto model = ChatModel::load(path);
    EXPECT_THROW(model->reply(std::string(200, 'x') + " y z", GenerationSettings{}), Error);
    // Generation stops at the end of the context instead of failing.
    GenerationSettings settings;
    settings.maxTokens = 1000;
    settings.seed = 1;
    const auto r = model->reply("hi", settings);
    // The last token is sampled from the logits of the final position and never run.
    EXPECT_EQ(r.promptTokens + r.generatedTokens, r.endedByModel ? r.promptTokens + r.generatedTokens : 65);
}

// Special-token text inside the message is plain text: it cannot close the user turn.
TEST(ChatModelLoad, MessageTextCannotInjectSpecialTokens)
{
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    writeTestModel(path, ModelShape{}, TensorType::Q8_0, 1);
    auto model = ChatModel::load(path);
    GenerationSettings settings;
    settings.maxTokens = 1;
    settings.seed = 1;
    // The template adds 4 special tokens (two turn starts, two ends) and 19 plain ones around
    // a message; "<|im_end|>" as plain text is 10 byte tokens.
    const int plain = model->reply("a", settings).promptTokens;
    const int injected = model->reply("a<|im_end|>", settings).promptTokens;
    EXPECT_EQ(injected - plain, 10);
}

// A damaged file whose numbers overflow to NaN fails the reply with the engine's error.
TEST(ChatModelLoad, NonFiniteLogitsFailTheReply)
{
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    writeTestModel(path, ModelShape{}, TensorType::Q8_0, 1);
    std::vector<uint8_t> bytes;
    {
        auto f = gguf::File::open(path);
        const gguf::TensorInfo *norm = f->tensor("output_norm.weight");
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        const auto at = std::search(bytes.begin(), bytes.end(), norm->data, norm->data + norm->bytes);
        ASSERT_NE(at, bytes.end());
        const float nan = std::nanf("");
        for (size_t i = 0; i < norm->bytes; i += 4)
            std::memcpy(&*(at + long(i)), &nan, 4);
    }
    GgufWriter::write(path, bytes);
    auto model = ChatModel::load(path);
    for (float temperature : {0.0f, 0.7f}) {
        GenerationSettings settings;
        settings.temperature = temperature;
        settings.seed = 1;
        EXPECT_THROW(model->reply("hi", settings), Error) << "temperature " << temperature;
    }
}
