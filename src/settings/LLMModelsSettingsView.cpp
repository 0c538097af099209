#include "settings/LLMModelsSettingsView.h"

#include "configuration/SettingsFeature.h"
#include "models/ModelsFeature.h"
#include "providers/ModelListing.h"
#include "ui/Style.h"
#include "ui/SwitchControl.h"

#include <QHBoxLayout>
#include <QLabel>

#include <memory>

namespace quillmere {

namespace {

RemoteProviderSheetSetup sheetSetup(const RemoteLLMProvider &values)
{
    RemoteProviderSheetSetup setup;
    setup.typeName = displayName(values.type);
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
        refreshIdleNote();
    });
    connect(&m_settings, &SettingsFeature::llmConfigChanged, this, &LLMModelsSettingsView::refreshIdleNote);

    // Beside the switch: a switch that is on with no provider chosen corrects nothing.
    auto *switchArea = new QWidget;
    auto *switchRow = new QHBoxLayout(switchArea);
    switchRow->setContentsMargins(0, 0, 0, 0);
    m_idleNote = style::label(QStringLiteral("Correction will not run until a provider is chosen"),
                              style::TextStyle::caption, style::Color::orange);
    m_idleNote->setObjectName(QStringLiteral("correctionIdleNote"));
    m_idleNote->setWordWrap(true);
    m_idleNote->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    switchRow->addWidget(m_idleNote, 1);
    switchRow->addWidget(m_switch);
    buildLayout(QStringLiteral("LLM Text Correction"), switchArea);
    refreshIdleNote();
}

bool LLMModelsSettingsView::correctionIdle() const
{
    return m_settings.correctionEnabled() && m_settings.llmConfig().activeProvider.isNone();
}

void LLMModelsSettingsView::refreshIdleNote()
{
    m_idleNote->setVisible(correctionIdle());
}

bool LLMModelsSettingsView::showsProviders() const
{
    return m_settings.correctionEnabled();
}

} // namespace quillmere
