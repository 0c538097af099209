#pragma once
// The look shared by the settings window and the setup wizard: text styles scaled from the
// application font, named colours taken from the palette, and symbol icons (the desktop's
// icon theme where it has a match, else our own monochrome SVGs). Main thread only.
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

class QLabel;
class QWidget;

namespace quillmere::style {

enum class TextStyle { largeTitle, title, headline, subheadline, body, callout, caption };

// The application font resized (and for headline made bold) for the style.
QFont font(TextStyle style);
// How much larger than the default the application font is (1 at the default or smaller):
// windows drawn for the default font grow by this.
qreal fontGrowth();
// Sets the widget's font to the style; returns the widget for chaining.
template <typename W>
W *withTextStyle(W *widget, TextStyle style)
{
    widget->setFont(font(style));
    return widget;
}

enum class Color { blue, green, orange, red, purple, gray, accent, secondary };

// accent and secondary follow the application palette (highlight, placeholder text);
// the others are fixed hues that read on light and dark windows alike.
QColor color(Color which);
// The colour as symbols and coloured texts draw it on the window: the colour itself where it
// stands out from the window's ground, else brightened (dark windows) or darkened (light
// ones) until it does. A dark palette's deep blue highlight thus still shows as a tick.
QColor onWindow(Color which);
// The contrast ratio of two colours (1 to 21, as the web's accessibility guidelines count).
qreal contrastRatio(const QColor &a, const QColor &b);
// The colour moved towards white or black, whichever is farther from the ground, until its
// contrast with the ground reaches the ratio (opaque colours; alpha kept).
QColor readableOn(const QColor &color, const QColor &ground, qreal ratio = 3.0);
// The colour as it shows over an opaque ground: its alpha mixed in, opaque.
QColor blended(const QColor &color, const QColor &ground);

// Sets the widget's text colour (foreground roles of its palette).
void setTextColor(QWidget *widget, Color which);
void setTextColor(QWidget *widget, const QColor &color);

// A label with the text in the style and, when given, the colour. The text shows as it is:
// markup in a service's answer, a model's name or a file is never rendered.
QLabel *label(const QString &text, TextStyle style = TextStyle::body);
QLabel *label(const QString &text, TextStyle style, Color which);

// The icon for a system symbol name ("trash", "checkmark.circle.fill", ...): the theme's
// icon of the nearest freedesktop name, else ":/icons/<name>.svg". Unknown names without a
// fallback file give a null icon.
QIcon symbolIcon(const QString &name);
// The same symbol drawn in one colour (for symbols the window colours: accent check marks,
// red trash cans), at the given opacity.
QIcon symbolIcon(const QString &name, const QColor &tint, qreal opacity = 1.0);
QIcon symbolIcon(const QString &name, Color tint, qreal opacity = 1.0);
// The icon (the pixmap) drawn in one colour, keeping its shape (its alpha), at the opacity.
QIcon tintedIcon(const QIcon &source, const QColor &tint, qreal opacity = 1.0);
QPixmap tintedPixmap(QPixmap pixmap, const QColor &tint, qreal opacity = 1.0);

// The status mark of a provider or model: filled accent check mark when active, else a
// secondary circle.
QString statusSymbol(bool isActive);

// The freedesktop icon names tried for a symbol, best first (empty for unknown symbols).
QStringList themeNamesFor(const QString &symbol);

// Keyboard use of a top-level window: Return or Enter activates the focused button, as in
// Qt's dialogs (buttons of plain windows ignore them).
void activateFocusedButtonsOnReturn(QWidget *window);
// Keyboard and wheel use of a top-level window: Return as above, a ring around the focused
// control (ui/FocusRing.h), the wheel left to scrolling over unfocused value controls
// (ui/WheelGuard.h), and unfocused text fields showing their start (ui/FieldStart.h).
void setUpInput(QWidget *window);

// The ring a focused control draws around itself: plainly visible on the window and on
// accent-filled buttons alike.
QColor focusRing();

// The style sheet of a prominent button (the way on: accent fill, white title) with the given
// padding and corner radius. Disabled, it is a faint outline with a dim title on the
// window's own ground, plainly not pressable on light and dark windows alike. With
// ownFocusRing its border shows the focus (the shared ring would not show on the accent).
QString prominentButtonStyle(int vertical, int horizontal, int radius, bool ownFocusRing);
// The title colour of a prominent button in that state.
QColor prominentTitle(bool enabled);

// A thin horizontal line between sections.
QWidget *divider();

// The platform's default margin around headers and footers, in device-independent pixels.
constexpr int defaultMargin = 16;

} // namespace quillmere::style
