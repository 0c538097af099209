#include "platform/x11/X11Clipboard.h"

#include "platform/Log.h"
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

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <algorithm>
#include <cstdlib>

namespace quillmere {

namespace {

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    auto cookie = xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply)
        return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

xcb_window_t selectionOwner(xcb_connection_t *connection, xcb_atom_t selection)
{
    xcb_get_selection_owner_reply_t *reply =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    if (!reply)
        return XCB_NONE;
    const xcb_window_t owner = reply->owner;
    std::free(reply);
    return owner;
}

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
        m_clipboard = internAtom(m_connection, "CLIPBOARD");
        m_primary = XCB_ATOM_PRIMARY;
        m_targets = internAtom(m_connection, "TARGETS");
        m_timestamp = internAtom(m_connection, "TIMESTAMP");
        m_saveTargets = internAtom(m_connection, "SAVE_TARGETS");
        m_clipboardManager = internAtom(m_connection, "CLIPBOARD_MANAGER");
        m_resourceMask = xcb_get_setup(m_connection)->resource_id_mask;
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
        if ((request->selection != m_clipboard && request->selection != m_primary) || request->target == m_targets
            || request->target == m_timestamp || request->target == m_saveTargets)
            return false;
        const Selection selection = request->selection == m_clipboard ? Selection::clipboard : Selection::primary;
        if (!fromFocusedClient(request->requestor))
            return false;
        // Qt answers right after this filter; the restore waits for the event loop anyway.
        QPointer<X11Clipboard> owner(m_owner);
        QMetaObject::invokeMethod(
            m_owner, [owner, selection] { if (owner) emit owner->contentFetched(selection); }, Qt::QueuedConnection);
        return false;
    }

    xcb_connection_t *connection() const { return m_connection; }
    // Whether a window of Qt's connection owns the selection now: one round trip.
    bool ownedHere(Selection selection) const
    {
        if (!m_connection)
            return false;
        const xcb_window_t owner = selectionOwner(m_connection, selection == Selection::clipboard ? m_clipboard : m_primary);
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
    uint32_t m_resourceMask = 0;
    xcb_window_t m_awaitingManager = XCB_NONE;
    std::optional<bool> m_managerAnswer;
};

namespace {

QClipboard::Mode modeOf(Selection selection)
{
    return selection == Selection::clipboard ? QClipboard::Clipboard : QClipboard::Selection;
}

QString atomNameOf(Selection selection)
{
    return selection == Selection::clipboard ? QStringLiteral("CLIPBOARD") : QStringLiteral("PRIMARY");
}

// Saved X targets as mime data that Qt offers again under the same names (the plain text
// ones it derives from the text).
std::unique_ptr<QMimeData> mimeFromTargets(const x11::SelectionData &data)
{
    auto mime = std::make_unique<QMimeData>();
    for (const auto &[target, bytes] : data.formats) {
        if (target == QLatin1String("UTF8_STRING")) {
            if (!mime->hasText())
                mime->setText(QString::fromUtf8(bytes));
        } else if (target == QLatin1String("STRING")) {
            if (!mime->hasText())
                mime->setText(QString::fromLatin1(bytes));
        } else if (target != QLatin1String("TEXT")) {
            mime->setData(target, bytes);
        }
    }
    if (mime->formats().isEmpty())
        return nullptr;
    return mime;
}

} // namespace

X11Clipboard::X11Clipboard(QObject *parent)
    : Clipboard(parent), m_filter(std::make_unique<RequestFilter>(this)), m_reader(std::make_unique<x11::SelectionReader>())
{
}

X11Clipboard::~X11Clipboard() = default;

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
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Our own content (and every content off X11) is in this process: no waiting.
    if (!onX11() || ownsContent(selection)) {
        const QMimeData *content = clipboard->mimeData(modeOf(selection));
        if (!content || content->formats().isEmpty())
            return nullptr;
        auto copy = copyOf(*content);
        return copy->formats().isEmpty() ? nullptr : std::move(copy);
    }
    std::optional<x11::SelectionData> data =
        m_reader->read(atomNameOf(selection), budget, maxSavedBytes, maxSavedBytesPerFormat);
    if (!data)
        return nullptr;
    if (!data->complete) {
        logLine(QStringLiteral("[AX] Clipboard owner too slow or content too large: saved %1 of its %2 formats")
                    .arg(data->formats.size())
                    .arg(data->offered));
    }
    return mimeFromTargets(*data);
}

void X11Clipboard::setText(Selection selection, const QString &text)
{
    m_keeperStarted[size_t(selection)] = false;
    QGuiApplication::clipboard()->setText(text, modeOf(selection));
}

void X11Clipboard::restore(Selection selection, std::unique_ptr<QMimeData> content)
{
    m_keeperStarted[size_t(selection)] = false;
    if (!content) {
        QGuiApplication::clipboard()->clear(modeOf(selection));
        return;
    }
    QGuiApplication::clipboard()->setMimeData(content.release(), modeOf(selection));
    // The user's content is served by a keeper of ours from now on, so that it stays however
    // this process ends.
    keepServed(selection);
}

bool X11Clipboard::keepServed(Selection selection)
{
    xcb_connection_t *connection = m_filter->connection();
    if (!onX11() || !connection || !ownsContent(selection))
        return false;
    if (m_keeperStarted[size_t(selection)])
        return true;
    const xcb_atom_t atom = selection == Selection::clipboard ? m_filter->clipboardAtom() : XCB_ATOM_PRIMARY;
    const xcb_window_t owner = selectionOwner(connection, atom);
    m_keeperStarted[size_t(selection)] = owner != XCB_NONE && x11::startSelectionKeeper(atomNameOf(selection), owner);
    return m_keeperStarted[size_t(selection)];
}

bool X11Clipboard::ownsContent(Selection selection) const
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Off X11 the clipboard is in-process and always ours.
    if (!onX11())
        return true;
    return selection == Selection::clipboard ? clipboard->ownsClipboard() : clipboard->ownsSelection();
}

std::optional<QString> X11Clipboard::text(Selection selection, std::chrono::milliseconds budget)
{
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
    if (!onX11())
        return Clipboard::holdsText(selection, text);
    if (!m_filter->ownedHere(selection))
        return false;
    const QMimeData *content = QGuiApplication::clipboard()->mimeData(modeOf(selection));
    return content && content->hasText() && content->text() == text;
}

Clipboard::HandOver X11Clipboard::handOverToManager(std::chrono::milliseconds budget)
{
    xcb_connection_t *connection = m_filter->connection();
    if (!onX11() || !connection)
        return HandOver::nothingOwned;
    if (!ownsContent(Selection::clipboard) && !ownsContent(Selection::primary))
        return HandOver::nothingOwned;

    bool saved = false;
    if (ownsContent(Selection::clipboard) && selectionOwner(connection, m_filter->clipboardManager()) != XCB_NONE) {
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
    turnEventLoopUntil([&] { return !ownsContent(Selection::clipboard) && !ownsContent(Selection::primary); },
                       keeperBudget);
    if (ownsContent(Selection::clipboard) || ownsContent(Selection::primary))
        kept = false;
    if (!kept)
        return HandOver::lost;
    return saved ? HandOver::saved : HandOver::kept;
}

} // namespace quillmere
