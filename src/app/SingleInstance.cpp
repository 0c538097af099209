#include "app/SingleInstance.h"

#include "platform/Log.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>

#include <xcb/xcb.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString key(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

// What a lock file written by a run holds: its pid on the first line.
qint64 pidIn(const QString &contents)
{
    bool ok = false;
    const qint64 pid = contents.section(QLatin1Char('\n'), 0, 0).trimmed().toLongLong(&ok);
    return ok && pid > 0 ? pid : 0;
}

QString readAll(int fd)
{
    QByteArray bytes;
    char buffer[512];
    for (off_t at = 0; bytes.size() < 4096;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n <= 0)
            break;
        bytes.append(buffer, n);
        at += n;
    }
    return QString::fromUtf8(bytes);
}

// A process that has not ended (a zombie has).
bool alive(qint64 pid)
{
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    const QByteArray line = stat.open(QIODevice::ReadOnly) ? stat.readLine() : QByteArray();
    const qsizetype end = line.lastIndexOf(") ");
    return end < 0 || line.mid(end + 2, 1) != "Z";
}

template <typename Reply> struct Freed {
    Reply *reply;
    ~Freed() { std::free(reply); }
    Reply *operator->() const { return reply; }
    explicit operator bool() const { return reply != nullptr; }
};
template <typename Reply> Freed<Reply> freed(Reply *reply)
{
    return Freed<Reply>{reply};
}

} // namespace

// The display's selection on a connection of this run's own. Its window carries the run's pid
// (_NET_WM_PID) for a second start to name.
struct SingleInstance::Selection {
    xcb_connection_t *connection = nullptr;
    xcb_window_t window = XCB_NONE;
    xcb_atom_t atom = XCB_NONE;
    xcb_atom_t pidAtom = XCB_NONE;
    std::unique_ptr<QSocketNotifier> events;
    QString problem;

    ~Selection()
    {
        events.reset();
        if (connection)
            xcb_disconnect(connection);
    }

