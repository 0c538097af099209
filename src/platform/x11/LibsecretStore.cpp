#include "platform/x11/LibsecretStore.h"

// GLib headers use "signals" as a name; Qt defines it as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

namespace quillmere {

namespace {

// Items are matched on service and account only, so items written by other tools with
// the same two attributes are found as well.
const SecretSchema kSchema = {
    "app.marrowfell.quillmere.apikeys",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct ErrorHolder {
    GError *error = nullptr;
    ~ErrorHolder() { if (error) g_error_free(error); }
    void reset()
    {
        if (error)
            g_error_free(error);
        error = nullptr;
    }
};

bool isTimeout(const GError *error)
{
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)
           || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT)
           || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

// Nothing answers for the service: no bus, no owner of its name, a connection that closed.
bool isNoService(const GError *error)
{
    if (!error)
        return false;
    if (error->domain == G_DBUS_ERROR)
        return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER
               || error->code == G_DBUS_ERROR_NO_SERVER || error->code == G_DBUS_ERROR_DISCONNECTED
               || error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || error->code == G_DBUS_ERROR_BAD_ADDRESS
               || error->code == G_DBUS_ERROR_NO_NETWORK || error->code == G_DBUS_ERROR_NO_REPLY;
    // The bus itself could not be reached; a remote error without a mapping of its own
    // (G_IO_ERROR_DBUS_ERROR) is the service's answer, not a missing link.
    return error->domain == G_IO_ERROR && !isTimeout(error)
           && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_DBUS_ERROR)
           && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)
           && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED);
}

// Worth a new connection: the service is gone from the cached one (a daemon that restarted
// no longer knows our session's objects). A service that answers with an error, or does not
// answer, is not asked again.
bool isLinkFailure(const GError *error)
{
    return isNoService(error) || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

// Runs the call; after a failure of the link, libsecret's cached connection to the service
// is dropped and the call made once more over a new one (a keyring daemon that restarted is
// reached again). A link that stays broken is dropped too, so a later call starts afresh.
template <typename Call>
auto reconnecting(ErrorHolder &err, Call call)
{
    auto result = call(&err.error);
    if (!isLinkFailure(err.error))
        return result;
    secret_service_disconnect();
    err.reset();
    result = call(&err.error);
    if (isLinkFailure(err.error))
        secret_service_disconnect();
    return result;
}

// The code of a failure (store(), a failed lookup()): the remedied ones by name, else the call's own code.
int failureCode(const GError *error)
{
    if (!error)
        return -1;
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
        return keyringLocked;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)
        || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED))
        return keyringRefused;
    // The default alias names a collection that does not exist (a fresh keyring never set up).
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT))
        return noDefaultKeyring;
    if (isTimeout(error))
        return keyringNoAnswer;
    if (isNoService(error))
        return noSecretService;
    // Some failures carry code 0 (G_DBUS_ERROR_FAILED); never report those as success.
    return error->code != 0 ? error->code : -1;
}

// The service's own words, without GDBus's "GDBus.Error:<name>: " in front.
QString reasonOf(const GError *error)
{
    if (!error)
        return {};
    GError *copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    QString reason = QString::fromUtf8(copy->message);
    g_error_free(copy);
    return reason;
}

} // namespace

SecretLookup LibsecretStore::lookup(const QString &service, const QString &account)
{
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    ErrorHolder err;
    // A search, not a plain lookup: libsecret's lookup reports a locked item it could not
    // unlock (a dismissed prompt) as no item at all.
    const auto flags = SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    GList *items = reconnecting(err, [&](GError **error) {
        return secret_password_search_sync(&kSchema, flags, nullptr, error, "service", s.constData(), "account",
                                           a.constData(), nullptr);
    });
    if (err.error)
        return SecretLookup::failed(failureCode(err.error), reasonOf(err.error));
    if (!items)
        return SecretLookup::absent();
    auto *item = static_cast<SecretRetrievable *>(items->data);
    ErrorHolder readErr;
    SecretValue *value = secret_retrievable_retrieve_secret_sync(item, nullptr, &readErr.error);
    g_list_free_full(items, g_object_unref);
    if (readErr.error)
        return SecretLookup::failed(failureCode(readErr.error), reasonOf(readErr.error));
    // No error and no secret: the item stayed locked.
    if (!value)
        return SecretLookup::failed(keyringLocked);
    gsize length = 0;
    const gchar *bytes = secret_value_get(value, &length);
    QByteArray result(bytes ? bytes : "", bytes ? static_cast<qsizetype>(length) : 0);
    secret_value_unref(value);
    return SecretLookup::found(std::move(result));
}

void LibsecretStore::clear(const QString &service, const QString &account)
{
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    ErrorHolder err;
    reconnecting(err, [&](GError **error) {
        return secret_password_clear_sync(&kSchema, nullptr, error, "service", s.constData(), "account",
                                          a.constData(), nullptr);
    });
}

int LibsecretStore::store(const QString &service, const QString &account, const QByteArray &value)
{
    return storeLabelled(service, account, value, account);
}

int LibsecretStore::storeLabelled(const QString &service, const QString &account, const QByteArray &value,
                                  const QString &label)
{
    return write(service, account, value, label).status;
}

SecretWrite LibsecretStore::write(const QString &service, const QString &account, const QByteArray &value,
                                  const QString &itemLabel)
{
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    // The Secret Service requires a label: what the desktop's password manager shows.
    const QByteArray label = (itemLabel.isEmpty() ? account : itemLabel).toUtf8();
    SecretValue *secret = secret_value_new(value.constData(), value.size(), "text/plain");
    ErrorHolder err;
    const gboolean ok = reconnecting(err, [&](GError **error) {
        return secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.constData(), secret,
                                                 nullptr, error, "service", s.constData(), "account", a.constData(),
                                                 nullptr);
    });
    secret_value_unref(secret);
    if (ok)
        return {};
    return {failureCode(err.error), reasonOf(err.error)};
}

namespace {

// Every item of the account, locked or not, without their secrets (free with
// g_list_free_full(items, g_object_unref)).
GList *itemsOf(const QString &service, const QString &account, ErrorHolder &err)
{
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    return reconnecting(err, [&](GError **error) {
        return secret_password_search_sync(&kSchema, SECRET_SEARCH_ALL, nullptr, error, "service", s.constData(),
                                           "account", a.constData(), nullptr);
    });
}

} // namespace

int LibsecretStore::count(const QString &service, const QString &account)
{
    ErrorHolder err;
    GList *items = itemsOf(service, account, err);
    if (err.error)
        return -1;
    const int n = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return n;
}

QStringList LibsecretStore::labels(const QString &service, const QString &account)
{
    ErrorHolder err;
    GList *items = itemsOf(service, account, err);
    QStringList found;
    for (GList *item = items; item; item = item->next) {
        gchar *label = secret_retrievable_get_label(static_cast<SecretRetrievable *>(item->data));
        found.append(QString::fromUtf8(label));
        g_free(label);
    }
    g_list_free_full(items, g_object_unref);
    return found;
}

} // namespace quillmere
