#include "app/SingleInstance.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quillmere {

namespace {

// Whether pid is a live process running this program (by the executable's name). A process
// whose executable cannot be read (another user's) is taken to be one.
bool runningQuillmere(qint64 pid)
{
    if (pid <= 0 || pid == QCoreApplication::applicationPid())
        return false;
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM)
        return false;
    QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    if (exe.isEmpty()) {
        // A zombie (ended, not yet reaped) has no executable either.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        const QByteArray line = stat.open(QIODevice::ReadOnly) ? stat.readLine() : QByteArray();
        const qsizetype end = line.lastIndexOf(") ");
        return end < 0 || line.mid(end + 2, 1) != "Z";
    }
    exe.remove(QStringLiteral(" (deleted)"));
    return QFileInfo(exe).fileName() == QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

} // namespace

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
{
    QString folder = runtimeFolder;
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    // Two users' (or two test homes') runs on one display are not the same run.
    const QByteArray key = QCryptographicHash::hash(
                               (displayIdentity(display) + QLatin1Char('\n') + settingsFolder).toUtf8(),
                               QCryptographicHash::Sha256)
                               .toHex()
                               .left(16);
    m_path = folder + QStringLiteral("/quillmere-") + QString::fromLatin1(key) + QStringLiteral(".lock");
    m_lock = std::make_unique<QLockFile>(m_path);
    // Stale when its owner is gone, however old it is.
    m_lock->setStaleLockTime(0);
}

SingleInstance::Claim SingleInstance::claim()
{
    // A start that is writing its lock holds it (flock) for a moment with nothing in it yet:
    // its owner is read again until then.
    const QDeadlineTimer deadline(2000);
    for (;;) {
        if (m_lock->tryLock(0))
            return Claim::Claimed;
        if (m_lock->error() != QLockFile::LockFailedError || deadline.hasExpired())
            break;
        qint64 pid = 0;
        QString host, application;
        if (m_lock->getLockInfo(&pid, &host, &application) && runningQuillmere(pid)) {
            m_otherPid = pid;
            return Claim::Running;
        }
        // Removed only when no process holds it; one that went meanwhile is tried again.
        if (m_lock->removeStaleLockFile())
            continue;
        if (const QFileInfo lock(m_path); lock.exists() && !lock.isFile())
            break;
        QThread::msleep(20);
    }
    m_problem = whyNoLock();
    return Claim::NoLock;
}

QString SingleInstance::whyNoLock() const
{
    const QFileInfo lock(m_path);
    if (lock.exists() && !lock.isFile())
        return QStringLiteral("something that is not a file is in its place");
    if (lock.exists())
        return QStringLiteral("its lock file cannot be read or taken over");
    // The system's reason: a file of the same folder made and written once.
    const QByteArray probe = QFile::encodeName(m_path + QStringLiteral(".probe"));
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int error = errno;
    if (fd >= 0) {
        error = ::write(fd, "\n", 1) == 1 ? 0 : errno;
        ::close(fd);
        ::unlink(probe.constData());
    }
    return error != 0 ? QString::fromLocal8Bit(std::strerror(error)) : QStringLiteral("the lock file could not be made");
}

} // namespace quillmere
