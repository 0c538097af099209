#pragma once
// System-wide modifier-key changes from the X server: XInput 2.2 raw key events selected on
// the root window over a connection of our own, read on the thread that created the watcher.
// XInput 2.1 and later deliver raw events even while another client grabs the keyboard.
// Keys that this process posts through XTest are left out.
// Key codes are translated to the virtual codes of the modifier keys (61 Right Alt, ...), and
// the flags word is built from the modifier keys held after the change. A connection that
// breaks is reported and re-opened every second until it is back. The menus mapped on the
// root are followed on the same connection, so that what was shown at a press is known in
// the order the server saw them, also when the press itself closes the menu.
#include "platform/KeyEventSource.h"

#include <QObject>
#include <QString>

#include <array>
#include <atomic>
#include <set>

class QSocketNotifier;
class QTimer;
struct _XDisplay;
union _XEvent;

namespace quillmere {

class X11KeyWatcher : public KeyEventSource {
    Q_OBJECT
public:
    // displayName empty: $DISPLAY.
    explicit X11KeyWatcher(QString displayName = {}, QObject *parent = nullptr);
    ~X11KeyWatcher() override;

    // Opens the connection and selects the raw key events; false when the display cannot be
    // reached or lacks XInput 2.2.
    bool start() override;
    bool isActive() const override { return m_started; }
    bool isConnected() const { return m_display != nullptr; }

signals:
    void connectionLost();
    void connectionRestored();

private:
    bool connectDisplay();
    void disconnectDisplay();
    void readEvents();
    void handleBreak();
    void tryReconnect();
    void rebuildKeyTable();
    void seedHeldKeys();
    void findXTestDevices();
    void seedShownMenus();
    void followMenus(const _XEvent &event);
    quint64 currentFlags() const;

    QString m_displayName;
    _XDisplay *m_display = nullptr;
    int m_xiOpcode = 0;
    int m_xkbEventBase = -1;
    bool m_started = false;
    std::atomic<bool> m_broken{false};
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_reconnectTimer = nullptr;
    std::array<int, 256> m_virtualCodes{};
    std::set<int> m_heldKeycodes;  // X keycodes of watched modifiers now down
    std::set<int> m_xtestDevices;  // ids of the XTest slave keyboards
    std::set<unsigned long> m_shownMenus;  // override-redirect children of the root that may be menus, mapped
};

} // namespace quillmere
