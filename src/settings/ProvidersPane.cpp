/*
 * Shows one local provider and a varying number of remote ones, and turns row clicks into
 * activation, editing or deletion. buildLayout makes the fixed widgets once; from then on refresh
 * writes the row states, run by the key states, the repository's signals and the pane's own
 * actions. m_isSettingUp ties these together: while the local model loads it disables the rows and
 * blocks another activation. The edit and add sheets sit in two QPointer slots, each holding at
 * most one current dialog.
 */
#include "settings/ProvidersPane.h"

#include "configuration/KeychainStore.h"
#include "configuration/StoredKeyStates.h"
#include "ui/ErrorCaption.h"

#include "models/ModelsFeature.h"
#include "platform/Desktop.h"
#include "platform/Platform.h"
#include "settings/ProviderRow.h"
#include "ui/Style.h"
#include "ui/SymbolButton.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace quillmere {

namespace {

// Puts the keyring error's own message in front, so this note and the error use the same words.
QString keyringMissingText()
{
    return KeychainError::serviceUnavailable().message()
           + QStringLiteral(": stored API keys can be neither read nor saved until one runs.");
}

} // namespace

ProvidersPane::ProvidersPane(SettingsFeature &settings, ModelsFeature &models, const Platform &platform,
                             LocalModelsAccess localModels, QWidget *parent)
    : QWidget(parent), m_settings(settings), m_models(models), m_platform(platform), m_localModels(std::move(localModels))
{
    m_keys = new StoredKeyStates(this);
    // Connected before the probe, so its answer cannot be missed. A change that arrives before
    // buildLayout has run does nothing, because refresh returns while there is no local row.
    connect(m_keys, &StoredKeyStates::changed, this, [this] { refresh(); });
    m_keys->probe(); // says up front when no keyring service runs
}

ProvidersPane::~ProvidersPane()
{
    // The sheets go first, while the pane's members still exist. A QPointer is null once its
    // dialog is gone, and deleting null does nothing.
    delete m_providerSheet.data();
    delete m_addSheet.data();
}

