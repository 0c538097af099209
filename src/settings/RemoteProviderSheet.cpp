/*
 * Collects a provider's values in m_fields, which text edits, model choices and the stored key
 * update, and hands a copy to the commit callback. Key and endpoint changes are passed to
 * m_listing, whose changed signal redraws the model row from the listing's state and m_fields. An
 * edit sheet first reads its stored key, and commit may write one. Both keyring calls run in
 * coroutines that hold the sheet by QPointer, because it can be deleted while they wait, and
 * m_readingKey and m_writingKey keep the commit button off meanwhile.
 */
#include "settings/RemoteProviderSheet.h"

#include "configuration/KeychainStore.h"
#include "ui/BusyIndicator.h"
#include "ui/ConfirmDeletion.h"
#include "ui/ErrorCaption.h"
#include "ui/SheetLayout.h"
#include "ui/Style.h"
#include "ui/SymbolButton.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUuid>
#include <QVBoxLayout>
#include <QCoro/QCoroTask>

namespace quillmere {

QString newProviderId()
{
    // QUuid writes lower-case hex digits and, by default, braces; the id is the bare 36 characters
    // in upper case.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Works on its own copy of the setup and leaves the initial values, lister and keychain account as
// the caller set them. The type name is kept beside the title because commit builds the keyring
// item's label from it.
RemoteProviderSheetSetup addSheetSetup(RemoteProviderSheetSetup setup, const QString &typeName,
                                       const QString &namePrompt)
{
    setup.mode = RemoteProviderSheetSetup::Mode::add;
    setup.title = QStringLiteral("Add ") + typeName + QStringLiteral(" Provider");
    setup.typeName = typeName;
    setup.namePrompt = namePrompt;
    return setup;
}

// Needs initial.name filled in beforehand: "Work" gives the title "Edit Work". The type name is
// not set here, so the caller supplies it for the label of a key stored later.
RemoteProviderSheetSetup editSheetSetup(RemoteProviderSheetSetup setup)
{
    setup.mode = RemoteProviderSheetSetup::Mode::edit;
    setup.title = QStringLiteral("Edit ") + setup.initial.name;
    return setup;
}

namespace {

// The field is created without a parent; adding it to a form row gives it one, and with it an
// owner.
QLineEdit *textField(const QString &objectName, const QString &prompt)
{
    auto *field = new QLineEdit;
    field->setObjectName(objectName);
    field->setPlaceholderText(prompt);
    return field;
}

} // namespace

// Widgets are built and connected first and filled from m_setup.initial last. onCommit and
// onCancel are called without a check, so both must be set; only onDelete may be empty.
RemoteProviderSheet::RemoteProviderSheet(RemoteProviderSheetSetup setup,
                                         std::function<void(const RemoteProviderFields &)> onCommit,
                                         std::function<void()> onCancel, std::function<void()> onDelete,
                                         QWidget *parent)
    : QDialog(parent)
    , m_setup(std::move(setup))
    , m_onCommit(std::move(onCommit))
    , m_onCancel(std::move(onCancel))
    , m_onDelete(std::move(onDelete))
{
    const bool editing = m_setup.mode == RemoteProviderSheetSetup::Mode::edit;
    setObjectName(editing ? QStringLiteral("editProviderSheet") : QStringLiteral("addProviderSheet"));
    // Created even when the sheet has no endpoint and model rows, because showEvent, hideEvent and
    // the end of this constructor use it unconditionally.
    m_listing = new ModelListing(m_setup.lister, this);
    if (parent) {
        m_ownerWindow = parent->window();
        m_ownerWindow->installEventFilter(this);
    }
    const SheetLayout parts = buildSheetLayout(this, m_setup.title, m_setup.width, m_setup.height);
    connect(parts.close, &QToolButton::clicked, this, [this] { m_onCancel(); });

    QFormLayout *general = addFormSection(parts.form);
    m_name = textField(QStringLiteral("name"), m_setup.namePrompt);
    general->addRow(QStringLiteral("Name"), m_name);

    QFormLayout *configuration = addFormSection(parts.form, QStringLiteral("Configuration"));
    m_key = textField(QStringLiteral("apiKey"), m_setup.keyPrompt);
    m_key->setEchoMode(QLineEdit::Password);
    configuration->addRow(QStringLiteral("API Key"), m_key);
    m_keyError = new ErrorCaption(QStringLiteral("keyError"));
    configuration->addRow(m_keyError);

    // Without this section m_endpoint and the model widgets stay null, which is why later code
    // tests m_endpoint first. There is then no picker either, so initial.model must already hold a
    // value for the commit button to turn on.
    if (m_setup.showsEndpointAndModel) {
        m_endpoint = textField(QStringLiteral("endpoint"), {});
        configuration->addRow(QStringLiteral("Endpoint"), m_endpoint);

        m_modelRow = new QWidget;
        auto *modelLine = new QHBoxLayout(m_modelRow);
        modelLine->setContentsMargins(0, 0, 0, 0);
        m_modelSpinner = new BusyIndicator(16);
        m_modelSpinner->setObjectName(QStringLiteral("modelSpinner"));
        m_picker = new QComboBox;
        m_picker->setObjectName(QStringLiteral("model"));
        m_modelHint = style::label(QStringLiteral("Enter API key to load models"), style::TextStyle::caption,
                                   style::Color::secondary);
        m_modelHint->setObjectName(QStringLiteral("modelHint"));
        modelLine->addWidget(m_modelSpinner, 0, Qt::AlignRight | Qt::AlignVCenter);
        modelLine->addWidget(m_modelHint, 0, Qt::AlignRight | Qt::AlignVCenter);
        modelLine->addWidget(m_picker, 1);
        configuration->addRow(QStringLiteral("Model"), m_modelRow);
        m_modelError = new ErrorCaption(QStringLiteral("modelError"));
        configuration->addRow(m_modelError);
        // activated fires only for the user's choice, so rebuilding the picker in refreshModelRow
        // cannot overwrite m_fields.model. Choosing "Select a model" stores its empty data and
        // turns the commit button off.
        connect(m_picker, &QComboBox::activated, this, [this](int index) {
            m_fields.model = m_picker->itemData(index).toString();
            refreshCommitButton();
        });
        // The key goes only to an endpoint whose editing has ended.
        connect(m_endpoint, &QLineEdit::textEdited, this, [this](const QString &text) {
            // Set before the listing is told, because refreshModelRow, which the listing's changed
            // signal runs, checks this text for problems.
            m_fields.endpoint = text;
            m_listing->endpointEdited(text);
        });
        // Its editing ends with Return, with Tab or Backtab to any control of this open sheet,
        // or with the focus moving on to another field of it; a dismissal, a click on a
        // button or another window lists nothing.
        connect(m_endpoint, &QLineEdit::returnPressed, m_listing, &ModelListing::endpointEditingFinished);
        // focusChanged does not carry the reason for the change. The filter notes it from the
        // FocusOut event, which Qt delivers before it emits focusChanged.
        m_endpoint->installEventFilter(this);
        m_focusWatch = connect(qApp, &QApplication::focusChanged, this, [this](QWidget *old, QWidget *now) {
            if (old != m_endpoint)
                return;
            // Tab from the endpoint to Cancel ends the editing, since any open control counts for
            // the keyboard. A mouse click on Cancel does not, as buttons are left out there, while
            // a click into the name field does.
            const bool byKeyboard = m_endpointLeftBy == Qt::TabFocusReason || m_endpointLeftBy == Qt::BacktabFocusReason;
            if (isAnotherOpenField(now) || (byKeyboard && isOpenControl(now)))
                m_listing->endpointEditingFinished();
        });
        connect(m_listing, &ModelListing::changed, this, &RemoteProviderSheet::refreshModelRow);
    }
    // A local pointer is enough for these optional fields: it is needed only to set the first
    // text, and later edits reach m_fields through the connection.
    QLineEdit *language = nullptr;
    if (m_setup.showsLanguage) {
        language = textField(QStringLiteral("language"), QStringLiteral("Auto-detect"));
        configuration->addRow(QStringLiteral("Language"), language);
        connect(language, &QLineEdit::textEdited, this, [this](const QString &text) { m_fields.language = text; });
    }
    QLineEdit *region = nullptr;
    QLineEdit *deployment = nullptr;
    if (m_setup.showsAzureFields) {
        region = textField(QStringLiteral("region"), QStringLiteral("e.g., eastus"));
        deployment = textField(QStringLiteral("deploymentName"), {});
        configuration->addRow(QStringLiteral("Region"), region);
        configuration->addRow(QStringLiteral("Deployment Name"), deployment);
        connect(region, &QLineEdit::textEdited, this, [this](const QString &text) { m_fields.region = text; });
        connect(deployment, &QLineEdit::textEdited, this,
                [this](const QString &text) { m_fields.deploymentName = text; });
    }
    parts.form->addStretch(1);

    connect(m_name, &QLineEdit::textEdited, this, [this](const QString &text) {
        m_fields.name = text;
        refreshCommitButton();
    });
    connect(m_key, &QLineEdit::textEdited, this, [this](const QString &text) {
        m_fields.apiKey = text;
        // The caption under the key shows read failures as well as store failures, and typing a
        // key clears either one.
        m_keyStoreError.clear();
        m_keyError->setMessage(QString());
        if (m_endpoint)
            m_listing->keyEdited(text);
    });

    if (editing) {
        QPushButton *remove = footerButton(QStringLiteral("Delete"), QStringLiteral("delete"), ButtonStyle::destructive);
        parts.footer->addWidget(remove);
        const QString question = QStringLiteral("Delete \"%1\"?").arg(m_setup.initial.name);
        connect(remove, &QPushButton::clicked, this, [this, question] {
            confirmDeletion(this, question, QStringLiteral("This will remove the provider and its API key."),
                            [this] {
                                if (m_onDelete)
                                    m_onDelete();
                            });
        });
    } else {
        QPushButton *cancel = footerButton(QStringLiteral("Cancel"), QStringLiteral("cancel"), ButtonStyle::bordered);
        parts.footer->addWidget(cancel);
        connect(cancel, &QPushButton::clicked, this, [this] { m_onCancel(); });
    }
    parts.footer->addStretch(1);
    m_commit = footerButton(editing ? QStringLiteral("Done") : QStringLiteral("Add"), QStringLiteral("commit"),
                            ButtonStyle::prominent);
    parts.footer->addWidget(m_commit);
    connect(m_commit, &QPushButton::clicked, this, &RemoteProviderSheet::commit);

    // Opening: the fields take their first values without counting as edits; an edit
    // sheet lists once for what it holds.
    m_fields = m_setup.initial;
    // The baseline that commit compares the key with. On an edit sheet readStoredKey replaces it
    // once the keyring has answered.
    m_keyShown = m_fields.apiKey;
    m_name->setText(m_fields.name);
    m_key->setText(m_fields.apiKey);
    if (m_endpoint) {
        // setText emits textChanged but not textEdited, so filling the fields runs none of the
        // edit handlers above.
        m_endpoint->setText(m_fields.endpoint);
        m_endpoint->setCursorPosition(0); // a long endpoint shows its start
    }
    if (language)
        language->setText(m_fields.language);
    if (region)
        region->setText(m_fields.region);
    if (deployment)
        deployment->setText(m_fields.deploymentName);
    if (editing) {
        m_listing->useEndpoint(m_fields.endpoint);
        readStoredKey(); // lists once it is read
    } else {
        // The listing gets the endpoint before the key, so it already knows where the key belongs
        // when the key arrives.
        m_listing->useEndpoint(m_fields.endpoint);
        m_listing->keyEdited(m_fields.apiKey);
    }
    if (m_endpoint)
        refreshModelRow();
    // readStoredKey sets m_readingKey without touching the button, so this call is what turns Done
    // off while the stored key is being read.
    refreshCommitButton();
}

// Call only when the endpoint and model section was built. Exactly one of three widgets is
// visible: the spinner while loading, the picker when there are models, otherwise the hint.
void RemoteProviderSheet::refreshModelRow()
{
    const bool loading = m_listing->isLoading();
    const QList<RemoteModelEntry> &models = m_listing->models();
    m_modelSpinner->setVisible(loading);
    m_picker->setVisible(!loading && !models.isEmpty());
    m_modelHint->setVisible(!loading && models.isEmpty());
    // An endpoint the key cannot go to yet says why, in place of the key hint; a key beside
    // an endpoint still being typed waits for the end of its editing.
    // With a key in the field the hint says what keeps the list empty now.
    const auto keyedHint = [this] {
        if (m_listing->isEndpointPending())
            return QStringLiteral("Press Return or leave the endpoint field to load models");
        if (m_listing->error())
            return QStringLiteral("Models could not be loaded (see below)");
        // With no listing ended yet, an empty list says nothing about the key, so "No models
        // found" is kept for after a listing has finished.
        if (m_listing->isListingDue() || m_listing->listingsEnded() == 0)
            return QStringLiteral("Models load once you stop typing");
        return QStringLiteral("No models found for this key at this endpoint");
    };
    // The first matching reason wins: a key still being read, then a problem with the endpoint,
    // then the state of the listing for a key in the field. The text is set even while the hint is
    // hidden.
    QString hint = QStringLiteral("Enter API key to load models");
    if (m_readingKey)
        hint = QStringLiteral("Models load once the stored key is read");
    else if (const std::optional<QString> problem = endpointListingProblem(m_fields.endpoint))
        hint = *problem;
    else if (!m_fields.apiKey.isEmpty())
        hint = keyedHint();
    m_modelHint->setText(hint);

    m_picker->clear();
    m_picker->addItem(QStringLiteral("Select a model"), QString());
    // With model "b" and a list of "a" and "b", the placeholder is index 0 and "b" is selected at
    // 2. If the list holds only "a", the index stays -1: the picker shows no choice, but
    // m_fields.model is still "b" and can be committed.
    int selected = m_fields.model.isEmpty() ? 0 : -1; // a chosen id the list lacks stays chosen
    for (const RemoteModelEntry &entry : models) {
        m_picker->addItem(entry.displayName, entry.id);
        // The second test keeps an entry with an empty id from taking the selection away from the
        // placeholder when no model is chosen.
        if (entry.id == m_fields.model && !m_fields.model.isEmpty())
            selected = m_picker->count() - 1;
    }
    m_picker->setCurrentIndex(selected);

    m_modelError->setMessage(m_listing->error().value_or(QString()));
}

// Has to run after each change to the name, the model or one of the two keyring flags, since
// nothing else updates the button. An empty key does not hold it back.
void RemoteProviderSheet::refreshCommitButton()
{
    m_commit->setEnabled(!m_readingKey && !m_writingKey && !m_fields.name.isEmpty() && !m_fields.model.isEmpty());
}

void RemoteProviderSheet::readStoredKey()
{
    // A keyring that waits on an unlock prompt holds up only this read; meanwhile the key
    // can be neither seen nor replaced, and Done (which would store the field) waits.
    m_readingKey = true;
    m_key->setEnabled(false);
    m_key->setPlaceholderText(QStringLiteral("Reading the keyring\u2026"));
    // The lambda captures nothing and takes its values as parameters, because parameters are kept
    // in the coroutine's frame while captures would die with the temporary lambda at the first
    // suspension.
    [](QPointer<RemoteProviderSheet> self, QString account) -> QCoro::Task<> {
        const KeychainLookup lookup = co_await KeychainStore::read(account);
        if (!self)
            co_return;
        self->m_readingKey = false;
        self->m_key->setEnabled(true);
        self->m_key->setPlaceholderText(self->m_setup.keyPrompt);
        if (lookup.outcome == KeychainLookup::Outcome::failed && lookup.error)
            self->m_keyError->setMessage(QStringLiteral("The stored key could not be read: ") + lookup.error->message()
                                         + QStringLiteral(". It is kept unless you enter a new key."));
        // A missing or unreadable key leaves both the field and m_keyShown empty, so committing
        // without typing a key writes nothing to the keyring.
        self->m_fields.apiKey = lookup.outcome == KeychainLookup::Outcome::found ? lookup.key : QString();
        self->m_keyShown = self->m_fields.apiKey;
        // Does not emit textEdited, so a read failure shown above stays visible and the listing
        // has to be told separately through keyRead.
        self->m_key->setText(self->m_fields.apiKey);
        if (self->m_endpoint) {
            // An endpoint being edited meanwhile gets the key only once its editing ends.
            self->m_listing->keyRead(self->m_fields.apiKey);
            // The hint depends on m_readingKey, which the listing does not know about, so the row
            // is redrawn here directly.
            self->refreshModelRow();
        }
        self->refreshCommitButton();
    }(QPointer<RemoteProviderSheet>(this), m_setup.keychainAccount);
}

void RemoteProviderSheet::commit()
{
    if (m_writingKey)
        return;
    // Copied at the click, so the stored key, its label and the values handed over belong together
    // even if the user types on while the keyring is waiting.
    const RemoteProviderFields fields = m_fields;
    const QString label = apiKeyItemLabel(m_setup.typeName, fields.name);
    // The keyring is written only for a key the user changed: a stored key that could not be
    // read shows as an empty field, and storing that would remove it. A renamed provider's key,
    // as read, is stored again under the new name's label.
    const bool keyChanged = fields.apiKey != m_keyShown;
    // Renaming "Work" to "Home" with an untouched key "k1" writes "k1" again under the new label.
    // With an empty m_keyShown there is nothing to relabel, and the values are handed over at
    // once.
    const bool renamed = m_setup.mode == RemoteProviderSheetSetup::Mode::edit && fields.name != m_setup.initial.name
                         && !m_keyShown.isEmpty();
    if (!keyChanged && !renamed) {
        m_onCommit(fields);
        return;
    }
    // Off the main thread: a keyring that waits on its unlock prompt holds up only this sheet,
    // which says it is storing meanwhile and keeps every field as typed.
    m_writingKey = true;
    m_keyError->setMessage(QString());
    m_commit->setText(QStringLiteral("Storing the key\u2026"));
    refreshCommitButton();
    [](QPointer<RemoteProviderSheet> self, RemoteProviderFields fields, QString account,
       QString label) -> QCoro::Task<> {
        auto writing = KeychainStore::write(fields.apiKey, account, label);
        const std::optional<KeychainError> failure = co_await writing;
        if (!self)
            co_return;
        // Cleared before the outcome is looked at, so that the button comes back after a failure
        // too. m_keyShown is then still the old key, and the next click tries a changed key again.
        self->m_writingKey = false;
        self->m_commit->setText(self->m_setup.mode == RemoteProviderSheetSetup::Mode::edit ? QStringLiteral("Done")
                                                                                         : QStringLiteral("Add"));
        self->refreshCommitButton();
        if (failure) {
            self->m_keyStoreError = QStringLiteral("Could not store the API key: ") + failure->message();
            self->m_keyError->setMessage(self->m_keyStoreError);
            co_return;
        }
        // The stored key becomes the new baseline. onCommit comes last because its owner may end
        // the sheet there, and nothing uses self afterwards.
        self->m_keyShown = fields.apiKey;
        self->m_onCommit(fields);
    }(QPointer<RemoteProviderSheet>(this), fields, m_setup.keychainAccount, label);
}

// QDialog sends Escape and a close request for the window here. The base version is not called, so
// the sheet stays visible until the callback's owner ends it.
void RemoteProviderSheet::reject()
{
    m_onCancel();
}

// ~QDialog hides the sheet, which moves the focus after this part of it is gone.
RemoteProviderSheet::~RemoteProviderSheet()
{
    // The connection would otherwise last until the QObject part is destroyed, and its lambda
    // would read members that are already gone. Without an endpoint field no connection was made
    // and this does nothing.
    disconnect(m_focusWatch);
    if (m_endpoint)
        m_endpoint->removeEventFilter(this);
}

// The model picker counts as a field, since a combo box is not a QAbstractButton; the close and
// footer buttons do not.
bool RemoteProviderSheet::isAnotherOpenField(const QWidget *widget) const
{
    return isOpenControl(widget) && !qobject_cast<const QAbstractButton *>(widget);
}

// The widget is null when the focus leaves the application, and the sheet is no longer visible
// once it is being dismissed; both give false, so neither ends the endpoint's editing.
bool RemoteProviderSheet::isOpenControl(const QWidget *widget) const
{
    return isVisible() && widget && widget != m_endpoint && isAncestorOf(widget);
}

// Only observes and passes each event on. Spontaneous hides come from the window system, such as
// minimising, and do not cancel; the visibility test keeps an already hidden sheet from cancelling
// again.
bool RemoteProviderSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_endpoint && event->type() == QEvent::FocusOut)
        m_endpointLeftBy = static_cast<QFocusEvent *>(event)->reason();
    // The window the sheet belongs to closes (or is hidden): the sheet goes as Cancel does.
    if (watched == m_ownerWindow && event->type() == QEvent::Hide && !event->spontaneous() && isVisible())
        m_onCancel();
    return QDialog::eventFilter(watched, event);
}

void RemoteProviderSheet::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    m_listing->resume();
}

void RemoteProviderSheet::hideEvent(QHideEvent *event)
{
    // Counterpart of the resume in showEvent: the listing is halted each time the sheet is hidden,
    // even if its owner keeps it for another showing.
    m_listing->halt();
    QDialog::hideEvent(event);
}

} // namespace quillmere
