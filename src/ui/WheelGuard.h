#pragma once
// Value controls (combo boxes, spin boxes, sliders) take the mouse wheel only while they
// have the keyboard focus: over an unfocused one the wheel scrolls the area it sits in, so
// a turn that passes over a picker while the user scrolls changes nothing. The wheel no
// longer gives them the focus either (strong focus in place of wheel focus). One filter on
// the application serves every such control of every window. Main thread only.
class QWidget;

namespace quillmere::style {

// Starts the guard for the application; later calls do nothing.
void guardValueControlsFromWheel();
// Whether the guard treats the widget as a value control.
bool isValueControl(const QWidget *widget);

} // namespace quillmere::style
