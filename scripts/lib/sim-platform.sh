# The simulated platform for scripts: a platform root, a fake hwclock, a
# private system bus and the reference power manager service simulating
# sleeps, laid out and run by the build's tests/support/quorvel-sim-platform,
# the same code as the C++ tests' fixtures. Sourced by the demo (bash).
#
# sim_start BUILD LAYOUT [SERVICE-OPTION...]   starts it (LAYOUT line|keyword)
# sim_stop                                     stops it and removes its files
# Afterwards: SIM_ROOT, SIM_BIN (the fake hwclock's directory), SIM_COUNTER
# (the counter file's device path), SIM_SERVICE_LOG (the service's call log,
# one line per call it received), and DBUS_SYSTEM_BUS_ADDRESS exported.

sim_pid=""

sim_start() {
    local build=$1 layout=$2 line
    shift 2
    coproc SIM_PLATFORM { exec "$build/tests/support/quorvel-sim-platform" --layout "$layout" -- "$@"; }
    sim_pid=$SIM_PLATFORM_PID
    while IFS= read -r line <&"${SIM_PLATFORM[0]}"; do
        [ "$line" = SIM_READY=1 ] && return 0
        export "${line?}"
    done
    echo "the simulated platform did not start" >&2
    return 1
}

sim_stop() {
    [ -n "$sim_pid" ] || return 0
    # The end of its standard input stops it.
    local fd=${SIM_PLATFORM[1]:-}
    [ -z "$fd" ] || exec {fd}>&-
    wait "$sim_pid" 2>/dev/null
    sim_pid=""
    return 0
}