void ProvidersPane::buildLayout(const QString &title, QWidget *headerExtra)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(style::defaultMargin, style::defaultMargin, style::defaultMargin, style::defaultMargin);
    header->setSpacing(8); // the platform's default spacing: the switch and the "+" do not touch
    QLabel *titleLabel = style::label(title, style::TextStyle::headline);
    titleLabel->setObjectName(QStringLiteral("paneTitle"));
    header->addWidget(titleLabel);
    header->addStretch(1);
    if (headerExtra)
        header->addWidget(headerExtra);

    m_addButton = new QToolButton;
    m_addButton->setObjectName(QStringLiteral("addProvider"));
    m_addButton->setIcon(style::symbolIcon(QStringLiteral("plus"), palette().color(QPalette::WindowText)));
    m_addButton->setIconSize(QSize(16, 16));
    m_addButton->setFixedWidth(addButtonWidth);
    m_addButton->setAutoRaise(true);
    // The button has no action of its own; a press opens the menu at once. The style sheet below
    // hides the arrow that Qt draws for a menu button.
    m_addButton->setPopupMode(QToolButton::InstantPopup);
    m_addButton->setToolTip(QStringLiteral("Add a provider"));
    m_addButton->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    auto *menu = new QMenu(m_addButton);
    const QList<AddMenuItem> items = addMenuItems();
    for (int i = 0; i < items.size(); ++i) {
        QAction *action = menu->addAction(items[i].title);
        action->setEnabled(items[i].enabled);
        // The position in addMenuItems is the type index that beginAddingProvider passes to
        // buildAddSheet, so the order of that list carries meaning.
        connect(action, &QAction::triggered, this, [this, i] { beginAddingProvider(i); });
    }
    m_addButton->setMenu(menu);
    header->addWidget(m_addButton);
    layout->addLayout(header);

    m_divider = style::divider();
    layout->addWidget(m_divider);

    auto *scroll = new QScrollArea;
    scroll->setFocusPolicy(Qt::NoFocus); // a holder: no Tab stop of its own, its controls take the focus
    scroll->setObjectName(QStringLiteral("providerList"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    m_listArea = scroll;
    auto *listHost = new QWidget;
    auto *listLayout = new QVBoxLayout(listHost);
    listLayout->setContentsMargins(style::defaultMargin, 10, style::defaultMargin, 10);
    auto *box = new QFrame;
    box->setObjectName(QStringLiteral("providerBox"));
    box->setStyleSheet(QStringLiteral("QFrame#providerBox { background: palette(base); border-radius: 8px; }"));
    m_rowsLayout = new QVBoxLayout(box);
    m_rowsLayout->setContentsMargins(4, 6, 4, 6);
    m_rowsLayout->setSpacing(2);
    listLayout->addWidget(box);
    listLayout->addStretch(1);
    scroll->setWidget(listHost);
    // The list and the placeholder further down both have stretch 1. refresh shows only one of
    // them, which then fills the pane.
    layout->addWidget(scroll, 1);

    // The local row takes index 0 of the layout, and refresh inserts remote rows from index 1, so
    // the hint and the notes added after it stay below them. The empty last callback leaves this
    // row without a delete button.
    m_localRow = new ProviderRow(QStringLiteral("providerRow:local"), [this] { activateLocalProvider(); },
                                 [this] { editProvider(ProviderSelection::local()); }, {});
    m_rowsLayout->addWidget(m_localRow);
    m_emptyHint = style::label(QStringLiteral("No remote providers configured.\nClick + to add one."),
                               style::TextStyle::caption, style::Color::secondary);
    m_emptyHint->setObjectName(QStringLiteral("emptyHint"));
    m_emptyHint->setAlignment(Qt::AlignCenter);
    m_emptyHint->setContentsMargins(0, 8, 0, 8);
    m_rowsLayout->addWidget(m_emptyHint);
    m_unreadableNote = style::label(QStringLiteral("The stored provider configuration could not be read.\n"
                                                   "It is kept aside when the configuration is next saved."),
                                    style::TextStyle::caption, style::Color::secondary);
    m_unreadableNote->setObjectName(QStringLiteral("unreadableNote"));
    m_unreadableNote->setAlignment(Qt::AlignCenter);
    m_unreadableNote->setWordWrap(true);
    m_unreadableNote->setContentsMargins(0, 0, 0, 8);
    m_rowsLayout->addWidget(m_unreadableNote);
    m_keyringNote = new ErrorCaption(QStringLiteral("keyringNote"));
    m_keyringNote->setAlignment(Qt::AlignCenter);
    m_keyringNote->setContentsMargins(0, 0, 0, 8);
    m_rowsLayout->addWidget(m_keyringNote);

    m_placeholder = new QWidget;
    auto *placeholderLayout = new QVBoxLayout(m_placeholder);
    placeholderLayout->addStretch(1);
    QLabel *placeholderLabel = style::label(placeholderText(), style::TextStyle::body, style::Color::secondary);
    placeholderLabel->setObjectName(QStringLiteral("placeholder"));
    placeholderLabel->setAlignment(Qt::AlignCenter);
    placeholderLayout->addWidget(placeholderLabel);
    placeholderLayout->addStretch(1);
    layout->addWidget(m_placeholder, 1);

    // Connected only after all widgets exist, since refresh touches each of them. The call at the
    // end gives the first content.
    ModelRepositoryBase *repository = m_localModels.repository;
    connect(repository, &ModelRepositoryBase::modelsChanged, this, &ProvidersPane::refresh);
    connect(repository, &ModelRepositoryBase::loadingStateChanged, this, &ProvidersPane::refresh);
    refresh();
}

void ProvidersPane::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // An empty std::function throws when called, so the look at the disk is skipped when none was
    // given.
    if (m_localModels.lookAtDisk)
        m_localModels.lookAtDisk();
}

ProviderRow *ProvidersPane::row(const QString &id) const
{
    if (id == QLatin1String("local"))
        return m_localRow;
    // Remote rows carry their id only in the object name, so the lookup compares names with the
    // prefix that refresh gives them. An unknown id ends in null.
    for (ProviderRow *r : m_remoteRows) {
        if (r->objectName() == QStringLiteral("providerRow:") + id)
            return r;
    }
    return nullptr;
}

QString ProvidersPane::remoteSubtitle(const QString &typeName, bool isConfigured)
{
    return typeName + QStringLiteral(" \u00B7 ")
           + (isConfigured ? QStringLiteral("Configured") : QStringLiteral("Not configured"));
}

