#pragma once
// A sound server of the test's own: pulseaudio on a private socket with a null sink and a
// virtual microphone (fifo_mic) fed through a FIFO, which the test stops, kills, pauses
// (SIGSTOP: a wedged server that takes connections and answers nothing) and starts again on
// the same socket. While it exists this process's PULSE_SERVER points at it, so
// the session's shared server, which other tests use at the same time, is never touched.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <csignal>
#include <string>

#include <signal.h>
#include <sys/types.h>

namespace quillmere::test {

class PrivateSoundServer {
public:
    PrivateSoundServer() : m_previous(qgetenv("PULSE_SERVER")), m_hadPrevious(qEnvironmentVariableIsSet("PULSE_SERVER"))
    {
        // A writer into a FIFO whose server was killed gets EPIPE, not the signal.
        std::signal(SIGPIPE, SIG_IGN);
        m_socket = m_dir.filePath(QStringLiteral("native"));
        qputenv("PULSE_SERVER", server().toUtf8());
        start();
    }

    ~PrivateSoundServer()
    {
        stop();
        if (m_hadPrevious)
            qputenv("PULSE_SERVER", m_previous);
        else
            qunsetenv("PULSE_SERVER");
    }

    PrivateSoundServer(const PrivateSoundServer &) = delete;
    PrivateSoundServer &operator=(const PrivateSoundServer &) = delete;

    QString server() const { return QStringLiteral("unix:") + m_socket; }
    std::string fifo() const { return m_dir.filePath(QStringLiteral("mic.fifo")).toStdString(); }
    bool running() const { return m_process.state() != QProcess::NotRunning && answers(); }

    // Starts it on the same socket and waits until it answers; whether it does.
    bool start()
    {
        if (m_process.state() != QProcess::NotRunning)
            return answers();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A runtime folder of its own: pulseaudio refuses to start beside another one's.
        const QString home = m_dir.filePath(QStringLiteral("home"));
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        // Nor the session bus that D-Bus would find through the X display.
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("PULSE_SERVER"));
        QDir().mkpath(home + QStringLiteral("/run"));
        QFile::setPermissions(home + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // A FIFO left by a killed server is made afresh by the module.
        QFile::remove(QString::fromStdString(fifo()));
        m_process.setProcessEnvironment(environment);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(m_dir.filePath(QStringLiteral("pulse.log")), QIODevice::Append);
        m_process.start(QStringLiteral("pulseaudio"),
                        {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                         QStringLiteral("--log-target=stderr"), QStringLiteral("-L"),
                         QStringLiteral("module-native-protocol-unix socket=%1 auth-anonymous=1").arg(m_socket),
                         QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=nullsink"), QStringLiteral("-L"),
                         QStringLiteral("module-pipe-source source_name=fifo_mic file=%1 format=s16le rate=16000 "
                                        "channels=1")
                             .arg(QString::fromStdString(fifo()))});
        if (!m_process.waitForStarted(10000))
            return false;
        for (int tries = 0; tries < 100; ++tries) {
            if (answers()) {
                pactl({QStringLiteral("set-default-source"), QStringLiteral("fifo_mic")});
                return true;
            }
            if (m_process.state() == QProcess::NotRunning)
                return false;
            QThread::msleep(50);
        }
        return false;
    }

    // Holds it with SIGSTOP: its socket still takes connections, nothing answers them.
    void pause()
    {
        if (m_process.state() != QProcess::NotRunning && !m_paused && ::kill(pid_t(m_process.processId()), SIGSTOP) == 0)
            m_paused = true;
    }
    // Lets a paused server go on (SIGCONT).
    void resume()
    {
        if (m_paused && m_process.state() != QProcess::NotRunning)
            ::kill(pid_t(m_process.processId()), SIGCONT);
        m_paused = false;
    }

    // Ends it with the signal (SIGTERM: a clean shutdown; SIGKILL: a crash) and waits for it.
    void stop(int signal = SIGTERM)
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        resume();
        ::kill(pid_t(m_process.processId()), signal);
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    // pactl against this server; its standard output.
    QString pactl(const QStringList &arguments, bool *ok = nullptr) const
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PULSE_SERVER"), server());
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral("pactl"), arguments);
        const bool done = process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
                          && process.exitCode() == 0;
        if (ok)
            *ok = done;
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    // Loads another virtual microphone; its FIFO, or "" when the server refused.
    std::string addSource(const QString &name)
    {
        const QString file = m_dir.filePath(name + QStringLiteral(".fifo"));
        bool ok = false;
        pactl({QStringLiteral("load-module"), QStringLiteral("module-pipe-source"), QStringLiteral("source_name=") + name,
               QStringLiteral("file=") + file, QStringLiteral("format=s16le"), QStringLiteral("rate=16000"),
               QStringLiteral("channels=1")},
              &ok);
        return ok ? file.toStdString() : std::string();
    }

    QString log() const
    {
        QFile file(m_dir.filePath(QStringLiteral("pulse.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    bool answers() const
    {
        bool ok = false;
        pactl({QStringLiteral("info")}, &ok);
        return ok;
    }

    QTemporaryDir m_dir;
    QString m_socket;
    QByteArray m_previous;
    bool m_hadPrevious;
    mutable QProcess m_process;
    bool m_paused = false;
};

} // namespace quillmere::test
