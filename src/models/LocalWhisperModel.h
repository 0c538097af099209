#pragma once
// On-device speech models: the downloader (folder layout and hub fetch of ggml-V.bin),
// the loader and the loaded model that transcribes.
#include "engine/whisper/GgmlFile.h"
#include "engine/whisper/WhisperEngine.h"
#include "models/HubModelDownloader.h"
#include "models/ModelFileStamp.h"
#include "models/ModelInterfaces.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <iterator>
#include <memory>
#include <vector>

namespace quillmere {

class LoadedWhisperModel;

// The hub repository that holds the speech variants, and the folder prefix of a variant.
inline constexpr const char *kWhisperModelRepository = "ggerganov/whisper.cpp";
inline constexpr const char *kWhisperVariantFolderPrefix = "openai_whisper-";

// The model file name of a variant: ggml-V.bin.
QString whisperModelFileName(const QString &variant);

class WhisperModelDownloader final : public HubModelDownloader<WhisperModelSpec> {
public:
    // The magic and the hyper-parameters: no ggml model file is shorter.
    static constexpr quint64 kMinimumFileSize =
        sizeof(engine::whisper::kGgmlMagic) + sizeof(int32_t) * std::size(engine::whisper::kHparamFields);

    explicit WhisperModelDownloader(std::shared_ptr<HubClient> hub = {})
        : HubModelDownloader(std::move(hub), kMinimumFileSize) {}

    QCoro::Task<QString> download(WhisperModelSpec spec, QString baseDirectory, DownloadProgressCallback progress) override;
    // base/models/ggerganov/whisper.cpp/openai_whisper-V
    QString localPath(const WhisperModelSpec &spec, const QString &baseDirectory) const override;
    // ggml-V.bin in that folder.
    std::optional<QString> modelFile(const WhisperModelSpec &spec, const QString &baseDirectory) const override;
};

using WhisperEngineFactory = std::function<std::unique_ptr<engine::whisper::Engine>(const std::string &modelPath)>;

class WhisperModelLoader final : public ModelLoader<WhisperModelSpec, LoadedWhisperModel> {
public:
    // The engine factory defaults to engine::whisper::Engine::load; the downloader to a
    // WhisperModelDownloader over the default hub.
    explicit WhisperModelLoader(QString baseDirectory, std::shared_ptr<WhisperModelDownloader> downloader = {},
                                WhisperEngineFactory engineFactory = {});

    // Loads ggml-V.bin from the variant's folder under baseDirectory (the folder argument
    // is not used), fetching it first when it is missing. The engine is created in a
    // worker thread.
    QCoro::Task<std::shared_ptr<LoadedWhisperModel>> load(WhisperModelSpec spec, QString folder) override;
    QCoro::Task<> unload(std::shared_ptr<LoadedWhisperModel> instance) override;

    const QString &baseDirectory() const { return m_baseDirectory; }

private:
    QString m_baseDirectory;
    std::shared_ptr<WhisperModelDownloader> m_downloader;
    WhisperEngineFactory m_engineFactory;
};

// A loaded speech engine, shared by the repository and the services built over it.
class LoadedWhisperModel {
public:
    // origin: the model file the engine maps, watched before each transcription (none: the
    // engine is not over a file).
    LoadedWhisperModel(std::unique_ptr<engine::whisper::Engine> engine, QString variant,
                       ModelFileOrigin<engine::whisper::Engine> origin = {});
    ~LoadedWhisperModel();

    const QString &variant() const { return m_variant; }

    // Transcribes 16000 Hz mono samples in a worker thread, one call at a time per
    // engine; the segment texts joined with " " and trimmed. Engine errors pass through. A
    // model file changed since it was loaded is loaded again first (or the call fails with
    // ModelFileError::changedOnDisk).
    QCoro::Task<QString> transcribe(std::vector<float> samples);

private:
    std::shared_ptr<WatchedModel<engine::whisper::Engine>> m_model;
    QString m_variant;
};

} // namespace quillmere