QString ProvidersPane::remoteSubtitle(const QString &typeName, const QString &account, bool configuredWithKey) const
{
    const QString dot = QStringLiteral(" \u00B7 ");
    // The key's state comes before the configuration: configuredWithKey counts only once the key
    // is found. An absent key gives, for example, "OpenAI · Not configured", even when
    // configuredWithKey is true.
    switch (m_keys->state(account)) {
    case StoredKeyStates::State::reading: return typeName + dot + QStringLiteral("Reading the keyring\u2026");
    case StoredKeyStates::State::unreadable:
        return typeName + dot
               + (m_keys->keyringServiceMissing().value_or(false) ? QStringLiteral("Keyring unavailable")
                                                                   : QStringLiteral("Key not readable"));
    case StoredKeyStates::State::found: return remoteSubtitle(typeName, configuredWithKey);
    case StoredKeyStates::State::absent: break;
    }
    return remoteSubtitle(typeName, false);
}

bool ProvidersPane::keyStored(const QString &account) const
{
    // A key still being read or not readable counts as not stored.
    return m_keys->state(account) == StoredKeyStates::State::found;
}

QString ProvidersPane::localSubtitle() const
{
    // Checked first, so the loading text wins over the model's name while the local provider is
    // set up.
    if (m_isSettingUp && activeKind() == Active::local)
        return QStringLiteral("Loading model...");
    const QList<LocalModelEntry> entries = m_localModels.models();
    for (const LocalModelEntry &entry : entries) {
        if (!entry.isActive)
            continue;
        // The active model that failed to load is named with what went wrong, not as in use.
        if (m_localModels.repository->loadingState().isFailed())
            return entry.name + QStringLiteral(" \u00b7 could not be loaded");
        return entry.name;
    }
    // Reached only when no model is active. One downloaded model is enough for the first text.
    return hasDownloadedModel() ? QStringLiteral("Model downloaded") : QStringLiteral("No model downloaded");
}

bool ProvidersPane::hasDownloadedModel() const
{
    const QList<LocalModelEntry> entries = m_localModels.models();
    return std::any_of(entries.begin(), entries.end(), [](const LocalModelEntry &e) { return e.isDownloaded; });
}

void ProvidersPane::refresh()
{
    // Signals can arrive before buildLayout has made the widgets; the local row stands for all of
    // them.
    if (!m_localRow)
        return;
    const bool shows = showsProviders();
    m_divider->setVisible(shows);
    m_listArea->setVisible(shows);
    m_placeholder->setVisible(!shows);

    const Active active = activeKind();
    ProviderRowState local;
    local.name = localProviderName();
    local.subtitle = localSubtitle();
    local.isActive = active == Active::local;
    // Any downloaded model makes the local provider selectable, even when none is active yet.
    local.isConfigured = hasDownloadedModel();
    // The spinner needs both conditions, while the disabled flag below follows m_isSettingUp
    // alone, as it does in the remote rows.
    local.isLoading = m_isSettingUp && active == Active::local;
    local.isDisabled = m_isSettingUp;
    m_localRow->setState(local);

    // Rows are kept while their provider stays, so an open question survives a redraw.
    const QList<RemoteRow> remotes = remoteRows();
    // Collects the rows in the new order. Whatever is in m_remoteRows but not in here after the
    // loop belongs to a provider that is gone.
    QList<ProviderRow *> kept;
    for (int i = 0; i < remotes.size(); ++i) {
        const RemoteRow &remote = remotes[i];
        const QString name = QStringLiteral("providerRow:") + remote.id;
        ProviderRow *existing = nullptr;
        for (ProviderRow *r : m_remoteRows) {
            // The kept check stops two entries with the same id from sharing one row; the second
            // gets its own.
            if (r->objectName() == name && !kept.contains(r))
                existing = r;
        }
        if (!existing) {
            // The callbacks hold a copy of the id, because the list of remotes ends with this call
            // while the row lives on.
            const QString id = remote.id;
            existing = new ProviderRow(name, [this, id] { activateRemoteProvider(id); },
                                       [this, id] { editProvider(ProviderSelection::remote(id)); },
                                       [this, id] { deleteRemoteProviderFromRow(id); });
        }
        // Taking the row out and putting it back moves it to its new place. With rows A, B and the
        // new order B, A, B goes to index 1 and then A to index 2. For a new row the removal does
        // nothing.
        m_rowsLayout->removeWidget(existing);
        m_rowsLayout->insertWidget(1 + i, existing);
        kept.append(existing);
        ProviderRowState state;
        state.name = remote.name;
        state.subtitle = remote.subtitle;
        state.isActive = remote.isActive;
        state.isConfigured = remote.isConfigured;
        state.isDisabled = m_isSettingUp;
        state.canDelete = true;
        existing->setState(state);
    }
    for (ProviderRow *r : m_remoteRows) {
        // Has to run before m_remoteRows is replaced, as only the old list still knows these rows.
        if (!kept.contains(r))
            delete r;
    }
    m_remoteRows = kept;
    // Depends on remote providers alone; the local row does not count.
    m_emptyHint->setVisible(remotes.isEmpty());
    m_unreadableNote->setVisible(storedConfigUnreadable());
    m_keyringNote->setMessage(m_keys->keyringServiceMissing().value_or(false) ? keyringMissingText() : QString());

    // A presented edit sheet whose provider is gone has nothing left to show.
    if (m_selectedProvider && !m_selectedProvider->isLocal) {
        // The local sheet is left out by the test above, since the local provider has no entry
        // among the remotes.
        const bool stored = std::any_of(remotes.begin(), remotes.end(),
                                        [&](const RemoteRow &r) { return r.id == m_selectedProvider->remoteId; });
        if (!stored)
            dismissProviderSheet();
    }
}

