#include "platform/x11/X11Clipboard.h"

#include "platform/Log.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11SelectionKeeper.h"
#include "platform/x11/X11SelectionReader.h"

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
#include <QImage>
#include <QMimeData>
#include <QPointer>
#include <QThread>

#include <signal.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <thread>
#include <cstdlib>
#include <optional>
#include <vector>

namespace quillmere {

namespace {

// Turns the event loop (Qt answers the selection requests there) until the condition holds
// or the budget is spent.
template <typename Condition>
void turnEventLoopUntil(Condition done, std::chrono::milliseconds budget)
{
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || clock.elapsed() >= budget.count())
            loop.quit();
    });
    poll.start(5);
    if (!done())
        loop.exec();
}

} // namespace

// Sees Qt's own X events before Qt answers them. A SelectionRequest for CLIPBOARD data (not
// just its list of targets) from the focused client means the paste target has the text.
class X11Clipboard::RequestFilter : public QAbstractNativeEventFilter {
public:
    explicit RequestFilter(X11Clipboard *owner) : m_owner(owner)
    {
        auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (!x11 || !x11->connection())
            return;
        m_connection = x11->connection();
        m_clipboard = x11::atom(m_connection, "CLIPBOARD");
        m_primary = XCB_ATOM_PRIMARY;
        m_targets = x11::atom(m_connection, "TARGETS");
        m_timestamp = x11::atom(m_connection, "TIMESTAMP");
        m_saveTargets = x11::atom(m_connection, "SAVE_TARGETS");
        m_clipboardManager = x11::atom(m_connection, "CLIPBOARD_MANAGER");
        m_utf8 = x11::atom(m_connection, "UTF8_STRING");
        m_textAtoms = {m_utf8, XCB_ATOM_STRING, x11::atom(m_connection, "TEXT"), x11::atom(m_connection, "text/plain"),
                       x11::atom(m_connection, "text/plain;charset=utf-8")};
        m_clockProperty = x11::atom(m_connection, "QUILLMERE_CLOCK");
        m_resourceMask = xcb_get_setup(m_connection)->resource_id_mask;
        // A window whose property changes tell the server's time (never mapped).
        m_clock = xcb_generate_id(m_connection);
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_clock, screen->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_connection);
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    ~RequestFilter() override
    {
        if (m_connection && QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        auto *event = static_cast<xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            // Qt takes the event's time as its own next (that of the next selection it sets).
            auto *notify = reinterpret_cast<xcb_property_notify_event_t *>(event);
            if (notify->window == m_clock && notify->atom == m_clockProperty)
                m_clockTime = notify->time;
            return false;
        }
        if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
            // The clipboard manager's answer to our SAVE_TARGETS request; no window of Qt's.
            auto *notify = reinterpret_cast<xcb_selection_notify_event_t *>(event);
            if (m_awaitingManager == XCB_NONE || notify->requestor != m_awaitingManager)
                return false;
            m_managerAnswer = notify->property != XCB_NONE;
            return true;
        }
        if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST)
            return false;
        auto *request = reinterpret_cast<xcb_selection_request_event_t *>(event);
        if (request->selection == m_clipboard || request->selection == m_primary)
            servingUntilIdle();
        if ((request->selection != m_clipboard && request->selection != m_primary) || request->target == m_targets
            || request->target == m_timestamp || request->target == m_saveTargets)
            return false;
        const Selection selection = request->selection == m_clipboard ? Selection::clipboard : Selection::primary;
        if (answeredWithUnreadText(*request, selection))
            return true;
        if (!fromFocusedClient(request->requestor))
            return false;
        // Qt answers right after this filter; the restore waits for the event loop anyway.
        QPointer<X11Clipboard> owner(m_owner);
        QMetaObject::invokeMethod(
            m_owner, [owner, selection] { if (owner) emit owner->contentFetched(selection); }, Qt::QueuedConnection);
        return false;
    }

    xcb_connection_t *connection() const { return m_connection; }
    // Whether Qt is answering another client's request now (it reads our content for that).
    bool serving() const { return m_serving; }

    // Makes the server's time now Qt's own, so that the next selection Qt sets is not refused
    // for an older time than its last owner's (Qt stamps it with the last event it processed).
    // The time; none without a connection or when the event did not come within a second.
    std::optional<xcb_timestamp_t> takeServerTime()
    {
        if (!m_connection)
            return std::nullopt;
        m_clockTime.reset();
        xcb_change_property(m_connection, XCB_PROP_MODE_APPEND, m_clock, m_clockProperty, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(m_connection);
        QElapsedTimer clock;
        clock.start();
        while (!m_clockTime && clock.elapsed() < 1000) {
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
            if (!m_clockTime)
                QThread::usleep(200);
        }
        return m_clockTime;
    }

    // Requests of the focused window for the selection's text stamped up to `before` (the paste
    // keystroke's answer, which a window that was busy sends late) get this text, not the
    // content set at `before`.
    void answerEarlierWith(Selection selection, const QString &text, xcb_timestamp_t before)
    {
        m_unread[size_t(selection)] = Unread{text.toUtf8(), before};
    }
    void forgetEarlier(Selection selection) { m_unread[size_t(selection)].reset(); }
    // Whether a window of Qt's connection owns the selection now: one round trip.
    bool ownedHere(Selection selection) const
    {
        if (!m_connection)
            return false;
        const xcb_window_t owner = x11::selectionOwner(m_connection, selection == Selection::clipboard ? m_clipboard : m_primary);
        const uint32_t base = xcb_get_setup(m_connection)->resource_id_base;
        return owner != XCB_NONE && (owner & ~m_resourceMask) == (base & ~m_resourceMask);
    }
    xcb_atom_t clipboardManager() const { return m_clipboardManager; }
    xcb_atom_t clipboardAtom() const { return m_clipboard; }
    xcb_atom_t saveTargets() const { return m_saveTargets; }

    // Where the manager's answer to a SAVE_TARGETS request is to arrive (XCB_NONE: nowhere).
    void awaitManagerAt(xcb_window_t requestor)
    {
        m_awaitingManager = requestor;
        m_managerAnswer.reset();
    }
    // Whether it confirmed saving; none while no answer came.
    const std::optional<bool> &managerAnswer() const { return m_managerAnswer; }

private:
    struct Unread {
        QByteArray text;
        xcb_timestamp_t before;
    };

    bool answeredWithUnreadText(const xcb_selection_request_event_t &request, Selection selection)
    {
        const std::optional<Unread> &unread = m_unread[size_t(selection)];
        // The window stamps its request with the last event it processed, which may be the news
        // of this very restore (toolkits process it before the keystroke reaches the field): up to
        // that time, from the focused window, it is the keystroke's answer.
        if (!unread || request.time == XCB_CURRENT_TIME || request.time > unread->before
            || !fromFocusedClient(request.requestor))
            return false;
        xcb_selection_notify_event_t notify = xcbSelectionAnswer(request);
        const bool text = std::find(m_textAtoms.begin(), m_textAtoms.end(), request.target) != m_textAtoms.end();
        if (request.target == m_targets) {
            std::vector<xcb_atom_t> offered{m_targets};
            offered.insert(offered.end(), m_textAtoms.begin(), m_textAtoms.end());
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, notify.property, XCB_ATOM_ATOM,
                                32, uint32_t(offered.size()), offered.data());
        } else if (text) {
            const xcb_atom_t type = request.target == XCB_ATOM_STRING ? xcb_atom_t(XCB_ATOM_STRING) : m_utf8;
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, notify.property, type, 8,
                                uint32_t(unread->text.size()), unread->text.constData());
        } else {
            notify.property = XCB_NONE;
        }
        xcb_send_event(m_connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&notify));
        xcb_flush(m_connection);
        return true;
    }

    bool fromFocusedClient(xcb_window_t requestor) const
    {
        xcb_get_input_focus_reply_t *reply =
            xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr);
        if (!reply)
            return true;
        const xcb_window_t focus = reply->focus;
        std::free(reply);
        // No focus window known (PointerRoot, None): take any requestor.
        if (focus == XCB_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT)
            return true;
        return (focus & ~m_resourceMask) == (requestor & ~m_resourceMask);
    }

    X11Clipboard *m_owner;
    xcb_connection_t *m_connection = nullptr;
    xcb_atom_t m_clipboard = XCB_ATOM_NONE;
    xcb_atom_t m_primary = XCB_ATOM_NONE;
    xcb_atom_t m_targets = XCB_ATOM_NONE;
    xcb_atom_t m_timestamp = XCB_ATOM_NONE;
    xcb_atom_t m_saveTargets = XCB_ATOM_NONE;
    xcb_atom_t m_clipboardManager = XCB_ATOM_NONE;
    xcb_atom_t m_utf8 = XCB_ATOM_NONE;
    std::vector<xcb_atom_t> m_textAtoms;
    xcb_atom_t m_clockProperty = XCB_ATOM_NONE;
    xcb_window_t m_clock = XCB_NONE;
    std::optional<xcb_timestamp_t> m_clockTime;
    std::array<std::optional<Unread>, 2> m_unread;
    uint32_t m_resourceMask = 0;
    xcb_window_t m_awaitingManager = XCB_NONE;
    std::optional<bool> m_managerAnswer;
    bool m_serving = false;

    // Qt answers the request right after this filter, in this turn of the loop.
    void servingUntilIdle()
    {
        if (m_serving)
            return;
        m_serving = true;
        QTimer::singleShot(0, m_owner, [this] { m_serving = false; });
    }
};

