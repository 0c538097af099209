#include "FakeHub.h"
#include "ModelTestSupport.h"

#include "models/ModelFileError.h"
#include "models/ModelsFeature.h"

#include <QDirIterator>

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

const QByteArray kRegistry = R"({
  "transcription": [
    {"id": "w-tiny", "name": "Tiny", "variant": "tiny", "size_mb": 1, "description": "fast"},
    {"id": "w-base", "name": "Base", "variant": "base", "size_mb": 2, "description": "balanced"}
  ],
  "correction": [
    {"id": "c-small", "name": "Small", "repo": "Org/Small-GGUF", "size_mb": 1, "description": "small"},
    {"id": "c-large", "name": "Large", "repo": "Org/Large-GGUF", "size_mb": 2, "description": "large"}
  ]
})";

// A loader that hands out real instance types over fake engines, with per-id failures
// and a gate awaited before every answer.
template <typename Spec, typename Instance>
class FakeLoader : public ModelLoader<Spec, Instance> {
public:
    std::map<QString, QString> failures;
    std::shared_ptr<Gate> gate;
    QCoro::Task<std::shared_ptr<Instance>> load(Spec spec, QString) override
    {
        if (gate)
            co_await gate->wait();
        if (auto it = failures.find(spec.id); it != failures.end())
            throw engine::Error(it->second.toStdString());
        co_return instanceFor(spec);
    }
    QCoro::Task<> unload(std::shared_ptr<Instance>) override { co_return; }

protected:
    virtual std::shared_ptr<Instance> instanceFor(const Spec &spec) const = 0;
};

class FakeWhisperLoader : public FakeLoader<WhisperModelSpec, LoadedWhisperModel> {
protected:
    std::shared_ptr<LoadedWhisperModel> instanceFor(const WhisperModelSpec &spec) const override
    {
        auto engine = std::make_unique<FakeWhisperEngine>();
        engine->segments.push_back({spec.id.toStdString(), 0, 0});
        return std::make_shared<LoadedWhisperModel>(std::move(engine), spec.variant);
    }
};

class EchoChatModel : public engine::llm::ChatModel {
public:
    engine::llm::GenerationResult reply(const std::string &, const engine::llm::GenerationSettings &,
                                        const std::function<bool(int)> &) override
    {
        engine::llm::GenerationResult r;
        r.text = "Corrected: Fixed.";
        r.endedByModel = true;
        return r;
    }
    std::string architecture() const override { return "qwen2"; }
    std::string renderPrompt(const std::string &userMessage) const override { return userMessage; }
    size_t cacheBytes() const override { return 0; }
};

class FakeLLMLoader : public FakeLoader<LLMModelSpec, LoadedLLMModel> {
protected:
    std::shared_ptr<LoadedLLMModel> instanceFor(const LLMModelSpec &) const override
    {
        return std::make_shared<LoadedLLMModel>(std::make_unique<EchoChatModel>());
    }
};

class ModelsFeatureTest : public ::testing::Test {
protected:
    TempBase tmp;
    QString base = tmp.dir.filePath("share/Quillmere"); // not there yet
    std::shared_ptr<FakeWhisperLoader> whisperLoader = std::make_shared<FakeWhisperLoader>();
    std::shared_ptr<FakeLLMLoader> llmLoader = std::make_shared<FakeLLMLoader>();

    std::unique_ptr<ModelsFeature> make(std::optional<QByteArray> registry = kRegistry)
    {
        return std::make_unique<ModelsFeature>(base, tmp.defaults, std::move(registry), whisperLoader, llmLoader);
    }
    QString whisperFolder(const QString &variant) const { return base + "/models/ggerganov/whisper.cpp/openai_whisper-" + variant; }
    QString llmFolder(const QString &repo) const { return base + "/models/" + repo; }
};

