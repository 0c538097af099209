// With no session bus to reach a Secret Service on: loads give nothing, saves say that no
// keyring service runs, deletes and the provider operations stay silent.
#include "configuration/ASRProviderConfig.h"
#include "configuration/KeychainStore.h"
#include "platform/x11/LibsecretStore.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace quillmere;

namespace {

class KeychainUnreachable : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Must happen before the process first connects to a session bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmere-test-bus", 1);
        unsetenv("DISPLAY");
        KeychainStore::setBackend(std::make_shared<LibsecretStore>());
    }
};

} // namespace

TEST_F(KeychainUnreachable, SaveSaysNoKeyringServiceRuns)
{
    try {
        KeychainStore::save("key", "test.unreachable");
        FAIL() << "save succeeded without a keyring";
    } catch (const KeychainError &e) {
        EXPECT_EQ(e.kind(), KeychainError::Kind::serviceUnavailable);
        EXPECT_EQ(e.message(), QStringLiteral("No keyring service is running (such as GNOME Keyring or KWallet)"));
        EXPECT_EQ(e.caseDescription(), QStringLiteral("serviceUnavailable"));
    }
}

TEST_F(KeychainUnreachable, LoadGivesNothingAndDeleteIsSilent)
{
    EXPECT_EQ(KeychainStore::load("test.unreachable"), std::nullopt);
    KeychainStore::remove("test.unreachable");
}

TEST_F(KeychainUnreachable, ProviderOperationsDropTheFailure)
{
    RemoteASRProvider p("id", "name", RemoteASRProviderType::openai);
    p.storeAPIKey("key");
    p.storeAPIKey("");
    EXPECT_FALSE(p.isConfigured());
}
