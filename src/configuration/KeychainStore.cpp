#include "configuration/KeychainStore.h"

#include "platform/Worker.h"

#include <QHash>
#include <QPromise>
#include <QStringDecoder>
#include <QThreadPool>

#include <deque>
#include <functional>
#include <mutex>

namespace quillmere {

namespace {

std::mutex g_backendMutex;
std::shared_ptr<SecretStore> g_backend;

// What the keychain reaches until the composition root installs the desktop's store: nothing,
// so keys are neither read nor written anywhere else.
class NoSecretStore final : public SecretStore {
public:
    SecretLookup lookup(const QString &, const QString &) override
    {
        return SecretLookup::failed(noSecretService);
    }
    void clear(const QString &, const QString &) override {}
    int store(const QString &, const QString &, const QByteArray &) override { return noSecretService; }
};

// UTF-8 bytes of text, or none when it holds an unpaired surrogate (no lossless form).
std::optional<QByteArray> utf8Exactly(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate())
                return std::nullopt;
            ++i;
        } else if (c.isLowSurrogate()) {
            return std::nullopt;
        }
    }
    return text.toUtf8();
}

} // namespace

KeychainError KeychainError::saveFailed(qint32 status)
{
    return KeychainError(Kind::saveFailed, status);
}

KeychainError KeychainError::dataConversionFailed()
{
    return KeychainError(Kind::dataConversionFailed, 0);
}

KeychainError KeychainError::serviceUnavailable() { return KeychainError(Kind::serviceUnavailable, 0); }
KeychainError KeychainError::locked() { return KeychainError(Kind::locked, 0); }
KeychainError KeychainError::accessRefused() { return KeychainError(Kind::accessRefused, 0); }
KeychainError KeychainError::noDefaultKeyring() { return KeychainError(Kind::noDefaultKeyring, 0); }
KeychainError KeychainError::noAnswer() { return KeychainError(Kind::noAnswer, 0); }

KeychainError KeychainError::readFailed(const QString &reason) { return KeychainError(Kind::readFailed, 0, reason); }
KeychainError KeychainError::previousKeyLost(qint32 status) { return KeychainError(Kind::previousKeyLost, status); }

KeychainError KeychainError::fromLookup(const SecretLookup &lookup)
{
    switch (lookup.failure) {
    case noSecretService: return serviceUnavailable();
    case keyringLocked: return locked();
    case keyringRefused: return accessRefused();
    case SecretStoreFailure::noDefaultKeyring: return noDefaultKeyring();
    case keyringNoAnswer: return noAnswer();
    default: return readFailed(lookup.reason.isEmpty() ? QString::number(lookup.failure) : lookup.reason);
    }
}

KeychainError KeychainError::fromStoreStatus(int status, const QString &reason)
{
    switch (status) {
    case noSecretService: return serviceUnavailable();
    case keyringLocked: return locked();
    case keyringRefused: return accessRefused();
    case SecretStoreFailure::noDefaultKeyring: return noDefaultKeyring();
    case keyringNoAnswer: return noAnswer();
    default: return KeychainError(Kind::saveFailed, status, reason);
    }
}

QString KeychainError::message() const
{
    switch (m_kind) {
    case Kind::saveFailed:
        if (!m_detail.isEmpty())
            return QStringLiteral("The keyring failed: ") + m_detail;
        return QStringLiteral("Keychain save failed: ") + QString::number(m_status);
    case Kind::dataConversionFailed:
        return QStringLiteral("Failed to convert data");
    case Kind::serviceUnavailable:
        return QStringLiteral("No keyring service is running (such as GNOME Keyring or KWallet)");
    case Kind::locked:
        return QStringLiteral("The keyring is locked; unlock it and try again");
    case Kind::accessRefused:
        return QStringLiteral("Access to the keyring was refused");
    case Kind::noDefaultKeyring:
        return QStringLiteral("The keyring has no default collection to keep the key in");
    case Kind::readFailed:
        return QStringLiteral("The keyring failed: ") + m_detail;
    case Kind::noAnswer:
        return QStringLiteral("The keyring did not answer (it runs, but it may be stuck)");
    case Kind::previousKeyLost:
        return QStringLiteral("Keychain save failed: ") + QString::number(m_status)
               + QStringLiteral("; the earlier key could not be put back, so none is stored");
    }
    return {};
}

