#!/bin/sh
# unit_security_check.sh UNIT MAX: systemd-analyze's exposure of the systemd
# unit UNIT is at most MAX (one decimal, as systemd-analyze prints it), and a
# unit that keeps /sys read-only (ProtectSystem=strict, ProtectKernelTunables)
# lists /sys/power, which the service writes, in ReadWritePaths. Exits 77
# (skipped) without systemd-analyze, which reads the unit offline.
unit=$1
max=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "skipped: no systemd-analyze (Debian's systemd)"
  exit 77
fi
out=$(systemd-analyze security --offline=true "$unit" 2>&1)
line=$(printf '%s\n' "$out" | grep 'Overall exposure level')
if [ -z "$line" ]; then
  printf '%s\n' "$out"
  echo "FAILED: systemd-analyze gave no exposure for $unit"
  exit 1
fi
echo "$line"
exposure=$(printf '%s\n' "$line" | sed -n 's/.*: \([0-9][0-9]*\.[0-9]\) .*/\1/p')
if ! awk -v e="$exposure" -v m="$max" 'BEGIN { exit !(e != "" && e + 0 <= m + 0) }'; then
  printf '%s\n' "$out" | grep '✗'
  echo "FAILED: exposure ${exposure:-unknown} of $unit is above $max"
  exit 1
fi
if grep -Eq '^(ProtectSystem=strict|ProtectKernelTunables=yes)' "$unit" &&
   ! grep -Eq '^ReadWritePaths=(.* )?/sys/power( |$)' "$unit"; then
  echo "FAILED: $unit keeps /sys read-only without ReadWritePaths=/sys/power"
  exit 1
fi
echo "ok: exposure $exposure of $unit is at most $max"
