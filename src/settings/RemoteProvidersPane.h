#pragma once
// The half of a models pane that depends on its configuration type: the stored remote
// providers as rows, activation, and the sheets that add, edit and delete them. Traits
// name the configuration's types and how the settings store reaches it:
//   Config, Provider, Type, Active, LocalSheet, AddSheet, EditSheet;
//   config(settings), mutate(settings, change), setActive(settings, active),
//   types(), offered(type), repository(models), changed (the settings signal).
#include "configuration/SettingsFeature.h"
#include "models/ModelsFeature.h"
#include "configuration/StoredKeyStates.h"
#include "settings/ProvidersPane.h"

namespace quillmere {

template <typename Traits>
class RemoteProvidersPane : public ProvidersPane {
public:
    using Provider = typename Traits::Provider;
    using Type = typename Traits::Type;
    using ActiveProvider = typename Traits::Active;

    // The add menu's types, in menu order.
    static QList<Type> addableTypes() { return Traits::types(); }

    // The add sheet's onAdd: appended last, not made active.
    void addRemoteProvider(const Provider &provider)
    {
        keys().forget(provider.keychainAccount());
        Traits::mutate(m_settings, [&](typename Traits::Config &config) { config.remoteProviders.append(provider); });
        dismissAddSheet();
    }
    // The edit sheet's onSave.
    void updateRemoteProvider(const Provider &provider)
    {
        keys().forget(provider.keychainAccount());
        Traits::mutate(m_settings, [&](typename Traits::Config &config) { config.updateRemoteProvider(provider); });
        dismissProviderSheet();
    }
    // The edit sheet's onDelete.
    void deleteRemoteProvider(const QString &id)
    {
        removeRemoteProvider(id);
        dismissProviderSheet();
    }

protected:
    RemoteProvidersPane(SettingsFeature &settings, ModelsFeature &models, const Platform &platform, QWidget *parent)
        : ProvidersPane(settings, models, platform, localModelsAccess(Traits::repository(models)), parent)
    {
        connect(&m_settings, Traits::changed, this, [this] { refresh(); });
    }

    QList<AddMenuItem> addMenuItems() const override
    {
        QList<AddMenuItem> items;
        for (const Type type : addableTypes())
            items.append({displayName(type), Traits::offered(type)});
        return items;
    }
    Active activeKind() const override
    {
        const ActiveProvider &active = Traits::config(m_settings).activeProvider;
        return active.isLocal() ? Active::local : active.isRemote() ? Active::remote : Active::none;
    }
    bool storedConfigUnreadable() const override { return Traits::unreadable(m_settings); }
    void setActiveLocal() override { Traits::setActive(m_settings, ActiveProvider::local()); }
    void setActiveRemote(const QString &id) override { Traits::setActive(m_settings, ActiveProvider::remote(id)); }
    QList<RemoteRow> remoteRows() const override
    {
        const auto &config = Traits::config(m_settings);
        QList<RemoteRow> rows;
        for (const Provider &provider : config.remoteProviders) {
            const QString account = provider.keychainAccount();
            const bool configured = provider.isConfigured(keyStored(account));
            rows.append({provider.id, provider.name,
                         remoteSubtitle(displayName(provider.type), account, provider.isConfigured(true)), configured,
                         config.activeProvider == ActiveProvider::remote(provider.id)});
        }
        return rows;
    }
    void removeRemoteProvider(const QString &id) override
    {
        Traits::mutate(m_settings, [&](typename Traits::Config &config) { config.removeRemoteProvider(id); });
    }
    QDialog *buildLocalSheet() override
    {
        return new typename Traits::LocalSheet(
            m_models, [this] { openModelsFolder(); }, [this] { dismissProviderSheet(); }, this);
    }
    QDialog *buildEditSheet(const QString &id) override
    {
        const std::optional<Provider> provider = Traits::config(m_settings).remoteProvider(id);
        if (!provider)
            return nullptr;
        return new typename Traits::EditSheet(
            *provider, [this](const Provider &edited) { updateRemoteProvider(edited); },
            [this, id] { deleteRemoteProvider(id); }, [this] { dismissProviderSheet(); }, this);
    }
    QDialog *buildAddSheet(int typeIndex) override
    {
        return new typename Traits::AddSheet(
            addableTypes().value(typeIndex), [this](const Provider &provider) { addRemoteProvider(provider); },
            [this] { dismissAddSheet(); }, this);
    }
};

} // namespace quillmere
