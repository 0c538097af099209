/*
 * Opens the connection to the sound server and turns the library's asynchronous calls into
 * blocking ones. The constructor waits for the context to become ready or fail, and later queries
 * go through run(), which waits until the operation ends or the shared deadline passes. Callbacks
 * on the loop's thread signal the waiters, which sleep with the loop's lock released.
 */
#include "platform/x11/PulseServerConnection.h"

namespace quillmere::pulse {

QString serverUnavailable() { return QStringLiteral("The sound server is not available"); }
QString serverSilent() { return QStringLiteral("The sound server does not answer"); }
QString noInputDevice() { return QStringLiteral("No audio input device is available"); }
QString serverGone() { return QStringLiteral("The sound server went away"); }

ServerConnection::ServerConnection()
{
    startClock();
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop)
        return;
    pa_threaded_mainloop_set_name(m_loop, "audio capture");
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Quillmere");
    if (!m_context)
        return;
    pa_context_set_state_callback(
        m_context,
        [](pa_context *context, void *self) {
            auto *connection = static_cast<ServerConnection *>(self);
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && connection->m_lost)
                connection->m_lost();
            wake(self);
        },
        this);
    if (pa_threaded_mainloop_start(m_loop) < 0)
        return;
    // Tells the destructor that there is a thread to stop; a constructor that returned earlier
    // leaves only objects to free.
    m_running = true;
    pa_threaded_mainloop_lock(m_loop);
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        // False only when the deadline passes first: a context that fails in time counts as
        // answered, so problem() then reports an unavailable server, not a silent one.
        m_answered = waitFor([this] {
            const pa_context_state_t state = pa_context_get_state(m_context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        m_ready = pa_context_get_state(m_context) == PA_CONTEXT_READY;
    }
    pa_threaded_mainloop_unlock(m_loop);
}

ServerConnection::~ServerConnection()
{
    if (m_running) {
        pa_threaded_mainloop_lock(m_loop);
        // Cleared first, so that the disconnect's own state change does not reach m_lost as a
        // loss.
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_threaded_mainloop_unlock(m_loop);
        // Stopping joins the loop's thread, which needs the lock to finish, so the lock is
        // released before this.
        pa_threaded_mainloop_stop(m_loop);
    }
    if (m_context)
        pa_context_unref(m_context);
    if (m_loop)
        pa_threaded_mainloop_free(m_loop);
}

void ServerConnection::run(pa_operation *operation)
{
    if (!operation)
        return;
    pa_operation_set_state_callback(operation, [](pa_operation *, void *self) { wake(self); }, this);
    const bool done = waitFor([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    // The queries pass answers on their own stack as callback data, so no callback may come after
    // the return.
    if (!done)
        pa_operation_cancel(operation);
    pa_operation_unref(operation);
}

void ServerConnection::roundTrip()
{
    run(pa_context_get_server_info(m_context, [](pa_context *, const pa_server_info *, void *self) { wake(self); },
                                   this));
}

} // namespace quillmere::pulse
