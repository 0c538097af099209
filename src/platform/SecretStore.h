#pragma once
// Secrets addressed by (service, account): the Secret Service through libsecret (tests have
// an in-memory store of their own). Values are raw bytes, stored and returned unchanged.
#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace quillmere {

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The bytes of the item with these attributes, or none (absent item or any failure).
    virtual std::optional<QByteArray> lookup(const QString &service, const QString &account) = 0;
    // Removes every item with these attributes; absent items and failures are ignored.
    virtual void clear(const QString &service, const QString &account) = 0;
    // Adds an item with these attributes and value. Returns 0 on success, one of the
    // SecretStoreFailure codes for the failures a user can put right, else the failing
    // call's own non-zero code.
    virtual int store(const QString &service, const QString &account, const QByteArray &value) = 0;
};

// What store() reports for the failures that have a remedy.
enum SecretStoreFailure : int {
    noSecretService = -2,   // no keyring service runs on the session bus (or no bus)
    keyringLocked = -3,     // the collection is locked (and was not unlocked)
    keyringRefused = -4,    // access refused, or the unlock prompt dismissed
    noDefaultKeyring = -5,  // the service has no default collection to store into
};

} // namespace quillmere
