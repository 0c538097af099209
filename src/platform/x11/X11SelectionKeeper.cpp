#include "platform/x11/X11SelectionKeeper.h"

#include "platform/x11/X11Clipboard.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11SelectionReader.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quillmere::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// Formats above this go out in INCR steps of this size.
constexpr size_t incrChunk = 256 * 1024;
// How long copying the content from the owner may take.
constexpr std::chrono::seconds copyBudget{10};
// How long the owner's answer to TIMESTAMP is awaited.
constexpr std::chrono::seconds timestampBudget{1};
// The environment variable that carries the text of a paste not read yet.
constexpr const char *unreadTextVariable = "QUILLMERE_KEEP_UNREAD_TEXT";

struct Free {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, Free>;

xcb_atom_t atom(xcb_connection_t *connection, const QByteArray &name)
{
    return x11::atom(connection, name.constData());
}

// An INCR transfer under way: the data, how much went, the requestor's property.
struct Transfer {
    QByteArray data;
    xcb_atom_t type = XCB_ATOM_NONE;
    qsizetype sent = 0;
};

class Keeper {
public:
    bool connect()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_connection))
            return false;
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_window = xcb_generate_id(m_connection);
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        m_targets = atom(m_connection, "TARGETS");
        m_timestamp = atom(m_connection, "TIMESTAMP");
        m_multiple = atom(m_connection, "MULTIPLE");
        m_incr = atom(m_connection, "INCR");
        m_text = atom(m_connection, "TEXT");
        m_utf8 = atom(m_connection, "UTF8_STRING");
        m_property = atom(m_connection, "QUILLMERE_KEEP");
        m_plain = atom(m_connection, "text/plain");
        m_plainUtf8 = atom(m_connection, "text/plain;charset=utf-8");
        m_unreadText = qgetenv(unreadTextVariable);
        xcb_flush(m_connection);
        return true;
    }
    ~Keeper()
    {
        if (m_connection)
            xcb_disconnect(m_connection);
    }

    // Copies the content of `owner` and takes the selection over: false when the owner
    // changed meanwhile, had nothing, or the server refused (a newer owner came first).
    bool take(const QString &selection, xcb_window_t owner)
    {
        m_selection = atom(m_connection, selection.toLatin1());
        // The server's time before anything else: any client that takes the selection from now
        // on has a later one, and the server refuses a take-over at this time after it.
        const std::optional<xcb_timestamp_t> start = serverTime();
        if (!start || x11::selectionOwner(m_connection, m_selection) != owner)
            return false;
        // The owner's own time of taking the selection: set with it, the take-over succeeds only
        // while nobody took the selection after it (the server keeps the latest time). One tick
        // later, or the owner takes the news of losing it for an old one and goes on believing
        // it owns the selection. An owner that does not tell (or not at once) gets the start's.
        const std::optional<xcb_timestamp_t> since = ownersTime();
        const xcb_timestamp_t at = since && *since != XCB_CURRENT_TIME && *since < *start ? *since + 1 : *start;
        SelectionReader reader;
        const std::optional<SelectionData> data =
            reader.read(selection, copyBudget, X11Clipboard::maxSavedBytes, X11Clipboard::maxSavedBytesPerFormat);
        if (!data || data->formats.empty())
            return false;
        for (const auto &[target, bytes] : data->formats)
            m_content.emplace(atom(m_connection, target.toUtf8()), bytes);
        if (m_content.count(m_utf8) && !m_content.count(m_text))
            m_textAsUtf8 = true;
        // New content of the same owner since the copy (its next paste, in the same tick of its
        // clock) is not ours to take.
        if (const auto copied = m_content.find(m_utf8); copied != m_content.end()) {
            const std::optional<QString> now = reader.readText(selection, copyBudget);
            if (!now || now->toUtf8() != copied->second)
                return false;
        }
        if (x11::selectionOwner(m_connection, m_selection) != owner)
            return false;
        m_ownedSince = at;
        xcb_set_selection_owner(m_connection, m_window, m_selection, at);
        if (x11::selectionOwner(m_connection, m_selection) != m_window)
            return false;
        // The server's time of the take-over, which the news of it carries.
        m_tookAt = serverTime().value_or(at);
        return true;
    }

    // Serves until another client owns the selection or the connection ends.
    void serve()
    {
        for (;;) {
            Reply<xcb_generic_event_t> event(xcb_wait_for_event(m_connection));
            if (!event)
                return;
            switch (event->response_type & 0x7f) {
            case XCB_SELECTION_CLEAR:
                // Only the server's own (not one a client sent, which has the send_event bit).
                if (!(event->response_type & 0x80)
                    && reinterpret_cast<xcb_selection_clear_event_t *>(event.get())->selection == m_selection)
                    return;
                break;
            case XCB_SELECTION_REQUEST:
                answer(*reinterpret_cast<xcb_selection_request_event_t *>(event.get()));
                break;
            case XCB_PROPERTY_NOTIFY:
                onProperty(*reinterpret_cast<xcb_property_notify_event_t *>(event.get()));
                break;
            default: break;
            }
            xcb_flush(m_connection);
        }
    }

