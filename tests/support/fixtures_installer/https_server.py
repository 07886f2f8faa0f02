#!/usr/bin/env python3
"""A scripted HTTPS server on loopback for the download tests.

It produces the answers a real web server will not: bodies that end early,
connections that are reset or stall, redirect chains, loops and redirects
to plain http. Every connection gets one response and is then closed.

Usage: https_server.py CERT KEY PORT_FILE [STATE]
The chosen port is written to PORT_FILE once the server listens. With
STATE, the files in STATE/www are served under /file/ (below), and every
response of one writes a line "STATUS RANGE BODY_BYTES_SENT BEGAN ENDED"
(RANGE as asked, "-" for none; BEGAN and ENDED the server's monotonic clock
in seconds when the request came and when the line was written) to
STATE/sent/NAME.log.

Paths (N, M byte counts; bodies are bytes i % 251):
  /bytes/N              200 with Content-Length N
  /nolength/N           200 without a length, the end marked by closing
  /chunked/N            200 with chunked transfer encoding
  /chunkedlength/N      the same with a Content-Length that is not the body's
  /status/CODE          that status with a short HTML body
  /short/N/M            Content-Length N, M bytes, then a clean TLS close
  /reset/N/M            Content-Length N, M bytes, then a TCP reset
  /stall/N/M            Content-Length N, M bytes, then silence
  /stallhead            no response at all
  /trickle/N            Content-Length N, 16 KiB every 100 ms
  /drip/N/B             Content-Length N, B bytes every 250 ms (a dying link)
  /hops/K/REST          K redirects (each with a body), then to /REST
  /absolute/REST        a redirect to https://127.0.0.1:PORT/REST
  /loop                 a redirect to itself
  /tohttp               a redirect to http://127.0.0.1:PORT/bytes/10
  /early/N              a 103 Early Hints response, then 200 with Content-Length N
  /html                 200 text/html, an error page instead of an archive
  /headers              200, the body is the request head as received
  /file/OPTIONS/NAME    the file STATE/www/NAME, as OPTIONS (comma-separated,
                        "-" for none) have it:
                          ranges    single byte ranges (Range, If-Range) and
                                    "Accept-Ranges: bytes"
                          etag      a strong ETag of the contents
                                    (If-None-Match with it, or
                                    If-Modified-Since with the date of
                                    lastmod, answers 304)
                          weaketag  a weak ETag of the contents
                          lastmod   a Last-Modified of the file's time
                          drop=A+B  a TCP reset once the file's byte A is
                                    next to go (each once per OPTIONS/NAME)
                          rate=R    R bytes a second at most, on each
                                    connection
                          line=R    R bytes a second at most for all the
                                    connections of OPTIONS/NAME together
                          delay=MS  every response waits MS milliseconds
                                    first (a long round trip)
                          wrongrange  a range to the end from byte N > 0 is
                                    answered from byte 0
                          busy=K    the first K requests for a range to the
                                    end ("bytes=N-", a body) get 503 with
                                    "Retry-After: 1"
                          hold=A    a body to the file's end stops before
                                    its byte A until STATE/go/NAME is made
                                    anew (at most a minute), once per
                                    OPTIONS/NAME
                          thendrop  a body held by hold=A ends with a TCP
                                    reset once it is let go
                          shortby=K a 206 ends K bytes before its range
                                    does, with a clean close
                          longby=K  a 206 states no length and runs K bytes
                                    past its range (zeros past the file)
"""
import os
import socket
import ssl
import struct
import sys
import threading
import time


def body(n, start=0):
    pattern = bytes(i % 251 for i in range(251))
    out = bytearray()
    offset = start % 251
    while len(out) < n:
        out += pattern[offset:]
        offset = 0
    return bytes(out[:n])


def head(status, reason, headers):
    lines = [f"HTTP/1.1 {status} {reason}"] + [f"{k}: {v}" for k, v in headers] + ["Connection: close", "", ""]
    return "\r\n".join(lines).encode()


