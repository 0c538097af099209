// The keychain when the keyring is in trouble, against real daemons on a session bus of the
// test's own: no keyring service at all, a locked keyring, one without a default
// collection, and a keyring daemon that restarts under the running process.
#include "configuration/KeychainStore.h"

#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

using namespace quillmere;

namespace {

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

private:
    bool keyringOnTheBus()
    {
        QProcess ask;
        ask.start("dbus-send", {"--bus=" + m_address, "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                "string:org.freedesktop.secrets"});
        ask.waitForFinished(5000);
        return ask.readAllStandardOutput().contains("boolean true");
    }
    bool waitForKeyring(bool present)
    {
        if (present) { // the bus's own word when the name comes
            QProcess wait;
            wait.start("gdbus", {"wait", "--address", m_address, "--timeout", "10", "org.freedesktop.secrets"});
            return wait.waitForFinished(15000) && wait.exitStatus() == QProcess::NormalExit && wait.exitCode() == 0;
        }
        // The name goes once the bus has seen the daemon's connection close, after its exit:
        // asked until then (gdbus waits only for names that come).
        for (int i = 0; i < 200; ++i) {
            if (keyringOnTheBus() == present)
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    QTemporaryDir m_dir;
    QProcess m_bus;
    QString m_address;
    std::unique_ptr<QProcess> m_keyring;
};

class KeyringTrouble : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bus = new PrivateBus;
        KeychainStore::setBackend(nullptr);
    }
    static void TearDownTestSuite()
    {
        delete bus;
        bus = nullptr;
    }
    void SetUp() override
    {
        if (!bus->running())
            GTEST_SKIP() << "dbus-daemon did not start";
    }
    void TearDown() override
    {
        bus->stopKeyring();
        // Each test meets the keyring the way a fresh process would.
        secret_service_disconnect();
    }

    // The error the save ended in; none when it succeeded.
    static std::optional<KeychainError> saveError(const QString &value)
    {
        try {
            KeychainStore::save(value, kAccount);
            return std::nullopt;
        } catch (const KeychainError &e) {
            return e;
        }
    }

    static inline PrivateBus *bus = nullptr;
    static inline const QString kAccount = QStringLiteral("test.keyring-trouble");
};

TEST_F(KeyringTrouble, EachTroubleIsToldInAUsersWords)
{
    const struct {
        const char *name;
        std::function<bool()> arrange;
        KeychainError::Kind kind;
        const char *message;
    } cases[] = {
        {"no keyring service", [] { return true; }, KeychainError::Kind::serviceUnavailable,
         "No keyring service is running (such as GNOME Keyring or KWallet)"},
        // A keyring set up with a password earlier, its daemon started without it.
        {"locked keyring",
         [] {
             if (!bus->startKeyring("locked", "first-password"))
                 return false;
             bus->stopKeyring();
             return bus->startKeyring("locked");
         },
         KeychainError::Kind::locked, "The keyring is locked; unlock it and try again"},
        {"keyring never set up", [] { return bus->startKeyring("fresh"); }, KeychainError::Kind::noDefaultKeyring,
         "The keyring has no default collection to keep the key in"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.arrange());
        const std::optional<KeychainError> error = saveError("sk-test");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->message().toStdString(), c.message);
        EXPECT_EQ(KeychainStore::load(kAccount), std::nullopt);
        bus->stopKeyring();
    }
}

// The daemon goes away and comes back (a crash, an update): the running process reaches the
// new one at its next call, without a restart of its own.
TEST_F(KeyringTrouble, AKeyringDaemonThatRestartsIsReachedAgain)
{
    ASSERT_TRUE(bus->startKeyring("restarting", "password"));
    EXPECT_FALSE(saveError("before the restart"));
    EXPECT_EQ(KeychainStore::load(kAccount), QStringLiteral("before the restart"));
    bus->stopKeyring();
    EXPECT_EQ(saveError("while it is away")->kind(), KeychainError::Kind::serviceUnavailable);
    ASSERT_TRUE(bus->startKeyring("restarting", "password"));
    EXPECT_EQ(KeychainStore::load(kAccount), QStringLiteral("before the restart"));
    EXPECT_FALSE(saveError("after the restart"));
    EXPECT_EQ(KeychainStore::load(kAccount), QStringLiteral("after the restart"));
    KeychainStore::remove(kAccount);
}

TEST(KeychainErrors, StoreStatusesBecomeTheirErrors)
{
    const std::pair<int, KeychainError::Kind> cases[] = {
        {noSecretService, KeychainError::Kind::serviceUnavailable},
        {keyringLocked, KeychainError::Kind::locked},
        {keyringRefused, KeychainError::Kind::accessRefused},
        {noDefaultKeyring, KeychainError::Kind::noDefaultKeyring},
        {36, KeychainError::Kind::saveFailed},
    };
    for (const auto &[status, kind] : cases)
        EXPECT_EQ(KeychainError::fromStoreStatus(status).kind(), kind) << status;
    EXPECT_EQ(KeychainError::accessRefused().message(), "Access to the keyring was refused");
    EXPECT_EQ(KeychainError::fromStoreStatus(36).message(), "Keychain save failed: 36");
}

} // namespace
