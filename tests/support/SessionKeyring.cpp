// Test executables that link this reach the session's Secret Service through the keychain, as
// the application does once composed (scripts/test starts a keyring daemon for them). A test
// that wants another store installs it with ScopedKeychainBackend.
#include "configuration/KeychainStore.h"
#include "platform/x11/LibsecretStore.h"

#include <gtest/gtest.h>

namespace {

class SessionKeyring final : public ::testing::Environment {
public:
    void SetUp() override { quillmere::KeychainStore::setBackend(std::make_shared<quillmere::LibsecretStore>()); }
    void TearDown() override { quillmere::KeychainStore::setBackend(nullptr); }
};

[[maybe_unused]] const auto *const g_sessionKeyring = ::testing::AddGlobalTestEnvironment(new SessionKeyring);

} // namespace
