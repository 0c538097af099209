#pragma once
// What the speech and correction steps share: the provider picker over a box of the on-device
// model section and the remote form, the model listing for a typed key, downloads and the
// choice of an on-device model, and a new remote provider stored key first (off the main
// thread). Traits name the
// picker's provider type (Type, with a `local` entry, rawValue(type) and displayName(type))
// and how the step reaches its repository and configuration: repository (a ModelsFeature
// member), config and mutate (SettingsFeature members). The steps build their own heading and
// say what picking a provider and entering the step write. Main thread only.
#include "configuration/KeychainStore.h"
#include "configuration/SettingsFeature.h"
#include "configuration/StoredKeyStates.h"
#include "models/ModelsFeature.h"
#include "providers/ModelListing.h"
#include "setup/LocalModelSection.h"
#include "setup/ProviderStepParts.h"
#include "setup/RemoteProviderForm.h"
#include "setup/SetupState.h"
#include "setup/VendorEndpoints.h"
#include "ui/FocusRing.h"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QComboBox>
#include <QGroupBox>
#include <QPointer>
#include <QSet>
#include <QUuid>
#include <QWidget>
#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <type_traits>

namespace quillmere {

template <typename Traits>
class ProviderStep : public QWidget {
public:
    using Type = typename Traits::Type;
    using Config = std::remove_cvref_t<std::invoke_result_t<decltype(Traits::config), const SettingsFeature &>>;
    using Provider = typename decltype(Config::remoteProviders)::value_type;
    using ActiveProvider = decltype(Config::activeProvider);
    using Repository = std::remove_reference_t<std::invoke_result_t<decltype(Traits::repository), ModelsFeature &>>;

    Type selectedProviderType() const { return m_selectedProviderType; }
    const QString &apiKey() const { return m_apiKey; }
    const QString &endpoint() const { return m_endpoint; }
    const std::optional<QString> &selectedModelId() const { return m_selectedModelId; }
    const QList<RemoteModelEntry> &availableModels() const { return m_listing->models(); }
    // From the first keystroke until the newest listing ends.
    bool isLoadingModels() const { return m_listing->isListingDue() || m_listing->isLoading(); }
    const std::optional<QString> &modelLoadError() const { return m_listing->error(); }
    const ModelListing &listing() const { return *m_listing; }

    // The user's actions.
    void pickLocalModel(const QString &id)
    {
        Repository &repository = this->repository();
        if (!setup_parts::isDownloaded(repository.models(), id) || repository.downloadState().isDownloading())
            return;
        ++s_choices;
        activateLocalModel(id);
    }
    void startDownload(const QString &id)
    {
        // The repository takes one download at a time: a press it refuses is no new choice, and
        // the running download still decides when it ends.
        if (repository().downloadState().isDownloading())
            return;
        m_downloadsStarted.insert(id);
        const quint64 choice = ++s_choices;
        s_pendingDownload = PendingDownload{id, choice};
        download(id, choice);
    }
    void editAPIKey(const QString &key)
    {
        m_keyTyped = true;
        ++s_choices; // a key typed for a remote provider outweighs a download's end
        m_apiKey = key;
        refreshModels(/*afterPause=*/true);
    }
    void applyModelChoice(const QString &id)
    {
        m_model = id;
        if (id.isEmpty() || m_apiKey.isEmpty() || !showsRemoteForm())
            return;
        ++s_choices;
        saveProvider();
    }

protected:
    // types: the picker's entries, in order; lister: lists the remote form's models.
    ProviderStep(SetupState &state, SettingsFeature &settings, ModelsFeature &models, VendorEndpoints endpoints,
                 QList<Type> types, Type initialType, ModelListing::Lister lister, QWidget *parent)
        : QWidget(parent), m_state(state), m_settings(settings), m_models(models), m_endpoints(std::move(endpoints)),
          m_types(std::move(types)), m_selectedProviderType(initialType)
    {
        m_listing = new ModelListing(std::move(lister), this);
        m_keys = new StoredKeyStates(this);
        s_newest = this;
    }

