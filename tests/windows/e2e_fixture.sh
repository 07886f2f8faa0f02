#!/usr/bin/env bash
# The CTest fixtures of the Windows tests (tests/windows/CMakeLists.txt):
#   e2e_fixture.sh <build folder> <fixture> setup|cleanup
# Fixtures:
#   prefix      a fresh Wine prefix in $WINEPREFIX, its home in $HOME (both
#               under <build>/test-windows/), and one Wine session in it for
#               the whole run; cleanup ends its Wine and removes both (a
#               prefix is some 700 MB);
#   gui-prefix  the same without the session: the window cases start theirs
#               on the X server;
#   small-disk  a 1 MiB tmpfs where $QUORVEL_SMALL_DISK (a Windows path)
#               points; mounting needs root, without it the setup says so
#               and is skipped, and the cases that need the volume skip too;
#   server      the client archive, a test root and a server certificate,
#               and a loopback nginx serving the archive over HTTPS;
#   xvfb        an X server for the window cases, on a display it picks;
#   loopback    (setup only) a launcher.exe built for the server above and
#               trusting only its test root, in <build>/loopback, asking for
#               its launcher release file there too, signed with the test
#               release key in <build>/release-key (made once and kept, so
#               that the launcher is not rebuilt for a new key every run).
# Daemons started here keep none of CTest's pipes open: CTest waits for
# those to close before it counts a test as finished (the same goes for the
# Wine programs of the tests, e2e_output.sh).
# shellcheck source=tests/windows/e2e_windows.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_windows.sh" "$1"
fixture="${2:?fixture}"
action="${3:?setup or cleanup}"
SKIPPED=77

