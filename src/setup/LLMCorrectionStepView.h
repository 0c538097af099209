#pragma once
// The wizard's optional correction step: a switch reveals the choice of an on-device chat
// model or OpenAI or Anthropic with an API key and a model of the vendor's list. Every
// choice is written at once; turning the switch off switches correction off. The step sets
// no requirement of its own. Main thread only.
#include "configuration/LLMProviderConfig.h"
#include "providers/ModelListing.h"
#include "setup/VendorEndpoints.h"

#include <QSet>
#include <QWidget>
#include <QCoro/QCoroTask>

#include <optional>

class QComboBox;
class QLabel;

namespace quillmere {

class ErrorCaption;
class LocalModelSection;
class ModelsFeature;
class RemoteProviderForm;
class SettingsFeature;
class SetupState;
class SwitchControl;

// The step's provider choice; never stored.
enum class LLMProviderType { local, openai, anthropic };
QString rawValue(LLMProviderType type);
// "Local (on-device)", "OpenAI", "Anthropic"
QString title(LLMProviderType type);
QList<LLMProviderType> allLLMProviderTypes();

class LLMCorrectionStepView : public QWidget {
    Q_OBJECT
public:
    LLMCorrectionStepView(SetupState &state, SettingsFeature &settings, ModelsFeature &models,
                          VendorEndpoints endpoints = VendorEndpoints::vendors(), QWidget *parent = nullptr);

    bool enableCorrection() const { return m_enableCorrection; }
    LLMProviderType selectedProviderType() const { return m_selectedProviderType; }
    const QString &apiKey() const { return m_apiKey; }
    const QString &endpoint() const { return m_endpoint; }
    const std::optional<QString> &selectedModelId() const { return m_selectedModelId; }
    const QList<RemoteModelEntry> &availableModels() const { return m_listing->models(); }
    // From the first keystroke until the newest listing ends.
    bool isLoadingModels() const { return m_listing->isListingDue() || m_listing->isLoading(); }
    const std::optional<QString> &modelLoadError() const { return m_listing->error(); }
    const ModelListing &listing() const { return *m_listing; }

    // The user's actions.
    void setCorrectionSwitch(bool on);
    void applyProviderType(LLMProviderType type);
    void editAPIKey(const QString &key);
    void applyModelChoice(const QString &id);
    void pickLocalModel(const QString &id);
    void startDownload(const QString &id);

private:
    void loadCurrentSettings();
    void refreshModels(bool afterPause);
    // False when the key could not be stored; then nothing else changed.
    bool saveProvider(RemoteLLMProviderType type);
    void activateLocalModel(const QString &id);
    QCoro::Task<> download(QString id, quint64 choice);
    bool showsLocalProvider() const;
    // The provider the form shows is the stored active one.
    bool showsStoredProvider() const;
    void redraw();

    SetupState &m_state;
    SettingsFeature &m_settings;
    ModelsFeature &m_models;
    VendorEndpoints m_endpoints;

    bool m_enableCorrection = false;
    LLMProviderType m_selectedProviderType = LLMProviderType::openai;
    QString m_apiKey;
    QString m_endpoint;
    QString m_model;
    std::optional<QString> m_keyError;
    std::optional<QString> m_selectedModelId;
    quint64 m_choices = 0;
    // The models whose download this step started: only their failures are its to show.
    QSet<QString> m_downloadsStarted;

    ModelListing *m_listing = nullptr;
    SwitchControl *m_switch = nullptr;
    QWidget *m_providerSection = nullptr;
    QComboBox *m_providerPicker = nullptr;
    LocalModelSection *m_local = nullptr;
    RemoteProviderForm *m_remote = nullptr;
    ErrorCaption *m_error = nullptr;
};

} // namespace quillmere
