#pragma once
// Secrets addressed by (service, account): the Secret Service through libsecret (tests have
// an in-memory store of their own). Values are raw bytes, stored and returned unchanged.
// Calls block until the keyring answers, which may take as long as the user takes to answer
// an unlock prompt: the application makes them off its main thread.
#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace quillmere {

// What store() and a failed lookup() report for the failures that have a remedy.
enum SecretStoreFailure : int {
    noSecretService = -2,   // no keyring service runs on the session bus (or no bus)
    keyringLocked = -3,     // the collection is locked (and was not unlocked)
    keyringRefused = -4,    // access refused, or the unlock prompt dismissed
    noDefaultKeyring = -5,  // the service has no default collection to store into
    keyringNoAnswer = -6,   // the service runs but did not answer in time
};

// The outcome of a lookup: the item's bytes, no such item, or a keyring that could not say.
struct SecretLookup {
    enum class Outcome { found, absent, failed };
    Outcome outcome = Outcome::absent;
    QByteArray value;  // found
    int failure = 0;   // failed: a SecretStoreFailure code, else the failing call's own non-zero code
    QString reason;    // failed: the keyring's own words, when it gave any

    static SecretLookup found(QByteArray bytes) { return {Outcome::found, std::move(bytes), 0, {}}; }
    static SecretLookup absent() { return {}; }
    static SecretLookup failed(int code, QString why = {}) { return {Outcome::failed, {}, code, std::move(why)}; }
};

// The outcome of a store: 0, or a failure code as for a lookup, with the keyring's own words.
struct SecretWrite {
    int status = 0;
    QString reason;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The item with these attributes; a locked item is unlocked first (the keyring may ask
    // the user), and one that stays locked is a failure (keyringLocked), not an absent item.
    virtual SecretLookup lookup(const QString &service, const QString &account) = 0;
    // Removes every item with these attributes; absent items and failures are ignored.
    virtual void clear(const QString &service, const QString &account) = 0;
    // Adds an item with these attributes and value. Returns 0 on success, one of the
    // SecretStoreFailure codes for the failures a user can put right, else the failing
    // call's own non-zero code.
    virtual int store(const QString &service, const QString &account, const QByteArray &value) = 0;
    // The same with the label a keyring's manager shows for the item (stores without labels
    // ignore it).
    virtual int storeLabelled(const QString &service, const QString &account, const QByteArray &value,
                              const QString &label)
    {
        (void)label;
        return store(service, account, value);
    }
    // The same with the keyring's words for a failure (stores without words give none).
    virtual SecretWrite write(const QString &service, const QString &account, const QByteArray &value,
                              const QString &label)
    {
        return {storeLabelled(service, account, value, label), {}};
    }
};

} // namespace quillmere
