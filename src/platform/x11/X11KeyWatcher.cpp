/*
 * Turns raw key events of the X server into modifier-key changes with a flags word, and keeps
 * itself connected. Connecting selects the events first and then reads the present state (key
 * table, held keys, XTest devices, menus), which the events afterwards keep up to date. A socket
 * notifier drives the reading loop, which sorts each event into a table rebuild, a menu change, a
 * device change or a key. When the connection breaks, the loop ends, held keys are reported
 * released, and a timer repeats the same connecting steps until they succeed.
 */
#include "platform/x11/X11KeyWatcher.h"

#include "platform/KeyCodes.h"
#include "platform/Log.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11SyntheticKeys.h"
#include "platform/x11/X11Windows.h"

#include <QSocketNotifier>
#include <QTimer>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstring>

namespace quillmere {

namespace {
constexpr int reconnectIntervalMs = 1000;
}

X11KeyWatcher::X11KeyWatcher(QString displayName, QObject *parent)
    : KeyEventSource(parent), m_displayName(std::move(displayName))
{
    // -1 marks a keycode that is no watched modifier.
    m_virtualCodes.fill(-1);
    m_reconnectTimer = new QTimer(this);
    m_reconnectTimer->setInterval(reconnectIntervalMs);
    connect(m_reconnectTimer, &QTimer::timeout, this, &X11KeyWatcher::tryReconnect);
}

X11KeyWatcher::~X11KeyWatcher()
{
    disconnectDisplay();
}

// A failure here starts no retries: the reconnect timer runs only after a connection that once
// worked has broken. During such a break m_started stays true, so isActive() holds while
// isConnected() does not.
bool X11KeyWatcher::start()
{
    if (m_started)
        return true;
    if (!connectDisplay())
        return false;
    m_started = true;
    return true;
}

bool X11KeyWatcher::connectDisplay()
{
    Display *display = openX11Display(m_displayName, &m_broken);
    if (!display)
        return false;

    int event = 0, error = 0;
    // 2.1 and later get raw events during grabs too.
    int major = 2, minor = 2;
    if (!XQueryExtension(display, "XInputExtension", &m_xiOpcode, &event, &error)
        || XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
        closeX11Display(display);
        return false;
    }

    // Set only once the version check has passed, so a failed attempt leaves it null and the next
    // tryReconnect tries again. The helpers called below read it.
    m_display = display;

    unsigned char maskBits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(maskBits, XI_RawKeyPress);
    XISetMask(maskBits, XI_RawKeyRelease);
    XIEventMask mask;
    // Raw events of a master device still name the slave they came from in sourceid, which is how
    // readEvents recognises the XTest keyboards.
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = sizeof(maskBits);
    mask.mask = maskBits;
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    // Devices coming and going (the XTest device among them); only selectable for all devices.
    unsigned char hierarchyBits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchyBits, XI_HierarchyChanged);
    XIEventMask hierarchy;
    hierarchy.deviceid = XIAllDevices;
    hierarchy.mask_len = sizeof(hierarchyBits);
    hierarchy.mask = hierarchyBits;
    XISelectEvents(display, DefaultRootWindow(display), &hierarchy, 1);

    // With XKB, layout changes arrive as XKB events; without it the base stays -1 and readEvents
    // relies on MappingNotify alone.
    int xkbOpcode = 0, xkbError = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
    if (XkbQueryExtension(display, &xkbOpcode, &m_xkbEventBase, &xkbError, &xkbMajor, &xkbMinor))
        XkbSelectEvents(display, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                        XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    else
        m_xkbEventBase = -1;

    // Menus coming and going on the root (before the seed, so that none is missed between).
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);

    // The table comes before the held keys, since seedHeldKeys keeps only keycodes that have a
    // code in it.
    rebuildKeyTable();
    seedHeldKeys();
    findXTestDevices();
    seedShownMenus();
    // Once the server has the selection, the keys this process posted before (with no watch
    // listening, or on a server that went away) never come back: their notes would hide the
    // next presses of the XTest device.
    XSync(display, False);
    x11::forgetPostedKeys();

    m_notifier = new QSocketNotifier(ConnectionNumber(display), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &X11KeyWatcher::readEvents);
    return true;
}

