#include "dictation/AccessibilityPaster.h"

#include "platform/Clipboard.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QPointer>
#include <QMimeData>
#include <QTextBoundaryFinder>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <utility>
#include <vector>

namespace quillmere {

namespace {

// The first count user-perceived characters of the text.
QString firstCharacters(const QString &text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int taken = 0;
    qsizetype end = 0;
    while (taken < count) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            return text;
        end = next;
        ++taken;
    }
    return text.left(end);
}

// How the text goes in with the shortcut, for the log.
QString pasteMethod(PasteShortcut shortcut)
{
    switch (shortcut) {
    case PasteShortcut::controlV: return QStringLiteral("clipboard + Ctrl+V");
    case PasteShortcut::controlShiftV: return QStringLiteral("clipboard + Ctrl+Shift+V");
    case PasteShortcut::shiftInsert: return QStringLiteral("primary selection + Shift+Insert");
    }
    return {};
}

} // namespace

AccessibilityPaster::AccessibilityPaster(std::unique_ptr<Clipboard> clipboard, std::unique_ptr<KeystrokeSender> keystroke)
    : m_clipboard(std::move(clipboard)), m_keystroke(std::move(keystroke))
{
    m_minimumTimer = new QTimer(this);
    m_minimumTimer->setObjectName(QStringLiteral("earliestRestore"));
    m_minimumTimer->setSingleShot(true);
    m_minimumTimer->setTimerType(Qt::PreciseTimer);
    m_minimumTimer->setInterval(minimumRestoreDelay);
    connect(m_minimumTimer, &QTimer::timeout, this, [this] {
        if (m_fetched)
            restoreNow();
    });
    m_maximumTimer = new QTimer(this);
    m_maximumTimer->setObjectName(QStringLiteral("latestRestore"));
    m_maximumTimer->setSingleShot(true);
    m_maximumTimer->setTimerType(Qt::PreciseTimer);
    m_maximumTimer->setInterval(maximumRestoreDelay);
    connect(m_maximumTimer, &QTimer::timeout, this, &AccessibilityPaster::onReadBound);
    connect(m_clipboard.get(), &Clipboard::contentFetched, this, &AccessibilityPaster::onFetched);
    if (auto *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &AccessibilityPaster::handOverAtQuit);
}

AccessibilityPaster::~AccessibilityPaster()
{
    // A restore still waiting at shutdown is done now, so the user keeps their clipboard.
    if (m_pending)
        restoreNow(true);
}

QString AccessibilityPaster::pasteableText(const QString &text, bool intoTerminal)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == u'\r') {
            if (i + 1 < text.size() && text.at(i + 1) == u'\n')
                continue;
            out += u'\n';
        } else if (c == u'\n' || c == u'\t') {
            out += QChar(c);
        } else if (c >= 0x20 && c != 0x7f && !(c >= 0x80 && c <= 0x9f)) {
            out += QChar(c);
        }
    }
    if (!intoTerminal)
        return out;
    QString line;
    line.reserve(out.size());
    bool pendingBreak = false;
    for (const QChar c : std::as_const(out)) {
        if (c == u'\n') {
            pendingBreak = !line.isEmpty();
            continue;
        }
        if (pendingBreak)
            line += u' ';
        pendingBreak = false;
        line += c;
    }
    return line;
}