private:
    // The next event of the kind, within the budget.
    Reply<xcb_generic_event_t> nextEvent(uint8_t kind, std::chrono::milliseconds budget = copyBudget)
    {
        const auto deadline = Clock::now() + budget;
        while (Clock::now() < deadline) {
            Reply<xcb_generic_event_t> event(xcb_poll_for_event(m_connection));
            if (!event) {
                if (xcb_connection_has_error(m_connection))
                    return nullptr;
                pollfd fd{xcb_get_file_descriptor(m_connection), POLLIN, 0};
                poll(&fd, 1, 50);
                continue;
            }
            if ((event->response_type & 0x7f) == kind)
                return event;
        }
        return nullptr;
    }

    // The server's time now, from a change of a property of our window.
    std::optional<xcb_timestamp_t> serverTime()
    {
        xcb_change_property(m_connection, XCB_PROP_MODE_APPEND, m_window, m_property, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(m_connection);
        Reply<xcb_generic_event_t> event = nextEvent(XCB_PROPERTY_NOTIFY);
        if (!event)
            return std::nullopt;
        return reinterpret_cast<xcb_property_notify_event_t *>(event.get())->time;
    }

    std::optional<xcb_timestamp_t> ownersTime()
    {
        xcb_convert_selection(m_connection, m_window, m_selection, m_timestamp, m_property, XCB_CURRENT_TIME);
        xcb_flush(m_connection);
        Reply<xcb_generic_event_t> event = nextEvent(XCB_SELECTION_NOTIFY, timestampBudget);
        if (!event)
            return std::nullopt;
        auto *notify = reinterpret_cast<xcb_selection_notify_event_t *>(event.get());
        if (notify->property == XCB_NONE)
            return std::nullopt;
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 1, m_window, m_property, XCB_ATOM_ANY, 0, 1), nullptr));
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
            return std::nullopt;
        return *static_cast<const uint32_t *>(xcb_get_property_value(reply.get()));
    }

    void answer(const xcb_selection_request_event_t &request)
    {
        xcb_selection_notify_event_t notify = xcbSelectionAnswer(request);
        // The paste window's late answer to the keystroke, stamped with the last event it had
        // processed (at the latest the news of this keeper's take-over).
        const bool earlier = !m_unreadText.isEmpty() && request.time != XCB_CURRENT_TIME
                             && request.time <= m_tookAt && fromFocusedClient(request.requestor);
        if (request.selection != m_selection) {
            notify.property = XCB_NONE;
        } else if (earlier) {
            answerUnread(request, notify.property);
            if (request.target != m_targets && !isText(request.target))
                notify.property = XCB_NONE;
        } else if (request.target == m_targets) {
            std::vector<xcb_atom_t> offered{m_targets, m_timestamp};
            for (const auto &[target, bytes] : m_content)
                offered.push_back(target);
            if (m_textAsUtf8)
                offered.push_back(m_text);
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, notify.property,
                                XCB_ATOM_ATOM, 32, uint32_t(offered.size()), offered.data());
        } else if (request.target == m_timestamp) {
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, notify.property,
                                XCB_ATOM_INTEGER, 32, 1, &m_ownedSince);
        } else {
            const bool asText = request.target == m_text && m_textAsUtf8;
            const auto found = m_content.find(asText ? m_utf8 : request.target);
            if (found == m_content.end() || request.target == m_multiple)
                notify.property = XCB_NONE;
            else
                send(request.requestor, notify.property, asText ? m_utf8 : request.target, found->second);
        }
        xcb_send_event(m_connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char *>(&notify));
    }

    bool fromFocusedClient(xcb_window_t requestor)
    {
        Reply<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
        if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT)
            return false;
        const uint32_t mask = xcb_get_setup(m_connection)->resource_id_mask;
        return (focus->focus & ~mask) == (requestor & ~mask);
    }

    bool isText(xcb_atom_t target) const
    {
        return target == m_utf8 || target == m_text || target == XCB_ATOM_STRING || target == m_plain
               || target == m_plainUtf8;
    }

    // The unread paste's text (or the list of its text targets) for a request from before.
    void answerUnread(const xcb_selection_request_event_t &request, xcb_atom_t property)
    {
        if (request.target == m_targets) {
            const xcb_atom_t offered[] = {m_targets, m_utf8, XCB_ATOM_STRING, m_text, m_plain, m_plainUtf8};
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                uint32_t(std::size(offered)), offered);
        } else if (isText(request.target)) {
            send(request.requestor, property, request.target == XCB_ATOM_STRING ? xcb_atom_t(XCB_ATOM_STRING) : m_utf8,
                 m_unreadText);
        }
    }

    void send(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, const QByteArray &bytes)
    {
        if (size_t(bytes.size()) <= incrChunk) {
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                                uint32_t(bytes.size()), bytes.constData());
            return;
        }
        // INCR: the size first; each chunk once the requestor deleted the one before.
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(m_connection, requestor, XCB_CW_EVENT_MASK, &mask);
        const uint32_t size = uint32_t(bytes.size());
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, requestor, property, m_incr, 32, 1, &size);
        m_transfers[{requestor, property}] = Transfer{bytes, type, 0};
    }

    void onProperty(const xcb_property_notify_event_t &event)
    {
        if (event.window == m_window && event.atom == m_property)
            return;
        if (event.state != XCB_PROPERTY_DELETE)
            return;
        const auto found = m_transfers.find({event.window, event.atom});
        if (found == m_transfers.end())
            return;
        Transfer &transfer = found->second;
        const qsizetype length = std::min<qsizetype>(qsizetype(incrChunk), transfer.data.size() - transfer.sent);
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, event.window, event.atom, transfer.type, 8,
                            uint32_t(length), transfer.data.constData() + transfer.sent);
        transfer.sent += length;
        if (length == 0)
            m_transfers.erase(found);  // the empty chunk ends it
    }

    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_window = XCB_NONE;
    xcb_atom_t m_selection = XCB_ATOM_NONE, m_targets = XCB_ATOM_NONE, m_timestamp = XCB_ATOM_NONE,
               m_multiple = XCB_ATOM_NONE, m_incr = XCB_ATOM_NONE, m_text = XCB_ATOM_NONE, m_utf8 = XCB_ATOM_NONE,
               m_property = XCB_ATOM_NONE, m_plain = XCB_ATOM_NONE, m_plainUtf8 = XCB_ATOM_NONE;
    uint32_t m_ownedSince = XCB_CURRENT_TIME;
    xcb_timestamp_t m_tookAt = XCB_CURRENT_TIME;
    QByteArray m_unreadText;
    bool m_textAsUtf8 = false;
    std::map<xcb_atom_t, QByteArray> m_content;
    std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> m_transfers;
};

} // namespace