# Refuses a WINEPREFIX or HOME outside the run's folder: cleanup removes them.
check_own_folders() {
    case "$WINEPREFIX" in "$runs"/*) ;; *) echo "WINEPREFIX $WINEPREFIX is not under $runs"; exit 1 ;; esac
    case "$HOME" in "$runs"/*) ;; *) echo "HOME $HOME is not under $runs"; exit 1 ;; esac
}

prefix_setup() {
    local session="$1"
    check_own_folders
    [ ! -d "$WINEPREFIX" ] || wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX" "$HOME"
    # Wine links the prefix's desktop and documents to $HOME: a home of the
    # run's own keeps the launcher's desktop shortcut out of the real one.
    mkdir -p "$HOME"
    local log started
    log="$(dirname "$WINEPREFIX")/wineboot.log"
    started="$(date +%s)"
    wineboot -i >"$log" 2>&1 || { echo "wineboot failed:"; tail -n 20 "$log"; return 1; }
    wineserver -w
    if [ "$session" = session ]; then
        # A wineserver that stays until the cleanup, and the system processes
        # started now with their output in the log: started later, by a
        # test's program, they would keep that test's output pipe open (and
        # each test alone would start them afresh).
        wineserver -p </dev/null >>"$log" 2>&1
        wine cmd.exe /c exit </dev/null >>"$log" 2>&1
    fi
    echo "fresh Wine prefix $WINEPREFIX in $(($(date +%s) - started)) s"
}

prefix_cleanup() {
    check_own_folders
    [ ! -d "$WINEPREFIX" ] || wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX" "$HOME"
}

small_disk_setup() {
    local dir="$runs/small-disk"
    ! mountpoint -q "$dir" || umount "$dir"
    rm -rf "$dir"
    mkdir -p "$dir"
    if ! mount -t tmpfs -o size=1m tmpfs "$dir" 2>/dev/null; then
        rmdir "$dir"
        echo "cannot mount a small tmpfs (mounting needs root): the Windows free-space cases are skipped"
        exit "$SKIPPED"
    fi
    # The suites find the volume by the Windows path their ENVIRONMENT gives.
    local windows
    windows="$(winepath -w "$dir" 2>>"$(dirname "$WINEPREFIX")/winepath.log")"
    if [ "$windows" != "$QUORVEL_SMALL_DISK" ]; then
        umount "$dir"
        echo "Wine names $dir $windows, the tests' QUORVEL_SMALL_DISK is $QUORVEL_SMALL_DISK"
        return 1
    fi
    echo "1 MiB tmpfs on $dir ($windows)"
}

small_disk_cleanup() {
    local dir="$runs/small-disk"
    ! mountpoint -q "$dir" || umount "$dir"
    [ ! -d "$dir" ] || rmdir "$dir"
}

server_setup() {
    server_cleanup
    rm -rf "$server"
    local stage="$server/stage" www="$server/www"
    mkdir -p "$stage/system" "$stage/data/Über 🎮" "$www"
    # nginx's workers (user nobody) read the served archive from inside it.
    chmod a+rx "$runs" "$server"
    # The stand-in game is a real Windows program, so 7-Zip applies its
    # x86 branch filter to it.
    cp "$bin/windows_child.exe" "$stage/system/l2.exe"
    printf '[Engine]\nServer=127.0.0.1\n' >"$stage/system/l2.ini"
    head -c 400000 /dev/urandom >"$stage/data/Über 🎮/карта.dat"
    printf 'quorvel sample client\n' >"$stage/readme.txt"
    (cd "$stage" && 7zz a -t7z -mx=5 "$www/client.7z" system data readme.txt >/dev/null)

    e2e_make_ca "$server/ca" && e2e_make_server_cert "$server/ca" "$server/certs" ||
        { echo "no test root or server certificate"; return 1; }
    local port
    port="$(e2e_free_port)"
    e2e_start_nginx "$server/nginx" "$port" "$www" "$server/certs" >"$server/start.log" 2>&1 </dev/null ||
        { cat "$server/start.log"; return 1; }
    echo "$port" >"$server/port"
    echo "nginx serves $www on https://127.0.0.1:$port/"
}

server_cleanup() {
    [ ! -d "$server/nginx" ] || e2e_stop_nginx "$server/nginx"
    rm -f "$server/port"
}

xvfb_setup() {
    xvfb_cleanup
    mkdir -p "$xvfb_state"
    # Xvfb takes a free display number itself and writes it to fd 3.
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp \
        3>"$xvfb_state/display.new" </dev/null >"$xvfb_state/xvfb.log" 2>&1 &
    echo $! >"$xvfb_state/pid"
    local tries number=""
    for tries in $(seq 100); do
        number="$(sed -n '1s/^\([0-9][0-9]*\)$/\1/p' "$xvfb_state/display.new")"
        [ -z "$number" ] || break
        sleep 0.1
    done
    [ -n "$number" ] || { echo "Xvfb took no display:"; cat "$xvfb_state/xvfb.log"; return 1; }
    for tries in $(seq 100); do
        DISPLAY=":$number" xdotool getdisplaygeometry >/dev/null 2>&1 && break
        sleep 0.1
    done
    echo "$number" >"$xvfb_state/display"
    echo "Xvfb on :$number"
}

xvfb_cleanup() {
    local pid
    pid="$(cat "$xvfb_state/pid" 2>/dev/null || true)"
    # Only the Xvfb this fixture started (a pid from an old run may be reused).
    if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = Xvfb ]; then
        kill "$pid"
        local tries
        for tries in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
    fi
    rm -f "$xvfb_state/pid" "$xvfb_state/display" "$xvfb_state/display.new"
}

# A launcher.exe that downloads from the loopback server and trusts only the
# test root (the libraries' prefix is the one scripts/build-windows built).
loopback_setup() {
    local port variant="$win_build/loopback" keys="$win_build/release-key"
    port="$(server_port)"
    case_output windows_loopback_build
    if [ ! -s "$keys/public.hex" ]; then
        mkdir -p "$keys"
        openssl genpkey -algorithm ed25519 -out "$keys/key.pem" 2>/dev/null &&
            openssl pkey -in "$keys/key.pem" -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \n' \
                >"$keys/public.hex" || { echo "no test release key"; return 1; }
    fi
    cmake -S "$repo" -B "$variant" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" \
        -DWINDOWS_PREFIX="$win_build/prefix" -DCMAKE_PREFIX_PATH="$win_build/prefix" -DCMAKE_BUILD_TYPE=Release \
        -DCLIENT_ARCHIVE_URL="https://127.0.0.1:$port/client.7z" -DCA_BUNDLE="$server/ca/ca.pem" \
        -DLAUNCHER_RELEASE_URL="https://127.0.0.1:$port/launcher-release.txt" \
        -DLAUNCHER_RELEASE_KEY="$(cat "$keys/public.hex")" \
        -DLAUNCHER_TESTS=OFF >"$out/build.log" 2>&1 &&
        cmake --build "$variant" -j "${JOBS:-$(nproc)}" --target launcher >>"$out/build.log" 2>&1 ||
        { echo "the loopback launcher.exe did not build:"; tail -n 20 "$out/build.log"; return 1; }
    echo "built $variant/bin/launcher.exe for https://127.0.0.1:$port/client.7z"
}

case "$fixture/$action" in
    prefix/setup) prefix_setup session ;;
    prefix/cleanup | gui-prefix/cleanup) prefix_cleanup ;;
    gui-prefix/setup) prefix_setup no-session ;;
    small-disk/setup) small_disk_setup ;;
    small-disk/cleanup) small_disk_cleanup ;;
    server/setup) server_setup ;;
    server/cleanup) server_cleanup ;;
    xvfb/setup) xvfb_setup ;;
    xvfb/cleanup) xvfb_cleanup ;;
    loopback/setup) loopback_setup ;;
    *) echo "unknown fixture or action: $fixture $action"; exit 2 ;;
esac
