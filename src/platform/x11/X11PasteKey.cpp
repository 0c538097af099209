#include "platform/x11/X11PasteKey.h"

#include "platform/Log.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <set>
#include <vector>

namespace quillmere::x11 {

namespace {

// The keycodes that a PasteKey of this process has mapped now (on whichever display).
std::set<unsigned> &mappedHere()
{
    static std::set<unsigned> codes;
    return codes;
}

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

// The whole core keymap, a row of `perCode` symbols for each keycode from `minCode`.
struct CoreKeymap {
    int minCode = 0;
    int maxCode = 0;
    int perCode = 0;
    std::vector<KeySym> symbols;

    const KeySym *row(int code) const { return symbols.data() + size_t(code - minCode) * size_t(perCode); }
    bool empty(int code) const
    {
        for (int i = 0; i < perCode; ++i)
            if (row(code)[i] != NoSymbol)
                return false;
        return true;
    }
};

CoreKeymap readKeymap(Display *display)
{
    CoreKeymap keymap;
    XDisplayKeycodes(display, &keymap.minCode, &keymap.maxCode);
    KeySym *map = XGetKeyboardMapping(display, KeyCode(keymap.minCode), keymap.maxCode - keymap.minCode + 1,
                                      &keymap.perCode);
    if (map && keymap.perCode > 0)
        keymap.symbols.assign(map, map + size_t(keymap.maxCode - keymap.minCode + 1) * size_t(keymap.perCode));
    else
        keymap.perCode = 0;
    if (map)
        XFree(map);
    return keymap;
}

// The mapping a borrow writes: lower and upper case in turn, so that whatever group is active
// types the letter.
std::vector<KeySym> borrowedRow(KeySym keysym, int perCode)
{
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(keysym, &lower, &upper);
    std::vector<KeySym> row(size_t(perCode), NoSymbol);
    for (int i = 0; i < perCode; ++i)
        row[size_t(i)] = (i % 2 == 0) ? lower : upper;
    return row;
}

// Whether a keycode's row is the borrow's mapping as the server gives it back: the server
// keeps two groups of it (v V v V) and may drop the columns after them.
bool isBorrowedRow(const KeySym *row, int perCode, KeySym keysym)
{
    const std::vector<KeySym> ours = borrowedRow(keysym, perCode);
    for (int i = 0; i < perCode; ++i) {
        if (row[i] != ours[size_t(i)] && !(i >= 4 && row[i] == NoSymbol))
            return false;
    }
    return perCode > 0;
}

void emptyRow(Display *display, int code, int perCode)
{
    std::vector<KeySym> empty(size_t(perCode), NoSymbol);
    XChangeKeyboardMapping(display, code, perCode, empty.data(), 1);
    XSync(display, False);
}

} // namespace

PasteKey::~PasteKey()
{
    release();
}

unsigned PasteKey::keycodeFor(Display *display, unsigned long keysym)
{
    if (m_display != display && m_borrowed) {
        mappedHere().erase(m_borrowed);
        m_borrowed = 0;  // mapped over a connection that broke: its server went with it
    }
    m_display = display;
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(KeySym(keysym), &lower, &upper);
    if (m_borrowed && m_keysym == lower) {
        // Still mapped for the keys posted before, which the target may not have read yet.
        int perCode = 0;
        KeySym *now = XGetKeyboardMapping(display, KeyCode(m_borrowed), 1, &perCode);
        const bool ours = now && isBorrowedRow(now, perCode, lower);
        if (now)
            XFree(now);
        if (ours)
            return m_borrowed;
        mappedHere().erase(m_borrowed);
        m_borrowed = 0;  // a keymap loaded since has the keycode
    }
    if (const KeyCode code = keyInActiveGroup(display, keysym))
        return code;
    release();

    const CoreKeymap keymap = readKeymap(display);
    // From the top, where no physical key sits.
    int spare = 0;
    for (int code = keymap.maxCode; code >= keymap.minCode && keymap.perCode > 0 && !spare; --code) {
        if (keymap.empty(code))
            spare = code;
    }
    if (!spare) {
        logLine(QStringLiteral("[AX] The keyboard layout has no key for the paste shortcut and no free key to map "
                               "it to: nothing is typed, the text stays on the clipboard"));
        return 0;
    }
    std::vector<KeySym> row = borrowedRow(lower, keymap.perCode);
    XChangeKeyboardMapping(display, spare, keymap.perCode, row.data(), 1);
    XSync(display, False);
    m_borrowed = unsigned(spare);
    m_keysym = lower;
    mappedHere().insert(m_borrowed);
    return m_borrowed;
}

void PasteKey::release()
{
    if (!m_borrowed || !m_display)
        return;
    // A keymap loaded meanwhile (a layout switch) may use the keycode: only our mapping goes.
    int perCode = 0;
    KeySym *now = XGetKeyboardMapping(m_display, KeyCode(m_borrowed), 1, &perCode);
    if (now && isBorrowedRow(now, perCode, m_keysym))
        emptyRow(m_display, int(m_borrowed), perCode);
    if (now)
        XFree(now);
    mappedHere().erase(m_borrowed);
    m_borrowed = 0;
}

void PasteKey::putBackLeftovers(Display *display, unsigned long keysym)
{
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(KeySym(keysym), &lower, &upper);
    const CoreKeymap keymap = readKeymap(display);
    // A borrow takes the topmost keycode without a mapping: a leftover sits above the first
    // one that has none now, where the layout's own keys (its v among them) never are.
    for (int code = keymap.maxCode; code >= keymap.minCode && keymap.perCode > 0 && !keymap.empty(code); --code) {
        if (!isBorrowedRow(keymap.row(code), keymap.perCode, lower) || mappedHere().count(unsigned(code)))
            continue;
        emptyRow(display, code, keymap.perCode);
        logLine(QStringLiteral("[AX] Keycode %1 was still mapped to the paste key's letter by an earlier run: put back")
                    .arg(code));
    }
}

} // namespace quillmere::x11