    // Adds the picker row and the box (the local section, the remote form, then extra if any)
    // to the column; returns the box for finishSetup.
    QGroupBox *addProviderParts(QBoxLayout *column, int boxHeight, const QString &localCaption,
                                const QString &remoteCaption, QWidget *extra = nullptr)
    {
        m_providerPicker = new QComboBox;
        m_providerPicker->setObjectName(QStringLiteral("providerPicker"));
        m_providerPicker->setAccessibleName(QStringLiteral("Provider"));
        for (Type type : m_types)
            m_providerPicker->addItem(displayName(type), rawValue(type));
        column->addWidget(setup_parts::pickerRow(QStringLiteral("Provider"), m_providerPicker, 350), 0,
                          Qt::AlignHCenter);
        QGroupBox *box = setup_parts::providerBox(boxHeight);
        m_local = new LocalModelSection(localCaption);
        m_remote = new RemoteProviderForm(remoteCaption);
        box->layout()->addWidget(m_local);
        box->layout()->addWidget(m_remote);
        if (extra)
            box->layout()->addWidget(extra);
        // Centred between stretches rather than by alignment: the column then asks the box's
        // height for the box's own width, and a wrapped message in it gets all its lines.
        auto *centred = new QHBoxLayout;
        centred->addStretch(1);
        centred->addWidget(box);
        centred->addStretch(1);
        column->addLayout(centred);
        style::setFirstFocus(this, m_providerPicker);
        return box;
    }

    // Connects the parts, reads the settings and draws; call at the end of the subclass's
    // constructor.
    void finishSetup(QGroupBox *box)
    {
        connect(m_providerPicker, &QComboBox::activated, this, [this](int index) {
            const QString raw = m_providerPicker->itemData(index).toString();
            // Only another entry is a change of provider.
            for (Type type : m_types)
                if (rawValue(type) == raw && type != m_selectedProviderType)
                    applyProviderType(type);
        });
        connect(m_local, &LocalModelSection::rowClicked, this, &ProviderStep::pickLocalModel);
        connect(m_local, &LocalModelSection::downloadRequested, this, &ProviderStep::startDownload);
        connect(m_remote, &RemoteProviderForm::apiKeyEdited, this, &ProviderStep::editAPIKey);
        connect(m_remote, &RemoteProviderForm::modelChosen, this, &ProviderStep::applyModelChoice);
        connect(m_listing, &ModelListing::changed, this, [this] { redraw(); });
        connect(m_keys, &StoredKeyStates::changed, this, [this] { redraw(); });
        m_keys->probe(); // says up front when no keyring service runs
        Repository &repository = this->repository();
        connect(&repository, &ModelRepositoryBase::modelsChanged, this, [this] { redraw(); });
        connect(&repository, &ModelRepositoryBase::downloadStateChanged, this, [this] { redraw(); });
        connect(&repository, &ModelRepositoryBase::loadingStateChanged, this, [this] { redraw(); });

        loadCurrentSettings();
        showPendingDownload();
        redraw();
        setup_parts::keepTallestSection(box);
    }

    // A step off the screen (its window closed, hidden or minimised) sends the key nowhere;
    // a listing it halted waits out a new pause once the step is back.
    void showEvent(QShowEvent *event) override
    {
        QWidget::showEvent(event);
        m_listing->resume();
        // The rows say what is on disk now (a model deleted or added meanwhile), and Continue
        // follows them.
        repository().refresh();
        m_state.refreshRequirements();
    }
    void hideEvent(QHideEvent *event) override
    {
        m_listing->halt();
        QWidget::hideEvent(event);
    }

    virtual void applyProviderType(Type type) = 0;
    virtual void loadCurrentSettings() = 0;
    // Whether the shown provider is one the remote form serves.
    virtual bool showsRemoteForm() const = 0;
    // Where the remote form's models are listed and a new provider points.
    virtual QString listingEndpoint() const = 0;
    // A new remote provider of the shown type with the form's endpoint and model.
    virtual Provider newProvider(const QString &id) const = 0;
    // What a new active provider also writes (before the requirements are refreshed).
    virtual void providerActivated() {}
    // Whether the step still shows the on-device models (a download's end chooses its model).
    virtual bool showsLocalProvider() const { return m_selectedProviderType == Type::local; }
    // The step's own parts.
    virtual void redrawOwn() {}
    // What else the step shows while a download it was built over is the choice.
    virtual void showOwnPendingDownload() {}

