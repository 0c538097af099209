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
};

} // namespace

std::optional<QByteArray> LibsecretStore::lookup(const QString &service, const QString &account)
{
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    ErrorHolder err;
    SecretValue *value = secret_password_lookup_binary_sync(&kSchema, nullptr, &err.error,
                                                            "service", s.constData(),
                                                            "account", a.constData(), nullptr);
    if (!value)
        return std::nullopt;
    gsize length = 0;
    const gchar *bytes = secret_value_get(value, &length);
    QByteArray result(bytes ? bytes : "", bytes ? static_cast<qsizetype>(length) : 0);
    secret_value_unref(value);
    return result;
}

void LibsecretStore::clear(const QString &service, const QString &account)
{
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    ErrorHolder err;
    secret_password_clear_sync(&kSchema, nullptr, &err.error,
                               "service", s.constData(), "account", a.constData(), nullptr);
}

int LibsecretStore::store(const QString &service, const QString &account, const QByteArray &value)
{
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    // The Secret Service requires a label; the account name says what the item is.
    const QByteArray label = a;
    SecretValue *secret = secret_value_new(value.constData(), value.size(), "text/plain");
    ErrorHolder err;
    const gboolean ok = secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT,
                                                          label.constData(), secret, nullptr,
                                                          &err.error,
                                                          "service", s.constData(),
                                                          "account", a.constData(), nullptr);
    secret_value_unref(secret);
    if (ok)
        return 0;
    // Some failures carry code 0 (G_DBUS_ERROR_FAILED); never report those as success.
    if (err.error && err.error->code != 0)
        return err.error->code;
    return -1;
}

int LibsecretStore::count(const QString &service, const QString &account)
{
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    ErrorHolder err;
    GList *items = secret_password_search_sync(&kSchema, SECRET_SEARCH_ALL, nullptr, &err.error,
                                               "service", s.constData(),
                                               "account", a.constData(), nullptr);
    if (err.error)
        return -1;
    const int n = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return n;
}

} // namespace quillmere
