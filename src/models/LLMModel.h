#pragma once
// On-device correction models: the downloader (one chosen .gguf of a hub repository),
// the loader and the loaded model that corrects a text.
#include "engine/llm/ChatModel.h"
#include "models/HubModelDownloader.h"
#include "models/ModelFileStamp.h"
#include "models/ModelInterfaces.h"
#include "platform/AppError.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quillmere {

class LoadedLLMModel;

// The .gguf file a correction model uses, of the given files: the one whose name holds
// "Q4_K_M", else "Q8_0" (case-insensitive), else the smallest; ties go to the smaller
// file, then the name. None when no name ends in ".gguf".
std::optional<HubFile> chooseGGUFFile(const QList<HubFile> &files);
// The same choice over the .gguf files in a folder: the chosen one's path.
std::optional<QString> chooseGGUFFileIn(const QString &folder);

class LLMModelDownloader final : public HubModelDownloader<LLMModelSpec> {
public:
    // Magic, version, tensor count and metadata count: no GGUF file is shorter.
    static constexpr quint64 kMinimumFileSize = 4 + 4 + 8 + 8;

    explicit LLMModelDownloader(std::shared_ptr<HubClient> hub = {})
        : HubModelDownloader(std::move(hub), kMinimumFileSize) {}

    // Lists the repository and fetches its chosen .gguf file into the model's folder.
    QCoro::Task<QString> download(LLMModelSpec spec, QString baseDirectory, DownloadProgressCallback progress) override;
    // base/models/OWNER/NAME; remove takes OWNER/NAME, OWNER stays.
    QString localPath(const LLMModelSpec &spec, const QString &baseDirectory) const override;
    // The chosen .gguf in that folder (chooseGGUFFileIn).
    std::optional<QString> modelFile(const LLMModelSpec &spec, const QString &baseDirectory) const override;
};

using ChatModelFactory = std::function<std::unique_ptr<engine::llm::ChatModel>(const std::string &ggufPath)>;

class LLMModelLoader final : public ModelLoader<LLMModelSpec, LoadedLLMModel> {
public:
    // The factory defaults to engine::llm::ChatModel::load.
    explicit LLMModelLoader(ChatModelFactory factory = {});

    // Opens the chosen .gguf of the folder (the registry entry is not used) in a worker thread.
    QCoro::Task<std::shared_ptr<LoadedLLMModel>> load(LLMModelSpec spec, QString folder) override;
    QCoro::Task<> unload(std::shared_ptr<LoadedLLMModel> instance) override;

private:
    ChatModelFactory m_factory;
};

// Tokens a correction of a text of this many tokens may take: the text again, half as much
// for what a correction adds, and a margin. Callers keep to what their model allows.
int correctionReplyTokens(int textTokens);

class LocalCorrectionError : public AppError {
public:
    enum class Case { lengthLimitReached };
    explicit LocalCorrectionError(int limit, Case c = Case::lengthLimitReached) : m_case(c), m_limit(limit) {}
    Case errorCase() const { return m_case; }
    int limit() const { return m_limit; }
    QString message() const override;
    QString caseDescription() const override;

private:
    Case m_case;
    int m_limit;
};

// A loaded chat model, shared by the repository and the services built over it.
class LoadedLLMModel {
public:
    // origin: the model file the engine maps, watched before each correction (none: the
    // model is not over a file).
    explicit LoadedLLMModel(std::unique_ptr<engine::llm::ChatModel> model, ModelFileOrigin<engine::llm::ChatModel> origin = {});
    ~LoadedLLMModel();

    // The instruction, the text, two line feeds and "Corrected:".
    static QString correctionPrompt(const QString &text);
    // temperature 0.1, top-p 1.0, prefill step 512, at most maxTokens tokens.
    static engine::llm::GenerationSettings generationSettings(int maxTokens = kMinCorrectionTokens);
    // The reply's token limit for a text of this many tokens: correctionReplyTokens, and
    // never below kMinCorrectionTokens. The model's context may end a reply sooner.
    static int replyTokenLimit(int textTokens);
    static constexpr int kMinCorrectionTokens = 256;

    // Corrects the text in a worker thread, one operation at a time per model. Every
    // "Corrected:" is removed and the answer trimmed; an empty answer gives the input
    // back. A reply cut off at the token limit (or the context's end) fails with
    // LocalCorrectionError. A model file changed since it was loaded is loaded again first
    // (or the call fails with ModelFileError::changedOnDisk).
    QCoro::Task<QString> correct(QString text);

private:
    std::shared_ptr<WatchedModel<engine::llm::ChatModel>> m_model;
};

} // namespace quillmere