    xcb_atom_t intern(const QByteArray &name)
    {
        const auto reply = freed(
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.constData()), nullptr));
        return reply ? reply->atom : XCB_NONE;
    }

    qint64 pidOf(xcb_window_t owner)
    {
        const auto reply = freed(xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, owner, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.reply) != 4)
            return 0;
        return *static_cast<const uint32_t *>(xcb_get_property_value(reply.reply));
    }

    xcb_window_t owner()
    {
        const auto reply =
            freed(xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom), nullptr));
        return reply ? reply->owner : XCB_NONE;
    }

    enum class Taken { Owned, OwnedByOther, Failed };
    // nameStem: the selection's name without the screen; the name taken in *name.
    Taken take(const QByteArray &display, const QString &nameStem, QString *name, qint64 *otherPid)
    {
        int screenNumber = 0;
        connection = xcb_connect(display.isEmpty() ? nullptr : display.constData(), &screenNumber);
        if (xcb_connection_has_error(connection)) {
            problem = QStringLiteral("the display could not be reached");
            return Taken::Failed;
        }
        ::fcntl(xcb_get_file_descriptor(connection), F_SETFD, FD_CLOEXEC);
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
        for (int i = 0; i < screenNumber && screens.rem; ++i)
            xcb_screen_next(&screens);
        if (!screens.rem) {
            problem = QStringLiteral("the display has no screen %1").arg(screenNumber);
            return Taken::Failed;
        }
        *name = nameStem.arg(screenNumber);
        atom = intern(name->toLatin1());
        pidAtom = intern(QByteArrayLiteral("_NET_WM_PID"));
        if (atom == XCB_NONE || pidAtom == XCB_NONE) {
            problem = QStringLiteral("the display did not answer");
            return Taken::Failed;
        }

        window = xcb_generate_id(connection);
        const uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screens.data->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        const uint32_t pid = uint32_t(QCoreApplication::applicationPid());
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, pidAtom, XCB_ATOM_CARDINAL, 32, 1, &pid);
        xcb_flush(connection);
        // The server's time of that change: a selection taken at CurrentTime would not be
        // ordered against another client's.
        xcb_timestamp_t time = XCB_CURRENT_TIME;
        while (time == XCB_CURRENT_TIME) {
            xcb_generic_event_t *event = xcb_wait_for_event(connection);
            if (!event) {
                problem = QStringLiteral("the display closed the connection");
                return Taken::Failed;
            }
            if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY)
                time = reinterpret_cast<xcb_property_notify_event_t *>(event)->time;
            std::free(event);
        }

        // Looked at and taken with the server grabbed: two starts at once cannot both find it free.
        xcb_grab_server(connection);
        xcb_window_t current = owner();
        if (current == XCB_NONE) {
            xcb_set_selection_owner(connection, window, atom, time);
            current = owner();
        }
        if (current != window)
            *otherPid = pidOf(current);
        xcb_ungrab_server(connection);
        xcb_flush(connection);
        if (xcb_connection_has_error(connection)) {
            problem = QStringLiteral("the display closed the connection");
            return Taken::Failed;
        }
        if (current != window)
            return Taken::OwnedByOther;

        events = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
        QObject::connect(events.get(), &QSocketNotifier::activated, events.get(), [this] { serve(); });
        return Taken::Owned;
    }

    // Asked for the selection's content: there is none to give.
    void serve()
    {
        while (xcb_generic_event_t *event = xcb_poll_for_event(connection)) {
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_SELECTION_REQUEST) {
                const auto *request = reinterpret_cast<xcb_selection_request_event_t *>(event);
                xcb_selection_notify_event_t refusal{};
                refusal.response_type = XCB_SELECTION_NOTIFY;
                refusal.time = request->time;
                refusal.requestor = request->requestor;
                refusal.selection = request->selection;
                refusal.target = request->target;
                refusal.property = XCB_NONE;
                xcb_send_event(connection, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                               reinterpret_cast<const char *>(&refusal));
            } else if (type == XCB_SELECTION_CLEAR) {
                logLine(QStringLiteral("Another client took the display's selection against a second run"));
            }
            std::free(event);
        }
        xcb_flush(connection);
        if (xcb_connection_has_error(connection))
            events.reset();
    }
};

QString SingleInstance::displayIdentity(const QString &display)
{
    // [protocol/][host]:number[.screen]
    const QString text = display.trimmed();
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return text;
    QString host = text.left(colon).toLower();
    if (const qsizetype slash = host.indexOf(QLatin1Char('/')); slash >= 0)
        host = host.mid(slash + 1);
    if (host.endsWith(QLatin1Char(':'))) // "host::0", DECnet
        return text;
    const QString number = text.mid(colon + 1).section(QLatin1Char('.'), 0, 0);
    bool ok = false;
    const uint n = number.toUInt(&ok);
    if (!ok)
        return text;
    static const QStringList local = {QString(), QStringLiteral("unix"), QStringLiteral("localhost"),
                                      QStringLiteral("127.0.0.1"), QStringLiteral("::1"), QStringLiteral("[::1]")};
    if (local.contains(host) || host == QSysInfo::machineHostName().toLower())
        host.clear();
    return host + QLatin1Char(':') + QString::number(n);
}

SingleInstance::SingleInstance(const QString &display, const QString &settingsFolder, const QString &runtimeFolder)
    : m_display(display)
{
    QString folder = runtimeFolder;
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    // Two users' (or two test homes') runs on one display are not the same run.
    m_path = folder + QStringLiteral("/quillmere-") + key(displayIdentity(display) + QLatin1Char('\n') + settingsFolder)
             + QStringLiteral(".lock");
    m_selectionName = QStringLiteral("QUILLMERE_S%1_") + key(settingsFolder);
}

SingleInstance::~SingleInstance()
{
    releaseFile();
}

