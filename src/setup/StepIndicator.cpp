/*
 * Paints a centred row of dots whose number sets the widget's fixed size, so setSteps must reach
 * both the layout and the painter.
 */
#include "setup/StepIndicator.h"

#include "ui/Style.h"

#include <QPainter>

namespace quillmere {

StepIndicator::StepIndicator(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StepIndicator::setSteps(int currentIndex, int totalSteps)
{
    m_currentIndex = currentIndex;
    m_totalSteps = totalSteps;
    // The policy is Fixed, so the layout has to ask for sizeHint again when the number of steps
    // changes.
    updateGeometry();
    update();
}

QSize StepIndicator::sizeHint() const
{
    // Five steps need 5 * 8 + 4 * 8 = 72 points; zero steps give 0 instead of a negative gap.
    const int width = m_totalSteps > 0 ? m_totalSteps * dotSize + (m_totalSteps - 1) * spacing : 0;
    return {width, dotSize};
}

void StepIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor rest = style::color(style::Color::gray);
    rest.setAlphaF(0.3);
    const int left = (width() - sizeHint().width()) / 2;
    const int top = (height() - dotSize) / 2;
    for (int position = 0; position < m_totalSteps; ++position) {
        painter.setBrush(isDotFilled(position) ? style::onWindow(style::Color::accent) : rest);
        painter.drawEllipse(QRect(left + position * (dotSize + spacing), top, dotSize, dotSize));
    }
}

} // namespace quillmere
