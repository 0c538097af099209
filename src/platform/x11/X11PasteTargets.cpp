/*
 * Picks the paste shortcut by looking a window's two WM_CLASS strings up in a fixed table of
 * names. The first row equal to either string decides, and a window that matches no row gets
 * Ctrl+V. The lookup keeps no state and asks the X server nothing, so the caller must have read
 * both strings before.
 */
#include "platform/x11/X11PasteTargets.h"

#include <array>

namespace quillmere::x11 {

namespace {

struct TerminalClass {
    // Latin-1 text, since the lookup wraps it in a QLatin1String.
    const char *name;
    PasteShortcut shortcut;
};

// Matched against either WM_CLASS string.
constexpr std::array terminals{
    TerminalClass{"xterm", PasteShortcut::shiftInsert},
    TerminalClass{"uxterm", PasteShortcut::shiftInsert},
    TerminalClass{"urxvt", PasteShortcut::shiftInsert},
    TerminalClass{"rxvt", PasteShortcut::shiftInsert},
    TerminalClass{"gnome-terminal", PasteShortcut::controlShiftV},
    TerminalClass{"gnome-terminal-server", PasteShortcut::controlShiftV},
    TerminalClass{"xfce4-terminal", PasteShortcut::controlShiftV},
    TerminalClass{"mate-terminal", PasteShortcut::controlShiftV},
    TerminalClass{"konsole", PasteShortcut::controlShiftV},
    TerminalClass{"yakuake", PasteShortcut::controlShiftV},
    TerminalClass{"kitty", PasteShortcut::controlShiftV},
    TerminalClass{"alacritty", PasteShortcut::controlShiftV},
    TerminalClass{"terminator", PasteShortcut::controlShiftV},
    TerminalClass{"tilix", PasteShortcut::controlShiftV},
    TerminalClass{"st", PasteShortcut::controlShiftV},
    TerminalClass{"st-256color", PasteShortcut::controlShiftV},
    TerminalClass{"org.wezfurlong.wezterm", PasteShortcut::controlShiftV},
    TerminalClass{"wezterm", PasteShortcut::controlShiftV},
    TerminalClass{"qterminal", PasteShortcut::controlShiftV},
    TerminalClass{"lxterminal", PasteShortcut::controlShiftV},
    TerminalClass{"sakura", PasteShortcut::controlShiftV},
    TerminalClass{"terminology", PasteShortcut::controlShiftV},
    TerminalClass{"tilda", PasteShortcut::controlShiftV},
    TerminalClass{"guake", PasteShortcut::controlShiftV},
    TerminalClass{"foot", PasteShortcut::controlShiftV},
    TerminalClass{"kgx", PasteShortcut::controlShiftV},
    TerminalClass{"org.gnome.console", PasteShortcut::controlShiftV},
    TerminalClass{"vte", PasteShortcut::controlShiftV},
};

} // namespace

PasteShortcut pasteShortcutForWindowClass(const QString &instance, const QString &className)
{
    // Row order outranks which of the two strings matches: instance "kitty" with class "XTerm"
    // stops at the xterm row and gives Shift+Insert.
    for (const TerminalClass &terminal : terminals) {
        const QLatin1String name(terminal.name);
        // Whole strings only: "st" does not catch "st-256color", which needs its own row, nor a
        // longer name that merely contains those letters.
        if (instance.compare(name, Qt::CaseInsensitive) == 0 || className.compare(name, Qt::CaseInsensitive) == 0)
            return terminal.shortcut;
    }
    // Two empty strings end here too, as no row has an empty name.
    return PasteShortcut::controlV;
}

} // namespace quillmere::x11