void ProvidersPane::activateLocalProvider()
{
    // A second click during a load is dropped, so only one setup runs at a time.
    if (m_isSettingUp)
        return;
    // Set before refresh, so that the row shows its spinner and the others are disabled while the
    // load runs.
    m_isSettingUp = true;
    setActiveLocal();
    refresh();
    // runThen calls this after a failed load too, otherwise the pane would stay disabled. The
    // guard skips it when the pane is gone by then.
    runThen(m_localModels.loadActiveModel(), this, [this] {
        m_isSettingUp = false;
        refresh();
    });
}

void ProvidersPane::activateRemoteProvider(const QString &id)
{
    if (m_isSettingUp)
        return;
    // Must be read before setActiveRemote, which changes the answer. The local model is unloaded
    // only when it was the active provider.
    const bool wasLocal = activeKind() == Active::local;
    setActiveRemote(id);
    if (wasLocal)
        runThen(m_localModels.unloadModel(), nullptr, {});
    refresh();
}

void ProvidersPane::editProvider(const ProviderSelection &selection)
{
    // Recorded so that refresh can close the sheet if this provider disappears while it is open.
    m_selectedProvider = selection;
    QDialog *sheet = selection.isLocal ? buildLocalSheet() : buildEditSheet(selection.remoteId);
    if (!sheet) {
        m_selectedProvider.reset(); // nothing to show for a provider that is gone
        return;
    }
    present(m_providerSheet, sheet);
}

void ProvidersPane::beginAddingProvider(int typeIndex)
{
    m_providerToAdd = typeIndex;
    present(m_addSheet, buildAddSheet(typeIndex));
}

// Replaces whatever dialog the slot holds. The slot is a reference, so one method serves both the
// edit and the add sheet.
void ProvidersPane::present(QPointer<QDialog> &slot, QDialog *sheet)
{
    if (slot) {
        slot->hide();
        // deleteLater keeps the old dialog alive until control returns to the event loop, so a
        // handler of that dialog which led here can still finish.
        slot->deleteLater();
    }
    slot = sheet;
    // open() returns at once, so the slot has to be set before it and not after the dialog ends.
    sheet->open();
}

void ProvidersPane::deleteRemoteProviderFromRow(const QString &id)
{
    removeRemoteProvider(id);
    // Drops the row of the removed provider and also closes its edit sheet if that is open.
    refresh();
}

void ProvidersPane::dismissProviderSheet()
{
    // Cleared even when no dialog is open, so refresh stops looking for this provider.
    m_selectedProvider.reset();
    if (m_providerSheet) {
        m_providerSheet->hide();
        m_providerSheet->deleteLater();
        // Deletion is deferred, so the QPointer would still point to the hidden dialog; clearing
        // it makes a second call do nothing.
        m_providerSheet = nullptr;
    }
}

void ProvidersPane::dismissAddSheet()
{
    // Follows the same steps as dismissProviderSheet, but for the add sheet and its type index.
    m_providerToAdd.reset();
    if (m_addSheet) {
        m_addSheet->hide();
        m_addSheet->deleteLater();
        m_addSheet = nullptr;
    }
}

void ProvidersPane::openModelsFolder() const
{
    const QString folder = m_models.baseDirectory();
    // The platform's desktop object is optional; without one Qt opens the folder as a local file
    // URL.
    if (m_platform.desktop)
        m_platform.desktop->openFolder(folder);
    else
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

} // namespace quillmere