SingleInstance::Claim SingleInstance::claim()
{
    const FileClaim file = claimFile();
    if (file == FileClaim::Held) {
        m_said = QStringLiteral("Quillmere is already running (%1); this start ends.").arg(heldBy());
        return Claim::Running;
    }

    m_selection = std::make_unique<Selection>();
    QString name;
    switch (m_selection->take(m_display.toLocal8Bit(), m_selectionName, &name, &m_otherPid)) {
    case Selection::Taken::OwnedByOther:
        releaseFile();
        m_selectionName = name;
        m_said = QStringLiteral("Quillmere is already running (%1); this start ends.").arg(heldBy());
        return Claim::Running;
    case Selection::Taken::Owned:
        m_selectionName = name;
        break;
    case Selection::Taken::Failed:
        m_selectionName.clear();
        break;
    }

    switch (file) {
    case FileClaim::Made:
        m_said = QStringLiteral("Lock against a second run made at %1.").arg(m_path);
        break;
    case FileClaim::TakenOver:
        m_said = QStringLiteral("Lock against a second run taken over at %1 (%2).").arg(m_path, m_before);
        break;
    case FileClaim::NoFile:
    case FileClaim::Held:
        m_said = QStringLiteral("No lock against a second run could be made at %1 (%2); ").arg(m_path, m_problem)
                 + (m_selectionName.isEmpty()
                        ? QStringLiteral("this start runs without one.")
                        : QStringLiteral("the display's selection %1 alone keeps this the one run.").arg(m_selectionName));
        break;
    }
    return Claim::Claimed;
}

QString SingleInstance::heldBy() const
{
    return m_otherPid > 0 ? QStringLiteral("process %1").arg(m_otherPid) : QStringLiteral("a process of unknown number");
}

SingleInstance::FileClaim SingleInstance::claimFile()
{
    const QByteArray path = QFile::encodeName(m_path);
    // A start that has just made its lock holds it with nothing in it yet: read until then.
    const QDeadlineTimer deadline(2000);
    for (;;) {
        // Made here, or opened as it is. Never a FIFO or a link: O_NONBLOCK and O_NOFOLLOW.
        bool made = true;
        int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            made = false;
            fd = ::open(path.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT)
                continue; // gone meanwhile
        }
        if (fd < 0) {
            m_problem = errno == ELOOP ? QStringLiteral("something that is not a file is in its place") : systemError(errno);
            return FileClaim::NoFile;
        }
        struct stat held {};
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            ::close(fd);
            m_problem = QStringLiteral("something that is not a file is in its place");
            return FileClaim::NoFile;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            m_otherPid = error == EWOULDBLOCK ? pidIn(readAll(fd)) : 0;
            ::close(fd);
            if (error != EWOULDBLOCK) {
                m_problem = systemError(error);
                return FileClaim::NoFile;
            }
            if (m_otherPid > 0 || deadline.hasExpired())
                return FileClaim::Held;
            QThread::msleep(20);
            continue;
        }
        // A run that ended removed the file while this start waited on it: lock the new one.
        struct stat now {};
        if (::stat(path.constData(), &now) != 0 || now.st_ino != held.st_ino || now.st_dev != held.st_dev) {
            ::close(fd);
            continue;
        }
        if (!made) {
            const QString before = readAll(fd);
            const qint64 pid = pidIn(before);
            if (before.trimmed().isEmpty())
                m_before = QStringLiteral("it was empty");
            else if (pid == 0)
                m_before = QStringLiteral("it named no process");
            else if (!alive(pid))
                m_before = QStringLiteral("it named process %1, which has ended").arg(pid);
            else
                m_before = QStringLiteral("it named process %1, which does not hold it").arg(pid);
        }
        const QByteArray contents = QByteArray::number(QCoreApplication::applicationPid()) + "\nquillmere\n"
                                    + QSysInfo::machineHostName().toUtf8() + "\n";
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, contents.constData(), size_t(contents.size()), 0) != contents.size()) {
            m_problem = systemError(errno);
            ::unlink(path.constData());
            ::close(fd);
            return FileClaim::NoFile;
        }
        m_fd = fd;
        return made ? FileClaim::Made : FileClaim::TakenOver;
    }
}

void SingleInstance::releaseFile()
{
    if (m_fd < 0)
        return;
    // Removed while still held: a start waiting on it finds it gone and makes its own.
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
    m_fd = -1;
}

} // namespace quillmere
