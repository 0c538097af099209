// A Secret Service that answers every call with an error after a delay: a keyring daemon that
// runs and fails slowly. Owns org.freedesktop.secrets on the session bus and writes a line to
// standard output for every call as it comes ("received <member>") and as it is answered
// ("answered <member>").
//   quillmere_test_failing_secrets DELAY_MS ERROR_NAME MESSAGE
#include <gio/gio.h>

#include <stdio.h>
#include <stdlib.h>

static guint g_delayMs = 3000;
static const char *g_errorName = "org.freedesktop.DBus.Error.Failed";
static const char *g_errorMessage = "the keyring failed";

typedef struct {
    GDBusConnection *connection;
    GDBusMessage *call;
} Pending;

static gboolean answer(gpointer data)
{
    Pending *pending = data;
    GDBusMessage *reply = g_dbus_message_new_method_error_literal(pending->call, g_errorName, g_errorMessage);
    g_dbus_connection_send_message(pending->connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, NULL, NULL);
    printf("answered %s\n", g_dbus_message_get_member(pending->call));
    fflush(stdout);
    g_object_unref(reply);
    g_object_unref(pending->call);
    g_object_unref(pending->connection);
    g_free(pending);
    return G_SOURCE_REMOVE;
}

// Runs on GDBus's own thread: each incoming call is taken out of the normal dispatch and
// answered later from the main loop.
static GDBusMessage *takeCalls(GDBusConnection *connection, GDBusMessage *message, gboolean incoming, gpointer data)
{
    (void)data;
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    Pending *pending = g_new0(Pending, 1);
    pending->connection = g_object_ref(connection);
    pending->call = message; // the filter's reference
    printf("received %s\n", g_dbus_message_get_member(message));
    fflush(stdout);
    g_timeout_add(g_delayMs, answer, pending);
    return NULL;
}

static void acquired(GDBusConnection *connection, const gchar *name, gpointer data)
{
    (void)connection;
    (void)name;
    (void)data;
    printf("ready\n");
    fflush(stdout);
}

static void lost(GDBusConnection *connection, const gchar *name, gpointer data)
{
    (void)connection;
    (void)name;
    g_main_loop_quit(data);
}

int main(int argc, char **argv)
{
    if (argc > 1)
        g_delayMs = (guint)strtoul(argv[1], NULL, 10);
    if (argc > 2)
        g_errorName = argv[2];
    if (argc > 3)
        g_errorMessage = argv[3];
    GError *error = NULL;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
    if (!bus) {
        fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    g_dbus_connection_add_filter(bus, takeCalls, NULL, NULL);
    g_bus_own_name_on_connection(bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE, acquired, lost, loop,
                                 NULL);
    g_main_loop_run(loop);
    return 0;
}
