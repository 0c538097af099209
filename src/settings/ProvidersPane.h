#pragma once
// What the Speech Models and LLM Models panes share: a header with the title and the "+"
// menu of remote provider types, the list of providers (the on-device one first, then the
// stored remote ones) with activation, editing and deletion, and the presentation of one
// provider sheet and one add sheet at a time. The subclasses reach their configuration and
// build their sheets. Every change goes to the shared stores at once. Main thread only.
#include "settings/LocalModels.h"

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace quillmere {

class ErrorCaption;
class ModelsFeature;
class ProviderRow;
class SettingsFeature;
class StoredKeyStates;
struct Platform;

// The provider whose sheet is presented: the on-device one or a remote one by id.
struct ProviderSelection {
    bool isLocal = true;
    QString remoteId;

    static ProviderSelection local() { return {true, {}}; }
    static ProviderSelection remote(const QString &id) { return {false, id}; }
    // "local", or the remote provider's id.
    QString id() const { return isLocal ? QStringLiteral("local") : remoteId; }
    bool operator==(const ProviderSelection &) const = default;
};

class ProvidersPane : public QWidget {
    Q_OBJECT
public:
    // The header's "+" menu button.
    static constexpr int addButtonWidth = 24;

    ~ProvidersPane() override;

    const std::optional<ProviderSelection> &selectedProvider() const { return m_selectedProvider; }
    // Index into addMenuItems() of the type whose add sheet is presented.
    const std::optional<int> &providerToAdd() const { return m_providerToAdd; }
    bool isSettingUp() const { return m_isSettingUp; }

    // The presented sheets, if any.
    QDialog *providerSheet() const { return m_providerSheet; }
    QDialog *addSheet() const { return m_addSheet; }
    // The row of "local" or of a remote provider id.
    ProviderRow *row(const QString &id) const;
    QToolButton *addMenuButton() const { return m_addButton; }

    void activateLocalProvider();
    void activateRemoteProvider(const QString &id);
    void editProvider(const ProviderSelection &selection);
    void beginAddingProvider(int typeIndex);
    void deleteRemoteProviderFromRow(const QString &id);
    void dismissProviderSheet();
    void dismissAddSheet();

protected:
    struct AddMenuItem {
        QString title;
        bool enabled = true;
    };
    struct RemoteRow {
        QString id;
        QString name;
        QString subtitle;
        bool isConfigured = false;
        bool isActive = false;
    };
    enum class Active { none, local, remote };

    ProvidersPane(SettingsFeature &settings, ModelsFeature &models, const Platform &platform,
                  LocalModelsAccess localModels, QWidget *parent = nullptr);

    // Builds the layout; call at the end of the subclass's constructor. headerExtra sits
    // between the title and the "+" menu (may be null).
    void buildLayout(const QString &title, QWidget *headerExtra);

    virtual QList<AddMenuItem> addMenuItems() const = 0;
    virtual QString localProviderName() const = 0;
    virtual Active activeKind() const = 0;
    virtual void setActiveLocal() = 0;
    virtual void setActiveRemote(const QString &id) = 0;
    virtual QList<RemoteRow> remoteRows() const = 0;
    // The stored configuration could not be read (and is kept aside when next saved).
    virtual bool storedConfigUnreadable() const = 0;
    virtual void removeRemoteProvider(const QString &id) = 0;
    // The sheets, parented to the pane; the edit sheet is null when the id names no
    // stored provider.
    virtual QDialog *buildLocalSheet() = 0;
    virtual QDialog *buildEditSheet(const QString &id) = 0;
    virtual QDialog *buildAddSheet(int typeIndex) = 0;
    // Whether the provider list shows (else the placeholder below the header does).
    virtual bool showsProviders() const { return true; }
    virtual QString placeholderText() const { return {}; }

    // For the subclasses' callbacks: the stores changed, redraw.
    void refresh();
    // The local row says what is on disk now: a model deleted or added meanwhile shows so.
    void showEvent(QShowEvent *event) override;
    // Shows the models folder of the pane's repository in the file manager.
    void openModelsFolder() const;
    // The stored remote provider's row subtitle: type name, " · ", configured or not.
    static QString remoteSubtitle(const QString &typeName, bool isConfigured);
    // The same for a key as the keyring answered so far: "Reading the keyring…" until the
    // read answers, "Keyring unavailable" or "Key not readable" when it could not say.
    QString remoteSubtitle(const QString &typeName, const QString &account, bool configuredWithKey) const;
    // Whether the account's key is stored, as far as the keyring answered (reading starts it).
    bool keyStored(const QString &account) const;
    // The stored keys' states, read off the main thread.
    StoredKeyStates &keys() const { return *m_keys; }

    SettingsFeature &m_settings;
    ModelsFeature &m_models;
    const Platform &m_platform;
    LocalModelsAccess m_localModels;

private:
    QString localSubtitle() const;
    bool hasDownloadedModel() const;
    void present(QPointer<QDialog> &slot, QDialog *sheet);

    std::optional<ProviderSelection> m_selectedProvider;
    std::optional<int> m_providerToAdd;
    bool m_isSettingUp = false;
    QPointer<QDialog> m_providerSheet;
    QPointer<QDialog> m_addSheet;

    QToolButton *m_addButton = nullptr;
    QWidget *m_listArea = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    QLabel *m_emptyHint = nullptr;
    QLabel *m_unreadableNote = nullptr;
    ErrorCaption *m_keyringNote = nullptr;
    StoredKeyStates *m_keys = nullptr;
    QWidget *m_placeholder = nullptr;
    QWidget *m_divider = nullptr;
    ProviderRow *m_localRow = nullptr;
    QList<ProviderRow *> m_remoteRows;
};

} // namespace quillmere
