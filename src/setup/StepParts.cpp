/*
 * Makes the widgets and layouts that the wizard's steps are assembled from, and takes them apart
 * again. The labels and boxes are created without a parent, so the caller owns them until a layout
 * installed on a widget adopts them. Icons, fonts and colours come from the style functions, and
 * only sizes and alignment are settled here.
 */
#include "setup/StepParts.h"

#include "ui/FocusRing.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace quillmere::setup_parts {

QVBoxLayout *stepColumn(QWidget *step, int spacing, int margin)
{
    // Installs the layout on the step, which then owns it; the step must not have a layout yet.
    auto *column = new QVBoxLayout(step);
    column->setSpacing(spacing);
    column->setContentsMargins(margin, margin, margin, margin);
    column->setAlignment(Qt::AlignHCenter);
    return column;
}

void setSymbol(QLabel *image, const QString &symbol, int side, style::Color tint, qreal opacity)
{
    const qreal ratio = image->devicePixelRatioF();
    // The pixmap is requested in device pixels and carries its ratio: side 16 at ratio 2 asks for
    // 32 pixels, still shown 16 wide. The ratio is read once, at the time of the call.
    QPixmap pixmap = style::symbolIcon(symbol, tint, opacity).pixmap(QSize(side, side), ratio);
    image->setPixmap(pixmap);
    image->setFixedSize(side, side);
}

QLabel *symbolImage(const QString &symbol, int side, style::Color tint, qreal opacity)
{
    auto *image = new QLabel;
    image->setAlignment(Qt::AlignCenter);
    // The symbol's name becomes the object name, by which the label can be found; setSymbol does
    // not change it later.
    image->setObjectName(symbol);
    setSymbol(image, symbol, side, tint, opacity);
    return image;
}

QWidget *symbolLabel(const QString &symbol, const QString &text, style::TextStyle textStyle, style::Color tint)
{
    auto *box = new QWidget;
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // Takes the text's line height as the symbol's side, so the two match in any text style.
    const int side = QFontMetrics(style::font(textStyle)).height();
    row->addWidget(symbolImage(symbol, side, tint));
    QLabel *label = style::label(text, textStyle, tint);
    label->setObjectName(QStringLiteral("text"));
    row->addWidget(label);
    return box;
}

namespace {

// Wrapped at word boundaries, as wide as the column: the column then lays it out at the width
// it asked its height for (a centred column would give it only its own preferred width).
QLabel *wrapped(QLabel *label)
{
    label->setWordWrap(true);
    QSizePolicy policy = label->sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Expanding);
    label->setSizePolicy(policy);
    return label;
}

} // namespace

QLabel *stepTitle(const QString &text)
{
    QLabel *title = style::label(text, style::TextStyle::largeTitle);
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    title->setAlignment(Qt::AlignCenter);
    return wrapped(title); // a larger font breaks it at a space, never inside a word
}

QLabel *centredText(const QString &text, style::TextStyle textStyle, style::Color tint)
{
    QLabel *label = style::label(text, textStyle, tint);
    label->setAlignment(Qt::AlignCenter);
    return wrapped(label);
}

QLabel *centredText(const QString &text, style::TextStyle textStyle)
{
    QLabel *label = style::label(text, textStyle);
    label->setAlignment(Qt::AlignCenter);
    return wrapped(label);
}

void makeProminent(QPushButton *button, bool large)
{
    button->setStyleSheet(style::prominentButtonStyle(large ? 7 : 4, large ? 18 : 14, 6, /*ownFocusRing=*/true));
    if (large) {
        QFont font = button->font();
        // Scales the font the button has now, so a second large call would enlarge it again, to
        // about 1.17 times.
        font.setPointSizeF(font.pointSizeF() * 1.08);
        button->setFont(font);
    }
    button->setDefault(true);
    style::setDrawsOwnFocusRing(button);
}

void clearLayout(QLayout *layout)
{
    // takeAt hands over the item, which must be deleted here; spacers match neither branch and
    // need nothing more.
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // Later: the widget may be the one whose signal led here.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        else if (QLayout *inner = item->layout())
            clearLayout(inner);
        // For a nested layout the item is the layout itself, so it has to be emptied before this
        // delete. For a widget only the wrapper goes, and the widget waits for deleteLater.
        delete item;
    }
}

} // namespace quillmere::setup_parts
