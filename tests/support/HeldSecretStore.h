#pragma once
// A keyring whose lookups wait until the test lets them go (an unlock prompt the user has
// not answered yet), over items in memory. A lookup waits at most a minute, so a test whose
// main thread waits on it ends (and fails) rather than hangs.
#include "support/MemorySecretStore.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillmere::test {

class HeldSecretStore final : public SecretStore {
public:
    ~HeldSecretStore() override { release(); }
    SecretLookup lookup(const QString &service, const QString &account) override
    {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.wait_for(lock, std::chrono::minutes(1), [&] { return m_released; });
        --m_waiting;
        ++m_answered;
        lock.unlock();
        return m_items.lookup(service, account);
    }
    void clear(const QString &service, const QString &account) override { m_items.clear(service, account); }
    int store(const QString &service, const QString &account, const QByteArray &value) override
    {
        return m_items.store(service, account, value);
    }
    // Lookups waiting now, and lookups answered so far.
    int waiting()
    {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }
    int answered()
    {
        std::lock_guard lock(m_mutex);
        return m_answered;
    }
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    MemorySecretStore m_items;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    int m_waiting = 0;
    int m_answered = 0;
};

} // namespace quillmere::test
