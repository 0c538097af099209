#pragma once
// The keys this process posts through XTest, so that the key watch can tell them from the
// user's own: each posted press or release is noted before it is sent, and the watcher
// consumes the note when the raw event of the XTest device comes back. Main thread only.

namespace quillmere::x11 {

void notePostedKey(int keycode, bool press);
// True (and the note is gone) when this press or release was one of ours.
bool consumePostedKey(int keycode, bool press);

} // namespace quillmere::x11

namespace quillmere::x11 {
// Drops a note whose event the server will not send (a release it ignored).
void forgetPostedKey(int keycode, bool press);
}

namespace quillmere::x11 {
// The server time of the last press of a watched modifier key (the key watch notes it before
// it reports the press); 0 before any.
void noteWatchedPress(unsigned long time);
unsigned long lastWatchedPress();
} // namespace quillmere::x11
