#include "dictation/DictationServices.h"

#include "configuration/SettingsFeature.h"
#include "models/ModelsFeature.h"
#include "providers/ServiceFactory.h"

namespace quillmere {

QCoro::Task<std::unique_ptr<ASRService>> DictationServices::speechService() const
{
    co_return makeASRService();
}

QCoro::Task<CorrectionServiceChoice> DictationServices::correctionService() const
{
    CorrectionServiceChoice choice{makeCorrectionService(), std::nullopt};
    if (!choice.service) {
        if (const std::optional<QString> failure = correctionModelLoadFailure())
            choice.unavailable = QStringLiteral("Correction model could not be loaded: ") + *failure;
    }
    co_return choice;
}

namespace {

class AppDictationServices final : public DictationServices {
public:
    AppDictationServices(ModelsFeature &models, SettingsFeature &settings) : m_models(models), m_settings(settings) {}

    bool modelsLoading() const override
    {
        return m_models.transcription().loadingState().isLoading() || m_models.correction().loadingState().isLoading();
    }
    std::unique_ptr<ASRService> makeASRService() const override { return quillmere::makeASRService(m_settings, m_models); }
    void checkSpeechService() const override { checkASRService(m_settings, m_models); }
    QCoro::Task<std::unique_ptr<ASRService>> speechService() const override
    {
        return makeASRServiceAsync(m_settings, m_models);
    }
    ActiveASRProvider activeSpeechProvider() const override { return m_settings.asrConfig().activeProvider; }
    ActiveLLMProvider activeCorrectionProvider() const override { return m_settings.llmConfig().activeProvider; }
    void onProviderSettingsChanged(QObject *context, std::function<void()> changed) override
    {
        QObject::connect(&m_settings, &SettingsFeature::asrConfigChanged, context, changed);
        QObject::connect(&m_settings, &SettingsFeature::llmConfigChanged, context, changed);
    }
    bool correctionEnabled() const override { return m_settings.correctionEnabled(); }
    std::unique_ptr<CorrectionService> makeCorrectionService() const override
    {
        return quillmere::makeCorrectionService(m_settings, m_models);
    }
    std::optional<QString> correctionModelLoadFailure() const override
    {
        return quillmere::correctionModelLoadFailure(m_settings, m_models);
    }
    QCoro::Task<CorrectionServiceChoice> correctionService() const override
    {
        auto building = makeCorrectionServiceAsync(m_settings, m_models);
        CorrectionServiceChoice choice = co_await building;
        if (!choice.service && !choice.unavailable)
            choice.unavailable = missingCorrectionModel();
        co_return choice;
    }

private:
    // The on-device correction is active but has no model to run: none is chosen, or the chosen
    // one's files are gone (removed, a link that leads nowhere). None while a load runs.
    std::optional<QString> missingCorrectionModel() const
    {
        const LLMModelRepository &repository = m_models.correction();
        if (m_settings.llmConfig().activeProvider.kind != ActiveLLMProvider::Kind::local || repository.loadedInstance()
            || repository.loadingState().isLoading())
            return std::nullopt;
        const std::optional<QString> id = repository.activeModelId();
        const std::optional<LLMModelSpec> spec = id ? repository.registry().spec(*id) : std::nullopt;
        if (!spec)
            return QStringLiteral("No correction model is downloaded");
        if (!repository.downloader().isDownloaded(*spec, repository.baseDirectory()))
            return QStringLiteral("The correction model \"%1\" is not on disk any more").arg(spec->name);
        return QStringLiteral("The correction model \"%1\" is not loaded").arg(spec->name);
    }

    ModelsFeature &m_models;
    SettingsFeature &m_settings;
};

} // namespace

std::unique_ptr<DictationServices> makeDictationServices(ModelsFeature &models, SettingsFeature &settings)
{
    return std::make_unique<AppDictationServices>(models, settings);
}

} // namespace quillmere
