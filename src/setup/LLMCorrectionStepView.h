#pragma once
// The wizard's optional correction step: a switch reveals the choice of an on-device chat
// model or OpenAI or Anthropic with an API key and a model of the vendor's list. Every
// choice is written at once; turning the switch off switches correction off. The step sets
// no requirement of its own. Main thread only.
#include "configuration/LLMProviderConfig.h"
#include "setup/ProviderStep.h"

class QSpacerItem;

namespace quillmere {

class SwitchControl;

// The step's provider choice; never stored.
enum class LLMProviderType { local, openai, anthropic };

struct CorrectionStepTraits {
    using Type = LLMProviderType;
    static constexpr auto repository = &ModelsFeature::correction;
    static constexpr auto config = &SettingsFeature::llmConfig;
    static constexpr auto mutate = &SettingsFeature::mutateLLMConfig;
    // Choosing a correction provider switches correction on.
    static void providerChosen(SettingsFeature &settings);
};

QString rawValue(LLMProviderType type);
// "Local (on-device)", "OpenAI", "Anthropic"
QString displayName(LLMProviderType type);
QList<LLMProviderType> allLLMProviderTypes();

class LLMCorrectionStepView : public ProviderStep<CorrectionStepTraits> {
    Q_OBJECT
public:
    LLMCorrectionStepView(SetupState &state, SettingsFeature &settings, ModelsFeature &models,
                          VendorEndpoints endpoints = VendorEndpoints::vendors(), QWidget *parent = nullptr);

    bool enableCorrection() const { return m_enableCorrection; }

    // The user's actions.
    void setCorrectionSwitch(bool on);
    void applyProviderType(LLMProviderType type) override;

private:
    void loadCurrentSettings() override;
    bool showsRemoteForm() const override { return m_selectedProviderType != LLMProviderType::local; }
    // The vendor's: never typed.
    QString listingEndpoint() const override { return m_endpoint; }
    RemoteLLMProvider newProvider(const QString &id) const override;
    // A chosen provider switches correction on.
    void providerActivated() override;
    bool showsLocalProvider() const override;
    // The provider the form shows is the stored active one.
    bool showsStoredProvider() const;
    void redrawOwn() override;
    // The on-device model's download shows with the switch on.
    void showOwnPendingDownload() override { m_enableCorrection = true; }

    bool m_enableCorrection = false;
    SwitchControl *m_switch = nullptr;
    QWidget *m_providerSection = nullptr;
    // The section's room while the switch is off, given up where the window has none.
    QSpacerItem *m_sectionRoom = nullptr;
};

} // namespace quillmere
