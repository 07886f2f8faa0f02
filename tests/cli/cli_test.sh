#!/usr/bin/env bash
# launcher-cli run as a user would: the settings commands, the command-line
# conventions (help, version, unknown commands, https only), and the
# installer commands' output on a terminal (a pseudo-terminal of the test's
# own, tests/cli/cli_pty.py) and into pipes, Ctrl-C included.
#   cli_test.sh <launcher-cli> <project version>
set -u
cli="$1"
version="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(mktemp -d)"
chmod 755 "$root"
trap 'e2e_stop_nginx "$root/nginx" 2>/dev/null; rm -rf "$root"' EXIT
export HOME="$root/home" XDG_CONFIG_HOME="$root/cfg" XDG_DATA_HOME="$root/data" NO_COLOR=1
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

out="$("$cli" config 2>"$root/err")"; rc=$?
check "config with no file" "0|{
  \"install_dir\": \"$root/home/quorvel\",
  \"game_exe\": null
}" "$rc|$out"
check "no log lines without a file" "" "$(cat "$root/err")"

mkdir -p "$root/cfg/quorvel/config"
printf '{"install_dir": 3}' > "$root/cfg/quorvel/config/launcher.json"
out="$("$cli" config 2>"$root/err")"; rc=$?
check "malformed file gives defaults" "0|{
  \"install_dir\": \"$root/home/quorvel\",
  \"game_exe\": null
}" "$rc|$out"
grep -q "warning launcher::config: config at $root/cfg/quorvel/config/launcher.json is malformed (" "$root/err" \
    || { echo "FAIL: warning on standard error"; cat "$root/err"; failures=$((failures + 1)); }

printf '["/srv/game"]' > "$root/cfg/quorvel/config/launcher.json"
check "array form" '{
  "install_dir": "/srv/game",
  "game_exe": null
}' "$("$cli" config 2>/dev/null)"

mkdir -p "$root/game/Client/System"; : > "$root/game/Client/System/L2.exe"
out="$("$cli" locate "$root/game")"; rc=$?
check "locate finds the game one level down" "0|$root/game/Client/System/L2.exe" "$rc|$out"
out="$("$cli" locate "$root/nothing")"; rc=$?
check "locate finds nothing" "1|" "$rc|$out"

for args in "" "bogus" "config extra" "locate" "locate a b"; do
    # shellcheck disable=SC2086
    "$cli" $args >"$root/out" 2>"$root/err"; rc=$?
    check "usage error for '$args'" "2||yes" "$rc|$(cat "$root/out")|$(grep -q '^usage: launcher-cli' "$root/err" && echo yes)"
done

# --- Conventions ---------------------------------------------------------------
for help in --help -h "install --help" "unpack a b -h"; do
    # shellcheck disable=SC2086
    "$cli" $help >"$root/out" 2>"$root/err"; rc=$?
    check "'$help' prints the usage on standard output" "0|yes|" \
        "$rc|$(head -n 1 "$root/out" | grep -q '^usage: launcher-cli' && echo yes)|$(cat "$root/err")"
done
out="$("$cli" --version 2>"$root/err")"; rc=$?
check "--version" "0|launcher-cli $version|" "$rc|$out|$(cat "$root/err")"

"$cli" bogus >"$root/out" 2>"$root/err"; rc=$?
check "an unknown command is named before the usage" "2||launcher-cli: unknown command: bogus|yes" \
    "$rc|$(cat "$root/out")|$(head -n 1 "$root/err")|$(grep -q '^usage: launcher-cli' "$root/err" && echo yes)"

for url in http://127.0.0.1/client.7z ftp://127.0.0.1/client.7z client.7z https:// "HTTP://x/client.7z"; do
    for command in install download; do
        "$cli" "$command" "$url" "$root/target" >"$root/out" 2>"$root/err"; rc=$?
        check "$command refuses '$url' before any work" \
            "2||launcher-cli $command: $url is not an https:// address; the client is only downloaded over HTTPS|no" \
            "$rc|$(cat "$root/out")|$(cat "$root/err")|$([ -e "$root/target" ] && echo yes || echo no)"
    done
done

# --- Progress on a terminal and into pipes ------------------------------------
# shellcheck source=../support/e2e_fixtures.sh
source "$here/../support/e2e_fixtures.sh"
pty() { python3 "$here/cli_pty.py" "$@"; }
has() {  # has <description> <file> <text>: the file holds the text
    grep -qF -- "$3" "$2" || { echo "FAIL: $1: no \"$3\" in:"; cat -A "$2" | head -c 2000; echo; failures=$((failures + 1)); }
}
lacks() {  # lacks <description> <file> <text>
    ! grep -qF -- "$3" "$2" || { echo "FAIL: $1: \"$3\" in:"; cat -A "$2" | head -c 2000; echo; failures=$((failures + 1)); }
}
cr=$'\r'

mkdir -p "$root/stage/system" "$root/www"
head -c 3000000 /dev/urandom >"$root/stage/system/l2.exe"
(cd "$root/stage" && 7zz a -t7z -mx=0 "$root/small.7z" system >/dev/null)

pty "$root/tty" "$cli" unpack "$root/small.7z" "$root/tty-out"; rc=$?
check "unpack on a terminal" 0 "$rc"
has "unpack on a terminal draws its line in place" "$root/tty" "${cr}Unpacking 2.9 MB / 2.9 MB"
has "unpack on a terminal ends with the outcome" "$root/tty" $'\ndone\n'
lacks "unpack on a terminal prints no JSON" "$root/tty" '{"event"'

