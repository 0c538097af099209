#include "providers/ServiceFactory.h"

#include "configuration/KeychainStore.h"
#include "configuration/SettingsFeature.h"
#include "models/ModelsFeature.h"
#include "providers/AnthropicLLMService.h"
#include "providers/LocalASRService.h"
#include "providers/OpenAIASRService.h"
#include "providers/OpenAILLMService.h"

namespace quillmere {

namespace {

std::optional<QString> storedKey(const QString &account)
{
    std::optional<QString> key = KeychainStore::load(account);
    if (!key || key->isEmpty())
        return std::nullopt;
    return key;
}

} // namespace

std::unique_ptr<ASRService> makeASRService(const SettingsFeature &settings, const ModelsFeature &models)
{
    const ASRProviderConfig &config = settings.asrConfig();
    switch (config.activeProvider.kind) {
    case ActiveASRProvider::Kind::none:
        throw ASRServiceError::notConfigured();
    case ActiveASRProvider::Kind::local: {
        const std::shared_ptr<LoadedWhisperModel> &model = models.transcription().loadedInstance();
        if (!model && models.transcription().loadingState().isFailed())
            throw ASRServiceError::modelLoadFailed(models.transcription().loadingState().message());
        if (!model)
            throw ASRServiceError::noModelLoaded();
        return std::make_unique<LocalASRService>(model);
    }
    case ActiveASRProvider::Kind::remote:
        break;
    }

    const std::optional<RemoteASRProvider> provider = config.remoteProvider(config.activeProvider.id);
    if (!provider)
        throw ASRServiceError::notConfigured();
    const std::optional<QString> key = storedKey(provider->keychainAccount());
    if (!key)
        throw ASRServiceError::notConfigured();
    switch (provider->type) {
    case RemoteASRProviderType::azure:
        throw ASRServiceError::notConfigured();
    case RemoteASRProviderType::openai:
        break;
    }
    return std::make_unique<OpenAIASRService>(
        *key, OpenAIASRConfig{provider->model, provider->endpoint, provider->language});
}

std::optional<QString> correctionModelLoadFailure(const SettingsFeature &settings, const ModelsFeature &models)
{
    const auto &repository = models.correction();
    if (settings.llmConfig().activeProvider.kind != ActiveLLMProvider::Kind::local || repository.loadedInstance()
        || !repository.loadingState().isFailed())
        return std::nullopt;
    return repository.loadingState().message();
}

std::unique_ptr<CorrectionService> makeCorrectionService(const SettingsFeature &settings,
                                                         const ModelsFeature &models)
{
    const LLMProviderConfig &config = settings.llmConfig();
    switch (config.activeProvider.kind) {
    case ActiveLLMProvider::Kind::none:
        return nullptr;
    case ActiveLLMProvider::Kind::local: {
        const std::shared_ptr<LoadedLLMModel> &model = models.correction().loadedInstance();
        if (!model)
            return nullptr;
        return std::make_unique<LocalCorrectionService>(model);
    }
    case ActiveLLMProvider::Kind::remote:
        break;
    }

    const std::optional<RemoteLLMProvider> provider = config.remoteProvider(config.activeProvider.id);
    if (!provider)
        return nullptr;
    const std::optional<QString> key = storedKey(provider->keychainAccount());
    if (!key)
        return nullptr;
    std::unique_ptr<RemoteLLMService> client;
    switch (provider->type) {
    case RemoteLLMProviderType::openai:
        client = std::make_unique<OpenAILLMService>(*key, provider->endpoint, provider->model);
        break;
    case RemoteLLMProviderType::anthropic:
        client = std::make_unique<AnthropicLLMService>(*key, provider->endpoint, provider->model,
                                                       AnthropicLLMService::apiVersion);
        break;
    }
    if (!client)
        return nullptr;
    return std::make_unique<RemoteCorrectionService>(std::move(client));
}

} // namespace quillmere
