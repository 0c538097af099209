#include "models/ModelsFeature.h"

#include "models/ModelFolders.h"

#include <QDir>
#include <QPointer>
#include <QStandardPaths>

namespace quillmere {

ModelsFeature::ModelsFeature(QObject *parent)
    : QObject(parent)
    , m_baseDirectory(modelsBaseDirectory())
{
    detail::makeFolder(m_baseDirectory);
    build(UserDefaults::standard(), readRegistryFile(QStringLiteral(":/registry.json")), {}, {});
}

ModelsFeature::ModelsFeature(QString baseDirectory, UserDefaults defaults, std::optional<QByteArray> registryDocument,
                             std::shared_ptr<ModelLoader<WhisperModelSpec, LoadedWhisperModel>> whisperLoader,
                             std::shared_ptr<ModelLoader<LLMModelSpec, LoadedLLMModel>> llmLoader, QObject *parent)
    : QObject(parent)
    , m_baseDirectory(std::move(baseDirectory))
{
    detail::makeFolder(m_baseDirectory);
    build(std::move(defaults), registryDocument, std::move(whisperLoader), std::move(llmLoader));
}

ModelsFeature::~ModelsFeature() = default;

QString ModelsFeature::modelsBaseDirectory()
{
    QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty()) // never a relative folder below the working directory
        data = QDir::home().filePath(QStringLiteral(".local/share"));
    return QDir(data).filePath(QStringLiteral("Quillmere"));
}

void ModelsFeature::build(UserDefaults defaults, const std::optional<QByteArray> &registryDocument,
                          std::shared_ptr<ModelLoader<WhisperModelSpec, LoadedWhisperModel>> whisperLoader,
                          std::shared_ptr<ModelLoader<LLMModelSpec, LoadedLLMModel>> llmLoader)
{
    // Speech first: its registry, then its repository (restored and refreshed), and only
    // then the correction registry, each decoding the whole document.
    if (!registryDocument)
        throw WhisperRegistryError();
    WhisperModelRegistry whisperRegistry = WhisperModelRegistry::fromJson(*registryDocument);
    auto whisperDownloader = std::make_shared<WhisperModelDownloader>();
    if (!whisperLoader)
        whisperLoader = std::make_shared<WhisperModelLoader>(m_baseDirectory, whisperDownloader);
    m_transcription = std::make_unique<WhisperModelRepository>(
        std::move(whisperRegistry), whisperDownloader, std::move(whisperLoader), m_baseDirectory,
        std::make_shared<UserDefaultsModelPersistence>(defaults), kActiveTranscriptionModelKey);

    if (!registryDocument)
        throw LLMRegistryError();
    LLMModelRegistry llmRegistry = LLMModelRegistry::fromJson(*registryDocument);
    if (!llmLoader)
        llmLoader = std::make_shared<LLMModelLoader>();
    m_correction = std::make_unique<LLMModelRepository>(
        std::move(llmRegistry), std::make_shared<LLMModelDownloader>(), std::move(llmLoader), m_baseDirectory,
        std::make_shared<UserDefaultsModelPersistence>(defaults), kActiveCorrectionModelKey);
}

QCoro::Task<> ModelsFeature::loadActiveModels()
{
    QPointer<ModelsFeature> self(this);
    co_await toMainThread();
    if (!self)
        co_return;
    // Both loads start before either is awaited, so they run at the same time.
    QCoro::Task<> speech = m_transcription->loadActiveModel();
    QCoro::Task<> correction = m_correction->loadActiveModel();
    co_await speech;
    co_await correction;
}

} // namespace quillmere