QCoro::Task<bool> AccessibilityPaster::paste(const QString &textToPaste)
{
    QPointer<AccessibilityPaster> self(this);
    m_failure.clear();
    const PasteDestination destination = takeDestination();
    // The caller's text may be gone once this waits.
    const QString text = pasteableText(textToPaste, pastesIntoTerminal(destination.shortcut));
    logLine(QStringLiteral("[AX] Attempting to paste text: ") + loggedText(firstCharacters(text, 50))
            + QStringLiteral("..."));
    if (text.isEmpty() && !textToPaste.isEmpty()) {
        logLine(QStringLiteral("[AX] Nothing is left to paste: the text held control characters only"));
        co_return true;
    }
    const QString method = pasteMethod(destination.shortcut);
    logLine(QStringLiteral("[AX] Using ") + method + QStringLiteral("..."));
    // Another client's grab (a prompt still closing) gets a moment to end; the main loop runs
    // on meanwhile. One that stays takes the keys of nobody: the sender refuses them.
    QElapsedTimer waited;
    waited.start();
    if (m_keystroke->keyboardHeld()) {
        emit grabWaitBegan();
        if (!self)
            co_return false;
    }
    while (m_keystroke->keyboardHeld() && waited.elapsed() < grabWait.count()) {
        auto pause = QCoro::sleepFor(grabPoll);
        co_await pause;
        if (!self)
            co_return false;
    }
    auto pasting = pasteInto(text, destination);
    const Outcome outcome = co_await pasting;
    if (!self)
        co_return false;
    const QString seconds = QString::number(maximumRestoreDelay.count() / 1000);
    switch (outcome) {
    case Outcome::read:
        logLine(QStringLiteral("[AX] SUCCESS via ") + method);
        co_return true;
    case Outcome::notTyped:
        logLine(QStringLiteral("[AX] FAILED: clipboard paste failed"));
        co_return false;
    case Outcome::takenBeforeRead:
        logLine(QStringLiteral("[AX] FAILED: another program took the clipboard before the window read the text. "
                               "The text: ")
                + loggedText(text));
        m_failure = QStringLiteral("The text may not have been pasted (another program took the clipboard before "
                                   "the window read it): ")
                    + text;
        co_return false;
    case Outcome::unread:
        logLine(QStringLiteral("[AX] NOT CONFIRMED: the window did not read the text within ") + seconds
                + QStringLiteral(" s; the previous clipboard is back. The text: ") + loggedText(text));
        m_failure = QStringLiteral("The paste was not confirmed (the window did not take the text within ") + seconds
                    + QStringLiteral(" seconds): ") + text;
        co_return false;
    }
    co_return false;
}


PasteDestination AccessibilityPaster::takeDestination()
{
    if (m_heldDestination)
        return *std::exchange(m_heldDestination, std::nullopt);
    PasteDestination destination = m_keystroke->focusedDestination();
    destination.menuAtPress = std::exchange(m_menuAtPress, false);
    return destination;
}

AccessibilityPaster::Saved &AccessibilityPaster::savedFor(Selection selection)
{
    return selection == Selection::clipboard ? m_savedClipboard : m_savedPrimary;
}

void AccessibilityPaster::holdTarget()
{
    m_heldDestination = m_keystroke->focusedDestination();
    m_heldDestination->menuAtPress = std::exchange(m_menuAtPress, false);
}

void AccessibilityPaster::notePress()
{
    m_menuAtPress = menuAtPress(m_keystroke->keyboardView());
}

bool AccessibilityPaster::holdsAll(const QString &text, const std::vector<Selection> &used)
{
    return std::all_of(used.begin(), used.end(),
                       [&](Selection selection) { return m_clipboard->holdsText(selection, text); });
}

QCoro::Task<bool> AccessibilityPaster::claimHeld(QString text, std::vector<Selection> used)
{
    QPointer<AccessibilityPaster> self(this);
    for (int claim = 0; claim < 2; ++claim) {
        auto settle = QCoro::sleepFor(claimSettle);
        co_await settle;
        if (!self || m_quitting)
            co_return false;
        if (holdsAll(text, used))
            co_return true;
        // Another client took it (a clipboard manager, a sync agent): once more.
        for (Selection selection : used) {
            if (claim == 0 && !m_clipboard->holdsText(selection, text))
                m_clipboard->setText(selection, text);
        }
    }
    logLine(QStringLiteral("[AX] Another program took the clipboard: nothing is typed. The text: ") + loggedText(text));
    m_failure = QStringLiteral("The text could not be pasted (another program took the clipboard): ") + text;
    co_return false;
}

