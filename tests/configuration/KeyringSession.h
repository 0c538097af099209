#pragma once
// Keychain tests run against the session's Secret Service; each test uses accounts of
// its own and removes them afterwards, so a real keyring is left as it was.
#include "configuration/KeychainStore.h"
#include "platform/x11/LibsecretStore.h"

#include <QUuid>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace quillmere::test {

class KeyringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no session bus; run through scripts/test";
        KeychainStore::setBackend(std::make_shared<LibsecretStore>());
        m_prefix = QUuid::createUuid().toString(QUuid::WithoutBraces);
    }

    void TearDown() override
    {
        for (const auto &account : m_accounts)
            KeychainStore::remove(account);
    }

    // A fresh id, unique to this test run.
    QString uniqueId(const QString &name)
    {
        return m_prefix + QLatin1Char('-') + name;
    }

    // An account name that this test owns and cleans up.
    QString account(const QString &name)
    {
        QString a = QStringLiteral("test.") + uniqueId(name);
        track(a);
        return a;
    }

    void track(const QString &account) { m_accounts.push_back(account); }

    int itemCount(const QString &account)
    {
        return LibsecretStore().count(KeychainStore::service, account);
    }

private:
    QString m_prefix;
    std::vector<QString> m_accounts;
};

} // namespace quillmere::test