void X11KeyWatcher::disconnectDisplay()
{
    // The notifier goes first, while the socket it watches is still open.
    delete m_notifier;
    m_notifier = nullptr;
    if (m_display) {
        closeX11Display(m_display);
        m_display = nullptr;
    }
}

void X11KeyWatcher::rebuildKeyTable()
{
    // Cleared first, so that a key which is no modifier in the new layout does not keep its old
    // code.
    m_virtualCodes.fill(-1);
    int minKeycode = 0, maxKeycode = 0;
    XDisplayKeycodes(m_display, &minKeycode, &maxKeycode);
    int perKeycode = 0;
    const int count = maxKeycode - minKeycode + 1;
    KeySym *map = XGetKeyboardMapping(m_display, KeyCode(minKeycode), count, &perKeycode);
    if (!map)
        return;
    for (int i = 0; i < count; ++i) {
        const int keycode = minKeycode + i;
        if (keycode < 0 || keycode >= int(m_virtualCodes.size()))
            continue;
        // The key's first symbol names it (Alt_R, Shift_L, ...).
        for (int level = 0; level < perKeycode && level < 2; ++level) {
            // The map holds perKeycode symbols for each key in a row: with minKeycode 8 and 7
            // symbols per key, keycode 108 starts at (108 - 8) * 7 = 700. The second symbol is
            // tried only when the first is no watched modifier.
            const int code = virtualKeyCodeForKeysym(quint32(map[i * perKeycode + level]));
            if (code >= 0) {
                m_virtualCodes[size_t(keycode)] = code;
                break;
            }
        }
    }
    XFree(map);
}

void X11KeyWatcher::findXTestDevices()
{
    // Rebuilt whole on each hierarchy change, because device ids may come, go and be used again.
    m_xtestDevices.clear();
    int count = 0;
    XIDeviceInfo *devices = XIQueryDevice(m_display, XIAllDevices, &count);
    if (!devices)
        return;
    for (int i = 0; i < count; ++i) {
        const XIDeviceInfo &device = devices[i];
        if (device.use == XISlaveKeyboard && device.name && std::strstr(device.name, "XTEST"))
            m_xtestDevices.insert(device.deviceid);
    }
    XIFreeDeviceInfo(devices);
}

// Fills the set without emitting anything: a key already down at connecting is not reported as
// pressed, and its auto-repeat is dropped, but its release is reported.
void X11KeyWatcher::seedHeldKeys()
{
    m_heldKeycodes.clear();
    char keys[32] = {};
    XQueryKeymap(m_display, keys);
    for (int keycode = 0; keycode < 256; ++keycode) {
        // One bit per keycode, lowest bit first: keycode 108 is bit 4 of byte 13.
        if ((keys[keycode / 8] >> (keycode % 8)) & 1) {
            if (m_virtualCodes[size_t(keycode)] >= 0)
                m_heldKeycodes.insert(keycode);
        }
    }
}

void X11KeyWatcher::seedShownMenus()
{
    m_shownMenus.clear();
    for (unsigned long window : x11::childrenOf(m_display, DefaultRootWindow(m_display))) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(m_display, window, &attributes) && attributes.map_state == IsViewable
            && attributes.override_redirect && x11::mayBeMenu(m_display, window))
            m_shownMenus.insert(window);
    }
}

// Keeps m_shownMenus equal to what seedShownMenus would collect now. Erasing a window that was
// never in the set does nothing, so the leaving cases need no check.
void X11KeyWatcher::followMenus(const XEvent &event)
{
    const Window root = DefaultRootWindow(m_display);
    switch (event.type) {
    case MapNotify:
        // Read as it is mapped: a menu may be gone by the time a paste looks at it.
        if (event.xmap.event == root && event.xmap.override_redirect && x11::mayBeMenu(m_display, event.xmap.window))
            m_shownMenus.insert(event.xmap.window);
        break;
    case UnmapNotify:
        m_shownMenus.erase(event.xunmap.window);
        break;
    case DestroyNotify:
        m_shownMenus.erase(event.xdestroywindow.window);
        break;
    case ReparentNotify:
        // A window moved into another one, such as a window manager's frame, is no longer a child
        // of the root.
        if (event.xreparent.parent != root)
            m_shownMenus.erase(event.xreparent.window);
        break;
    default:
        break;
    }
}