namespace {

// The dictated text as this process offers it. A window of this process reads it here, with
// no request through the server: such a read tells its owner. (Reads for another client's
// request and the owner's own looks do not.)
class NoticedText final : public QMimeData {
public:
    explicit NoticedText(std::function<void()> onRead) : m_onRead(std::move(onRead)) {}

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType type) const override
    {
        if (m_onRead && mimeType.startsWith(QStringLiteral("text/")))
            m_onRead();
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    std::function<void()> m_onRead;
};

} // namespace

namespace {

QClipboard::Mode modeOf(Selection selection)
{
    return selection == Selection::clipboard ? QClipboard::Clipboard : QClipboard::Selection;
}

QString atomNameOf(Selection selection)
{
    return selection == Selection::clipboard ? QStringLiteral("CLIPBOARD") : QStringLiteral("PRIMARY");
}

// Saved X targets into mime data that Qt offers again under the same names (the plain text
// ones it derives from the text); formats it holds already stay.
void addTargets(QMimeData &mime, const std::vector<std::pair<QString, QByteArray>> &formats)
{
    for (const auto &[target, bytes] : formats) {
        if (mime.hasFormat(target))
            continue;
        if (target == QLatin1String("UTF8_STRING")) {
            if (!mime.hasText())
                mime.setText(QString::fromUtf8(bytes));
        } else if (target == QLatin1String("STRING")) {
            if (!mime.hasText())
                mime.setText(QString::fromLatin1(bytes));
        } else if (target != QLatin1String("TEXT") && target != QLatin1String("application/x-qt-image")) {
            // Qt's own image target is left out: offered again, its bytes would stand for an image
            // that Qt cannot read back, and every image format derived from it would be empty.
            mime.setData(target, bytes);
        }
    }
}

std::unique_ptr<QMimeData> mimeFromTargets(const x11::SelectionData &data)
{
    auto mime = std::make_unique<QMimeData>();
    addTargets(*mime, data.formats);
    if (mime->formats().isEmpty())
        return nullptr;
    return mime;
}

void logIncompleteSave(const x11::SelectionData &data)
{
    if (data.tooManyTargets) {
        logLine(QStringLiteral("[AX] Clipboard owner offers %1 targets, more than %2 formats: saved only its text")
                    .arg(data.offered)
                    .arg(x11::SelectionReader::maxTargets));
    } else if (!data.complete) {
        logLine(QStringLiteral("[AX] Clipboard owner too slow or content too large: saved %1 of its %2 formats")
                    .arg(data.formats.size())
                    .arg(data.offered));
    }
}

} // namespace

