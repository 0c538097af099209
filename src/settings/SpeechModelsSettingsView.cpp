#include "settings/SpeechModelsSettingsView.h"

#include "configuration/KeychainStore.h"
#include "configuration/SettingsFeature.h"
#include "models/ModelsFeature.h"
#include "providers/OpenAIASRService.h"
#include "settings/ProviderTypeNames.h"

#include <QUuid>

namespace quillmere {

namespace {

QCoro::Task<QList<RemoteModelEntry>> listTranscriptionModels(QString apiKey, QString endpoint)
{
    auto fetch = OpenAIASRService::fetchModels(std::move(apiKey), std::move(endpoint));
    const QList<ASRModelInfo> models = co_await fetch;
    QList<RemoteModelEntry> entries;
    for (const ASRModelInfo &model : models)
        entries.append({model.id, model.displayName});
    co_return entries;
}

// The sheet's frame and fields for a provider of the type.
RemoteProviderSheetSetup sheetSetup(RemoteASRProviderType type, const RemoteASRProvider &values)
{
    RemoteProviderSheetSetup setup;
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
    : LocalModelSheet(localSpeechEngineLabel, localModelsAccess(models.transcription()), std::move(openFolder),
                      std::move(onDone), parent)
{
}

AddRemoteProviderSheet::AddRemoteProviderSheet(RemoteASRProviderType type,
                                               std::function<void(const RemoteASRProvider &)> onAdd,
                                               std::function<void()> onCancel, QWidget *parent)
    : RemoteProviderSheet(
          [type] {
              // A provider of the type with its defaults: the endpoint to start from.
              const RemoteASRProvider fresh(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), {}, type);
              RemoteProviderSheetSetup setup = sheetSetup(type, fresh);
              setup.title = QStringLiteral("Add ") + displayName(type) + QStringLiteral(" Provider");
              setup.namePrompt = QStringLiteral("e.g., Work OpenAI");
              return setup;
          }(),
          [type, onAdd = std::move(onAdd)](const RemoteProviderFields &fields) { onAdd(providerFrom(fields, type)); },
          std::move(onCancel), {}, parent)
{
}

EditRemoteProviderSheet::EditRemoteProviderSheet(const RemoteASRProvider &provider,
                                                 std::function<void(const RemoteASRProvider &)> onSave,
                                                 std::function<void()> onDelete, std::function<void()> onCancel,
                                                 QWidget *parent)
    : RemoteProviderSheet(
          [&provider] {
              RemoteProviderSheetSetup setup = sheetSetup(provider.type, provider);
              setup.mode = RemoteProviderSheetSetup::Mode::edit;
              setup.title = QStringLiteral("Edit ") + provider.name;
              setup.initial.apiKey = KeychainStore::load(provider.keychainAccount()).value_or(QString());
              return setup;
          }(),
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
