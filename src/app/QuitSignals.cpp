#include "app/QuitSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillmere {

namespace {

// The handler's end of the pair; the main loop reads the other.
int g_signalWrite = -1;

void onSignal(int)
{
    const char byte = 1;
    // Only async-signal-safe calls here; a full pipe already carries a pending quit.
    [[maybe_unused]] const ssize_t n = ::write(g_signalWrite, &byte, 1);
}

} // namespace

void quitOnTerminationSignals()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0)
        return;
    g_signalWrite = pair[1];
    auto *notifier = new QSocketNotifier(pair[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [fd = pair[0]] {
        char bytes[16];
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
        QCoreApplication::exit(0);
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

} // namespace quillmere