X11Clipboard::X11Clipboard(QObject *parent)
    : Clipboard(parent), m_filter(std::make_unique<RequestFilter>(this)), m_reader(std::make_unique<x11::SelectionReader>())
{
}

// A save that goes on past the paste's budget, on a thread and a connection of its own: the
// transfer under way when the budget ran out (a large image the owner is still encoding)
// finishes within lateSaveBudget; nothing more is asked of the owner.
struct X11Clipboard::LateSave {
    x11::ReadProgress progress;
    std::optional<x11::SelectionData> data;  // once finished
    std::atomic<bool> finished{false};
    std::thread thread;
};

X11Clipboard::~X11Clipboard()
{
    for (std::shared_ptr<LateSave> &save : m_lateSaves) {
        if (save)
            save->thread.detach();  // it holds its own share and ends within its budget
    }
}

bool X11Clipboard::onX11() const
{
    return qGuiApp && qGuiApp->nativeInterface<QNativeInterface::QX11Application>() != nullptr;
}

std::unique_ptr<QMimeData> X11Clipboard::copyOf(const QMimeData &source)
{
    auto copy = std::make_unique<QMimeData>();
    const QStringList formats = source.formats();
    for (const QString &format : formats) {
        // Qt's own image type is regenerated from the image itself below.
        if (format == QLatin1String("application/x-qt-image"))
            continue;
        copy->setData(format, source.data(format));
    }
    if (source.hasImage()) {
        const QVariant image = source.imageData();
        if (image.isValid())
            copy->setImageData(image);
    }
    return copy;
}

