#!/usr/bin/env bash
# Signing the executables as scripts/build-windows does (scripts/sign-windows),
# with a code signing certificate from a test root made here: copies of
# launcher.exe and launcher-cli.exe are signed, with the key's password from a
# file and from the environment; osslsigncode verifies the signatures against
# that root and not against another; a wrong password and an unreachable
# time-stamping server (a closed loopback port) fail and leave the file as it
# was; the signed launcher-cli.exe still runs under Wine.
#   e2e_signing.sh <build folder>
# shellcheck source=tests/windows/e2e_windows.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_windows.sh" "$1"
case_output windows_signing
keys="$out/keys" signed="$out/signed"
mkdir -p "$keys" "$signed"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The test root, a code signing certificate it issued (its key under a
# password) and a second root that issued nothing here.
printf 'correct horse battery\n' >"$keys/password"
printf 'correct horse\n' >"$keys/wrong-password"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -sha256 -subj "/CN=quorvel signing test root" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$keys/ca.key" -out "$keys/ca.pem" 2>>"$out/openssl.log"
openssl req -newkey rsa:2048 -sha256 -subj "/CN=quorvel test publisher" -passout "file:$keys/password" \
    -keyout "$keys/signing.key" -out "$keys/signing.csr" 2>>"$out/openssl.log"
printf '%s\n' "extendedKeyUsage=codeSigning" "keyUsage=critical,digitalSignature" "basicConstraints=CA:FALSE" \
    >"$keys/signing.ext"
openssl x509 -req -in "$keys/signing.csr" -CA "$keys/ca.pem" -CAkey "$keys/ca.key" -CAcreateserial -days 30 \
    -sha256 -extfile "$keys/signing.ext" -out "$keys/signing.pem" 2>>"$out/openssl.log"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -sha256 -subj "/CN=some other root" \
    -keyout "$keys/other.key" -out "$keys/other.pem" 2>>"$out/openssl.log"
[ -s "$keys/signing.pem" ] && [ -s "$keys/other.pem" ] || { echo "no test certificates:"; cat "$out/openssl.log"; exit 1; }
export SIGN_CERT="$keys/signing.pem" SIGN_KEY="$keys/signing.key"

# verify <file> <root>: osslsigncode's verdict, its report in the case's folder.
# The certificates name no revocation list: nothing is fetched.
verify() {
    osslsigncode verify -ignore-cdp -in "$1" -CAfile "$2" >"$out/verify-$(basename "$1")-$(basename "$2").log" 2>&1
}
sign() {  # sign <log name> <file...>, with the SIGN_ variables of the caller
    "$repo/scripts/sign-windows" "${@:2}" >"$out/sign-$1.log" 2>&1
}

for name in launcher.exe launcher-cli.exe; do
    cp "$bin/$name" "$signed/$name"
    ! verify "$signed/$name" "$keys/ca.pem" || fail "$name verifies before it is signed"
done
SIGN_KEY_PASSWORD_FILE="$keys/password" sign password-file "$signed/launcher.exe" ||
    { fail "signing with the password from a file"; cat "$out/sign-password-file.log"; }
SIGN_KEY_PASSWORD="$(head -n 1 "$keys/password")" sign password-variable "$signed/launcher-cli.exe" ||
    { fail "signing with the password from the environment"; cat "$out/sign-password-variable.log"; }

for name in launcher.exe launcher-cli.exe; do
    cmp -s "$bin/$name" "$signed/$name" && fail "$name was not changed by signing"
    if verify "$signed/$name" "$keys/ca.pem"; then
        log="$out/verify-$name-ca.pem.log"
        grep -q '^Signature verification: ok$' "$log" || fail "$name: osslsigncode did not report the signature ok"
        grep -q 'Subject: /CN=quorvel test publisher$' "$log" || fail "$name: the signer is not the test publisher"
        grep -q 'Text description: quorvel Launcher$' "$log" || fail "$name: the signature does not name the launcher"
    else
        fail "$name: the signature does not verify against the test root"; cat "$out/verify-$name-ca.pem.log"
    fi
    ! verify "$signed/$name" "$keys/other.pem" || fail "$name verifies against a root that did not issue its certificate"
    [ -x "$signed/$name" ] || fail "$name lost its executable mode"
done

# Failures leave the file untouched and nothing beside it.
# case | extra environment
while IFS='|' read -r case setting; do
    copy="$out/$case/launcher-cli.exe"
    mkdir -p "$out/$case"
    cp "$bin/launcher-cli.exe" "$copy"
    if env SIGN_KEY_PASSWORD_FILE="$keys/password" "$setting" "$repo/scripts/sign-windows" "$copy" \
        </dev/null >"$out/sign-$case.log" 2>&1; then
        fail "$case: signing succeeded"
    fi
    cmp -s "$bin/launcher-cli.exe" "$copy" || fail "$case: the file was changed"
    [ "$(ls "$out/$case")" = launcher-cli.exe ] || fail "$case: left behind: $(ls "$out/$case" | tr '\n' ' ')"
done <<TABLE
wrong-password|SIGN_KEY_PASSWORD_FILE=$keys/wrong-password
closed-timestamp-server|SIGN_TIMESTAMP_URL=http://127.0.0.1:$(e2e_free_port)/
no-key|SIGN_KEY=$keys/missing.key
TABLE
grep -q 'Connection refused\|Failed to get data' "$out/sign-closed-timestamp-server.log" ||
    fail "the time-stamping server was not asked: $(tail -n 3 "$out/sign-closed-timestamp-server.log")"

# The signed program still runs.
status=0
(cd "$signed" && timeout 300 wine launcher-cli.exe --version </dev/null >"$out/version.out" 2>"$out/version.log") ||
    status=$?
version="$(tr -d '\r' <"$out/version.out")"
[ "$status" -eq 0 ] && [ "$version" = "launcher-cli $(cache_value CMAKE_PROJECT_VERSION)" ] ||
    { fail "the signed launcher-cli.exe --version exited $status with '$version'"; tail -n 5 "$out/version.log"; }

[ "$failures" -eq 0 ] && echo "signed launcher.exe and launcher-cli.exe verify and run"
exit "$failures"
