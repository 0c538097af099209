#pragma once
// Display name of a hotkey's virtual key code.
#include <QString>

#include <cstdint>

namespace quillmere {

// The modifier keys by their Linux names ("Right Alt", "Left Super", ...), "fn" for 63,
// "None" for -1, and "Key <code>" for every other code.
QString hotkeyLabel(std::int64_t keyCode);

} // namespace quillmere
