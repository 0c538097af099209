// The keychain over a Secret Service that runs and fails every call after a delay, on a
// session bus of the test's own: the failure is told in the keyring's words and asked once,
// reads of one account share one call, and other accounts' reads do not wait behind it.
#include "configuration/KeychainStore.h"
#include "platform/x11/LibsecretStore.h"
#include "support/PrivateKeyringBus.h"
#include "support/async.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace quillmere;
using namespace quillmere::test;

namespace {

constexpr int kDelayMs = 700;

class SlowKeyring : public PrivateBusSuite {
protected:
    void SetUp() override
    {
        if (!bus->running())
            GTEST_SKIP() << "dbus-daemon did not start";
        ASSERT_TRUE(bus->startFailingKeyring(QStringLiteral(QUILLMERE_FAILING_SECRETS), kDelayMs,
                                             QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                             QStringLiteral("the disk is full")));
    }
    void TearDown() override { bus->stopFailingKeyring(); }

    ScopedKeychainBackend m_backend{std::make_shared<LibsecretStore>()};
};

TEST_F(SlowKeyring, AFailureIsToldInTheKeyringsWordsAndAskedOnce)
{
    const KeychainLookup found = KeychainStore::lookup(QStringLiteral("test.slow"));
    EXPECT_EQ(found.outcome, KeychainLookup::Outcome::failed);
    ASSERT_TRUE(found.error);
    EXPECT_EQ(found.error->message().toStdString(), "The keyring failed: the disk is full");
    EXPECT_EQ(bus->failingKeyringCount(QStringLiteral("received SearchItems")), 1) << "not asked again";
    try {
        KeychainStore::save(QStringLiteral("sk-new"), QStringLiteral("test.slow"));
        FAIL() << "the save succeeded";
    } catch (const KeychainError &error) {
        EXPECT_EQ(error.message().toStdString(), "The keyring failed: the disk is full");
    }
}

// Eight reads of three accounts at once, as a start makes them: one read per account reaches
// the keyring, and the three go out together rather than one after another's failure.
TEST_F(SlowKeyring, ReadsOfOneAccountAreSharedAndOtherAccountsDoNotWait)
{
    const QStringList accounts{"test.a", "test.a", "test.b", "test.a", "test.c", "test.b", "test.c", "test.a"};
    std::vector<QCoro::Task<KeychainLookup>> reads;
    std::vector<std::optional<KeychainLookup>> answers(accounts.size());
    int firstAnswerSaw = -1; // searches the keyring had received by the first answer
    for (qsizetype i = 0; i < accounts.size(); ++i) {
        reads.push_back(KeychainStore::read(accounts.at(i)));
        reads.back().then([&, i](KeychainLookup lookup) {
            if (firstAnswerSaw < 0)
                firstAnswerSaw = bus->failingKeyringCount(QStringLiteral("received SearchItems"));
            answers[size_t(i)] = std::move(lookup);
        });
    }
    ASSERT_TRUE(waitUntil([&] {
        for (const auto &answer : answers)
            if (!answer)
                return false;
        return true;
    }));
    for (const auto &answer : answers) {
        EXPECT_EQ(answer->outcome, KeychainLookup::Outcome::failed);
        ASSERT_TRUE(answer->error);
        EXPECT_EQ(answer->error->message().toStdString(), "The keyring failed: the disk is full");
    }
    EXPECT_EQ(bus->failingKeyringCount(QStringLiteral("received SearchItems")), 3) << "one read per account";
    EXPECT_EQ(firstAnswerSaw, 3) << "every account was asked before the first failure came back";
}

} // namespace
