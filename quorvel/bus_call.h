// The synchronous D-Bus method call that the power manager client makes,
// in place of the platform's bus-call library.
#ifndef QUORVEL_BUS_CALL_H
#define QUORVEL_BUS_CALL_H

#include <dbus/dbus.h>

// Calls method on interface at path of destination on the given bus with
// one argument per entry of type_array (only DBUS_TYPE_STRING, 's', is
// supported), the values following as variable arguments. Waits for the
// answer at most QUORVEL_BUS_TIMEOUT_MS milliseconds. When reply is not
// NULL it receives the reply, and when connection is not NULL a reference
// to the connection; the caller unrefs both. Returns 0 when the method
// returned, a negative value when the call failed; bus_call_error() then
// tells why. Never exits the process, also when the bus goes away: the next
// call connects again.
int bus_call(DBusBusType bus_type, const char *destination, const char *path, const char *interface, const char *method,
             DBusMessage **reply, DBusConnection **connection, const int *type_array, int type_count, ...);

// Opens a private connection to the bus at address and registers on it,
// the bus's Hello reply awaited at most QUORVEL_BUS_TIMEOUT_MS
// milliseconds; the connection does not end the process when the bus goes
// away. NULL when that fails; bus_call_error() then tells why. The caller
// closes and unrefs the connection.
DBusConnection *bus_open(const char *address);

// The address of a bus type: DBUS_SYSTEM_BUS_ADDRESS (or the system bus's
// standard socket), DBUS_SESSION_BUS_ADDRESS or DBUS_STARTER_ADDRESS; NULL
// when there is none.
const char *bus_address(DBusBusType bus_type);

// Why the last failed call failed: "timeout", or the D-Bus error's name and message.
const char *bus_call_error(void);

#endif
