#include "platform/x11/X11PasteKey.h"

#include "platform/Log.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

namespace quillmere::x11 {

namespace {

// The key that gives the keysym at the first level of the active group (each key's own
// group count wraps the group, as the server does), or 0.
KeyCode keyInActiveGroup(Display *display, KeySym keysym)
{
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success)
        return XKeysymToKeycode(display, keysym);
    XkbDescPtr keyboard = XkbGetMap(display, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!keyboard)
        return XKeysymToKeycode(display, keysym);
    KeyCode found = 0;
    const unsigned modifiers = XkbBuildCoreState(0, state.group);
    for (int code = keyboard->min_key_code; code <= keyboard->max_key_code && !found; ++code) {
        unsigned consumed = 0;
        KeySym sym = NoSymbol;
        if (XkbTranslateKeyCode(keyboard, KeyCode(code), modifiers, &consumed, &sym) && sym == keysym)
            found = KeyCode(code);
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return found;
}

} // namespace

PasteKey::~PasteKey()
{
    release();
}

unsigned PasteKey::keycodeFor(Display *display, unsigned long keysym)
{
    if (m_display != display)
        m_borrowed = 0;  // mapped over a connection that broke: its server went with it
    release();
    m_display = display;
    if (const KeyCode code = keyInActiveGroup(display, keysym))
        return code;

    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    int perCode = 0;
    KeySym *map = XGetKeyboardMapping(display, KeyCode(minCode), maxCode - minCode + 1, &perCode);
    if (!map || perCode <= 0) {
        if (map)
            XFree(map);
        return 0;
    }
    // From the top, where no physical key sits.
    int spare = 0;
    for (int code = maxCode; code >= minCode && !spare; --code) {
        bool empty = true;
        for (int i = 0; i < perCode && empty; ++i)
            empty = map[(code - minCode) * perCode + i] == NoSymbol;
        if (empty)
            spare = code;
    }
    XFree(map);
    if (!spare) {
        logLine(QStringLiteral("[AX] The keyboard layout has no key for the paste shortcut and no free key to map "
                               "it to: nothing is typed, the text stays on the clipboard"));
        return 0;
    }
    // Lower and upper case in every group, so that whatever group is active types the letter.
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(KeySym(keysym), &lower, &upper);
    std::vector<KeySym> syms(size_t(perCode), NoSymbol);
    for (int i = 0; i < perCode; ++i)
        syms[size_t(i)] = (i % 2 == 0) ? lower : upper;
    XChangeKeyboardMapping(display, spare, perCode, syms.data(), 1);
    XSync(display, False);
    m_borrowed = unsigned(spare);
    m_symsPerCode = perCode;
    m_keysym = lower;
    return m_borrowed;
}

void PasteKey::release()
{
    if (!m_borrowed || !m_display)
        return;
    // A keymap loaded meanwhile (a layout switch) may use the keycode: only our mapping goes.
    int perCode = 0;
    KeySym *now = XGetKeyboardMapping(m_display, KeyCode(m_borrowed), 1, &perCode);
    const bool ours = now && perCode == m_symsPerCode && now[0] == m_keysym;
    if (now)
        XFree(now);
    if (ours) {
        std::vector<KeySym> empty(size_t(m_symsPerCode), NoSymbol);
        XChangeKeyboardMapping(m_display, int(m_borrowed), m_symsPerCode, empty.data(), 1);
        XSync(m_display, False);
    }
    m_borrowed = 0;
}

} // namespace quillmere::x11
