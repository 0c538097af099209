#include "platform/x11/X11Keystrokes.h"

#include "platform/Log.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11PasteTargets.h"
#include "platform/x11/X11OwnMenus.h"
#include "platform/x11/X11SyntheticKeys.h"
#include "platform/x11/X11Windows.h"

#include <QTimer>

// Qt's headers go before Xlib's, whose macros (Bool, Status) they would otherwise meet.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <optional>
#include <vector>

namespace quillmere {

namespace {

bool keyDown(const char keys[32], unsigned keycode)
{
    return keycode < 256 && ((keys[keycode / 8] >> (keycode % 8)) & 1);
}

// The first window under `window` (breadth first, a few levels) that carries WM_CLASS: the
// client inside a window manager's frame. None when there is none.
Window classedWindowBelow(Display *display, Window window, int depth)
{
    std::vector<unsigned long> level{window};
    for (int d = 0; d < depth && !level.empty(); ++d) {
        std::vector<unsigned long> next;
        for (unsigned long w : level) {
            for (unsigned long child : x11::childrenOf(display, w)) {
                if (x11::classOf(display, child))
                    return child;
                next.push_back(child);
            }
        }
        level = std::move(next);
    }
    return None;
}

// The innermost window under the pointer, or None when it is over the root alone.
Window deepestWindowUnderPointer(Display *display, Window root)
{
    Window window = root;
    for (int depth = 0; depth < 32; ++depth) {
        Window pointerRoot = 0, child = 0;
        int rootX = 0, rootY = 0, x = 0, y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display, window, &pointerRoot, &child, &rootX, &rootY, &x, &y, &mask) || child == None)
            break;
        window = child;
    }
    return window == root ? None : window;
}

// The window that key events go to now: the focus window, or with the focus at PointerRoot
// (no window manager, focus follows the mouse) the window under the pointer. None when the
// keys go nowhere or to the bare root.
Window windowTakingKeys(Display *display, Window rootWindow)
{
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == PointerRoot)
        focus = deepestWindowUnderPointer(display, rootWindow);
    if (focus == None || focus == PointerRoot || focus == rootWindow)
        return None;
    return focus;
}

// A menu's window: override-redirect, or typed as a menu (on the top level or the client in it).
bool isPopupWindow(Display *display, Window topLevel)
{
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, topLevel, &attributes))
        return false;
    if (attributes.override_redirect || x11::typedAsMenu(display, topLevel))
        return true;
    for (unsigned long child : x11::childrenOf(display, topLevel))
        if (x11::typedAsMenu(display, child))
            return true;
    return false;
}

// The application's top level that a window with this lineage belongs to: the nearest window
// at or above it that carries WM_CLASS, else the first below its top level (a window
// manager's frame) that does, else the top level itself. None when the window is gone.
Window clientOf(Display *display, const std::vector<unsigned long> &lineage)
{
    if (lineage.empty())
        return None;
    for (unsigned long w : lineage)
        if (x11::classOf(display, w))
            return w;
    const Window below = classedWindowBelow(display, lineage.back(), 3);
    return below != None ? below : lineage.back();
}

// Whether the X client that made `client` shows a menu, mapped over its windows without
// holding a grab (its keys then go to the menu through the focused window). Menus are
// override-redirect children of the root, never framed: they are told from the frame of a
// window manager by the client bits of the application's own window.
bool clientShowsMenu(Display *display, Window topLevel, Window client, std::uint32_t clientMask)
{
    for (unsigned long window : x11::childrenOf(display, DefaultRootWindow(display))) {
        if (window == topLevel || !x11::sameClient(window, client, clientMask))
            continue;
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable
            && attributes.override_redirect && x11::typedAsMenu(display, window))
            return true;
    }
    return false;
}

} // namespace

