#pragma once
// A connection to the sound server (PulseAudio, or PipeWire's server for its clients) with a
// main loop on a thread of its own, and the wait for its answers: every wait of a connection
// shares one deadline, so a server that does not answer (one stopped with SIGSTOP accepts the
// connection and says nothing) holds a caller at most answerTimeout. No server is ever
// started by us.
#include "platform/AudioInput.h"

#include <pulse/pulseaudio.h>

#include <QString>

#include <functional>

namespace quillmere::pulse {

// How long a start, a stop or a query waits in all for a server that does not answer.
constexpr pa_usec_t answerTimeout = 5 * PA_USEC_PER_SEC;

QString serverUnavailable();
QString serverSilent();
QString noInputDevice();
QString serverGone();

// The loop's lock (Locked) guards the context and everything its callbacks touch; the
// callbacks run on the loop's thread with the lock held. ready() says whether the connection
// came up. Every wait shares one deadline, answerTimeout from the construction or the last
// startClock().
class ServerConnection {
public:
    ServerConnection();
    ~ServerConnection();
    ServerConnection(const ServerConnection &) = delete;
    ServerConnection &operator=(const ServerConnection &) = delete;

    bool ready() const { return m_ready; }
    // Why the connection did not come up: no server, or one that did not answer in time.
    QString problem() const { return m_answered ? serverUnavailable() : serverSilent(); }
    DefaultInputState unavailableState() const
    {
        return m_answered ? DefaultInputState::noServer : DefaultInputState::notAnswering;
    }
    // Called on the loop's thread (lock held) when the connection is lost; set and cleared
    // under the lock.
    std::function<void()> m_lost;
    // The waits from now on share a fresh deadline.
    void startClock() { pa_timeval_add(pa_gettimeofday(&m_deadline), answerTimeout); }
    pa_threaded_mainloop *loop() const { return m_loop; }
    pa_context *context() const { return m_context; }
    // Whether the server is still there (lock held).
    bool connected() const { return pa_context_get_state(m_context) == PA_CONTEXT_READY; }

    // Wakes every waiter; called by the library's callbacks with the connection as their data.
    static void wake(void *connection)
    {
        pa_threaded_mainloop_signal(static_cast<ServerConnection *>(connection)->m_loop, 0);
    }

    // Waits (lock held) until done() holds or the deadline has passed; done().
    template <typename Done>
    bool waitFor(Done done)
    {
        struct Deadline {
            pa_threaded_mainloop *loop;
            bool passed = false;
        } deadline{m_loop};
        pa_mainloop_api *api = pa_threaded_mainloop_get_api(m_loop);
        pa_time_event *timer = api->time_new(
            api, &m_deadline,
            [](pa_mainloop_api *, pa_time_event *, const timeval *, void *data) {
                auto *d = static_cast<Deadline *>(data);
                d->passed = true;
                pa_threaded_mainloop_signal(d->loop, 0);
            },
            &deadline);
        while (!done() && !deadline.passed)
            pa_threaded_mainloop_wait(m_loop);
        api->time_free(timer);
        return done();
    }

    // Runs the operation to its end, or cancels it when the server does not answer (its
    // callback is not called after that). Lock held.
    void run(pa_operation *operation);
    // Asks the server for nothing much and waits for its answer (lock held).
    void roundTrip();

private:
    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    timeval m_deadline{};
    bool m_running = false;
    bool m_ready = false;
    bool m_answered = true;  // the connection came up or failed before the deadline
};

class Locked {
public:
    explicit Locked(const ServerConnection &server) : m_loop(server.loop()) { pa_threaded_mainloop_lock(m_loop); }
    ~Locked() { pa_threaded_mainloop_unlock(m_loop); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    pa_threaded_mainloop *m_loop;
};

} // namespace quillmere::pulse
