#pragma once
// The on-device model management put together: the models base folder, the speech and
// correction repositories, and the loading of both active models.
#include "models/LLMModel.h"
#include "models/LocalWhisperModel.h"
#include "models/ModelRepository.h"
#include "platform/UserDefaults.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace quillmere {

using WhisperModelRepository = ModelRepository<WhisperModelSpec, LoadedWhisperModel>;
using LLMModelRepository = ModelRepository<LLMModelSpec, LoadedLLMModel>;

class ModelsFeature final : public QObject {
    Q_OBJECT
public:
    static inline const QString kActiveTranscriptionModelKey = QStringLiteral("activeTranscriptionModel");
    static inline const QString kActiveCorrectionModelKey = QStringLiteral("activeCorrectionModel");

    // The application's feature: modelsBaseDirectory(), the standard user defaults,
    // ":/registry.json", the engines' loaders. Throws the first error met.
    explicit ModelsFeature(QObject *parent = nullptr);

    // Given parts (tests): the base folder, the user defaults, the registry document
    // (none: no registry file) and loaders (null: the real ones). The downloaders are
    // the real ones and follow HF_ENDPOINT.
    ModelsFeature(QString baseDirectory, UserDefaults defaults, std::optional<QByteArray> registryDocument,
                  std::shared_ptr<ModelLoader<WhisperModelSpec, LoadedWhisperModel>> whisperLoader = {},
                  std::shared_ptr<ModelLoader<LLMModelSpec, LoadedLLMModel>> llmLoader = {},
                  QObject *parent = nullptr);
    ~ModelsFeature() override;

    // ~/.local/share/Quillmere; neither created nor checked here.
    static QString modelsBaseDirectory();

    WhisperModelRepository &transcription() const { return *m_transcription; }
    LLMModelRepository &correction() const { return *m_correction; }
    const QString &baseDirectory() const { return m_baseDirectory; }

    // Loads both active models at once; returns when both loads have ended. Never fails.
    QCoro::Task<> loadActiveModels();

private:
    void build(UserDefaults defaults, const std::optional<QByteArray> &registryDocument,
               std::shared_ptr<ModelLoader<WhisperModelSpec, LoadedWhisperModel>> whisperLoader,
               std::shared_ptr<ModelLoader<LLMModelSpec, LoadedLLMModel>> llmLoader);

    QString m_baseDirectory;
    std::unique_ptr<WhisperModelRepository> m_transcription;
    std::unique_ptr<LLMModelRepository> m_correction;
};

} // namespace quillmere
