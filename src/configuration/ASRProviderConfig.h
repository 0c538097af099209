#pragma once
// Which speech provider transcribes, and how the remote ones are reached. Plain values;
// API keys live in the keychain under RemoteASRProvider::keychainAccount().
#include "configuration/ProviderParts.h"
#include "configuration/ConfigDecoding.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace quillmere {

enum class RemoteASRProviderType { openai, azure };

QString rawValue(RemoteASRProviderType type);
std::optional<RemoteASRProviderType> remoteASRProviderTypeFromRaw(const QString &raw);
// [openai, azure]
QList<RemoteASRProviderType> allRemoteASRProviderTypes();
// "OpenAI", "Azure Speech"
QString displayName(RemoteASRProviderType type);

// The wizard's choice among the on-device engine and the remote types; never stored.
enum class ASRProviderType { local, openai, azure };

QString rawValue(ASRProviderType type);
std::optional<ASRProviderType> asrProviderTypeFromRaw(const QString &raw);
// [local, openai, azure]
QList<ASRProviderType> allASRProviderTypes();
// "Local (on-device)", "OpenAI", "Azure Speech": how the windows name the choice.
QString displayName(ASRProviderType type);

struct ASRProviderTag;
using ActiveASRProvider = ActiveProvider<ASRProviderTag>;

// Settings of the on-device provider (none so far); all values are equal.
struct LocalASRConfig {
    friend bool operator==(const LocalASRConfig &, const LocalASRConfig &) { return true; }
};

// Request settings of the OpenAI transcription client.
struct OpenAIASRConfig {
    QString model;
    QString endpoint;
    QString language;

    friend bool operator==(const OpenAIASRConfig &, const OpenAIASRConfig &) = default;
};

// One entry of a remote provider's transcription model list.
using ASRModelInfo = ModelInfo<ASRProviderTag>;

struct RemoteASRProvider {
    QString id; // identity; new providers get a UUID string
    QString name;
    RemoteASRProviderType type = RemoteASRProviderType::openai;
    QString endpoint;       // full URL of the transcription endpoint
    QString model;          // remote model id
    QString language;       // empty: automatic detection
    QString region;         // Azure region
    QString deploymentName; // Azure deployment name

    RemoteASRProvider() = default;
    // A new provider with the defaults of its type: the vendor's transcription endpoint
    // for openai, empty for azure; every other field empty.
    RemoteASRProvider(QString id, QString name, RemoteASRProviderType type);
    RemoteASRProvider(QString id, QString name, RemoteASRProviderType type, QString endpoint,
                      QString model, QString language, QString region, QString deploymentName);

    static QString defaultEndpoint(RemoteASRProviderType type);

    // "asr.<type>.<id>.apiKey"
    QString keychainAccount() const;
    // A non-empty key is stored, and for azure the region is not empty. Reads the keychain
    // on every call; any keychain failure counts as no key.
    bool isConfigured() const;
    // The same for a key whose presence is already known (read off the main thread).
    bool isConfigured(bool keyStored) const;
    // Stores the key; the empty string removes it. Keychain errors are dropped.
    void storeAPIKey(const QString &key) const;

    friend bool operator==(const RemoteASRProvider &, const RemoteASRProvider &) = default;
};

struct ASRProviderConfig {
    ActiveASRProvider activeProvider;
    LocalASRConfig localConfig;
    QList<RemoteASRProvider> remoteProviders; // in the order they were added

    // The first provider with that id.
    std::optional<RemoteASRProvider> remoteProvider(const QString &id) const;
    // Replaces the first provider with the same id in place; an unknown id changes nothing.
    void updateRemoteProvider(const RemoteASRProvider &provider);
    // Deletes the first match's API key, drops every provider with that id, and resets an
    // active remote provider with that id to none (also when no provider matched).
    void removeRemoteProvider(const QString &id);

    friend bool operator==(const ASRProviderConfig &a, const ASRProviderConfig &b)
    {
        return a.activeProvider == b.activeProvider && a.remoteProviders == b.remoteProviders;
    }
};

// JSON (nlohmann ADL). Reading requires every key and throws ConfigDecodingError.
void to_json(nlohmann::json &j, RemoteASRProviderType value);
void from_json(const nlohmann::json &j, RemoteASRProviderType &value);
void to_json(nlohmann::json &j, ASRProviderType value);
void from_json(const nlohmann::json &j, ASRProviderType &value);
void to_json(nlohmann::json &j, const ActiveASRProvider &value);
void from_json(const nlohmann::json &j, ActiveASRProvider &value);
void to_json(nlohmann::json &j, const LocalASRConfig &value);
void from_json(const nlohmann::json &j, LocalASRConfig &value);
void to_json(nlohmann::json &j, const OpenAIASRConfig &value);
void from_json(const nlohmann::json &j, OpenAIASRConfig &value);
void to_json(nlohmann::json &j, const ASRModelInfo &value);
void from_json(const nlohmann::json &j, ASRModelInfo &value);
void to_json(nlohmann::json &j, const RemoteASRProvider &value);
void from_json(const nlohmann::json &j, RemoteASRProvider &value);
void to_json(nlohmann::json &j, const ASRProviderConfig &value);
void from_json(const nlohmann::json &j, ASRProviderConfig &value);

// Compact UTF-8 JSON, as stored under "asrProviderConfig".
QByteArray encodeASRProviderConfig(const ASRProviderConfig &config);
// Throws ConfigDecodingError for anything that is not a valid configuration.
ASRProviderConfig decodeASRProviderConfig(const QByteArray &json);

} // namespace quillmere