QCoro::Task<AccessibilityPaster::Outcome> AccessibilityPaster::pasteInto(QString text, PasteDestination destination)
{
    QPointer<AccessibilityPaster> self(this);
    const PasteShortcut shortcut = destination.shortcut;
    const bool primaryToo = shortcut == PasteShortcut::shiftInsert;

    // A paste right after another: what goes back is still what the user had before the
    // first one, not the first dictated text.
    const bool carryOver = m_pending;
    m_minimumTimer->stop();
    m_maximumTimer->stop();
    m_pending = false;
    m_awaitingRead = false;
    m_quitting = false;
    if (!carryOver) {
        m_savedClipboard = {};
        m_savedPrimary = {};
    }

    QElapsedTimer clock;
    clock.start();
    std::vector<Selection> used{Selection::clipboard};
    if (primaryToo)
        used.push_back(Selection::primary);
    for (Selection selection : used) {
        Saved &saved = savedFor(selection);
        if (saved.taken)
            continue;
        const auto left = std::max(std::chrono::milliseconds(0), saveBudget - std::chrono::milliseconds(clock.elapsed()));
        saved.data = m_clipboard->save(selection, left);
        saved.taken = true;
    }

    for (Selection selection : used)
        m_clipboard->setText(selection, text);
    m_pastedText = text;
    auto claiming = claimHeld(text, used);
    const bool held = co_await claiming;
    // A quit meanwhile (its hand-over turns the event loop) leaves the text on the clipboard.
    if (!self || m_quitting)
        co_return Outcome::notTyped;
    m_fetched = false;
    if (!held || !sendPasteKeys(destination)) {
        // Nothing was pasted: the dictated text stays on the clipboard for the user.
        m_savedClipboard = {};
        m_savedPrimary = {};
        co_return Outcome::notTyped;
    }
    // An empty selection before the paste has nothing to give back: the text stays.
    const bool anythingSaved = (m_savedClipboard.taken && m_savedClipboard.data)
                               || (m_savedPrimary.taken && m_savedPrimary.data);
    if (anythingSaved) {
        m_pending = true;
    } else {
        m_savedClipboard = {};
        m_savedPrimary = {};
    }
    m_awaitingRead = true;
    if (m_pending)
        m_minimumTimer->start();
    m_maximumTimer->start();
    // Until the window reads the text from us, the bound passes, or another client takes the
    // selection (the window would then read that client's content, not ours).
    while (m_awaitingRead && !m_fetched) {
        auto pause = QCoro::sleepFor(readPoll);
        co_await pause;
        if (!self)
            co_return Outcome::unread;
        if (m_awaitingRead && !m_fetched && !holdsAll(text, used)) {
            m_awaitingRead = false;
            m_maximumTimer->stop();
            restoreNow();
            m_keystroke->pasteRead();
            co_return Outcome::takenBeforeRead;
        }
    }
    co_return m_fetched ? Outcome::read : Outcome::unread;
}

bool AccessibilityPaster::sendPasteKeys(const PasteDestination &destination)
{
    // The sender's log line says why the keys were not sent.
    PasteRefusal refusal = PasteRefusal::none;
    const bool posted = m_keystroke->postPasteInto(destination, &refusal);
    if (refusal != PasteRefusal::none)
        m_failure = QStringLiteral("The text could not be pasted (") + refusalReason(refusal)
                    + QStringLiteral("): it is on the clipboard");
    return posted;
}

bool AccessibilityPaster::restorePending() const
{
    return m_pending;
}

