// The keychain when the keyring is in trouble, against real daemons on a session bus of the
// test's own: no keyring service at all, a locked keyring, one without a default
// collection, and a keyring daemon that restarts under the running process.
#include "configuration/KeychainStore.h"
#include "platform/x11/LibsecretStore.h"
#include "support/PrivateKeyringBus.h"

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
using quillmere::test::PrivateBus;
using quillmere::test::PrivateBusSuite;

namespace {

class KeyringTrouble : public PrivateBusSuite {
protected:
    static void SetUpTestSuite()
    {
        PrivateBusSuite::SetUpTestSuite();
        KeychainStore::setBackend(std::make_shared<LibsecretStore>());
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

// A key in a keyring that stays locked (no one answers its unlock prompt) is not a missing key:
// the lookup says the keyring is locked, and a save, which could not put that key back if its
// add failed, leaves the keyring as it is.
TEST_F(KeyringTrouble, AKeyInALockedKeyringIsAFailureNotAnAbsence)
{
    ASSERT_TRUE(bus->startKeyring("locked-key", "password"));
    KeychainStore::save("the working key", kAccount);
    bus->stopKeyring();
    ASSERT_TRUE(bus->startKeyring("locked-key"));

    const KeychainLookup found = KeychainStore::lookup(kAccount);
    EXPECT_EQ(found.outcome, KeychainLookup::Outcome::failed);
    ASSERT_TRUE(found.error);
    EXPECT_EQ(found.error->kind(), KeychainError::Kind::locked);
    EXPECT_EQ(KeychainStore::lookup("test.keyring-trouble-never-saved").outcome, KeychainLookup::Outcome::absent);
    const std::optional<KeychainError> error = saveError("a new key");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KeychainError::Kind::locked);

    bus->stopKeyring();
    ASSERT_TRUE(bus->startKeyring("locked-key", "password"));
    EXPECT_EQ(KeychainStore::load(kAccount), QStringLiteral("the working key"));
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
