// The coordinator over the application's own settings, models and service factories: a
// refused start for a missing provider, for a loading model and for model files that do not
// load, and dictations through the OpenAI transcription client against a loopback server,
// with the key in the keyring.
#include "Fakes.h"
#include "LoopbackTranscriptionServer.h"
#include "support/async.h"

#include "engine/whisper/ModelWriter.h"
#include "providers/FakeHttpServer.h"
#include "providers/ModelFixtures.h"
#include "support/MemorySecretStore.h"

#include "configuration/KeychainStore.h"
#include "configuration/LLMProviderConfig.h"
#include "configuration/SettingsFeature.h"
#include "dictation/RecordingCoordinator.h"
#include "models/ModelsFeature.h"
#include "platform/NetworkAccess.h"

#include <QDir>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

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
    // Null loaders are the real ones. prepare runs on the base folder before the models feature is built.
    explicit World(std::shared_ptr<ModelLoader<LLMModelSpec, LoadedLLMModel>> llmLoader = {},
                   std::shared_ptr<ModelLoader<WhisperModelSpec, LoadedWhisperModel>> whisperLoader = {},
                   const std::function<void(const QString &base)> &prepare = {})
    {
        const QString base = dir.filePath("Quillmere");
        if (prepare)
            prepare(base);
        // The correction model counts as downloaded: a file of a header's length, unless the
        // test put one of its own.
        if (!chooseGGUFFileIn(base + "/models/Owner/Smol-GGUF"))
            placeGGUFStub(base + "/models/Owner/Smol-GGUF");
        models = std::make_unique<ModelsFeature>(base, defaults, registry, whisperLoader, llmLoader);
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

// The on-device speech provider active, over a test loader that hears how many samples came.
struct LocalSpeechWorld : World {
    LocalSpeechWorld()
        : World({}, std::make_shared<TestWhisperLoader>(), [](const QString &base) {
              placeWhisperStub(base, "tiny");
          })
    {
        ASRProviderConfig asr;
        asr.activeProvider = ActiveASRProvider::local();
        settings.setASRConfig(asr);
    }

    // Correction on, by the first of chats; the models loaded; a second of audio to dictate.
    void correctWith(const QList<RemoteLLMProvider> &chats)
    {
        settings.setLLMConfig(LLMProviderConfig{ActiveLLMProvider::remote(chats.front().id), chats});
        settings.setCorrectionEnabled(true);
        runTask(models->loadActiveModels());
        capture->audio = {std::vector<float>(16000, 0.1f), 16000};
    }
    void dictate()
    {
        coordinator->startRecording();
        coordinator->stopRecording();
    }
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

void writeBytes(const QString &path, const std::string &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes.data(), qint64(bytes.size()));
}

// A speech model file cut off half-way: its load fails, and a key press says why (the
// error phase and the log line carry the loader's message) instead of "no model".
TEST(AppServicesTest, SpeechModelThatDoesNotLoadRefusesTheStartWithTheLoadersMessage)
{
    World world({}, {}, [](const QString &base) {
        const std::string whole = WhisperFileBuilder().bytes();
        writeBytes(base + "/models/ggerganov/whisper.cpp/openai_whisper-tiny/ggml-tiny.bin",
                   whole.substr(0, whole.size() / 2));
    });
    ASRProviderConfig config;
    config.activeProvider = ActiveASRProvider::local();
    world.settings.setASRConfig(config);
    runTask(world.models->loadActiveModels());
    const ModelLoadingState &loading = world.models->transcription().loadingState();
    ASSERT_TRUE(loading.isFailed()) << loading.description().toStdString();
    EXPECT_TRUE(loading.message().contains("truncated")) << loading.message().toStdString();

    ::testing::internal::CaptureStdout();
    world.coordinator->startRecording();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(world.state.phase().error());
    EXPECT_EQ(*world.state.phase().error(), RecordingError::modelLoadFailed(loading.message()));
    EXPECT_EQ(out, "[Recording] Speech model could not be loaded: " + loading.message().toStdString() + "\n");
    EXPECT_FALSE(world.capture->isRecording());
}

// A correction model file that is no model: the dictation pastes the raw text and the log
// says why it was not corrected.
TEST(AppServicesTest, CorrectionModelThatDoesNotLoadIsLoggedAndTheRawTextPasted)
{
    World world({}, std::make_shared<TestWhisperLoader>(), [](const QString &base) {
        placeWhisperStub(base, "tiny");
        writeBytes(base + "/models/Owner/Smol-GGUF/smol-Q4_K_M.gguf", "not a model, though a header long");
    });
    ASRProviderConfig asr;
    asr.activeProvider = ActiveASRProvider::local();
    world.settings.setASRConfig(asr);
    LLMProviderConfig llm;
    llm.activeProvider = ActiveLLMProvider::local();
    world.settings.setLLMConfig(llm);
    world.settings.setCorrectionEnabled(true);
    runTask(world.models->loadActiveModels());
    const ModelLoadingState &loading = world.models->correction().loadingState();
    ASSERT_TRUE(loading.isFailed()) << loading.description().toStdString();
    world.capture->audio = {std::vector<float>(16000, 0.1f), 16000};

    ::testing::internal::CaptureStdout();
    world.coordinator->startRecording();
    world.coordinator->stopRecording();
    const bool done = waitUntil([&] { return world.state.phase().kind() == RecordingPhase::Kind::ready; });
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done) << world.state.phase().description().toStdString();
    EXPECT_EQ(world.paster->pasted, std::vector<QString>{"heard 16000 samples"});
    EXPECT_EQ(out, "[Recording] Started\n"
                   "[Recording] Correction failed: Correction model could not be loaded: "
                       + loading.message().toStdString()
                       + ", using raw text\n"
                         "[Recording] Complete: raw=\"heard 16000 samples\" corrected=\"nil\"\n");
}

