#!/bin/sh
# Checks that a manual page holds every option its program's --help lists.
#   man_options_check.sh PAGE PROGRAM
# The options are the names in the option column of the help: lines that
# begin, after at most eight blanks, with a dash, up to the first two blanks
# in a row. The page holds one when its OPTIONS section (up to the next .SH,
# with roff's \- read as a dash and font changes dropped) has the name as a
# word of its own.
set -eu
page=$1
program=$2

if ! help=$("$program" --help); then
    echo "$program --help failed"
    exit 1
fi
options=$(printf '%s\n' "$help" |
    sed -n 's/^ \{0,8\}\(-[^ ].*\)$/\1/p' |
    sed 's/  .*//' |
    grep -o -e '--[A-Za-z0-9][-A-Za-z0-9]*' -e '\(^\|[ ,]\)-[A-Za-z0-9]' |
    sed 's/^[ ,]//' | sort -u)
if [ -z "$options" ]; then
    echo "$program --help lists no option"
    exit 1
fi
section=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$page" | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g')
if [ -z "$section" ]; then
    echo "$page has no OPTIONS section"
    exit 1
fi

status=0
for option in $options; do
    if ! printf '%s\n' "$section" | grep -q -e "\(^\|[^-A-Za-z0-9]\)$option\([^-A-Za-z0-9]\|$\)"; then
        echo "$(basename "$page") lacks $option (listed by $(basename "$program") --help)"
        status=1
    fi
done
[ $status -ne 0 ] || echo "$(basename "$page") holds every option of $(basename "$program") --help:" $options
exit $status