pty "$root/tty-json" "$cli" unpack --json "$root/small.7z" "$root/tty-json-out"; rc=$?
check "unpack --json on a terminal" 0 "$rc"
has "unpack --json on a terminal prints the JSON lines" "$root/tty-json" '{"event":"Done"}'
lacks "unpack --json on a terminal draws no progress line" "$root/tty-json" "${cr}Unpacking"

"$cli" unpack "$root/small.7z" "$root/pipe-out" >"$root/pipe" 2>"$root/pipe-err"; rc=$?
check "unpack into pipes" "0|{\"event\":\"Done\"}" "$rc|$(tail -n 1 "$root/pipe")"
lacks "unpack into pipes draws no progress line" "$root/pipe-err" "$cr"
grep -qx done "$root/pipe" && { echo "FAIL: unpack into pipes printed the outcome text"; failures=$((failures + 1)); }

# A download of 20 MiB at 4 MiB/s: long enough for the rate to settle.
head -c $((20 * 1024 * 1024)) /dev/urandom >"$root/stage/system/l2.exe"
(cd "$root/stage" && 7zz a -t7z -mx=0 "$root/www/client.7z" system >/dev/null)
e2e_make_ca "$root/ca" && e2e_make_server_cert "$root/ca" "$root/certs" || { echo "FAIL: no test certificates"; exit 1; }
port="$(e2e_free_port)"
e2e_start_nginx "$root/nginx" "$port" "$root/www" "$root/certs" 4m || { echo "FAIL: nginx did not start"; exit 1; }
url="https://127.0.0.1:$port/client.7z"

pty "$root/tty-download" "$cli" download --ca-file "$root/ca/ca.pem" "$url" "$root/client.7z"; rc=$?
check "download on a terminal" 0 "$rc"
has "the progress line shows the rate" "$root/tty-download" " MB/s · "
has "the progress line shows the time left" "$root/tty-download" " s left"
has "the progress line ends at the whole size" "$root/tty-download" "Downloading 20.0 MB / 20.0 MB"
cmp -s "$root/client.7z" "$root/www/client.7z" || { echo "FAIL: the downloaded archive differs"; failures=$((failures + 1)); }

# Ctrl-C typed at the terminal cancels the job: status 130.
pty --interrupt-after "${cr}Downloading" "$root/tty-cancel" \
    "$cli" download --ca-file "$root/ca/ca.pem" "$url" "$root/cancelled.7z"; rc=$?
check "Ctrl-C on a terminal" 130 "$rc"
has "Ctrl-C on a terminal says so" "$root/tty-cancel" $'\ncancelled\n'

# SIGINT with the output in pipes: the JSON lines end with the cancellation.
"$cli" download --ca-file "$root/ca/ca.pem" "$url" "$root/cancelled.7z" >"$root/cancel" 2>"$root/cancel-err" &
pid=$!
for _ in $(seq 300); do grep -q '"event":"Downloading"' "$root/cancel" && break; sleep 0.05; done
kill -INT "$pid"
wait "$pid"; rc=$?
check "SIGINT into pipes" '130|{"event":"Failed","message":"Cancelled"}' "$rc|$(tail -n 1 "$root/cancel")"

# check URL reads the published archive as the download does, by ranges,
# and never its body.
out="$("$cli" check --ca-file "$root/ca/ca.pem" "$url")"; rc=$?
check "check URL: a playable client" "0|installs a playable game" "$rc|$(tail -n 1 <<<"$out")"
grep -Eq '^server: HTTPS, byte ranges honoured, strong ETag ".+"$' <<<"$out" ||
    { echo "FAIL: check URL: the server line"; echo "$out"; failures=$((failures + 1)); }
grep -q "^size: $(stat -c %s "$root/www/client.7z") bytes (20.0 MB); header read by ranges: .* fetched, the body not$" <<<"$out" ||
    { echo "FAIL: check URL: the size line"; echo "$out"; failures=$((failures + 1)); }
json="$("$cli" check --json --ca-file "$root/ca/ca.pem" "$url")"
check "check URL as JSON: ranges, a strong validator, the header alone fetched" "True|True|True" \
    "$(field "d['server']['ranges'], d['server']['strong_validator'], 0 < d['server']['header_bytes_fetched'] < 1048576" "$json")"
out="$("$cli" check https://127.0.0.1:1/client.7z)"; rc=$?
grep -q "^requesting https://127.0.0.1:1/client.7z: " <<<"$out" && check "check URL: no server" 1 "$rc" ||
    { echo "FAIL: check URL: no server"; echo "$out"; failures=$((failures + 1)); }

# repair DIR takes the archive's URL from the install record.
"$cli" install --ca-file "$root/ca/ca.pem" "$url" "$root/game" >/dev/null 2>&1
check "install for the repair" 0 "$?"
rm "$root/game/system/l2.exe"
"$cli" repair --ca-file "$root/ca/ca.pem" "$root/game" >"$root/repair" 2>"$root/repair-err"; rc=$?
check "repair DIR with the record's URL" '0|{"event":"Done"}' "$rc|$(tail -n 1 "$root/repair")"
cmp -s "$root/game/system/l2.exe" "$root/stage/system/l2.exe" || { echo "FAIL: repair DIR did not mend"; failures=$((failures + 1)); }
mkdir -p "$root/unrecorded"
"$cli" repair "$root/unrecorded" >"$root/out" 2>"$root/err"; rc=$?
check "repair DIR without a record" \
    "2|launcher-cli repair: no install record in $root/unrecorded names the archive's URL; give the archive's URL: launcher-cli repair URL DIR" \
    "$rc|$(cat "$root/err")"

[ "$failures" -eq 0 ] && echo "all cli checks passed"
exit "$failures"
