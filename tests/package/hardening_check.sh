#!/bin/sh
# Checks that an ELF program is built with the hardening of the packages:
# full RELRO (a GNU_RELRO segment and BIND_NOW) and the C library's checked
# functions (_FORTIFY_SOURCE), as readelf shows them.
#   hardening_check.sh READELF FILE
set -eu
readelf=$1
file=$2

status=0
if ! "$readelf" -lW "$file" | grep -q 'GNU_RELRO'; then
  echo "$file: no GNU_RELRO segment"
  status=1
fi
if ! "$readelf" -dW "$file" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW'; then
  echo "$file: not linked with BIND_NOW (-z now)"
  status=1
fi
if ! "$readelf" --dyn-syms -W "$file" | grep -Eq ' __[a-z]+_chk(@|$)'; then
  echo "$file: uses none of the C library's checked functions (_FORTIFY_SOURCE)"
  status=1
fi
[ $status -eq 0 ] && echo "$file: full RELRO, BIND_NOW, fortified"
exit $status
