/*
 * Tests the loaded correction and speech models and the loaders that create them. For the model
 * tests, a fake engine with a scripted reply, error or hook is moved into the loaded model, the
 * returned task is run to its end, and the result or the caught error is compared. The loader
 * tests add a temporary base folder and a factory lambda that records the path it is given, so
 * they can check which file was picked and on which thread. The last two tests use the real
 * engines on small generated model files and change those files in place between two uses of one
 * loaded model.
 */
#include "FakeHub.h"
#include "ModelTestSupport.h"

#include "engine/llm/ModelFiles.h"
#include "engine/whisper/ModelWriter.h"
#include "models/LLMModel.h"
#include "models/LocalWhisperModel.h"
#include "models/ModelFileError.h"
#include "support/LongDictation.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <sstream>
#include <chrono>

using namespace quillmere;
using namespace quillmere::test;

namespace {

// A chat model that answers with a given reply and records what it was asked.
class FakeChatModel : public engine::llm::ChatModel {
public:
    std::string text;
    bool endedByModel = true;
    std::optional<std::string> error;
    std::string lastMessage;
    engine::llm::GenerationSettings lastSettings;
    // Kept so that a test can call the stop rule itself once the reply is over; the fake never
    // consults it while answering.
    std::function<bool(int)> lastStop;

