#pragma once
// The add and edit sheets of a remote provider, for speech and correction providers alike:
// name, API key and, as the provider type has them, endpoint with the model list, language,
// and Azure's region and deployment name. The sheet stores the API key in the keychain, off
// the main thread, before it hands the values over; when the keychain refuses the key, the
// sheet stays open with the failure in red under the key field and hands nothing over. A
// renamed provider's key is stored again under a label with the new name. The sheet never
// closes itself: the callbacks' owner ends it (a sheet whose window closes asks as Cancel
// does). The keyring is written only when the key field was changed. The key goes to a
// typed endpoint only once its editing ends by Return, by Tab or Backtab to any control of
// the open sheet, or by the focus moving on to another field of it; a dismissal, a click on a
// button or another window lists nothing. Main thread only.
#include "providers/ModelListing.h"

#include <QDialog>
#include <QPointer>

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quillmere {

class BusyIndicator;
class ErrorCaption;

// What the form holds, as typed (nothing is trimmed).
struct RemoteProviderFields {
    QString id;
    QString name;
    QString apiKey;
    QString endpoint;
    QString model;
    QString language;
    QString region;
    QString deploymentName;
};

struct RemoteProviderSheetSetup {
    enum class Mode { add, edit };
    Mode mode = Mode::add;
    QString title;
    int width = 400;
    int height = 400;
    QString namePrompt; // empty: none
    QString keyPrompt;
    bool showsEndpointAndModel = true;
    bool showsLanguage = false;
    bool showsAzureFields = false;
    // The form's values when it opens, with the provider's id (a new one for an add sheet);
    // for an edit sheet initial.name is the stored name that the delete question names.
    RemoteProviderFields initial;
    // Lists the models for a key and an endpoint; null: no listing.
    ModelListing::Lister lister;
    // The keychain account of the provider's key (for initial.id).
    QString keychainAccount;
    // The provider type's name, for the keyring item's label.
    QString typeName;
};

class RemoteProviderSheet : public QDialog {
    Q_OBJECT
public:
    // onCommit: "Add" or "Done", after the key was stored. onDelete: the edit sheet's
    // confirmed "Delete". onCancel: the close button, "Cancel", Escape.
    RemoteProviderSheet(RemoteProviderSheetSetup setup, std::function<void(const RemoteProviderFields &)> onCommit,
                        std::function<void()> onCancel, std::function<void()> onDelete = {},
                        QWidget *parent = nullptr);
    ~RemoteProviderSheet() override;

    const RemoteProviderFields &fields() const { return m_fields; }
    ModelListing &listing() const { return *m_listing; }
    // The red caption under the key field, when the last store failed.
    const QString &keyStoreError() const { return m_keyStoreError; }
    // An edit sheet waits for the stored key: the key field and Done are off meanwhile.
    bool isReadingKey() const { return m_readingKey; }
    // Add or Done waits for the keyring to store the key (off meanwhile).
    bool isWritingKey() const { return m_writingKey; }

    QLineEdit *nameField() const { return m_name; }
    QLineEdit *keyField() const { return m_key; }
    QLineEdit *endpointField() const { return m_endpoint; }
    QComboBox *modelPicker() const { return m_picker; }
    QPushButton *commitButton() const { return m_commit; }

    void reject() override;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // A control of this open sheet other than the endpoint.
    bool isOpenControl(const QWidget *widget) const;
    // The same, buttons left out (fields only).
    bool isAnotherOpenField(const QWidget *widget) const;
    void commit();
    void refreshModelRow();
    void refreshCommitButton();
    void readStoredKey();

    RemoteProviderSheetSetup m_setup;
    std::function<void(const RemoteProviderFields &)> m_onCommit;
    std::function<void()> m_onCancel;
    std::function<void()> m_onDelete;
    RemoteProviderFields m_fields;
    ModelListing *m_listing = nullptr;
    QString m_keyStoreError;
    bool m_readingKey = false;
    bool m_writingKey = false;
    // The key field's value as the sheet filled it (the stored key as read; empty when there
    // is none or it could not be read).
    QString m_keyShown;
    // How the focus last left the endpoint field.
    Qt::FocusReason m_endpointLeftBy = Qt::OtherFocusReason;

    QLineEdit *m_name = nullptr;
    QLineEdit *m_key = nullptr;
    ErrorCaption *m_keyError = nullptr;
    QLineEdit *m_endpoint = nullptr;
    QWidget *m_modelRow = nullptr;
    BusyIndicator *m_modelSpinner = nullptr;
    QComboBox *m_picker = nullptr;
    QLabel *m_modelHint = nullptr;
    ErrorCaption *m_modelError = nullptr;
    QPushButton *m_commit = nullptr;
    QPointer<QWidget> m_ownerWindow;
    // The application's focus changes, watched while the endpoint is edited.
    QMetaObject::Connection m_focusWatch;
};

// A new provider's id: a random UUID in its standard (upper-case) form.
QString newProviderId();
// An add sheet's setup: titled "Add <typeName> Provider", with the name prompt.
RemoteProviderSheetSetup addSheetSetup(RemoteProviderSheetSetup setup, const QString &typeName,
                                       const QString &namePrompt);
// An edit sheet's setup for the stored values: titled "Edit <stored name>"; the sheet reads
// the key from the keychain off the main thread once it is open.
RemoteProviderSheetSetup editSheetSetup(RemoteProviderSheetSetup setup);

} // namespace quillmere
