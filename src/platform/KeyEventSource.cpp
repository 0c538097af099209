/*
 * Maps the left and right key of a modifier to one family flag: 58 and 61 both give 0x80000. Code
 * 63 gives 0.
 */
#include "platform/KeyEventSource.h"

namespace quillmere {

quint64 flagForVirtualKeyCode(qint64 code)
{
    switch (code) {
    case 56:
    case 60: return modifierFlags::shift;
    case 59:
    case 62: return modifierFlags::control;
    case 58:
    case 61: return modifierFlags::alt;
    case 54:
    case 55: return modifierFlags::super;
    default: return 0;
    }
}

} // namespace quillmere