    // A step rebuilt while the download chosen on an earlier one runs, with no choice since:
    // the on-device models with that one marked and its progress, as the earlier step showed.
    void showPendingDownload()
    {
        if (!s_pendingDownload || s_pendingDownload->choice != s_choices
            || !repository().downloadState().isDownloading())
            return;
        m_selectedProviderType = Type::local;
        m_selectedModelId = s_pendingDownload->id;
        m_downloadsStarted.insert(s_pendingDownload->id);
        showOwnPendingDownload();
    }

    // Lists the models for the key (after the typing pause when asked to); a provider the
    // remote form does not serve lists nothing.
    void refreshModels(bool afterPause)
    {
        const QString key = showsRemoteForm() ? m_apiKey : QString();
        if (afterPause || key.isEmpty()) {
            m_listing->useEndpoint(listingEndpoint());
            m_listing->keyEdited(key);
        } else {
            m_listing->listNow(key, listingEndpoint());
        }
        redraw();
    }

    void redraw()
    {
        m_providerPicker->setCurrentIndex(m_providerPicker->findData(rawValue(m_selectedProviderType)));
        m_local->setVisible(m_selectedProviderType == Type::local);
        m_remote->setVisible(showsRemoteForm());
        m_remote->setEnabled(!m_storingKey);
        m_local->display(repository().loadingState().isLoading(),
                         modelRows(repository(), m_selectedModelId, m_downloadsStarted));
        m_remote->display(isLoadingModels(), availableModels(), m_model, listingEndpoint(), m_listing->failure(),
                          modelLoadError().value_or(QString()));
        const bool noKeyring = m_keys->keyringServiceMissing().value_or(false);
        m_remote->setKeyError(m_keyError.value_or(
            noKeyring ? KeychainError::serviceUnavailable().message()
                            + QStringLiteral(": a stored key cannot be read, and a key typed here cannot be saved")
                      : QString()));
        redrawOwn();
    }

    // Reads the stored provider's key off the main thread and shows it once the keyring
    // answers, unless the user has typed a key by then or chosen anew; a key that cannot be
    // read says why under the key field.
    QCoro::Task<> showStoredKey(QString account)
    {
        QPointer<ProviderStep> self(this);
        const quint64 choice = s_choices;
        // The empty field says it waits for the keyring; a key typed meanwhile wins.
        QLineEdit *field = m_remote->keyField();
        const QString prompt = field->placeholderText();
        field->setPlaceholderText(QStringLiteral("Reading the keyring\u2026"));
        const KeychainLookup lookup = co_await KeychainStore::read(account);
        if (!self)
            co_return;
        field->setPlaceholderText(prompt);
        if (self->m_keyTyped || s_choices != choice)
            co_return;
        if (lookup.outcome == KeychainLookup::Outcome::failed && lookup.error) {
            if (lookup.error->kind() != KeychainError::Kind::serviceUnavailable) // else the probe's note says it
                self->m_keyError = QStringLiteral("The stored key could not be read: ") + lookup.error->message();
            self->redraw();
            co_return;
        }
        self->m_apiKey = lookup.outcome == KeychainLookup::Outcome::found ? lookup.key : QString();
        self->m_remote->setApiKey(self->m_apiKey);
        self->refreshModels(/*afterPause=*/false);
    }

    Repository &repository() const { return (m_models.*Traits::repository)(); }
    const Config &config() const { return (m_settings.*Traits::config)(); }
    void mutate(const std::function<void(Config &)> &change) { (m_settings.*Traits::mutate)(change); }
    void setActive(const ActiveProvider &active)
    {
        mutate([&](Config &config) { config.activeProvider = active; });
    }

    SetupState &m_state;
    SettingsFeature &m_settings;
    ModelsFeature &m_models;
    VendorEndpoints m_endpoints;

    const QList<Type> m_types;
    Type m_selectedProviderType;
    QString m_apiKey;
    QString m_endpoint;
    QString m_model;
    std::optional<QString> m_keyError;
    std::optional<QString> m_selectedModelId;
    // Counts the user's choices on every step of this kind, a rebuilt one's too, so a
    // download that ends after another choice activates nothing.
    static inline quint64 s_choices = 0;
    // The step of this kind built last: the one on screen when the wizard shows it.
    static inline QPointer<ProviderStep> s_newest;
    // The download that is the choice made last (pressed on this step or an earlier one) until it ends.
    struct PendingDownload {
        QString id;
        quint64 choice = 0;
    };
    static inline std::optional<PendingDownload> s_pendingDownload;
    // The models whose download this step started: only their failures are its to show.
    QSet<QString> m_downloadsStarted;

