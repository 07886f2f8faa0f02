#!/usr/bin/env bash
# Runs a command with its output in a file and then shows that file:
#   e2e_output.sh <log file> <command...>
# The suites run under Wine through this (tests/windows/CMakeLists.txt).
# A Wine program passes its standard error on to the system processes it
# starts (the desktop process among them), which outlive it; CTest counts a
# test as running until its output pipe closes, so a test that started one
# would last as long as the prefix's Wine. Through a file it does not.
set -uo pipefail
log="${1:?log file}"
shift
mkdir -p "$(dirname "$log")"
status=0
"$@" </dev/null >"$log" 2>&1 || status=$?
cat "$log"
exit "$status"
