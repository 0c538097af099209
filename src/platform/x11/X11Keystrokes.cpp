#include "platform/x11/X11Keystrokes.h"

#include "platform/Log.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11PasteTargets.h"
#include "platform/x11/X11SyntheticKeys.h"

#include "platform/x11/X11OwnMenus.h"
#include <QTimer>

// Qt's headers go before Xlib's, whose macros (Bool, Status) they would otherwise meet.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>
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

std::optional<PasteShortcut> shortcutOfWindow(Display *display, Window window)
{
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint))
        return std::nullopt;
    const QString instance = QString::fromLocal8Bit(hint.res_name ? hint.res_name : "");
    const QString className = QString::fromLocal8Bit(hint.res_class ? hint.res_class : "");
    if (hint.res_name)
        XFree(hint.res_name);
    if (hint.res_class)
        XFree(hint.res_class);
    return x11::pasteShortcutForWindowClass(instance, className);
}

bool hasClass(Display *display, Window window)
{
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint))
        return false;
    if (hint.res_name)
        XFree(hint.res_name);
    if (hint.res_class)
        XFree(hint.res_class);
    return true;
}

// The first window under `window` (breadth first, a few levels) that carries WM_CLASS: the
// client inside a window manager's frame. None when there is none.
Window classedWindowBelow(Display *display, Window window, int depth)
{
    std::vector<Window> level{window};
    for (int d = 0; d < depth && !level.empty(); ++d) {
        std::vector<Window> next;
        for (Window w : level) {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display, w, &root, &parent, &children, &count))
                continue;
            for (unsigned i = 0; i < count; ++i) {
                if (hasClass(display, children[i])) {
                    const Window found = children[i];
                    XFree(children);
                    return found;
                }
                next.push_back(children[i]);
            }
            if (children)
                XFree(children);
        }
        level = std::move(next);
    }
    return None;
}

std::optional<PasteShortcut> shortcutBelow(Display *display, Window window, int depth)
{
    const Window client = classedWindowBelow(display, window, depth);
    return client == None ? std::nullopt : shortcutOfWindow(display, client);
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

// The window's ancestor that is a child of the root: the top level (with a window manager,
// its frame). None when the window is gone.
Window topLevelOf(Display *display, Window window)
{
    const Window rootWindow = DefaultRootWindow(display);
    for (int depth = 0; window && depth < 64; ++depth) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count))
            return None;
        if (children)
            XFree(children);
        if (parent == rootWindow || parent == None)
            return window;
        window = parent;
    }
    return None;
}

bool isMenuType(Display *display, Window window)
{
    static constexpr const char *menuTypes[] = {"_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                                                "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_COMBO"};
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), 0, 16, False, XA_ATOM,
                           &type, &format, &items, &after, &data) != Success || !data)
        return false;
    bool menu = false;
    const auto *atoms = reinterpret_cast<const Atom *>(data);
    for (unsigned long i = 0; i < items && !menu; ++i)
        for (const char *name : menuTypes)
            menu = menu || atoms[i] == XInternAtom(display, name, True);
    XFree(data);
    return menu;
}

// A menu's window: override-redirect, or typed as a menu (on the top level or the client in it).
bool isPopupWindow(Display *display, Window topLevel, bool overrideRedirectCounts)
{
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, topLevel, &attributes))
        return false;
    if (overrideRedirectCounts && attributes.override_redirect)
        return true;
    if (isMenuType(display, topLevel))
        return true;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    bool menu = false;
    if (XQueryTree(display, topLevel, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !menu; ++i)
            menu = isMenuType(display, children[i]);
        if (children)
            XFree(children);
    }
    return menu;
}

// The application's top level that `window` belongs to: the nearest window at or above it
// that carries WM_CLASS, else the first below its top level (a window manager's frame) that
// does, else the top level itself. None when the window is gone.
Window clientOf(Display *display, Window window)
{
    const Window topLevel = topLevelOf(display, window);
    if (topLevel == None)
        return None;
    const Window rootWindow = DefaultRootWindow(display);
    for (Window w = window; w && w != rootWindow;) {
        if (hasClass(display, w))
            return w;
        if (w == topLevel)
            break;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, w, &root, &parent, &children, &count))
            return None;
        if (children)
            XFree(children);
        w = parent;
    }
    const Window below = classedWindowBelow(display, topLevel, 3);
    return below != None ? below : topLevel;
}

