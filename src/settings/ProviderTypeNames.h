#pragma once
// Display names of the remote provider types (add menus, row subtitles, sheet titles) and
// the default API base of a new correction provider.
#include "configuration/ASRProviderConfig.h"
#include "configuration/LLMProviderConfig.h"

namespace quillmere {

// "OpenAI", "Azure Speech"
QString displayName(RemoteASRProviderType type);
// "OpenAI", "Anthropic"
QString displayName(RemoteLLMProviderType type);
// The vendor's public API base followed by "/v1".
QString defaultLLMEndpoint(RemoteLLMProviderType type);

} // namespace quillmere
