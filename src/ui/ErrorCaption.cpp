#include "ui/ErrorCaption.h"

#include "ui/Style.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QScrollArea>
#include <QTextLayout>
#include <QTimer>

#include <cmath>

namespace quillmere {

ErrorCaption::ErrorCaption(const QString &objectName, QWidget *parent) : QLabel(parent)
{
    setObjectName(objectName);
    setTextFormat(Qt::PlainText);
    setFont(style::font(style::TextStyle::caption));
    style::setTextColor(this, style::Color::red);
    setVisible(false);
}

int ErrorCaption::lineHeight() const
{
    // Room for the whole glyphs: a font's line spacing can be less than its ascent and
    // descent together, and underscores sit at the very bottom of the descent.
    const QFontMetricsF metrics(font());
    return int(std::ceil(qMax(metrics.lineSpacing(), metrics.ascent() + metrics.descent()))) + 1;
}

void ErrorCaption::setMessage(const QString &message)
{
    const bool news = !message.isEmpty() && message != text();
    setText(message);
    setVisible(!message.isEmpty() || m_reservedLines > 0);
    updateGeometry();
    update();
    if (news)
        QTimer::singleShot(0, this, &ErrorCaption::bringIntoView);
}

void ErrorCaption::setReservedLines(int lines)
{
    m_reservedLines = qMax(0, lines);
    setVisible(!text().isEmpty() || m_reservedLines > 0);
    updateGeometry();
}

void ErrorCaption::bringIntoView()
{
    if (!isVisible())
        return;
    for (QWidget *up = parentWidget(); up; up = up->parentWidget()) {
        auto *scroll = qobject_cast<QScrollArea *>(up);
        if (!scroll || !scroll->widget() || !scroll->widget()->isAncestorOf(this))
            continue;
        // Laid out first (the holder, then the scroll area's range), so that the caption is
        // where it will be drawn.
        for (int pass = 0; pass < 2; ++pass)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        scroll->ensureWidgetVisible(this, 0, 0);
        return;
    }
}

QStringList ErrorCaption::linesFor(int width) const
{
    QStringList lines;
    if (text().isEmpty() || width <= 0)
        return lines;
    QString flowing = text();
    flowing.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(flowing, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.append(flowing.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

int ErrorCaption::heightForWidth(int width) const
{
    // A layout may offer more than the caption takes (a fixed width, an aligned cell).
    width = qBound(minimumWidth(), width, maximumWidth());
    const QMargins margins = contentsMargins();
    const int lines = qMax(m_reservedLines, int(linesFor(width - margins.left() - margins.right()).size()));
    return lines * lineHeight() + margins.top() + margins.bottom();
}

QSize ErrorCaption::sizeHint() const
{
    // As wide as the text wants up to a paragraph's width; the layout's width decides.
    const QFontMetrics metrics(font());
    const int width = qMin(metrics.horizontalAdvance(text()), metrics.averageCharWidth() * 60);
    return {width, heightForWidth(width > 0 ? width : 1)};
}

QSize ErrorCaption::minimumSizeHint() const
{
    const int width = QFontMetrics(font()).averageCharWidth() * 10;
    return {width, heightForWidth(this->width() > 0 ? this->width() : width)};
}

void ErrorCaption::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect area = contentsRect();
    const QFontMetricsF metrics(font());
    const int step = lineHeight();
    // Each line on its baseline, unclipped: nothing of a glyph is cut off.
    const qreal lead = (step - metrics.ascent() - metrics.descent()) / 2.0;
    qreal top = area.top();
    for (const QString &line : linesFor(area.width())) {
        const qreal width = metrics.horizontalAdvance(line);
        qreal x = area.left();
        if (alignment() & Qt::AlignHCenter)
            x += (area.width() - width) / 2.0;
        else if (alignment() & Qt::AlignRight)
            x += area.width() - width;
        painter.drawText(QPointF(x, top + lead + metrics.ascent()), line);
        top += step;
    }
}

} // namespace quillmere
