#pragma once
// The desktop's selections: the clipboard (CLIPBOARD) and the primary selection (PRIMARY).
// Main thread only.
#include <QMimeData>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>


namespace quillmere {

enum class Selection { clipboard, primary };

class Clipboard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // A copy of the selection's content: its text formats and images up to a size cap, taken
    // within the time budget; formats the owner does not deliver in time are left out. Null
    // when the selection holds nothing (or nothing arrived in time).
    virtual std::unique_ptr<QMimeData> save(Selection selection, std::chrono::milliseconds budget) = 0;
    // A format of the last save that was still arriving when its budget ran out is added to the
    // saved content once it is there: true then (or when none was), false while it arrives
    // (with wait, this waits for it, as long as its own bound).
    virtual bool completeSave(Selection selection, QMimeData &content, bool wait)
    {
        (void)selection;
        (void)content;
        (void)wait;
        return true;
    }
    // Replaces the selection's content with the plain text; this process owns it after.
    virtual void setText(Selection selection, const QString &text) = 0;
    // Puts saved content back; null clears the selection.
    virtual void restore(Selection selection, std::unique_ptr<QMimeData> content) = 0;
    // The same after a paste the window did not read (yet): its requests stamped before this
    // moment (the keystroke's answer, from a window that was busy) still get unreadText.
    virtual void restoreAfterUnreadPaste(Selection selection, std::unique_ptr<QMimeData> content,
                                         const QString &unreadText)
    {
        (void)unreadText;
        restore(selection, std::move(content));
    }
    // Whether the selection still holds what this process put there last.
    virtual bool ownsContent(Selection selection) const = 0;
    // The selection's plain text now, whoever owns it; none when it holds no text or the
    // owner does not answer within the budget.
    virtual std::optional<QString> text(Selection selection, std::chrono::milliseconds budget) = 0;
    // Whether this process owns the selection now with exactly the text, as the display says
    // at this moment (another client may have taken it since the last event seen).
    virtual bool holdsText(Selection selection, const QString &text)
    {
        return ownsContent(selection) && this->text(selection, std::chrono::milliseconds(0)) == text;
    }

    enum class HandOver {
        nothingOwned,  // neither selection holds content of this process
        saved,         // the clipboard manager confirmed it keeps the clipboard
        kept,          // a keeper process of ours serves what was ours until another client takes it
        takenUnconfirmed,  // the clipboard manager took the clipboard without confirming it keeps it
        secretLetGo,   // it held only content marked secret, which goes with the process
        lost,          // neither took it in time: the content goes with the process
    };
    // At quit: content of this process that the selections still hold goes to the desktop's
    // clipboard manager where one runs and confirms (the CLIPBOARD_MANAGER / SAVE_TARGETS
    // convention, waiting for it at most the budget), everything else to keeper processes of
    // ours that serve it after this process is gone. Off X11 nothing needs handing over.
    virtual HandOver handOverToManager(std::chrono::milliseconds budget)
    {
        (void)budget;
        return HandOver::nothingOwned;
    }

signals:
    // The focused window fetched the content of a selection this process owns.
    void contentFetched(quillmere::Selection selection);
};

} // namespace quillmere