int keepSelection(const QString &selection, unsigned long owner)
{
    // Descriptors the application left open (a lock among them) are not this process's.
    for (int fd = 3; fd < 1024; ++fd)
        ::close(fd);
    Keeper keeper;
    if (!keeper.connect() || !keeper.take(selection, xcb_window_t(owner)))
        return 0;
    keeper.serve();
    return 0;
}

namespace {
QString &keeperProgram()
{
    static QString program;
    return program;
}
std::vector<qint64> &keeperIds()
{
    static std::vector<qint64> ids;
    return ids;
}
} // namespace

void setSelectionKeeperProgram(const QString &program)
{
    keeperProgram() = program;
}

bool startSelectionKeeper(const QString &selection, unsigned long owner, const QString &unreadText)
{
    if (keeperProgram().isEmpty())
        return false;
    QProcess keeper;
    // In its environment (which only this user can read), not on its command line.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QString::fromLatin1(unreadTextVariable));
    if (!unreadText.isEmpty())
        environment.insert(QString::fromLatin1(unreadTextVariable), unreadText);
    keeper.setProcessEnvironment(environment);
    keeper.setProgram(keeperProgram());
    keeper.setArguments({QString::fromLatin1(keepSelectionArgument), selection, QString::number(owner)});
    keeper.setStandardInputFile(QProcess::nullDevice());
    keeper.setStandardOutputFile(QProcess::nullDevice());
    keeper.setStandardErrorFile(QProcess::nullDevice());
    qint64 id = 0;
    if (!keeper.startDetached(&id))
        return false;
    keeperIds().push_back(id);
    return true;
}

std::vector<qint64> startedSelectionKeepers()
{
    return keeperIds();
}

bool runSelectionKeeperIfAsked(int argc, char **argv, int *exitCode)
{
    if (argc != 4 || std::strcmp(argv[1], keepSelectionArgument) != 0)
        return false;
    *exitCode = keepSelection(QString::fromLatin1(argv[2]), std::strtoul(argv[3], nullptr, 10));
    return true;
}

} // namespace quillmere::x11
