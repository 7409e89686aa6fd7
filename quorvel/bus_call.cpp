// Synchronous method calls on a D-Bus bus through libdbus.
//
// Each bus type keeps one private connection, made on first use and made
// again after the bus went away. libdbus's shared connections end the
// process when the bus disconnects, and connecting through dbus_bus_get
// waits up to libdbus's default of 25 s for the bus's Hello reply: both
// are avoided by opening the address ourselves and registering with the
// same timeout as every call.
#include "bus_call.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define BUS_TYPE_COUNT 3
// Where the system bus listens when DBUS_SYSTEM_BUS_ADDRESS does not say.
#define SYSTEM_BUS_DEFAULT_ADDRESS "unix:path=/var/run/dbus/system_bus_socket"

static DBusConnection *s_bus_connection[BUS_TYPE_COUNT];
static char s_bus_call_error[512];

const char *bus_call_error(void)
{
    return s_bus_call_error;
}

static int fail(const char *why)
{
    snprintf(s_bus_call_error, sizeof s_bus_call_error, "%s", why);
    return -1;
}

static int fail_named(const DBusError *err)
{
    snprintf(s_bus_call_error, sizeof s_bus_call_error, "%s: %s", err->name, err->message ? err->message : "");
    return -1;
}

static int fail_with(const DBusError *err)
{
    if (dbus_error_has_name(err, DBUS_ERROR_NO_REPLY) || dbus_error_has_name(err, DBUS_ERROR_TIMEOUT))
        return fail("timeout");
    return fail_named(err);
}

static long elapsed_ms(const struct timespec *since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since->tv_sec) * 1000L + (now.tv_nsec - since->tv_nsec) / 1000000L;
}

const char *bus_address(DBusBusType bus_type)
{
    const char *address = NULL;
    switch (bus_type) {
    case DBUS_BUS_SYSTEM:
        address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (address == NULL || address[0] == '\0')
            address = SYSTEM_BUS_DEFAULT_ADDRESS;
        break;
    case DBUS_BUS_SESSION:
        address = getenv("DBUS_SESSION_BUS_ADDRESS");
        break;
    case DBUS_BUS_STARTER:
        address = getenv("DBUS_STARTER_ADDRESS");
        break;
    }
    return address != NULL && address[0] != '\0' ? address : NULL;
}

static void drop_connection(DBusBusType bus_type)
{
    DBusConnection *conn = s_bus_connection[bus_type];
    if (conn == NULL)
        return;
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    s_bus_connection[bus_type] = NULL;
}

// The bus's Hello call, which every connection makes first, bounded by the
// call timeout.
static int register_on_bus(DBusConnection *conn, DBusError *err)
{
    DBusMessage *hello = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
    if (hello == NULL)
        return fail("out of memory");
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn, hello, QUORVEL_BUS_TIMEOUT_MS, err);
    dbus_message_unref(hello);
    if (reply == NULL)
        return fail_with(err);
    const char *name = NULL;
    int ok = dbus_message_get_args(reply, err, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) &&
             dbus_bus_set_unique_name(conn, name);
    dbus_message_unref(reply);
    if (!ok)
        return dbus_error_is_set(err) ? fail_with(err) : fail("out of memory");
    return 0;
}

// The authentication that opens every connection. libdbus waits for it
// without a bound before it sends anything, also within a call that has a
// timeout: a bus that takes the connection and never answers (a stopped
// daemon) would hold the caller for good. It is driven here instead, within
// the call timeout.
static int authenticate(DBusConnection *conn)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!dbus_connection_get_is_authenticated(conn)) {
        long left = QUORVEL_BUS_TIMEOUT_MS - elapsed_ms(&start);
        if (!dbus_connection_get_is_connected(conn))
            return fail(DBUS_ERROR_DISCONNECTED ": the bus closed the connection");
        if (left <= 0)
            return fail("timeout");
        dbus_connection_read_write(conn, (int)left);
    }
    return 0;
}

DBusConnection *bus_open(const char *address)
{
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *conn = dbus_connection_open_private(address, &err);
    if (conn == NULL) {
        fail_with(&err);
        dbus_error_free(&err);
        return NULL;
    }
    // The program never dispatches this connection, and dispatching the
    // bus's Disconnected message is where libdbus would _exit(1). It still
    // matters: bus_call hands the connection to callers that ask for it,
    // and one that dispatches it (a main loop, or
    // dbus_connection_read_write_dispatch) must not see the whole process
    // end when the bus restarts, as bus_call.h promises.
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    if (authenticate(conn) != 0 || register_on_bus(conn, &err) != 0) {
        dbus_error_free(&err);
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        return NULL;
    }
    return conn;
}

