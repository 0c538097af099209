#pragma once
// A process-local secret store, for tests of the code above the keychain: items by
// (service, account), stores that can be made to fail with a given status.
#include "platform/SecretStore.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <mutex>
#include <optional>

namespace quillmere::test {

class MemorySecretStore final : public SecretStore {
public:
    SecretLookup lookup(const QString &service, const QString &account) override
    {
        std::lock_guard lock(m_mutex);
        if (m_lookupFailure)
            return *m_lookupFailure;
        const auto it = m_items.constFind(key(service, account));
        if (it == m_items.cend())
            return SecretLookup::absent();
        return SecretLookup::found(*it);
    }
    void clear(const QString &service, const QString &account) override
    {
        std::lock_guard lock(m_mutex);
        m_items.remove(key(service, account));
    }
    int store(const QString &service, const QString &account, const QByteArray &value) override
    {
        std::lock_guard lock(m_mutex);
        if (m_failCode != 0)
            return m_failCode;
        m_items.insert(key(service, account), value);
        return 0;
    }

    // When non-zero, store() fails with this status and changes nothing.
    void failStoresWith(int code)
    {
        std::lock_guard lock(m_mutex);
        m_failCode = code;
    }
    // When set, every lookup fails so (a locked keyring, say).
    void failLookupsWith(std::optional<SecretLookup> failure)
    {
        std::lock_guard lock(m_mutex);
        m_lookupFailure = std::move(failure);
    }
    int itemCount() const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(m_items.size());
    }

private:
    static QString key(const QString &service, const QString &account) { return service + QLatin1Char('\n') + account; }

    mutable std::mutex m_mutex;
    QHash<QString, QByteArray> m_items;
    int m_failCode = 0;
    std::optional<SecretLookup> m_lookupFailure;
};

} // namespace quillmere::test
