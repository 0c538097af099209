#pragma once
// Display name of a hotkey's virtual key code.
#include <QString>

#include <cstdint>

namespace quillmere {

// The modifier keys by their Linux names ("Right Alt", "Left Super", ...), "fn" for 63,
// "None" for -1, and "Key <code>" for every other code.
QString hotkeyLabel(std::int64_t keyCode);

// The "Current: " line of the hotkey pane and the wizard's shortcut step for the key and its
// label; where the keyboard layout makes the key AltGr, a second line says what that means.
QString hotkeyCurrentLine(std::int64_t keyCode, const QString &label);

} // namespace quillmere
