/*
 * Copies another client's selection by having it converted onto a property of a private 1x1 window
 * and reading that property back. read() and readText() both start with ownedSelection(), which
 * connects when needed, and then call convert() for one target at a time: it sends the request,
 * waits for the answer in waitFor() and collects the bytes with takeProperty(). All transfers
 * share the one property, so they have to run one after another. The connection stays open between
 * reads and is replaced once it is marked broken.
 */
#include "platform/x11/X11SelectionReader.h"

#include "platform/x11/X11Connection.h"

#include <QScopeGuard>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

#include <algorithm>
#include <atomic>

namespace quillmere::x11 {

using Clock = std::chrono::steady_clock;

struct SelectionReader::Impl {
    QString displayName;
    Display *display = nullptr;
    std::atomic<bool> broken{false};
    Window window = 0;
    Atom property = 0, targets = 0, incr = 0, utf8 = 0;

    // Reuses the open connection unless it was marked broken. In that case the rest of it is
    // cleaned up first and a new window made, since the old one belonged to the old connection.
    bool connect()
    {
        if (display && !broken)
            return true;
        close();
        display = openX11Display(displayName, &broken);
        if (!display)
            return false;
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        // INCR chunks are announced by PropertyNotify alone, which has to be selected for.
        // SelectionNotify reaches the requestor without a mask.
        XSelectInput(display, window, PropertyChangeMask);
        property = XInternAtom(display, "QUILLMERE_SELECTION", False);
        targets = XInternAtom(display, "TARGETS", False);
        incr = XInternAtom(display, "INCR", False);
        utf8 = XInternAtom(display, "UTF8_STRING", False);
        return true;
    }

    void close()
    {
        if (display) {
            // A broken connection gets no further request from here; its window goes with it.
            if (window && !broken)
                XDestroyWindow(display, window);
            closeX11Display(display);
        }
        display = nullptr;
        window = 0;
        broken = false;
    }

    // Waits for an event of this window that `match` accepts, until the deadline.
    template <typename Match>
    bool waitFor(Clock::time_point deadline, XEvent &event, Match match)
    {
        // Events that match turns down are taken off the queue and dropped. convert() counts on
        // this: the PropertyNotify for the property's first value is swallowed while it waits for
        // SelectionNotify, and so is not taken for an INCR chunk later.
        for (;;) {
            while (XPending(display) > 0) {
                XNextEvent(display, &event);
                if (broken)
                    return false;
                if (match(event))
                    return true;
            }
            // Cut to whole milliseconds, so 0.7 ms left counts as expired. The poll comes only
            // after XPending() has sent the buffered requests and found nothing queued; otherwise
            // it could sleep while Xlib already holds the event.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || broken)
                return false;
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            if (poll(&fd, 1, int(left.count())) <= 0)
                return false;
        }
    }

    // The whole property, deleted after reading. type is its type atom.
    std::optional<QByteArray> takeProperty(Atom &type, int &format)
    {
        QByteArray out;
        long offset = 0;
        for (;;) {
            unsigned long items = 0, after = 0;
            unsigned char *data = nullptr;
            if (XGetWindowProperty(display, window, property, offset, 1 << 20, False, AnyPropertyType, &type,
                                   &format, &items, &after, &data) != Success)
                return std::nullopt;
            // Xlib hands over format 32 items as longs, 8 bytes each on 64-bit Linux, though they
            // are 4 bytes in the protocol.
            const int unit = format == 32 ? int(sizeof(long)) : format / 8;
            if (data) {
                out.append(reinterpret_cast<const char *>(data), qsizetype(items) * unit);
                XFree(data);
            }
            // The offset counts 4-byte units. One call asks for 1 << 20 of them, so a full round
            // of format 8 brings 4194304 items and moves the offset by 4194304 * 1 / 4 = 1048576.
            // A format 32 item is one unit.
            offset += long(items) * (format == 32 ? 1 : unit) / (format == 32 ? 1 : 4);
            if (after == 0 || items == 0)
                break;
        }
        // Deleted only after the last part, since all parts come from the same value. In an INCR
        // transfer the deletion also tells the owner to send the next chunk, hence the flush.
        XDeleteProperty(display, window, property);
        XFlush(display);
        return out;
    }

    ReadProgress *progress = nullptr;  // of the read under way