    bool m_keyTyped = false;

    ModelListing *m_listing = nullptr;
    StoredKeyStates *m_keys = nullptr;
    QComboBox *m_providerPicker = nullptr;
    LocalModelSection *m_local = nullptr;
    RemoteProviderForm *m_remote = nullptr;

    // Makes the downloaded model the step's choice: selected, the local provider active.
    void activateLocalModel(const QString &id)
    {
        m_selectedModelId = id;
        storeLocalChoice(repository(), m_settings, id);
        providerActivated();
        m_state.refreshRequirements();
        redraw();
    }

private:
    // The stored part of choosing a downloaded model: selected, the local provider active,
    // and what a chosen provider writes besides (Traits::providerChosen, when it has one).
    static void storeLocalChoice(Repository &repository, SettingsFeature &settings, const QString &id)
    {
        repository.selectModel(id);
        (settings.*Traits::mutate)([](Config &config) { config.activeProvider = ActiveProvider::local(); });
        if constexpr (requires { Traits::providerChosen(settings); })
            Traits::providerChosen(settings);
    }

    QCoro::Task<> download(QString id, quint64 choice)
    {
        QPointer<ProviderStep> self(this);
        // The step may be gone when the download ends (the user went on or back); these are not.
        Repository &repository = this->repository();
        SettingsFeature &settings = m_settings;
        QPointer<SetupState> state(&m_state);
        bool succeeded = true;
        try {
            auto downloading = repository.download(id);
            co_await downloading;
        } catch (const std::exception &) {
            succeeded = false;
        }
        if (s_pendingDownload && s_pendingDownload->choice == choice)
            s_pendingDownload.reset();
        if (!succeeded)
            co_return; // the row shows its download button again; nothing is chosen
        if (s_choices != choice)
            co_return; // another choice since, on this step or a rebuilt one
        if (self) {
            // Only while the user still waits for it on this step does it make the model the choice.
            if (self->showsLocalProvider())
                self->activateLocalModel(id);
            co_return;
        }
        // The step is gone: its download still makes the model the stored choice, and a
        // rebuilt step, with no choice of its own since, shows it.
        storeLocalChoice(repository, settings, id);
        if (state)
            state->refreshRequirements();
        if (ProviderStep *shown = s_newest.data()) {
            shown->loadCurrentSettings();
            shown->redraw();
        }
    }

    // A new provider of the shown type replaces the step's earlier ones of that type and
    // becomes active; the key first, off the main thread (the form waits meanwhile): when it
    // cannot be stored, the configuration stays and the form keeps what was typed.
    void saveProvider()
    {
        const Provider provider = newProvider(QUuid::createUuid().toString(QUuid::WithoutBraces));
        const QString label = apiKeyItemLabel(displayName(provider.type), provider.name);
        const quint64 save = ++m_saves;
        m_keyError.reset();
        m_storingKey = true;
        redraw();
        [](QPointer<ProviderStep> self, Provider provider, QString key, QString label, quint64 save) -> QCoro::Task<> {
            auto writing = KeychainStore::write(key, provider.keychainAccount(), label);
            const std::optional<KeychainError> failure = co_await writing;
            if (!self || self->m_saves != save) // gone, or a newer choice stores its own
                co_return;
            self->m_storingKey = false;
            if (failure) {
                self->m_keyError = QStringLiteral("The API key could not be stored: ") + failure->message();
                self->redraw();
                co_return;
            }
            self->keyStored(provider, !key.isEmpty());
        }(QPointer<ProviderStep>(this), provider, m_apiKey, label, save);
    }

    void keyStored(const Provider &provider, bool stored)
    {
        m_state.noteStoredKey(provider.keychainAccount(), stored);
        const QList<Provider> before = config().remoteProviders;
        for (const Provider &old : before) {
            if (old.type == provider.type)
                mutate([&](Config &config) { config.removeRemoteProvider(old.id); });
        }
        mutate([&](Config &config) { config.remoteProviders.append(provider); });
        setActive(ActiveProvider::remote(provider.id));
        providerActivated();
        m_state.refreshRequirements();
        redraw();
    }

    quint64 m_saves = 0;
    bool m_storingKey = false;
};

} // namespace quillmere
