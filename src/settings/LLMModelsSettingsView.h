#pragma once
// The LLM Models pane: the correction switch, the on-device correction model and the
// remote correction providers of the correction configuration, with their sheets.
// Main thread only.
#include "configuration/LLMProviderConfig.h"
#include "settings/LocalModelSheet.h"
#include "settings/ProvidersPane.h"
#include "settings/RemoteProviderSheet.h"

namespace quillmere {

class SwitchControl;

// The on-device correction provider's label (row name and sheet title).
inline const QString localCorrectionLabel = QStringLiteral("Local (on-device)");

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

// The models of the provider's account through the vendor's chat client.
QCoro::Task<QList<RemoteModelEntry>> listChatModels(RemoteLLMProviderType type, QString apiKey, QString endpoint);

class LLMModelsSettingsView final : public ProvidersPane {
    Q_OBJECT
public:
    LLMModelsSettingsView(SettingsFeature &settings, ModelsFeature &models, const Platform &platform,
                          QWidget *parent = nullptr);

    static QList<RemoteLLMProviderType> addableTypes() { return allRemoteLLMProviderTypes(); }
    SwitchControl *correctionSwitch() const { return m_switch; }

    void addRemoteProvider(const RemoteLLMProvider &provider);
    void updateRemoteProvider(const RemoteLLMProvider &provider);
    void deleteRemoteProvider(const QString &id);

protected:
    QList<AddMenuItem> addMenuItems() const override;
    QString localProviderName() const override { return localCorrectionLabel; }
    Active activeKind() const override;
    void setActiveLocal() override;
    void setActiveRemote(const QString &id) override;
    QList<RemoteRow> remoteRows() const override;
    void removeRemoteProvider(const QString &id) override;
    QDialog *buildLocalSheet() override;
    QDialog *buildEditSheet(const QString &id) override;
    QDialog *buildAddSheet(int typeIndex) override;
    bool showsProviders() const override;
    QString placeholderText() const override { return QStringLiteral("Enable LLM correction to configure providers"); }

private:
    SwitchControl *m_switch = nullptr;
};

} // namespace quillmere
