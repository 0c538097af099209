#pragma once
// The Speech Models pane: the on-device speech engine and the remote speech providers of
// the speech configuration, with their sheets. Main thread only.
#include "configuration/ASRProviderConfig.h"
#include "settings/LocalModelSheet.h"
#include "settings/RemoteProvidersPane.h"
#include "settings/RemoteProviderSheet.h"

namespace quillmere {

// The local engine's label (row name and sheet title), as the wizard names it.
inline QString localSpeechEngineLabel()
{
    return displayName(ASRProviderType::local);
}

class LocalProviderSheet final : public LocalModelSheet {
    Q_OBJECT
public:
    LocalProviderSheet(ModelsFeature &models, std::function<void()> openFolder, std::function<void()> onDone,
                       QWidget *parent = nullptr);
};

class AddRemoteProviderSheet final : public RemoteProviderSheet {
    Q_OBJECT
public:
    AddRemoteProviderSheet(RemoteASRProviderType type, std::function<void(const RemoteASRProvider &)> onAdd,
                           std::function<void()> onCancel, QWidget *parent = nullptr);
};

class EditRemoteProviderSheet final : public RemoteProviderSheet {
    Q_OBJECT
public:
    EditRemoteProviderSheet(const RemoteASRProvider &provider, std::function<void(const RemoteASRProvider &)> onSave,
                            std::function<void()> onDelete, std::function<void()> onCancel, QWidget *parent = nullptr);
};

struct SpeechProviders {
    using Config = ASRProviderConfig;
    using Provider = RemoteASRProvider;
    using Type = RemoteASRProviderType;
    using Active = ActiveASRProvider;
    using LocalSheet = LocalProviderSheet;
    using AddSheet = AddRemoteProviderSheet;
    using EditSheet = EditRemoteProviderSheet;
    static constexpr auto changed = &SettingsFeature::asrConfigChanged;

    static const Config &config(const SettingsFeature &settings) { return settings.asrConfig(); }
    static bool unreadable(const SettingsFeature &settings) { return settings.asrConfigUnreadable(); }
    static void mutate(SettingsFeature &settings, const std::function<void(Config &)> &change)
    {
        settings.mutateASRConfig(change);
    }
    static void setActive(SettingsFeature &settings, const Active &active) { settings.setActiveASRProvider(active); }
    static QList<Type> types() { return allRemoteASRProviderTypes(); }
    // Azure has no speech service yet: offered disabled.
    static bool offered(Type type) { return type != RemoteASRProviderType::azure; }
    static WhisperModelRepository &repository(ModelsFeature &models) { return models.transcription(); }
};

class SpeechModelsSettingsView final : public RemoteProvidersPane<SpeechProviders> {
    Q_OBJECT
public:
    SpeechModelsSettingsView(SettingsFeature &settings, ModelsFeature &models, const Platform &platform,
                             QWidget *parent = nullptr);

protected:
    QString localProviderName() const override { return localSpeechEngineLabel(); }
};

} // namespace quillmere
