#pragma once
// A text field without the keyboard focus shows the start of its text ("http://..." of a long
// endpoint), however it was last edited or filled: its cursor goes to the start as it loses
// the focus, and as its text is set while it has none. One filter on the application serves
// every field of every window. Main thread only.
namespace quillmere::style {

// Starts it for the application; later calls do nothing.
void showFieldStartsWhenUnfocused();

} // namespace quillmere::style