std::unique_ptr<QMimeData> X11Clipboard::save(Selection selection, std::chrono::milliseconds budget)
{
    const QuietReads quiet(m_quietReads);
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Our own content (and every content off X11) is in this process: no waiting. Whether it
    // is ours is asked of the server (Qt learns of a new owner only in a later turn of its loop).
    if (!onX11() || ownsContent(selection)) {
        const QMimeData *content = clipboard->mimeData(modeOf(selection));
        if (!content || content->formats().isEmpty())
            return nullptr;
        auto copy = copyOf(*content);
        return copy->formats().isEmpty() ? nullptr : std::move(copy);
    }
    if (std::shared_ptr<LateSave> &earlier = m_lateSaves[size_t(selection)]) {
        earlier->progress.close();
        earlier->thread.detach();
        earlier.reset();
    }
    auto save = std::make_shared<LateSave>();
    save->thread = std::thread([save, name = atomNameOf(selection)] {
        x11::SelectionReader reader;
        save->data = reader.read(name, lateSaveBudget, maxSavedBytes, maxSavedBytesPerFormat, &save->progress);
        save->finished = true;
    });
    QElapsedTimer clock;
    clock.start();
    while (!save->finished && clock.elapsed() < budget.count())
        QThread::usleep(1000);
    if (save->finished) {
        save->thread.join();
        if (!save->data)
            return nullptr;
        logIncompleteSave(*save->data);
        return mimeFromTargets(*save->data);
    }
    // The selection changes hands next: the read asks for nothing more.
    save->progress.close();
    std::lock_guard guard(save->progress.lock);
    if (!save->progress.listed) {
        // An owner that did not even list its formats in time has nothing saved.
        save->thread.detach();
        return nullptr;
    }
    auto mime = std::make_unique<QMimeData>();
    addTargets(*mime, save->progress.formats);
    m_lateSaves[size_t(selection)] = std::move(save);
    return mime;
}

bool X11Clipboard::completeSave(Selection selection, QMimeData &content, bool wait)
{
    std::shared_ptr<LateSave> &save = m_lateSaves[size_t(selection)];
    if (!save)
        return true;
    if (!save->finished && !wait)
        return false;
    save->thread.join();
    if (save->data) {
        logIncompleteSave(*save->data);
        addTargets(content, save->data->formats);
    }
    save.reset();
    return true;
}

bool X11Clipboard::isSecret(const QMimeData &content)
{
    return content.data(QStringLiteral("x-kde-passwordManagerHint")) == "secret";
}

std::optional<uint32_t> X11Clipboard::takeSelectionTime()
{
    return onX11() ? m_filter->takeServerTime() : std::nullopt;
}