def send_body(conn, n, step=65536):
    sent = 0
    while sent < n:
        piece = body(min(step, n - sent), sent)
        conn.sendall(piece)
        sent += len(piece)


def clean_close(conn):
    try:
        conn.settimeout(2)
        conn.unwrap().close()
    except (OSError, ssl.SSLError, ValueError):
        conn.close()


def reset_close(conn):
    raw = socket.socket(fileno=conn.detach())
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    raw.close()


def wait_for_peer(conn, seconds):
    conn.settimeout(seconds)
    try:
        while conn.recv(1024):
            pass
    except (OSError, ssl.SSLError):
        pass


STATE = None
LOCK = threading.Lock()
# Per OPTIONS/NAME: the drops that have happened and the requests answered.
FIRED = {}
REQUESTS = {}
# Per OPTIONS/NAME with line=R: when the shared line is free again.
LINE_FREE = {}


def take_line(key, rate, n):
    """Waits for n bytes' turn on the line all connections of key share."""
    with LOCK:
        start = max(time.monotonic(), LINE_FREE.get(key, 0.0))
        LINE_FREE[key] = start + n / rate
    ahead = start - time.monotonic()
    if ahead > 0:
        time.sleep(ahead)


def request_header(request, name):
    for line in request.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower().encode():
            return value.strip().decode("latin-1")
    return None


def validators(path, data, options):
    import email.utils
    import hashlib
    etag = '"' + hashlib.sha1(data).hexdigest()[:16] + '"'
    date = email.utils.formatdate(os.stat(path).st_mtime, usegmt=True)
    headers = []
    if "etag" in options:
        headers.append(("ETag", etag))
    if "weaketag" in options:
        headers.append(("ETag", "W/" + etag))
    if "lastmod" in options:
        headers.append(("Last-Modified", date))
    return headers, etag, date


