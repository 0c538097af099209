#include "platform/SecretStore.h"

namespace quillmere {

std::optional<QByteArray> MemorySecretStore::lookup(const QString &service, const QString &account)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_items.constFind(service + QLatin1Char('\n') + account);
    if (it == m_items.cend())
        return std::nullopt;
    return *it;
}

void MemorySecretStore::clear(const QString &service, const QString &account)
{
    std::lock_guard lock(m_mutex);
    m_items.remove(service + QLatin1Char('\n') + account);
}

int MemorySecretStore::store(const QString &service, const QString &account, const QByteArray &value)
{
    std::lock_guard lock(m_mutex);
    if (m_failCode != 0)
        return m_failCode;
    m_items.insert(service + QLatin1Char('\n') + account, value);
    return 0;
}

void MemorySecretStore::failStoresWith(int code)
{
    std::lock_guard lock(m_mutex);
    m_failCode = code;
}

int MemorySecretStore::itemCount() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_items.size());
}

} // namespace quillmere
