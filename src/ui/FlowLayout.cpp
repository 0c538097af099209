/*
 * Sets items in lines by one walk, arrange(), that serves both questions Qt asks: heightForWidth()
 * runs it without placing to learn the height, and setGeometry() runs it again to move the items.
 * Because both share the walk, the height promised is the height used. Items that report
 * themselves empty, such as hidden widgets, take neither room nor spacing.
 */
#include "ui/FlowLayout.h"

#include <QWidget>

namespace quillmere {

FlowLayout::FlowLayout(int itemSpacing, int lineSpacing, QWidget *parent) : QLayout(parent), m_lineSpacing(lineSpacing)
{
    setSpacing(itemSpacing);
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
    // The layout owns its items; takeAt(0) returns null once the list is empty, which ends the
    // loop.
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem *item)
{
    m_items.append(item);
}

QLayoutItem *FlowLayout::takeAt(int index)
{
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

QSize FlowLayout::minimumSize() const
{
    QSize size;
    for (const QLayoutItem *item : m_items)
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize FlowLayout::sizeHint() const
{
    int width = 0;
    int height = 0;
    for (const QLayoutItem *item : m_items) {
        if (item->isEmpty())
            continue;
        width += (width > 0 ? spacing() : 0) + item->sizeHint().width();
        height = qMax(height, item->sizeHint().height());
    }
    const QMargins margins = contentsMargins();
    return {width + margins.left() + margins.right(), height + margins.top() + margins.bottom()};
}

void FlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect &rect, bool place) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    int x = area.x();
    int y = area.y();
    int lineHeight = 0;
    for (QLayoutItem *item : m_items) {
        if (item->isEmpty())
            continue;
        // An item wider than the area is narrowed to it; the height is left alone.
        const QSize size = item->sizeHint().boundedTo(QSize(area.width(), QWIDGETSIZE_MAX));
        // The first item of a line never wraps, or a full-width one would leave an empty line
        // above it. With width 100 and spacing 6, items of 40 and 50 end at 96; a third of 30
        // would start at 102, so it wraps.
        if (x > area.x() && x + size.width() > area.x() + area.width()) {
            x = area.x();
            y += lineHeight + m_lineSpacing;
            lineHeight = 0;
        }
        if (place)
            item->setGeometry(QRect(QPoint(x, y), size));
        x += size.width() + spacing();
        lineHeight = qMax(lineHeight, size.height());
    }
    const QMargins margins = contentsMargins();
    // y already includes the top margin, so only the bottom one is added.
    return y + lineHeight - rect.y() + margins.bottom();
}

} // namespace quillmere
