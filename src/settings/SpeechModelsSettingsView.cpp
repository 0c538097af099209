#include "settings/SpeechModelsSettingsView.h"

#include "configuration/SettingsFeature.h"
#include "models/ModelsFeature.h"
#include "providers/ModelListing.h"


namespace quillmere {

namespace {

// The sheet's frame and fields for a provider of the type.
RemoteProviderSheetSetup sheetSetup(RemoteASRProviderType type, const RemoteASRProvider &values)
{
    RemoteProviderSheetSetup setup;
    setup.typeName = displayName(type);
    const bool openai = type == RemoteASRProviderType::openai;
    setup.height = 400;
    setup.keyPrompt = openai ? QStringLiteral("sk-...") : QStringLiteral("Enter Azure API key");
    setup.showsEndpointAndModel = openai;
    setup.showsLanguage = openai;
    setup.showsAzureFields = !openai;
    if (openai)
        setup.lister = listTranscriptionModels;
    setup.initial = {values.id,    values.name,     {}, values.endpoint, values.model, values.language,
                     values.region, values.deploymentName};
    setup.keychainAccount = values.keychainAccount();
    return setup;
}

RemoteASRProvider providerFrom(const RemoteProviderFields &fields, RemoteASRProviderType type)
{
    return RemoteASRProvider(fields.id, fields.name, type, fields.endpoint, fields.model, fields.language,
                             fields.region, fields.deploymentName);
}

} // namespace

LocalProviderSheet::LocalProviderSheet(ModelsFeature &models, std::function<void()> openFolder,
                                       std::function<void()> onDone, QWidget *parent)
    : LocalModelSheet(localSpeechEngineLabel(), localModelsAccess(models.transcription()), std::move(openFolder),
                      std::move(onDone), parent)
{
}

AddRemoteProviderSheet::AddRemoteProviderSheet(RemoteASRProviderType type,
                                               std::function<void(const RemoteASRProvider &)> onAdd,
                                               std::function<void()> onCancel, QWidget *parent)
    : RemoteProviderSheet(
          // A provider of the type with its defaults: the endpoint to start from.
          addSheetSetup(sheetSetup(type, RemoteASRProvider(newProviderId(), {}, type)), displayName(type),
                        QStringLiteral("e.g., Work OpenAI")),
          [type, onAdd = std::move(onAdd)](const RemoteProviderFields &fields) { onAdd(providerFrom(fields, type)); },
          std::move(onCancel), {}, parent)
{
}

EditRemoteProviderSheet::EditRemoteProviderSheet(const RemoteASRProvider &provider,
                                                 std::function<void(const RemoteASRProvider &)> onSave,
                                                 std::function<void()> onDelete, std::function<void()> onCancel,
                                                 QWidget *parent)
    : RemoteProviderSheet(
          editSheetSetup(sheetSetup(provider.type, provider)),
          [type = provider.type, onSave = std::move(onSave)](const RemoteProviderFields &fields) {
              onSave(providerFrom(fields, type));
          },
          std::move(onCancel), std::move(onDelete), parent)
{
}

SpeechModelsSettingsView::SpeechModelsSettingsView(SettingsFeature &settings, ModelsFeature &models,
                                                   const Platform &platform, QWidget *parent)
    : RemoteProvidersPane(settings, models, platform, parent)
{
    setObjectName(QStringLiteral("speechModelsPane"));
    buildLayout(QStringLiteral("Speech Recognition"), nullptr);
}

} // namespace quillmere
