/*
 * Turns a virtual key code into the name shown to the user through one fixed table. A code outside
 * the table still gets a usable label: 57 gives "Key 57", while -1 gives "None".
 */
#include "platform/HotkeyLabel.h"

namespace quillmere {

QString hotkeyLabel(std::int64_t keyCode)
{
    switch (keyCode) {
    case 54: return QStringLiteral("Right Super");
    case 55: return QStringLiteral("Left Super");
    case 56: return QStringLiteral("Left Shift");
    case 58: return QStringLiteral("Left Alt");
    case 59: return QStringLiteral("Left Control");
    case 60: return QStringLiteral("Right Shift");
    case 61: return QStringLiteral("Right Alt");
    case 62: return QStringLiteral("Right Control");
    case 63: return QStringLiteral("fn");
    case -1: return QStringLiteral("None");
    default: return QStringLiteral("Key ") + QString::number(keyCode);
    }
}

} // namespace quillmere
