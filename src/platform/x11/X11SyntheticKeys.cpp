/*
 * Keeps a count of noted key events per keycode and direction, which consumePostedKey() lowers by
 * one for each match, and beside it the last watched press. Both live in function statics without
 * a lock.
 */
#include "platform/x11/X11SyntheticKeys.h"

#include <map>
#include <utility>

namespace quillmere::x11 {

namespace {

std::map<std::pair<int, bool>, int> &pending()
{
    static std::map<std::pair<int, bool>, int> notes;
    return notes;
}

WatchedPress &watchedPress()
{
    static WatchedPress press;
    return press;
}

} // namespace

void notePostedKey(int keycode, bool press)
{
    ++pending()[{keycode, press}];
}

bool consumePostedKey(int keycode, bool press)
{
    auto it = pending().find({keycode, press});
    if (it == pending().end())
        return false;
    // Two notes of the same press allow two matches; the entry goes with the last, so an entry
    // found is at least 1.
    if (--it->second == 0)
        pending().erase(it);
    return true;
}

void forgetPostedKey(int keycode, bool press)
{
    consumePostedKey(keycode, press);
}

void forgetPostedKeys()
{
    pending().clear();
}

void noteWatchedPress(WatchedPress press)
{
    watchedPress() = std::move(press);
}

const WatchedPress &lastWatchedPress()
{
    return watchedPress();
}

} // namespace quillmere::x11