X11Keystrokes::X11Keystrokes(QString displayName)
    : m_displayName(std::move(displayName)), m_popupKeys(std::make_unique<x11::OwnMenuKeys>())
{
    m_pasteKeyRelease = std::make_unique<QTimer>();
    m_pasteKeyRelease->setSingleShot(true);
    m_pasteKeyRelease->setInterval(pasteKeyBound);
    QObject::connect(m_pasteKeyRelease.get(), &QTimer::timeout, [this] {
        logLine(QStringLiteral("[AX] No read of the pasted text came within %1 s of the keystroke: the key mapped "
                               "for the paste shortcut goes back, and a window that reads its keys later gets "
                               "nothing")
                    .arg(pasteKeyBound.count() / 1000));
        releasePasteKey();
    });
    // A run that ended with the key mapped (killed during a paste) left it so.
    if (ensureConnected())
        x11::PasteKey::putBackLeftovers(m_display, XK_v);
}

X11Keystrokes::~X11Keystrokes()
{
    drop();
}

bool X11Keystrokes::ensureConnected()
{
    if (m_display && !m_broken)
        return true;
    drop();
    Display *display = openX11Display(m_displayName, &m_broken);
    if (!display)
        return false;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        closeX11Display(display);
        return false;
    }
    m_display = display;
    return true;
}

void X11Keystrokes::pasteRead()
{
    releasePasteKey();
}

void X11Keystrokes::releasePasteKey()
{
    m_pasteKeyRelease->stop();
    if (m_display && !m_broken)
        m_pasteKey.release();
}

void X11Keystrokes::drop()
{
    m_probeWindow = 0;  // goes with the connection
    m_pasteKeyRelease->stop();
    if (m_display) {
        if (!m_broken)
            m_pasteKey.release();
        closeX11Display(m_display);
        m_display = nullptr;
    }
    m_broken = false;
}

void X11Keystrokes::post(unsigned keycode, bool press)
{
    x11::notePostedKey(int(keycode), press);
    XTestFakeKeyEvent(m_display, keycode, press ? True : False, CurrentTime);
}

bool X11Keystrokes::postKey(unsigned keycode, bool press)
{
    if (!ensureConnected())
        return false;
    XTestFakeKeyEvent(m_display, keycode, press ? True : False, CurrentTime);
    XSync(m_display, False);
    if (m_broken) {
        drop();
        return false;
    }
    return true;
}

PasteShortcut X11Keystrokes::pasteShortcutForFocusedWindow()
{
    return focusedDestination().shortcut;
}

PasteDestination X11Keystrokes::focusedDestination()
{
    if (!ensureConnected())
        return {};
    const Window focus = windowTakingKeys(m_display, DefaultRootWindow(m_display));
    if (focus == None)
        return {};
    // The focus may sit on a child of the client window, or on a window manager's frame.
    const Window client = clientOf(m_display, x11::lineageOf(m_display, focus));
    PasteDestination destination{focus, PasteShortcut::controlV, client};
    if (const auto found = client != None ? x11::classOf(m_display, client) : std::nullopt)
        destination.shortcut = x11::pasteShortcutForWindowClass(found->instance, found->className);
    return destination;
}

KeyboardView X11Keystrokes::keyboardView()
{
    KeyboardView view;
    if (!ensureConnected())
        return view;
    Display *display = m_display;
    view.grabbed = keyboardHeldByAnotherClient();
    view.ownMenu = x11::ownMenuShown();
    const x11::WatchedPress &press = x11::lastWatchedPress();
    const unsigned long pressTaken = static_cast<const x11::OwnMenuKeys *>(m_popupKeys.get())->lastTaken();
    view.ownMenuTookPress = pressTaken != 0 && pressTaken == press.time;
    const Window taking = windowTakingKeys(display, DefaultRootWindow(display));
    if (taking == None)
        return view;
    view.window = taking;
    const std::vector<unsigned long> lineage = x11::lineageOf(display, taking);
    view.client = clientOf(display, lineage);
    if (lineage.empty())
        return view;
    const Window topLevel = lineage.back();
    const std::uint32_t clientMask = x11::resourceIdMask(display);
    view.menuTakesKeys = isPopupWindow(display, topLevel);
    view.clientMenuOpen = clientShowsMenu(display, topLevel, Window(view.client), clientMask);
    // A menu with a grab that the press closed is gone by now; the key watch saw it.
    for (unsigned long menu : press.menusShown)
        view.clientMenuAtPress = view.clientMenuAtPress || (menu != topLevel && x11::sameClient(menu, view.client, clientMask));
    return view;
}