TEST_F(ModelsFeatureTest, FirstLaunchCreatesTheFolderAndLoadsNothing)
{
    auto feature = make();
    EXPECT_TRUE(QFileInfo(base).isDir());
    ASSERT_EQ(feature->transcription().models().size(), 2);
    ASSERT_EQ(feature->correction().models().size(), 2);
    for (const auto &s : feature->transcription().models())
        EXPECT_FALSE(s.isDownloaded || s.isActive);
    for (const auto &s : feature->correction().models())
        EXPECT_FALSE(s.isDownloaded || s.isActive);
    EXPECT_FALSE(feature->transcription().activeModelId());
    EXPECT_FALSE(feature->correction().activeModelId());
    EXPECT_FALSE(tmp.defaults.contains(ModelsFeature::kActiveTranscriptionModelKey));
    EXPECT_FALSE(tmp.defaults.contains(ModelsFeature::kActiveCorrectionModelKey));

    runTask(feature->loadActiveModels());
    EXPECT_TRUE(feature->transcription().loadingState().isIdle());
    EXPECT_TRUE(feature->correction().loadingState().isIdle());
    EXPECT_FALSE(feature->transcription().loadedInstance());
    EXPECT_FALSE(feature->correction().loadedInstance());
}

TEST_F(ModelsFeatureTest, RestoresAndRepairsTheStoredIds)
{
    tmp.defaults.setString(ModelsFeature::kActiveTranscriptionModelKey, "w-tiny"); // its folder is gone
    tmp.defaults.setString(ModelsFeature::kActiveCorrectionModelKey, "c-retired"); // no longer offered
    placeWhisperStub(base, "base");
    writeFile(base + "/keep.txt", "user file");
    auto feature = make();
    EXPECT_EQ(feature->transcription().activeModelId(), "w-base");
    EXPECT_EQ(tmp.storedOnDisk(ModelsFeature::kActiveTranscriptionModelKey), "w-base");
    EXPECT_EQ(feature->correction().activeModelId(), "c-retired");
    EXPECT_EQ(tmp.storedOnDisk(ModelsFeature::kActiveCorrectionModelKey), "c-retired");
    EXPECT_TRUE(QFileInfo::exists(base + "/keep.txt"));
    runTask(feature->loadActiveModels());
    EXPECT_TRUE(feature->transcription().loadingState().isLoaded());
    EXPECT_TRUE(feature->correction().loadingState().isIdle());
}

