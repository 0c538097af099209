#include "configuration/ASRProviderConfig.h"

#include "configuration/KeychainStore.h"

#include "configuration/JSONReading.h"
#include "configuration/RemoteProviderRules.h"

namespace quillmere {

using namespace json_reading;
using nlohmann::json;

QString rawValue(RemoteASRProviderType type)
{
    switch (type) {
    case RemoteASRProviderType::openai: return QStringLiteral("openai");
    case RemoteASRProviderType::azure: return QStringLiteral("azure");
    }
    return {};
}

std::optional<RemoteASRProviderType> remoteASRProviderTypeFromRaw(const QString &raw)
{
    return provider_rules::typeFromRaw(allRemoteASRProviderTypes(), raw);
}

QList<RemoteASRProviderType> allRemoteASRProviderTypes()
{
    return {RemoteASRProviderType::openai, RemoteASRProviderType::azure};
}

QString displayName(RemoteASRProviderType type)
{
    switch (type) {
    case RemoteASRProviderType::openai: return QStringLiteral("OpenAI");
    case RemoteASRProviderType::azure: return QStringLiteral("Azure Speech");
    }
    return {};
}

QString rawValue(ASRProviderType type)
{
    switch (type) {
    case ASRProviderType::local: return QStringLiteral("local");
    case ASRProviderType::openai: return QStringLiteral("openai");
    case ASRProviderType::azure: return QStringLiteral("azure");
    }
    return {};
}

std::optional<ASRProviderType> asrProviderTypeFromRaw(const QString &raw)
{
    return provider_rules::typeFromRaw(allASRProviderTypes(), raw);
}

QList<ASRProviderType> allASRProviderTypes()
{
    return {ASRProviderType::local, ASRProviderType::openai, ASRProviderType::azure};
}

QString displayName(ASRProviderType type)
{
    switch (type) {
    case ASRProviderType::local: return QStringLiteral("Local (on-device)");
    case ASRProviderType::openai: return displayName(RemoteASRProviderType::openai);
    case ASRProviderType::azure: return displayName(RemoteASRProviderType::azure);
    }
    return {};
}

RemoteASRProvider::RemoteASRProvider(QString id, QString name, RemoteASRProviderType type)
    : id(std::move(id)), name(std::move(name)), type(type), endpoint(defaultEndpoint(type))
{
}

RemoteASRProvider::RemoteASRProvider(QString id, QString name, RemoteASRProviderType type,
                                     QString endpoint, QString model, QString language,
                                     QString region, QString deploymentName)
    : id(std::move(id)), name(std::move(name)), type(type), endpoint(std::move(endpoint)),
      model(std::move(model)), language(std::move(language)), region(std::move(region)),
      deploymentName(std::move(deploymentName))
{
}

QString RemoteASRProvider::defaultEndpoint(RemoteASRProviderType type)
{
    switch (type) {
    case RemoteASRProviderType::openai: return QStringLiteral("https://api.openai.com/v1/audio/transcriptions");
    case RemoteASRProviderType::azure: return {};
    }
    return {};
}

QString RemoteASRProvider::keychainAccount() const
{
    return provider_rules::keychainAccount("asr", rawValue(type), id);
}

bool RemoteASRProvider::isConfigured() const
{
    return isConfigured(provider_rules::hasAPIKey(keychainAccount()));
}

bool RemoteASRProvider::isConfigured(bool keyStored) const
{
    if (!keyStored)
        return false;
    switch (type) {
    case RemoteASRProviderType::openai: return true;
    case RemoteASRProviderType::azure: return !region.isEmpty();
    }
    return false;
}

void RemoteASRProvider::storeAPIKey(const QString &key) const
{
    provider_rules::storeAPIKey(key, keychainAccount(), apiKeyItemLabel(displayName(type), name));
}

std::optional<RemoteASRProvider> ASRProviderConfig::remoteProvider(const QString &id) const
{
    return provider_rules::find(remoteProviders, id);
}

void ASRProviderConfig::updateRemoteProvider(const RemoteASRProvider &provider)
{
    provider_rules::update(remoteProviders, provider);
}

void ASRProviderConfig::removeRemoteProvider(const QString &id)
{
    provider_rules::remove(*this, id);
}

// JSON

void to_json(json &j, RemoteASRProviderType value)
{
    j = toJSON(rawValue(value));
}

void from_json(const json &j, RemoteASRProviderType &value)
{
    value = provider_rules::typeFromJSON(j, remoteASRProviderTypeFromRaw, "RemoteASRProviderType");
}

void to_json(json &j, ASRProviderType value)
{
    j = toJSON(rawValue(value));
}

void from_json(const json &j, ASRProviderType &value)
{
    value = provider_rules::typeFromJSON(j, asrProviderTypeFromRaw, "ASRProviderType");
}

void to_json(json &j, const ActiveASRProvider &value)
{
    provider_rules::activeToJSON(j, value);
}

void from_json(const json &j, ActiveASRProvider &value)
{
    value = provider_rules::activeFromJSON<ASRProviderTag>(j);
}

void to_json(json &j, const LocalASRConfig &)
{
    j = json::object();
}

void from_json(const json &, LocalASRConfig &)
{
    // Present is enough; there is nothing to read yet.
}

void to_json(json &j, const OpenAIASRConfig &value)
{
    j = json{{"model", toJSON(value.model)},
             {"endpoint", toJSON(value.endpoint)},
             {"language", toJSON(value.language)}};
}

void from_json(const json &j, OpenAIASRConfig &value)
{
    requireObject(j, "OpenAIASRConfig");
    value.model = stringMember(j, "model");
    value.endpoint = stringMember(j, "endpoint");
    value.language = stringMember(j, "language");
}

void to_json(json &j, const ASRModelInfo &value)
{
    j = provider_rules::modelInfoToJSON(value);
}

void from_json(const json &j, ASRModelInfo &value)
{
    provider_rules::modelInfoFromJSON(j, value, "ASRModelInfo");
}

void to_json(json &j, const RemoteASRProvider &value)
{
    j = json{{"id", toJSON(value.id)},
             {"name", toJSON(value.name)},
             {"type", json(value.type)},
             {"endpoint", toJSON(value.endpoint)},
             {"model", toJSON(value.model)},
             {"language", toJSON(value.language)},
             {"region", toJSON(value.region)},
             {"deploymentName", toJSON(value.deploymentName)}};
}

void from_json(const json &j, RemoteASRProvider &value)
{
    requireObject(j, "RemoteASRProvider");
    RemoteASRProvider p;
    p.id = stringMember(j, "id");
    p.name = stringMember(j, "name");
    from_json(member(j, "type"), p.type);
    p.endpoint = stringMember(j, "endpoint");
    p.model = stringMember(j, "model");
    p.language = stringMember(j, "language");
    p.region = stringMember(j, "region");
    p.deploymentName = stringMember(j, "deploymentName");
    value = std::move(p);
}

void to_json(json &j, const ASRProviderConfig &value)
{
    j = json{{"activeProvider", json(value.activeProvider)},
             {"localConfig", json(value.localConfig)},
             {"remoteProviders", provider_rules::providersToJSON(value.remoteProviders)}};
}

void from_json(const json &j, ASRProviderConfig &value)
{
    requireObject(j, "ASRProviderConfig");
    ASRProviderConfig config;
    from_json(member(j, "activeProvider"), config.activeProvider);
    from_json(member(j, "localConfig"), config.localConfig);
    config.remoteProviders = provider_rules::providersFromJSON<RemoteASRProvider>(j);
    value = std::move(config);
}

QByteArray encodeASRProviderConfig(const ASRProviderConfig &config)
{
    return dump(json(config));
}

ASRProviderConfig decodeASRProviderConfig(const QByteArray &bytes)
{
    return decode<ASRProviderConfig>(bytes);
}

} // namespace quillmere
