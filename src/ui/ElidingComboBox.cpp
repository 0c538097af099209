#include "ui/ElidingComboBox.h"

#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace quillmere {

namespace {

QString elidedIn(const QComboBox &box, QStyleOptionComboBox &option)
{
    const QRect field = box.style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &box);
    // The style draws the text one pixel in from either side.
    return box.fontMetrics().elidedText(option.currentText, Qt::ElideRight, field.width() - 2);
}

} // namespace

QString ElidingComboBox::shownText() const
{
    QStyleOptionComboBox option;
    initStyleOption(&option);
    return elidedIn(*this, option);
}

QSize ElidingComboBox::minimumSizeHint() const
{
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const int characters = qMax(minimumContentsLength(), 8);
    const QSize text(fontMetrics().horizontalAdvance(QLatin1Char('x')) * characters, fontMetrics().height());
    return style()->sizeFromContents(QStyle::CT_ComboBox, &option, text, this);
}

void ElidingComboBox::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    option.currentText = elidedIn(*this, option);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

} // namespace quillmere