QString KeychainError::caseDescription() const
{
    switch (m_kind) {
    case Kind::saveFailed:
        return QStringLiteral("saveFailed(%1)").arg(m_status);
    case Kind::dataConversionFailed:
        return QStringLiteral("dataConversionFailed");
    case Kind::serviceUnavailable:
        return QStringLiteral("serviceUnavailable");
    case Kind::locked:
        return QStringLiteral("locked");
    case Kind::accessRefused:
        return QStringLiteral("accessRefused");
    case Kind::noDefaultKeyring:
        return QStringLiteral("noDefaultKeyring");
    case Kind::readFailed:
        return QStringLiteral("readFailed(\"%1\")").arg(m_detail);
    case Kind::previousKeyLost:
        return QStringLiteral("previousKeyLost(%1)").arg(m_status);
    case Kind::noAnswer:
        return QStringLiteral("noAnswer");
    }
    return {};
}

std::shared_ptr<SecretStore> KeychainStore::setBackend(std::shared_ptr<SecretStore> backend)
{
    std::lock_guard lock(g_backendMutex);
    auto previous = std::move(g_backend);
    g_backend = std::move(backend);
    return previous;
}

std::shared_ptr<SecretStore> KeychainStore::backend()
{
    std::lock_guard lock(g_backendMutex);
    if (!g_backend)
        g_backend = std::make_shared<NoSecretStore>();
    return g_backend;
}

