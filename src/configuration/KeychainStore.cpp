#include "configuration/KeychainStore.h"
#include "platform/x11/LibsecretStore.h"

#include <QStringDecoder>

#include <mutex>

namespace quillmere {

namespace {

std::mutex g_backendMutex;
std::shared_ptr<SecretStore> g_backend;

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
        g_backend = std::make_shared<LibsecretStore>();
    return g_backend;
}

std::optional<QString> KeychainStore::load(const QString &account)
{
    const std::optional<QByteArray> bytes = backend()->lookup(service, account);
    if (!bytes)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(*bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

void KeychainStore::save(const QString &value, const QString &account)
{
    const std::optional<QByteArray> bytes = utf8Exactly(value);
    if (!bytes)
        throw KeychainError::dataConversionFailed();
    const auto store = backend();
    // Matched on the attributes alone, so whatever the old item held it is gone before
    // the add and exactly one item remains. The old key is kept at hand meanwhile: when the
    // add fails, the working key goes back rather than being lost.
    const std::optional<QByteArray> previous = store->lookup(service, account);
    store->clear(service, account);
    const int status = store->store(service, account, *bytes);
    if (status != 0) {
        if (previous)
            store->store(service, account, *previous);
        throw KeychainError::fromStoreStatus(status);
    }
}

void KeychainStore::remove(const QString &account)
{
    backend()->clear(service, account);
}

} // namespace quillmere
