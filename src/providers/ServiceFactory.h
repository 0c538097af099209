#pragma once
// Build the active speech and correction services from the settings and the loaded
// models, on the main thread (they read observable state). The synchronous factories read a
// remote provider's key in the calling thread; the asynchronous ones read it on the
// keychain's worker, so a keyring that asks to be unlocked holds up only their caller.
#include "providers/ASRService.h"
#include "providers/CorrectionService.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace quillmere {

class ModelsFeature;
class SettingsFeature;

// The active speech service. Fails with ASRServiceError notConfigured (no provider, an
// unknown remote id, no stored key, an Azure provider), modelLoadFailed (the on-device
// model's last load failed) or noModelLoaded, or with the KeychainError of a key that could
// not be read (a locked keyring).
std::unique_ptr<ASRService> makeASRService(const SettingsFeature &settings, const ModelsFeature &models);
QCoro::Task<std::unique_ptr<ASRService>> makeASRServiceAsync(const SettingsFeature &settings,
                                                             const ModelsFeature &models);
// The same checks without reading any key: throws what makeASRService would, except for
// the key's own faults (those show when the service is built).
void checkASRService(const SettingsFeature &settings, const ModelsFeature &models);

// The active correction service, or null when none can be built. Never fails and does
// not look at correctionEnabled.
std::unique_ptr<CorrectionService> makeCorrectionService(const SettingsFeature &settings,
                                                         const ModelsFeature &models);

// The active correction service, or why there is none where the user would want to know: a
// remote provider whose key is missing or cannot be read, an on-device model that failed
// to load. No provider, or one that is not loaded yet, gives neither.
struct CorrectionServiceChoice {
    std::unique_ptr<CorrectionService> service;
    std::optional<QString> unavailable;
};
QCoro::Task<CorrectionServiceChoice> makeCorrectionServiceAsync(const SettingsFeature &settings,
                                                                const ModelsFeature &models);

// Why the on-device correction model is not there to correct: the message of its last
// failed load, when it is the active provider. None otherwise.
std::optional<QString> correctionModelLoadFailure(const SettingsFeature &settings, const ModelsFeature &models);

} // namespace quillmere
