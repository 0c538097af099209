#pragma once
// On Linux an X11 paster (the X selections and an XTest keystroke; no accessibility API):
// pastes text into the focused window (the one focused when the dictation's key was released,
// when the coordinator said so): the text goes on the clipboard, the window's paste
// shortcut is posted (Ctrl+V; Ctrl+Shift+V or Shift+Insert for terminals, the latter with the
// text on the primary selection too), and the previous content (its text formats and images)
// comes back once the window has read the text (at the earliest 0.1 s after the keystroke) and
// is served from then on by a keeper process of ours. A window that does not read it (a busy
// one) has the text for a few seconds; then the previous content comes back, the paste counts
// as not confirmed, and a late request of that window for the keystroke still gets the text.
// The keys go only where the paste decision lets them (no menu, no grab, the focus still where
// it was at the release), and only while this process holds the text on the selection it
// pastes from, a moment after claiming it; a paste counts as done once the window read it.
// What is pasted holds no control characters but line breaks and tabs, and into a terminal no
// line break. At quit, what the selections still hold of ours goes to the clipboard manager
// or a keeper, so the user's clipboard outlives the application.
#include "dictation/Pasting.h"
#include "platform/Keystrokes.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class QMimeData;
class QTimer;

namespace quillmere {

class Clipboard;
class KeystrokeSender;
enum class Selection;

class AccessibilityPaster : public QObject, public Pasting {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds minimumRestoreDelay{100};
    // How long the text waits for a window that has not read it; the paste waits as long.
    static constexpr std::chrono::milliseconds maximumRestoreDelay{8000};
    // How long a claim of the selection must hold before the keys go: a client that takes it
    // back at once (a clipboard manager, a sync agent) has done so by then.
    static constexpr std::chrono::milliseconds claimSettle{50};
    // How often the paste looks whether the window read the text or the selection was taken.
    static constexpr std::chrono::milliseconds readPoll{10};
    // How often a restore looks whether the saved content has all arrived.
    static constexpr std::chrono::milliseconds saveRetry{20};

    // Saving the previous content may take this long in all; what an owner does not deliver
    // in time is not saved.
    static constexpr std::chrono::milliseconds saveBudget{300};
    // How long the quit waits for the clipboard manager to take the clipboard.
    static constexpr std::chrono::milliseconds handOverBudget{1000};

    AccessibilityPaster(std::unique_ptr<Clipboard> clipboard, std::unique_ptr<KeystrokeSender> keystroke);
    ~AccessibilityPaster() override;

    // How long a paste waits for another client's keyboard grab to end, looking this often.
    static constexpr std::chrono::milliseconds grabWait{1000};
    static constexpr std::chrono::milliseconds grabPoll{10};

    // True once the window read the text from us; false when nothing was typed, another client
    // took the selection before the window read it, or the window did not read it in time
    // (each with its log line and message).
    QCoro::Task<bool> paste(const QString &text) override;
    // The next paste goes into the window focused now (the dictation's key was released).
    void holdTarget() override;
    void notePress() override;
    QString failureMessage() const override { return m_failure; }
    // The quit's hand-over (handOverAtQuit, after this) passes it on to the clipboard manager
    // or a keeper.
    bool keepOnClipboard(const QString &text) override;

    // The text as it is pasted: no control characters but line breaks and tabs (CR LF and a
    // lone CR become a line break); into a terminal, where a line break would run what came
    // before it, every run of line breaks becomes one space and those at either end go.
    static QString pasteableText(const QString &text, bool intoTerminal);
    // Posts the window's paste shortcut (Ctrl+V or a terminal's, through XTest) into it; false
    // (and the sender's log line) when it could not.
    bool sendPasteKeys(const PasteDestination &destination);

    // Whether a restore is still waiting.
    bool restorePending() const;

    // The quit's part (run when the application is about to quit): a waiting restore is done
    // now (unless the window has not fetched the dictated text yet: that text stays), then
    // what is still ours goes to the clipboard manager or a keeper; one log line says how.
    void handOverAtQuit();

signals:
    // A paste found another client's keyboard grab and begins to wait for its end.
    void grabWaitBegan();

private:
    enum class Outcome { read, notTyped, takenBeforeRead, unread };
    // The window held at the key's release, else the one focused now.
    PasteDestination takeDestination();
    QCoro::Task<Outcome> pasteInto(QString text, PasteDestination destination);
    // Whether this process still holds the text on each selection a moment after claiming it,
    // claimed once more (at the server's time now) where another client took it; false (with
    // the log line and the message) when not.
    QCoro::Task<bool> claimHeld(QString text, std::vector<Selection> used);
    bool holdsAll(const QString &text, const std::vector<Selection> &used);
    void onFetched();
    void onReadBound();
    // waitForSave: a save still arriving is waited for here (at quit), not in the main loop.
    void restoreNow(bool waitForSave = false);

    struct Saved {
        bool taken = false;               // the selection was saved (and is ours to restore)
        std::unique_ptr<QMimeData> data;  // null: it held nothing
    };
    Saved &savedFor(Selection selection);
    void restoreSelection(Selection selection, Saved &saved);

    std::unique_ptr<Clipboard> m_clipboard;
    std::unique_ptr<KeystrokeSender> m_keystroke;
    Saved m_savedClipboard;
    Saved m_savedPrimary;
    QString m_pastedText;
    std::optional<PasteDestination> m_heldDestination;
    bool m_menuAtPress = false;  // seen at the last press, until a destination takes it
    QString m_failure;
    bool m_pending = false;
    bool m_fetched = false;
    bool m_awaitingRead = false;  // from the keystroke until the read, the bound or a loss
    bool m_quitting = false;      // the quit's hand-over ran: no keys after it
    QTimer *m_minimumTimer = nullptr;
    QTimer *m_maximumTimer = nullptr;
};

} // namespace quillmere
