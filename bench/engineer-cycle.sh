#!/bin/sh
# The suspend/resume cycle as a test engineer would write it without quorvel:
# dbus-send for the four power manager calls, sleep for the phases, cat of
# the sleep counter at each wake-up. cycle-bench runs it beside quorvel with
# the same -s, -w and -n on the same bus.
#
#   engineer-cycle.sh [-s SLEEP] [-w AWAKE] [-n COUNT]
#   SLP_CNT_FILE   the counter file (default /proc/qelt_pdbg/slp_info/AP)

sleep_time=10
wakeup_time=10
count=10
while getopts s:w:n: opt; do
    case $opt in
    s) sleep_time=$OPTARG ;;
    w) wakeup_time=$OPTARG ;;
    n) count=$OPTARG ;;
    *) exit 2 ;;
    esac
done
counter=${SLP_CNT_FILE:-/proc/qelt_pdbg/slp_info/AP}

pm() {
    dbus-send --system --print-reply --dest=com.quorvel.powermanagerservice /com/quorvel/powermanagerservice \
        com.quorvel.powermanagerservice."$1" string:QuorvelTest
}

pm aquire_lock
pm screen_on
i=0
while :; do
    sleep "$wakeup_time"
    pm release_lock
    pm screen_off
    i=$((i + 1))
    [ "$i" -ge "$count" ] && break
    echo "sleep $i of $count"
    sleep "$sleep_time"
    pm aquire_lock
    pm screen_on
    echo "sleep count: $(cat "$counter")"
done
echo "done: $count sleeps"
