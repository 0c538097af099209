#include "providers/ServiceFactory.h"

#include "configuration/KeychainStore.h"
#include "configuration/SettingsFeature.h"
#include "models/ModelsFeature.h"
#include "providers/AnthropicLLMService.h"
#include "providers/LocalASRService.h"
#include "providers/OpenAIASRService.h"
#include "providers/OpenAILLMService.h"

#include <functional>

namespace quillmere {

namespace {

// The stored key of an account, or why there is none.
using KeyOf = std::function<KeychainLookup(const QString &account)>;

// A usable key: found and not empty.
std::optional<QString> usableKey(const KeychainLookup &lookup)
{
    if (lookup.outcome != KeychainLookup::Outcome::found || lookup.key.isEmpty())
        return std::nullopt;
    return lookup.key;
}

// The active remote speech provider (none when another kind is active or the id is unknown).
std::optional<RemoteASRProvider> activeRemoteASR(const ASRProviderConfig &config)
{
    if (config.activeProvider.kind != ActiveASRProvider::Kind::remote)
        return std::nullopt;
    return config.remoteProvider(config.activeProvider.id);
}

std::optional<RemoteLLMProvider> activeRemoteLLM(const LLMProviderConfig &config)
{
    if (config.activeProvider.kind != ActiveLLMProvider::Kind::remote)
        return std::nullopt;
    return config.remoteProvider(config.activeProvider.id);
}

// keyOf null: the checks alone, no key is read and no service is built.
std::unique_ptr<ASRService> buildASRService(const SettingsFeature &settings, const ModelsFeature &models,
                                            const KeyOf &keyOf)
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
        if (!keyOf)
            return nullptr;
        return std::make_unique<LocalASRService>(model);
    }
    case ActiveASRProvider::Kind::remote:
        break;
    }

    const std::optional<RemoteASRProvider> provider = activeRemoteASR(config);
    if (!provider)
        throw ASRServiceError::notConfigured();
    if (!keyOf) {
        if (provider->type == RemoteASRProviderType::azure)
            throw ASRServiceError::notConfigured();
        return nullptr;
    }
    const KeychainLookup lookup = keyOf(provider->keychainAccount());
    if (lookup.error)
        throw *lookup.error;
    const std::optional<QString> key = usableKey(lookup);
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

CorrectionServiceChoice buildCorrectionService(const SettingsFeature &settings, const ModelsFeature &models,
                                               const KeyOf &keyOf)
{
    const LLMProviderConfig &config = settings.llmConfig();
    switch (config.activeProvider.kind) {
    case ActiveLLMProvider::Kind::none:
        return {};
    case ActiveLLMProvider::Kind::local: {
        const std::shared_ptr<LoadedLLMModel> &model = models.correction().loadedInstance();
        if (!model) {
            const std::optional<QString> failure = correctionModelLoadFailure(settings, models);
            if (!failure)
                return {};
            return {nullptr, QStringLiteral("Correction model could not be loaded: ") + *failure};
        }
        return {std::make_unique<LocalCorrectionService>(model), std::nullopt};
    }
    case ActiveLLMProvider::Kind::remote:
        break;
    }

    const std::optional<RemoteLLMProvider> provider = activeRemoteLLM(config);
    if (!provider)
        return {};
    const KeychainLookup lookup = keyOf(provider->keychainAccount());
    if (lookup.error)
        return {nullptr, QStringLiteral("The API key of \"%1\" could not be read: %2")
                             .arg(provider->name, lookup.error->message())};
    const std::optional<QString> key = usableKey(lookup);
    if (!key)
        return {nullptr, QStringLiteral("No API key is stored for \"%1\"").arg(provider->name)};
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
        return {};
    return {std::make_unique<RemoteCorrectionService>(std::move(client)), std::nullopt};
}

// The key of the account read on the keychain's worker; a lookup for any other account
// (the settings changed meanwhile) finds nothing.
QCoro::Task<KeyOf> keyReadAhead(std::optional<QString> account)
{
    if (!account)
        co_return KeyOf([](const QString &) { return KeychainLookup{}; });
    auto reading = KeychainStore::read(*account);
    KeychainLookup lookup = co_await reading;
    co_return KeyOf([account = *account, lookup = std::move(lookup)](const QString &asked) {
        return asked == account ? lookup : KeychainLookup{};
    });
}

} // namespace

std::unique_ptr<ASRService> makeASRService(const SettingsFeature &settings, const ModelsFeature &models)
{
    return buildASRService(settings, models, &KeychainStore::lookup);
}

QCoro::Task<std::unique_ptr<ASRService>> makeASRServiceAsync(const SettingsFeature &settings,
                                                             const ModelsFeature &models)
{
    const std::optional<RemoteASRProvider> provider = activeRemoteASR(settings.asrConfig());
    auto reading = keyReadAhead(provider ? std::optional(provider->keychainAccount()) : std::nullopt);
    const KeyOf keyOf = co_await reading;
    co_return buildASRService(settings, models, keyOf);
}

void checkASRService(const SettingsFeature &settings, const ModelsFeature &models)
{
    (void)buildASRService(settings, models, nullptr);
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
    return buildCorrectionService(settings, models, &KeychainStore::lookup).service;
}

QCoro::Task<CorrectionServiceChoice> makeCorrectionServiceAsync(const SettingsFeature &settings,
                                                                const ModelsFeature &models)
{
    const std::optional<RemoteLLMProvider> provider = activeRemoteLLM(settings.llmConfig());
    auto reading = keyReadAhead(provider ? std::optional(provider->keychainAccount()) : std::nullopt);
    const KeyOf keyOf = co_await reading;
    co_return buildCorrectionService(settings, models, keyOf);
}

} // namespace quillmere
