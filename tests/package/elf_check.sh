#!/bin/sh
# Checks that an ELF file is of the expected machine and type and needs
# exactly the expected shared libraries, as readelf shows them.
#   elf_check.sh READELF FILE MACHINE TYPE [NEEDED...]
# MACHINE as readelf -h names it ("AArch64"), TYPE its first word ("DYN",
# "EXEC", "REL").
set -eu
readelf=$1
file=$2
machine=$3
type=$4
shift 4

header=$("$readelf" -h "$file")
got_machine=$(printf '%s\n' "$header" | sed -n 's/^ *Machine: *//p')
got_type=$(printf '%s\n' "$header" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
got_needed=$("$readelf" -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort)
want_needed=$(if [ $# -gt 0 ]; then printf '%s\n' "$@" | sort; fi)

status=0
if [ "$got_machine" != "$machine" ]; then
  echo "$file: machine is '$got_machine', expected '$machine'"
  status=1
fi
if [ "$got_type" != "$type" ]; then
  echo "$file: type is '$got_type', expected '$type'"
  status=1
fi
if [ "$got_needed" != "$want_needed" ]; then
  echo "$file: needs"
  printf '  %s\n' $got_needed
  echo "expected exactly"
  printf '  %s\n' $want_needed
  status=1
fi
[ $status -eq 0 ] && echo "$file: $got_machine $got_type, needs:" $got_needed
exit $status
