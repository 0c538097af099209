#include "configuration/LLMProviderConfig.h"

#include "configuration/KeychainStore.h"

#include "configuration/JSONReading.h"
#include "configuration/RemoteProviderRules.h"

namespace quillmere {

using namespace json_reading;
using nlohmann::json;

QString rawValue(RemoteLLMProviderType type)
{
    switch (type) {
    case RemoteLLMProviderType::openai: return QStringLiteral("openai");
    case RemoteLLMProviderType::anthropic: return QStringLiteral("anthropic");
    }
    return {};
}

std::optional<RemoteLLMProviderType> remoteLLMProviderTypeFromRaw(const QString &raw)
{
    return provider_rules::typeFromRaw(allRemoteLLMProviderTypes(), raw);
}

QList<RemoteLLMProviderType> allRemoteLLMProviderTypes()
{
    return {RemoteLLMProviderType::openai, RemoteLLMProviderType::anthropic};
}

QString displayName(RemoteLLMProviderType type)
{
    switch (type) {
    case RemoteLLMProviderType::openai: return QStringLiteral("OpenAI");
    case RemoteLLMProviderType::anthropic: return QStringLiteral("Anthropic");
    }
    return {};
}

QString localLLMProviderTitle()
{
    return QStringLiteral("Local (on-device)");
}

QString RemoteLLMProvider::defaultEndpoint(RemoteLLMProviderType type)
{
    switch (type) {
    case RemoteLLMProviderType::openai: return QStringLiteral("https://api.openai.com/v1");
    case RemoteLLMProviderType::anthropic: return QStringLiteral("https://api.anthropic.com/v1");
    }
    return {};
}

QString RemoteLLMProvider::keychainAccount() const
{
    return provider_rules::keychainAccount("llm", rawValue(type), id);
}

bool RemoteLLMProvider::isConfigured() const
{
    return isConfigured(provider_rules::hasAPIKey(keychainAccount()));
}

bool RemoteLLMProvider::isConfigured(bool keyStored) const
{
    return keyStored && !model.isEmpty();
}

void RemoteLLMProvider::storeAPIKey(const QString &key) const
{
    provider_rules::storeAPIKey(key, keychainAccount(), apiKeyItemLabel(displayName(type), name));
}

std::optional<RemoteLLMProvider> LLMProviderConfig::remoteProvider(const QString &id) const
{
    return provider_rules::find(remoteProviders, id);
}

void LLMProviderConfig::updateRemoteProvider(const RemoteLLMProvider &provider)
{
    provider_rules::update(remoteProviders, provider);
}

void LLMProviderConfig::removeRemoteProvider(const QString &id)
{
    provider_rules::remove(*this, id);
}

// Errors

RemoteLLMServiceError RemoteLLMServiceError::apiError(const QString &message, int httpStatus)
{
    RemoteLLMServiceError error(Kind::apiError, message);
    error.m_httpStatus = httpStatus;
    return error;
}

RemoteLLMServiceError RemoteLLMServiceError::networkError(const QString &underlyingDescription)
{
    return RemoteLLMServiceError(Kind::networkError, underlyingDescription);
}

RemoteLLMServiceError RemoteLLMServiceError::decodingError(const QString &underlyingDescription)
{
    return RemoteLLMServiceError(Kind::decodingError, underlyingDescription);
}

RemoteLLMServiceError RemoteLLMServiceError::invalidEndpoint()
{
    return RemoteLLMServiceError(Kind::invalidEndpoint, {});
}

QString RemoteLLMServiceError::message() const
{
    switch (m_kind) {
    case Kind::apiError: return QStringLiteral("API error: ") + m_detail;
    case Kind::networkError: return QStringLiteral("Network error: ") + m_detail;
    case Kind::decodingError: return QStringLiteral("Failed to decode response: ") + m_detail;
    case Kind::invalidEndpoint: return QStringLiteral("Invalid API endpoint");
    }
    return {};
}

QString RemoteLLMServiceError::caseDescription() const
{
    switch (m_kind) {
    case Kind::apiError: return QStringLiteral("apiError(%1)").arg(debugQuoted(m_detail));
    case Kind::networkError: return QStringLiteral("networkError(%1)").arg(m_detail);
    case Kind::decodingError: return QStringLiteral("decodingError(%1)").arg(m_detail);
    case Kind::invalidEndpoint: return QStringLiteral("invalidEndpoint");
    }
    return {};
}

// JSON

void to_json(json &j, RemoteLLMProviderType value)
{
    j = toJSON(rawValue(value));
}

void from_json(const json &j, RemoteLLMProviderType &value)
{
    value = provider_rules::typeFromJSON(j, remoteLLMProviderTypeFromRaw, "RemoteLLMProviderType");
}

void to_json(json &j, const ActiveLLMProvider &value)
{
    provider_rules::activeToJSON(j, value);
}

void from_json(const json &j, ActiveLLMProvider &value)
{
    value = provider_rules::activeFromJSON<LLMProviderTag>(j);
}

void to_json(json &j, const LLMModelInfo &value)
{
    j = provider_rules::modelInfoToJSON(value);
}

void from_json(const json &j, LLMModelInfo &value)
{
    provider_rules::modelInfoFromJSON(j, value, "LLMModelInfo");
}

void to_json(json &j, const RemoteLLMProvider &value)
{
    j = json{{"id", toJSON(value.id)},
             {"name", toJSON(value.name)},
             {"type", json(value.type)},
             {"endpoint", toJSON(value.endpoint)},
             {"model", toJSON(value.model)}};
}

void from_json(const json &j, RemoteLLMProvider &value)
{
    requireObject(j, "RemoteLLMProvider");
    RemoteLLMProvider p;
    p.id = stringMember(j, "id");
    p.name = stringMember(j, "name");
    from_json(member(j, "type"), p.type);
    p.endpoint = stringMember(j, "endpoint");
    p.model = stringMember(j, "model");
    value = std::move(p);
}

void to_json(json &j, const LLMProviderConfig &value)
{
    j = json{{"activeProvider", json(value.activeProvider)},
             {"remoteProviders", provider_rules::providersToJSON(value.remoteProviders)}};
}

void from_json(const json &j, LLMProviderConfig &value)
{
    requireObject(j, "LLMProviderConfig");
    LLMProviderConfig config;
    from_json(member(j, "activeProvider"), config.activeProvider);
    config.remoteProviders = provider_rules::providersFromJSON<RemoteLLMProvider>(j);
    value = std::move(config);
}

QByteArray encodeLLMProviderConfig(const LLMProviderConfig &config)
{
    return dump(json(config));
}

LLMProviderConfig decodeLLMProviderConfig(const QByteArray &bytes)
{
    return decode<LLMProviderConfig>(bytes);
}

} // namespace quillmere
