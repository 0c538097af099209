/*
 * Keeps the symbol, tint and opacity last asked for and renders the icon from them in one place,
 * so a change of the enabled state can draw it again without the caller. Hover and focus events go
 * to the base class first and are then announced as signals.
 */
#include "ui/SymbolButton.h"

#include <QEnterEvent>
#include <QKeyEvent>

namespace quillmere {

SymbolButton::SymbolButton(const QString &objectName, int side, QWidget *parent) : QToolButton(parent)
{
    setObjectName(objectName);
    setAutoRaise(true);
    setIconSize(QSize(side, side));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 1px; }"));
}

void SymbolButton::setSymbol(const QString &symbol, const QColor &tint, qreal opacity)
{
    // An unchanged request skips the rendering, unless there is no icon yet.
    if (symbol == m_symbol && tint == m_tint && qFuzzyCompare(opacity, m_opacity) && !icon().isNull())
        return;
    m_symbol = symbol;
    m_tint = tint;
    m_opacity = opacity;
    redraw();
    setAccessibleName(symbol);
}

void SymbolButton::setFadesWhenDisabled(bool fades)
{
    m_fades = fades;
    redraw();
}

void SymbolButton::redraw()
{
    if (m_symbol.isEmpty())
        return;
    // The fade goes into the icon and not into m_opacity: 0.5 is drawn at 0.2 when disabled, while
    // symbolOpacity() still says 0.5.
    const qreal fade = m_fades && !isEnabled() ? 0.4 : 1.0;
    setIcon(style::symbolIcon(m_symbol, m_tint, m_opacity * fade));
}

void SymbolButton::changeEvent(QEvent *event)
{
    QToolButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange)
        redraw();
}

void SymbolButton::focusInEvent(QFocusEvent *event)
{
    QToolButton::focusInEvent(event);
    Q_EMIT focusChanged(true);
}

void SymbolButton::focusOutEvent(QFocusEvent *event)
{
    QToolButton::focusOutEvent(event);
    Q_EMIT focusChanged(false);
}

void SymbolButton::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // The Enter key of the numeric pad carries KeypadModifier, so that one is masked out; Return
    // with Ctrl, Shift or another modifier is left to the base class.
    if (!enter || (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
        QToolButton::keyPressEvent(event);
        return;
    }
    // Else the key goes on to the row or dialog that holds the button.
    if (!event->isAutoRepeat())
        animateClick();
    event->accept();
}

void SymbolButton::setSymbol(const QString &symbol, style::Color tint, qreal opacity)
{
    setSymbol(symbol, style::onWindow(tint), opacity);
}

void SymbolButton::enterEvent(QEnterEvent *event)
{
    QToolButton::enterEvent(event);
    m_hovered = true;
    Q_EMIT hoverChanged(true);
}

void SymbolButton::leaveEvent(QEvent *event)
{
    QToolButton::leaveEvent(event);
    m_hovered = false;
    Q_EMIT hoverChanged(false);
}

} // namespace quillmere
