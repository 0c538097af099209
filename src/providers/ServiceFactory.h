#pragma once
// Build the active speech and correction services from the settings and the loaded
// models. Synchronous; main thread (they read observable state).
#include "providers/ASRService.h"
#include "providers/CorrectionService.h"

#include <QString>

#include <memory>
#include <optional>

namespace quillmere {

class ModelsFeature;
class SettingsFeature;

// The active speech service. Fails with ASRServiceError notConfigured (no provider, an
// unknown remote id, no stored key, an Azure provider), modelLoadFailed (the on-device
// model's last load failed) or noModelLoaded.
std::unique_ptr<ASRService> makeASRService(const SettingsFeature &settings, const ModelsFeature &models);

// The active correction service, or null when none can be built. Never fails and does
// not look at correctionEnabled.
std::unique_ptr<CorrectionService> makeCorrectionService(const SettingsFeature &settings,
                                                         const ModelsFeature &models);

// Why the on-device correction model is not there to correct: the message of its last
// failed load, when it is the active provider. None otherwise.
std::optional<QString> correctionModelLoadFailure(const SettingsFeature &settings, const ModelsFeature &models);

} // namespace quillmere
