#pragma once
// Which correction provider fixes the transcribed text, and how the remote ones are
// reached. Plain values; API keys live in the keychain under
// RemoteLLMProvider::keychainAccount().
#include "configuration/ProviderParts.h"
#include "configuration/ConfigDecoding.h"
#include "platform/AppError.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace quillmere {

enum class RemoteLLMProviderType { openai, anthropic };

QString rawValue(RemoteLLMProviderType type);
std::optional<RemoteLLMProviderType> remoteLLMProviderTypeFromRaw(const QString &raw);
// [openai, anthropic]
QList<RemoteLLMProviderType> allRemoteLLMProviderTypes();
// "OpenAI", "Anthropic"
QString displayName(RemoteLLMProviderType type);
// "Local (on-device)": how the windows name the on-device correction provider.
QString localLLMProviderTitle();

struct LLMProviderTag;
using ActiveLLMProvider = ActiveProvider<LLMProviderTag>;

// One entry of a remote provider's chat model list.
using LLMModelInfo = ModelInfo<LLMProviderTag>;

struct RemoteLLMProvider {
    QString id; // identity; new providers get a UUID string
    QString name;
    RemoteLLMProviderType type = RemoteLLMProviderType::openai;
    QString endpoint; // API base URL ending "/v1"; the clients append each path
    QString model;    // remote model id; empty until the user picks one

    // The vendor's public API base URL followed by "/v1", for a new provider of that type.
    static QString defaultEndpoint(RemoteLLMProviderType type);

    // "llm.<type>.<id>.apiKey"
    QString keychainAccount() const;
    // A non-empty key is stored and the model is not empty. Reads the keychain on every
    // call; any keychain failure counts as no key.
    bool isConfigured() const;
    // The same for a key whose presence is already known (read off the main thread).
    bool isConfigured(bool keyStored) const;
    // Stores the key; the empty string removes it. Keychain errors are dropped.
    void storeAPIKey(const QString &key) const;

    friend bool operator==(const RemoteLLMProvider &, const RemoteLLMProvider &) = default;
};

struct LLMProviderConfig {
    ActiveLLMProvider activeProvider;
    QList<RemoteLLMProvider> remoteProviders; // in the order they were added

    std::optional<RemoteLLMProvider> remoteProvider(const QString &id) const;
    void updateRemoteProvider(const RemoteLLMProvider &provider);
    void removeRemoteProvider(const QString &id);

    friend bool operator==(const LLMProviderConfig &, const LLMProviderConfig &) = default;
};

// The error of the remote chat clients.
class RemoteLLMServiceError : public AppError {
public:
    enum class Kind { apiError, networkError, decodingError, invalidEndpoint };

    // "API error: " + message; httpStatus: the status of the answer it tells of, 0 for none.
    static RemoteLLMServiceError apiError(const QString &message, int httpStatus = 0);
    // "Network error: " + the underlying error's description
    static RemoteLLMServiceError networkError(const QString &underlyingDescription);
    // "Failed to decode response: " + the underlying error's description
    static RemoteLLMServiceError decodingError(const QString &underlyingDescription);
    // "Invalid API endpoint"
    static RemoteLLMServiceError invalidEndpoint();

    Kind kind() const { return m_kind; }
    // The case's payload: the API message or the underlying error's description.
    const QString &detail() const { return m_detail; }
    // The HTTP status an apiError tells of; 0 when it tells of none.
    int httpStatus() const { return m_httpStatus; }

    QString message() const override;
    QString caseDescription() const override;

private:
    RemoteLLMServiceError(Kind kind, QString detail) : m_kind(kind), m_detail(std::move(detail)) {}
    Kind m_kind;
    QString m_detail;
    int m_httpStatus = 0;
};

void to_json(nlohmann::json &j, RemoteLLMProviderType value);
void from_json(const nlohmann::json &j, RemoteLLMProviderType &value);
void to_json(nlohmann::json &j, const ActiveLLMProvider &value);
void from_json(const nlohmann::json &j, ActiveLLMProvider &value);
void to_json(nlohmann::json &j, const LLMModelInfo &value);
void from_json(const nlohmann::json &j, LLMModelInfo &value);
void to_json(nlohmann::json &j, const RemoteLLMProvider &value);
void from_json(const nlohmann::json &j, RemoteLLMProvider &value);
void to_json(nlohmann::json &j, const LLMProviderConfig &value);
void from_json(const nlohmann::json &j, LLMProviderConfig &value);

// Compact UTF-8 JSON, as stored under "llmProviderConfig".
QByteArray encodeLLMProviderConfig(const LLMProviderConfig &config);
// Throws ConfigDecodingError for anything that is not a valid configuration.
LLMProviderConfig decodeLLMProviderConfig(const QByteArray &json);

} // namespace quillmere
