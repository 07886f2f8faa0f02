#!/usr/bin/env bash
# launcher-cli.exe installs the server fixture's archive over HTTPS (trusting
# the test root given with --ca-file); the event sequence and the unpacked
# tree are checked, and verify checks the tree against the install record.
# Then what must fail does: a server the built-in roots do not trust, a drive
# that does not exist, an http:// URL; and --version.
#   e2e_cli_install.sh <build folder>
# shellcheck source=tests/windows/e2e_windows.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_windows.sh" "$1"
case_output windows_cli_install
c_drive="$WINEPREFIX/drive_c"
port="$(server_port)"
cd "$bin"

# An install folder whose name no single-byte code page can hold.
dest_unix="$c_drive/users/Public/quorvel Über 🎮"
dest='C:\users\Public\quorvel Über 🎮'
ca="$(windows_path "$server/ca/ca.pem")"
status=0
timeout 600 wine launcher-cli.exe install --ca-file "$ca" "https://127.0.0.1:$port/client.7z" "$dest" \
    >"$out/cli-install.events" 2>"$out/cli-install.log" || status=$?
if [ "$status" -ne 0 ]; then
    echo "launcher-cli.exe install exited $status:"
    tail -n 20 "$out/cli-install.log" "$out/cli-install.events"
    exit 1
fi
python3 "$repo/tests/windows/windows_check_install.py" "$out/cli-install.events" "$server/stage" "$dest_unix" \
    "$server/www/client.7z" || exit 1

# The files hold against the record the install kept; one damaged file is named.
text="$(timeout 600 wine launcher-cli.exe verify "$dest" 2>"$out/cli-verify.log" | tr -d '\r')" ||
    { echo "launcher-cli.exe verify of a fresh install failed: $text"; tail -n 5 "$out/cli-verify.log"; exit 1; }
grep -q '^all [0-9]* files hold' <<<"$text" || { echo "launcher-cli.exe verify said: $text"; exit 1; }
printf 'x' >>"$dest_unix/system/l2.exe"
status=0
text="$(timeout 600 wine launcher-cli.exe verify "$dest" 2>>"$out/cli-verify.log" | tr -d '\r')" || status=$?
if [ "$status" -ne 1 ] || ! grep -q '^damaged: system/l2.exe (' <<<"$text"; then
    echo "launcher-cli.exe verify of a damaged install (exit $status) said: $text"
    exit 1
fi

# Without the test root the built-in roots do not trust the server.
status=0
timeout 600 wine launcher-cli.exe install "https://127.0.0.1:$port/client.7z" 'C:\users\Public\untrusted' \
    >"$out/cli-untrusted.events" 2>"$out/cli-untrusted.log" || status=$?
if [ "$status" -ne 1 ] || ! tail -n 1 "$out/cli-untrusted.events" | grep -q '"event":"Failed"'; then
    echo "an install from an untrusted server did not fail (exit $status):"
    tail -n 5 "$out/cli-untrusted.events"
    exit 1
fi

# An install folder on a drive that does not exist: the job fails at once
# and says which folder it could not create.
drive=""
for letter in q r s t u v w x y; do
    [ -e "$WINEPREFIX/dosdevices/$letter:" ] || { drive="${letter^^}"; break; }
done
status=0
timeout 600 wine launcher-cli.exe install --ca-file "$ca" "https://127.0.0.1:$port/client.7z" "$drive:\\quorvel" \
    >"$out/cli-nodrive.events" 2>"$out/cli-nodrive.log" || status=$?
if [ "$status" -ne 1 ] || ! tail -n 1 "$out/cli-nodrive.events" |
    grep -qF "\"event\":\"Failed\",\"message\":\"cannot create $drive:\\\\quorvel: "; then
    echo "an install onto the missing drive $drive: did not fail as expected (exit $status):"
    tail -n 5 "$out/cli-nodrive.events"
    exit 1
fi

# The conventions: the version, and an http:// URL refused before any work.
version="$(cache_value CMAKE_PROJECT_VERSION)"
text="$(timeout 600 wine launcher-cli.exe --version 2>"$out/cli-version.log" | tr -d '\r')"
[ "$text" = "launcher-cli $version" ] || { echo "launcher-cli.exe --version said: $text"; exit 1; }
status=0
timeout 600 wine launcher-cli.exe install "http://127.0.0.1:$port/client.7z" 'C:\users\Public\plain' \
    >"$out/cli-http.events" 2>"$out/cli-http.log" || status=$?
if [ "$status" -ne 2 ] || [ -s "$out/cli-http.events" ] || [ -e "$c_drive/users/Public/plain" ] ||
    ! grep -q "is not an https:// address" "$out/cli-http.log"; then
    echo "an http:// URL was not refused as a usage error (exit $status):"
    cat "$out/cli-http.log"
    exit 1
fi
