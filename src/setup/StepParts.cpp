#include "setup/StepParts.h"

#include "ui/FocusRing.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace quillmere::setup_parts {

QVBoxLayout *stepColumn(QWidget *step, int spacing, int margin)
{
    auto *column = new QVBoxLayout(step);
    column->setSpacing(spacing);
    column->setContentsMargins(margin, margin, margin, margin);
    column->setAlignment(Qt::AlignHCenter);
    return column;
}

void setSymbol(QLabel *image, const QString &symbol, int side, style::Color tint, qreal opacity)
{
    const qreal ratio = image->devicePixelRatioF();
    QPixmap pixmap = style::symbolIcon(symbol, tint, opacity).pixmap(QSize(side, side), ratio);
    image->setPixmap(pixmap);
    image->setFixedSize(side, side);
}

QLabel *symbolImage(const QString &symbol, int side, style::Color tint, qreal opacity)
{
    auto *image = new QLabel;
    image->setAlignment(Qt::AlignCenter);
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
    const int side = QFontMetrics(style::font(textStyle)).height();
    row->addWidget(symbolImage(symbol, side, tint));
    QLabel *label = style::label(text, textStyle, tint);
    label->setObjectName(QStringLiteral("text"));
    row->addWidget(label);
    return box;
}

QLabel *stepTitle(const QString &text)
{
    QLabel *title = style::label(text, style::TextStyle::largeTitle);
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    title->setAlignment(Qt::AlignCenter);
    return title;
}

QLabel *centredText(const QString &text, style::TextStyle textStyle, style::Color tint)
{
    QLabel *label = style::label(text, textStyle, tint);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

QLabel *centredText(const QString &text, style::TextStyle textStyle)
{
    QLabel *label = style::label(text, textStyle);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

void makeProminent(QPushButton *button, bool large)
{
    const QColor accent = style::color(style::Color::accent);
    QColor disabled = style::color(style::Color::gray);
    disabled.setAlphaF(0.35);
    const int vertical = large ? 7 : 4;
    const int horizontal = large ? 18 : 14;
    // The border is always there, transparent until the button has the focus: a plain ring
    // then, and nothing moves.
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: 2px solid transparent;"
                                         " border-radius: 6px; padding: %3px %4px; outline: none; }"
                                         "QPushButton:focus { border-color: %7; }"
                                         "QPushButton:pressed { background: %5; }"
                                         "QPushButton:disabled { background: %2; color: %6; }")
                              .arg(accent.name(), disabled.name(QColor::HexArgb))
                              .arg(vertical - 2)
                              .arg(horizontal - 2)
                              .arg(accent.darker(120).name(), style::color(style::Color::secondary).name(),
                                   style::focusRing().name(QColor::HexArgb)));
    if (large) {
        QFont font = button->font();
        font.setPointSizeF(font.pointSizeF() * 1.08);
        button->setFont(font);
    }
    button->setDefault(true);
    style::setDrawsOwnFocusRing(button);
}

void clearLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // Later: the widget may be the one whose signal led here.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        else if (QLayout *inner = item->layout())
            clearLayout(inner);
        delete item;
    }
}

} // namespace quillmere::setup_parts