void AccessibilityPaster::handOverAtQuit()
{
    m_quitting = true;
    // A quit before the window fetched the dictated text leaves the text on the clipboard: the
    // dictation is not lost.
    m_awaitingRead = false;
    if (m_pending && !m_fetched) {
        m_pending = false;
        m_minimumTimer->stop();
        m_maximumTimer->stop();
        m_savedClipboard = {};
        m_savedPrimary = {};
        m_keystroke->pasteRead();
    }
    restoreNow(true);
    switch (m_clipboard->handOverToManager(handOverBudget)) {
    case Clipboard::HandOver::nothingOwned:
        break;
    case Clipboard::HandOver::saved:
        logLine(QStringLiteral("[AX] Clipboard handed to the clipboard manager"));
        break;
    case Clipboard::HandOver::kept:
        logLine(QStringLiteral("[AX] Clipboard kept by a helper process until another program takes it"));
        break;
    case Clipboard::HandOver::takenUnconfirmed:
        logLine(QStringLiteral("[AX] The clipboard manager took the clipboard without confirming that it keeps it"));
        break;
    case Clipboard::HandOver::secretLetGo:
        logLine(QStringLiteral("[AX] The clipboard held content marked secret: it goes with the application"));
        break;
    case Clipboard::HandOver::lost:
        logLine(QStringLiteral("[AX] The clipboard could not be kept: it goes with the application"));
        break;
    }
}

bool AccessibilityPaster::keepOnClipboard(const QString &text)
{
    // A restore still waiting gives way: this text is what stays.
    m_pending = false;
    m_minimumTimer->stop();
    m_maximumTimer->stop();
    m_savedClipboard = {};
    m_savedPrimary = {};
    const QString kept = pasteableText(text, false);
    m_clipboard->setText(Selection::clipboard, kept);
    m_pastedText = kept;
    return m_clipboard->holdsText(Selection::clipboard, kept);
}

void AccessibilityPaster::onFetched()
{
    m_keystroke->pasteRead();
    m_fetched = true;
    m_awaitingRead = false;
    if (!m_pending) {
        m_maximumTimer->stop();
        return;
    }
    if (!m_minimumTimer->isActive())
        restoreNow();
}

void AccessibilityPaster::onReadBound()
{
    // The window did not read the text in time: the user's content comes back, and a late
    // request of the window for the keystroke still gets the text (see restoreSelection).
    m_awaitingRead = false;
    restoreNow();
    m_keystroke->pasteRead();
}

void AccessibilityPaster::restoreSelection(Selection selection, Saved &saved)
{
    if (!saved.taken || !saved.data || saved.data->formats().isEmpty()) {
        saved = {};
        return;
    }
    std::unique_ptr<QMimeData> data = std::move(saved.data);
    saved = {};
    // A clipboard manager may have taken the text over; it still holds the dictated text,
    // so the old content goes back. Someone who copied something else meanwhile keeps theirs.
    if (!m_clipboard->ownsContent(selection)) {
        const std::optional<QString> now = m_clipboard->text(selection, saveBudget);
        if (!now || *now != m_pastedText)
            return;
    }
    if (m_fetched)
        m_clipboard->restore(selection, std::move(data));
    else
        m_clipboard->restoreAfterUnreadPaste(selection, std::move(data), m_pastedText);
}

void AccessibilityPaster::restoreNow(bool waitForSave)
{
    if (!m_pending)
        return;
    // A format of the saved content still arriving (a large image): the restore waits for it,
    // the main loop runs on meanwhile.
    for (Selection selection : {Selection::clipboard, Selection::primary}) {
        Saved &saved = savedFor(selection);
        if (saved.taken && saved.data && !m_clipboard->completeSave(selection, *saved.data, waitForSave)) {
            QTimer::singleShot(saveRetry, this, [this] { restoreNow(); });
            return;
        }
    }
    m_pending = false;
    m_minimumTimer->stop();
    m_maximumTimer->stop();
    m_keystroke->pasteRead();
    restoreSelection(Selection::clipboard, m_savedClipboard);
    restoreSelection(Selection::primary, m_savedPrimary);
}

} // namespace quillmere
