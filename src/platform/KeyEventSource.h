#pragma once
// Modifier-key changes seen system-wide, as virtual key codes (54 to 63, 61 = Right Alt) and
// a flags word of the modifier families held after the change: Shift 0x20000,
// Control 0x40000, Alt 0x80000, Super 0x100000. Events are delivered on the thread that
// created the source. Keystrokes that this process posts itself are never reported.
#include <QObject>
#include <QtGlobal>

namespace quillmere {

struct ModifierKeyEvent {
    qint64 keyCode = 0;
    quint64 flags = 0;
    // The key went up (false: it went down).
    bool released = false;
};

namespace modifierFlags {
constexpr quint64 shift = 0x20000;
constexpr quint64 control = 0x40000;
constexpr quint64 alt = 0x80000;
constexpr quint64 super = 0x100000;
} // namespace modifierFlags

class KeyEventSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Starts watching; false when the keys cannot be watched (no display, no XInput 2.2).
    virtual bool start() = 0;
    virtual bool isActive() const = 0;

signals:
    void keyEvent(const quillmere::ModifierKeyEvent &event);
    // A key that is not one of the modifiers above went down (a letter, a digit, ...).
    void otherKeyPressed();
};

// The flag of a virtual modifier code (0 for codes that are not modifiers).
quint64 flagForVirtualKeyCode(qint64 code);

} // namespace quillmere
