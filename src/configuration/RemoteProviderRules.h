#pragma once
// Rules shared by the speech and correction configurations: the remote provider list,
// the providers' API keys, and the JSON of their common parts.
#include "configuration/ProviderParts.h"
#include "configuration/JSONReading.h"
#include "configuration/KeychainStore.h"

#include <QList>
#include <QString>

#include <optional>

namespace quillmere::provider_rules {

// The first value of all whose raw value is raw.
template <typename Type>
std::optional<Type> typeFromRaw(const QList<Type> &all, const QString &raw)
{
    for (const auto type : all)
        if (rawValue(type) == raw)
            return type;
    return std::nullopt;
}

// "<prefix>.<type>.<id>.apiKey"
QString keychainAccount(const char *prefix, const QString &type, const QString &id);
// A non-empty key is stored; any keychain failure counts as no key.
bool hasAPIKey(const QString &account);
// Stores the key; the empty string removes it. Keychain errors are dropped.
void storeAPIKey(const QString &key, const QString &account, const QString &label = {});

// The first provider with that id.
template <typename Provider>
std::optional<Provider> find(const QList<Provider> &providers, const QString &id)
{
    for (const auto &provider : providers)
        if (provider.id == id)
            return provider;
    return std::nullopt;
}

// Replaces the first provider with the same id in place; an unknown id changes nothing.
template <typename Provider>
void update(QList<Provider> &providers, const Provider &provider)
{
    for (auto &existing : providers) {
        if (existing.id == provider.id) {
            existing = provider;
            return;
        }
    }
}

// Deletes the first match's API key, drops every provider with that id, and resets an
// active remote provider with that id to none (also when no provider matched).
template <typename Config>
void remove(Config &config, const QString &id)
{
    using Provider = typename decltype(Config::remoteProviders)::value_type;
    using Active = decltype(Config::activeProvider);
    if (const auto first = find(config.remoteProviders, id))
        KeychainStore::discard(first->keychainAccount());
    config.remoteProviders.removeIf([&](const Provider &p) { return p.id == id; });
    if (config.activeProvider.isRemote() && config.activeProvider.id == id)
        config.activeProvider = Active::none();
}

// JSON

// A provider type from its raw string; typeName names the type in the error.
template <typename Type>
Type typeFromJSON(const nlohmann::json &j, std::optional<Type> (*fromRaw)(const QString &),
                  const char *typeName)
{
    if (!j.is_string())
        json_reading::typeMismatch(QStringLiteral("Expected a provider type string."));
    const QString raw = QString::fromStdString(j.get_ref<const std::string &>());
    const auto type = fromRaw(raw);
    if (!type)
        json_reading::dataCorrupted(QStringLiteral("Cannot initialize ") + QLatin1String(typeName)
                                    + QStringLiteral(" from invalid String value ") + raw);
    return *type;
}

template <typename Tag>
void activeToJSON(nlohmann::json &j, const ActiveProvider<Tag> &value)
{
    using nlohmann::json;
    using Kind = typename ActiveProvider<Tag>::Kind;
    switch (value.kind) {
    case Kind::none: j = json{{"none", json::object()}}; break;
    case Kind::local: j = json{{"local", json::object()}}; break;
    case Kind::remote: j = json{{"remote", json{{"id", json_reading::toJSON(value.id)}}}}; break;
    }
}

template <typename Tag>
ActiveProvider<Tag> activeFromJSON(const nlohmann::json &j)
{
    using Active = ActiveProvider<Tag>;
    json_reading::requireObject(j, "activeProvider");
    switch (json_reading::caseKey(j, {"none", "local", "remote"})) {
    case 0: return Active::none();
    case 1: return Active::local();
    default: return Active::remote(json_reading::stringMember(j.at("remote"), "id"));
    }
}

template <typename Tag>
nlohmann::json modelInfoToJSON(const ModelInfo<Tag> &value)
{
    return nlohmann::json{{"id", json_reading::toJSON(value.id)},
                          {"displayName", json_reading::toJSON(value.displayName)}};
}

// what names the type in the error of a value that is not an object.
template <typename Tag>
void modelInfoFromJSON(const nlohmann::json &j, ModelInfo<Tag> &value, std::string_view what)
{
    json_reading::requireObject(j, what);
    value.id = json_reading::stringMember(j, "id");
    value.displayName = json_reading::stringMember(j, "displayName");
}

// The providers as a JSON array, in order.
template <typename Provider>
nlohmann::json providersToJSON(const QList<Provider> &providers)
{
    nlohmann::json array = nlohmann::json::array();
    for (const auto &provider : providers)
        array.push_back(nlohmann::json(provider));
    return array;
}

// The array under "remoteProviders" of a configuration object.
template <typename Provider>
QList<Provider> providersFromJSON(const nlohmann::json &config)
{
    const nlohmann::json &array = json_reading::member(config, "remoteProviders");
    if (!array.is_array())
        json_reading::typeMismatch(QStringLiteral("Expected an array under \"remoteProviders\"."));
    QList<Provider> providers;
    for (const auto &item : array) {
        Provider provider;
        from_json(item, provider);
        providers.append(std::move(provider));
    }
    return providers;
}

} // namespace quillmere::provider_rules
