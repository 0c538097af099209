#pragma once
// The Speech Models pane: the on-device speech engine and the remote speech providers of
// the speech configuration, with their sheets. Main thread only.
#include "configuration/ASRProviderConfig.h"
#include "settings/LocalModelSheet.h"
#include "settings/ProvidersPane.h"
#include "settings/RemoteProviderSheet.h"

namespace quillmere {

// The local engine's label (row name and sheet title).
inline const QString localSpeechEngineLabel = QStringLiteral("Local (Whisper)");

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

class SpeechModelsSettingsView final : public ProvidersPane {
    Q_OBJECT
public:
    SpeechModelsSettingsView(SettingsFeature &settings, ModelsFeature &models, const Platform &platform,
                             QWidget *parent = nullptr);

    // The add menu's types, in menu order.
    static QList<RemoteASRProviderType> addableTypes() { return allRemoteASRProviderTypes(); }

    void addRemoteProvider(const RemoteASRProvider &provider);
    void updateRemoteProvider(const RemoteASRProvider &provider);
    void deleteRemoteProvider(const QString &id);

protected:
    QList<AddMenuItem> addMenuItems() const override;
    QString localProviderName() const override { return localSpeechEngineLabel; }
    Active activeKind() const override;
    void setActiveLocal() override;
    void setActiveRemote(const QString &id) override;
    QList<RemoteRow> remoteRows() const override;
    void removeRemoteProvider(const QString &id) override;
    QDialog *buildLocalSheet() override;
    QDialog *buildEditSheet(const QString &id) override;
    QDialog *buildAddSheet(int typeIndex) override;
};

} // namespace quillmere