// Built from keycodes, not codes: if two keys share a code, its flag stays until both are up.
quint64 X11KeyWatcher::currentFlags() const
{
    quint64 flags = 0;
    for (int keycode : m_heldKeycodes)
        flags |= flagForVirtualKeyCode(m_virtualCodes[size_t(keycode)]);
    return flags;
}

void X11KeyWatcher::readEvents()
{
    if (!m_display)
        return;
    // One wake-up of the notifier can stand for many events, some already in Xlib's own queue, so
    // the loop runs until none is pending.
    while (!m_broken && XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        // The break may have happened inside XNextEvent, in which case the event holds nothing to
        // act on.
        if (m_broken)
            break;
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            rebuildKeyTable();
            continue;
        }
        if (m_xkbEventBase >= 0 && event.type == m_xkbEventBase) {
            rebuildKeyTable();
            continue;
        }
        if (event.type != GenericEvent) {
            followMenus(event);
            continue;
        }
        if (event.xcookie.extension != m_xiOpcode)
            continue;
        // The event's data lives apart from it and must be fetched and freed; the fields needed
        // are copied out before XFreeEventData.
        if (!XGetEventData(m_display, &event.xcookie))
            continue;
        const int type = event.xcookie.evtype;
        int keycode = -1;
        int source = -1;
        Time time = CurrentTime;
        if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
            const auto *raw = static_cast<XIRawEvent *>(event.xcookie.data);
            keycode = raw->detail;
            source = raw->sourceid;
            time = raw->time;
        }
        XFreeEventData(m_display, &event.xcookie);
        if (type == XI_HierarchyChanged) {
            findXTestDevices();
            continue;
        }
        if (keycode < 0 || keycode >= int(m_virtualCodes.size()))
            continue;
        const bool released = type == XI_RawKeyRelease;
        // Our own paste keystroke (and the modifiers it lifts and puts back) is no user input.
        if (m_xtestDevices.count(source) && x11::consumePostedKey(keycode, !released))
            continue;
        const int code = m_virtualCodes[size_t(keycode)];
        if (code < 0) {
            if (!released)
                emit otherKeyPressed();
            // Receivers run inside emit and may have closed the display, which the loop condition
            // would then use.
            if (!m_display)
                return;
            continue;
        }
        if (released) {
            m_heldKeycodes.erase(keycode);
        } else {
            // Auto-repeat of a held key is no change.
            if (!m_heldKeycodes.insert(keycode).second)
                continue;
            // Noted before the signal goes out, so a receiver that looks up the last press finds
            // this one with the menus shown at that moment.
            x11::noteWatchedPress({time, {m_shownMenus.begin(), m_shownMenus.end()}});
        }
        // The set is already updated, so the flags describe the state after the change: releasing
        // the only held key gives 0.
        emit keyEvent(ModifierKeyEvent{code, currentFlags(), released});
        if (!m_display)
            return;  // a receiver stopped the watcher
    }
    if (m_broken)
        handleBreak();
}

void X11KeyWatcher::handleBreak()
{
    logLine(QStringLiteral("Hotkey: the connection to the X server was lost; reconnecting"));
    // Closed before the signals below, so receivers already see isConnected() as false.
    disconnectDisplay();
    // Keys held at the break can no longer be seen going up: report them released.
    while (!m_heldKeycodes.empty()) {
        const int keycode = *m_heldKeycodes.begin();
        // Removed before the signal, so each release carries the flags of the keys still left:
        // with 50 and 108 held, the first event has the flag of 108 and the second has 0.
        m_heldKeycodes.erase(m_heldKeycodes.begin());
        emit keyEvent(ModifierKeyEvent{m_virtualCodes[size_t(keycode)], currentFlags(), true});
    }
    emit connectionLost();
    m_reconnectTimer->start();
}

void X11KeyWatcher::tryReconnect()
{
    if (m_display || !m_started) {
        m_reconnectTimer->stop();
        return;
    }
    // The timer repeats, so a failed attempt just waits for the next second.
    if (!connectDisplay())
        return;
    m_reconnectTimer->stop();
    logLine(QStringLiteral("Hotkey: the connection to the X server is back"));
    emit connectionRestored();
}

} // namespace quillmere