static DBusConnection *connect_bus(DBusBusType bus_type)
{
    DBusConnection *conn = s_bus_connection[bus_type];
    // A bus that went away since the last call has left a hang-up on the
    // socket, which libdbus notices only when it reads: read what is there
    // without waiting, so that a restarted bus gets a new connection
    // instead of a call on the dead one.
    if (conn != NULL)
        dbus_connection_read_write(conn, 0);
    if (conn != NULL && dbus_connection_get_is_connected(conn))
        return conn;
    drop_connection(bus_type);

    const char *address = bus_address(bus_type);
    if (address == NULL) {
        fail("no address for this bus");
        return NULL;
    }
    s_bus_connection[bus_type] = bus_open(address);
    return s_bus_connection[bus_type];
}

static int names_are_valid(const char *destination, const char *path, const char *interface, const char *method)
{
    // libdbus aborts the process on an invalid name, so they are checked first.
    return destination != NULL && path != NULL && interface != NULL && method != NULL &&
           dbus_validate_bus_name(destination, NULL) && dbus_validate_path(path, NULL) &&
           dbus_validate_interface(interface, NULL) && dbus_validate_member(method, NULL);
}

static int append_args(DBusMessage *msg, const int *type_array, int type_count, va_list args)
{
    DBusMessageIter iter;
    dbus_message_iter_init_append(msg, &iter);
    for (int i = 0; i < type_count; i++) {
        if (type_array[i] != DBUS_TYPE_STRING)
            return fail("unsupported argument type");
        const char *value = va_arg(args, const char *);
        if (value == NULL || !dbus_validate_utf8(value, NULL))
            return fail("argument is not a valid string");
        if (!dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &value))
            return fail("out of memory");
    }
    return 0;
}

// Messages that are not the reply we wait for (the bus's NameAcquired, a
// reply that came after its timeout) would pile up in the connection's
// queue, since nothing else reads it.
static void discard_incoming(DBusConnection *conn)
{
    DBusMessage *msg;
    while ((msg = dbus_connection_pop_message(conn)) != NULL)
        dbus_message_unref(msg);
}

static int send_call(DBusConnection *conn, DBusMessage *msg, DBusMessage **reply)
{
    DBusError err;
    dbus_error_init(&err);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    DBusMessage *answer = dbus_connection_send_with_reply_and_block(conn, msg, QUORVEL_BUS_TIMEOUT_MS, &err);
    discard_incoming(conn);
    if (answer == NULL) {
        // NoReply is libdbus's timeout, but also what libdbus reports when
        // the bus connection is lost during the call, and what the bus
        // answers when the service leaves the bus without replying.
        int no_reply = dbus_error_has_name(&err, DBUS_ERROR_NO_REPLY);
        if (no_reply && !dbus_connection_get_is_connected(conn))
            fail(DBUS_ERROR_DISCONNECTED ": the bus connection was lost during the call");
        else if (no_reply && elapsed_ms(&start) < QUORVEL_BUS_TIMEOUT_MS)
            fail_named(&err);
        else
            fail_with(&err);
        dbus_error_free(&err);
        return -1;
    }
    if (reply != NULL)
        *reply = answer;
    else
        dbus_message_unref(answer);
    return 0;
}

int bus_call(DBusBusType bus_type, const char *destination, const char *path, const char *interface, const char *method,
             DBusMessage **reply, DBusConnection **connection, const int *type_array, int type_count, ...)
{
    if (reply != NULL)
        *reply = NULL;
    if (connection != NULL)
        *connection = NULL;
    if ((unsigned)bus_type >= BUS_TYPE_COUNT)
        return fail("unknown bus type");
    if (!names_are_valid(destination, path, interface, method))
        return fail("invalid destination, path, interface or method name");
    if (type_count < 0 || (type_count > 0 && type_array == NULL))
        return fail("invalid argument types");

    DBusMessage *msg = dbus_message_new_method_call(destination, path, interface, method);
    if (msg == NULL)
        return fail("out of memory");
    va_list args;
    va_start(args, type_count);
    int status = append_args(msg, type_array, type_count, args);
    va_end(args);

    DBusConnection *conn = status == 0 ? connect_bus(bus_type) : NULL;
    if (status == 0 && conn == NULL)
        status = -1;
    if (status == 0)
        status = send_call(conn, msg, reply);
    dbus_message_unref(msg);
    if (status == 0 && connection != NULL)
        *connection = dbus_connection_ref(conn);
    return status;
}
