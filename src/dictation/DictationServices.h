#pragma once
// What the recording coordinator needs of the models and the settings: whether a model is
// loading, the active speech service, whether correction is on, the active correction
// service. The pipeline's own source reads SettingsFeature and ModelsFeature.
#include "configuration/ASRProviderConfig.h"
#include "configuration/LLMProviderConfig.h"
#include "providers/ServiceFactory.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quillmere {

class ASRService;
class CorrectionService;
class ModelsFeature;
class SettingsFeature;

class DictationServices {
public:
    virtual ~DictationServices() = default;
    // Either model repository is loading.
    virtual bool modelsLoading() const = 0;
    // The active speech service; throws the factory's AppError when none can be built.
    virtual std::unique_ptr<ASRService> makeASRService() const = 0;
    // The check at a dictation's start: throws what makeASRService would, without waiting
    // on anything (no keyring is read).
    virtual void checkSpeechService() const { (void)makeASRService(); }
    // The service built without holding up the main thread (a remote provider's key is read
    // off it).
    virtual QCoro::Task<std::unique_ptr<ASRService>> speechService() const;
    // The providers the services build for, and a call after every change of the speech or
    // correction settings for as long as context lives. By default nothing ever changes.
    virtual ActiveASRProvider activeSpeechProvider() const { return ActiveASRProvider::none(); }
    virtual ActiveLLMProvider activeCorrectionProvider() const { return ActiveLLMProvider::none(); }
    virtual void onProviderSettingsChanged(QObject *context, std::function<void()> changed)
    {
        (void)context;
        (void)changed;
    }
    virtual bool correctionEnabled() const = 0;
    // The active correction service, or null.
    virtual std::unique_ptr<CorrectionService> makeCorrectionService() const = 0;
    // When there is no correction service because the on-device model failed to load: the
    // loader's message.
    virtual std::optional<QString> correctionModelLoadFailure() const { return std::nullopt; }
    // The correction service, or why there is none, built without holding up the main thread.
    virtual QCoro::Task<CorrectionServiceChoice> correctionService() const;
};

// Over the application's settings and models (both must outlive it).
std::unique_ptr<DictationServices> makeDictationServices(ModelsFeature &models, SettingsFeature &settings);

} // namespace quillmere
