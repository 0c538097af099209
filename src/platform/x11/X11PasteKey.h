#pragma once
// The key that types a letter of the paste shortcut (v) in the keyboard's active group at its
// first level. Layouts without Latin letters (ru, gr, il, ara), or a second group that is not
// Latin (us,ru with ru active), have no such key: then a keycode that no key uses is mapped to
// the letter for the keystroke and gets its empty mapping back once the target has read the
// key (or at the latest when the next keystroke is prepared, or this object goes).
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
    // Puts a mapped keycode back to its empty mapping.
    void release();
    // Whether a keycode is mapped for a keystroke now.
    bool borrowed() const { return m_borrowed != 0; }

private:
    _XDisplay *m_display = nullptr;
    unsigned m_borrowed = 0;
    int m_symsPerCode = 0;
    unsigned long m_keysym = 0;  // what the keycode was mapped to
};

} // namespace quillmere::x11
