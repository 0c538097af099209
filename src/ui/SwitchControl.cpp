/*
 * Draws the switch from the button's own state. Each paint reads checked and enabled afresh and
 * keeps nothing between calls, so a repaint is enough to show a change. The size is fixed to the
 * hint, and the track is centred should the widget still be larger.
 */
#include "ui/SwitchControl.h"

#include "ui/Style.h"

#include <QPainter>

namespace quillmere {

SwitchControl::SwitchControl(const QString &label, QWidget *parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SwitchControl::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QSize size = sizeHint();
    const QRectF track(QPointF((width() - size.width()) / 2.0, (height() - size.height()) / 2.0), size);
    const qreal radius = track.height() / 2.0;

    // Off, the track is the text colour faintly: it shows on light and dark windows alike.
    QColor offTrack = palette().color(QPalette::WindowText);
    offTrack.setAlphaF(0.28);
    QColor trackColor = isChecked() ? style::color(style::Color::accent) : offTrack;
    if (!isEnabled())
        trackColor.setAlphaF(0.4);
    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColor);
    painter.drawRoundedRect(track, radius, radius);

    const qreal inset = 2.0;
    const qreal knob = track.height() - 2 * inset;
    // With a 38 by 22 track starting at 0, the knob is 22 - 4 = 18 wide: off it starts at 2, on at
    // 38 - 2 - 18 = 18.
    const qreal x = isChecked() ? track.right() - inset - knob : track.left() + inset;
    painter.setBrush(QColor(255, 255, 255));
    painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    painter.drawEllipse(QRectF(x, track.top() + inset, knob, knob));
}

} // namespace quillmere