// Whether the X client that made `client` shows a menu, mapped over its windows without
// holding a grab (its keys then go to the menu through the focused window). Menus are
// override-redirect children of the root, never framed: they are told from the frame of a
// window manager by the client bits of the application's own window.
bool clientShowsMenu(Display *display, Window topLevel, Window client, unsigned long clientMask)
{
    if (clientMask == 0 || client == None)
        return false;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return false;
    bool shown = false;
    for (unsigned i = 0; i < count && !shown; ++i) {
        const Window window = children[i];
        if (window == topLevel || (window & ~clientMask) != (client & ~clientMask))
            continue;
        XWindowAttributes attributes{};
        shown = XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable
                && attributes.override_redirect && isMenuType(display, window);
    }
    if (children)
        XFree(children);
    return shown;
}

// The bits of an X resource id that a client may choose; the rest names the client.
unsigned long resourceIdMask(const QString &displayName)
{
    const QByteArray name = displayName.toLocal8Bit();
    xcb_connection_t *connection = xcb_connect(name.isEmpty() ? nullptr : name.constData(), nullptr);
    unsigned long mask = 0;
    if (!xcb_connection_has_error(connection))
        mask = xcb_get_setup(connection)->resource_id_mask;
    xcb_disconnect(connection);
    return mask;
}

} // namespace

X11Keystrokes::X11Keystrokes(QString displayName)
    : m_displayName(std::move(displayName)), m_popupKeys(std::make_unique<x11::OwnMenuKeys>())
{
    m_pasteKeyRelease = std::make_unique<QTimer>();
    m_pasteKeyRelease->setSingleShot(true);
    m_pasteKeyRelease->setInterval(mappedKeyHold);
    QObject::connect(m_pasteKeyRelease.get(), &QTimer::timeout, [this] { pasteRead(); });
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
    m_pasteKeyRelease->stop();
    if (m_display && !m_broken)
        m_pasteKey.release();
}

void X11Keystrokes::drop()
{
    m_probeWindow = 0;  // goes with the connection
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
    Display *display = m_display;
    const Window rootWindow = DefaultRootWindow(display);
    const Window focus = windowTakingKeys(display, rootWindow);
    if (focus == None)
        return {};
    PasteDestination destination{focus, PasteShortcut::controlV, clientOf(display, focus)};
    // The focus may sit on a child of the client window: walk up to the top level.
    Window window = focus;
    for (int depth = 0; window && window != rootWindow && depth < 32; ++depth) {
        if (auto found = shortcutOfWindow(display, window)) {
            destination.shortcut = *found;
            return destination;
        }
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count))
            break;
        if (children)
            XFree(children);
        window = parent;
    }
    // Or on a frame of the window manager around it.
    if (auto found = shortcutBelow(display, focus, 3))
        destination.shortcut = *found;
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
    const unsigned long pressTaken = static_cast<const x11::OwnMenuKeys *>(m_popupKeys.get())->lastTaken();
    view.ownMenuTookPress = pressTaken != 0 && pressTaken == x11::lastWatchedPress();
    const Window taking = windowTakingKeys(display, DefaultRootWindow(display));
    if (taking == None)
        return view;
    view.window = taking;
    const Window topLevel = topLevelOf(display, taking);
    view.client = clientOf(display, taking);
    if (m_clientMask == 0)
        m_clientMask = resourceIdMask(m_displayName);
    if (topLevel != None) {
        view.menuTakesKeys = isPopupWindow(display, topLevel, true);
        view.clientMenuOpen = clientShowsMenu(display, topLevel, Window(view.client), m_clientMask);
    }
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
    // free key is mapped to it until the target has read the keys.
    const auto v = [&] { return KeyCode(m_pasteKey.keycodeFor(display, XK_v)); };
    std::vector<KeyCode> chord;
    switch (shortcut) {
    case PasteShortcut::controlV: chord = {control, v()}; break;
    case PasteShortcut::controlShiftV: chord = {control, shift, v()}; break;
    case PasteShortcut::shiftInsert: chord = {shift, insert}; break;
    }
    for (KeyCode key : chord) {
        if (key == 0) {
            m_pasteKey.release();
            return false;
        }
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
        m_pasteKeyRelease->start();
    if (m_broken) {
        drop();
        return false;
    }
    return true;
}

} // namespace quillmere
