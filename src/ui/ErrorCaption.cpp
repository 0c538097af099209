#include "ui/ErrorCaption.h"

#include "ui/Style.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

namespace quillmere {

ErrorCaption::ErrorCaption(const QString &objectName, int maxLines, bool keepsRoom, QWidget *parent)
    : QLabel(parent), m_maxLines(qMax(1, maxLines)), m_keepsRoom(keepsRoom)
{
    setObjectName(objectName);
    setTextFormat(Qt::PlainText);
    setFont(style::font(style::TextStyle::caption));
    style::setTextColor(this, style::Color::red);
    const int most = m_maxLines * QFontMetrics(font()).lineSpacing();
    if (keepsRoom)
        setFixedHeight(most);
    else
        setMaximumHeight(most);
    setVisible(keepsRoom);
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
    return lines * QFontMetrics(font()).lineSpacing() + margins.top() + margins.bottom();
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
    const QFontMetrics metrics(font());
    int y = area.top();
    for (const QString &line : linesFor(area.width())) {
        const QRect row(area.left(), y, area.width(), metrics.lineSpacing());
        painter.drawText(row, int(alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter | Qt::TextSingleLine, line);
        y += metrics.lineSpacing();
    }
}

} // namespace quillmere
