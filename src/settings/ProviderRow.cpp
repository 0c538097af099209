/*
 * Draws one provider from a ProviderRowState and reports clicks through three callbacks. The
 * constructor builds the widgets once, and setState then adjusts them in place. The last state is
 * kept in m_state, which the click handler and the deletion question read at the moment of use.
 * The row changes no provider itself; its owner acts on the callbacks and passes in a new state.
 */
#include "settings/ProviderRow.h"

#include "ui/BusyIndicator.h"
#include "ui/ConfirmDeletion.h"
#include "ui/Style.h"
#include "ui/SymbolButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace quillmere {

ProviderRow::ProviderRow(const QString &objectName, std::function<void()> onActivate, std::function<void()> onEdit,
                         std::function<void()> onDelete, QWidget *parent)
    : QWidget(parent), m_onActivate(std::move(onActivate)), m_onEdit(std::move(onEdit)), m_onDelete(std::move(onDelete))
{
    setObjectName(objectName);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(12);

    // The button and the spinner share one slot, so the texts stay put when they swap.
    auto *statusSlot = new QWidget;
    statusSlot->setFixedSize(24, 24);
    auto *slotLayout = new QHBoxLayout(statusSlot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    m_status = new SymbolButton(QStringLiteral("status"), 18);
    m_status->setFadesWhenDisabled(false); // its opacity follows the row's state
    m_spinner = new BusyIndicator(16);
    m_spinner->hide();
    slotLayout->addWidget(m_status, 0, Qt::AlignCenter);
    slotLayout->addWidget(m_spinner, 0, Qt::AlignCenter);
    layout->addWidget(statusSlot);
    // The state is checked again at click time. An active row stays clickable, so clicking it
    // calls m_onActivate once more.
    connect(m_status, &QToolButton::clicked, this, [this] {
        if (m_state.isConfigured && !m_state.isDisabled && m_onActivate)
            m_onActivate();
    });

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_name = style::label(QString(), style::TextStyle::body);
    m_name->setObjectName(QStringLiteral("name"));
    m_subtitle = style::label(QString(), style::TextStyle::caption, style::Color::secondary);
    m_subtitle->setObjectName(QStringLiteral("subtitle"));
    texts->addWidget(m_name);
    texts->addWidget(m_subtitle);
    layout->addLayout(texts);
    layout->addStretch(1);

    m_edit = new SymbolButton(QStringLiteral("edit"), 16);
    m_edit->setSymbol(QStringLiteral("gearshape"), style::Color::secondary);
    m_edit->setToolTip(QStringLiteral("Settings"));
    layout->addWidget(m_edit);
    connect(m_edit, &QToolButton::clicked, this, [this] {
        if (m_onEdit)
            m_onEdit();
    });

    // Without a delete callback the button is not created, and m_delete stays null for the row's
    // lifetime.
    if (m_onDelete) {
        m_delete = new SymbolButton(QStringLiteral("delete"), 16);
        m_delete->setSymbol(QStringLiteral("trash"), style::Color::red);
        m_delete->setToolTip(QStringLiteral("Delete"));
        layout->addWidget(m_delete);
        connect(m_delete, &QToolButton::clicked, this, &ProviderRow::requestDeletion);
    }
    m_state.name = QStringLiteral("\x01"); // forces the first setState to draw
    setState({});
}

void ProviderRow::setState(const ProviderRowState &state)
{
    // Owners can pass the state on every change they hear of; an equal one costs only this
    // comparison.
    if (state == m_state)
        return;
    m_state = state;
    // Decides both opacity and clickability: configured and not disabled gives 1.0 and enabled,
    // while configured but disabled gives 0.4 and no clicks.
    const bool usable = state.isConfigured && !state.isDisabled;
    m_status->setSymbol(style::statusSymbol(state.isActive), state.isActive ? style::Color::accent : style::Color::secondary,
                        usable ? 1.0 : 0.4);
    m_status->setEnabled(usable);
    // Exactly one of the two is shown, since both follow isLoading in opposite ways.
    m_status->setVisible(!state.isLoading);
    m_spinner->setVisible(state.isLoading);

    m_name->setText(state.name);
    QFont nameFont = style::font(style::TextStyle::body);
    nameFont.setWeight(state.isActive ? QFont::DemiBold : QFont::Normal);
    m_name->setFont(nameFont);
    m_subtitle->setText(state.subtitle);

    m_edit->setEnabled(!state.isDisabled);
    if (m_delete) {
        // Visibility and enabling are separate: a deletable provider keeps its button in view
        // while the row is disabled, only greyed.
        m_delete->setVisible(state.canDelete);
        m_delete->setEnabled(!state.isDisabled);
    }
}

void ProviderRow::requestDeletion()
{
    // The question uses the name from the latest state. m_onDelete is handed to the dialog helper
    // and not called here, so the click alone deletes nothing.
    confirmDeletion(this, QStringLiteral("Delete \"%1\"?").arg(m_state.name),
                    QStringLiteral("This will remove the provider and its API key."), m_onDelete);
}

} // namespace quillmere
