#pragma once
// The LLM Models pane: the correction switch, the on-device correction model and the
// remote correction providers of the correction configuration, with their sheets.
// Main thread only.
#include "configuration/LLMProviderConfig.h"
#include "settings/LocalModelSheet.h"
#include "settings/RemoteProvidersPane.h"
#include "settings/RemoteProviderSheet.h"

class QLabel;

namespace quillmere {

class SwitchControl;

// The on-device correction provider's label (row name and sheet title).
inline QString localCorrectionLabel()
{
    return localLLMProviderTitle();
}

class LocalLLMProviderSheet final : public LocalModelSheet {
    Q_OBJECT
public:
    LocalLLMProviderSheet(ModelsFeature &models, std::function<void()> openFolder, std::function<void()> onDone,
                          QWidget *parent = nullptr);
};

class AddRemoteLLMProviderSheet final : public RemoteProviderSheet {
    Q_OBJECT
public:
    AddRemoteLLMProviderSheet(RemoteLLMProviderType type, std::function<void(const RemoteLLMProvider &)> onAdd,
                              std::function<void()> onCancel, QWidget *parent = nullptr);
};

class EditRemoteLLMProviderSheet final : public RemoteProviderSheet {
    Q_OBJECT
public:
    EditRemoteLLMProviderSheet(const RemoteLLMProvider &provider, std::function<void(const RemoteLLMProvider &)> onSave,
                               std::function<void()> onDelete, std::function<void()> onCancel,
                               QWidget *parent = nullptr);
};

struct CorrectionProviders {
    using Config = LLMProviderConfig;
    using Provider = RemoteLLMProvider;
    using Type = RemoteLLMProviderType;
    using Active = ActiveLLMProvider;
    using LocalSheet = LocalLLMProviderSheet;
    using AddSheet = AddRemoteLLMProviderSheet;
    using EditSheet = EditRemoteLLMProviderSheet;
    static constexpr auto changed = &SettingsFeature::llmConfigChanged;

    static const Config &config(const SettingsFeature &settings) { return settings.llmConfig(); }
    static bool unreadable(const SettingsFeature &settings) { return settings.llmConfigUnreadable(); }
    static void mutate(SettingsFeature &settings, const std::function<void(Config &)> &change)
    {
        settings.mutateLLMConfig(change);
    }
    static void setActive(SettingsFeature &settings, const Active &active)
    {
        settings.mutateLLMConfig([&](Config &config) { config.activeProvider = active; });
    }
    static QList<Type> types() { return allRemoteLLMProviderTypes(); }
    static bool offered(Type) { return true; }
    static LLMModelRepository &repository(ModelsFeature &models) { return models.correction(); }
};

class LLMModelsSettingsView final : public RemoteProvidersPane<CorrectionProviders> {
    Q_OBJECT
public:
    LLMModelsSettingsView(SettingsFeature &settings, ModelsFeature &models, const Platform &platform,
                          QWidget *parent = nullptr);

    SwitchControl *correctionSwitch() const { return m_switch; }
    // Correction is on but no provider is chosen: the note beside the switch says it will
    // not run.
    bool correctionIdle() const;

protected:
    QString localProviderName() const override { return localCorrectionLabel(); }
    bool showsProviders() const override;
    QString placeholderText() const override { return QStringLiteral("Enable LLM correction to configure providers"); }

private:
    void refreshIdleNote();

    SwitchControl *m_switch = nullptr;
    QLabel *m_idleNote = nullptr;
};

} // namespace quillmere