void X11Clipboard::setText(Selection selection, const QString &text)
{
    m_keeperPid[size_t(selection)] = 0;
    m_filter->forgetEarlier(selection);
    takeSelectionTime();
    QPointer<X11Clipboard> self(this);
    auto *content = new NoticedText([self, selection] {
        if (!self || self->m_quietReads > 0 || self->m_filter->serving()
            || QThread::currentThread() != self->thread())
            return;
        QMetaObject::invokeMethod(
            self, [self, selection] { if (self) emit self->contentFetched(selection); }, Qt::QueuedConnection);
    });
    content->setText(text);
    QGuiApplication::clipboard()->setMimeData(content, modeOf(selection));
}

void X11Clipboard::restore(Selection selection, std::unique_ptr<QMimeData> content)
{
    restoreAfterUnreadPaste(selection, std::move(content), {});
}

void X11Clipboard::restoreAfterUnreadPaste(Selection selection, std::unique_ptr<QMimeData> content,
                                           const QString &unreadText)
{
    m_keeperPid[size_t(selection)] = 0;
    m_filter->forgetEarlier(selection);
    const std::optional<uint32_t> at = takeSelectionTime();
    if (!content) {
        QGuiApplication::clipboard()->clear(modeOf(selection));
        return;
    }
    // A secret (a password manager's) stays with this process, so that it goes with it and with
    // the manager's own clearing, never to a keeper.
    const bool secret = isSecret(*content);
    QGuiApplication::clipboard()->setMimeData(content.release(), modeOf(selection));
    // Up to a time read after the take: the news of it that the window processes is stamped
    // with the server's time of the take, a moment after the selection's own time.
    if (!unreadText.isEmpty() && at) {
        const std::optional<uint32_t> after = takeSelectionTime();
        m_filter->answerEarlierWith(selection, unreadText, after.value_or(*at));
    }
    // The user's content is served by a keeper of ours from now on, so that it stays however
    // this process ends.
    if (!secret)
        keepServed(selection, unreadText);
}

bool X11Clipboard::keepServed(Selection selection, const QString &unreadText)
{
    xcb_connection_t *connection = m_filter->connection();
    if (!onX11() || !connection || !ownsContent(selection))
        return false;
    qint64 &keeper = m_keeperPid[size_t(selection)];
    if (keeper != 0)
        return true;
    const xcb_atom_t atom = selection == Selection::clipboard ? m_filter->clipboardAtom() : xcb_atom_t(XCB_ATOM_PRIMARY);
    const xcb_window_t owner = x11::selectionOwner(connection, atom);
    if (owner != XCB_NONE && x11::startSelectionKeeper(atomNameOf(selection), owner, unreadText))
        keeper = x11::startedSelectionKeepers().back();
    return keeper != 0;
}

bool X11Clipboard::keeperOnItsWay() const
{
    for (Selection selection : {Selection::clipboard, Selection::primary}) {
        const qint64 keeper = m_keeperPid[size_t(selection)];
        if (keeper > 0 && ownsContent(selection) && ::kill(pid_t(keeper), 0) == 0)
            return true;
    }
    return false;
}

bool X11Clipboard::ownsContent(Selection selection) const
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Off X11 the clipboard is in-process and always ours.
    if (!onX11())
        return true;
    // Qt's own idea, and the server's now (Qt learns of a new owner only in a later turn of its loop).
    const bool qtOwns = selection == Selection::clipboard ? clipboard->ownsClipboard() : clipboard->ownsSelection();
    return qtOwns && m_filter->ownedHere(selection);
}

std::optional<QString> X11Clipboard::text(Selection selection, std::chrono::milliseconds budget)
{
    const QuietReads quiet(m_quietReads);
    if (!onX11() || ownsContent(selection)) {
        const QMimeData *content = QGuiApplication::clipboard()->mimeData(modeOf(selection));
        if (!content || !content->hasText())
            return std::nullopt;
        return content->text();
    }
    return m_reader->readText(atomNameOf(selection), budget);
}

