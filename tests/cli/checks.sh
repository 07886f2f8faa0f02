# What the launcher-cli test scripts share, sourced by each after
# `set -u; cli="$1"`: a work folder $root removed at exit (unless the script
# made its own, with a clean-up of its own), no colour codes in the output, a
# count of the checks that failed, a check of one expected text, and a field
# of JSON.
if [ -z "${root:-}" ]; then
    root="$(mktemp -d)"
    trap 'rm -rf "$root"' EXIT
fi
export NO_COLOR=1
failures=0
check() {  # check <description> <expected> <actual>
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1"; echo "  expected: $2"; echo "  actual:   $3"; failures=$((failures + 1))
    fi
}
field() {  # field <python expression over d> <json>: the values joined by |
    python3 -c "import json,sys; d=json.loads(sys.argv[1]); print($1, sep='|')" "$2"
}
