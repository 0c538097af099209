#pragma once
// Pieces every wizard step is made of: the centred column, the large symbol at its top,
// titles and captions in the shared text styles, status labels with a symbol. Main thread only.
#include "ui/Style.h"

#include <QLabel>
#include <QString>

class QBoxLayout;
class QHBoxLayout;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace quillmere::setup_parts {

// The step's column: centred, spacing 24, 40 on every side (tighter where the step is tall).
QVBoxLayout *stepColumn(QWidget *step, int spacing = 24, int margin = 40);
// A symbol drawn in one colour, side pixels square.
QLabel *symbolImage(const QString &symbol, int side, style::Color tint, qreal opacity = 1.0);
// A symbol and a text side by side, both in the colour (spacing 6).
QWidget *symbolLabel(const QString &symbol, const QString &text, style::TextStyle textStyle, style::Color tint);
// The large-title, bold heading of a step.
QLabel *stepTitle(const QString &text);
// A wrapped, centred text in the style and colour.
QLabel *centredText(const QString &text, style::TextStyle textStyle, style::Color tint);
QLabel *centredText(const QString &text, style::TextStyle textStyle);
// Replaces the pixmap of a label made by symbolImage.
void setSymbol(QLabel *image, const QString &symbol, int side, style::Color tint, qreal opacity = 1.0);
// The bordered-prominent look: accent fill, white text; large adds height and padding.
void makeProminent(QPushButton *button, bool large = false);
// Empties a layout, nested layouts included; its widgets leave their parent at once and are
// deleted from the event loop.
void clearLayout(QLayout *layout);

} // namespace quillmere::setup_parts
