#pragma once
// The user's Secret Service (GNOME Keyring, KWallet) over D-Bus through libsecret: items in
// the default collection, attributes "service" and "account". Calls are synchronous (and a
// lookup of a locked item waits for the unlock prompt's answer); they may be made from
// several threads at once. When the link to the service fails (a keyring daemon that
// restarted, say), the cached connection is dropped and the call made once more over a new
// one; a service that answers with an error, or not at all, is not asked again.
#include "platform/SecretStore.h"

#include <QStringList>

namespace quillmere {

class LibsecretStore final : public SecretStore {
public:
    SecretLookup lookup(const QString &service, const QString &account) override;
    void clear(const QString &service, const QString &account) override;
    // Labelled with the account name.
    int store(const QString &service, const QString &account, const QByteArray &value) override;
    int storeLabelled(const QString &service, const QString &account, const QByteArray &value,
                      const QString &label) override;
    SecretWrite write(const QString &service, const QString &account, const QByteArray &value,
                      const QString &label) override;

    // How many items carry these attributes, whatever else they hold; -1 on failure.
    int count(const QString &service, const QString &account);
    // The labels of those items.
    QStringList labels(const QString &service, const QString &account);
};

} // namespace quillmere
