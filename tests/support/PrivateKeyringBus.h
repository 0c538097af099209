#pragma once
// A D-Bus session bus of the test's own, and keyring services on it: gnome-keyring daemons,
// and a Secret Service that fails every call slowly (quillmere_test_failing_secrets).
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace quillmere::test {

// A session bus without service activation (nothing starts by itself), set as this
// process's session bus before anything connects to one; keyring daemons on it, each with
// a home of its own.
class PrivateBus {
public:
    PrivateBus()
    {
        const QString config = m_dir.filePath("bus.conf");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write("<busconfig><type>session</type><listen>unix:dir=" + m_dir.path().toUtf8()
                   + "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                     "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                     "<allow own=\"*\"/></policy></busconfig>");
        file.close();
        m_bus.start("dbus-daemon", {"--nofork", "--config-file=" + config, "--print-address=1"});
        if (!m_bus.waitForReadyRead(10000))
            return;
        m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
    }
    ~PrivateBus()
    {
        stopKeyring();
        stopFailingKeyring();
        m_bus.terminate();
        m_bus.waitForFinished(5000);
    }
    bool running() const { return !m_address.isEmpty(); }

    // A keyring daemon on the bus over the named home; unlocked with the password when given.
    bool startKeyring(const QString &homeName, const QByteArray &password = {})
    {
        const QString home = m_dir.filePath(homeName);
        const QString runtime = home + "/run";
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_DATA_HOME", home + "/.local/share");
        env.insert("XDG_CONFIG_HOME", home + "/.config");
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("DBUS_SESSION_BUS_ADDRESS", m_address);
        m_keyring = std::make_unique<QProcess>();
        m_keyring->setProcessEnvironment(env);
        QStringList args{"--foreground", "--components=secrets"};
        if (!password.isEmpty())
            args << "--unlock";
        m_keyring->start("gnome-keyring-daemon", args);
        if (!m_keyring->waitForStarted(10000))
            return false;
        // No event loop here: the password is pushed through by hand.
        m_keyring->write(password);
        m_keyring->waitForBytesWritten(5000);
        m_keyring->closeWriteChannel();
        return waitForKeyring(true);
    }
    void stopKeyring()
    {
        if (!m_keyring)
            return;
        m_keyring->terminate();
        m_keyring->waitForFinished(5000);
        m_keyring.reset();
        waitForKeyring(false);
    }

    const QString &address() const { return m_address; }

    // The keyring daemon's process (to pause it with SIGSTOP, say); 0 when none runs.
    qint64 keyringPid() const { return m_keyring ? m_keyring->processId() : 0; }

    // A Secret Service that answers every call with the error after delayMs (program: the
    // path of quillmere_test_failing_secrets).
    bool startFailingKeyring(const QString &program, int delayMs, const QString &errorName, const QString &message)
    {
        m_failing = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", m_address);
        m_failing->setProcessEnvironment(env);
        m_failing->start(program, {QString::number(delayMs), errorName, message});
        return m_failing->waitForStarted(10000) && waitForKeyring(true);
    }
    // The failing service's lines so far ("received <member>", "answered <member>").
    QStringList failingKeyringLines()
    {
        if (!m_failing)
            return {};
        m_failing->waitForReadyRead(0);
        m_failingOutput += QString::fromUtf8(m_failing->readAllStandardOutput());
        return m_failingOutput.split('\n', Qt::SkipEmptyParts);
    }
    int failingKeyringCount(const QString &line) { return int(failingKeyringLines().count(line)); }
    void stopFailingKeyring()
    {
        if (!m_failing)
            return;
        m_failing->terminate();
        m_failing->waitForFinished(5000);
        m_failing.reset();
        m_failingOutput.clear();
        waitForKeyring(false);
    }

    // Whether a client owns the name on the bus now.
    bool hasName(const QString &name) const
    {
        QProcess ask;
        ask.start("dbus-send", {"--bus=" + m_address, "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name});
        ask.waitForFinished(5000);
        return ask.readAllStandardOutput().contains("boolean true");
    }
    bool waitForName(const QString &name, bool present) const
    {
        if (present) { // the bus's own word when the name comes
            QProcess wait;
            wait.start("gdbus", {"wait", "--address", m_address, "--timeout", "10", name});
            return wait.waitForFinished(15000) && wait.exitStatus() == QProcess::NormalExit && wait.exitCode() == 0;
        }
        // The name goes once the bus has seen the owner's connection close: asked until then
        // (gdbus waits only for names that come).
        for (int i = 0; i < 200; ++i) {
            if (hasName(name) == present)
                return true;
            QThread::msleep(50);
        }
        return false;
    }

private:
    bool waitForKeyring(bool present) { return waitForName("org.freedesktop.secrets", present); }

    QTemporaryDir m_dir;
    QProcess m_bus;
    QString m_address;
    std::unique_ptr<QProcess> m_keyring;
    std::unique_ptr<QProcess> m_failing;
    QString m_failingOutput;
};

// A test suite on a bus of its own, made before its first case and gone after its last.
class PrivateBusSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bus = new PrivateBus; }
    static void TearDownTestSuite()
    {
        delete bus;
        bus = nullptr;
    }

    static inline PrivateBus *bus = nullptr;
};

} // namespace quillmere::test
