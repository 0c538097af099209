#pragma once
// A models feature over a temporary folder whose loaders build engines that answer
// without any model file, and a settings store on a real file next to it.
#include "configuration/SettingsFeature.h"
#include "models/LLMModel.h"
#include "models/LocalWhisperModel.h"
#include "models/ModelsFeature.h"
#include "support/ModelStubs.h"

#include <QDir>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <string>

namespace quillmere::test {

// Says how many samples it heard.
class CountingWhisperEngine final : public engine::whisper::Engine {
public:
    // The samples are not read, just counted. The texts carry uneven spaces: 16000 samples give "
    // heard" and "16000 samples ", so a caller's joining and trimming show in its result.
    std::vector<engine::whisper::Segment> transcribe(const float *, std::size_t count) override
    {
        return {{" heard", 0, 0}, {std::to_string(count) + " samples ", 0, 0}};
    }
    bool isMultilingual() const override { return false; }
    engine::whisper::EngineStats lastStats() const override { return {}; }
};

// Answers every prompt with a fixed reply; counts the prompts in `asked` when given one.
class FixedChatModel final : public engine::llm::ChatModel {
public:
    // The counter is shared, so a test can still read it after the model is unloaded and
    // destroyed.
    explicit FixedChatModel(std::string reply, std::shared_ptr<std::atomic<int>> asked = {})
        : m_reply(std::move(reply)), m_asked(std::move(asked)) {}
    // Prompt, settings and callback are ignored. As the callback is not called, a test can't stop
    // this reply through it, and the token count stays 3 whatever the text.
    engine::llm::GenerationResult reply(const std::string &, const engine::llm::GenerationSettings &,
                                        const std::function<bool(int)> &) override
    {
        // The counter is optional; without this check a model made from a reply alone would
        // dereference null.
        if (m_asked)
            ++*m_asked;
        engine::llm::GenerationResult result;
        result.text = m_reply;
        result.generatedTokens = 3;
        result.endedByModel = true;
        return result;
    }
    std::string architecture() const override { return "llama"; }
    std::string renderPrompt(const std::string &userMessage) const override { return userMessage; }
    size_t cacheBytes() const override { return 0; }

private:
    std::string m_reply;
    std::shared_ptr<std::atomic<int>> m_asked;
};

class TestWhisperLoader final : public ModelLoader<WhisperModelSpec, LoadedWhisperModel> {
public:
    // Finishes without suspending and without looking at the path. The variant comes from the
    // spec, so the loaded model reports the one that was asked for.
    QCoro::Task<std::shared_ptr<LoadedWhisperModel>> load(WhisperModelSpec spec, QString) override
    {
        co_return std::make_shared<LoadedWhisperModel>(std::make_unique<CountingWhisperEngine>(), spec.variant);
    }
    QCoro::Task<> unload(std::shared_ptr<LoadedWhisperModel>) override { co_return; }
};

class TestLLMLoader final : public ModelLoader<LLMModelSpec, LoadedLLMModel> {
public:
    // Each load builds a new model with the same reply and no prompt counter.
    QCoro::Task<std::shared_ptr<LoadedLLMModel>> load(LLMModelSpec, QString) override
    {
        co_return std::make_shared<LoadedLLMModel>(std::make_unique<FixedChatModel>("Corrected: Local fix."));
    }
    QCoro::Task<> unload(std::shared_ptr<LoadedLLMModel>) override { co_return; }
};

// The variant "tiny" and the repo "Owner/Smol-GGUF" are repeated in ProviderWorld's stub paths;
// change them together, or the stubs no longer belong to these entries.
inline const QByteArray kTestRegistry = R"({
  "transcription": [{"id": "whisper-tiny", "name": "Whisper Tiny", "variant": "tiny", "size_mb": 78,
                     "description": "Small."}],
  "correction": [{"id": "smol", "name": "Smol", "repo": "Owner/Smol-GGUF", "size_mb": 145,
                  "description": "Tiny."}]
})";

// Member order matters: the folder exists before the defaults file is placed in it, and the
// defaults before the settings that use them. Destruction runs backwards, so the models feature
// goes first and the folder last.
struct ProviderWorld {
    QTemporaryDir dir;
    UserDefaults defaults = UserDefaults::atFile(dir.filePath("defaults.ini"));
    SettingsFeature settings{defaults};
    std::unique_ptr<ModelsFeature> models;

    // downloaded: the models' files are there, so they become active and can be loaded.
    explicit ProviderWorld(bool downloaded)
    {
        const QString base = dir.filePath("Quillmere");
        // The stubs are written before the ModelsFeature is constructed, so it finds them even if
        // it looks at the disk in its constructor.
        if (downloaded) {
            placeWhisperStub(base, "tiny");
            placeGGUFStub(base + "/models/Owner/Smol-GGUF");
        }
        models = std::make_unique<ModelsFeature>(base, defaults, kTestRegistry, std::make_shared<TestWhisperLoader>(),
                                                 std::make_shared<TestLLMLoader>());
    }
};

} // namespace quillmere::test
