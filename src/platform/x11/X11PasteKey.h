#pragma once
// The key that types a letter of the paste shortcut (v) in the keyboard's active group at its
// first level. Layouts without Latin letters (ru, gr, il, ara), or a second group that is not
// Latin (us,ru with ru active), have no such key: then a keycode that no key uses is mapped to
// the letter, and keeps it until release() (its owner calls that once the target has read the
// keys, or when its bound has passed) or until this object goes. A keystroke meanwhile uses
// the same key, so that keys posted before it still type the letter when read late.
struct _XDisplay;

namespace quillmere::x11 {

class PasteKey {
public:
    PasteKey() = default;
    ~PasteKey();
    PasteKey(const PasteKey &) = delete;
    PasteKey &operator=(const PasteKey &) = delete;

    // The keycode for the keysym on this display now, mapping a free one where needed; 0 when
    // none is free (a log line says so).
    unsigned keycodeFor(_XDisplay *display, unsigned long keysym);
    // Puts a mapped keycode back to its empty mapping (unless a keymap loaded since took it).
    void release();
    // The keycode mapped for keystrokes now; 0: none.
    unsigned borrowed() const { return m_borrowed; }

    // Puts back a keycode that an earlier run mapped for the letter and could not put back (it
    // was killed with the key mapped): one that has exactly that mapping where a borrow takes
    // its key, among the topmost keycodes above the first that has no mapping. Another
    // mapping there, the user's own, is left. Keys mapped by this process now are left.
    static void putBackLeftovers(_XDisplay *display, unsigned long keysym);

private:
    _XDisplay *m_display = nullptr;
    unsigned m_borrowed = 0;
    unsigned long m_keysym = 0;  // what the keycode was mapped to
};

} // namespace quillmere::x11
