/*
 * Holds the shared network manager and two process-wide time limits. The limits are only stored
 * here and not set on the manager, so the code that makes a request has to apply them.
 */
#include "platform/NetworkAccess.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>

#include <atomic>

namespace quillmere {

namespace {

// Atomic, so the limits can be read and changed from any thread, unlike the manager.
std::atomic<qint64> g_timeoutMs{60000};
std::atomic<qint64> g_deadlineMs{60000};

} // namespace

QNetworkAccessManager *sharedNetworkAccessManager()
{
    // Becomes null when the application object deletes its child, so a later call creates a new
    // manager instead of returning a dangling pointer.
    static QPointer<QNetworkAccessManager> instance;
    if (!instance) {
        QCoreApplication *app = QCoreApplication::instance();
        Q_ASSERT_X(app && QThread::currentThread() == app->thread(), "sharedNetworkAccessManager",
                   "the shared network manager lives on the main thread");
        instance = new QNetworkAccessManager(app);
        instance->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    }
    return instance;
}

std::chrono::milliseconds networkTransferTimeout()
{
    return std::chrono::milliseconds(g_timeoutMs.load());
}

std::chrono::milliseconds setNetworkTransferTimeout(std::chrono::milliseconds timeout)
{
    // exchange stores the new value and returns the old one in a single step, ready for restoring
    // it later.
    return std::chrono::milliseconds(g_timeoutMs.exchange(timeout.count()));
}

std::chrono::milliseconds requestDeadline()
{
    return std::chrono::milliseconds(g_deadlineMs.load());
}

std::chrono::milliseconds setRequestDeadline(std::chrono::milliseconds deadline)
{
    return std::chrono::milliseconds(g_deadlineMs.exchange(deadline.count()));
}

} // namespace quillmere
