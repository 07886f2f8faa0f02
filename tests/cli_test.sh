#!/usr/bin/env bash
# launcher-cli's settings commands, run as a user would.
set -u
cli="$1"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
export HOME="$root/home" XDG_CONFIG_HOME="$root/cfg" XDG_DATA_HOME="$root/data" NO_COLOR=1
failures=0
check() {  # check <description> <expected> <actual>
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1"; echo "  expected: $2"; echo "  actual:   $3"; failures=$((failures + 1))
    fi
}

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

[ "$failures" -eq 0 ] && echo "all cli checks passed"
exit "$failures"
