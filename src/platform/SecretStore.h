#pragma once
// Secrets addressed by (service, account): the Secret Service through libsecret, or an
// in-memory store for tests. Values are raw bytes, stored and returned unchanged.
#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

namespace quillmere {

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The bytes of the item with these attributes, or none (absent item or any failure).
    virtual std::optional<QByteArray> lookup(const QString &service, const QString &account) = 0;
    // Removes every item with these attributes; absent items and failures are ignored.
    virtual void clear(const QString &service, const QString &account) = 0;
    // Adds an item with these attributes and value. Returns 0 on success, else a non-zero
    // error code of the failing call.
    virtual int store(const QString &service, const QString &account, const QByteArray &value) = 0;
};

// A process-local store, for tests of code above the keychain.
class MemorySecretStore final : public SecretStore {
public:
    std::optional<QByteArray> lookup(const QString &service, const QString &account) override;
    void clear(const QString &service, const QString &account) override;
    int store(const QString &service, const QString &account, const QByteArray &value) override;

    // When non-zero, store() fails with this code and changes nothing.
    void failStoresWith(int code);
    int itemCount() const;

private:
    mutable std::mutex m_mutex;
    QHash<QString, QByteArray> m_items;
    int m_failCode = 0;
};

} // namespace quillmere
