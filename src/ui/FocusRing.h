#pragma once
// The ring around the control that has the keyboard focus, on every window of the
// application: 2 px of the palette's highlight colour just outside the control (inside
// where its parent ends), drawn by one small overlay that follows the focus and the
// control as it moves, resizes or hides. Every control looks focused the same way, the
// custom ones (switch, model rows, symbol buttons, recorder) and the style's alike.
// Controls that draw a ring of their own opt out. Main thread only.
class QWidget;

namespace quillmere::style {

// Starts the ring for the application; later calls do nothing.
void showFocusRings();
// The control draws its own ring (the accent-filled buttons, on which the highlight colour
// would not show): the overlay leaves it alone.
void setDrawsOwnFocusRing(QWidget *control);
// The overlay while it shows a ring, else null (for tests).
QWidget *focusRingOverlay();

// The control a view (a wizard step, a settings pane) puts the focus on when it comes up.
void setFirstFocus(QWidget *view, QWidget *control);
// Puts the focus on the view's first control; false when it names none that can take it.
bool focusFirst(QWidget *view);
// Puts the focus on the first control inside the view that Tab reaches (past the scroll
// areas that hold them); false when none.
bool focusFirstTabStop(QWidget *view);

} // namespace quillmere::style
