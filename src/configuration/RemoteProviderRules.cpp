#include "configuration/RemoteProviderRules.h"

namespace quillmere::provider_rules {

QString keychainAccount(const char *prefix, const QString &type, const QString &id)
{
    return QLatin1String(prefix) + QLatin1Char('.') + type + QLatin1Char('.') + id + QStringLiteral(".apiKey");
}

bool hasAPIKey(const QString &account)
{
    const std::optional<QString> key = KeychainStore::load(account);
    return key && !key->isEmpty();
}

void storeAPIKey(const QString &key, const QString &account, const QString &label)
{
    if (key.isEmpty()) {
        KeychainStore::remove(account);
        return;
    }
    try {
        KeychainStore::save(key, account, label);
    } catch (const KeychainError &) {
        // The previous key (or none) stays in place.
    }
}

} // namespace quillmere::provider_rules
