#!/usr/bin/env bash
# Runs suites whose permission cases (read-only lock file, unreadable folder,
# an original that cannot be deleted) only mean something for an ordinary
# user. As root those cases skip, so here they run again as "nobody" from a
# copy of the test programs in a folder that user can reach.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    echo "not root: the suites already ran unprivileged"; exit 0
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
status=0
for program in "$@"; do
    cp "$program" "$work/"
    name="$(basename "$program")"
    chmod 755 "$work/$name"
    echo "== $name as nobody"
    (cd "$work" && runuser -u nobody -- env HOME="$work" TMPDIR=/tmp "./$name" --gtest_brief=1) || status=1
done
exit "$status"
