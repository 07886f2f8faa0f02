# Shell functions for the end-to-end run and the demo: a test CA, a loopback
# nginx serving a client archive over HTTPS, and a 7-Zip-made client archive.
# Source this file; the functions report failures through their exit status.

# e2e_free_port: prints a TCP port on 127.0.0.1 that is free right now.
e2e_free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# e2e_port_is_free <port>
e2e_port_is_free() {
    python3 -c 'import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)' "$1"
}

# e2e_make_ca <dir>: a self-signed test root, <dir>/ca.pem and <dir>/ca.key,
# kept when it already exists (a build that embeds it stays up to date).
e2e_make_ca() {
    local dir="$1"
    mkdir -p "$dir"
    [ -s "$dir/ca.pem" ] && [ -s "$dir/ca.key" ] && return 0
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -sha256 \
        -subj "/CN=quorvel launcher test root" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
}

# e2e_make_server_cert <ca dir> <out dir>: <out dir>/server.pem and
# server.key for 127.0.0.1 and localhost, signed by the test root.
e2e_make_server_cert() {
    local ca="$1" out="$2"
    mkdir -p "$out"
    openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=127.0.0.1" \
        -keyout "$out/server.key" -out "$out/server.csr" 2>/dev/null
    printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "extendedKeyUsage=serverAuth" \
        "basicConstraints=CA:FALSE" >"$out/server.ext"
    openssl x509 -req -in "$out/server.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial \
        -days 30 -sha256 -extfile "$out/server.ext" -out "$out/server.pem" 2>/dev/null
}

# e2e_start_nginx <dir> <port> <web root> <cert dir> [rate]: serves <web
# root> on https://127.0.0.1:<port>/ from an nginx whose files all live in
# <dir>, each response at most [rate] bytes a second (nginx's limit_rate,
# e.g. 100k; 0, the default, is no limit) so that a download can be watched.
# Waits until it answers; its pid is in <dir>/nginx.pid.
e2e_start_nginx() {
    local dir="$1" port="$2" root="$3" certs="$4" rate="${5:-0}"
    local nginx
    nginx="$(command -v nginx || echo /usr/sbin/nginx)"
    mkdir -p "$dir/temp"
    # The workers run as nobody when the master is root: they must be able
    # to read the served files (the caller makes the parents searchable).
    chmod a+rx "$root" "$dir"
    chmod -R a+r "$root"
    cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
    access_log $dir/access.log;
    client_body_temp_path $dir/temp/body;
    proxy_temp_path $dir/temp/proxy;
    fastcgi_temp_path $dir/temp/fastcgi;
    uwsgi_temp_path $dir/temp/uwsgi;
    scgi_temp_path $dir/temp/scgi;
    types { application/x-7z-compressed 7z; }
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $certs/server.pem;
        ssl_certificate_key $certs/server.key;
        root $root;
        limit_rate $rate;
    }
}
CONF
    "$nginx" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" || return 1
    local tries
    for tries in $(seq 100); do
        curl -s -o /dev/null -k "https://127.0.0.1:$port/" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "nginx did not answer on port $port:" >&2
    cat "$dir/error.log" >&2
    return 1
}

# e2e_stop_nginx <dir>
e2e_stop_nginx() {
    local pidfile="$1/nginx.pid"
    [ -s "$pidfile" ] || return 0
    local pid
    pid="$(cat "$pidfile")"
    kill "$pid" 2>/dev/null || true
    local tries
    for tries in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    rm -f "$pidfile"
}

# e2e_make_client <out.7z> <game.exe> [data bytes]: a client archive made by
# 7-Zip with the given stand-in game at system/l2.exe and a few data files
# beside it, one of them [data bytes] (default 300000) of random bytes.
e2e_make_client() {
    local archive="$1" game="$2" data_bytes="${3:-300000}"
    local stage
    stage="$(mktemp -d)"
    mkdir -p "$stage/system" "$stage/data/maps"
    cp "$game" "$stage/system/l2.exe"
    printf '[Engine]\nServer=127.0.0.1\n' >"$stage/system/l2.ini"
    head -c "$data_bytes" /dev/urandom >"$stage/data/maps/world.dat"
    printf 'quorvel sample client\n' >"$stage/readme.txt"
    rm -f "$archive"
    (cd "$stage" && 7zz a -t7z -mx=1 "$archive" system data readme.txt >/dev/null)
    local status=$?
    rm -rf "$stage"
    return $status
}
