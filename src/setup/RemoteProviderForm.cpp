/*
 * Builds every widget of the form once, in the constructor, and afterwards changes only their
 * text, entries and visibility. The key field and its error line are set through their own
 * setters, while the spinner row, the picker row, the hint and the listing error are all decided
 * in one call to display(). That call reads the key field too, so a key should be set before it.
 * Edits leave as signals, and nothing the user does changes the model area until the owner calls
 * display() again.
 */
#include "setup/RemoteProviderForm.h"

#include "ui/BusyIndicator.h"
#include "ui/ErrorCaption.h"
#include "ui/Style.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace quillmere {

using style::Color;
using style::TextStyle;

namespace {

// "Model" on the left, the control on the right.
QWidget *modelRow(QWidget *control, bool stretchBefore)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(style::label(QStringLiteral("Model"), TextStyle::body));
    // With the stretch the control keeps its own width at the right edge, as the spinner does;
    // without it the control gets stretch factor 1 and fills the row, as the picker does.
    if (stretchBefore)
        layout->addStretch(1);
    layout->addWidget(control, stretchBefore ? 0 : 1);
    return row;
}

} // namespace

RemoteProviderForm::RemoteProviderForm(const QString &caption, QWidget *parent) : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setSpacing(12);
    column->setContentsMargins(0, 0, 0, 0);
    QLabel *title = style::label(caption, TextStyle::caption, Color::secondary);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);

    auto *keyColumn = new QVBoxLayout;
    keyColumn->setSpacing(4);
    auto *keyRow = new QHBoxLayout;
    keyRow->addWidget(style::label(QStringLiteral("API Key"), TextStyle::body));
    m_key = new QLineEdit;
    m_key->setObjectName(QStringLiteral("apiKey"));
    m_key->setEchoMode(QLineEdit::Password);
    m_key->setAccessibleName(QStringLiteral("API Key"));
    keyRow->addWidget(m_key, 1);
    keyColumn->addLayout(keyRow);
    m_keyError = new ErrorCaption(QStringLiteral("keyError"));
    keyColumn->addWidget(m_keyError);
    column->addLayout(keyColumn);

    auto *spinner = new BusyIndicator(16);
    m_loadingRow = modelRow(spinner, true);
    m_loadingRow->setObjectName(QStringLiteral("loadingModels"));
    column->addWidget(m_loadingRow);

    m_picker = new QComboBox;
    m_picker->setObjectName(QStringLiteral("modelPicker"));
    m_picker->setAccessibleName(QStringLiteral("Model"));
    m_pickerRow = modelRow(m_picker, false);
    column->addWidget(m_pickerRow);

    m_hint = style::label(QStringLiteral("Enter valid API key to load models"), TextStyle::caption, Color::secondary);
    m_hint->setObjectName(QStringLiteral("hint"));
    m_hint->setAlignment(Qt::AlignCenter);
    // Its room stays while it is hidden: a failure's hint moves nothing.
    QSizePolicy hintPolicy = m_hint->sizePolicy();
    hintPolicy.setRetainSizeWhenHidden(true);
    m_hint->setSizePolicy(hintPolicy);
    column->addWidget(m_hint);
    // Close under the hint and the key field, where the eye already is; a message of three
    // lines fits in the room kept for it, so the page holds still.
    m_listingError = new ErrorCaption(QStringLiteral("modelLoadError"));
    m_listingError->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_listingError->setReservedLines(3);
    column->addWidget(m_listingError);
    column->addStretch(1);

    // Qt emits textEdited for typing and pasting but not for setText(), so setApiKey() cannot loop
    // back here as a user's edit.
    connect(m_key, &QLineEdit::textEdited, this, &RemoteProviderForm::apiKeyEdited);
    // Likewise activated comes only from the user's choice, so refilling the picker in display()
    // reports no model.
    connect(m_picker, &QComboBox::activated, this,
            [this](int index) { emit modelChosen(m_picker->itemData(index).toString()); });
    // Without this first call the spinner row and the picker row would both be visible.
    display(false, {}, QString(), QString());
}

void RemoteProviderForm::setKeyPlaceholder(const QString &placeholder)
{
    m_key->setPlaceholderText(placeholder);
}

QString RemoteProviderForm::apiKey() const
{
    return m_key->text();
}

void RemoteProviderForm::setApiKey(const QString &key)
{
    m_key->setText(key);
}

QString RemoteProviderForm::listingFailureHint(ListingFailure failure)
{
    // There is no default case, so a compiler that checks enum switches can point out an
    // enumerator without a text; a value outside the enum ends at the empty string below.
    switch (failure) {
    case ListingFailure::key: return QStringLiteral("Models could not be loaded with this key");
    case ListingFailure::limit: return QStringLiteral("The vendor's request limit is reached: try again later");
    case ListingFailure::server: return QStringLiteral("The vendor's server failed: try again later");
    case ListingFailure::network: return QStringLiteral("The vendor's server could not be reached");
    case ListingFailure::answer: return QStringLiteral("The vendor's server gave no list of models");
    }
    return {};
}

void RemoteProviderForm::display(bool loading, const QList<RemoteModelEntry> &models, const QString &selectedModel,
                                 const QString &endpoint, const std::optional<ListingFailure> &failure,
                                 const QString &failureMessage)
{
    const std::optional<QString> endpointProblem = endpointListingProblem(endpoint);
    m_loadingRow->setVisible(loading);
    m_pickerRow->setVisible(!loading && !models.isEmpty());
    m_listingError->setMessage(failure ? failureMessage : QString());
    const QString otherwise =
        failure ? listingFailureHint(*failure) : QStringLiteral("Enter valid API key to load models");
    // An endpoint problem outranks a failure, and a failure outranks the general prompt.
    m_hint->setText(endpointProblem.value_or(otherwise));
    // An untouched form stays quiet: with an empty key field the hint shows only for an endpoint
    // problem. With a key typed, no models and no loading, it shows.
    m_hint->setVisible(!loading && models.isEmpty() && (endpointProblem || !m_key->text().isEmpty()));
    m_picker->clear();
    m_picker->addItem(QStringLiteral("Select a model"), QString());
    for (const RemoteModelEntry &model : models)
        m_picker->addItem(model.displayName, model.id);
    // The picker was just rebuilt, so the selection is looked up again by id. An id that is not in
    // the new list gives -1 and falls back to row 0, "Select a model".
    const int index = m_picker->findData(selectedModel);
    m_picker->setCurrentIndex(index < 0 ? 0 : index);
}

void RemoteProviderForm::setKeyError(const QString &message)
{
    m_keyError->setMessage(message);
}

} // namespace quillmere
