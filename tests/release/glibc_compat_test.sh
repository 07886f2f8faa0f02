#!/usr/bin/env bash
# The glibc binding of the Linux release (cmake/glibc_compat.c) on this
# machine's glibc: glibc_compat_test.sh <probe executable>
#
# The probe (glibc_compat_probe.cpp) must print its lines, every one ok, with
# its destructors' line last; it must need no glibc past 2.31 (the oldest the
# release supports, docs/linux-release.md), nor libstdc++ or libgcc as shared
# libraries, and name libpthread and libdl, where the old versions lived.
# (That it starts on an older glibc, the release's start-up check shows in a
# bare Debian 11: scripts/check-linux-release.)
set -euo pipefail
probe="$1"

fail() { echo "FAIL: $*" >&2; exit 1; }

status=0
output="$("$probe")" || status=$?
[ "$status" -eq 0 ] || { printf '%s\n' "$output" >&2; fail "the probe ended with status $status"; }
expected="constructors once: ok
exception: ok
thread and steady wait: ok
random device: ok
stat: ok
destructors: ran"
[ "$output" = "$expected" ] || fail "the probe printed:
$output
expected:
$expected"

newest="$(objdump -T "$probe" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)"
[ "$(printf '%s\n' "$newest" 2.31 | sort -V | tail -n 1)" = 2.31 ] ||
    fail "the probe needs glibc $newest: $(objdump -T "$probe" | grep -E 'GLIBC_2\.(3[2-9]|[4-9][0-9])' | awk '{print $NF}' | tr '\n' ' ')"

needed="$(objdump -p "$probe" | awk '/NEEDED/ { print $2 }' | tr '\n' ' ')"
for lib in libpthread.so.0 libdl.so.2; do
    case " $needed" in *" $lib "*) ;; *) fail "the probe does not name $lib (it names: $needed)" ;; esac
done
case "$needed" in *libstdc++*|*libgcc_s*) fail "the probe needs a shared libstdc++ or libgcc: $needed" ;; esac
echo "glibc $newest or later; needs $needed"
