// The coordinator over the application's own settings, models and service factories: a
// refused start for a missing provider and for a loading model, and a dictation through the
// OpenAI transcription client against a loopback server, with the key in the keyring.
#include "Fakes.h"
#include "LoopbackTranscriptionServer.h"
#include "support/async.h"

#include "configuration/KeychainStore.h"
#include "configuration/LLMProviderConfig.h"
#include "configuration/SettingsFeature.h"
#include "dictation/RecordingCoordinator.h"
#include "models/ModelsFeature.h"

#include <QDir>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

using namespace quillmere;
using namespace quillmere::test;

namespace {

const QByteArray registry = R"({
  "transcription": [{"id": "whisper-tiny", "name": "Whisper Tiny", "variant": "tiny", "size_mb": 78,
                     "description": "Small."}],
  "correction": [{"id": "smol", "name": "Smol", "repo": "Owner/Smol-GGUF", "size_mb": 145,
                  "description": "Tiny."}]
})";

// A chat-model load that ends (failing) only when the test opens the gate.
class GatedLLMLoader : public ModelLoader<LLMModelSpec, LoadedLLMModel> {
public:
    QCoro::Task<std::shared_ptr<LoadedLLMModel>> load(LLMModelSpec, QString) override
    {
        while (!open) {
            auto pause = QCoro::sleepFor(std::chrono::milliseconds(5));
            co_await pause;
        }
        throw std::runtime_error("gate closed the load");
    }
    QCoro::Task<> unload(std::shared_ptr<LoadedLLMModel>) override { co_return; }
    std::atomic<bool> open{false};
};

struct World {
    explicit World(std::shared_ptr<GatedLLMLoader> llmLoader = {})
    {
        const QString base = dir.filePath("Quillmere");
        QDir().mkpath(base + "/models/Owner/Smol-GGUF");
        models = std::make_unique<ModelsFeature>(base, defaults, registry, nullptr, llmLoader);
        auto captureOwned = std::make_unique<FakeCapture>();
        capture = captureOwned.get();
        auto pasterOwned = std::make_unique<FakePaster>();
        paster = pasterOwned.get();
        coordinator = std::make_unique<RecordingCoordinator>(state, std::move(captureOwned), std::move(pasterOwned),
                                                             *models, settings);
    }

    QTemporaryDir dir;
    UserDefaults defaults = UserDefaults::atFile(dir.filePath("defaults.ini"));
    SettingsFeature settings{defaults};
    std::unique_ptr<ModelsFeature> models;
    RecordingState state;
    FakeCapture *capture = nullptr;
    FakePaster *paster = nullptr;
    std::unique_ptr<RecordingCoordinator> coordinator;
};

TEST(AppServicesTest, NoSpeechProviderRefusesTheStart)
{
    World world;
    world.coordinator->startRecording();
    EXPECT_EQ(world.state.phase().description(), "error(Quillmere.RecordingError.noModelLoaded)");
    EXPECT_FALSE(world.capture->isRecording());
}

TEST(AppServicesTest, LoadingCorrectionModelRefusesTheStartEvenWithCorrectionOff)
{
    auto loader = std::make_shared<GatedLLMLoader>();
    World world(loader);
    ASSERT_FALSE(world.settings.correctionEnabled());
    auto load = world.models->correction().loadActiveModel();
    ASSERT_TRUE(waitUntil([&] { return world.models->correction().loadingState().isLoading(); }));
    world.coordinator->startRecording();
    EXPECT_EQ(world.state.phase().description(), "error(Quillmere.RecordingError.modelLoading)");
    loader->open = true;
    runTask(std::move(load));
}

// Answers the transcription endpoint with a fixed text and keeps the uploads.
class FakeTranscriptionServer {
public:
    QString endpoint() const { return m_http.endpoint(); }
    std::vector<std::string> uploads() const
    {
        std::lock_guard guard(m_lock);
        return m_uploads;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_uploads;
    LoopbackTranscriptionServer m_http{
        [this](const httplib::Request &request, httplib::Response &response) {
            {
                std::lock_guard guard(m_lock);
                m_uploads.push_back(request.has_file("file") ? request.get_file_value("file").content : std::string());
            }
            response.set_content(R"({"text":"from the server"})", "application/json");
        },
        true};
};

TEST(AppServicesTest, RemoteProviderTranscribesAndPastesTheServersText)
{
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no session bus with a keyring (run through scripts/test)";
    FakeTranscriptionServer server;
    World world;
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    RemoteASRProvider provider(id, "Loopback", RemoteASRProviderType::openai, server.endpoint(), "whisper-1", "", "", "");
    provider.storeAPIKey("sk-test-key");
    ASRProviderConfig config;
    config.remoteProviders.append(provider);
    config.activeProvider = ActiveASRProvider::remote(id);
    world.settings.setASRConfig(config);
    // Correction on, but its remote provider has no key: no correction service, raw text.
    world.settings.setCorrectionEnabled(true);
    world.capture->audio = {std::vector<float>(48000, 0.1f), 48000};

    ::testing::internal::CaptureStdout();
    world.coordinator->startRecording();
    ASSERT_EQ(world.state.phase().kind(), RecordingPhase::Kind::recording);
    world.coordinator->stopRecording();
    const bool done = waitUntil([&] { return world.state.phase().kind() != RecordingPhase::Kind::recording
                                             && world.state.phase().kind() != RecordingPhase::Kind::transcribing; });
    const std::string out = ::testing::internal::GetCapturedStdout();
    provider.storeAPIKey("");
    ASSERT_TRUE(done);
    EXPECT_EQ(world.state.phase().kind(), RecordingPhase::Kind::ready) << world.state.phase().description().toStdString();
    EXPECT_EQ(world.paster->pasted, std::vector<QString>{"from the server"});
    EXPECT_EQ(out, "[Recording] Started\n[Recording] Complete: raw=\"from the server\" corrected=\"nil\"\n");
    const auto uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    // 16000 samples of 16-bit PCM after the 44-byte header.
    EXPECT_EQ(uploads[0].substr(0, 4), "RIFF");
    EXPECT_EQ(uploads[0].size(), 44u + 32000u);
}

} // namespace
