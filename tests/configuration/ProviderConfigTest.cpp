#include "configuration/ASRProviderConfig.h"
#include "configuration/LLMProviderConfig.h"

#include <gtest/gtest.h>

using namespace quillmere;

TEST(ProviderConfig, NewSpeechProvidersGetTheirTypesDefaults)
{
    const RemoteASRProvider openai("id-1", "Mine", RemoteASRProviderType::openai);
    EXPECT_EQ(openai, RemoteASRProvider("id-1", "Mine", RemoteASRProviderType::openai,
                                        "https://api.openai.com/v1/audio/transcriptions", "", "", "", ""));
    const RemoteASRProvider azure("id-2", "Az", RemoteASRProviderType::azure);
    EXPECT_EQ(azure, RemoteASRProvider("id-2", "Az", RemoteASRProviderType::azure, "", "", "", "", ""));
}

TEST(ProviderConfig, KeychainAccountNames)
{
    EXPECT_EQ(RemoteASRProvider("X", "", RemoteASRProviderType::openai).keychainAccount(), "asr.openai.X.apiKey");
    EXPECT_EQ(RemoteASRProvider("X", "", RemoteASRProviderType::azure).keychainAccount(), "asr.azure.X.apiKey");
    EXPECT_EQ((RemoteLLMProvider{"A", "", RemoteLLMProviderType::anthropic, "", ""}.keychainAccount()),
              "llm.anthropic.A.apiKey");
    EXPECT_EQ((RemoteLLMProvider{"X", "", RemoteLLMProviderType::openai, "", ""}.keychainAccount()),
              "llm.openai.X.apiKey");
}

TEST(ProviderConfig, RawValuesAndCaseLists)
{
    EXPECT_EQ(allRemoteASRProviderTypes(), (QList{RemoteASRProviderType::openai, RemoteASRProviderType::azure}));
    EXPECT_EQ(allASRProviderTypes(), (QList{ASRProviderType::local, ASRProviderType::openai, ASRProviderType::azure}));
    EXPECT_EQ(allRemoteLLMProviderTypes(), (QList{RemoteLLMProviderType::openai, RemoteLLMProviderType::anthropic}));
    EXPECT_EQ(remoteASRProviderTypeFromRaw("azure"), RemoteASRProviderType::azure);
    EXPECT_EQ(remoteASRProviderTypeFromRaw("anthropic"), std::nullopt);
    EXPECT_EQ(remoteLLMProviderTypeFromRaw("anthropic"), RemoteLLMProviderType::anthropic);
    EXPECT_EQ(remoteLLMProviderTypeFromRaw("Anthropic"), std::nullopt);
    EXPECT_EQ(rawValue(ASRProviderType::local), "local");
}

TEST(ProviderConfig, DisplayNamesAndDefaultCorrectionEndpoints)
{
    EXPECT_EQ(displayName(RemoteASRProviderType::openai), "OpenAI");
    EXPECT_EQ(displayName(RemoteASRProviderType::azure), "Azure Speech");
    EXPECT_EQ(displayName(RemoteLLMProviderType::openai), "OpenAI");
    EXPECT_EQ(displayName(RemoteLLMProviderType::anthropic), "Anthropic");
    EXPECT_EQ(displayName(ASRProviderType::local), "Local (on-device)");
    EXPECT_EQ(displayName(ASRProviderType::azure), "Azure Speech");
    EXPECT_EQ(localLLMProviderTitle(), "Local (on-device)");
    EXPECT_EQ(RemoteLLMProvider::defaultEndpoint(RemoteLLMProviderType::openai), "https://api.openai.com/v1");
    EXPECT_EQ(RemoteLLMProvider::defaultEndpoint(RemoteLLMProviderType::anthropic), "https://api.anthropic.com/v1");
}

TEST(ProviderConfig, ActiveProviderEquality)
{
    EXPECT_EQ(ActiveASRProvider::remote("a"), ActiveASRProvider::remote("a"));
    EXPECT_NE(ActiveASRProvider::remote("a"), ActiveASRProvider::remote("b"));
    EXPECT_NE(ActiveASRProvider::none(), ActiveASRProvider::local());
    EXPECT_NE(ActiveLLMProvider::remote(""), ActiveLLMProvider::none());
}

// Lookup and update rules, the same on both configurations.
template <typename Config, typename Make>
void checkLookupAndUpdate(Make make)
{
    Config config;
    const auto first = make("dup", "first");
    const auto other = make("other", "other");
    const auto second = make("dup", "second");
    config.remoteProviders = {first, other, second};

    ASSERT_TRUE(config.remoteProvider("dup").has_value());
    EXPECT_EQ(config.remoteProvider("dup")->name, "first");
    EXPECT_EQ(config.remoteProvider("nope"), std::nullopt);

    auto edited = make("dup", "edited");
    edited.endpoint = "https://edited.example/v1";
    config.updateRemoteProvider(edited);
    EXPECT_EQ(config.remoteProviders, (QList{edited, other, second}));

    const Config before = config;
    config.updateRemoteProvider(make("unknown", "x"));
    EXPECT_EQ(config, before);
}

TEST(ProviderConfig, LookupAndUpdateActOnTheFirstMatchOnly)
{
    checkLookupAndUpdate<ASRProviderConfig>([](const char *id, const char *name) {
        return RemoteASRProvider(id, name, RemoteASRProviderType::openai);
    });
    checkLookupAndUpdate<LLMProviderConfig>([](const char *id, const char *name) {
        return RemoteLLMProvider{id, name, RemoteLLMProviderType::anthropic, "", "m"};
    });
}

TEST(ProviderConfig, ConfigurationEqualityComparesActiveAndListInOrder)
{
    const RemoteASRProvider a("a", "A", RemoteASRProviderType::openai);
    const RemoteASRProvider b("b", "B", RemoteASRProviderType::openai);
    ASRProviderConfig x;
    x.remoteProviders = {a, b};
    ASRProviderConfig y = x;
    EXPECT_EQ(x, y);
    y.remoteProviders = {b, a};
    EXPECT_NE(x, y);
    y = x;
    y.remoteProviders[1].deploymentName = "d";
    EXPECT_NE(x, y);
    y = x;
    y.activeProvider = ActiveASRProvider::local();
    EXPECT_NE(x, y);
}

TEST(ProviderConfig, ChatServiceErrorMessages)
{
    struct Case {
        RemoteLLMServiceError error;
        QString message;
        QString logForm;
    };
    const std::vector<Case> cases = {
        {RemoteLLMServiceError::apiError("Invalid response"), "API error: Invalid response", R"(apiError("Invalid response"))"},
        {RemoteLLMServiceError::apiError("HTTP 500: busy"), "API error: HTTP 500: busy", R"(apiError("HTTP 500: busy"))"},
        {RemoteLLMServiceError::networkError("Connection refused"), "Network error: Connection refused",
         "networkError(Connection refused)"},
        {RemoteLLMServiceError::decodingError("missing key"), "Failed to decode response: missing key",
         "decodingError(missing key)"},
        {RemoteLLMServiceError::invalidEndpoint(), "Invalid API endpoint", "invalidEndpoint"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(QString::fromUtf8(c.error.what()), c.message);
        EXPECT_EQ(c.error.caseDescription(), c.logForm);
    }
}
