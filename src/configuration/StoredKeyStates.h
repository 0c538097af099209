#pragma once
// Whether the remote providers' API keys are stored, as the windows show it: each account's
// key is read once on the keychain's worker thread (KeychainStore::read), so a keyring that
// waits on an unlock prompt holds up no window; until the read answers the account is
// being read. The keys themselves are not kept. Whether a keyring service runs at all is
// known from the first read that answers (a probe when there is no account to read).
// Main thread only.
#include <QHash>
#include <QObject>
#include <QString>

#include <optional>

namespace quillmere {

class StoredKeyStates final : public QObject {
    Q_OBJECT
public:
    enum class State { reading, found, absent, unreadable };

    explicit StoredKeyStates(QObject *parent = nullptr);

    // The account's state; the first ask starts its read.
    State state(const QString &account);
    // Reads the account again (after its key was saved or removed).
    void forget(const QString &account);
    // Why the last read of the account could not say (unreadable only).
    QString failure(const QString &account) const { return m_failures.value(account); }
    // A read answered that no keyring service runs; none until a read or the probe answers.
    std::optional<bool> keyringServiceMissing() const { return m_serviceMissing; }
    // Starts a read of no account's key, to learn whether a keyring service runs.
    void probe();

Q_SIGNALS:
    // A read answered.
    void changed();

private:
    void startRead(const QString &account);

    QHash<QString, State> m_states;
    QHash<QString, QString> m_failures;
    QHash<QString, quint64> m_generations;
    std::optional<bool> m_serviceMissing;
    quint64 m_generation = 0;
};

} // namespace quillmere