bool X11Clipboard::holdsText(Selection selection, const QString &text)
{
    const QuietReads quiet(m_quietReads);
    if (!onX11())
        return Clipboard::holdsText(selection, text);
    if (!m_filter->ownedHere(selection))
        return false;
    const QMimeData *content = QGuiApplication::clipboard()->mimeData(modeOf(selection));
    return content && content->hasText() && content->text() == text;
}

Clipboard::HandOver X11Clipboard::handOverToManager(std::chrono::milliseconds budget)
{
    const QuietReads quiet(m_quietReads);
    xcb_connection_t *connection = m_filter->connection();
    if (!onX11() || !connection)
        return HandOver::nothingOwned;
    if (!ownsContent(Selection::clipboard) && !ownsContent(Selection::primary))
        return HandOver::nothingOwned;

    // A secret goes with the application: neither the manager nor a keeper gets it.
    bool secretLetGo = false;
    for (Selection selection : {Selection::clipboard, Selection::primary}) {
        const QMimeData *content = ownsContent(selection) ? QGuiApplication::clipboard()->mimeData(modeOf(selection)) : nullptr;
        if (content && isSecret(*content)) {
            takeSelectionTime();
            QGuiApplication::clipboard()->clear(modeOf(selection));
            secretLetGo = true;
        }
    }

    bool saved = false;
    bool takenQuietly = false;
    if (ownsContent(Selection::clipboard) && x11::selectionOwner(connection, m_filter->clipboardManager()) != XCB_NONE) {
        // The manager is asked to convert SAVE_TARGETS: it fetches from us what it keeps, takes
        // the clipboard over and answers on the requestor window. No property listing the
        // targets: it keeps them all.
        const xcb_window_t requestor = xcb_generate_id(connection);
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, requestor, screen->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        m_filter->awaitManagerAt(requestor);
        xcb_convert_selection(connection, requestor, m_filter->clipboardManager(), m_filter->saveTargets(),
                              m_filter->saveTargets(), XCB_CURRENT_TIME);
        xcb_flush(connection);
        QElapsedTimer asked;
        asked.start();
        turnEventLoopUntil(
            [&] { return m_filter->managerAnswer().has_value() || !ownsContent(Selection::clipboard); }, budget);
        // A manager takes the clipboard over and answers next: the answer may come a moment
        // after the clipboard left. One that took it quietly costs only this grace.
        if (!m_filter->managerAnswer() && !ownsContent(Selection::clipboard)) {
            const auto left = budget - std::chrono::milliseconds(asked.elapsed());
            turnEventLoopUntil([&] { return m_filter->managerAnswer().has_value(); },
                               std::clamp(left, std::chrono::milliseconds(0), managerAnswerGrace));
        }
        saved = m_filter->managerAnswer().value_or(false);
        takenQuietly = !saved && !ownsContent(Selection::clipboard);
        m_filter->awaitManagerAt(XCB_NONE);
        xcb_destroy_window(connection, requestor);
        xcb_flush(connection);
        // Confirmed: the manager keeps it all, what is still ours is let go while it sees it go.
        if (saved && ownsContent(Selection::clipboard))
            QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
    }
    // Everything else (no manager, one that did not confirm, the primary selection) goes to
    // keepers of ours, which copy it from us while the event loop answers them.
    bool kept = true;
    for (Selection selection : {Selection::clipboard, Selection::primary}) {
        if (ownsContent(selection) && !keepServed(selection))
            kept = false;
    }
    const auto allTaken = [&] { return !ownsContent(Selection::clipboard) && !ownsContent(Selection::primary); };
    turnEventLoopUntil(allTaken, keeperBudget);
    // A keeper still starting (a loaded machine) is waited for as long as it runs.
    turnEventLoopUntil([&] { return allTaken() || !keeperOnItsWay(); }, keeperPatience - keeperBudget);
    if (ownsContent(Selection::clipboard) || ownsContent(Selection::primary))
        kept = false;
    if (!kept)
        return HandOver::lost;
    if (saved)
        return HandOver::saved;
    if (takenQuietly)
        return HandOver::takenUnconfirmed;
    return secretLetGo && m_keeperPid[0] == 0 && m_keeperPid[1] == 0 ? HandOver::secretLetGo : HandOver::kept;
}

} // namespace quillmere