def serve_file(conn, request, args):
    options = {}
    for item in args[0].split(","):
        if item and item != "-":
            key, _, value = item.partition("=")
            options[key] = value
    name = "/".join(args[1:])
    key = args[0] + "/" + name
    began = time.monotonic()
    if "delay" in options:
        time.sleep(int(options["delay"]) / 1000)
    path = os.path.join(STATE, "www", name)
    with open(path, "rb") as f:
        data = f.read()
    size = len(data)
    asked = request_header(request, "Range")
    sent = 0
    status = 200
    logged = False

    # Written before the last bytes go, so that the line is there by the
    # time the client has them.
    def log():
        nonlocal logged
        if logged:
            return
        logged = True
        with LOCK, open(os.path.join(STATE, "sent", name + ".log"), "a") as out:
            out.write(f"{status} {asked or '-'} {sent} {began:.3f} {time.monotonic():.3f}\n")

    busy = False
    if asked and asked.endswith("-"):
        with LOCK:
            REQUESTS[key] = REQUESTS.get(key, 0) + 1
            busy = REQUESTS[key] <= int(options.get("busy", "0"))
    if busy:
        status = 503
        page = b"busy"
        log()
        conn.sendall(head(503, "Service Unavailable", [("Content-Length", len(page)), ("Retry-After", "1")]) + page)
        clean_close(conn)
        return

    headers, etag, date = validators(path, data, options)
    # A conditional request for the version the client has: 304 when it is
    # still this one (by the validators the options give the file).
    none_match = request_header(request, "If-None-Match")
    modified_since = request_header(request, "If-Modified-Since")
    if none_match is not None:
        unchanged = "etag" in options and none_match == etag
    else:
        unchanged = modified_since is not None and "lastmod" in options and modified_since == date
    if unchanged:
        status = 304
        log()
        conn.sendall(head(304, "Not Modified", headers))
        clean_close(conn)
        return
    first, last = 0, size - 1
    if "ranges" in options:
        headers.append(("Accept-Ranges", "bytes"))
        # A range only of the version the client names, if it names one;
        # a weak ETag names none.
        condition = request_header(request, "If-Range")
        if condition is None:
            current = True
        elif condition.startswith('"'):
            current = "etag" in options and condition == etag
        else:
            current = "lastmod" in options and condition == date
        if asked and asked.startswith("bytes=") and current:
            start, _, end = asked[6:].partition("-")
            first = int(start)
            last = min(int(end), size - 1) if end else size - 1
            if "wrongrange" in options and not end:
                first = 0
            if first >= size:
                status = 416
                log()
                conn.sendall(head(416, "Range Not Satisfiable", [("Content-Range", f"bytes */{size}"),
                                                                  ("Content-Length", 0)]))
                clean_close(conn)
                return
            status = 206
            headers.append(("Content-Range", f"bytes {first}-{last}/{size}"))
    cut = int(options.get("shortby", "0")) if status == 206 else 0
    extra = int(options.get("longby", "0")) if status == 206 else 0
    if not extra:
        headers.append(("Content-Length", last - first + 1))
    reason = "Partial Content" if status == 206 else "OK"
    if size == 0:
        log()
    conn.sendall(head(status, reason, headers))

    drops = [int(d) for d in options.get("drop", "").split("+") if d]
    hold = int(options["hold"]) if "hold" in options else None
    if status == 206 and not asked.endswith("-"):
        hold = None  # a part with an end: the header read ahead, a probe
    rate = int(options.get("rate", "0"))
    line = int(options.get("line", "0"))
    started = time.monotonic()
    at = first
    body_end = last + 1 - cut
    try:
        while at < body_end:
            piece_end = min(body_end, at + 65536)
            if hold is not None and at <= hold < piece_end:
                with LOCK:
                    fired = FIRED.setdefault(key, set())
                    waits = ("hold", hold) not in fired
                    fired.add(("hold", hold))
                if waits:
                    go = os.path.join(STATE, "go", name)
                    # Only a release from now on lets it go.
                    if os.path.exists(go):
                        os.remove(go)
                    conn.sendall(data[at:hold])
                    sent += hold - at
                    at = hold
                    deadline = time.monotonic() + 60
                    while not os.path.exists(go) and time.monotonic() < deadline:
                        time.sleep(0.02)
                    if "thendrop" in options:
                        log()
                        time.sleep(0.2)
                        reset_close(conn)
                        return
                    continue
            drop = None
            with LOCK:
                fired = FIRED.setdefault(key, set())
                for d in drops:
                    if at <= d < piece_end and d not in fired:
                        fired.add(d)
                        drop = d
                        break
            if drop is not None:
                sent += drop - at
                log()
                conn.sendall(data[at:drop])
                time.sleep(0.2)
                reset_close(conn)
                return
            if line:
                take_line(key, line, piece_end - at)
            sent += piece_end - at
            if piece_end == body_end and not extra:
                log()
            conn.sendall(data[at:piece_end])
            at = piece_end
            if rate:
                ahead = sent / rate - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
        if extra:
            sent += extra
            log()
            conn.sendall((data[last + 1:last + 1 + extra] + bytes(extra))[:extra])
    except (OSError, ssl.SSLError):
        log()
        raise
    log()
    clean_close(conn)


