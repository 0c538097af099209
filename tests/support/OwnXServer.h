#pragma once
// An X server of a test's own (optionally with a window manager), so that what the test does
// to focus, keyboard and selections reaches no other test; and a selection owner on a thread
// of its own that offers given targets, as another application's clipboard would.
#include "platform/x11/X11Desktop.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

// Last: Xlib's macros must not reach the Qt headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <utility>
#include <vector>

// Tests that need the suite's X server skip without it.
#define REQUIRE_DISPLAY()                                                                          \
    if (qEnvironmentVariableIsEmpty("QUILLMERE_TEST_DISPLAY"))                                     \
    GTEST_SKIP() << "QUILLMERE_TEST_DISPLAY is not set (run through scripts/test)"

namespace quillmere::test {

// On a fixed display number, so it can come back there.
class OwnServer {
public:
    explicit OwnServer(int number) : m_number(number) {}
    ~OwnServer() { stop(); }
    bool start()
    {
        m_process.setProgram("Xvfb");
        m_process.setArguments({display(), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted()) {
            ADD_FAILURE() << "Xvfb did not start: " << m_process.errorString().toStdString();
            return false;
        }
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000) {
            if (x11InputAccessAvailable(display()))
                return true;
            QThread::msleep(20);
        }
        ADD_FAILURE() << "Xvfb on " << display().toStdString() << " did not come up";
        return false;
    }
    // openbox on the server; true once it manages the screen (_NET_SUPPORTING_WM_CHECK is set).
    bool startWindowManager()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display());
        m_windowManager.setProcessEnvironment(env);
        m_windowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_windowManager.start("openbox", {"--sm-disable"});
        if (!m_windowManager.waitForStarted())
            return false;
        Display *d = XOpenDisplay(display().toLocal8Bit().constData());
        if (!d)
            return false;
        const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
        bool managed = false;
        QElapsedTimer clock;
        clock.start();
        while (!managed && clock.elapsed() < 10000) {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char *data = nullptr;
            if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &items,
                                   &after, &data) == Success && items == 1)
                managed = true;
            if (data)
                XFree(data);
            if (!managed)
                QThread::msleep(20);
        }
        XCloseDisplay(d);
        return managed;
    }
    void stop()
    {
        for (QProcess *process : {&m_windowManager, &m_process}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                process->waitForFinished(5000);
            }
        }
    }
    QString display() const { return QStringLiteral(":%1").arg(m_number); }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display());
        return env;
    }
    // Runs a program on the server to its end; true when it exited 0.
    bool run(const QString &program, const QStringList &args, QString *out = nullptr) const
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(program, args);
        const bool ok = process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
                        && process.exitCode() == 0;
        if (out)
            *out = QString::fromUtf8(process.readAllStandardOutput());
        return ok;
    }

private:
    int m_number;
    QProcess m_process;
    QProcess m_windowManager;
};

// Owns a selection and answers requests for the targets it was given (each served with its
// own name as the type, in 8-bit items; TARGETS lists them). With incrChunk, a target larger
// than that goes incrementally (INCR), in chunks of that size, each written once the requestor
// has deleted the one before. Ends when destroyed or when another client takes the selection,
// unless it is one that holds on to it.
class SelectionOwner {
public:
    enum class Habit {
        plain,
        handsOnWhenAsked,  // at the first request for data, another window of its takes the selection
        retakesWhenLost,   // takes the selection back each time another client takes it
        silentOnTimestamp, // never answers a request for TIMESTAMP
    };
    SelectionOwner(const QString &display, const char *selection, std::vector<std::pair<QByteArray, QByteArray>> targets,
                   qsizetype incrChunk)
        : SelectionOwner(display, selection, std::move(targets), Habit::plain, incrChunk)
    {
    }
    SelectionOwner(const QString &display, const char *selection, std::vector<std::pair<QByteArray, QByteArray>> targets,
                   Habit habit = Habit::plain, qsizetype incrChunk = 0)
        : m_incrChunk(incrChunk), m_habit(habit)
    {
        m_display = XOpenDisplay(display.toLocal8Bit().constData());
        if (!m_display)
            return;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        m_selection = XInternAtom(m_display, selection, False);
        m_targets = XInternAtom(m_display, "TARGETS", False);
        m_incr = XInternAtom(m_display, "INCR", False);
        m_timestamp = XInternAtom(m_display, "TIMESTAMP", False);
        for (auto &[name, data] : targets)
            m_offered.emplace(XInternAtom(m_display, name.constData(), False), std::move(data));
        // A timestamp of the server's, taken from a property change (a selection set at
        // CurrentTime cannot be told apart by the readers that check times).
        XSelectInput(m_display, m_window, PropertyChangeMask);
        take(m_window);
        m_owned = XGetSelectionOwner(m_display, m_selection) == m_window;
        m_thread = std::thread([this] { serve(); });
    }
    ~SelectionOwner()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_display)
            XCloseDisplay(m_display);
    }
    bool owns() const { return m_owned; }
    Window window() const { return m_window; }
    // How many requests for TIMESTAMP it had.
    int timestampRequests() const { return m_timestampRequests; }
    // How often it took the selection after the first time.
    int takes() const { return m_takes; }

