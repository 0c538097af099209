#pragma once
// A flat button that shows one symbol icon, as the rows and sheet headers use.
#include "ui/Style.h"

#include <QToolButton>

namespace quillmere {

class SymbolButton final : public QToolButton {
    Q_OBJECT
public:
    // side: the icon's edge in device-independent pixels.
    explicit SymbolButton(const QString &objectName, int side = 18, QWidget *parent = nullptr);

    // Shows the symbol in the colour at the opacity.
    void setSymbol(const QString &symbol, const QColor &tint, qreal opacity = 1.0);
    void setSymbol(const QString &symbol, style::Color tint, qreal opacity = 1.0);
    // The symbol and its look as last set (for tests and accessibility).
    const QString &symbol() const { return m_symbol; }
    const QColor &tint() const { return m_tint; }
    qreal symbolOpacity() const { return m_opacity; }
    bool isHovered() const { return m_hovered; }
    // Whether a disabled button draws its symbol faded (on by default; off for buttons
    // that fade their symbol themselves).
    void setFadesWhenDisabled(bool fades);

Q_SIGNALS:
    void hoverChanged(bool hovered);
    void focusChanged(bool focused);

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    // Return presses it as Space does.
    void keyPressEvent(QKeyEvent *event) override;

private:
    void redraw();

    QString m_symbol;
    QColor m_tint;
    qreal m_opacity = 1.0;
    bool m_hovered = false;
    bool m_fades = true;
};

} // namespace quillmere
