/*
 * Turns style names, colour names and symbol names into fonts, colours, icons and small ready-made
 * widgets. Colours start in color(), which reads the application palette; onWindow() then checks
 * the contrast and corrects it through blended() and readableOn(), and both text colours and
 * tinted symbols chosen by name take that path. Icons go from a symbol name through the theme or a
 * bundled file to tintedIcon(), which paints them at a fixed set of sizes. The results are
 * snapshots of the palette and font at the time of the call, so after a theme change they have to
 * be requested and applied again. The remaining code sets up keyboard and wheel input for a
 * window.
 */
#include "ui/Style.h"

#include "ui/FieldStart.h"
#include "ui/FocusRing.h"
#include "ui/WheelGuard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QFile>
#include <QFrame>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

#include <cmath>

namespace quillmere::style {

// Scales from the application font at each call. A font set in pixels reports a point size of -1,
// and 10 points stand in for it then. With a 10 point font, title comes out at 16 points and
// caption at 8.5.
QFont font(TextStyle style)
{
    QFont f = QApplication::font();
    const qreal base = f.pointSizeF() > 0 ? f.pointSizeF() : 10.0;
    auto sized = [&](qreal factor, QFont::Weight weight = QFont::Normal) {
        f.setPointSizeF(base * factor);
        f.setWeight(weight);
        return f;
    };
    switch (style) {
    case TextStyle::largeTitle: return sized(2.0, QFont::Normal);
    case TextStyle::title: return sized(1.6, QFont::Normal);
    case TextStyle::headline: return sized(1.0, QFont::DemiBold);
    case TextStyle::subheadline: return sized(0.92);
    case TextStyle::body: return sized(1.0);
    case TextStyle::callout: return sized(0.95);
    case TextStyle::caption: return sized(0.85);
    }
    return f;
}

// A 13 point font gives 1.3. Smaller fonts, and fonts set in pixels (point size -1), fail the
// comparison and give 1, so the result never shrinks a window.
qreal fontGrowth()
{
    // The desktops' usual default size, and Qt's own on X11 without a theme, are 9-10 points.
    constexpr qreal defaultPoints = 10.0;
    const qreal points = QApplication::font().pointSizeF();
    return points > defaultPoints ? points / defaultPoints : 1.0;
}

QColor color(Color which)
{
    const QPalette palette = QApplication::palette();
    // Dark or light is judged by the window background's lightness, 0 to 255, split at the middle;
    // the fixed hues then have a brighter variant for dark windows.
    const bool dark = palette.color(QPalette::Window).lightness() < 128;
    switch (which) {
    case Color::blue: return dark ? QColor(10, 132, 255) : QColor(0, 122, 255);
    case Color::green: return dark ? QColor(48, 209, 88) : QColor(40, 167, 69);
    case Color::orange: return dark ? QColor(255, 159, 10) : QColor(230, 126, 0);
    case Color::red: return dark ? QColor(255, 69, 58) : QColor(215, 38, 30);
    case Color::purple: return dark ? QColor(191, 90, 242) : QColor(150, 60, 200);
    case Color::gray: return QColor(142, 142, 147);
    case Color::accent: return palette.color(QPalette::Highlight);
    case Color::secondary: {
        QColor text = palette.color(QPalette::WindowText);
        text.setAlphaF(0.6);
        return text;
    }
    }
    return palette.color(QPalette::WindowText);
}

void setTextColor(QWidget *widget, const QColor &c)
{
    QPalette palette = widget->palette();
    // No colour group is given, so the colour applies to the disabled and inactive states too: a
    // disabled widget coloured this way does not dim by its palette.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(role, c);
    widget->setPalette(palette);
}

// Relative luminance is a weighted sum of linearised channels. The lighter colour goes on top, so
// the order of the arguments does not matter: white and black give (1 + 0.05) / (0 + 0.05) = 21.
// Alpha is ignored, so translucent colours need blended() first.
qreal contrastRatio(const QColor &a, const QColor &b)
{
    auto luminance = [](const QColor &c) {
        auto channel = [](qreal v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const qreal la = luminance(a);
    const qreal lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

// Mixes in tenths, each from the original colour, and stops at the first mix that reaches the
// ratio. Pure blue on black starts at about 2.4; one step gives 2.6 and the second, (51, 51, 255),
// about 3.06, which ends the loop at the default ratio of 3. Step 10 is plain white or black,
// which is returned even if a very high ratio is still not met.
QColor readableOn(const QColor &c, const QColor &ground, qreal ratio)
{
    const QColor target = contrastRatio(ground, Qt::white) > contrastRatio(ground, Qt::black) ? QColor(Qt::white)
                                                                                              : QColor(Qt::black);
    QColor mixed = c;
    for (int step = 1; step <= 10 && contrastRatio(mixed, ground) < ratio; ++step) {
        const qreal t = step / 10.0;
        mixed.setRgbF(c.redF() + (target.redF() - c.redF()) * t, c.greenF() + (target.greenF() - c.greenF()) * t,
                      c.blueF() + (target.blueF() - c.blueF()) * t, c.alphaF());
    }
    return mixed;
}

// Weighs each channel by the alpha: black at 0.6 over white gives 0 * 0.6 + 1 * 0.4 = 0.4, a grey
// of 102.
QColor blended(const QColor &c, const QColor &ground)
{
    QColor opaque;
    const qreal a = c.alphaF();
    opaque.setRgbF(c.redF() * a + ground.redF() * (1 - a), c.greenF() * a + ground.greenF() * (1 - a),
                   c.blueF() * a + ground.blueF() * (1 - a));
    return opaque;
}

QColor onWindow(Color which)
{
    QColor c = color(which);
    const QColor ground = QApplication::palette().color(QPalette::Window);
    // Judged as drawn: a translucent colour (secondary) over the ground.
    const QColor opaque = blended(c, ground);
    // The original is returned with its alpha, not the blended colour. Secondary text, black at
    // 0.6 on a white window, counts as grey 102 with a contrast of about 5.7 and so stays
    // translucent; a corrected colour is opaque.
    if (contrastRatio(opaque, ground) >= 3.0)
        return c;
    // With room to spare: thin strokes, smoothed at their edges, draw lighter than their colour.
    return readableOn(opaque, ground, 4.5);
}

void setTextColor(QWidget *widget, Color which)
{
    setTextColor(widget, onWindow(which));
}

QLabel *label(const QString &text, TextStyle textStyle)
{
    auto *plain = new QLabel;
    plain->setTextFormat(Qt::PlainText);
    plain->setText(text);
    return withTextStyle(plain, textStyle);
}

QLabel *label(const QString &text, TextStyle textStyle, Color which)
{
    QLabel *l = label(text, textStyle);
    setTextColor(l, which);
    return l;
}

QString statusSymbol(bool isActive)
{
    return isActive ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle");
}

QStringList themeNamesFor(const QString &symbol)
{
    // Built once, at the first call. The order within a list matters, since symbolIcon() takes the
    // first name the theme has.
    static const QHash<QString, QStringList> names = {
        {QStringLiteral("waveform.circle"), {QStringLiteral("audio-x-generic-symbolic")}},
        {QStringLiteral("waveform"), {QStringLiteral("utilities-system-monitor-symbolic")}},
        {QStringLiteral("brain"), {QStringLiteral("applications-science-symbolic")}},
        {QStringLiteral("mic"), {QStringLiteral("audio-input-microphone-symbolic")}},
        {QStringLiteral("mic.fill"), {QStringLiteral("audio-input-microphone-symbolic")}},
        {QStringLiteral("keyboard"), {QStringLiteral("input-keyboard-symbolic")}},
        {QStringLiteral("plus"), {QStringLiteral("list-add-symbolic")}},
        {QStringLiteral("gearshape"), {QStringLiteral("emblem-system-symbolic"), QStringLiteral("preferences-system-symbolic")}},
        {QStringLiteral("trash"), {QStringLiteral("user-trash-symbolic"), QStringLiteral("edit-delete-symbolic")}},
        {QStringLiteral("xmark.circle.fill"), {QStringLiteral("window-close-symbolic")}},
        {QStringLiteral("checkmark.circle.fill"), {QStringLiteral("emblem-ok-symbolic"), QStringLiteral("object-select-symbolic")}},
        {QStringLiteral("arrow.down.circle"), {QStringLiteral("folder-download-symbolic"), QStringLiteral("go-down-symbolic")}},
    };
    return names.value(symbol);
}

QIcon symbolIcon(const QString &name)
{
    for (const QString &themeName : themeNamesFor(name)) {
        if (QIcon::hasThemeIcon(themeName))
            return QIcon::fromTheme(themeName);
    }
    const QString fallback = QStringLiteral(":/icons/%1.svg").arg(name);
    // A QIcon made from a missing path need not be null, so the file is checked first to give
    // callers a null icon they can test for.
    if (!QFile::exists(fallback))
        return {};
    return QIcon(fallback);
}

QIcon symbolIcon(const QString &name, const QColor &tint, qreal opacity)
{
    return tintedIcon(symbolIcon(name), tint, opacity);
}

QPixmap tintedPixmap(QPixmap pixmap, const QColor &tint, qreal opacity)
{
    if (pixmap.isNull())
        return pixmap;
    QPainter painter(&pixmap);
    // SourceIn replaces the colour but multiplies by the alpha already there, so transparent areas
    // stay transparent and smoothed edges stay smooth. The pixmap came by value, so the caller's
    // copy is untouched.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    QColor c = tint;
    // The two strengths multiply: a tint with alpha 0.6 at opacity 0.5 is painted at 0.3.
    c.setAlphaF(c.alphaF() * opacity);
    painter.fillRect(QRect(QPoint(0, 0), pixmap.size()), c);
    painter.end();
    return pixmap;
}

QIcon tintedIcon(const QIcon &source, const QColor &tint, qreal opacity)
{
    if (source.isNull())
        return {};
    QIcon tinted;
    // Each size is rendered for normal and double pixel density, so up to ten pixmaps go in and
    // the icon stays sharp at these sizes.
    for (const int side : {16, 20, 24, 32, 48}) {
        for (const qreal dpr : {1.0, 2.0}) {
            const QPixmap pixmap = tintedPixmap(source.pixmap(QSize(side, side), dpr), tint, opacity);
            if (pixmap.isNull())
                continue;
            tinted.addPixmap(pixmap, QIcon::Normal);
            // The same pixmap serves the disabled state; otherwise Qt would derive a greyed one
            // and the chosen colour would be lost.
            tinted.addPixmap(pixmap, QIcon::Disabled);
        }
    }
    return tinted;
}

QIcon symbolIcon(const QString &name, Color tint, qreal opacity)
{
    return symbolIcon(name, onWindow(tint), opacity);
}

namespace {

// Sits on a top-level window and sees a key press there once the focused widget has passed it on,
// so a control that uses Return itself keeps it.
class ReturnActivatesFocusedButton final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            return false;
        // Enter on the number pad carries the keypad modifier, which must not count; combinations
        // with Shift, Ctrl or Alt are left alone.
        if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        auto *button = qobject_cast<QAbstractButton *>(QApplication::focusWidget());
        if (!button || button->window() != watched || !button->isEnabled() || !button->isVisible())
            return false;
        // Shows the button pressed and clicks it a moment later, after this filter has returned.
        // The key is consumed here so that nothing else reacts to it.
        button->animateClick();
        return true;
    }
};

} // namespace

void activateFocusedButtonsOnReturn(QWidget *window)
{
    // The window is the filter's parent, so the two are deleted together.
    window->installEventFilter(new ReturnActivatesFocusedButton(window));
}

void setUpInput(QWidget *window)
{
    activateFocusedButtonsOnReturn(window);
    showFocusRings();
    guardValueControlsFromWheel();
    showFieldStartsWhenUnfocused();
}

QColor focusRing()
{
    // The window's text colour: dark on light windows, light on dark ones, and far from the
    // accent fill of the prominent buttons.
    QColor ring = QApplication::palette().color(QPalette::WindowText);
    ring.setAlphaF(0.85);
    return ring;
}

QColor prominentTitle(bool enabled)
{
    if (enabled)
        return QColor(Qt::white);
    QColor dim = QApplication::palette().color(QPalette::WindowText);
    dim.setAlphaF(0.38);
    return dim;
}

// Padding plus border add up to the requested distance in both states: for 5 and 16, enabled is 3
// and 14 inside a 2 pixel border, disabled 4 and 15 inside 1 pixel. Both distances must be at
// least 2, or the padding turns negative. The arg calls fill the lowest remaining placeholder
// first, so their order has to match the numbering.
QString prominentButtonStyle(int vertical, int horizontal, int radius, bool ownFocusRing)
{
    const QColor accent = color(Color::accent);
    QColor faint = QApplication::palette().color(QPalette::WindowText);
    faint.setAlphaF(0.05);
    QColor outline = faint;
    outline.setAlphaF(0.22);
    // The border is always there (transparent when enabled) so that nothing moves.
    QString sheet = QStringLiteral("QPushButton { background: %1; color: white; border: 2px solid transparent;"
                                   " border-radius: %2px; padding: %3px %4px; outline: none; }"
                                   "QPushButton:pressed { background: %5; }"
                                   "QPushButton:disabled { background: %6; color: %7; border: 1px solid %8;"
                                   " padding: %9px %10px; }")
                        .arg(accent.name())
                        .arg(radius)
                        .arg(vertical - 2)
                        .arg(horizontal - 2)
                        .arg(accent.darker(120).name(), faint.name(QColor::HexArgb),
                             prominentTitle(false).name(QColor::HexArgb), outline.name(QColor::HexArgb))
                        .arg(vertical - 1)
                        .arg(horizontal - 1);
    // Only the colour of the border already reserved changes, so taking the focus does not shift
    // the title.
    if (ownFocusRing)
        sheet += QStringLiteral("QPushButton:focus { border-color: %1; }").arg(focusRing().name(QColor::HexArgb));
    return sheet;
}

QWidget *divider()
{
    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    QPalette palette = line->palette();
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(0.15);
    // A plain QFrame line is drawn in the WindowText colour, so fading that role fades the line.
    palette.setColor(QPalette::WindowText, c);
    line->setPalette(palette);
    return line;
}

} // namespace quillmere::style
