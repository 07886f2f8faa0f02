#!/usr/bin/env python3
"""A scripted HTTPS server on loopback for the download tests.

It produces the answers a real web server will not: bodies that end early,
connections that are reset or stall, redirect chains, loops and redirects
to plain http. Every connection gets one response and is then closed.

Usage: https_server.py CERT KEY PORT_FILE
The chosen port is written to PORT_FILE once the server listens.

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
"""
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
    cert, key, port_file = sys.argv[1:4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    import os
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