// What a download that never finished left beside the model folders (the app quit or
// crashed): the start removes it, and an earlier copy moved aside comes back.
TEST_F(ModelsFeatureTest, StartPutsRightWhatInterruptedDownloadsLeft)
{
    const QString speech = base + "/models/ggerganov/whisper.cpp/";
    // tiny: the crash came between moving the earlier copy aside and renaming the new one in.
    const QByteArray earlierCopy = "earlier" + QByteArray(WhisperModelDownloader::kMinimumFileSize, '.');
    writeFile(speech + ".openai_whisper-tiny.previous/ggml-tiny.bin", earlierCopy);
    writeFile(speech + ".openai_whisper-tiny.partial/ggml-tiny.bin", "half");
    // base: a copy in place, with a half-done download of a new one and an old leftover.
    writeFile(speech + "openai_whisper-base/ggml-base.bin", "in place");
    writeFile(speech + ".openai_whisper-base.partial/ggml-base.bin", "half");
    writeFile(speech + ".openai_whisper-base.previous/ggml-base.bin", "older");
    writeFile(base + "/models/Org/.Small-GGUF.partial/small-q4_k_m.gguf", "half");
    // A model the registry no longer offers is left alone.
    writeFile(base + "/models/Org/.Unlisted-GGUF.partial/x.gguf", "unlisted");

    auto feature = make();
    QStringList left;
    QDirIterator it(base + "/models", QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        left.append(QDir(base + "/models").relativeFilePath(it.next()));
    left.sort();
    EXPECT_EQ(left, (QStringList{"Org", "Org/.Unlisted-GGUF.partial", "Org/.Unlisted-GGUF.partial/x.gguf", "ggerganov",
                                 "ggerganov/whisper.cpp", "ggerganov/whisper.cpp/openai_whisper-base",
                                 "ggerganov/whisper.cpp/openai_whisper-base/ggml-base.bin",
                                 "ggerganov/whisper.cpp/openai_whisper-tiny",
                                 "ggerganov/whisper.cpp/openai_whisper-tiny/ggml-tiny.bin"}));
    QFile earlier(whisperFolder("tiny") + "/ggml-tiny.bin");
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ(earlier.readAll(), earlierCopy);
    EXPECT_TRUE(feature->transcription().models()[0].isDownloaded);
    EXPECT_FALSE(feature->correction().models()[0].isDownloaded);
}

TEST_F(ModelsFeatureTest, RegistryProblemsEndConstruction)
{
    try {
        make(std::nullopt);
        FAIL() << "expected fileNotFound";
    } catch (const WhisperRegistryError &e) {
        EXPECT_EQ(e.message(), "Registry file not found in bundle");
    }
    EXPECT_TRUE(QFileInfo(base).isDir()); // created before the registry is read
    EXPECT_THROW(make(QByteArray(R"({"transcription": []})")), RegistryDecodingError);
}

TEST_F(ModelsFeatureTest, BaseFolderThatCannotBeCreatedFails)
{
    // The system's reason comes along: start-up shows it in its failure line.
    writeFile(tmp.dir.filePath("share"), "a file in the way");
    try {
        make();
        ADD_FAILURE() << "built over a file";
    } catch (const ModelFileError &e) {
        EXPECT_EQ(e.errorCase(), ModelFileError::Case::cannotCreateFolder);
        EXPECT_EQ(e.message(), "Not a directory: could not create folder " + base);
        EXPECT_EQ(e.caseDescription(), "cannotCreateFolder(\"" + base + "\", \"Not a directory\")");
    }
}

TEST_F(ModelsFeatureTest, OneLoadFailsTheOtherLoads)
{
    placeWhisperStub(base, "tiny");
    placeGGUFStub(llmFolder("Org/Small-GGUF"));
    llmLoader->failures["c-small"] = "unsupported tensor type 12";
    auto feature = make();
    runTask(feature->loadActiveModels());
    ASSERT_TRUE(feature->transcription().loadedInstance());
    EXPECT_TRUE(feature->transcription().loadingState().isLoaded());
    EXPECT_EQ(runTask(feature->transcription().loadedInstance()->transcribe({0.f})), "w-tiny");
    EXPECT_EQ(feature->correction().loadingState(), ModelLoadingState::failed("unsupported tensor type 12"));
    EXPECT_FALSE(feature->correction().loadedInstance());
}

TEST_F(ModelsFeatureTest, BothLoadsRunAtTheSameTime)
{
    placeWhisperStub(base, "tiny");
    placeGGUFStub(llmFolder("Org/Large-GGUF"));
    whisperLoader->gate = std::make_shared<Gate>();
    llmLoader->gate = std::make_shared<Gate>();
    auto feature = make();
    bool finished = false;
    // A named lambda: its captures must outlive the coroutine.
    auto body = [&]() -> QCoro::Task<> {
        co_await feature->loadActiveModels();
        finished = true;
    };
    auto task = body();
    EXPECT_TRUE(feature->transcription().loadingState().isLoading());
    EXPECT_TRUE(feature->correction().loadingState().isLoading());
    llmLoader->gate->open(); // the correction load ends without waiting for speech
    ASSERT_TRUE(waitUntil([&] { return feature->correction().loadingState().isLoaded(); }));
    EXPECT_TRUE(feature->transcription().loadingState().isLoading());
    EXPECT_FALSE(finished);
    whisperLoader->gate->open();
    runTask(std::move(task));
    EXPECT_TRUE(finished);
    EXPECT_TRUE(feature->transcription().loadingState().isLoaded());
    EXPECT_EQ(runTask(feature->correction().loadedInstance()->correct("fixd")), "Fixed.");
}

// The feature (and with it both repositories) goes while both loads are awaited: the loads
// end without touching what went.
TEST_F(ModelsFeatureTest, AFeatureDestroyedWhileItLoadsIsNotTouchedAfterwards)
{
    placeWhisperStub(base, "tiny");
    placeGGUFStub(llmFolder("Org/Large-GGUF"));
    whisperLoader->gate = std::make_shared<Gate>();
    llmLoader->gate = std::make_shared<Gate>();
    auto feature = make();
    auto task = feature->loadActiveModels();
    ASSERT_TRUE(feature->transcription().loadingState().isLoading());
    feature.reset();
    llmLoader->gate->open();
    whisperLoader->gate->open();
    EXPECT_FALSE(runCatching(std::move(task)));
}

TEST_F(ModelsFeatureTest, DownloadSelectLoadAndDeleteThroughTheFeature)
{
    FakeHub hub;
    EndpointOverride endpoint(hub.endpoint());
    hub.addRepo("ggerganov/whisper.cpp", {{"ggml-tiny.bin", bytesOfSize(600000)},
                                          {"ggml-base.bin", bytesOfSize(100), FakeHub::Serve::notFound}});
    hub.addRepo("Org/Small-GGUF", {{"small-q4_k_m.gguf", bytesOfSize(400000)}, {"small-f16.gguf", bytesOfSize(900000)}});
    auto feature = make();
    WhisperModelRepository &speech = feature->transcription();

    std::vector<ModelDownloadState> seen;
    QObject::connect(&speech, &ModelRepositoryBase::downloadStateChanged, [&] { seen.push_back(speech.downloadState()); });
    ASSERT_FALSE(runCatching(speech.download("w-tiny")));
    ASSERT_GE(seen.size(), 3u); // downloading(0), some progress, idle
    EXPECT_EQ(seen.front(), ModelDownloadState::downloading("w-tiny", {}));
    bool sawBytes = false;
    for (const auto &s : seen)
        sawBytes = sawBytes || (s.isDownloading() && s.progress().downloadedBytes > 0 && s.progress().totalBytes == 600000);
    EXPECT_TRUE(sawBytes);
    EXPECT_TRUE(speech.downloadState().isIdle());
    EXPECT_EQ(speech.activeModelId(), "w-tiny");
    EXPECT_EQ(QFileInfo(whisperFolder("tiny") + "/ggml-tiny.bin").size(), 600000);

    // A failed download shows its message and leaves nothing that counts as downloaded.
    const auto failure = runCatching(speech.download("w-base"));
    ASSERT_TRUE(failure);
    ASSERT_TRUE(speech.downloadState().isFailed());
    EXPECT_TRUE(speech.downloadState().message().contains("ggml-base.bin"));
    EXPECT_TRUE(speech.downloadState().message().contains("HTTP 404"));
    EXPECT_FALSE(speech.models()[1].isDownloaded);

    ASSERT_FALSE(runCatching(feature->correction().download("c-small")));
    EXPECT_EQ(feature->correction().activeModelId(), "c-small");
    EXPECT_TRUE(QFileInfo(llmFolder("Org/Small-GGUF") + "/small-q4_k_m.gguf").isFile());

    runTask(feature->loadActiveModels());
    ASSERT_TRUE(speech.loadingState().isLoaded());
    ASSERT_TRUE(feature->correction().loadingState().isLoaded());

    // Switch the speech model, then remove the one no longer active.
    placeWhisperStub(base, "base");
    speech.refresh();
    speech.selectModel("w-base");
    runTask(speech.loadActiveModel());
    EXPECT_EQ(speech.loadedInstance()->variant(), "base");
    speech.deleteModel("w-tiny");
    EXPECT_FALSE(QFileInfo::exists(whisperFolder("tiny")));
    EXPECT_FALSE(speech.models()[0].isDownloaded);
    EXPECT_THROW(speech.deleteModel("w-base"), ModelRepositoryError);
}

TEST(ModelsFeatureBase, FolderIsUnderTheUserDataFolder)
{
    EXPECT_TRUE(ModelsFeature::modelsBaseDirectory().endsWith("/.local/share/Quillmere") ||
                ModelsFeature::modelsBaseDirectory().endsWith("/Quillmere"));
    EXPECT_TRUE(QDir::isAbsolutePath(ModelsFeature::modelsBaseDirectory()));
}

} // namespace
