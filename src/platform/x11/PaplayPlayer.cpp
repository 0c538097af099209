#include "platform/x11/PaplayPlayer.h"

#include <QFileInfo>
#include <QProcess>

namespace quillmere {

PaplayPlayer::PaplayPlayer(QObject *parent) : AudioPlayer(parent) {}

PaplayPlayer::~PaplayPlayer()
{
    stop();
}

QString PaplayPlayer::programPath()
{
    for (const char *candidate : {"/usr/bin/paplay", "/bin/paplay"}) {
        const QString path = QString::fromLatin1(candidate);
        if (QFileInfo(path).isExecutable())
            return path;
    }
    return {};
}

bool PaplayPlayer::play(const QString &path, QString *error)
{
    stop();
    const QString program = programPath();
    if (program.isEmpty()) {
        if (error)
            *error = QStringLiteral("paplay is not installed");
        return false;
    }
    auto *process = new QProcess(this);
    process->setProgram(program);
    process->setArguments({QStringLiteral("--"), path});
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(process, &QProcess::finished, this, [this, process](int code, QProcess::ExitStatus status) {
        if (m_process != process)
            return;
        m_process = nullptr;
        process->deleteLater();
        emit finished(status == QProcess::NormalExit && code == 0);
    });
    process->start();
    if (!process->waitForStarted(5000)) {
        if (error)
            *error = process->errorString();
        delete process;
        return false;
    }
    m_process = process;
    return true;
}

void PaplayPlayer::stop()
{
    QProcess *process = m_process;
    if (!process)
        return;
    m_process = nullptr;
    process->disconnect(this);
    process->kill();
    process->waitForFinished(1000);
    delete process;
}

bool PaplayPlayer::isPlaying() const
{
    return m_process != nullptr;
}

} // namespace quillmere
