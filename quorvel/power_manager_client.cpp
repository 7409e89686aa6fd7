// Wake lock and screen control through the power manager service.
#include "bus_call.h"
#include "quorvel.h"

#include <stdio.h>

#define PM_DESTINATION QUORVEL_PM_BUS_NAME
#define PM_OBJECT_PATH QUORVEL_PM_OBJECT_PATH
#define PM_INTERFACE QUORVEL_PM_BUS_NAME
#define WAKE_LOCK_TAG "QuorvelTest"

static int type_array[1];

// A failed call does not stop the cycle; it is logged so that the log of a
// device whose lock was never taken does not read like one whose lock was.
static void call_power_manager(const char *method)
{
    if (bus_call(DBUS_BUS_SYSTEM, PM_DESTINATION, PM_OBJECT_PATH, PM_INTERFACE, method, NULL, NULL, type_array, 1,
                 WAKE_LOCK_TAG) < 0)
        printf("[%s] -E- %s fail: %s\n", get_cur_time(), method, bus_call_error());
}

void get_wake_lock(void)
{
    printf("[%s] -D- get_wake_lock start\n", get_cur_time());
    type_array[0] = DBUS_TYPE_STRING;
    printf("[%s] -D- get_wake_lock:%s from powermanagerservice\n", get_cur_time(), WAKE_LOCK_TAG);
    call_power_manager("aquire_lock");
    printf("[%s] -D- turn on screen from powermanagerservice\n", get_cur_time());
    call_power_manager("screen_on");
    printf("[%s] -D- get_wake_lock end\n", get_cur_time());
}

void release_wake_lock(void)
{
    printf("[%s] -D- release_wake_lock start\n", get_cur_time());
    type_array[0] = DBUS_TYPE_STRING;
    printf("[%s] -D- release_wake_lock:%s from powermanagerservice\n", get_cur_time(), WAKE_LOCK_TAG);
    call_power_manager("release_lock");
    printf("[%s] -D- turn off screen from powermanagerservice\n", get_cur_time());
    call_power_manager("screen_off");
    printf("[%s] -D- release_wake_lock end\n", get_cur_time());
}
