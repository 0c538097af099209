#pragma once
// The API-key form of the wizard's remote providers: a caption, the secure key field (with
// a red line under it when the key could not be stored), and below it a spinner row while
// models load, the model picker once there are models, or a hint when a key gave none; a
// failed listing's hint names what failed, its whole message in red right under it. It only
// shows what its step tells it and reports the user's edits. Main thread only.
#include "providers/ModelListing.h"

#include <QList>
#include <QWidget>

#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;

namespace quillmere {

class ErrorCaption;

class RemoteProviderForm : public QWidget {
    Q_OBJECT
public:
    explicit RemoteProviderForm(const QString &caption, QWidget *parent = nullptr);

    void setKeyPlaceholder(const QString &placeholder);
    QString apiKey() const;
    // Sets the field without reporting an edit.
    void setApiKey(const QString &key);
    // The model area: loading wins over the picker, the picker over the hint. An endpoint the
    // key cannot go to yet (endpointListingProblem) says why in place of the hint, and so
    // does a listing that failed: what failed (listingFailureHint), its message under it.
    void display(bool loading, const QList<RemoteModelEntry> &models, const QString &selectedModel,
                 const QString &endpoint, const std::optional<ListingFailure> &failure = std::nullopt,
                 const QString &failureMessage = QString());
    // A red line under the key field; empty hides it.
    void setKeyError(const QString &message);
    // The hint for a listing that failed: the key for a refusal, the limit, the server, the
    // network.
    static QString listingFailureHint(ListingFailure failure);

    QLineEdit *keyField() const { return m_key; }
    QComboBox *modelPicker() const { return m_picker; }

signals:
    // The user changed the key text.
    void apiKeyEdited(const QString &key);
    // The user chose a picker entry ("Select a model" is the empty id).
    void modelChosen(const QString &id);

private:
    QLineEdit *m_key = nullptr;
    ErrorCaption *m_keyError = nullptr;
    ErrorCaption *m_listingError = nullptr;
    QWidget *m_loadingRow = nullptr;
    QWidget *m_pickerRow = nullptr;
    QComboBox *m_picker = nullptr;
    QLabel *m_hint = nullptr;
};

} // namespace quillmere
