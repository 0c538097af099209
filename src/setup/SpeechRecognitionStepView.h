#pragma once
// The wizard's speech step: the on-device engine with a downloaded model, or OpenAI with an
// API key and a transcription model (Azure is offered but only says it is coming). Every
// choice is written at once and followed by a refresh of the wizard's requirements; the
// step never loads a model itself. Main thread only.
#include "configuration/ASRProviderConfig.h"
#include "setup/ProviderStep.h"

class QLabel;

namespace quillmere {

struct SpeechStepTraits {
    using Type = ASRProviderType;
    static constexpr auto repository = &ModelsFeature::transcription;
    static constexpr auto config = &SettingsFeature::asrConfig;
    static constexpr auto mutate = &SettingsFeature::mutateASRConfig;
};

class SpeechRecognitionStepView : public ProviderStep<SpeechStepTraits> {
    Q_OBJECT
public:
    SpeechRecognitionStepView(SetupState &state, SettingsFeature &settings, ModelsFeature &models,
                              VendorEndpoints endpoints = VendorEndpoints::vendors(), QWidget *parent = nullptr);

    void applyProviderType(ASRProviderType type) override;

private:
    void loadCurrentSettings() override;
    // Azure is offered, but not yet served.
    bool showsRemoteForm() const override { return m_selectedProviderType == ASRProviderType::openai; }
    // Always the vendor's endpoint, never a stored one.
    QString listingEndpoint() const override { return m_endpoints.openAITranscription; }
    RemoteASRProvider newProvider(const QString &id) const override;
    void redrawOwn() override;

    QLabel *m_azure = nullptr;
};

} // namespace quillmere