def handle(conn, port):
    conn.settimeout(30)
    request = b""
    while b"\r\n\r\n" not in request:
        data = conn.recv(4096)
        if not data:
            return
        request += data
    path = request.split(b"\r\n", 1)[0].split(b" ")[1].decode()
    parts = [p for p in path.split("/") if p]
    kind, args = (parts[0], parts[1:]) if parts else ("", [])

    def redirect(location):
        conn.sendall(head(302, "Found", [("Location", location), ("Content-Length", "5")]) + b"moved")
        clean_close(conn)

    if kind == "bytes":
        n = int(args[0])
        conn.sendall(head(200, "OK", [("Content-Length", n), ("Content-Type", "application/x-7z-compressed")]))
        send_body(conn, n)
        clean_close(conn)
    elif kind == "nolength":
        conn.sendall(head(200, "OK", []))
        send_body(conn, int(args[0]))
        clean_close(conn)
    elif kind in ("chunked", "chunkedlength"):
        n = int(args[0])
        stated = [("Content-Length", n // 2)] if kind == "chunkedlength" else []
        conn.sendall(head(200, "OK", [("Transfer-Encoding", "chunked")] + stated))
        sent = 0
        while sent < n:
            piece = body(min(65536, n - sent), sent)
            conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
            sent += len(piece)
        conn.sendall(b"0\r\n\r\n")
        clean_close(conn)
    elif kind == "status":
        page = b"<html><body>error</body></html>"
        conn.sendall(head(int(args[0]), "Not Found" if args[0] == "404" else "Service Unavailable",
                          [("Content-Length", len(page)), ("Content-Type", "text/html")]) + page)
        clean_close(conn)
    elif kind in ("short", "reset", "stall"):
        n, m = int(args[0]), int(args[1])
        conn.sendall(head(200, "OK", [("Content-Length", n)]))
        send_body(conn, m)
        if kind == "short":
            clean_close(conn)
        elif kind == "reset":
            time.sleep(0.2)
            reset_close(conn)
        else:
            wait_for_peer(conn, 120)
            conn.close()
    elif kind == "stallhead":
        wait_for_peer(conn, 120)
        conn.close()
    elif kind == "trickle":
        n = int(args[0])
        conn.sendall(head(200, "OK", [("Content-Length", n)]))
        sent = 0
        try:
            while sent < n:
                piece = body(min(16384, n - sent), sent)
                conn.sendall(piece)
                sent += len(piece)
                time.sleep(0.1)
        except (OSError, ssl.SSLError):
            pass
        conn.close()
    elif kind == "drip":
        n, piece_size = int(args[0]), int(args[1])
        conn.sendall(head(200, "OK", [("Content-Length", n)]))
        sent = 0
        try:
            while sent < n:
                piece = body(min(piece_size, n - sent), sent)
                conn.sendall(piece)
                sent += len(piece)
                time.sleep(0.25)
        except (OSError, ssl.SSLError):
            pass
        conn.close()
    elif kind == "hops":
        k = int(args[0])
        rest = "/".join(args[1:])
        redirect(f"/hops/{k - 1}/{rest}" if k > 0 else f"/{rest}")
    elif kind == "absolute":
        redirect(f"https://127.0.0.1:{port}/" + "/".join(args))
    elif kind == "loop":
        redirect("/loop")
    elif kind == "tohttp":
        redirect(f"http://127.0.0.1:{port}/bytes/10")
    elif kind == "early":
        n = int(args[0])
        conn.sendall(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")
        conn.sendall(head(200, "OK", [("Content-Length", n)]))
        send_body(conn, n)
        clean_close(conn)
    elif kind == "html":
        page = b"<!doctype html><html><body><h1>Welcome</h1></body></html>"
        conn.sendall(head(200, "OK", [("Content-Length", len(page)), ("Content-Type", "text/html")]) + page)
        clean_close(conn)
    elif kind == "file" and STATE is not None and len(args) >= 2:
        serve_file(conn, request, args)
    elif kind == "headers":
        conn.sendall(head(200, "OK", [("Content-Length", len(request))]) + request)
        clean_close(conn)
    else:
        conn.sendall(head(404, "Not Found", [("Content-Length", 0)]))
        clean_close(conn)


def serve(conn, port):
    try:
        handle(conn, port)
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    global STATE
    cert, key, port_file = sys.argv[1:4]
    if len(sys.argv) > 4:
        STATE = sys.argv[4]
        os.makedirs(os.path.join(STATE, "www"), exist_ok=True)
        os.makedirs(os.path.join(STATE, "sent"), exist_ok=True)
        os.makedirs(os.path.join(STATE, "go"), exist_ok=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(port_file + ".tmp", port_file)
    while True:
        raw, _ = listener.accept()

        def start(raw=raw):
            try:
                raw.settimeout(10)
                conn = context.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                raw.close()
                return
            serve(conn, port)

        threading.Thread(target=start, daemon=True).start()


if __name__ == "__main__":
    main()
