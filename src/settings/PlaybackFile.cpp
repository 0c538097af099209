/*
 * Names, writes and cleans up playback files. The name built by newPlaybackFilePath must keep
 * matching the pattern in isPlaybackFileName, because removeStalePlaybackFiles deletes only what
 * that pattern accepts.
 */
#include "settings/PlaybackFile.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QUuid>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {

namespace {

const QString prefix = QStringLiteral("quillmere_");
const QString suffix = QStringLiteral(".wav");

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code)) + QStringLiteral(" (errno ") + QString::number(code)
           + QLatin1Char(')');
}

} // namespace

QString newPlaybackFilePath(const QString &folder)
{
    // Upper case is required: the pattern below accepts only 0-9 and A-F.
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return QDir(folder).filePath(prefix + uuid + suffix);
}

bool isPlaybackFileName(const QString &fileName)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^quillmere_[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.wav$"));
    return pattern.match(fileName).hasMatch();
}

bool writePrivateFile(const QString &path, const QByteArray &bytes, QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL makes the call fail when the name exists, even as a dangling link, and O_CLOEXEC
    // keeps the descriptor out of programs started later.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("Cannot create ") + path + QStringLiteral(": ") + systemError(errno);
        return false;
    }
    const char *at = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, at, size_t(left));
        // A signal came before any byte was written, so the same range is tried again.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A result of 0 sets no errno, so it is reported as a full disk.
            const int code = written < 0 ? errno : ENOSPC;
            ::close(fd);
            if (error)
                *error = QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + systemError(code);
            return false;
        }
        // A write may be partial: 100 bytes left and 60 written leaves 40 for the next round.
        at += written;
        left -= written;
    }
    // Some file systems report a failed write only on close.
    if (::close(fd) != 0) {
        if (error)
            *error = QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + systemError(errno);
        return false;
    }
    return true;
}

int removeStalePlaybackFiles(const QString &folder)
{
    int removed = 0;
    const uid_t me = ::getuid();
    QDirIterator files(folder, {prefix + QStringLiteral("*") + suffix}, QDir::Files | QDir::Hidden | QDir::System);
    while (files.hasNext()) {
        const QString path = files.next();
        // The glob only narrows the listing; quillmere_notes.wav passes it and is kept here.
        if (!isPlaybackFileName(files.fileName()))
            continue;
        struct stat info {};
        // lstat looks at a link itself and not its target, so links fail the regular file test.
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != me)
            continue;
        if (QFile::remove(path))
            ++removed;
    }
    return removed;
}

} // namespace quillmere