bool X11Keystrokes::windowShown(quint64 window)
{
    if (!ensureConnected())
        return false;
    XWindowAttributes attributes{};
    return XGetWindowAttributes(m_display, Window(window), &attributes) && attributes.map_state == IsViewable;
}

bool X11Keystrokes::keyboardHeldByAnotherClient()
{
    // X has no request that tells whether a client grabs the keyboard, and a grab of our own
    // that succeeds moves the focus for an instant (FocusOut/FocusIn of the grab and ungrab
    // modes, after which some toolkits, Tk among them, take no more keys until clicked). A
    // grab on a window that is never mapped succeeds never: the server answers
    // AlreadyGrabbed while any grab holds the keyboard (a core or an XInput 2 one) and only
    // otherwise goes on to find the window not viewable. Nothing is grabbed either way.
    Display *display = m_display;
    if (m_probeWindow == 0) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        m_probeWindow = XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, 0, InputOnly,
                                      CopyFromParent, CWOverrideRedirect, &attributes);
    }
    const int status = XGrabKeyboard(display, Window(m_probeWindow), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (status == GrabSuccess) {
        XUngrabKeyboard(display, CurrentTime);  // not expected of an unmapped window; let go at once
        XSync(display, False);
    }
    return status == AlreadyGrabbed || status == GrabFrozen;
}

bool X11Keystrokes::keyboardHeld()
{
    return ensureConnected() && keyboardHeldByAnotherClient();
}

bool X11Keystrokes::postPaste(PasteShortcut shortcut)
{
    return sendPasteChord(shortcut);
}

bool X11Keystrokes::sendPasteChord(PasteShortcut shortcut)
{
    if (!ensureConnected())
        return false;
    Display *display = m_display;
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    const KeyCode insert = XKeysymToKeycode(display, XK_Insert);
    // Where the active group has no v (a Cyrillic group, a layout without Latin letters) a
    // free key is mapped to it until the target has read the keys (pasteRead) or the bound
    // after this keystroke has passed.
    const auto v = [&] { return KeyCode(m_pasteKey.keycodeFor(display, XK_v)); };
    std::vector<KeyCode> chord;
    switch (shortcut) {
    case PasteShortcut::controlV: chord = {control, v()}; break;
    case PasteShortcut::controlShiftV: chord = {control, shift, v()}; break;
    case PasteShortcut::shiftInsert: chord = {shift, insert}; break;
    }
    for (KeyCode key : chord) {
        if (key == 0)
            return false;  // a key mapped for an earlier keystroke stays for it
    }

    // Modifiers the user holds would turn the chord into another one (Ctrl+Alt+V, ...).
    // Lift them; a release that does not take (the key is held on another device) is left.
    static constexpr std::array modifierSyms{XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R, XK_Alt_L,
                                             XK_Alt_R, XK_Meta_L, XK_Meta_R, XK_Super_L, XK_Super_R,
                                             XK_ISO_Level3_Shift};
    char keys[32] = {};
    XQueryKeymap(display, keys);
    std::vector<KeyCode> lifted;
    for (KeySym sym : modifierSyms) {
        const KeyCode key = XKeysymToKeycode(display, sym);
        if (key == 0 || !keyDown(keys, key))
            continue;
        bool seen = false;
        for (KeyCode k : lifted)
            seen = seen || k == key;
        if (!seen)
            lifted.push_back(key);
    }
    for (KeyCode key : lifted)
        post(key, false);
    if (!lifted.empty()) {
        XSync(display, False);
        XQueryKeymap(display, keys);
        std::vector<KeyCode> taken;
        for (KeyCode key : lifted) {
            if (keyDown(keys, key))
                x11::forgetPostedKey(key, false);  // the server ignored it: nothing comes back
            else
                taken.push_back(key);
        }
        lifted = std::move(taken);
    }

    for (KeyCode key : chord)
        post(key, true);
    for (auto it = chord.rbegin(); it != chord.rend(); ++it)
        post(*it, false);
    // Put back what the user still holds.
    for (KeyCode key : lifted)
        post(key, true);
    XSync(display, False);
    if (m_pasteKey.borrowed())
        m_pasteKeyRelease->start();  // from this keystroke on
    if (m_broken) {
        drop();
        return false;
    }
    return true;
}

} // namespace quillmere
