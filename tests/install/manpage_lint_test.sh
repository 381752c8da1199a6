#!/usr/bin/env bash
# Both manual pages pass mandoc's checks with nothing above style level.
. "$(dirname "$0")/common.sh"

for page in "$src"/dist/man/brolvane.1 "$src"/dist/man/brolvane-receive.1; do
    [ -f "$page" ] || fail "missing $page"
    out=$(mandoc -T lint -W warning "$page" 2>&1) || fail "mandoc on $page: $out"
    [ -z "$out" ] || fail "mandoc on $page: $out"
done
echo "manual pages lint clean"
