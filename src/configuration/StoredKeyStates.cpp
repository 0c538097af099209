#include "configuration/StoredKeyStates.h"

#include "configuration/KeychainStore.h"

#include <QPointer>
#include <QCoro/QCoroTask>

namespace quillmere {

namespace {

// An account no provider has: its read only tells whether the keyring answers.
const QString probeAccount = QStringLiteral("quillmere.keyring-probe");

} // namespace

StoredKeyStates::StoredKeyStates(QObject *parent) : QObject(parent) {}

StoredKeyStates::State StoredKeyStates::state(const QString &account)
{
    const auto it = m_states.constFind(account);
    if (it != m_states.constEnd())
        return *it;
    startRead(account);
    return State::reading;
}

void StoredKeyStates::forget(const QString &account)
{
    m_states.remove(account);
    m_failures.remove(account);
    m_generations.remove(account); // a read still under way no longer counts
}

void StoredKeyStates::probe()
{
    startRead(probeAccount);
}

void StoredKeyStates::startRead(const QString &account)
{
    m_states.insert(account, State::reading);
    const quint64 generation = ++m_generation;
    m_generations.insert(account, generation);
    [](QPointer<StoredKeyStates> self, QString account, quint64 generation) -> QCoro::Task<> {
        const KeychainLookup lookup = co_await KeychainStore::read(account);
        if (!self || self->m_generations.value(account) != generation)
            co_return;
        State state = State::absent;
        switch (lookup.outcome) {
        case KeychainLookup::Outcome::found: state = lookup.key.isEmpty() ? State::absent : State::found; break;
        case KeychainLookup::Outcome::absent: state = State::absent; break;
        case KeychainLookup::Outcome::failed: state = State::unreadable; break;
        }
        const bool missing = lookup.error && lookup.error->kind() == KeychainError::Kind::serviceUnavailable;
        if (state == State::unreadable)
            self->m_failures.insert(account, lookup.error ? lookup.error->message() : QString());
        self->m_serviceMissing = missing;
        self->m_states.insert(account, state);
        Q_EMIT self->changed();
    }(QPointer<StoredKeyStates>(this), account, generation);
}

} // namespace quillmere