    engine::llm::GenerationResult reply(const std::string &userMessage, const engine::llm::GenerationSettings &settings,
                                        const std::function<bool(int)> &shouldStop) override
    {
        lastMessage = userMessage;
        lastSettings = settings;
        lastStop = shouldStop;
        // Thrown only after the request has been recorded, so the last* fields are filled in for a
        // failing call too.
        if (error)
            throw engine::Error(*error);
        engine::llm::GenerationResult r;
        r.text = text;
        r.endedByModel = endedByModel;
        return r;
    }
    std::string architecture() const override { return "llama"; }
    std::string renderPrompt(const std::string &userMessage) const override { return userMessage; }
    size_t cacheBytes() const override { return 0; }
    // With showsTokens, one token per word of the message.
    bool showsTokens = false;
    std::vector<int32_t> promptTokens(const std::string &userMessage) const override
    {
        // With no tokens to count, the model under test keeps its limit of 256, which the tests
        // with fixed limits rely on.
        if (!showsTokens)
            return {};
        // Stream extraction splits on whitespace, so the distance between the iterators is the
        // word count: "helo world" gives a vector of two tokens. Only the length carries meaning;
        // each token is simply 1.
        std::istringstream words(userMessage);
        return std::vector<int32_t>(size_t(std::distance(std::istream_iterator<std::string>(words),
                                                         std::istream_iterator<std::string>())),
                                    1);
    }
};

// Hands ownership of the fake to the loaded model and leaves the caller a plain pointer for
// scripting and inspecting it. That pointer is valid only while the returned model lives, so tests
// keep both in the same scope.
std::shared_ptr<LoadedLLMModel> llmWith(FakeChatModel *&raw)
{
    auto model = std::make_unique<FakeChatModel>();
    raw = model.get();
    return std::make_shared<LoadedLLMModel>(std::move(model));
}

TEST(LoadedLLMModel, SendsTheFixedPromptAndSettings)
{
    FakeChatModel *fake = nullptr;
    auto model = llmWith(fake);
    fake->text = "Hello, world.";
    EXPECT_EQ(runTask(model->correct("helo world")), "Hello, world.");
    EXPECT_EQ(fake->lastMessage,
              "Fix any grammar, spelling, and punctuation errors in the following text. Return only the corrected text "
              "without explanations.\n\nText: helo world\n\nCorrected:");
    EXPECT_FLOAT_EQ(fake->lastSettings.temperature, 0.1f);
    EXPECT_FLOAT_EQ(fake->lastSettings.topP, 1.0f);
    EXPECT_EQ(fake->lastSettings.prefillStep, 512);
    EXPECT_EQ(fake->lastSettings.maxTokens, 256);
    // Asserted rather than expected, because calling an empty std::function would throw. The rule
    // takes a token count and turns true at the limit itself: 255 goes on, 256 stops.
    ASSERT_TRUE(fake->lastStop);
    EXPECT_FALSE(fake->lastStop(255));
    EXPECT_TRUE(fake->lastStop(256));
}

TEST(LoadedLLMModel, CleansTheAnswer)
{
    // The marker "Corrected:" is removed wherever it stands, with case respected, and the ends are
    // trimmed afterwards. "Corrected:Corrected: Twice.Corrected:" becomes " Twice." and then
    // "Twice.". If nothing is left, as with an empty answer or a marker followed by whitespace,
    // the user's own text comes back, so a correction never wipes out the input.
    const struct {
        const char *answer;
        const char *expected;
    } cases[] = {
        {"Corrected: The cat sat.", "The cat sat."},
        {"Corrected:  \n\t ", "input text"},
        {"", "input text"},
        {"Left Corrected:right", "Left right"},
        {"Corrected:Corrected: Twice.Corrected:", "Twice."},
        {"corrected: stays", "corrected: stays"},
        {"\n  Fine.  \n", "Fine."},
    };
    for (const auto &c : cases) {
        FakeChatModel *fake = nullptr;
        auto model = llmWith(fake);
        fake->text = c.answer;
        EXPECT_EQ(runTask(model->correct("input text")), QString::fromUtf8(c.expected)) << c.answer;
    }
}

// A reply the engine did not end itself is reported as an error even though it has text, so half a
// correction is never passed off as the whole.
TEST(LoadedLLMModel, AnswerCutOffAtTheTokenLimitIsAFailure)
{
    FakeChatModel *fake = nullptr;
    auto model = llmWith(fake);
    fake->text = "A very long answer that never";
    fake->endedByModel = false;
    const auto error = runCatching(model->correct("text"));
    std::optional<LocalCorrectionError> e;
    ASSERT_TRUE(errorAs(error, e));
    EXPECT_EQ(e->message(), "The correction model did not finish within its limit of 256 tokens");
    // The log line says the same words, not the case's name.
    EXPECT_EQ(errorDescription(*e), e->message());
}

// The reply's limit follows the text: a 300-word text's correction is not cut off at 256
// tokens, while a short text keeps that limit.
TEST(LoadedLLMModel, ReplyLimitFollowsTheTextsLength)
{
    FakeChatModel *fake = nullptr;
    auto model = llmWith(fake);
    fake->showsTokens = true;
    fake->text = longDictation(true).toStdString();
    EXPECT_EQ(runTask(model->correct(longDictation(false))), longDictation(true));
    // Copied now because the next call overwrites lastSettings, while the final check still needs
    // the long text's limit.
    const int limit = fake->lastSettings.maxTokens;
    // 300 words count as 300 tokens here, so the limit is 450 + 64 = 514.
    EXPECT_EQ(limit, 300 * 3 / 2 + 64);
    ASSERT_TRUE(fake->lastStop);
    EXPECT_FALSE(fake->lastStop(limit - 1));
    EXPECT_TRUE(fake->lastStop(limit));

    // Two words would give 3 + 64 = 67 by the same sum, which is below the floor, so 256 applies.
    // This also shows that the limit is worked out per call and not carried over from the long
    // text.
    runTask(model->correct("helo world"));
    EXPECT_EQ(fake->lastSettings.maxTokens, 256);

    // Cut off even so: the limit is named.
    fake->endedByModel = false;
    std::optional<LocalCorrectionError> e;
    ASSERT_TRUE(errorAs(runCatching(model->correct(longDictation(false))), e));
    EXPECT_TRUE(e->message().contains(QString::number(limit))) << e->message().toStdString();
}

// An engine::Error thrown inside the reply reaches the caller with its text unchanged, with no
// prefix or general wording around it.
TEST(LoadedLLMModel, EngineErrorsKeepTheirMessage)
{
    FakeChatModel *fake = nullptr;
    auto model = llmWith(fake);
    fake->error = "context window exceeded";
    EXPECT_EQ(messageOf(runCatching(model->correct("text"))), "context window exceeded");
}

class FakeEngineHolder {
public:
    // Returns the concrete fake type, so a test can still set its error or hook before moving it
    // into a model.
    static std::unique_ptr<FakeWhisperEngine> make(std::vector<std::string> texts)
    {
        auto e = std::make_unique<FakeWhisperEngine>();
        for (auto &t : texts)
            e->segments.push_back({t, 0, 0});
        return e;
    }
};

TEST(LoadedWhisperModel, JoinsSegmentsWithOneSpaceAndTrimsTheEnds)
{
    // Segments are not trimmed one by one. The trailing space of the first, the joining space and
    // the leading space of the second all stay, which makes the three spaces expected in the
    // middle; only the outer ends are cut.
    LoadedWhisperModel model(FakeEngineHolder::make({" Hello there. ", " How are you? "}), "tiny");
    EXPECT_EQ(runTask(model.transcribe(std::vector<float>(16000, 0.f))), "Hello there.   How are you?");
    EXPECT_EQ(model.variant(), "tiny");

    // No segments and no samples give an empty string, not an error.
    LoadedWhisperModel empty(FakeEngineHolder::make({}), "tiny");
    EXPECT_EQ(runTask(empty.transcribe({})), "");
}

TEST(LoadedWhisperModel, EngineErrorsKeepTheirMessage)
{
    auto engine = FakeEngineHolder::make({});
    engine->error = "audio too short";
    LoadedWhisperModel model(std::move(engine), "tiny");
    EXPECT_EQ(messageOf(runCatching(model.transcribe({0.f}))), "audio too short");
}

TEST(LoadedWhisperModel, RunsOffTheMainThreadOneCallAtATime)
{
    auto engine = FakeEngineHolder::make({"x"});
    // These counters are atomic because the hook runs on other threads, and they are declared
    // before the model because the hook holds references to them.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> onMain{0};
    QThread *mainThread = QThread::currentThread();
    engine->onTranscribe = [&] {
        if (QThread::currentThread() == mainThread)
            ++onMain;
        // fetch_add returns the value before the increment, so anything but 0 means another call
        // had entered and not yet left.
        if (inside.fetch_add(1) != 0)
            ++overlaps;
        // The pause is what is tested: it holds the call inside long enough for a call running
        // alongside to be seen; with calls one at a time no event comes to end it early.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        inside.fetch_sub(1);
    };
    auto model = std::make_shared<LoadedWhisperModel>(std::move(engine), "tiny");
    // All three tasks are created before the first is waited for. Finishing each one before
    // creating the next could never show an overlap.
    auto a = model->transcribe({0.f});
    auto b = model->transcribe({0.f});
    auto c = model->transcribe({0.f});
    EXPECT_EQ(runTask(std::move(a)), "x");
    EXPECT_EQ(runTask(std::move(b)), "x");
    EXPECT_EQ(runTask(std::move(c)), "x");
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(onMain.load(), 0);
}

class LoaderTest : public ::testing::Test {
protected:
    TempBase tmp;
};

// Two model files compete here, and the config file must be passed over. The expected one is the
// Q4_K_M file, which is also the smaller, at 4 bytes against 8.
TEST_F(LoaderTest, LLMLoaderOpensTheChosenGGUFOfTheFolder)
{
    const QString folder = tmp.base + "/models/Org/Chat";
    writeFile(folder + "/chat-Q8_0.gguf", "12345678");
    writeFile(folder + "/chat-Q4_K_M.gguf", "1234");
    writeFile(folder + "/config.json", "{}");
    std::string opened;
    LLMModelLoader loader([&](const std::string &path) {
        opened = path;
        return std::make_unique<FakeChatModel>();
    });
    // The registry entry does not matter; only the folder does.
    auto model = runTask(loader.load(LLMModelSpec{{"other", "", "", 0}, "Else/Where"}, folder));
    EXPECT_TRUE(model);
    EXPECT_EQ(QString::fromStdString(opened), folder + "/chat-Q4_K_M.gguf");
}

TEST_F(LoaderTest, LLMLoaderFailures)
{
    const QString folder = tmp.base + "/models/Org/Empty";
    makeFolder(folder);
    LLMModelLoader loader([](const std::string &) -> std::unique_ptr<engine::llm::ChatModel> {
        throw engine::Error("unsupported architecture 'mamba'");
    });
    // The folder exists but holds no model. The factory would throw its own message if it were
    // called, so getting the ModelFileError shows that the search for a file comes first.
    const auto none = runCatching(loader.load({}, folder));
    std::optional<ModelFileError> e;
    ASSERT_TRUE(errorAs(none, e));
    EXPECT_EQ(e->message(), "No .gguf model file in " + folder);

    // The same loader now finds a file and gets as far as the factory, whose error passes through
    // unchanged. The earlier failure is not remembered.
    writeFile(folder + "/m.gguf", "x");
    EXPECT_EQ(messageOf(runCatching(loader.load({}, folder))), "unsupported architecture 'mamba'");
}

TEST_F(LoaderTest, WhisperLoaderUsesTheFileUnderItsOwnBaseWithoutTheNetwork)
{
    FakeHub hub;
    EndpointOverride endpoint(hub.endpoint());
    WhisperModelDownloader disk;
    const WhisperModelSpec spec = whisperSpec("whisper-base", "base");
    writeFile(disk.localPath(spec, tmp.base) + "/ggml-base.bin", "weights");
    std::string opened;
    QThread *mainThread = QThread::currentThread();
    // Starts as true so that the check below fails if the factory is never called.
    bool createdOnMain = true;
    WhisperModelLoader loader(tmp.base, {}, [&](const std::string &path) {
        opened = path;
        createdOnMain = QThread::currentThread() == mainThread;
        return FakeEngineHolder::make({"ok"});
    });
    // The folder passed in is deliberately wrong: the speech loader works from the base given to
    // its constructor, unlike the correction loader, which searches the folder it is handed.
    auto model = runTask(loader.load(spec, QStringLiteral("/somewhere/else")));
    ASSERT_TRUE(model);
    EXPECT_EQ(model->variant(), "base");
    EXPECT_EQ(QString::fromStdString(opened), disk.localPath(spec, tmp.base) + "/ggml-base.bin");
    EXPECT_FALSE(createdOnMain);
    EXPECT_EQ(hub.requests(), 0);
}

TEST_F(LoaderTest, WhisperLoaderFetchesAMissingFileFirst)
{
    FakeHub hub;
    EndpointOverride endpoint(hub.endpoint());
    hub.addRepo("ggerganov/whisper.cpp", {{"ggml-tiny.bin", bytesOfSize(1000)}});
    WhisperModelDownloader disk;
    const WhisperModelSpec spec = whisperSpec("whisper-tiny", "tiny");
    // The folder alone must not count as a downloaded model; the loader has to look for the file
    // itself.
    makeFolder(disk.localPath(spec, tmp.base)); // present but empty
    std::string opened;
    WhisperModelLoader loader(tmp.base, {}, [&](const std::string &path) {
        opened = path;
        return FakeEngineHolder::make({});
    });
    ASSERT_TRUE(runTask(loader.load(spec, {})));
    const QString file = disk.localPath(spec, tmp.base) + "/ggml-tiny.bin";
    EXPECT_EQ(QString::fromStdString(opened), file);
    // The size equals the 1000 bytes the fake hub serves, so the file was written in full at the
    // path the factory was given.
    EXPECT_EQ(QFileInfo(file).size(), 1000);
}

// The file is already in place, so the load goes straight to the factory, and the error thrown
// there must arrive with its message intact.
TEST_F(LoaderTest, WhisperLoaderPassesEngineErrorsOn)
{
    WhisperModelDownloader disk;
    const WhisperModelSpec spec = whisperSpec("whisper-tiny", "tiny");
    writeFile(disk.localPath(spec, tmp.base) + "/ggml-tiny.bin", "bad");
    WhisperModelLoader loader(tmp.base, {}, [](const std::string &) -> std::unique_ptr<engine::whisper::Engine> {
        throw engine::Error("not a ggml file");
    });
    EXPECT_EQ(messageOf(runCatching(loader.load(spec, {}))), "not a ggml file");
}

// The engines map their model file: one changed in place under a loaded model (truncated,
// or another model copied over it) is seen before the next use, which fails with a message
// or runs on the file loaded again; the process lives.
TEST_F(LoaderTest, ASpeechModelFileChangedInPlaceIsRefusedOrLoadedAgain)
{
    WhisperModelDownloader disk;
    const WhisperModelSpec spec = whisperSpec("whisper-base", "base");
    const QString file = disk.localPath(spec, tmp.base) + "/ggml-base.bin";
    const std::string whole = WhisperFileBuilder().bytes();
    writeFile(file, QByteArray::fromStdString(whole));
    WhisperModelLoader loader(tmp.base); // the real engine
    std::shared_ptr<LoadedWhisperModel> model = runTask(loader.load(spec, {}));
    const std::vector<float> silence(8000, 0.0f);
    // A clean run before the change proves that the generated model works, so the later failure
    // can only come from the change to the file.
    ASSERT_FALSE(runCatching(model->transcribe(silence), std::chrono::minutes(1)));

    ASSERT_TRUE(QFile::resize(file, 0)); // truncate -s 0, in place
    const auto error = runCatching(model->transcribe(silence), std::chrono::minutes(1));
    std::optional<ModelFileError> e;
    ASSERT_TRUE(errorAs(error, e)) << messageOf(error).toStdString();
    EXPECT_EQ(e->errorCase(), ModelFileError::Case::changedOnDisk);
    EXPECT_TRUE(messageOf(error).startsWith("The model file " + file + " changed on disk since it was loaded"))
        << messageOf(error).toStdString();

    // The whole model written back in place: the next use loads it again and runs.
    {
        // ReadWrite opens the existing file without replacing it. The inner scope matters: QFile
        // buffers its writes, and its destructor flushes and closes the file before the model is
        // used again.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.write(whole.data(), qint64(whole.size()));
    }
    // This is the same model object that has just failed, so the refusal is not final: once the
    // file is whole again, the model recovers without a new call to the loader.
    EXPECT_FALSE(runCatching(model->transcribe(silence), std::chrono::minutes(1)));
}

TEST_F(LoaderTest, ACorrectionModelFileChangedInPlaceIsRefused)
{
    const QString folder = tmp.base + "/models/Org/Chat-GGUF";
    makeFolder(folder);
    const QString file = folder + "/chat-F32.gguf";
    testmodels::writeTestModel(file.toStdString(), testmodels::ModelShape{}, engine::TensorType::F32, 7);
    LLMModelLoader loader; // the real engine
    std::shared_ptr<LoadedLLMModel> model = runTask(loader.load({}, folder));
    runCatching(model->correct("a text"), std::chrono::minutes(1)); // any answer, or the token limit

    // A shorter file copied over it, in place.
    {
        // Truncate empties the existing file and keeps its path, and leaving the scope flushes the
        // four bytes before the next use.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("GGUF", 4);
    }
    const auto error = runCatching(model->correct("a text"), std::chrono::minutes(1));
    std::optional<ModelFileError> e;
    ASSERT_TRUE(errorAs(error, e)) << messageOf(error).toStdString();
    // The case must be changedOnDisk and not some complaint about a malformed file, which shows
    // that the change is noticed before the new content is used as a model.
    EXPECT_EQ(e->errorCase(), ModelFileError::Case::changedOnDisk);
    EXPECT_TRUE(messageOf(error).contains(file)) << messageOf(error).toStdString();
}

} // namespace