    // Asks the owner for the target; false when the read's gate is closed.
    bool request(Atom selection, Atom target)
    {
        // Held until the function returns, so ReadProgress::close() either comes first and stops
        // this request, or waits for its round trip.
        std::unique_lock<std::mutex> gate;
        if (progress) {
            gate = std::unique_lock(progress->lock);
            if (progress->closed)
                return false;
        }
        // Clears what an abandoned transfer may have left, so that it is not read as the answer to
        // this request.
        XDeleteProperty(display, window, property);
        XConvertSelection(display, selection, target, property, window, CurrentTime);
        // Passed on to the owner before the gate can close (and the selection change hands).
        if (progress)
            XSync(display, False);
        else
            XFlush(display);
        return true;
    }

    // One target's bytes; none on refusal, time-out or a transfer beyond `cap`.
    std::optional<QByteArray> convert(Atom selection, Atom target, Clock::time_point deadline, qsizetype cap,
                                      Atom *typeOut = nullptr, int *formatOut = nullptr)
    {
        if (!request(selection, target))
            return std::nullopt;
        XEvent event;
        // The target is compared too, which skips a late answer to an earlier request for a
        // different one.
        const bool notified = waitFor(deadline, event, [&](const XEvent &e) {
            return e.type == SelectionNotify && e.xselection.requestor == window && e.xselection.target == target;
        });
        // An owner that refuses the target answers with the property None.
        if (!notified || event.xselection.property == None)
            return std::nullopt;
        Atom type = 0;
        int format = 0;
        std::optional<QByteArray> bytes = takeProperty(type, format);
        if (!bytes)
            return std::nullopt;
        // With type INCR the property held no content yet. takeProperty() has already deleted it,
        // which is the owner's cue to start sending.
        if (type != incr) {
            if (typeOut)
                *typeOut = type;
            if (formatOut)
                *formatOut = format;
            if (bytes->size() > cap)
                return std::nullopt;
            return bytes;
        }
        // Incremental: every new value of the property is the next chunk; an empty one ends it.
        QByteArray whole;
        for (;;) {
            // The deletions in takeProperty() raise PropertyNotify as well, with state
            // PropertyDelete, so only new values are accepted.
            const bool next = waitFor(deadline, event, [&](const XEvent &e) {
                return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property
                       && e.xproperty.state == PropertyNewValue;
            });
            if (!next)
                return std::nullopt;
            std::optional<QByteArray> chunk = takeProperty(type, format);
            if (!chunk)
                return std::nullopt;
            if (chunk->isEmpty())
                break;
            whole.append(*chunk);
            // Checked after each chunk, so a long transfer is given up early: with a cap of 10
            // bytes, two chunks of 6 end it at 12.
            if (whole.size() > cap)
                return std::nullopt;
        }
        if (typeOut)
            *typeOut = type;
        if (formatOut)
            *formatOut = format;  // of the chunks
        return whole;
    }

    // The selection's atom when the display is reachable and someone owns the selection.
    std::optional<Atom> ownedSelection(const QString &selection)
    {
        if (!connect())
            return std::nullopt;
        const Atom atom = XInternAtom(display, selection.toLatin1().constData(), False);
        // Tells "nobody owns it" (none) from an owner that fails to answer, for which read()
        // returns a result with complete set to false.
        if (XGetSelectionOwner(display, atom) == None)
            return std::nullopt;
        return atom;
    }

