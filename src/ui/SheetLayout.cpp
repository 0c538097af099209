/*
 * Builds the shared frame of a sheet and hands back the parts a caller fills in. buildSheetLayout
 * comes first: it stacks header, scrolling form and footer in the dialog, and the form layout it
 * returns is what addFormSection extends, while the footer layout is the place for what
 * footerButton makes. An event filter owned by the dialog watches it being shown, activated and
 * hidden, to put the keyboard focus into the form. Widgets start without a parent and get one once
 * their layout or scroll area belongs to the dialog, which then deletes them.
 */
#include "ui/SheetLayout.h"

#include "ui/FocusRing.h"
#include "ui/Style.h"
#include "ui/SymbolButton.h"

#include <QDialog>
#include <QEvent>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quillmere {

namespace {

// As the sheet comes up, the focus goes to the form's first field rather than the close
// button of the header. The window system may hand the activation over well after the sheet
// was shown (a loaded machine), and the activation may then move the focus again: until the
// sheet's first activation, the form's first field is given the focus again where it left.
class FocusFormOnShow final : public QObject {
public:
    FocusFormOnShow(QDialog *sheet, QWidget *form) : QObject(sheet), m_form(form) { sheet->installEventFilter(this); }

protected:
    // Returns false on every path, so the sheet still handles each event itself; the filter only
    // moves the focus on the side.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (!m_form)
            return false;
        if (event->type() == QEvent::Show) {
            m_awaitingActivation = true;
            focusFormUnlessItHasTheFocus();
        } else if (event->type() == QEvent::WindowActivate && m_awaitingActivation) {
            // One showing gets one correction. Were the flag left set, coming back from another
            // window would pull the focus out of, say, a footer button and into the form again.
            m_awaitingActivation = false;
            focusFormUnlessItHasTheFocus();
        } else if (event->type() == QEvent::Hide) {
            // A sheet hidden before its activation arrived must not act on a late one; the next
            // Show sets the flag again.
            m_awaitingActivation = false;
        }
        return false;
    }

private:
    void focusFormUnlessItHasTheFocus()
    {
        // Asks the window rather than the application: the window remembers its focus child even
        // while it is inactive, which is the case between Show and the activation.
        const QWidget *focused = m_form->window()->focusWidget();
        if (!focused || !m_form->isAncestorOf(focused))
            style::focusFirstTabStop(m_form);
    }

    QPointer<QWidget> m_form;
    bool m_awaitingActivation = false;
};

} // namespace

SheetLayout buildSheetLayout(QDialog *sheet, const QString &title, int width, int height)
{
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle(title);
    sheet->setFixedSize(width, height);
    sheet->setSizeGripEnabled(false);

    SheetLayout parts;
    auto *outer = new QVBoxLayout(sheet);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(style::defaultMargin, style::defaultMargin, style::defaultMargin, style::defaultMargin);
    parts.title = style::label(title, style::TextStyle::headline);
    parts.title->setObjectName(QStringLiteral("sheetTitle"));
    header->addWidget(parts.title);
    header->addStretch(1);
    parts.close = new SymbolButton(QStringLiteral("close"), 18);
    parts.close->setSymbol(QStringLiteral("xmark.circle.fill"), style::Color::secondary);
    parts.close->setToolTip(QStringLiteral("Close"));
    header->addWidget(parts.close);
    outer->addLayout(header);
    outer->addWidget(style::divider());

    auto *scroll = new QScrollArea;
    scroll->setFocusPolicy(Qt::NoFocus); // a holder: no Tab stop of its own, its controls take the focus
    // The form follows the viewport's width. With the horizontal bar switched off, content left
    // wider than the viewport could not be scrolled to.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *formHost = new QWidget;
    formHost->setObjectName(QStringLiteral("form"));
    parts.form = new QVBoxLayout(formHost);
    parts.form->setContentsMargins(style::defaultMargin, 12, style::defaultMargin, 12);
    parts.form->setSpacing(14);
    scroll->setWidget(formHost);
    new FocusFormOnShow(sheet, formHost);
    outer->addWidget(scroll, 1);
    // The grouped form sits on a slightly darker ground than its sections.
    QPalette ground = scroll->palette();
    // A factor of 103 divides the colour's brightness by 1.03, so a window grey of 240 gives a
    // ground of about 233.
    ground.setColor(QPalette::Window, sheet->palette().color(QPalette::Window).darker(103));
    scroll->setPalette(ground);
    scroll->viewport()->setAutoFillBackground(true);
    scroll->viewport()->setPalette(ground);

    outer->addWidget(style::divider());
    parts.footer = new QHBoxLayout;
    parts.footer->setContentsMargins(style::defaultMargin, 12, style::defaultMargin, 12);
    outer->addLayout(parts.footer);
    return parts;
}

QFormLayout *addFormSection(QVBoxLayout *form, const QString &header)
{
    auto *section = new QVBoxLayout;
    section->setSpacing(6);
    if (!header.isEmpty()) {
        QLabel *title = style::label(header, style::TextStyle::subheadline, style::Color::secondary);
        title->setContentsMargins(6, 0, 0, 0);
        section->addWidget(title);
    }
    auto *box = new QFrame;
    box->setObjectName(QStringLiteral("formSection"));
    // The selector names the object, so the background and the rounded corners stay on this box
    // and do not spread to labels or other frames inside it.
    box->setStyleSheet(QStringLiteral("QFrame#formSection { background: palette(base); border-radius: 8px; }"));
    auto *rows = new QFormLayout(box);
    rows->setContentsMargins(12, 10, 12, 10);
    rows->setHorizontalSpacing(14);
    rows->setVerticalSpacing(10);
    rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    rows->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    section->addWidget(box);
    form->addLayout(section);
    return rows;
}

QPushButton *footerButton(const QString &text, const QString &objectName, ButtonStyle buttonStyle)
{
    auto *button = new QPushButton(text);
    button->setObjectName(objectName);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Return pressed in a
    // text field could then click one of them.
    button->setAutoDefault(false);
    switch (buttonStyle) {
    case ButtonStyle::bordered: break;
    case ButtonStyle::prominent:
        button->setStyleSheet(style::prominentButtonStyle(5, 16, 5, /*ownFocusRing=*/false));
        break;
    case ButtonStyle::destructive: style::setTextColor(button, style::Color::red); break;
    }
    return button;
}

} // namespace quillmere
