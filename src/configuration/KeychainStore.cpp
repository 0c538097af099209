#include "configuration/KeychainStore.h"

#include "platform/Worker.h"

#include <QStringDecoder>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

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

KeychainError KeychainError::readFailed(const QString &reason) { return KeychainError(Kind::readFailed, 0, reason); }
KeychainError KeychainError::previousKeyLost(qint32 status) { return KeychainError(Kind::previousKeyLost, status); }

KeychainError KeychainError::fromLookup(const SecretLookup &lookup)
{
    switch (lookup.failure) {
    case noSecretService: return serviceUnavailable();
    case keyringLocked: return locked();
    case keyringRefused: return accessRefused();
    case SecretStoreFailure::noDefaultKeyring: return noDefaultKeyring();
    default: return readFailed(lookup.reason.isEmpty() ? QString::number(lookup.failure) : lookup.reason);
    }
}

KeychainError KeychainError::fromStoreStatus(int status)
{
    switch (status) {
    case noSecretService: return serviceUnavailable();
    case keyringLocked: return locked();
    case keyringRefused: return accessRefused();
    case SecretStoreFailure::noDefaultKeyring: return noDefaultKeyring();
    default: return saveFailed(status);
    }
}

QString KeychainError::message() const
{
    switch (m_kind) {
    case Kind::saveFailed:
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
        return QStringLiteral("The keyring could not be read: ") + m_detail;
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

// One thread for every keyring call made off the main thread: a call waiting for the user
// to unlock the keyring holds up only the calls behind it.
QThreadPool &keyringThread()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *pool;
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
    std::shared_ptr<SecretStore> store = backend();
    QFuture<KeychainLookup> reading =
        QtConcurrent::run(&keyringThread(), [store, account] { return lookupIn(*store, account); });
    co_return co_await answerOf(std::move(reading));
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
    const int status = store->storeLabelled(service, account, *bytes, itemLabel);
    if (status != 0) {
        if (previous.outcome == SecretLookup::Outcome::found
            && store->storeLabelled(service, account, previous.value, itemLabel) != 0)
            throw KeychainError::previousKeyLost(status);
        throw KeychainError::fromStoreStatus(status);
    }
}

void KeychainStore::remove(const QString &account)
{
    backend()->clear(service, account);
}

} // namespace quillmere
