#pragma once
// API keys of the remote providers, one Secret Service item per account name.
#include "platform/AppError.h"
#include "platform/SecretStore.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace quillmere {

class KeychainError : public AppError {
public:
    enum class Kind {
        saveFailed,
        dataConversionFailed,
        serviceUnavailable,
        locked,
        accessRefused,
        noDefaultKeyring,
        readFailed,
        previousKeyLost,
        noAnswer,
    };

    static KeychainError saveFailed(qint32 status);
    static KeychainError dataConversionFailed();
    // The failures a user can put right, in their words.
    static KeychainError serviceUnavailable();
    static KeychainError locked();
    static KeychainError accessRefused();
    static KeychainError noDefaultKeyring();
    // The keyring service runs but did not answer in time.
    static KeychainError noAnswer();
    // The keyring failed for another reason (its own words, or its status code).
    static KeychainError readFailed(const QString &reason);
    // A save whose add failed with the status, and whose earlier key could not be put back.
    static KeychainError previousKeyLost(qint32 status);
    // The error for a failed SecretStore::store() status, with the keyring's words if any.
    static KeychainError fromStoreStatus(int status, const QString &reason = {});
    // The error for a failed SecretStore::lookup().
    static KeychainError fromLookup(const SecretLookup &lookup);

    Kind kind() const { return m_kind; }
    // The error code of the failed add (saveFailed only).
    qint32 status() const { return m_status; }

    QString message() const override;
    QString caseDescription() const override;

private:
    KeychainError(Kind kind, qint32 status, QString detail = {})
        : m_kind(kind), m_status(status), m_detail(std::move(detail)) {}
    Kind m_kind;
    qint32 m_status;
    QString m_detail;
};

// An account's key as the keychain read it: there, not there, or not readable (and why).
struct KeychainLookup {
    enum class Outcome { found, absent, failed };
    Outcome outcome = Outcome::absent;
    QString key;                         // found
    std::optional<KeychainError> error;  // failed
};

// Stateless: every call goes to the current backend, which the composition root installs
// (the desktop's Secret Service); until then every call fails as "no keyring service".
class KeychainStore {
public:
    static inline const QString service = QStringLiteral("app.marrowfell.quillmere.apikeys");

    // The stored key, or none when there is no usable item. Never fails.
    static std::optional<QString> load(const QString &account);
    // Which of found, absent or failed, in the calling thread. Bytes that are not UTF-8 are
    // a failure (dataConversionFailed).
    static KeychainLookup lookup(const QString &account);
    // The same, on one of the keychain's own threads, so that a keyring that asks the user to
    // unlock it holds up only the awaiting coroutine. The calls of one account run one at a
    // time, in order (a read after a write sees it); other accounts' calls do not wait for
    // them. A read asked while one of the same account is waiting or under way (and no write
    // came between) shares its answer.
    static QCoro::Task<KeychainLookup> read(QString account);
    // save() on the keychain's threads, in the account's order: the error, or none when the
    // key is in place. An empty value removes the account's item.
    static QCoro::Task<std::optional<KeychainError>> write(QString value, QString account, QString label = {});
    // Makes value the account's only item. Throws KeychainError (in a user's words where the
    // failure has a remedy: no keyring service, a locked keyring, access refused); a failed
    // add puts the account's earlier key back, and a save that cannot read the earlier key
    // changes nothing.
    // label: what the desktop's password manager shows for the item (apiKeyItemLabel); the
    // account name when empty.
    static void save(const QString &value, const QString &account, const QString &label = {});
    // Removes the account's item if there is one. Never fails.
    static void remove(const QString &account);
    // The same on the keychain's threads, in the account's order; the call returns at once.
    static void discard(const QString &account);

    // Replaces the backend; returns the previous one. nullptr leaves none (no keyring service).
    static std::shared_ptr<SecretStore> setBackend(std::shared_ptr<SecretStore> backend);
    static std::shared_ptr<SecretStore> backend();

    KeychainStore() = delete;
};

// The keyring item's label for a provider's key: "Quillmere: API key of OpenAI provider Work".
QString apiKeyItemLabel(const QString &typeName, const QString &providerName);

// Installs a backend for the lifetime of the object and restores the previous one.
class ScopedKeychainBackend {
public:
    explicit ScopedKeychainBackend(std::shared_ptr<SecretStore> backend)
        : m_previous(KeychainStore::setBackend(std::move(backend))) {}
    ~ScopedKeychainBackend() { KeychainStore::setBackend(m_previous); }
    ScopedKeychainBackend(const ScopedKeychainBackend &) = delete;
    ScopedKeychainBackend &operator=(const ScopedKeychainBackend &) = delete;

private:
    std::shared_ptr<SecretStore> m_previous;
};

} // namespace quillmere