private:
    // Takes the selection for the window at a time of the server's now.
    void take(Window window)
    {
        XChangeProperty(m_display, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace, nullptr, 0);
        XEvent event;
        XWindowEvent(m_display, window, PropertyChangeMask, &event);
        XSetSelectionOwner(m_display, m_selection, window, event.xproperty.time);
        XSync(m_display, False);
    }
    void serve()
    {
        while (!m_stop && m_owned) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type == SelectionClear && m_habit == Habit::retakesWhenLost) {
                    take(m_window);
                    ++m_takes;
                } else if (event.type == SelectionClear) {
                    m_owned = false;
                } else if (event.type == SelectionRequest && event.xselectionrequest.target == m_timestamp
                           && m_habit == Habit::silentOnTimestamp) {
                    ++m_timestampRequests;
                } else if (event.type == SelectionRequest) {
                    answer(event.xselectionrequest);
                } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
                    nextChunk(event.xproperty.window, event.xproperty.atom);
                }
            }
            XFlush(m_display);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void answer(const XSelectionRequestEvent &request)
    {
        XEvent notify = {};
        notify.xselection.type = SelectionNotify;
        notify.xselection.requestor = request.requestor;
        notify.xselection.selection = request.selection;
        notify.xselection.target = request.target;
        notify.xselection.time = request.time;
        notify.xselection.property = request.property == None ? request.target : request.property;
        if (request.target == m_targets) {
            std::vector<Atom> offered{m_targets};
            for (const auto &[atom, data] : m_offered)
                offered.push_back(atom);
            XChangeProperty(m_display, request.requestor, notify.xselection.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char *>(offered.data()), int(offered.size()));
        } else if (auto it = m_offered.find(request.target); it != m_offered.end()) {
            if (m_habit == Habit::handsOnWhenAsked && m_takes == 0) {
                // As a clipboard manager taking over from a program that exits.
                const Window next = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
                XSelectInput(m_display, next, PropertyChangeMask);
                take(next);
                m_window = next;
                ++m_takes;
            }
            const QByteArray &data = it->second;
            // A new request on the same property ends an unfinished transfer there.
            const auto key = std::make_pair(request.requestor, notify.xselection.property);
            m_transfers.erase(key);
            if (m_incrChunk > 0 && data.size() > m_incrChunk) {
                XSelectInput(m_display, request.requestor, PropertyChangeMask);
                long size = long(data.size());
                XChangeProperty(m_display, request.requestor, key.second, m_incr, 32, PropModeReplace,
                                reinterpret_cast<unsigned char *>(&size), 1);
                m_transfers[key] = Transfer{request.target, &data, 0};
            } else {
                XChangeProperty(m_display, request.requestor, key.second, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char *>(data.constData()), int(data.size()));
            }
        } else {
            notify.xselection.property = None;
        }
        XSendEvent(m_display, request.requestor, False, 0, &notify);
    }

    // The requestor deleted the property: the next chunk goes in, an empty one after the last.
    void nextChunk(Window requestor, Atom property)
    {
        const auto it = m_transfers.find({requestor, property});
        if (it == m_transfers.end())
            return;
        Transfer &t = it->second;
        const qsizetype n = std::min(m_incrChunk, t.data->size() - t.sent);
        XChangeProperty(m_display, requestor, property, t.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(t.data->constData() + t.sent), int(n));
        t.sent += n;
        if (n == 0)
            m_transfers.erase(it);
    }

    struct Transfer {
        Atom target;
        const QByteArray *data;
        qsizetype sent;
    };
    qsizetype m_incrChunk;
    Display *m_display = nullptr;
    Window m_window = 0;
    Atom m_selection = 0, m_targets = 0, m_incr = 0, m_timestamp = 0;
    std::atomic<int> m_timestampRequests{0};
    std::map<Atom, QByteArray> m_offered;
    std::map<std::pair<Window, Atom>, Transfer> m_transfers;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_owned{false};
    Habit m_habit;
    std::atomic<int> m_takes{0};
    std::thread m_thread;
};

} // namespace quillmere::test