namespace {

std::optional<QString> decodedExactly(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

KeychainLookup lookupIn(SecretStore &store, const QString &account)
{
    const SecretLookup found = store.lookup(KeychainStore::service, account);
    switch (found.outcome) {
    case SecretLookup::Outcome::absent:
        return {};
    case SecretLookup::Outcome::failed:
        return {KeychainLookup::Outcome::failed, {}, KeychainError::fromLookup(found)};
    case SecretLookup::Outcome::found:
        break;
    }
    std::optional<QString> text = decodedExactly(found.value);
    if (!text)
        return {KeychainLookup::Outcome::failed, {}, KeychainError::dataConversionFailed()};
    return {KeychainLookup::Outcome::found, std::move(*text), std::nullopt};
}

// The keyring calls made off the main thread. Each account's calls run one after another,
// in the order they were asked for; different accounts' calls run side by side, so a call
// that waits on an unlock prompt or a keyring that fails slowly holds up only its account.
class KeyringCalls {
public:
    static KeyringCalls &instance()
    {
        static auto *calls = new KeyringCalls; // outlives the threads' last calls
        return *calls;
    }

    QFuture<KeychainLookup> read(const std::shared_ptr<SecretStore> &store, const QString &account)
    {
        std::lock_guard lock(m_mutex);
        Queue &queue = m_queues[account];
        if (queue.sharedRead && queue.sharedReadStore == store)
            return *queue.sharedRead;
        auto promise = std::make_shared<QPromise<KeychainLookup>>();
        QFuture<KeychainLookup> future = promise->future();
        const quint64 id = ++m_reads;
        queue.sharedRead = future;
        queue.sharedReadStore = store;
        queue.sharedReadId = id;
        enqueueLocked(account, [this, store, account, promise, id] {
            promise->start();
            KeychainLookup found = lookupIn(*store, account);
            {
                std::lock_guard lock(m_mutex);
                Queue &queue = m_queues[account];
                if (queue.sharedReadId == id) // a read asked from now on reads again
                    forgetSharedRead(queue);
            }
            promise->addResult(std::move(found));
            promise->finish();
        });
        return future;
    }

    template <typename T>
    QFuture<T> run(const QString &account, std::function<T()> call)
    {
        auto promise = std::make_shared<QPromise<T>>();
        QFuture<T> future = promise->future();
        std::lock_guard lock(m_mutex);
        forgetSharedRead(m_queues[account]); // a read after this call sees what it did
        enqueueLocked(account, [promise, call = std::move(call)] {
            promise->start();
            promise->addResult(call());
            promise->finish();
        });
        return future;
    }

private:
    struct Queue {
        std::deque<std::function<void()>> calls;
        bool running = false;
        std::optional<QFuture<KeychainLookup>> sharedRead;
        std::shared_ptr<SecretStore> sharedReadStore;
        quint64 sharedReadId = 0;
    };

    KeyringCalls()
    {
        m_pool.setMaxThreadCount(8);
        m_pool.setExpiryTimeout(30000);
    }

    static void forgetSharedRead(Queue &queue)
    {
        queue.sharedRead.reset();
        queue.sharedReadStore.reset();
        queue.sharedReadId = 0;
    }

    void enqueueLocked(const QString &account, std::function<void()> call)
    {
        Queue &queue = m_queues[account];
        queue.calls.push_back(std::move(call));
        if (!queue.running) {
            queue.running = true;
            startNextLocked(account);
        }
    }

    void startNextLocked(const QString &account)
    {
        Queue &queue = m_queues[account];
        if (queue.calls.empty()) {
            queue.running = false;
            if (!queue.sharedRead)
                m_queues.remove(account);
            return;
        }
        std::function<void()> call = std::move(queue.calls.front());
        queue.calls.pop_front();
        m_pool.start([this, account, call = std::move(call)] {
            call();
            std::lock_guard lock(m_mutex);
            startNextLocked(account);
        });
    }

    std::mutex m_mutex;
    QHash<QString, Queue> m_queues;
    quint64 m_reads = 0;
    QThreadPool m_pool;
};

// save(), with its error as the outcome.
std::optional<KeychainError> savedIn(const QString &value, const QString &account, const QString &label)
{
    try {
        if (value.isEmpty())
            KeychainStore::remove(account);
        else
            KeychainStore::save(value, account, label);
    } catch (const KeychainError &error) {
        return error;
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> KeychainStore::load(const QString &account)
{
    KeychainLookup found = lookup(account);
    if (found.outcome != KeychainLookup::Outcome::found)
        return std::nullopt;
    return std::move(found.key);
}

KeychainLookup KeychainStore::lookup(const QString &account)
{
    return lookupIn(*backend(), account);
}

QCoro::Task<KeychainLookup> KeychainStore::read(QString account)
{
    QFuture<KeychainLookup> reading = KeyringCalls::instance().read(backend(), account);
    co_return co_await answerOf(std::move(reading));
}

QCoro::Task<std::optional<KeychainError>> KeychainStore::write(QString value, QString account, QString label)
{
    QFuture<std::optional<KeychainError>> writing = KeyringCalls::instance().run<std::optional<KeychainError>>(
        account, [value, account, label] { return savedIn(value, account, label); });
    co_return co_await answerOf(std::move(writing));
}

void KeychainStore::discard(const QString &account)
{
    KeyringCalls::instance().run<bool>(account, [account] {
        remove(account);
        return true;
    });
}

QString apiKeyItemLabel(const QString &typeName, const QString &providerName)
{
    return QStringLiteral("Quillmere: API key of %1 provider %2").arg(typeName, providerName);
}

void KeychainStore::save(const QString &value, const QString &account, const QString &label)
{
    const std::optional<QByteArray> bytes = utf8Exactly(value);
    if (!bytes)
        throw KeychainError::dataConversionFailed();
    const auto store = backend();
    // Matched on the attributes alone, so whatever the old item held it is gone before
    // the add and exactly one item remains. The old key is kept at hand meanwhile: when the
    // add fails, the working key goes back rather than being lost. A keyring that cannot
    // say whether there is an old key is left untouched.
    const SecretLookup previous = store->lookup(service, account);
    if (previous.outcome == SecretLookup::Outcome::failed)
        throw KeychainError::fromLookup(previous);
    store->clear(service, account);
    const QString itemLabel = label.isEmpty() ? account : label;
    const SecretWrite written = store->write(service, account, *bytes, itemLabel);
    if (written.status != 0) {
        if (previous.outcome == SecretLookup::Outcome::found
            && store->storeLabelled(service, account, previous.value, itemLabel) != 0)
            throw KeychainError::previousKeyLost(written.status);
        throw KeychainError::fromStoreStatus(written.status, written.reason);
    }
}

void KeychainStore::remove(const QString &account)
{
    backend()->clear(service, account);
}

} // namespace quillmere
