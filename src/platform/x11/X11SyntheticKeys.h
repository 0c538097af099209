#pragma once
// The keys this process posts through XTest, so that the key watch can tell them from the
// user's own: each posted press or release is noted before it is sent, and the watcher
// consumes the note when the raw event of the XTest device comes back. And what the key watch
// saw at the last press of a watched key, for the paste decision. Main thread only.
#include <vector>

namespace quillmere::x11 {

void notePostedKey(int keycode, bool press);
// True (and the note is gone) when this press or release was one of ours.
bool consumePostedKey(int keycode, bool press);
// Drops a note whose event the server will not send (a release it ignored).
void forgetPostedKey(int keycode, bool press);
// Drops every note: a watch that starts listening never gets the events of keys posted before.
void forgetPostedKeys();

// The last press of a watched modifier key, as the key watch saw it before reporting it.
struct WatchedPress {
    unsigned long time = 0;                // its server time; 0 before any
    std::vector<unsigned long> menusShown; // override-redirect windows that may be menus, mapped at it
};
void noteWatchedPress(WatchedPress press);
const WatchedPress &lastWatchedPress();

} // namespace quillmere::x11
