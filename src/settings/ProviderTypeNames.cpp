#include "settings/ProviderTypeNames.h"

namespace quillmere {

QString displayName(RemoteASRProviderType type)
{
    switch (type) {
    case RemoteASRProviderType::openai: return QStringLiteral("OpenAI");
    case RemoteASRProviderType::azure: return QStringLiteral("Azure Speech");
    }
    return {};
}

QString displayName(RemoteLLMProviderType type)
{
    switch (type) {
    case RemoteLLMProviderType::openai: return QStringLiteral("OpenAI");
    case RemoteLLMProviderType::anthropic: return QStringLiteral("Anthropic");
    }
    return {};
}

QString defaultLLMEndpoint(RemoteLLMProviderType type)
{
    switch (type) {
    case RemoteLLMProviderType::openai: return QStringLiteral("https://api.openai.com/v1");
    case RemoteLLMProviderType::anthropic: return QStringLiteral("https://api.anthropic.com/v1");
    }
    return {};
}

} // namespace quillmere