// Correction on, its on-device model's file gone (removed, or a link that leads nowhere): every
// dictation is pasted uncorrected, and that is said once (the log, the user), not each time.
TEST(AppServicesTest, ACorrectionModelWhoseFileIsGoneIsSaidOnce)
{
    const struct {
        const char *name;
        bool link;
    } cases[] = {{"removed", false}, {"a link that leads nowhere", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LocalSpeechWorld world;
        const QString folder = world.dir.filePath("Quillmere/models/Owner/Smol-GGUF");
        const std::optional<QString> file = chooseGGUFFileIn(folder);
        ASSERT_TRUE(file);
        ASSERT_TRUE(QFile::remove(*file));
        if (c.link) {
            ASSERT_TRUE(QFile::link(folder + "/gone.gguf", *file));
        }
        LLMProviderConfig llm;
        llm.activeProvider = ActiveLLMProvider::local();
        world.settings.setLLMConfig(llm);
        world.settings.setCorrectionEnabled(true);
        runTask(world.models->loadActiveModels());
        world.capture->audio = {std::vector<float>(16000, 0.1f), 16000};
        QStringList told;
        QObject::connect(world.coordinator.get(), &RecordingCoordinator::failed,
                         [&](const QString &message) { told << message; });

        ::testing::internal::CaptureStdout();
        for (size_t n = 1; n <= 3; ++n) {
            world.dictate();
            ASSERT_TRUE(waitUntil([&] {
                return world.paster->pasted.size() == n && world.state.phase().kind() == RecordingPhase::Kind::ready;
            })) << world.state.phase().description().toStdString();
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(world.paster->pasted, std::vector<QString>(3, "heard 16000 samples"));
        const std::string said = "[Recording] Correction failed: The correction model \"Smol\" is not on disk any "
                                 "more, using raw text\n";
        EXPECT_EQ(out, "[Recording] Started\n" + said
                           + "[Recording] Complete: raw=\"heard 16000 samples\" corrected=\"nil\"\n"
                             "[Recording] Started\n"
                             "[Recording] Complete: raw=\"heard 16000 samples\" corrected=\"nil\"\n"
                             "[Recording] Started\n"
                             "[Recording] Complete: raw=\"heard 16000 samples\" corrected=\"nil\"\n");
        EXPECT_EQ(told, QStringList{"Correction cannot run (The correction model \"Smol\" is not on disk any more): "
                                    "dictations are pasted uncorrected"});

        // Another reason (a file back that does not load) is said again.
        QFile::remove(*file);
        placeGGUFStub(folder);
        runTask(world.models->loadActiveModels());
        ASSERT_TRUE(world.models->correction().loadingState().isFailed());
        world.dictate();
        ASSERT_TRUE(waitUntil([&] { return world.paster->pasted.size() == 4; }));
        ASSERT_EQ(told.size(), 2);
        EXPECT_TRUE(told[1].startsWith("Correction cannot run (Correction model could not be loaded: "))
            << told[1].toStdString();
    }
}

// A remote correction provider whose key is missing, or in a keyring that cannot be read:
// the raw text is pasted and the log says why there was no correction.
TEST(AppServicesTest, ACorrectionKeyThatIsMissingOrUnreadableIsLogged)
{
    const struct {
        const char *name;
        std::optional<SecretLookup> lookupFailure;
        std::string reason;
    } cases[] = {
        {"no key stored", std::nullopt, "No API key is stored for \"Chat\""},
        {"locked keyring", SecretLookup::failed(keyringLocked, "Cannot get secret of a locked object"),
         "The API key of \"Chat\" could not be read: The keyring is locked; unlock it and try again"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto keyring = std::make_shared<MemorySecretStore>();
        keyring->failLookupsWith(c.lookupFailure);
        ScopedKeychainBackend backend(keyring);
        LocalSpeechWorld world;
        const RemoteLLMProvider chat{QStringLiteral("chat-id"), QStringLiteral("Chat"), RemoteLLMProviderType::openai,
                                     QStringLiteral("http://127.0.0.1:1/v1"), QStringLiteral("gpt")};
        world.correctWith({chat});

        ::testing::internal::CaptureStdout();
        world.dictate();
        const bool done = waitUntil([&] { return world.state.lastResult().has_value(); });
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(done) << world.state.phase().description().toStdString();
        EXPECT_EQ(world.paster->pasted, std::vector<QString>{"heard 16000 samples"});
        EXPECT_EQ(out, "[Recording] Started\n"
                       "[Recording] Correction failed: " + c.reason + ", using raw text\n"
                       "[Recording] Complete: raw=\"heard 16000 samples\" corrected=\"nil\"\n");
    }
}

// The correction provider switched while its reply is awaited: the raw text is pasted at the
// switch, and the log says why.
TEST(AppServicesTest, ASwitchOfTheCorrectionProviderPastesTheRawTextAtOnce)
{
    const auto keyring = std::make_shared<MemorySecretStore>();
    ScopedKeychainBackend backend(keyring);
    LocalSpeechWorld world;
    FakeHttpServer silentChat;
    silentChat.respond(ScriptedResponse::silent());
    const RemoteLLMProvider chat{QStringLiteral("chat-id"), QStringLiteral("Chat"), RemoteLLMProviderType::openai,
                                 silentChat.url("/v1"), QStringLiteral("gpt")};
    const RemoteLLMProvider other{QStringLiteral("other-id"), QStringLiteral("Other"), RemoteLLMProviderType::openai,
                                  QStringLiteral("http://127.0.0.1:1/v1"), QStringLiteral("gpt")};
    chat.storeAPIKey(QStringLiteral("sk-chat"));
    world.correctWith({chat, other});

    ::testing::internal::CaptureStdout();
    world.dictate();
    ASSERT_TRUE(waitUntil([&] { return silentChat.requests().size() == 1; }));
    EXPECT_FALSE(world.state.lastResult());

    world.settings.mutateLLMConfig([&](LLMProviderConfig &config) { config.activeProvider = ActiveLLMProvider::remote(other.id); });
    EXPECT_EQ(world.state.phase().kind(), RecordingPhase::Kind::ready) << "given up in the switch itself";
    EXPECT_EQ(world.paster->pasted, std::vector<QString>{"heard 16000 samples"});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[Recording] Started\n"
              "[Recording] Correction failed: The correction provider was changed during the correction, using raw text\n"
              "[Recording] Complete: raw=\"heard 16000 samples\" corrected=\"nil\"\n");
}

// Answers the transcription endpoint as told (a fixed text unless set otherwise) and keeps
// the uploads.
class FakeTranscriptionServer {
public:
    struct Answer {
        int status = 200;
        std::string body = R"({"text":"from the server"})";
        bool stall = false; // no answer until the server goes, or release()
    };

    ~FakeTranscriptionServer() { m_going = true; }

    QString endpoint() const { return m_http.endpoint(); }
    void setAnswer(Answer answer)
    {
        std::lock_guard guard(m_lock);
        m_answer = std::move(answer);
    }
    std::vector<std::string> uploads() const
    {
        std::lock_guard guard(m_lock);
        return m_uploads;
    }
    // Ends the stalls under way: they answer now.
    void release() { m_released = true; }
    // How many answers went out.
    int answered() const { return m_answered; }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_uploads;
    Answer m_answer;
    std::atomic<bool> m_going{false};
    std::atomic<bool> m_released{false};
    std::atomic<int> m_answered{0};
    LoopbackTranscriptionServer m_http{
        [this](const httplib::Request &request, httplib::Response &response) {
            Answer answer;
            {
                std::lock_guard guard(m_lock);
                m_uploads.push_back(request.has_file("file") ? request.get_file_value("file").content : std::string());
                answer = m_answer;
            }
            // Bounded, so that a test that fails cannot hang on it.
            for (int i = 0; answer.stall && !m_going && !m_released && i < 2000; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            response.status = answer.status;
            response.set_content(answer.body, "application/json");
            ++m_answered;
        },
        true};
};

// The application's coordinator with the loopback server as its active OpenAI speech
// provider, the key in the keyring.
class RemoteDictation : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no session bus with a keyring (run through scripts/test)";
        provider.storeAPIKey("sk-test-key");
        freshWorld();
    }
    void TearDown() override { provider.storeAPIKey(""); }

    // A new application over the same provider: no error phase waiting for its reset.
    void freshWorld()
    {
        world = std::make_unique<World>();
        ASRProviderConfig config;
        config.remoteProviders.append(provider);
        config.activeProvider = ActiveASRProvider::remote(provider.id);
        world->settings.setASRConfig(config);
        world->capture->audio = {std::vector<float>(48000, 0.1f), 48000};
    }

    // One dictation to its end; what it logged.
    std::string dictate()
    {
        ::testing::internal::CaptureStdout();
        world->coordinator->startRecording();
        EXPECT_EQ(world->state.phase().kind(), RecordingPhase::Kind::recording);
        world->coordinator->stopRecording();
        const bool done = waitUntil([&] {
            const auto kind = world->state.phase().kind();
            return kind != RecordingPhase::Kind::recording && kind != RecordingPhase::Kind::transcribing;
        });
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(done);
        return out;
    }

    FakeTranscriptionServer server;
    std::unique_ptr<World> world;
    RemoteASRProvider provider{QUuid::createUuid().toString(QUuid::WithoutBraces), "Loopback",
                               RemoteASRProviderType::openai, server.endpoint(), "whisper-1", "", "", ""};
};

TEST_F(RemoteDictation, TranscribesAndPastesTheServersText)
{
    // Correction on, but its remote provider has no key: no correction service, raw text.
    world->settings.setCorrectionEnabled(true);
    const std::string out = dictate();
    EXPECT_EQ(world->state.phase().kind(), RecordingPhase::Kind::ready) << world->state.phase().description().toStdString();
    EXPECT_EQ(world->paster->pasted, std::vector<QString>{"from the server"});
    EXPECT_EQ(out, "[Recording] Started\n[Recording] Complete: raw=\"from the server\" corrected=\"nil\"\n");
    const auto uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    // 16000 samples of 16-bit PCM after the 44-byte header.
    EXPECT_EQ(uploads[0].substr(0, 4), "RIFF");
    EXPECT_EQ(uploads[0].size(), 44u + 32000u);
}

// Every way the service can fail ends in one log line with the reason, and nothing is pasted.
TEST_F(RemoteDictation, FailedTranscriptionsAreLoggedWithTheirReason)
{
    const struct {
        const char *name;
        FakeTranscriptionServer::Answer answer;
        std::string reason;
    } cases[] = {
        {"unauthorized", {401, R"({"error":"bad key"})"}, "API error: The server refused the API key (HTTP 401): bad key"},
        {"rate limited", {429, R"({"error":{"message":"slow down"}})"}, "API error: Too many requests, or the quota is used up (HTTP 429): slow down"},
        {"server error", {500, R"({"error":{"message":"busy"}})"}, "API error: The server failed with an internal error (HTTP 500): busy"},
        // A server that echoes the header it got: the key stays out of the log.
        {"echoes the key", {401, R"({"error":"Authorization: Bearer sk-test-key"})"}, "API error: The server refused the API key (HTTP 401): Authorization: [redacted]"},
        {"malformed answer", {200, R"({"txt":"x"})"}, ""},
        {"time-out", {200, "{}", true}, "Network error: The request timed out."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.setAnswer(c.answer);
        const auto previous = setNetworkTransferTimeout(c.answer.stall ? std::chrono::milliseconds(500)
                                                                      : networkTransferTimeout());
        const std::string out = dictate();
        setNetworkTransferTimeout(previous);
        const std::optional<RecordingError> error = world->state.phase().error();
        ASSERT_TRUE(error) << world->state.phase().description().toStdString();
        EXPECT_EQ(error->kind(), RecordingError::Kind::transcriptionFailed);
        if (!c.reason.empty()) {
            EXPECT_EQ(error->detail().toStdString(), c.reason);
        }
        EXPECT_EQ(out, "[Recording] Started\n[Recording] " + error->message().toStdString() + "\n");
        EXPECT_TRUE(world->paster->pasted.empty());
        freshWorld();
    }
}


// The active speech provider switched while its transcription waits: the dictation ends at once
// with the reason, the hotkey's next dictation goes to the new provider, and the old answer,
// when it comes, is pasted nowhere.
TEST_F(RemoteDictation, ASwitchOfTheSpeechProviderStopsTheWaitForTheOldOne)
{
    server.setAnswer({200, R"({"text":"from the old provider"})", true});
    FakeTranscriptionServer second;
    second.setAnswer({200, R"({"text":"from the new provider"})"});
    RemoteASRProvider other{QUuid::createUuid().toString(QUuid::WithoutBraces), "Second loopback",
                            RemoteASRProviderType::openai, second.endpoint(), "whisper-1", "", "", ""};
    other.storeAPIKey("sk-second-key");
    world->settings.mutateASRConfig([&](ASRProviderConfig &config) { config.remoteProviders.append(other); });

    ::testing::internal::CaptureStdout();
    world->coordinator->startRecording();
    world->coordinator->stopRecording();
    ASSERT_TRUE(waitUntil([&] { return server.uploads().size() == 1; }));
    EXPECT_EQ(world->state.phase().kind(), RecordingPhase::Kind::transcribing);

    world->settings.setActiveASRProvider(ActiveASRProvider::remote(other.id));
    const std::optional<RecordingError> error = world->state.phase().error();
    ASSERT_TRUE(error) << "given up in the switch itself: " << world->state.phase().description().toStdString();
    EXPECT_EQ(error->kind(), RecordingError::Kind::transcriptionFailed);
    EXPECT_EQ(error->detail(), QStringLiteral("The speech provider was changed during the transcription"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[Recording] Started\n[Recording] " + error->message().toStdString() + "\n");

    // The old answer comes while the next dictation runs: only the new provider's is pasted.
    ASSERT_TRUE(waitUntil([&] { return world->state.phase().kind() == RecordingPhase::Kind::ready; }));
    server.release();
    ASSERT_TRUE(waitUntil([&] { return server.answered() == 1; }));
    const std::string out = dictate();
    EXPECT_EQ(world->state.phase().kind(), RecordingPhase::Kind::ready) << world->state.phase().description().toStdString();
    EXPECT_EQ(world->paster->pasted, std::vector<QString>{"from the new provider"});
    EXPECT_EQ(out, "[Recording] Started\n[Recording] Complete: raw=\"from the new provider\" corrected=\"nil\"\n");
    EXPECT_EQ(second.uploads().size(), 1u);
    other.storeAPIKey("");
}

// A change of the speech settings that keeps the provider (its model, another provider
// added) leaves the transcription under way alone.
TEST_F(RemoteDictation, AChangeThatKeepsTheProviderLeavesTheTranscriptionAlone)
{
    server.setAnswer({200, R"({"text":"kept"})", true});
    world->coordinator->startRecording();
    world->coordinator->stopRecording();
    ASSERT_TRUE(waitUntil([&] { return server.uploads().size() == 1; }));
    world->settings.mutateASRConfig([](ASRProviderConfig &config) { config.remoteProviders[0].model = "gpt-4o-transcribe"; });
    EXPECT_EQ(world->state.phase().kind(), RecordingPhase::Kind::transcribing);
    server.release();
    ASSERT_TRUE(waitUntil([&] { return world->state.phase().kind() == RecordingPhase::Kind::ready; }));
    EXPECT_EQ(world->paster->pasted, std::vector<QString>{"kept"});
}

} // namespace
