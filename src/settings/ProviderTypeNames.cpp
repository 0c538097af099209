#include "settings/ProviderTypeNames.h"

namespace quillmere {

// The display names are the configuration's own (configuration/*ProviderConfig.cpp).

QString defaultLLMEndpoint(RemoteLLMProviderType type)
{
    switch (type) {
    case RemoteLLMProviderType::openai: return QStringLiteral("https://api.openai.com/v1");
    case RemoteLLMProviderType::anthropic: return QStringLiteral("https://api.anthropic.com/v1");
    }
    return {};
}

} // namespace quillmere