    QString atomName(Atom atom)
    {
        char *name = XGetAtomName(display, atom);
        if (!name)
            return {};
        QString out = QString::fromLatin1(name);
        XFree(name);
        return out;
    }
};

// Opens nothing yet; the first read connects.
SelectionReader::SelectionReader(QString displayName) : m_impl(new Impl)
{
    m_impl->displayName = std::move(displayName);
}

SelectionReader::~SelectionReader()
{
    m_impl->close();
    delete m_impl;
}

namespace {

// The selection protocol's own targets: requests about the transfer, not content.
bool isProtocolTarget(const QString &name)
{
    // Some of these act on the owner: converting DELETE asks it to remove the content, so a copy
    // of every target must leave them out.
    static const QStringList protocol{QStringLiteral("TARGETS"),      QStringLiteral("MULTIPLE"),
                                      QStringLiteral("TIMESTAMP"),    QStringLiteral("SAVE_TARGETS"),
                                      QStringLiteral("DELETE"),       QStringLiteral("INSERT_SELECTION"),
                                      QStringLiteral("INSERT_PROPERTY")};
    return protocol.contains(name);
}

// What other programs read: the text and PNG, saved before the rest.
bool isReadFirst(const QString &name)
{
    return name == QLatin1String("UTF8_STRING") || name == QLatin1String("STRING") || name.startsWith(QLatin1String("text/"))
           || name == QLatin1String("image/png");
}

} // namespace

std::optional<SelectionData> SelectionReader::read(const QString &selection, std::chrono::milliseconds budget,
                                                   qsizetype maxBytes, qsizetype maxBytesPerTarget,
                                                   ReadProgress *progress)
{
    Impl &x = *m_impl;
    x.progress = progress;
    // The progress belongs to the caller and may be gone after this call. Clearing the pointer on
    // every return keeps a later readText() from locking it.
    const auto unset = qScopeGuard([&x] { x.progress = nullptr; });
    const std::optional<Atom> owned = x.ownedSelection(selection);
    if (!owned)
        return std::nullopt;
    const Atom selectionAtom = *owned;
    // One deadline for the whole read, so a slow target leaves less time for those after it.
    const auto deadline = Clock::now() + budget;
    SelectionData result;
    std::optional<QByteArray> list = x.convert(selectionAtom, x.targets, deadline, 4 * 1024 * 1024);
    if (!list) {
        result.complete = false;
        return result;
    }
    if (progress) {
        std::lock_guard guard(progress->lock);
        progress->listed = true;
    }
    // The list is an array of longs, as takeProperty() stores format 32 items: 24 bytes are 3
    // atoms where a long has 8 bytes.
    std::vector<Atom> offered(size_t(list->size()) / sizeof(long));
    for (size_t i = 0; i < offered.size(); ++i)
        offered[i] = Atom(reinterpret_cast<const long *>(list->constData())[i]);
    // Too many to name (a round trip each): the count and the text alone.
    if (offered.size() > size_t(maxTargets) + 8) {
        result.tooManyTargets = true;
        result.complete = false;
        result.offered = int(offered.size());
        // STRING is asked for only when UTF8_STRING is not offered or its conversion fails; the
        // first success ends the loop.
        for (const char *name : {"UTF8_STRING", "STRING"}) {
            const Atom text = XInternAtom(x.display, name, False);
            if (std::find(offered.begin(), offered.end(), text) == offered.end())
                continue;
            if (std::optional<QByteArray> bytes = x.convert(selectionAtom, text, deadline, maxBytesPerTarget)) {
                if (progress) {
                    // The copy for the watching thread is made before the bytes are moved into the
                    // result.
                    std::lock_guard guard(progress->lock);
                    progress->formats.emplace_back(QString::fromLatin1(name), *bytes);
                }
                result.formats.emplace_back(QString::fromLatin1(name), std::move(*bytes));
                break;
            }
        }
        return result;
    }
    std::vector<std::pair<Atom, QString>> named;
    for (Atom target : offered) {
        QString name = x.atomName(target);
        if (!name.isEmpty() && !isProtocolTarget(name))
            named.emplace_back(target, std::move(name));
    }
    // Stable, so both groups keep the owner's order: image/bmp, text/html, image/png becomes
    // text/html, image/png, image/bmp.
    std::stable_partition(named.begin(), named.end(), [](const auto &target) { return isReadFirst(target.second); });
    qsizetype used = 0;
    for (const auto &[target, name] : named) {
        ++result.offered;
        int format = 8;
        std::optional<QByteArray> bytes =
            x.convert(selectionAtom, target, deadline, std::min(maxBytes - used, maxBytesPerTarget), nullptr, &format);
        // Only byte data can be offered again as it was.
        if (bytes && format != 8)
            bytes.reset();
        if (!bytes) {
            result.complete = false;
            // A refusal or an oversized target concerns that target alone and the loop goes on.
            // Once the time or the connection is gone, the others would fail too.
            if (Clock::now() >= deadline || x.broken)
                break;
            continue;
        }
        used += bytes->size();
        if (progress) {
            std::lock_guard guard(progress->lock);
            progress->formats.emplace_back(name, *bytes);
        }
        result.formats.emplace_back(name, std::move(*bytes));
    }
    return result;
}

std::optional<QString> SelectionReader::readText(const QString &selection, std::chrono::milliseconds budget)
{
    Impl &x = *m_impl;
    const std::optional<Atom> owned = x.ownedSelection(selection);
    if (!owned)
        return std::nullopt;
    const Atom selectionAtom = *owned;
    const auto deadline = Clock::now() + budget;
    // Both attempts share the deadline, so an owner that lets the first one time out leaves no
    // time for the second. STRING is Latin-1 by the selection conventions, hence the different
    // decoding.
    if (std::optional<QByteArray> bytes = x.convert(selectionAtom, x.utf8, deadline, 16 * 1024 * 1024))
        return QString::fromUtf8(*bytes);
    if (std::optional<QByteArray> bytes = x.convert(selectionAtom, XA_STRING, deadline, 16 * 1024 * 1024))
        return QString::fromLatin1(*bytes);
    return std::nullopt;
}

} // namespace quillmere::x11
