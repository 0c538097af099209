#include "app/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QStandardPaths>

namespace quillmere {

SingleInstance::SingleInstance(const QString &display, const QString &settingsFolder)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    // Two users' (or two test homes') runs on one display are not the same run.
    const QByteArray key =
        QCryptographicHash::hash((display + QLatin1Char('\n') + settingsFolder).toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    m_path = folder + QStringLiteral("/quillmere-") + QString::fromLatin1(key) + QStringLiteral(".lock");
    m_lock = std::make_unique<QLockFile>(m_path);
    // Stale only when its process is gone, however old it is.
    m_lock->setStaleLockTime(0);
}

bool SingleInstance::claim()
{
    if (m_lock->tryLock(0))
        return true;
    QString host, application;
    if (!m_lock->getLockInfo(&m_otherPid, &host, &application))
        m_otherPid = 0;
    return false;
}

} // namespace quillmere
