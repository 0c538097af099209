#pragma once
// Placement shared by the app's top-level windows. Main thread only.
class QWidget;

namespace quillmere {

// Centres a top-level window on the screen it is on (the primary screen before it shows).
void centreOnScreen(QWidget *window);

// Brings a minimised window back, raises it and gives it the focus.
void bringToFront(QWidget *window);

// Shows a new window centred on its screen and in front.
void showCentredInFront(QWidget *window);

} // namespace quillmere
