#pragma once
#include <QCoro/QCoroTask>
#include <QString>

namespace quillmere {

// Inserts text into the focused window.
class Pasting {
public:
    virtual ~Pasting() = default;
    // True when the paste keystroke was posted. It may wait (for another client's keyboard
    // grab to end) without holding up the main thread.
    virtual QCoro::Task<bool> paste(const QString &text) = 0;
    // Notes the window that has the focus now as the one the next paste goes into, wherever
    // the focus is by then.
    virtual void holdTarget() {}
    // The dictation's key went down: notes what was open where the keys go (a menu the press
    // may close).
    virtual void notePress() {}
    // Why the last paste that returned false did not go in, and where the text is, in the
    // user's words; empty when it gives none.
    virtual QString failureMessage() const { return {}; }
    // At quit: puts the text on the clipboard without typing it, for the user to paste after
    // the application (nothing gives the earlier content back); whether the clipboard holds it.
    virtual bool keepOnClipboard(const QString &text)
    {
        (void)text;
        return false;
    }
};

} // namespace quillmere
