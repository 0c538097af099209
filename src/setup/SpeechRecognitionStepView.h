#pragma once
// The wizard's speech step: the on-device engine with a downloaded model, or OpenAI with an
// API key and a transcription model (Azure is offered but only says it is coming). Every
// choice is written at once and followed by a refresh of the wizard's requirements; the
// step never loads a model itself. Main thread only.
#include "configuration/ASRProviderConfig.h"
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

class SpeechRecognitionStepView : public QWidget {
    Q_OBJECT
public:
    SpeechRecognitionStepView(SetupState &state, SettingsFeature &settings, ModelsFeature &models,
                              VendorEndpoints endpoints = VendorEndpoints::vendors(), QWidget *parent = nullptr);

    ASRProviderType selectedProviderType() const { return m_selectedProviderType; }
    const std::optional<QString> &selectedModelId() const { return m_selectedModelId; }
    const QList<RemoteModelEntry> &availableModels() const { return m_listing->models(); }
    // From the first keystroke until the newest listing ends.
    bool isLoadingModels() const { return m_listing->isListingDue() || m_listing->isLoading(); }
    const std::optional<QString> &modelLoadError() const { return m_listing->error(); }
    const ModelListing &listing() const { return *m_listing; }

    // The user's actions.
    void applyProviderType(ASRProviderType type);
    void pickLocalModel(const QString &id);
    void startDownload(const QString &id);
    void editAPIKey(const QString &key);
    void applyModelChoice(const QString &id);

private:
    void loadCurrentSettings();
    // Lists the OpenAI models for the key (after the typing pause when asked to).
    void loadModels(bool afterPause);
    void saveProvider();
    QCoro::Task<> download(QString id, quint64 choice);
    void redraw();

    SetupState &m_state;
    SettingsFeature &m_settings;
    ModelsFeature &m_models;
    VendorEndpoints m_endpoints;

    ASRProviderType m_selectedProviderType = ASRProviderType::local;
    QString m_apiKey;
    QString m_endpoint;
    QString m_model;
    std::optional<QString> m_keyError;
    std::optional<QString> m_selectedModelId;
    // Counts the user's choices, so a download that ends after another choice activates nothing.
    quint64 m_choices = 0;
    // The models whose download this step started: only their failures are its to show.
    QSet<QString> m_downloadsStarted;

    ModelListing *m_listing = nullptr;
    QComboBox *m_providerPicker = nullptr;
    LocalModelSection *m_local = nullptr;
    RemoteProviderForm *m_openAI = nullptr;
    QLabel *m_azure = nullptr;
    ErrorCaption *m_error = nullptr;
};

} // namespace quillmere
