/*
 * Decides whether paste keys posted now would reach their destination, and posts them only then.
 * postPasteInto takes a fresh view of the keyboard, lets pasteRefusal judge it against the
 * remembered destination, and either logs the refusal or hands the shortcut to postPaste. The
 * decision itself is a pure function of its arguments.
 */
#include "platform/Keystrokes.h"

#include "platform/Log.h"

namespace quillmere {

bool menuWhereKeysGo(const KeyboardView &view)
{
    return view.menuTakesKeys || view.clientMenuOpen || view.ownMenu;
}

bool menuAtPress(const KeyboardView &atPress)
{
    // The last two flags cover menus that the press may already have closed, which the current
    // state alone would miss.
    return menuWhereKeysGo(atPress) || atPress.ownMenuTookPress || atPress.clientMenuAtPress;
}

// The first matching reason wins, so the order decides what the user is told: a grab that also
// moved the focus is reported as keyboardHeld, not focusMoved.
PasteRefusal pasteRefusal(const PasteDestination &destination, const KeyboardView &now, bool windowShown)
{
    // Window 0 means whichever window has the focus, so there is none that could be gone, and the
    // focus check below is skipped too.
    if (destination.window != 0 && !windowShown)
        return PasteRefusal::windowGone;
    if (now.grabbed)
        return PasteRefusal::keyboardHeld;
    if (menuWhereKeysGo(now))
        return PasteRefusal::menuOpen;
    // A menu open at the press may have been closed by it: where the keys go now is no
    // longer what the user looked at.
    if (destination.menuAtPress)
        return PasteRefusal::menuAtPress;
    if (destination.window != 0) {
        // Under a window manager the focus may sit on the frame or the client: the
        // application's top level decides.
        const quint64 meant = destination.client ? destination.client : destination.window;
        // With a destination of window 7 in client 5, a focus now on window 9 of client 5 still
        // matches. An unknown client falls back to the window itself.
        const quint64 taking = now.client ? now.client : now.window;
        if (now.window == 0 || taking != meant)
            return PasteRefusal::focusMoved;
    }
    return PasteRefusal::none;
}

QString refusalLogLine(PasteRefusal refusal)
{
    const QString stays = QStringLiteral(": nothing is typed, the text stays on the clipboard");
    switch (refusal) {
    case PasteRefusal::none: return {};
    case PasteRefusal::windowGone: return QStringLiteral("[AX] The window focused at the key's release is gone") + stays;
    case PasteRefusal::keyboardHeld:
        return QStringLiteral("[AX] Another window holds the keyboard (a prompt or a menu)") + stays;
    case PasteRefusal::menuOpen: return QStringLiteral("[AX] A menu is open where the keys would go") + stays;
    case PasteRefusal::menuAtPress:
        return QStringLiteral("[AX] A menu was open where the keys went when the key went down") + stays;
    case PasteRefusal::focusMoved:
        return QStringLiteral("[AX] The focus moved to another window after the key's release") + stays;
    }
    return {};
}

QString refusalReason(PasteRefusal refusal)
{
    switch (refusal) {
    case PasteRefusal::none: return {};
    case PasteRefusal::windowGone: return QStringLiteral("the window it was meant for is gone");
    case PasteRefusal::keyboardHeld: return QStringLiteral("another window holds the keyboard");
    case PasteRefusal::menuOpen: return QStringLiteral("a menu is open where the text would go");
    case PasteRefusal::menuAtPress: return QStringLiteral("a menu was open when the key went down");
    case PasteRefusal::focusMoved: return QStringLiteral("the focus moved to another window");
    }
    return {};
}

bool KeystrokeSender::postPasteInto(const PasteDestination &destination, PasteRefusal *refusal)
{
    // windowShown is asked only for a named window.
    const PasteRefusal found =
        pasteRefusal(destination, keyboardView(), destination.window == 0 || windowShown(destination.window));
    // Written on success too, as none. A false result with none therefore means that postPaste
    // itself failed.
    if (refusal)
        *refusal = found;
    if (found != PasteRefusal::none) {
        logLine(refusalLogLine(found));
        return false;
    }
    return postPaste(destination.shortcut);
}

} // namespace quillmere
