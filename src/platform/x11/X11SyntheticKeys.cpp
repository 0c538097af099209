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
    if (--it->second == 0)
        pending().erase(it);
    return true;
}

} // namespace quillmere::x11

namespace quillmere::x11 {
void forgetPostedKey(int keycode, bool press)
{
    consumePostedKey(keycode, press);
}
} // namespace quillmere::x11

namespace quillmere::x11 {
namespace {
unsigned long watchedPressTime = 0;
}
void noteWatchedPress(unsigned long time)
{
    watchedPressTime = time;
}
unsigned long lastWatchedPress()
{
    return watchedPressTime;
}
} // namespace quillmere::x11
