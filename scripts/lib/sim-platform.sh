# Shell functions that lay out a simulated platform for quorvel-sim: a
# platform root, a fake hwclock, a private system bus and the reference power
# manager service. Sourced by the demo and the benchmarks; the C++ tests have
# the same pieces in tests/support.
#
# sim_setup DIR BUILD   lays out DIR/root and DIR/bin and starts the bus
# sim_start_service LAYOUT [OPTION...]   starts the service (LAYOUT line|keyword)
# sim_stop              stops what sim_setup and sim_start_service started
# Afterwards: SIM_ROOT, SIM_BIN, SIM_COUNTER (the counter file's device path),
# SIM_SERVICE_LOG (the service's call log, one line per call it received),
# and DBUS_SYSTEM_BUS_ADDRESS exported.

sim_daemon_pid=""
sim_service_pid=""

sim_wait_for() { # TEST ARG: waits up to 5 s for `test TEST ARG`
    local i
    for i in $(seq 100); do
        test "$1" "$2" && return 0
        sleep 0.05
    done
    return 1
}

sim_setup() {
    SIM_DIR=$1
    SIM_BUILD=$2
    SIM_ROOT="$SIM_DIR/root"
    SIM_BIN="$SIM_DIR/bin"
    mkdir -p "$SIM_ROOT/sys/power" "$SIM_ROOT/proc/qelt-debugstat" "$SIM_ROOT/proc/qelt_pdbg/slp_info" \
        "$SIM_ROOT/etc/quorveltest" "$SIM_BIN"
    echo 0 >"$SIM_ROOT/sys/power/wakeup_count"
    : >"$SIM_ROOT/sys/power/state"
    # A stand-in for hwclock, so that nothing touches this machine's clock.
    printf '#!/bin/sh\nexit 0\n' >"$SIM_BIN/hwclock"
    chmod +x "$SIM_BIN/hwclock"

    local socket="$SIM_DIR/system_bus_socket"
    cat >"$SIM_DIR/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=$socket</listen>
  <include>$(realpath "$SIM_BUILD/tests/support/system-bus.conf")</include>
</busconfig>
CONF
    dbus-daemon --config-file="$SIM_DIR/bus.conf" --nofork --nopidfile >"$SIM_DIR/dbus-daemon.log" 2>&1 &
    sim_daemon_pid=$!
    sim_wait_for -S "$socket" || { echo "the bus did not start:" >&2; cat "$SIM_DIR/dbus-daemon.log" >&2; return 1; }
    # The plain address, as a device's system bus has it.
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$socket"
}

sim_start_service() {
    local layout=$1
    shift
    if [ "$layout" = keyword ]; then
        SIM_COUNTER=/proc/qelt_pdbg/slp_info/AP
    else
        SIM_COUNTER=/proc/qelt-debugstat/slp_cnt
    fi
    printf '[Property]\nsleep_cnt_file = %s\n' "$SIM_COUNTER" >"$SIM_ROOT/etc/quorveltest/quorveltest.ini"
    SIM_SERVICE_LOG="$SIM_DIR/service.log"
    rm -f "$SIM_DIR/service.ready"
    "$SIM_BUILD/tools/reference-pm-service" --address "$DBUS_SYSTEM_BUS_ADDRESS" \
        --log "$SIM_SERVICE_LOG" --ready-file "$SIM_DIR/service.ready" \
        --sleep-counter "$SIM_ROOT$SIM_COUNTER" --layout "$layout" "$@" 2>"$SIM_DIR/service.err" &
    sim_service_pid=$!
    sim_wait_for -s "$SIM_DIR/service.ready" ||
        { echo "the reference service did not start:" >&2; cat "$SIM_DIR/service.err" >&2; return 1; }
}

sim_stop() {
    local pid
    for pid in $sim_service_pid $sim_daemon_pid; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    sim_service_pid=""
    sim_daemon_pid=""
    return 0
}
