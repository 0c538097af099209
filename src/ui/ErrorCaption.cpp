#include "ui/ErrorCaption.h"

#include "ui/Style.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

namespace quillmere {

ErrorCaption::ErrorCaption(const QString &objectName, int maxLines, bool keepsRoom, QWidget *parent)
    : QLabel(parent), m_maxLines(qMax(1, maxLines)), m_keepsRoom(keepsRoom)
{
    setObjectName(objectName);
    setTextFormat(Qt::PlainText);
    setFont(style::font(style::TextStyle::caption));
    style::setTextColor(this, style::Color::red);
    applyHeightLimit();
    setVisible(keepsRoom);
}

int ErrorCaption::lineHeight() const
{
    // Room for the whole glyphs: a font's line spacing can be less than its ascent and
    // descent together, and underscores sit at the very bottom of the descent.
    const QFontMetricsF metrics(font());
    return int(std::ceil(qMax(metrics.lineSpacing(), metrics.ascent() + metrics.descent()))) + 1;
}

void ErrorCaption::applyHeightLimit()
{
    const int most = m_maxLines * lineHeight();
    if (m_keepsRoom)
        setFixedHeight(most);
    else
        setMaximumHeight(most);
}

void ErrorCaption::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        applyHeightLimit();
}

void ErrorCaption::setMessage(const QString &message)
{
    setText(message);
    // Written by us around the escaped message, so the tooltip shows it as it is.
    setToolTip(message.isEmpty() ? QString()
                                 : QStringLiteral("<p style='white-space:pre-wrap'>") + message.toHtmlEscaped()
                                       + QStringLiteral("</p>"));
    if (!m_keepsRoom)
        setVisible(!message.isEmpty());
    updateGeometry();
    update();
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
        if (lines.size() == m_maxLines - 1) {
            // The last line holds the rest, cut to fit.
            QString rest = flowing.mid(line.textStart());
            rest.replace(QChar::LineSeparator, QLatin1Char(' '));
            lines.append(QFontMetrics(font()).elidedText(rest, Qt::ElideRight, width));
            break;
        }
        lines.append(flowing.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

int ErrorCaption::heightForWidth(int width) const
{
    const QMargins margins = contentsMargins();
    const int lines = m_keepsRoom ? m_maxLines
                                  : int(linesFor(width - margins.left() - margins.right()).size());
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
