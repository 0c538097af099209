#include "settings/LLMModelsSettingsView.h"

#include "configuration/SettingsFeature.h"
#include "models/ModelsFeature.h"
#include "providers/ModelListing.h"
#include "ui/SwitchControl.h"


#include <memory>

namespace quillmere {

namespace {

RemoteProviderSheetSetup sheetSetup(const RemoteLLMProvider &values)
{
    RemoteProviderSheetSetup setup;
    setup.height = 380;
    setup.keyPrompt = values.type == RemoteLLMProviderType::anthropic ? QStringLiteral("sk-ant-...")
                                                                       : QStringLiteral("sk-...");
    setup.lister = [type = values.type](QString apiKey, QString endpoint) {
        return listChatModels(type, std::move(apiKey), std::move(endpoint));
    };
    setup.initial = {values.id, values.name, {}, values.endpoint, values.model, {}, {}, {}};
    setup.keychainAccount = values.keychainAccount();
    return setup;
}

RemoteLLMProvider providerFrom(const RemoteProviderFields &fields, RemoteLLMProviderType type)
{
    return RemoteLLMProvider{fields.id, fields.name, type, fields.endpoint, fields.model};
}

} // namespace

LocalLLMProviderSheet::LocalLLMProviderSheet(ModelsFeature &models, std::function<void()> openFolder,
                                             std::function<void()> onDone, QWidget *parent)
    : LocalModelSheet(localCorrectionLabel(), localModelsAccess(models.correction()), std::move(openFolder),
                      std::move(onDone), parent)
{
}

AddRemoteLLMProviderSheet::AddRemoteLLMProviderSheet(RemoteLLMProviderType type,
                                                     std::function<void(const RemoteLLMProvider &)> onAdd,
                                                     std::function<void()> onCancel, QWidget *parent)
    : RemoteProviderSheet(
          addSheetSetup(sheetSetup(RemoteLLMProvider{newProviderId(), {}, type, RemoteLLMProvider::defaultEndpoint(type), {}}),
                        displayName(type), QStringLiteral("e.g., My ") + displayName(type)),
          [type, onAdd = std::move(onAdd)](const RemoteProviderFields &fields) { onAdd(providerFrom(fields, type)); },
          std::move(onCancel), {}, parent)
{
}

EditRemoteLLMProviderSheet::EditRemoteLLMProviderSheet(const RemoteLLMProvider &provider,
                                                       std::function<void(const RemoteLLMProvider &)> onSave,
                                                       std::function<void()> onDelete, std::function<void()> onCancel,
                                                       QWidget *parent)
    : RemoteProviderSheet(
          editSheetSetup(sheetSetup(provider)),
          [type = provider.type, onSave = std::move(onSave)](const RemoteProviderFields &fields) {
              onSave(providerFrom(fields, type));
          },
          std::move(onCancel), std::move(onDelete), parent)
{
}

LLMModelsSettingsView::LLMModelsSettingsView(SettingsFeature &settings, ModelsFeature &models, const Platform &platform,
                                             QWidget *parent)
    : RemoteProvidersPane(settings, models, platform, parent)
{
    setObjectName(QStringLiteral("llmModelsPane"));
    m_switch = new SwitchControl(QStringLiteral("Enable"));
    m_switch->setObjectName(QStringLiteral("correctionSwitch"));
    m_switch->setChecked(m_settings.correctionEnabled());
    connect(m_switch, &QAbstractButton::toggled, this, [this](bool on) { m_settings.setCorrectionEnabled(on); });
    connect(&m_settings, &SettingsFeature::correctionEnabledChanged, this, [this] {
        const QSignalBlocker quiet(m_switch);
        m_switch->setChecked(m_settings.correctionEnabled());
        refresh();
    });
    buildLayout(QStringLiteral("LLM Text Correction"), m_switch);
}

bool LLMModelsSettingsView::showsProviders() const
{
    return m_settings.correctionEnabled();
}

} // namespace quillmere
